// The thermal handler as the application frame and the thermal flows see it: a task of its own
// that runs thermal flows one at a time. Header only. Implementations say which threads may call
// what.
#pragma once

#include <memory>
#include <string>

#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::signal_handler {

class ISignalHandler {
 public:
  virtual ~ISignalHandler() = default;

  virtual std::string get_name() = 0;
  // Makes the task (started by run).
  virtual void init() = 0;
  virtual void run() = 0;
  // Stops the task and waits for it to end.
  virtual void exit() = 0;
  // Queues the flow for the task; false for a null flow (nothing queued).
  virtual bool submit_flow(std::shared_ptr<flows::IFlow> flow) = 0;
};

}  // namespace vlt::zeu::proxy::signal_handler
