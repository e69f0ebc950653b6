// Test support: the host goes to sleep and wakes up again as the service meets it, with chips that
// lose their power meanwhile, through the power notifications' own sleep sequence: the suspend
// notification (the service's suspend handling runs to its end) and the driver host's D0 exit of
// every started chip; power loss of the chosen chips; then, at the resume, D0 entry (which
// reprograms the register window and tells the firmware the power state) and the resume
// notification. Until the service has reinitialised a chip that lost power its memory window
// reads all ones: run such tests with the firmware live log off. Call it from a test thread,
// never from a power callback.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace vlt::zeu::platform::oxa2sim {
class Chip;
}  // namespace vlt::zeu::platform::oxa2sim

namespace vlt::zeu::fakes {

// The suspend notification and the chips' D0 exit, then the chips in `losing_power` cut off.
// True when the suspend was handled within `timeout`.
[[nodiscard]] bool suspend_host(
    const std::vector<std::shared_ptr<platform::oxa2sim::Chip>>& losing_power,
    std::chrono::milliseconds timeout);
// The chips' D0 entry and the resume notification; true when they were handled within `timeout`.
// The service's resume handling only queues the reinitialisation: wait for its effects
// separately.
[[nodiscard]] bool resume_host(std::chrono::milliseconds timeout);
// suspend_host, then resume_host.
[[nodiscard]] bool sleep_host(
    const std::vector<std::shared_ptr<platform::oxa2sim::Chip>>& losing_power,
    std::chrono::milliseconds timeout);

}  // namespace vlt::zeu::fakes
