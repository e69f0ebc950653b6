// The chip's address decode: register space (register blocks by address range over the default
// register map), the memories and the outbound window to host memory. Not locked: used under the
// chip lock.
//
//   0x00000000-0x000FFFFF  proc_local           0x14000000-0x15FFFFFF  spi_mem (whole words only)
//   0x10000000-0x1005FFFF  registers            0x40000000-0x7FFFFFFF  host, through the outbound
//   ATU 0x11000000-0x117FFFFF  nnp L1               0x80000000-0x47FFFFFFF DDR
//   0x12000000-0x127FFFFF  L2 SRAM
// Anything else reads 0 and drops writes (counted as unmapped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/oxa2sim/atu.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/host_memory.h"
#include "platform/oxa2sim/memory.h"
#include "platform/oxa2sim/register_block.h"
#include "platform/oxa2sim/regmap.h"
#include "platform/oxa2sim/stats.h"

namespace vlt::zeu::platform::oxa2sim {

class ChipBus {
 public:
  static constexpr uint64_t kProcLocal = 0x00000000;
  static constexpr uint64_t kProcLocalSize = 0x00100000;
  static constexpr uint64_t kRegisters = 0x10000000;
  static constexpr uint64_t kRegistersSize = 0x00060000;
  static constexpr uint64_t kNnpL1 = 0x11000000;
  static constexpr uint64_t kNnpL1Size = 0x00800000;
  static constexpr uint64_t kL2 = 0x12000000;
  static constexpr uint64_t kL2Size = 0x00800000;
  static constexpr uint64_t kSpiMem = 0x14000000;
  static constexpr uint64_t kSpiMemSize = 0x02000000;
  static constexpr uint64_t kHostWindow = 0x40000000;
  static constexpr uint64_t kHostWindowSize = 0x40000000;
  static constexpr uint64_t kDdr = 0x80000000;
  static constexpr uint64_t kDdrSize = 0x400000000;

  ChipBus(Stats& stats, const Atu& atu, const HostMemories& host);

  void read(uint64_t addr, void* dst, size_t n);
  void write(uint64_t addr, const void* src, size_t n);
  // A write from the host (through a BAR window or a DMA transfer). An armed "mem.corrupt"
  // (args: address, length) whose range the write overlaps flips that whole range right after it,
  // so that the host's read-back finds the damage.
  void host_write(Faults& faults, uint64_t addr, const void* src, size_t n);
  // As read(from, buf, n) then write(to, buf, n); within one memory and for ranges that do not
  // overlap, page to page without the bytes passing through a buffer.
  void copy(uint64_t to, uint64_t from, size_t n);
  // Inverts every byte of [addr, addr + n).
  void flip(uint64_t addr, uint64_t n);
  uint32_t read32(uint64_t addr);
  void write32(uint64_t addr, uint32_t value);
  // True when every byte of [addr, addr + n) is decoded (the host window only where translated
  // onto registered host memory).
  [[nodiscard]] bool mapped(uint64_t addr, uint64_t n) const;

  // Gives [base, base + size) of the register space to `block`. False (nothing mapped) when the
  // range is empty, unaligned, outside the register space or overlaps another block.
  [[nodiscard]] bool map_block(uint64_t base, uint64_t size, std::shared_ptr<IRegisterBlock> block);
  RegMap& regs() { return regs_; }

  SparseMemory& proc_local() { return proc_local_; }
  SparseMemory& nnp_l1() { return nnp_l1_; }
  SparseMemory& l2() { return l2_; }
  SparseMemory& spi_mem() { return spi_mem_; }
  SparseMemory& ddr() { return ddr_; }
  // An unusable DDR (not yet trained, or failed) drops writes and reads 0xBAD0BAD0 words.
  void set_ddr_usable(bool usable) { ddr_usable_ = usable; }
  [[nodiscard]] bool ddr_usable() const { return ddr_usable_; }

  // Power-on: register map and blocks reset, memories dropped.
  void reset();

 private:
  enum class Kind { kUnmapped, kMemory, kRegisters, kSpi, kHost };
  struct Region {
    Kind kind = Kind::kUnmapped;
    uint64_t base = 0;
    uint64_t run = 0;  // bytes from the address to the end of the region (or to the next one)
    int memory = -1;   // index for memory() when kind is kMemory or kSpi
  };
  struct Block {
    uint64_t size;
    std::shared_ptr<IRegisterBlock> block;
  };

  [[nodiscard]] Region decode(uint64_t addr) const;
  SparseMemory& memory(int slot);
  void access(uint64_t addr, uint8_t* buf, size_t n, bool write);
  void register_access(uint64_t addr, uint8_t* buf, size_t n, bool write);
  void host_access(uint64_t addr, uint8_t* buf, size_t n, bool write, size_t* used);
  uint32_t register_read(uint64_t word);
  void register_write(uint64_t word, uint32_t value);

  Stats& stats_;
  const Atu& atu_;
  const HostMemories& host_;
  RegMap regs_;
  std::map<uint64_t, Block> blocks_;
  SparseMemory proc_local_{"proc_local", kProcLocalSize};
  SparseMemory nnp_l1_{"nnp_l1", kNnpL1Size};
  SparseMemory l2_{"l2", kL2Size};
  SparseMemory spi_mem_{"spi_mem", kSpiMemSize};
  SparseMemory ddr_{"ddr", kDdrSize};
  bool ddr_usable_ = true;
};

}  // namespace vlt::zeu::platform::oxa2sim
