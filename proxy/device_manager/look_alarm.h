// LookAlarm: when the device's response task next looks for an answer. The task sets its own next
// look before it sleeps; a push may bring the look forward to the time its answer can first be
// expected, without waking the task at the push: the task sleeps on until then. A push whose
// answer may be there at once asks for now and wakes it at once.
//
// Made on a timer file descriptor that a push sets (or an event descriptor it writes for a look
// at once), and a precise sleep of the task's own: a
// request of a chip that takes milliseconds then costs its pusher one timer setting instead of
// waking the task, which would look, find nothing, and sleep again.
// Thread-safe: pushes ask from any thread; one task sleeps.
#pragma once

#include <atomic>
#include <chrono>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace vlt::zeu::proxy::device_manager {

class LookAlarm {
 public:
  using Clock = std::chrono::steady_clock;

  // A sleep to a look longer than twice this ends with a sleep of this length: woken from a long
  // sleep, a thread comes later and less evenly than from a short one (hundreds of microseconds
  // on a loaded virtual machine against tens), and a late end of the sleep through a request's
  // time on the chip hides when its answer came. The same for a look a push asks for while the
  // task sleeps: the timer rings this long before it. A sleep that ends at its bound (an idle
  // task's) looks at nothing and is not split.
  static constexpr std::chrono::milliseconds kLastSleep{1};

  // `last_sleep` 0: no sleep is split.
  explicit LookAlarm(std::chrono::nanoseconds last_sleep = kLastSleep);
  ~LookAlarm();
  LookAlarm(const LookAlarm&) = delete;
  LookAlarm& operator=(const LookAlarm&) = delete;

  // A push asks for a look no later than `at` (now or before: at once). While the task is
  // looking, the ask is kept for its next sleep.
  void look_by(Clock::time_point at) EXCLUDES(mu_);

  // A request whose answer is expected at once is due to be pushed within `within`: the task, if
  // it sleeps meanwhile, watches for a push's ask instead (yielding its core between looks)
  // until then, until as many pushes as were announced have asked, or until its own time, and
  // is woken now to do so: its wake-up overlaps the
  // request's making and writing instead of following them, and the push finds it awake. Costs
  // a core while it lasts: the watch is the process's watching policy's (concurrent::watch_for),
  // and a pusher announces only where that allows it.
  // Without descriptors (the task sleeps on the condition variable) it does nothing.
  void expect_push(std::chrono::microseconds within) EXCLUDES(mu_);

  // Whether the task watches for a push now (tests).
  [[nodiscard]] bool watching() const EXCLUDES(mu_);

  // The task sleeps until `at`, until `bound` has passed, or until a look asked for earlier,
  // also one asked for since its last sleep ended. `planned` (if given) receives the time the
  // sleep was to end at last: its own, or the earlier one a push asked for. A long sleep to a
  // look set before it began ends with a short one, so that it ends about as punctually.
  void sleep_until(Clock::time_point at, std::chrono::nanoseconds bound,
                   Clock::time_point* planned = nullptr) EXCLUDES(mu_);

 private:
  // Sets the timer to ring at `at` (an earlier time: at once); time_point::max() stops it.
  void set_timer(Clock::time_point at) REQUIRES(mu_);
  [[nodiscard]] bool on_descriptors() const { return fd_ >= 0 && now_fd_ >= 0; }
  // Rings the descriptor for a look now, unless it is rung and not yet read.
  void ring_now() REQUIRES(mu_);
  // After a wait of the sleep: takes the timer's ring, if it rang (a push's look far ahead rings
  // it a last sleep before), and tells when the sleep ends now.
  Clock::time_point sleep_end_after_a_wait() EXCLUDES(mu_);
  // After the sleep's wait ended: when it was woken to watch for a push, watches until an ask,
  // the watch's end or the sleep's own time. False when the sleep is over (its time came, or a
  // look was asked for by now); true when it goes on sleeping.
  bool watch_for_push() EXCLUDES(mu_);

  const std::chrono::nanoseconds last_sleep_;  // kLastSleep unless made with another
  // The timer, and the descriptor a push writes for a look at once; -1 when one could not be
  // made: the task then sleeps on the condition variable.
  const int fd_;
  const int now_fd_;
  mutable Mutex mu_;
  CondVar woken_{&mu_};  // the sleep without a timer
  // When the sleeping task looks next; min() while it is looking.
  Clock::time_point planned_ GUARDED_BY(mu_) = Clock::time_point::min();
  // The earliest look asked for while the task was looking.
  Clock::time_point asked_ GUARDED_BY(mu_) = Clock::time_point::max();
  bool armed_ GUARDED_BY(mu_) = false;     // the timer is set and not yet taken
  bool rung_now_ GUARDED_BY(mu_) = false;  // the look-now descriptor is written and not yet read
  // Until when a push is expected; whether the sleeping task was woken to watch for it, and
  // whether it watches now (a push's ask for a look now then needs no wake).
  Clock::time_point watch_until_ GUARDED_BY(mu_) = Clock::time_point::min();
  bool watch_rung_ GUARDED_BY(mu_) = false;
  bool watching_ GUARDED_BY(mu_) = false;
  uint32_t announced_ GUARDED_BY(mu_) = 0;  // announced pushes not yet seen
  std::atomic<uint64_t> asks_{0};           // the asks that moved a sleep's end earlier
};

}  // namespace vlt::zeu::proxy::device_manager
