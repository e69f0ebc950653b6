// One accelerator as the device manager, the flows and the firmware log dump see it. So far the
// operations that the device manager's registry, the host-sleep flows and the log dump use; the
// device object adds the rest. Implementations say which threads may call what.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "oxadevice/api_context.h"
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
  // The device id without a log line (maps keyed by device use it).
  virtual uint64_t get_key() = 0;
  // Copies `size` bytes of device memory at `address` into `buffer`: 0, ZQ_INVALID_VALUE for a
  // size of 0, ZQ_ENDPOINT_NOT_REACHABLE while the device's state forbids access (not ready,
  // re-initialisation failed), otherwise the chip I/O's status. The context goes to the chip I/O.
  virtual int buf_read(uint64_t address, void* buffer, uint64_t size,
                       std::shared_ptr<api_context::Context> context) = 0;
  // 0.
  virtual int set_device_state(ENDPOINT_STATE state) = 0;
  // Drains the device's inference, inference-wait and model queues and aborts every drained
  // flow; 0.
  virtual int abort_queued_flows() = 0;
};

}  // namespace vlt::zeu::proxy::device_manager
