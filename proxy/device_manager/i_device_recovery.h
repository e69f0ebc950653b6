// The chip steps that bring a device back after the host slept and the chip lost its state,
// besides those IDevice offers (aborting the pending requests, reloading the models): stopping the
// MCP, the DDR set-up, the MCP boot, and the context counter's reset. Device serves them with its
// own bring-up steps; test devices serve them too. Called on the recovery task while the device is
// not ready.
#pragma once

#include <memory>

#include "oxadevice/i_oxa_io.h"

namespace vlt::zeu::proxy::device_manager {

class IDeviceRecovery {
 public:
  virtual ~IDeviceRecovery() = default;

  // Powers the MCP off and holds it, through the device's own I/O object: 0, or 1 when a step
  // failed.
  virtual int stop_mcp() = 0;
  // DDR set-up through `io`: 0 or the set-up's status.
  virtual int configure_ddr(const std::shared_ptr<IOxaIO>& io) = 0;
  // Loads and starts the MCP through `io`: 0 or a zq_status_code.
  virtual int boot_mcp(const std::shared_ptr<IOxaIO>& io) = 0;
  // Starts the inference context slots again from the first, as after construction.
  virtual void reset_context_counter() = 0;

 protected:
  IDeviceRecovery() = default;
  IDeviceRecovery(const IDeviceRecovery&) = default;
  IDeviceRecovery& operator=(const IDeviceRecovery&) = default;
};

}  // namespace vlt::zeu::proxy::device_manager
