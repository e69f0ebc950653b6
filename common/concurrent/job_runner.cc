/*
 * Runs posted jobs on one task thread fed by a queue. Start makes the task once, and post pushes
 * under the mutex only while task_ is set. Finish clears task_, stores the deadline and pushes an
 * empty job as the end mark under that same lock, then joins. The thread pops with a one-second
 * wait so that it also notices a stop request, drops jobs once the deadline has passed, and logs a
 * job that throws before going on.
 */
#include "common/concurrent/job_runner.h"

#include <exception>
#include <future>
#include <system_error>
#include <utility>

namespace vlt::zeu::concurrent {

JobRunner::JobRunner(std::string task_name, std::string queue_name)
    : task_name_(std::move(task_name)), jobs_(make_queue<Job>(queue_name)) {}

JobRunner::~JobRunner() {
  (void)finish(Clock::now());
  jobs_->stop();
}

void JobRunner::start() {
  MutexLock lock(mu_);
  if (used_) {
    return;
  }
  used_ = true;
  // The lambda captures shared_ by value, not this, so the thread keeps the deadline and drop
  // count alive whether or not the runner still exists.
  auto task = make_task<std::shared_ptr<JobQueue>>(
      task_name_,
      [shared = shared_](const std::shared_ptr<RunnerTask>& self,
                         const std::shared_ptr<JobQueue>& jobs) { run(shared, self, jobs); });
  try {
    task->start(jobs_);
  } catch (...) {
    // A task that failed to start is stopped before the error goes on; task_ stays empty, so post
    // refuses, and used_ is already set, so start does nothing again.
    task->stop();
    throw;
  }
  task_ = std::move(task);
}

bool JobRunner::post(Job& job) {
  MutexLock lock(mu_);
  if (!task_ || !job) {
    return false;
  }
  jobs_->push(std::move(job));
  return true;
}

uint64_t JobRunner::finish(Clock::time_point deadline) {
  std::shared_ptr<RunnerTask> task;
  {
    MutexLock lock(mu_);
    task = std::move(task_);
    if (!task) {
      return 0;
    }
    shared_->deadline.store(deadline.time_since_epoch().count());
    jobs_->push(Job{});  // after every job handed in: no post gets past the lock now
  }
  try {
    (void)task->join();
  } catch (const std::exception&) {
    // on the runner's own thread (a job finishing its runner): the end mark ends it
  }
  task->stop();
  return shared_->dropped.load();
}

void JobRunner::run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<RunnerTask>& task,
                    const std::shared_ptr<JobQueue>& jobs) {
  for (;;) {
    task->increment_progress();
    auto job = jobs->wait_pop(std::chrono::seconds(1));
    if (!job) {
      if (task->stop_requested()) {
        return;
      }
      continue;
    }
    if (!*job) {
      return;  // the end mark
    }
    // The deadline is read for each job; with the default maximum nothing is dropped, and after
    // finish(Clock::now()) every job still queued is counted and released.
    if (Clock::now().time_since_epoch().count() >= shared->deadline.load()) {
      shared->dropped.fetch_add(1);
      continue;  // released here, unrun
    }
    try {
      (*job)();
    } catch (const std::exception& e) {
      task->logger()->error(task->get_name() + ": a job failed (" + e.what() +
                            "); the next ones still run");
    }
  }
}

}  // namespace vlt::zeu::concurrent
