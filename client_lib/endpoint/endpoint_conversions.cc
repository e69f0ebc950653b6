/*
 * Converts raw service values into public ones: sensor codes and hardware readings go through
 * fixed polynomials evaluated in double and rounded to float, and service endpoint states map to
 * public statuses. Every function is pure, and mean_temperature builds on sensor_temperature.
 */
#include "client_lib/endpoint/endpoint_conversions.h"

namespace vlt::zeu::client_lib {

float sensor_temperature(uint32_t code) {
  const double x = code;
  // Code 0 yields just the constant term, -62.861.
  return static_cast<float>(1.6034e-11 * x * x * x * x + 1.5608e-8 * x * x * x - 1.5089e-4 * x * x +
                            0.33408 * x - 62.861);
}

float mean_temperature(uint32_t code0, uint32_t code1) {
  return (sensor_temperature(code0) + sensor_temperature(code1)) / 2.0F;
}

float first_hw_reading(uint32_t raw) {
  const double x = raw;
  return static_cast<float>((x + 1161.1) / 1877.6);
}

float second_hw_reading(uint32_t raw) {
  const double x = raw;
  return static_cast<float>(1.0108e-7 * x * x * x - 2.7882e-11 * x * x * x * x - 1.939e-4 * x * x +
                            0.3122 * x - 50.322);
}

int public_endpoint_status(uint32_t state) {
  switch (state) {
    case 0:
      return 0;
    case 3:
      return 1;
    case 4:
      return 2;
    case 5:
      return 3;
    case 6:
      return 4;
    case 8:
      return 5;
    case 10:
      return 7;
    default:
      // Every state without a case, such as 1, 2, 7, 9 or anything above 10, becomes 6.
      return 6;
  }
}

}  // namespace vlt::zeu::client_lib
