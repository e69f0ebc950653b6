// The state numbering shared by a device and the thermal state its chip reports. Stateless.
#pragma once

#include <cstdint>

namespace vlt::zeu::proxy::device_manager {

enum ENDPOINT_STATE : int32_t {
  ENDPOINT_STATE_NOT_READY = 1,  // created, being brought up, host asleep or being reinitialised
  ENDPOINT_STATE_REINIT_FAILED = 2,
  ENDPOINT_STATE_THERMAL_LEVEL_1 = 3,
  ENDPOINT_STATE_WORKING = 4,  // the only state in which inferences are accepted
  ENDPOINT_STATE_THERMAL_LEVEL_3 = 5,
  ENDPOINT_STATE_THERMAL_INACTIVE = 8,
  ENDPOINT_STATE_THERMAL_UNKNOWN = 9,
  ENDPOINT_STATE_BAD = 10,
  ENDPOINT_STATE_NOT_RESPONDING = 11,
};

}  // namespace vlt::zeu::proxy::device_manager
