#include "common/concurrent/on_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/concurrent/spare_core.h"

namespace vlt::zeu::concurrent {
namespace {

using Clock = OnTimeWake::Clock;
using std::chrono::microseconds;

// How early the sleep ends after the wake-ups `late` (each a sleep that ended so much after its
// planned time; negative: before it, as an early signal would): the latest of the last
// remembered ones and the margin, at most the longest watch.
TEST(OnTimeWake, WatchesFromTheLatestRememberedWakeUpAndAMargin) {
  struct Case {
    const char* name;
    std::vector<int> late_us;
    int watch_us;
  };
  const int margin = static_cast<int>(OnTimeWake::kMargin.count());
  const int longest = static_cast<int>(OnTimeWake::kLongestWatch.count());
  const Case cases[] = {
      {"no wake-up yet: the margin", {}, margin},
      {"one wake-up", {60}, 60 + margin},
      {"the latest of several", {40, 90, 55}, 90 + margin},
      {"a wake-up before its time counts as on time", {-30}, margin},
      {"a wake-up after a wait for a core: no longer than the longest watch", {40, 5000}, longest},
      // The ninth wake-up takes the place of the first: a late one ages out.
      {"only the last ones count", {200, 20, 20, 20, 20, 20, 20, 20, 30}, 30 + margin},
  };
  const Clock::time_point base = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnTimeWake wake;
    for (const int late : c.late_us) {
      wake.woke(base, base + microseconds(late));
    }
    EXPECT_EQ(wake.watch(), microseconds(c.watch_us));
    const Clock::time_point due = base + std::chrono::milliseconds(2);
    {
      const ScopedSpareCore spare(true);
      EXPECT_EQ(wake.wake_at(due), due - microseconds(c.watch_us));
    }
    {
      // Without a spare core nothing is watched: the sleep lasts until the due time.
      const ScopedSpareCore busy(false);
      EXPECT_EQ(wake.wake_at(due), due);
    }
  }
}

TEST(OnTimeWake, WatchReturnsNotBeforeTheDueTimeAndAtOnceWhenItHasPassed) {
  const ScopedSpareCore spare(true);
  const Clock::time_point due = Clock::now() + microseconds(300);
  OnTimeWake::watch_until(due);
  EXPECT_GE(Clock::now(), due);
  // Passed long ago: no look beyond the first.
  OnTimeWake::watch_until(Clock::time_point{});
}

}  // namespace
}  // namespace vlt::zeu::concurrent
