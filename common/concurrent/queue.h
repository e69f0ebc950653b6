// Queue<T>: an unbounded locked FIFO with its own mutex, condition variable and operation
// counter. Thread-safe: any thread may call any operation; the queue's lock is always the
// innermost lock. Every change wakes all waiters (a push_unwoken by the wake_waiters that must
// follow it). Removed elements are handed out or released after the lock is dropped. A producer
// that knows an element is due within microseconds may have the waiters watch for it instead of
// sleeping (expect_within).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/concurrent/monitor.h"
#include "common/concurrent/named_container.h"
#include "common/concurrent/wait_scale.h"
#include "common/concurrent/watch.h"

namespace vlt::zeu::concurrent {

template <typename T>
class Queue : public NamedContainer, public std::enable_shared_from_this<Queue<T>> {
 public:
  // Unnamed: no collector, not observed.
  Queue() = default;
  // Named as given (make_queue puts "queue_" in front), with a collector.
  explicit Queue(std::string name) : NamedContainer(std::move(name), "queue") {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends at the back. Counts, wakes.
  void push(const T& value) { append(value); }
  void push(T&& value) { append(std::move(value)); }

  // Appends at the back and counts, but leaves the waiters asleep until the caller's wake_waiters,
  // which must follow: a caller that pushes under a lock of its own wakes them once that lock is
  // dropped, so that a woken waiter that takes the same lock next does not find it still held.
  void push_unwoken(T value) {
    MutexLock lock(mu_);
    count_operation();
    items_.push_back(std::move(value));
  }
  // Wakes every waiter, also one that has just found its give-up condition false and is about to
  // sleep (the lock is passed through first). Wakes.
  void wake_waiters() {
    { MutexLock lock(mu_); }
    wake_all();
  }

  // A producer's word that an element is due within `within` (appended, or pushed unwoken and
  // then woken): until then, or until as many elements as were announced have been taken, a
  // waiter that would sleep for one watches for it instead, yielding its core between looks,
  // and a waiter asleep now is woken to do so. Its wake-up then
  // overlaps the making of the element instead of following it, and the element's own wake
  // finds nobody to wake. Whether a waiter watches, and how long at most, is the watching
  // policy's (watch.h); a waiter watches once per wait. A wait's own time-out still holds. Wakes.
  void expect_within(std::chrono::microseconds within) {
    {
      MutexLock lock(mu_);
      const auto now = Clock::now();
      expected_ = watch_until_ > now ? expected_ + 1 : 1;
      watch_until_ = std::max(watch_until_, now + within);
    }
    wake_all();
  }

  // Takes the front element if there is one, without waiting. Counts, wakes (also when empty).
  std::optional<T> try_pop() { return take_and_wake(std::nullopt); }

  // As try_pop after waiting up to `timeout` (times the wait scale) for an element.
  // Counts once per call, also on time-out; wakes.
  std::optional<T> wait_pop(std::chrono::milliseconds timeout) { return take_and_wake(timeout); }

  // As wait_pop, but the wait also ends once `give_up` is true (then with nothing when the queue
  // is empty). It is asked under the queue's lock before the wait and after every wake, so it
  // must take no lock; whoever makes it true calls wake_waiters afterwards.
  std::optional<T> wait_pop_unless(std::chrono::milliseconds timeout,
                                   const std::function<bool()>& give_up) {
    return take_and_wake(timeout, &give_up);
  }

  // A copy of the front element, left in place, after waiting up to `timeout` for one.
  // Counts once per call; wakes only when an element is returned.
  std::optional<T> wait_front(std::chrono::milliseconds timeout) {
    return wait_front_unless(timeout, nullptr);
  }
  // As wait_front, but the wait also ends once `give_up` is true (as for wait_pop_unless).
  std::optional<T> wait_front_unless(std::chrono::milliseconds timeout,
                                     const std::function<bool()>& give_up) {
    return wait_front_unless(timeout, &give_up);
  }
  std::optional<T> wait_front_unless(std::chrono::milliseconds timeout,
                                     const std::function<bool()>* give_up) {
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      wait_until_not_empty(timeout, give_up);
      count_operation();
      if (!items_.empty()) {
        out.emplace(items_.front());
      }
    }
    if (out) {
      wake_all();
    }
    return out;
  }

  // Takes the front element, waiting without limit for one. Counts, wakes.
  T pop() {
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      ++waiting_;
      while (items_.empty()) {
        cv_.wait();
      }
      --waiting_;
      count_operation();
      take_front(out);
    }
    wake_all();
    return std::move(*out);
  }

  // Removes the front element only when it equals `expected` (a task that worked on the front
  // element removes exactly that one, even if the queue was drained and refilled meanwhile).
  // Counts; wakes when it removed. Returns whether it removed.
  bool pop_front_if(const T& expected) {
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      count_operation();
      if (!items_.empty() && items_.front() == expected) {
        take_front(out);
      }
    }
    if (!out) {
      return false;
    }
    wake_all();
    return true;
  }

  // Whether the front element equals `expected`, without waiting. Not counted; wakes nobody.
  [[nodiscard]] bool front_is(const T& expected) const {
    MutexLock lock(mu_);
    return !items_.empty() && items_.front() == expected;
  }

  // Takes every element out at once, front first, leaving the queue empty. Counts, wakes.
  std::vector<T> drain() {
    std::deque<T> taken;
    {
      MutexLock lock(mu_);
      count_operation();
      taken.swap(items_);
      expected_ = 0;
    }
    wake_all();
    return std::vector<T>(std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
  }

  // Waits up to `timeout` until the queue holds an element; returns whether it does.
  // Counts once; wakes nobody.
  bool wait_not_empty(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    wait_until_not_empty(timeout);
    count_operation();
    return !items_.empty();
  }

  // Waits without limit until the queue holds an element. Counts once; wakes nobody.
  void wait_not_empty() {
    MutexLock lock(mu_);
    ++waiting_;
    while (items_.empty()) {
      cv_.wait();
    }
    --waiting_;
    count_operation();
  }

  // Waits up to `timeout` until the queue is empty; returns whether it is. Counts once.
  bool wait_empty(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    cv_.wait_for(scaled_wait(timeout), [this]() NO_THREAD_SAFETY_ANALYSIS { return items_.empty(); });
    count_operation();
    return items_.empty();
  }

  // The threads waiting for an element now (each until a change or its time-out).
  [[nodiscard]] uint32_t waiting() const {
    MutexLock lock(mu_);
    return waiting_;
  }
  // Of those, the threads watching for one (expect_within) instead of sleeping.
  [[nodiscard]] uint32_t watching() const {
    MutexLock lock(mu_);
    return watching_;
  }
  [[nodiscard]] uint32_t size() const {
    MutexLock lock(mu_);
    return static_cast<uint32_t>(items_.size());
  }

  // Copies of all elements, front first.
  [[nodiscard]] std::vector<T> snapshot() const {
    MutexLock lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  // Ends the Monitor's observation; the queue keeps working and no waiter is woken.
  void stop() override { detail::remove_from_monitor(this->shared_from_this()); }

 private:
  template <typename U>
  void append(U&& value) {
    {
      MutexLock lock(mu_);
      count_operation();
      items_.push_back(std::forward<U>(value));
    }
    wake_all();
  }

  std::optional<T> take_and_wake(std::optional<std::chrono::milliseconds> timeout,
                                 const std::function<bool()>* give_up = nullptr) {
    std::optional<T> out;
    {
      MutexLock lock(mu_);
      if (timeout) {
        wait_until_not_empty(*timeout, give_up);
      }
      count_operation();
      take_front(out);
    }
    wake_all();
    return out;
  }

  using Clock = std::chrono::steady_clock;

  // Counted before the waiters are woken: a watcher looks for a change of the count.
  void wake_all() {
    changes_.fetch_add(1, std::memory_order_release);
    cv_.signal_all();
  }

  void wait_until_not_empty(std::chrono::milliseconds timeout,
                            const std::function<bool()>* give_up = nullptr) REQUIRES(mu_) {
    const auto wait = scaled_wait(timeout);
    const auto start = Clock::now();
    // A wait "for ever" must not wrap into the past.
    const auto deadline =
        wait >= Clock::time_point::max() - start ? Clock::time_point::max() : start + wait;
    ++waiting_;
    bool watched = false;  // one watch per wait: one the policy ended or refused is not begun again
    while (items_.empty() && (give_up == nullptr || !(*give_up)())) {
      const auto now = Clock::now();
      if (now >= deadline) {
        break;
      }
      if (!watched && expected_ != 0 && watch_until_ > now) {
        watched = true;
        watch_for_change(std::min(watch_until_, deadline));
        continue;
      }
      if (!cv_.wait_for(deadline - now)) {
        break;
      }
    }
    --waiting_;
  }

  // Looks for a change of the queue until `until`, without the lock and without sleeping.
  void watch_for_change(Clock::time_point until) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    const uint64_t seen = changes_.load(std::memory_order_acquire);
    ++watching_;
    mu_.unlock();
    (void)watch_for([&] { return changes_.load(std::memory_order_acquire) != seen; }, until);
    mu_.lock();
    --watching_;
  }

  void take_front(std::optional<T>& out) REQUIRES(mu_) {
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      expected_ -= expected_ != 0 ? 1 : 0;
    }
  }

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::deque<T> items_ GUARDED_BY(mu_);
  uint32_t waiting_ GUARDED_BY(mu_) = 0;   // in a wait for an element
  uint32_t watching_ GUARDED_BY(mu_) = 0;  // of those, watching for one
  // Until when an element is expected: waiters watch instead of sleeping.
  Clock::time_point watch_until_ GUARDED_BY(mu_) = Clock::time_point::min();
  uint32_t expected_ GUARDED_BY(mu_) = 0;  // announced elements not yet taken
  std::atomic<uint64_t> changes_{0};  // the wakes so far
};

// A new queue named "queue_" + name, observed by the Monitor.
template <typename T>
std::shared_ptr<Queue<T>> make_queue(const std::string& name) {
  return detail::make_observed<Queue<T>>("queue_" + name);
}

}  // namespace vlt::zeu::concurrent
