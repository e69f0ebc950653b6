#include "common/concurrent/monitor.h"

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/concurrent/task.h"

namespace vlt::zeu::concurrent {
namespace {

// Observed entries a check looks at per hold of the mutex.
constexpr std::size_t kEntriesPerHold = 64;

const logger::LoggerPtr& unit_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("Monitor");
  return logger;
}
// The unit logger is made while the program starts, like every unit logger.
[[maybe_unused]] const bool kUnitLoggerMade = (unit_logger(), true);

}  // namespace

int32_t Monitor::ObservedState::update(std::chrono::steady_clock::time_point now,
                                       std::chrono::milliseconds hang_limit,
                                       std::shared_ptr<Observable>& alive) {
  alive = object.lock();
  if (!alive) {
    return kGone;
  }
  previous_progress = last_progress;
  last_progress = alive->get_progress();
  if (last_progress != previous_progress) {
    stall_start.reset();
    status = kRunning;
    return status;
  }
  if (!stall_start) {
    stall_start = now;
  }
  const std::chrono::duration<double, std::milli> stalled = now - *stall_start;
  if (stalled.count() > std::chrono::duration<double, std::milli>(hang_limit).count()) {
    status = kHung;
  }
  return status;
}

std::shared_ptr<Monitor> Monitor::instance() {
  // Made once, by whichever thread comes first; never destroyed, so that tasks still running
  // while the process exits find it.
  static auto* const monitor = new std::shared_ptr<Monitor>([] {
    auto m = create(Options{});
    m->start();
    return m;
  }());
  // Every named object a thread makes registers here, so a fork made while the Monitor's task
  // checks must not leave its locks held for ever in the child (where that task does not run):
  // the fork waits for them.
  static const bool fork_handled = [] {
    (void)pthread_atfork([] { (*monitor)->hold_for_fork(); },
                         [] { (*monitor)->release_after_fork(); },
                         [] { (*monitor)->release_after_fork(); });
    return true;
  }();
  (void)fork_handled;
  return *monitor;
}

void Monitor::hold_for_fork() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock();
  listener_mutex_.lock();
}

void Monitor::release_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  listener_mutex_.unlock();
  mutex_.unlock();
}

std::shared_ptr<Monitor> Monitor::create(Options options) {
  return std::make_shared<Monitor>(std::move(options));
}

Monitor::Monitor(Options options)
    : options_(std::move(options)),
      logger_(options_.logger ? options_.logger : unit_logger()),
      own_task_(make_task<std::shared_ptr<Monitor>>(
          "monitor", [](const std::shared_ptr<OwnTask>& task, const std::shared_ptr<Monitor>& m) {
            m->run(task);
          })) {}

Monitor::~Monitor() = default;

void Monitor::start() { own_task_->start(shared_from_this()); }

std::chrono::steady_clock::time_point Monitor::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void Monitor::observe(const std::shared_ptr<Observable>& object) {
  MutexLock lock(mutex_);
  std::string name = object->get_name();
  if (observed_.count(name) != 0) {
    return;
  }
  auto state = std::make_shared<ObservedState>();
  state->object = object;
  observed_.emplace(std::move(name), std::move(state));
}

void Monitor::remove(const std::shared_ptr<Observable>& object) {
  std::shared_ptr<ObservedState> dropped;  // released after the lock
  MutexLock lock(mutex_);
  auto it = observed_.find(object->get_name());
  if (it != observed_.end()) {
    dropped = std::move(it->second);
    observed_.erase(it);
  }
}

void Monitor::add_task(const std::shared_ptr<Observable>& task) {
  MutexLock lock(mutex_);
  std::string name = task->get_name();
  logger_->debug("monitor task ptr: {} name={}", task.get(), name);
  if (kept_.count(name) != 0) {
    return;
  }
  logger_->debug("adding task to monitor");
  kept_.emplace(std::move(name), task);
}

void Monitor::add_listener(Listener listener) {
  MutexLock lock(listener_mutex_);
  listeners_.push_back(std::move(listener));
}

void Monitor::check() {
  // Objects whose last reference this check would hold are released after the lock, so that
  // no destructor (a task joining its thread) runs under the Monitor's mutex.
  std::vector<std::shared_ptr<Observable>> release;
  {
    MutexLock lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->second->is_finished()) {
        logger_->debug("removing task from map task: ", it->first, " ptr: ", it->second.get());
        release.push_back(std::move(it->second));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const auto at = now();
  // The entries are checked a few at a time, the mutex taken again for each few: observe and
  // remove (called as named objects come and go, by a service's connection loop among others)
  // then wait for a few entries, not for a pass over thousands, nor for as long as this thread
  // is kept off its core while it holds the mutex. An entry added meanwhile is checked next time.
  std::optional<std::string> next;  // the first name not checked yet
  do {
    MutexLock hold(mutex_);
    auto it = next ? observed_.lower_bound(*next) : observed_.begin();
    for (std::size_t n = 0; it != observed_.end() && n < kEntriesPerHold; ++n) {
      ObservedState& state = *it->second;
      const int32_t old_status = state.status;
      std::shared_ptr<Observable> alive;
      const int32_t new_status = state.update(at, options_.hang_limit, alive);
      if (new_status != old_status) {
        MutexLock listeners(listener_mutex_);
        for (const auto& listener : listeners_) {
          listener(it->first, alive, new_status);
        }
      }
      if (alive) {
        release.push_back(std::move(alive));
      }
      it = new_status == kGone ? observed_.erase(it) : std::next(it);
    }
    if (it == observed_.end()) {
      next.reset();
    } else {
      next = it->first;
    }
  } while (next);
}

void Monitor::run(const std::shared_ptr<OwnTask>& task) {
  for (;;) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    check();
    // Consecutive checks start one interval plus the duration of a check apart.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + options_.interval);
  }
}

std::optional<int32_t> Monitor::status_of(const std::string& name) {
  MutexLock lock(mutex_);
  auto it = observed_.find(name);
  if (it == observed_.end()) {
    return std::nullopt;
  }
  return it->second->status;
}

bool Monitor::is_kept(const std::string& name) {
  MutexLock lock(mutex_);
  return kept_.count(name) != 0;
}

namespace detail {

void observe_in_monitor(const std::shared_ptr<Observable>& object) {
  if (auto monitor = Monitor::instance()) {
    monitor->observe(object);
  }
}

void remove_from_monitor(const std::shared_ptr<Observable>& object) {
  if (auto monitor = Monitor::instance()) {
    monitor->remove(object);
  }
}

}  // namespace detail
}  // namespace vlt::zeu::concurrent
