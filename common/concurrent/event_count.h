// EventCount: a count of events that other threads may wait on for a bounded time, so that a
// poller sleeps between looks only until the next event instead of for its whole pause.
// Thread-safe: any thread may notify or wait; the lock is always the innermost lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace vlt::zeu::concurrent {

class EventCount {
 public:
  EventCount() = default;
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  // The events so far: taken before a look, so that an event during the look is not missed.
  [[nodiscard]] uint64_t count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }

  // One more event; wakes every waiter.
  void notify() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++count_;
    }
    cv_.signal_all();
  }

  // Waits up to `bound` (not scaled) for an event after `seen` (a value of count); at once when
  // one already came. True when one came.
  bool wait_after(uint64_t seen, std::chrono::nanoseconds bound) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.wait_for(bound, [this, seen]() NO_THREAD_SAFETY_ANALYSIS { return count_ != seen; });
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace vlt::zeu::concurrent
