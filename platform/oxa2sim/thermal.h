// The chip's temperature sensor and thermal level, as register 0x1000608C shows them:
// bits 25:16 the 10-bit sensor code, bits 11:8 the level. The level is a fixed override when one
// is set, else derived from the code: below 71 -> 1, below 663 -> 2, below 817 -> 3, below 850
// -> 4, else 5; and at least 3 while the firmware's throttle is on and the code has reached its
// threshold. Not locked: used under the chip lock.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/oxa2sim/options.h"

namespace vlt::zeu::platform::oxa2sim {

// The firmware's MCP throttle settings (request 0x120).
struct ThrottleSettings {
  bool enabled = false;
  uint32_t delay_us = 0;
  uint32_t threshold_code = 0;
  uint32_t code_of_5c = 0;
};

// Sensor code of a temperature in degrees C: the code of the nearest point of the sensor's
// transfer curve (the higher one at a tie), as the device bring-up computes it. 25.0 -> 303,
// 100.0 -> 663, 125.0 -> 817. Temperatures beyond the curve give 0 or 1023.
[[nodiscard]] uint32_t temperature_to_code(double celsius);

class Thermal {
 public:
  static constexpr uint64_t kRegister = 0x1000608C;

  explicit Thermal(const ChipOptions& options);

  [[nodiscard]] uint32_t code() const { return code_; }
  [[nodiscard]] uint32_t level() const;
  [[nodiscard]] uint32_t register_value() const { return (code_ << 16) | (level() << 8); }
  [[nodiscard]] static uint32_t automatic_level(uint32_t code);

  // What the environment does to the chip (tests): they hold across power loss.
  void set_code(uint32_t code) { code_ = code & 0x3FF; }
  void set_celsius(double celsius) { code_ = temperature_to_code(celsius); }
  void set_level(std::optional<uint32_t> level) { level_ = level; }

  // Firmware state: cleared at power loss and when the MCP stops.
  void set_throttle(const ThrottleSettings& t) { throttle_ = t; }
  [[nodiscard]] const ThrottleSettings& throttle() const { return throttle_; }

 private:
  uint32_t code_ = kDefaultTempCode;
  std::optional<uint32_t> level_;
  ThrottleSettings throttle_;
};

}  // namespace vlt::zeu::platform::oxa2sim
