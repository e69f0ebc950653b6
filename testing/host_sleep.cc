#include "testing/host_sleep.h"

#include "platform/oxa2sim/chip.h"
#include "platform/power/power_notification.h"

namespace vlt::zeu::fakes {

namespace power = platform::power;

bool suspend_host(const std::vector<std::shared_ptr<platform::oxa2sim::Chip>>& losing_power,
                  std::chrono::milliseconds timeout) {
  // The service's suspend handling, then the driver host's D0 exit: the host sleeps from here.
  if (!power::testing::inject_power_event(power::PBT_APMSUSPEND, timeout)) {
    return false;
  }
  for (const auto& chip : losing_power) {
    chip->power_loss();
  }
  return true;
}

bool resume_host(std::chrono::milliseconds timeout) {
  // D0 entry, then the service's resume handling.
  return power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, timeout);
}

bool sleep_host(const std::vector<std::shared_ptr<platform::oxa2sim::Chip>>& losing_power,
                std::chrono::milliseconds timeout) {
  const bool suspended = suspend_host(losing_power, timeout);
  return resume_host(timeout) && suspended;
}

}  // namespace vlt::zeu::fakes
