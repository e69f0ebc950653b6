// Base of the chip's register blocks: every word of the block's range is plain 32-bit storage
// (zero at power-on) unless the block gives it a behaviour. Not locked: used under the chip lock.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/oxa2sim/register_block.h"

namespace vlt::zeu::platform::oxa2sim {

class StorageBlock : public IRegisterBlock {
 public:
  uint32_t read32(uint64_t addr) override { return stored(addr); }
  void write32(uint64_t addr, uint32_t value) override { store(addr, value); }
  void reset() override { words_.clear(); }

 protected:
  [[nodiscard]] uint32_t stored(uint64_t addr) const {
    auto it = words_.find(addr);
    return it == words_.end() ? 0 : it->second;
  }
  void store(uint64_t addr, uint32_t value) { words_[addr] = value; }

 private:
  std::unordered_map<uint64_t, uint32_t> words_;
};

}  // namespace vlt::zeu::platform::oxa2sim
