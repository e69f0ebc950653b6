// JobRunner: one thread of its own that runs the jobs handed to it, one after another in the
// order handed in. For work the handing thread must not wait for: making a thread waits on the
// process's thread bookkeeping, which held a loop thread (and every connection it reads) up
// while a burst of connections came or went. Thread-safe: any thread may post; start and
// finish from any thread but the runner's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"

namespace vlt::zeu::concurrent {

class JobRunner {
 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // The runner's task is "task_<task_name>", its queue "queue_<queue_name>".
  JobRunner(std::string task_name, std::string queue_name);
  // As finish with no time left for the jobs still queued.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Makes the runner's thread. Throws what making a thread throws; the runner then refuses jobs.
  // Once only: a finished runner is not started again.
  void start() EXCLUDES(mu_);
  // Queues `job` (moved from) and returns true while the runner runs. Before start and after
  // finish it returns false and leaves `job` to the caller, who runs it itself.
  bool post(Job& job) EXCLUDES(mu_);
  // Refuses new jobs, runs those queued until `deadline`, drops the rest unrun (releasing what
  // they hold), ends the thread and returns how many were dropped. A job already running is
  // waited for: the jobs handed to a runner are short. 0 when it never ran.
  uint64_t finish(Clock::time_point deadline) EXCLUDES(mu_);

 private:
  using JobQueue = Queue<Job>;
  using RunnerTask = Task<std::shared_ptr<JobQueue>>;
  // What the runner's thread shares with the owner; the thread may outlive a failed join.
  struct Shared {
    std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<uint64_t> dropped{0};
  };

  // Runs the jobs in order until the end mark (an empty job); past the deadline drops them.
  static void run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<RunnerTask>& task,
                  const std::shared_ptr<JobQueue>& jobs);

  const std::string task_name_;
  const std::shared_ptr<JobQueue> jobs_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Mutex mu_;
  std::shared_ptr<RunnerTask> task_ GUARDED_BY(mu_);  // set while the runner takes jobs
  bool used_ GUARDED_BY(mu_) = false;                 // started once
};

}  // namespace vlt::zeu::concurrent
