// OnTimeWake: a thread that sleeps until a due time acts at that time, not the 50-200 us later
// a virtual machine's timer wakes it. It remembers how late its last wake-ups came, sleeps until
// that much (and a margin) before the due time, and watches the clock for the rest, yielding its
// core between looks. It watches only while a core is spare (spare_core.h); without one it sleeps
// until the due time itself and is as late as the machine makes it. For a stand-in of hardware
// that answers on time (the simulated chip), not for the service's own threads: the watch costs
// the lateness in CPU. One thread uses an object; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace vlt::zeu::concurrent {

class OnTimeWake {
 public:
  using Clock = std::chrono::steady_clock;

  // Wake-ups remembered: the latest of them sets how early the sleep ends.
  static constexpr std::size_t kRemembered = 8;
  // Watched beyond the latest wake-up remembered: wake-ups a little later than all of them.
  static constexpr std::chrono::microseconds kMargin{10};
  // The longest watch: a wake-up that came later than this (the thread waited for a core) says
  // nothing of the timer, and watching longer would cost too much.
  static constexpr std::chrono::microseconds kLongestWatch{250};

  // When the sleep for something due at `due` ends: before it by the watch, or at it when no core
  // is spare.
  [[nodiscard]] Clock::time_point wake_at(Clock::time_point due) const;
  // A sleep planned to end at `planned` ended, by its time-out, at `now`.
  void woke(Clock::time_point planned, Clock::time_point now);
  // How much before a due time the sleep ends while a core is spare.
  [[nodiscard]] Clock::duration watch() const;
  // Returns at `due` (at once when it has passed), looking at the clock and yielding the core
  // between looks.
  static void watch_until(Clock::time_point due);

 private:
  std::array<Clock::duration, kRemembered> late_{};
  std::size_t count_ = 0;
};

}  // namespace vlt::zeu::concurrent
