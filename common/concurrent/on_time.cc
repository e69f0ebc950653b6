/*
 * Records how late timed sleeps end and, while a core is spare, ends later sleeps that much early
 * so the clock can be watched for the rest.
 */
#include "common/concurrent/on_time.h"

#include <algorithm>
#include <thread>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"

namespace vlt::zeu::concurrent {

OnTimeWake::Clock::duration OnTimeWake::watch() const {
  // Before eight wake-ups only the first count_ slots hold values; with none, the watch is the
  // margin alone.
  const std::size_t kept = std::min(count_, kRemembered);
  const Clock::duration latest =
      kept == 0 ? Clock::duration::zero() : *std::max_element(late_.begin(), late_.begin() + kept);
  return std::min<Clock::duration>(latest + kMargin, kLongestWatch);
}

OnTimeWake::Clock::time_point OnTimeWake::wake_at(Clock::time_point due) const {
  return spare_core() ? due - watch() : due;
}

void OnTimeWake::woke(Clock::time_point planned, Clock::time_point now) {
  // A ring of the last wake-ups, where an early wake-up counts as zero lateness.
  late_[count_ % kRemembered] = std::max(now - planned, Clock::duration::zero());
  ++count_;
}

void OnTimeWake::watch_until(Clock::time_point due) {
  (void)watch_for([] { return false; }, due);
  // A watch the policy refused or ended early: the rest is slept.
  std::this_thread::sleep_until(due);
}

}  // namespace vlt::zeu::concurrent
