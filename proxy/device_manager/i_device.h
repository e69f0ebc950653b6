// One accelerator as the device manager and the flows see it. So far the operations that the
// device manager's registry and the host-sleep flows use; the device object adds the rest.
// Implementations say which threads may call what.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/device_manager/endpoint_state.h"

namespace vlt::zeu::proxy::device_manager {

class IDevice {
 public:
  virtual ~IDevice() = default;
  virtual std::string get_name() = 0;
  // Brings the device up; 0 or a status.
  virtual int init() = 0;
  // Starts its tasks; 0 or a status.
  virtual int run() = 0;
  virtual int exit() = 0;
  virtual ENDPOINT_STATE get_device_state() = 0;
  virtual uint64_t get_id() = 0;
  // 0.
  virtual int set_device_state(ENDPOINT_STATE state) = 0;
  // Drains the device's inference, inference-wait and model queues and aborts every drained
  // flow; 0.
  virtual int abort_queued_flows() = 0;
};

}  // namespace vlt::zeu::proxy::device_manager
