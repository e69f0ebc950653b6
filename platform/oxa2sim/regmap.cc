/*
 * Keeps one 32-bit value per address. Addresses without a definition are plain storage that reads
 * 0 until written. Defined addresses apply their masks on write32 and then call on_write, and
 * read32 passes the stored value through on_read. peek and poke skip both the masks and the hooks.
 */
#include "platform/oxa2sim/regmap.h"

namespace vlt::zeu::platform::oxa2sim {

void RegMap::define(uint64_t addr, RegDef def) {
  // Defining overwrites any value already stored with the reset value.
  values_[addr] = def.reset;
  defs_[addr] = std::move(def);
}

uint32_t RegMap::read32(uint64_t addr) {
  const uint32_t stored = peek(addr);
  auto it = defs_.find(addr);
  // on_read only changes the answer, never the stored value.
  if (it != defs_.end() && it->second.on_read) {
    return it->second.on_read(stored);
  }
  return stored;
}

void RegMap::write32(uint64_t addr, uint32_t value) {
  const uint32_t before = peek(addr);
  auto it = defs_.find(addr);
  if (it == defs_.end()) {
    values_[addr] = value;
    return;
  }
  const RegDef& def = it->second;
  const uint32_t plain = ~(def.ro_mask | def.w1c_mask);
  // Example: with ro 0xF000, w1c 0x000F, before 0xA005 and value 0x0FF1, the parts are 0xA000,
  // 0x0FF0 and 0x0004, so after is 0xAFF4.
  const uint32_t after =
      (before & def.ro_mask) | (value & plain) | (before & def.w1c_mask & ~value);
  values_[addr] = after;
  if (def.on_write) {
    // Runs after the new value is stored, even when before equals after.
    def.on_write(before, after);
  }
}

uint32_t RegMap::peek(uint64_t addr) const {
  auto it = values_.find(addr);
  return it == values_.end() ? 0 : it->second;
}

// Also creates storage for an undefined address, which reset() then forgets.
void RegMap::poke(uint64_t addr, uint32_t value) { values_[addr] = value; }

void RegMap::reset() {
  // Clearing first drops all undefined storage, so those addresses read 0 again.
  values_.clear();
  for (const auto& [addr, def] : defs_) {
    values_[addr] = def.reset;
  }
}

}  // namespace vlt::zeu::platform::oxa2sim
