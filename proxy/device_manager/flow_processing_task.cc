#include "proxy/device_manager/flow_processing_task.h"

#include <chrono>
#include <utility>

#include "proxy/flows/flow_steps.h"

namespace vlt::zeu::proxy::device_manager {
void FlowProcessingTask::create(std::shared_ptr<FlowQueue> queue) {
  MutexLock lock(mu_);
  if (started_) {
    return;
  }
  queue_ = std::move(queue);
  task_ = concurrent::make_task<std::shared_ptr<FlowQueue>>(task_name_, &step_flows);
}

void FlowProcessingTask::start() {
  MutexLock lock(mu_);
  if (task_ && !started_) {
    task_->start(queue_);
    started_ = true;
  }
}

bool FlowProcessingTask::stop() {
  std::shared_ptr<Task> task;
  {
    MutexLock lock(mu_);
    if (!started_) {
      return false;
    }
    started_ = false;
    task = std::move(task_);  // released after the join, which also joins its thread
  }
  task->stop();
  (void)task->join();
  return true;
}

void FlowProcessingTask::step_flows(Task::Ptr task, std::shared_ptr<FlowQueue> queue) {
  while (true) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    const auto flow = queue->wait_pop(std::chrono::seconds(1));
    if (!flow || !*flow) {
      continue;
    }
    (void)flows::step_flow(**flow);
  }
}

}  // namespace vlt::zeu::proxy::device_manager
