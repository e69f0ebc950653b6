// The process-wide watchdog of every named task, queue and map. Once a check interval (one
// second) it reads each observed object's progress, keeps a status per object (running, hung,
// gone) and releases the tasks it keeps alive for owners that walked away from them.
// Thread-safe: any thread may call observe/remove/add_task; checks run on the Monitor's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/concurrent/observable.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::concurrent {

template <typename T>
class Task;

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  using OwnTask = Task<std::shared_ptr<Monitor>>;

  enum Status : int32_t {
    kRunning = 0,
    kHung = 1,
    kGone = 2,
    kNotChecked = 3,
  };

  // Called on the Monitor's thread with both of its mutexes held, with the object's name, the
  // object (empty when gone) and its new status. Must not call back into the Monitor.
  using Listener =
      std::function<void(const std::string&, const std::shared_ptr<Observable>&, int32_t)>;

  struct Options {
    SteadyNow now;  // empty: std::chrono::steady_clock::now
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds hang_limit{5000};  // hung when the stall is strictly longer
    logger::LoggerPtr logger;                    // empty: the unit logger "Monitor"
  };

  struct ObservedState {
    std::weak_ptr<Observable> object;
    uint64_t last_progress = ~uint64_t{0};
    uint64_t previous_progress = 0;
    int32_t status = kNotChecked;
    std::optional<std::chrono::steady_clock::time_point> stall_start;
    // Gives the new status; `alive` receives the object while it exists.
    int32_t update(std::chrono::steady_clock::time_point now, std::chrono::milliseconds hang_limit,
                   std::shared_ptr<Observable>& alive);
  };

  // The process-wide Monitor; the first call creates it and starts its task. Never empty.
  static std::shared_ptr<Monitor> instance();
  // A Monitor of its own, not started (tests drive `check` or call `start`).
  static std::shared_ptr<Monitor> create(Options options);

  explicit Monitor(Options options);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the own task "task_monitor" with this Monitor as its argument.
  void start();

  // Observes the object unless an object of the same name is observed already.
  void observe(const std::shared_ptr<Observable>& object);
  // Drops the entry under the object's name, whichever object it was made for.
  void remove(const std::shared_ptr<Observable>& object);
  // Keeps a task alive until a check finds it finished; a second task of a kept name is ignored.
  void add_task(const std::shared_ptr<Observable>& task);
  void add_listener(Listener listener);

  // One housekeeping step: drops finished kept tasks, updates every observed entry.
  void check();
  // The own task's body: check, then sleep one interval; until the own task is stopped.
  void run(const std::shared_ptr<OwnTask>& task);

  // Around a fork of the process (the process-wide Monitor only): both mutexes are taken before
  // and let go after, in the parent and in the child.
  void hold_for_fork();
  void release_after_fork();

  [[nodiscard]] std::optional<int32_t> status_of(const std::string& name);
  [[nodiscard]] bool is_kept(const std::string& name);
  [[nodiscard]] const std::shared_ptr<OwnTask>& own_task() const { return own_task_; }
  [[nodiscard]] const logger::LoggerPtr& logger() const { return logger_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  const Options options_;
  logger::LoggerPtr logger_;
  Mutex mutex_ ACQUIRED_BEFORE(listener_mutex_);
  std::shared_ptr<OwnTask> own_task_;
  std::map<std::string, std::shared_ptr<ObservedState>> observed_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<Observable>> kept_ GUARDED_BY(mutex_);
  Mutex listener_mutex_;
  std::vector<Listener> listeners_ GUARDED_BY(listener_mutex_);
};

namespace detail {
// What the factories and `stop` do with the process-wide Monitor.
void observe_in_monitor(const std::shared_ptr<Observable>& object);
void remove_from_monitor(const std::shared_ptr<Observable>& object);

// make_shared with the full name, then observed by the process-wide Monitor.
template <typename Obj>
std::shared_ptr<Obj> make_observed(std::string name) {
  auto object = std::make_shared<Obj>(std::move(name));
  observe_in_monitor(object);
  return object;
}
}  // namespace detail

}  // namespace vlt::zeu::concurrent
