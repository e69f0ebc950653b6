// PCI configuration space of the simulated function: 4096 bytes with a capability list (PM at
// 0x40, MSI at 0x50, PCI Express at 0x70) and an extended list (vendor-specific at 0x100, AER at
// 0x200). Only the command register, PM control, the PCI Express control registers and the AER
// mask/severity take writes; AER status registers are write-1-to-clear. Not locked: used under
// the chip lock.
#pragma once

#include <array>
#include <cstdint>

namespace vlt::zeu::platform::oxa2sim {

class PciConfig {
 public:
  static constexpr uint32_t kSize = 4096;
  static constexpr uint32_t kPmCap = 0x40;
  static constexpr uint32_t kMsiCap = 0x50;
  static constexpr uint32_t kPcieCap = 0x70;
  static constexpr uint32_t kAer = 0x200;
  static constexpr uint32_t kAerUncorStatus = 0x204;
  static constexpr uint32_t kAerUncorMask = 0x208;
  static constexpr uint32_t kAerUncorSeverity = 0x20C;
  static constexpr uint32_t kAerCorStatus = 0x210;
  static constexpr uint32_t kAerHeaderLog = 0x21C;

  // `bars` are the bus addresses of BAR0, BAR2 and BAR4 (read-only in the BAR registers).
  explicit PciConfig(const std::array<uint64_t, 3>& bars);

  // Bytes transferred; short when the range runs past the 4096 bytes.
  uint32_t read(uint32_t offset, void* dst, uint32_t n) const;
  uint32_t write(uint32_t offset, const void* src, uint32_t n);

  // Power-on values.
  void reset();

  // Unlinks a capability from the list (a function without it). False when it is not listed.
  bool remove_capability(uint8_t id);
  // Sets AER status bits and the header log (an error the function saw).
  void raise_aer(uint32_t uncor, uint32_t cor, const std::array<uint32_t, 4>& header_log);

  [[nodiscard]] uint32_t read32(uint32_t offset) const;
  // Sets a byte past the write masks (test set-up of unusual functions).
  void set_byte(uint32_t offset, uint8_t value) {
    if (offset < kSize) {
      bytes_[offset] = value;
    }
  }

 private:
  void set(uint32_t offset, uint32_t value, uint32_t width);
  void writable(uint32_t offset, uint32_t width, uint32_t mask);

  const std::array<uint64_t, 3> bars_;
  std::array<uint8_t, kSize> bytes_{};
  std::array<uint8_t, kSize> rw_{};
  std::array<uint8_t, kSize> w1c_{};
};

}  // namespace vlt::zeu::platform::oxa2sim
