// What a register block of the simulated chip provides, and how a single register behaves.
// Blocks are called with the chip lock held (Chip::mutex()); they must not take it again.
#pragma once

#include <cstdint>
#include <functional>

namespace vlt::zeu::platform::oxa2sim {

// A block that owns an address range of the register space (0x10000000-0x1005FFFF), mapped with
// Chip::map_block. Addresses passed in are absolute chip addresses, 4-byte aligned, inside the
// range the block was mapped at; partial-word accesses never reach a block.
class IRegisterBlock {
 public:
  virtual ~IRegisterBlock() = default;
  virtual uint32_t read32(uint64_t addr) = 0;
  virtual void write32(uint64_t addr, uint32_t value) = 0;
  // Back to the power-on state (chip creation is power-on; Chip::power_loss calls it again).
  virtual void reset() = 0;
};

// One register of the default register map. Bits in `ro_mask` keep their value on writes; bits in
// `w1c_mask` are cleared by writing 1; the others take the written value. The hooks run after the
// storage rule, with the chip lock held.
struct RegDef {
  uint32_t reset = 0;
  uint32_t ro_mask = 0;
  uint32_t w1c_mask = 0;
  // Returns the value a read answers, given what is stored.
  std::function<uint32_t(uint32_t stored)> on_read;
  // Sees the stored value before and after a write.
  std::function<void(uint32_t before, uint32_t after)> on_write;
};

}  // namespace vlt::zeu::platform::oxa2sim
