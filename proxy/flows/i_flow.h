// One unit of work of the service: made by its creator, stepped by whoever runs it (begin, wait,
// finish), aborted from outside. Which threads call which step is the flow's own contract.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/flows/flow_state.h"

namespace vlt::zeu::proxy::device_manager {
class IDevice;
}  // namespace vlt::zeu::proxy::device_manager

namespace vlt::zeu::proxy::flows {

class IFlow {
 public:
  virtual ~IFlow() = default;

  virtual const std::string& get_instance_name() = 0;
  // Hands the flow to whoever will step it.
  virtual int run() = 0;
  virtual int begin() = 0;
  virtual int wait() = 0;
  // Runs `ready` once what the wait step waits for is in (at once when it already is) and
  // returns true; false, running nothing, when the flow cannot tell. The device's results task is
  // woken this way: it then sleeps once per flow, not once for the flow and again in its wait.
  // `ready` may run on any thread, under locks of the device's request path.
  virtual bool when_wait_ready(std::function<void()> ready) = 0;
  // Last step; answers the client.
  virtual int finish() = 0;
  virtual int abort() = 0;
  // Preparation by the creator, before run.
  virtual int init() = 0;
  virtual int wait_for_completion() = 0;
  virtual FlowState get_state() = 0;
  virtual int get_status() = 0;
  virtual void set_state(FlowState state) = 0;
  virtual std::optional<std::shared_ptr<IFlow>> get_parent_flow() = 0;
  virtual std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() = 0;
  virtual std::shared_ptr<device_manager::IDevice> get_device() = 0;
};

}  // namespace vlt::zeu::proxy::flows
