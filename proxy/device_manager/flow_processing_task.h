// One named task that steps the flows of one queue, one at a time: begin, then wait when begin
// gave 0 or 523 (a partly failed fan-out), then finish. The queue is polled once a second so a
// stop is noticed without a flow arriving. Used by the device manager and the thermal handler.
// Thread-safe: create, start and stop may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::device_manager {

class FlowProcessingTask {
 public:
  using FlowQueue = concurrent::Queue<std::shared_ptr<flows::IFlow>>;

  explicit FlowProcessingTask(std::string task_name) : task_name_(std::move(task_name)) {}
  ~FlowProcessingTask() { stop(); }
  FlowProcessingTask(const FlowProcessingTask&) = delete;
  FlowProcessingTask& operator=(const FlowProcessingTask&) = delete;

  // Makes the task (named "task_" + the task name) over `queue`; a stopped task can be made again.
  void create(std::shared_ptr<FlowQueue> queue) EXCLUDES(mu_);
  // Starts the task made by create, once.
  void start() EXCLUDES(mu_);
  // Stops the started task and waits until its thread has ended. False when none was running.
  bool stop() EXCLUDES(mu_);

 private:
  using Task = concurrent::Task<std::shared_ptr<FlowQueue>>;
  static void step_flows(Task::Ptr task, std::shared_ptr<FlowQueue> queue);

  const std::string task_name_;
  Mutex mu_;
  std::shared_ptr<FlowQueue> queue_ GUARDED_BY(mu_);
  std::shared_ptr<Task> task_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace vlt::zeu::proxy::device_manager
