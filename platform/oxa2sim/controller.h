// BAR0 of the simulated function, the chip's PCIe controller: plain register storage (0x4000
// bytes), decoded by the address translation (Atu) at every access and driven by the DMA engine.
// Not locked: used under the chip lock.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace vlt::zeu::platform::oxa2sim {

class ControllerRegs {
 public:
  static constexpr uint32_t kLength = 0x4000;

  ControllerRegs() { reset(); }

  [[nodiscard]] uint32_t word(uint32_t offset) const {
    uint32_t v = 0;
    if (offset <= kLength - 4) {
      std::memcpy(&v, bytes_.data() + offset, 4);
    }
    return v;
  }
  void set_word(uint32_t offset, uint32_t value) {
    if (offset <= kLength - 4) {
      std::memcpy(bytes_.data() + offset, &value, 4);
    }
  }
  // Power-on: all zero except the BAR2 translation entry (0x640 = 0x17: a 4 KB window at chip 0).
  void reset() {
    bytes_.fill(0);
    set_word(0x640, 0x17);
  }

 private:
  std::array<uint8_t, kLength> bytes_{};
};

}  // namespace vlt::zeu::platform::oxa2sim
