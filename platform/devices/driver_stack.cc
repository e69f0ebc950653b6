/*
 * Stops the driver host before resetting the simulated chip registry, so the next enumeration
 * builds a fresh device stack.
 */
#include "platform/devices/driver_stack.h"

#include "platform/kmdf/driver_host.h"
#include "platform/oxa2sim/registry.h"

namespace vlt::zeu::platform::devices {

void restart_driver_stack(std::optional<int> chips) {
  kmdf::DriverHost::instance().stop();
  oxa2sim::Registry::instance().reset(chips);
}

}  // namespace vlt::zeu::platform::devices
