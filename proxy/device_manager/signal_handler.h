// The thermal handler: runs thermal flows on a task of their own so that a flow waiting for a
// device to cool down blocks nothing else. Reached through get_signal_handler. init and run run on
// the start-up thread; submit_flow and exit from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "proxy/device_manager/flow_processing_task.h"
#include "proxy/device_manager/i_signal_handler.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::signal_handler {

class SignalHandler : public ISignalHandler, public std::enable_shared_from_this<SignalHandler> {
 public:
  using FlowQueue = device_manager::FlowProcessingTask::FlowQueue;

  explicit SignalHandler(std::string name);
  ~SignalHandler() override;
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  std::string get_name() override { return name_; }
  // Creates the task "thermal_flow_processing_task".
  void init() override;
  // Starts the task.
  void run() override;
  // Stops the task and waits for it to end.
  void exit() override;
  // Appends the flow to "thermal_flow_processing_queue"; false for a null flow.
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) override;

 private:
  const std::string name_;
  logger::LoggerPtr logger_;
  std::shared_ptr<FlowQueue> thermal_flow_processing_queue_;
  device_manager::FlowProcessingTask thermal_flow_processing_task_{"thermal_flow_processing_task"};
};

// The process-wide thermal handler "SignalHandler", made during static initialisation.
std::shared_ptr<SignalHandler> get_signal_handler();

}  // namespace vlt::zeu::proxy::signal_handler
