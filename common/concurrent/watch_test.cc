#include "common/concurrent/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vlt::zeu::concurrent {
namespace {

using Clock = std::chrono::steady_clock;

// What one watch returns and how often it looks, by when what it watches for comes and whether
// its time has passed.
TEST(WatchFor, LooksUntilSeenOrItsTimeHasPassed) {
  struct Case {
    const char* name;
    int seen_at_look;  // the look that sees it (0: none)
    bool time_passed;  // the watch's end lies before the call
    bool seen;
    int min_looks;
    int max_looks;  // 0: no bound
  };
  const Case cases[] = {
      {"seen at the first look", 1, false, true, 1, 1},
      {"seen at the fifth look", 5, false, true, 5, 5},
      {"seen at the first look though the time has passed", 1, true, true, 1, 1},
      {"the time has passed: one look, then no more", 0, true, false, 1, 1},
      {"never seen: looks until the time has passed", 0, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A watch expected to see it keeps an end a busy machine cannot reach first (each look
    // yields the core, and a yield on a busy core can last a whole time slice); only the watch
    // that never sees it is meant to run out.
    const auto until = c.time_passed        ? Clock::now() - std::chrono::milliseconds(1)
                       : c.seen_at_look > 0 ? Clock::now() + std::chrono::seconds(30)
                                            : Clock::now() + std::chrono::milliseconds(2);
    int looks = 0;
    const bool seen = watch_for([&] { return ++looks == c.seen_at_look; }, until);
    EXPECT_EQ(seen, c.seen);
    EXPECT_GE(looks, c.min_looks);
    if (c.max_looks > 0) {
      EXPECT_LE(looks, c.max_looks);
    }
    if (!c.seen) {
      EXPECT_GE(Clock::now(), until) << "returned before its time without seeing it";
    }
  }
}

// A change made by another thread ends the watch long before its time.
TEST(WatchFor, SeesAnotherThreadsChange) {
  std::atomic<bool> changed{false};
  std::thread changer([&] { changed.store(true, std::memory_order_release); });
  EXPECT_TRUE(watch_for([&] { return changed.load(std::memory_order_acquire); },
                        Clock::now() + std::chrono::seconds(30)));
  changer.join();
}

// A watching thread is left out of the machine's load while it watches (spare_core.h), and only
// then.
TEST(WatchFor, CountsAsWatchingOnlyWhileItLooks) {
  const int before = WatchingThread::count();
  int counted = -1;
  EXPECT_TRUE(watch_for(
      [&] {
        counted = WatchingThread::count();
        return true;
      },
      Clock::now() + std::chrono::milliseconds(1)));
  EXPECT_EQ(counted, before + 1);
  EXPECT_EQ(WatchingThread::count(), before);
}

}  // namespace
}  // namespace vlt::zeu::concurrent
