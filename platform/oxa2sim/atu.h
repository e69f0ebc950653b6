// Address translation of the PCIe controller, decoded from BAR0 storage at every access.
// Entry (table t, index i) sits at 0x600 + 0x100*t + 0x20*i: control word (bit 0 enable, bits
// 6:1 size code n for a window of 2^(n+1) bytes, bits 31:12 source low), source high,
// destination low, destination high. Table 0 holds the inbound BAR windows (index 2 for BAR2,
// index 4 for BAR4); table 2 the outbound windows from chip addresses to host bus addresses.
// Not locked: used under the chip lock.
#pragma once

#include <cstdint>

#include "platform/oxa2sim/controller.h"

namespace vlt::zeu::platform::oxa2sim {

struct AtuEntry {
  bool enabled = false;
  uint32_t size_code = 0;
  uint64_t source = 0;
  uint64_t destination = 0;
  uint64_t window = 0;  // bytes; saturates at 2^64 - 1
};

// Where one address lands. `run` is how many bytes from it the answer holds for: up to the end of
// the window when mapped, up to the next window start (or without limit) when not.
struct AtuRoute {
  bool mapped = false;
  uint64_t target = 0;
  uint64_t run = 0;
};

class Atu {
 public:
  static constexpr uint32_t kBase = 0x600;
  static constexpr uint32_t kInboundTable = 0;
  static constexpr uint32_t kOutboundTable = 2;
  static constexpr uint32_t kEntriesPerTable = 8;

  explicit Atu(const ControllerRegs& regs) : regs_(regs) {}

  static constexpr uint32_t entry_offset(uint32_t table, uint32_t index) {
    return kBase + 0x100 * table + 0x20 * index;
  }
  [[nodiscard]] AtuEntry entry(uint32_t table, uint32_t index) const;
  // BAR2/BAR4 offset to chip address through inbound entry `bar`.
  [[nodiscard]] AtuRoute inbound(int bar, uint64_t offset) const;
  // Chip address to host bus address through the outbound table.
  [[nodiscard]] AtuRoute outbound(uint64_t chip_address) const;

 private:
  static AtuRoute route(const AtuEntry& e, uint64_t address);

  const ControllerRegs& regs_;
};

}  // namespace vlt::zeu::platform::oxa2sim
