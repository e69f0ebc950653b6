/*
 * Turns a temperature into the sensor's 10-bit code by scanning its polynomial curve, and derives
 * the thermal level on each call from a fixed override, else from the code and the firmware
 * throttle.
 */
#include "platform/oxa2sim/thermal.h"

#include <cmath>

namespace vlt::zeu::platform::oxa2sim {
namespace {

// The sensor's transfer curve, evaluated exactly as the device bring-up does (double polynomial,
// single-precision rounding to a thousandth of a degree).
float curve(int n) {
  const double d = n;
  const double p =
      1.6034e-11 * d * d * d * d + 1.5608e-8 * d * d * d - 1.5089e-4 * d * d + 0.33408 * d - 62.861;
  // The product is rounded in float, so the result matches single-precision arithmetic to the
  // thousandth.
  const float scaled = static_cast<float>(p) * 1000.0f;
  return std::round(scaled) / 1000.0f;
}

}  // namespace

uint32_t temperature_to_code(double celsius) {
  const auto t = static_cast<float>(celsius);
  for (int n = 0; n < 1023; ++n) {
    const float r = curve(n) - t;
    const float u = curve(n + 1) - t;
    if (!(r * u > 0.0f)) {
      // The first adjacent pair that brackets t wins; the strict comparison sends a tie to n + 1.
      return static_cast<uint32_t>(std::fabs(r) < std::fabs(u) ? n : n + 1);
    }
  }
  return t < curve(0) ? 0u : 1023u;
}

Thermal::Thermal(const ChipOptions& options) : level_(options.thermal_level) {
  // A code option outranks a temperature; with neither option set, the default code stays.
  if (options.temp_code) {
    code_ = *options.temp_code & 0x3FF;
  } else if (options.temp_c) {
    code_ = temperature_to_code(*options.temp_c);
  }
}

uint32_t Thermal::automatic_level(uint32_t code) {
  if (code < 71) {
    return 1;
  }
  if (code < 663) {
    return 2;
  }
  if (code < 817) {
    return 3;
  }
  return code < 850 ? 4 : 5;
}

uint32_t Thermal::level() const {
  if (level_) {
    return *level_ & 0xF;
  }
  uint32_t level = automatic_level(code_);
  if (throttle_.enabled && code_ >= throttle_.threshold_code && level < 3) {
    level = 3;
  }
  return level;
}

}  // namespace vlt::zeu::platform::oxa2sim
