// Restarting the device stack between tests: the driver host stops (every device removed, the
// driver unloaded) and the simulation forgets its chips; the next enumeration brings up a new
// stack. Handles opened before answer ERROR_DEVICE_REMOVED. Call it while no device call runs.
#pragma once

#include <optional>

namespace vlt::zeu::platform::devices {

// `chips` simulated chips next time, or as many as OXA2SIM_CHIPS says when unset.
void restart_driver_stack(std::optional<int> chips = std::nullopt);

}  // namespace vlt::zeu::platform::devices
