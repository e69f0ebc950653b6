// The default register map of the chip's register space: plain 32-bit storage for every address,
// with per-address reset values, read-only and write-1-to-clear masks and hooks where defined.
// Not locked: used under the chip lock.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/oxa2sim/register_block.h"

namespace vlt::zeu::platform::oxa2sim {

class RegMap {
 public:
  // Defines (or redefines) the register at `addr` and sets it to its reset value.
  void define(uint64_t addr, RegDef def);

  uint32_t read32(uint64_t addr);
  void write32(uint64_t addr, uint32_t value);

  // Stored value without hooks or masks (for blocks that keep their state here).
  [[nodiscard]] uint32_t peek(uint64_t addr) const;
  void poke(uint64_t addr, uint32_t value);

  // Power-on: defined registers take their reset values, other storage is forgotten (reads 0).
  void reset();

 private:
  std::unordered_map<uint64_t, RegDef> defs_;
  std::unordered_map<uint64_t, uint32_t> values_;
};

}  // namespace vlt::zeu::platform::oxa2sim
