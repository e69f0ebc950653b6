// One named task that steps the flows of one queue, one at a time: begin, then wait when begin
// gave 0 or 523 (a partly failed fan-out), then finish. The queue is polled once a second so a
// stop is noticed without a flow arriving; a task with an idle rest pauses after that many empty
// polls in a row. Used by the device manager and the thermal handler.
// Thread-safe: create, start and stop may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::device_manager {

// After `empty_polls` empty polls in a row a flow task sleeps `sleep` (times the wait scale);
// 0 polls: no rest.
struct FlowIdleRest {
  uint64_t empty_polls = 0;
  std::chrono::milliseconds sleep{0};
};

class FlowProcessingTask {
 public:
  using FlowQueue = concurrent::Queue<std::shared_ptr<flows::IFlow>>;
  using IdleRest = FlowIdleRest;

  explicit FlowProcessingTask(std::string task_name) : task_name_(std::move(task_name)) {}
  ~FlowProcessingTask() { stop(); }
  FlowProcessingTask(const FlowProcessingTask&) = delete;
  FlowProcessingTask& operator=(const FlowProcessingTask&) = delete;

  // Makes the task (named "task_" + the task name) over `queue`; a stopped task can be made again.
  void create(std::shared_ptr<FlowQueue> queue, IdleRest rest = {}) EXCLUDES(mu_);
  // Starts the task made by create, once.
  void start() EXCLUDES(mu_);
  // Stops the started task and waits until its thread has ended. False when none was running.
  bool stop() EXCLUDES(mu_);

 private:
  struct Work {
    std::shared_ptr<FlowQueue> queue;
    IdleRest rest;
  };
  using Task = concurrent::Task<Work>;
  static void step_flows(Task::Ptr task, Work work);

  const std::string task_name_;
  Mutex mu_;
  Work work_ GUARDED_BY(mu_);
  std::shared_ptr<Task> task_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace vlt::zeu::proxy::device_manager
