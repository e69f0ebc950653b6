// Annotated mutex and scoped lock over the standard ones, and a condition variable bound to such
// a mutex. Thread-safe.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "common/base/thread_annotations.h"

namespace vlt::zeu {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the lock analysis that the caller holds this mutex where it cannot see the hold (a
  // lambda called under the caller's lock); checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

template <typename M = Mutex>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~BasicMutexLock() RELEASE() { mu_.unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M& mu_;
};
using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

// Condition variable bound to a Mutex; callers hold that mutex around every wait (not
// expressible to the analysis, which cannot relate the bound mutex to the caller's).
//
// Made on a futex over a wake sequence rather than on the standard condition variable: the
// standard one takes its mutex back after a wake-up in the "contended" state, so the waiter's
// next unlock always makes a futex wake system call, though nobody waits for the mutex. A
// hand-off between two threads then costs three system calls instead of two. Here the waiter
// relocks the mutex as any locker does, and a signal without waiters makes no system call.
// A wait may end early (a signal meant for the state's previous change, an interruption): its
// callers look at their state again, as with any condition variable.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait() { (void)wait_until_deadline(nullptr); }
  // Returns false on time-out.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) {
    const auto deadline = deadline_after(d);
    return wait_until_deadline(&deadline);
  }
  template <typename Rep, typename Period, typename Pred>
  bool wait_for(std::chrono::duration<Rep, Period> d, Pred pred) {
    const auto deadline = deadline_after(d);
    while (!pred()) {
      if (!wait_until_deadline(&deadline)) {
        return pred();
      }
    }
    return true;
  }
  void signal() { wake(1); }
  void signal_all() { wake(INT_MAX); }

 private:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the futex's clock below

  template <typename Rep, typename Period>
  static Clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
    const auto now = Clock::now();
    if (d <= d.zero()) {
      return now;
    }
    // A wait "for ever" (the largest duration) must not wrap into the past: compared in
    // floating point, which no duration type overflows.
    if (std::chrono::duration<double>(d) >=
        std::chrono::duration<double>(Clock::time_point::max() - now)) {
      return Clock::time_point::max();
    }
    return now + std::chrono::ceil<Clock::duration>(d);
  }

  // Sleeps until a signal after the call, or until *deadline (none: no bound). The caller holds
  // the mutex; it is released while asleep and held again on return. False on time-out.
  // Unchecked: the analysis cannot tie mu_ to the caller's mutex, and sees only an unlock of a
  // mutex it does not know held and a lock left held, where the caller's hold is unchanged.
  bool wait_until_deadline(const Clock::time_point* deadline) NO_THREAD_SAFETY_ANALYSIS {
    // Counted, then the sequence read, before the unlock: a signaller changes the state under
    // the mutex and then adds to the sequence and reads the count, so it either sees this
    // waiter or this waiter's futex wait sees the new sequence and returns at once.
    waiters_.fetch_add(1);
    const uint32_t seen = seq_.load();
    timespec at{};
    const timespec* bound = nullptr;
    if (deadline != nullptr && *deadline != Clock::time_point::max()) {
      const auto since = deadline->time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      at.tv_sec = static_cast<time_t>(secs.count());
      at.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
      if (at.tv_sec < 0) {
        at = timespec{};
      }
      bound = &at;
    }
    mu_->unlock();
    const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_),
                            FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, bound, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
    const bool timed_out = rc != 0 && errno == ETIMEDOUT;
    waiters_.fetch_sub(1);
    mu_->lock();
    return !timed_out;
  }

  void wake(int how_many) {
    seq_.fetch_add(1);
    if (waiters_.load() != 0) {
      (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
                    how_many, nullptr, nullptr, 0);
    }
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  Mutex* const mu_;
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace vlt::zeu
