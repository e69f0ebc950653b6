#include "testing/host_sleep.h"

#include "platform/kmdf/driver_host.h"
#include "platform/oxa2sim/chip.h"
#include "platform/power/power_notification.h"

namespace vlt::zeu::fakes {

namespace power = platform::power;

bool sleep_host(const std::vector<std::shared_ptr<platform::oxa2sim::Chip>>& losing_power,
                std::chrono::milliseconds timeout) {
  if (!power::testing::inject_power_event(power::PBT_APMSUSPEND, timeout)) {
    return false;
  }
  const platform::NTSTATUS woke =
      platform::kmdf::DriverHost::instance().host_sleep([&losing_power] {
        for (const auto& chip : losing_power) {
          chip->power_loss();
        }
      });
  const bool resumed = power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, timeout);
  return platform::NT_SUCCESS(woke) && resumed;
}

}  // namespace vlt::zeu::fakes
