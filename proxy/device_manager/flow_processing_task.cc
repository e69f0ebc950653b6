/*
 * Runs one background task that takes flows from a shared queue and steps each through
 * flows::step_flow. create stores the queue and idle rest in work_ and makes the task; start hands
 * a copy of that Work to the task once; stop clears started_, wakes the queue's waiters and joins.
 * All three share mu_, started_ and task_, and create is ignored while a task runs.
 */
#include "proxy/device_manager/flow_processing_task.h"

#include <chrono>
#include <thread>
#include <utility>

#include "common/concurrent/wait_scale.h"
#include "proxy/flows/flow_steps.h"

namespace vlt::zeu::proxy::device_manager {
void FlowProcessingTask::create(std::shared_ptr<FlowQueue> queue, IdleRest rest) {
  MutexLock lock(mu_);
  if (started_) {
    return;
  }
  work_ = Work{std::move(queue), rest};
  task_ = concurrent::make_task<Work>(task_name_, &step_flows);
}

void FlowProcessingTask::start() {
  MutexLock lock(mu_);
  if (task_ && !started_) {
    task_->start(work_);
    started_ = true;
  }
}

// The task and queue are moved out under mu_, so the stop request, the wake and the join all run
// without holding the lock.
bool FlowProcessingTask::stop() {
  std::shared_ptr<Task> task;
  std::shared_ptr<FlowQueue> queue;
  {
    MutexLock lock(mu_);
    if (!started_) {
      return false;
    }
    started_ = false;
    task = std::move(task_);  // released after the join, which also joins its thread
    queue = work_.queue;
  }
  task->stop();
  // The task leaves now rather than at its next poll: the service's stop waits for it.
  if (queue) {
    queue->wake_waiters();
  }
  (void)task->join();
  return true;
}

void FlowProcessingTask::step_flows(Task::Ptr task, Work work) {
  uint64_t empty_polls = 0;
  while (true) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    // The one-second bound and the stop predicate let a stop, or stop's wake_waiters, end the wait
    // even when no flow arrives.
    const auto flow = work.queue->wait_pop_unless(std::chrono::seconds(1),
                                                   [&task] { return task->stop_requested(); });
    if (!flow || !*flow) {
      // With empty_polls 3, the third empty poll in a row sleeps and resets the count; a real flow
      // resets it too.
      if (work.rest.empty_polls != 0 && ++empty_polls >= work.rest.empty_polls) {
        empty_polls = 0;
        std::this_thread::sleep_for(concurrent::scaled_wait(work.rest.sleep));
      }
      continue;
    }
    empty_polls = 0;
    (void)flows::step_flow(**flow);
  }
}

}  // namespace vlt::zeu::proxy::device_manager
