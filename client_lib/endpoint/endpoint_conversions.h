// How the endpoint functions turn the service's raw endpoint values into the public ones:
// temperature-sensor codes into degrees Celsius, hardware readings, endpoint states. Pure.
#pragma once

#include <cstdint>

namespace vlt::zeu::client_lib {

// One 10-bit temperature-sensor code in degrees Celsius (computed in double precision, rounded
// to single precision).
[[nodiscard]] float sensor_temperature(uint32_t code);
// The mean of the two sensors' temperatures, each rounded to single precision first.
[[nodiscard]] float mean_temperature(uint32_t code0, uint32_t code1);
// A first raw hardware reading: (x + 1161.1) / 1877.6.
[[nodiscard]] float first_hw_reading(uint32_t raw);
// A second raw hardware reading: a polynomial of fourth degree.
[[nodiscard]] float second_hw_reading(uint32_t raw);
// The public status that zq_endpoint_check_status reports for the service's endpoint state.
[[nodiscard]] int public_endpoint_status(uint32_t state);

}  // namespace vlt::zeu::client_lib
