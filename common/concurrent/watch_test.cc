#include "common/concurrent/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace vlt::zeu::concurrent {
namespace {

using Clock = std::chrono::steady_clock;

// What one watch returns and how often it looks, by when what it watches for comes and whether
// its time has passed.
TEST(WatchFor, LooksUntilSeenOrItsTimeHasPassed) {
  const ScopedSpareCore spare(true);
  const ScopedLongestWatch longest(std::chrono::microseconds(30'000'000));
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
  const ScopedSpareCore spare(true);
  const ScopedLongestWatch longest(std::chrono::microseconds(30'000'000));
  std::atomic<bool> changed{false};
  std::thread changer([&] { changed.store(true, std::memory_order_release); });
  EXPECT_TRUE(watch_for([&] { return changed.load(std::memory_order_acquire); },
                        Clock::now() + std::chrono::seconds(30)));
  changer.join();
}

// A watching thread is left out of the machine's load while it watches (spare_core.h), and only
// then.
TEST(WatchFor, CountsAsWatchingOnlyWhileItLooks) {
  const ScopedSpareCore spare(true);
  const int before = watching_threads();
  int counted = -1;
  EXPECT_TRUE(watch_for(
      [&] {
        counted = watching_threads();
        return true;
      },
      Clock::now() + std::chrono::milliseconds(1)));
  EXPECT_EQ(counted, before + 1);
  EXPECT_EQ(watching_threads(), before);
}

// Whether a watch watches, and how long at most, is the policy's: turned off, without a spare
// core, or asked to watch beyond the longest watch, a watch looks once or ends at the bound,
// whatever end its caller asks for.
TEST(WatchPolicy, WatchesOnlyWhenAllowedAndNeverBeyondTheLongestWatch) {
  struct Case {
    const char* name;
    std::chrono::microseconds longest;
    bool spare;
    bool watches;
  };
  const Case cases[] = {
      {"turned off", std::chrono::microseconds(0), true, false},
      {"no core spare", std::chrono::microseconds(500), false, false},
      {"on, with a spare core", std::chrono::microseconds(500), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedLongestWatch longest(c.longest);
    const ScopedSpareCore spare(c.spare);
    EXPECT_EQ(watching_allowed(), c.watches);
    int looks = 0;
    const auto start = Clock::now();
    const auto never = [&] {
      ++looks;
      return false;
    };
    const bool seen = watch_for(never, start + std::chrono::seconds(30));
    const auto took = Clock::now() - start;
    EXPECT_FALSE(seen);
    if (c.watches) {
      // It looked on to the bound (a loaded machine may give the core back only after it, so
      // that one look was all there was room for).
      EXPECT_GE(looks, 1);
      EXPECT_GE(took, c.longest);
      // Far below the 30 s asked for; a busy machine may hold the last look back a while.
      EXPECT_LT(took, std::chrono::seconds(5));
    } else {
      EXPECT_EQ(looks, 1);
    }
  }
}

// A process's watchers are bounded: while kMostWatchers threads watch, another thread's watch
// looks once, and a watch nested in one that watches watches on.
TEST(WatchPolicy, NoMoreThreadsWatchAtOnceThanTheMost) {
  const ScopedLongestWatch longest(std::chrono::microseconds(60'000'000));
  const ScopedSpareCore spare(true);
  std::atomic<bool> end{false};
  std::vector<std::thread> watchers;
  for (int i = 0; i < kMostWatchers; ++i) {
    watchers.emplace_back([&] {
      (void)watch_for([&] { return end.load(); }, Clock::now() + std::chrono::seconds(60));
    });
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (watching_threads() < kMostWatchers && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(watching_threads(), kMostWatchers);
  EXPECT_FALSE(watching_allowed());
  int looks = 0;
  EXPECT_FALSE(watch_for(
      [&] {
        ++looks;
        return false;
      },
      Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(looks, 1);
  end.store(true);
  for (std::thread& watcher : watchers) {
    watcher.join();
  }
  EXPECT_TRUE(watching_allowed());
}

// A setting of the longest watch: a whole number of microseconds, 0 turning watching off;
// anything else leaves the policy as it is.
TEST(WatchPolicy, ASettingIsAWholeNumberOfMicroseconds) {
  const struct {
    const char* text;
    std::optional<int64_t> micros;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},     {"0", 0},
      {"250", 250},            {"-1", std::nullopt},   {"12us", std::nullopt},
      {" 5", std::nullopt},    {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    const auto parsed = parse_longest_watch(c.text);
    ASSERT_EQ(parsed.has_value(), c.micros.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->count(), *c.micros);
    }
  }
}

// A thread that watches may watch within its watch: it holds its place already.
TEST(WatchPolicy, AWatchWithinAWatchWatches) {
  // Out of reach: a yield between the inner looks may outlast the default on a loaded machine.
  const ScopedLongestWatch longest(std::chrono::microseconds(60'000'000));
  const ScopedSpareCore spare(true);
  int inner_looks = 0;
  (void)watch_for(
      [&] {
        (void)watch_for(
            [&] {
              ++inner_looks;
              return inner_looks >= 3;
            },
            Clock::now() + std::chrono::seconds(30));
        return true;
      },
      Clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(inner_looks, 3);
}

}  // namespace
}  // namespace vlt::zeu::concurrent
