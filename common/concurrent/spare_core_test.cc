#include "common/concurrent/spare_core.h"

#include <gtest/gtest.h>

#include <iostream>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "common/concurrent/watch.h"
#include "testing/process_descriptors.h"

namespace vlt::zeu::concurrent {
namespace {

using std::chrono::milliseconds;

// The answer after each of a run of samples: closed by the first sample without room, opened by
// room only once no full sample is kAgreeFor old.
TEST(SpareCoreSamples, ClosesOnTheFirstFullSampleAndOpensWhenRoomHasLasted) {
  struct Sample {
    int at_ms;
    int runnable;  // the asking thread included; -1: the kernel did not tell
    bool answer;
  };
  struct Case {
    const char* name;
    int cores;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"a first sample with room opens at once", 8, {{0, 1, true}}},
      {"three watchers on a quiet machine have room", 8, {{0, 3, true}, {1, 4, true}, {2, 3, true}}},
      {"a thread per core, the asking one included, still fits", 8, {{0, 8, true}}},
      {"one more than the cores closes at once", 8, {{0, 3, true}, {1, 9, false}}},
      {"a CPU-bound process per core and the asker: closed in every sample",
       8,
       {{0, 9, false}, {1, 10, false}, {12, 9, false}, {100, 9, false}}},
      {"after a full sample, room opens once it has lasted the agreement time",
       8,
       {{0, 2, true}, {1, 9, false}, {2, 2, false}, {10, 2, false}, {11, 2, true}, {12, 3, true}}},
      {"a full sample within the agreement time starts it anew",
       8,
       {{0, 9, false}, {5, 2, false}, {8, 9, false}, {12, 2, false}, {17, 2, false},
        {18, 2, true}}},
      {"after a gap without samples, one sample with room opens", 8, {{0, 9, false}, {500, 3, true}}},
      {"the kernel did not tell: closed as by a full sample",
       8,
       {{0, -1, false}, {5, 3, false}, {10, 3, true}}},
      {"the cores are the process's: six usable, seven runnable closes", 6, {{0, 6, true}, {1, 7, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpareCoreSamples samples;
    EXPECT_FALSE(samples.open()) << "no answer before a sample";
    const auto start = SpareCoreSamples::Clock::now();
    for (const Sample& s : c.samples) {
      SCOPED_TRACE(s.at_ms);
      EXPECT_EQ(samples.take(start + milliseconds(s.at_ms), s.runnable, c.cores), s.answer);
      EXPECT_EQ(samples.open(), s.answer);
    }
  }
}

// This process's watchers give their cores to any thread that is ready: they are not weighed
// against the cores, but the asking thread always is.
TEST(SpareCoreReading, LeavesThisProcesssWatchersOutButNotTheAsker) {
  struct Case {
    const char* name;
    int runnable, watching;
    bool asker_watching;
    int weighed;
  };
  const Case cases[] = {
      {"no watcher: the reading as it is", 5, 0, false, 5},
      {"three watchers and a quiet machine", 4, 3, false, 1},
      {"a watcher asks: it stays counted", 4, 3, true, 2},
      {"a load on every core and one watcher asking: still more than the cores", 9, 1, true, 9},
      {"watchers that have not yet shown in the reading leave the asker", 2, 6, false, 1},
      {"the kernel did not tell", -1, 3, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runnable_besides_watchers(c.runnable, c.watching, c.asker_watching), c.weighed);
  }
}

// A watch's count of its thread, while it lives.
class Watching {
 public:
  Watching() { (void)detail::enter_watch(0); }
  ~Watching() { detail::leave_watch(); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

// A thread counts as watching once, however many watches it nests, and only while they last.
TEST(WatchingThreads, CountsEachWatchingThreadOnceWhileItWatches) {
  const int before = watching_threads();
  {
    const Watching outer;
    EXPECT_EQ(watching_threads(), before + 1);
    {
      const Watching inner;
      EXPECT_EQ(watching_threads(), before + 1);
    }
    EXPECT_EQ(watching_threads(), before + 1);
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    std::thread other([&] {
      const Watching watching;
      inside.store(true);
      while (!leave.load()) {
        std::this_thread::yield();
      }
    });
    while (!inside.load()) {
      std::this_thread::yield();
    }
    EXPECT_EQ(watching_threads(), before + 2);
    leave.store(true);
    other.join();
    EXPECT_EQ(watching_threads(), before + 1);
  }
  EXPECT_EQ(watching_threads(), before);
}

// The reading counts the asking thread, and samples reuse the one descriptor the first opened.
TEST(SpareCoreReading, CountsTheAskerAndKeepsOneDescriptor) {
  ASSERT_GE(runnable_threads(), 1);
  const std::size_t held = fakes::open_descriptor_count();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_GE(runnable_threads(), 1);
    (void)spare_core();
  }
  EXPECT_EQ(fakes::open_descriptor_count(), held);
}

// On the real machine: a busy thread per usable core closes the answer within milliseconds (not
// the minute an average over time takes), whatever else runs. Once they stop it opens again,
// unless the machine stays full without them, which the reading then shows.
TEST(SpareCore, FollowsABusyThreadPerCoreAtOnce) {
  const auto bound = std::chrono::seconds(1);
  const int cores = usable_cores();
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < cores; ++i) {
    busy.emplace_back([&] {
      started.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  while (started.load() < cores) {
    std::this_thread::yield();
  }
  const auto busy_from = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - busy_from < bound) {
    closed = !spare_core();
  }
  const auto closed_after = std::chrono::steady_clock::now() - busy_from;
  stop.store(true);
  for (auto& t : busy) {
    t.join();
  }
  EXPECT_TRUE(closed) << "still a spare core beside " << cores << " busy threads";
  std::cout << "closed after "
            << std::chrono::duration_cast<std::chrono::microseconds>(closed_after).count()
            << " us\n";

  const auto idle_from = std::chrono::steady_clock::now();
  bool opened = false;
  auto last_full = idle_from;
  while (!opened && std::chrono::steady_clock::now() - idle_from < bound) {
    opened = spare_core();
    const int runnable = runnable_threads();
    if (runnable < 0 || runnable > cores) {
      last_full = std::chrono::steady_clock::now();
    }
  }
  if (!opened) {
    // Kept closed by the machine itself: one of this thread's own readings was full lately too.
    EXPECT_LT(std::chrono::steady_clock::now() - last_full, 5 * SpareCoreSamples::kAgreeFor)
        << "no spare core a second after the busy threads stopped, though the machine had room";
  }
}

// What one poll after activity did with a loop whose turns note activity for the first
// `active_turns` turns, a rest at turn `rest_turn` (0: never; -1: in the turn before the poll)
// and report the loop ended at turn `last_turn` (0: never).
struct PollCase {
  const char* name;
  bool spare;
  std::chrono::microseconds longest;  // the longest watch
  bool woke_active;  // the turn before the poll noted activity
  int active_turns;
  int rest_turn;
  int last_turn;
  int min_turns;  // turns the poll must at least have run
  int max_turns;  // and at most (0: no bound)
  bool to_the_bound;  // it ran for the longest watch
};

TEST(PollAfterActivity, TurnsAsAWatchUntilTheLoopRestsOrEndsOrTheLongestWatchIsOver) {
  const std::chrono::microseconds kLongest(2000);
  // Where the turns themselves are the subject: no bound a loaded machine could reach first.
  const std::chrono::microseconds kUnreached = std::chrono::seconds(30);
  const std::chrono::microseconds kOff(0);
  // The cases that run to the bound need one turn only: a loaded machine may give the thread its
  // core back only after the bound.
  const PollCase cases[] = {
      {"no spare core: one turn, then the thread sleeps", false, kLongest, true, 0, 0, 0, 0, 1,
       false},
      {"watching off: one turn, then the thread sleeps", true, kOff, true, 0, 0, 0, 0, 1, false},
      {"a turn without activity: no polling", true, kLongest, false, 0, 0, 0, 0, 0, false},
      {"activity, then a rest in the same turn: no polling", true, kLongest, true, 0, -1, 0, 0,
       0, false},
      {"quiet loop: turns for the longest watch, then stops", true, kLongest, true, 0, 0, 0, 1, 0,
       true},
      {"activity keeps it turning to the bound", true, kLongest, true, 1000000, 0, 0, 1, 0, true},
      {"a rest stops it at once", true, kUnreached, true, 6, 7, 0, 7, 7, false},
      {"activity after a rest in the same turn keeps it turning", true, kUnreached, true, 3, 3, 5,
       5, 5, false},
      {"an ended loop stops it at once", true, kUnreached, true, 1000000, 0, 5, 5, 5, false},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedSpareCore spare(c.spare);
    const ScopedLongestWatch longest(c.longest);
    if (c.woke_active) {
      note_loop_activity();
    } else {
      note_loop_rest();  // whatever an earlier case left: nothing since
    }
    if (c.rest_turn == -1) {
      note_loop_rest();
    }
    int turns = 0;
    const auto start = std::chrono::steady_clock::now();
    poll_after_activity([&] {
      ++turns;
      if (turns == c.rest_turn) {
        note_loop_rest();
      }
      if (turns <= c.active_turns) {
        note_loop_activity();
      }
      return turns != c.last_turn;
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(turns, c.min_turns);
    if (c.max_turns > 0 || c.min_turns == 0) {
      EXPECT_LE(turns, c.max_turns);
    }
    if (c.to_the_bound) {
      EXPECT_GE(took, c.longest);
      EXPECT_LT(took, std::chrono::seconds(5)) << "far beyond the longest watch";
    }
  }
}

// The cores a cgroup's CPU quota grants: a part of a core is a core; no quota, no bound.
TEST(UsableCores, ACpuQuotaGrantsItsCoresRoundedUp) {
  const struct {
    const char* text;
    int cores;
  } cases[] = {
      {"max 100000\n", 0},      {"200000 100000\n", 2}, {"150000 100000\n", 2},
      {"50000 100000\n", 1},    {"100000 100000", 1},    {"0 100000\n", 0},
      {"100000 0\n", 0},        {"", 0},                 {"abc 100000\n", 0},
      {"100000\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cores_of_quota(c.text, std::strlen(c.text)), c.cores);
  }
  EXPECT_GE(usable_cores(), 1);
}

}  // namespace
}  // namespace vlt::zeu::concurrent
