// The response task's sleep between looks: pushes bring the next look forward without waking the
// task before the look they ask for.
#include "proxy/device_manager/look_alarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using namespace std::chrono_literals;
using Clock = LookAlarm::Clock;

constexpr auto kBound = 60s;  // longer than any test: only an ask or the own time ends a sleep

// Runs one sleep on a thread of its own; the time it ended, the time it was to end.
struct Sleeper {
  Sleeper(LookAlarm& alarm, Clock::time_point at)
      : started(Clock::now()), done(std::async(std::launch::async, [&alarm, at, this] {
          alarm.sleep_until(at, kBound, &planned);
          ended = Clock::now();
        })) {}
  const Clock::time_point started;
  Clock::time_point ended;
  Clock::time_point planned;
  std::future<void> done;
};

// A push whose answer may be there at once ends an idle sleep at once; one whose answer is due
// later ends it at that time, not at the push. Either way the bound is far away.
TEST(LookAlarm, AnAskEndsTheSleepAtItsTimeNotAtThePush) {
  for (const auto ask_in : {0ms, 30ms}) {
    SCOPED_TRACE(ask_in.count());
    LookAlarm alarm;
    Sleeper sleeper(alarm, Clock::time_point::max());
    std::this_thread::sleep_for(20ms);  // the sleep has begun (an ask before it is kept too)
    const auto asked_at = Clock::now();
    alarm.look_by(asked_at + ask_in);
    sleeper.done.get();
    EXPECT_GE(sleeper.ended - asked_at, ask_in);
    EXPECT_LT(sleeper.ended - asked_at, ask_in + 10s);
    EXPECT_EQ(sleeper.planned, asked_at + ask_in);  // the look was planned for the ask
  }
}

// An ask later than the task's own next look changes nothing; an earlier one is taken.
TEST(LookAlarm, OnlyAnEarlierAskBringsTheLookForward) {
  LookAlarm alarm;
  const auto start = Clock::now();
  Sleeper sleeper(alarm, start + 40ms);
  std::this_thread::sleep_for(5ms);
  alarm.look_by(start + 10s);
  sleeper.done.get();
  EXPECT_GE(sleeper.ended - start, 40ms);
  EXPECT_LT(sleeper.ended - start, 10s);
  EXPECT_EQ(sleeper.planned, start + 40ms);
}

// An ask made while the task looks (between two sleeps) is kept for the next sleep; a timer that
// rang for one sleep does not end the next one early.
TEST(LookAlarm, AnAskWhileLookingIsKeptAndARungTimerIsTaken) {
  LookAlarm alarm;
  alarm.look_by(Clock::now());  // before any sleep: the task counts as looking
  const auto start = Clock::now();
  alarm.sleep_until(start + 10s, kBound);
  EXPECT_LT(Clock::now() - start, 5s);

  const auto second = Clock::now();
  Sleeper first(alarm, second + 10s);
  std::this_thread::sleep_for(5ms);
  alarm.look_by(second + 15ms);  // the timer, before the own time
  first.done.get();
  EXPECT_GE(first.ended - second, 15ms);
  EXPECT_LT(first.ended - second, 5s);
  EXPECT_EQ(first.planned, second + 15ms);
  alarm.look_by(Clock::now() + 10s);  // while looking: kept, later than the next own time
  const auto third = Clock::now();
  Sleeper next(alarm, third + 30ms);
  next.done.get();
  EXPECT_GE(next.ended - third, 30ms);
  EXPECT_LT(next.ended - third, 5s);
  EXPECT_EQ(next.planned, third + 30ms);
}

// How often the calling thread has slept so far (its voluntary context switches); -1 unknown.
long own_sleeps() {
  std::ifstream status("/proc/thread-self/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

// An idle task's sleep, which ends at its bound, wakes the task once: only a sleep to a look ends
// with a short sleep of its own.
TEST(LookAlarm, ASleepToItsBoundWakesOnce) {
  LookAlarm alarm;
  auto sleeps = std::async(std::launch::async, [&alarm] {
    const long before = own_sleeps();
    alarm.sleep_until(Clock::time_point::max(), 50ms);
    return before < 0 ? -1 : own_sleeps() - before;
  });
  EXPECT_EQ(sleeps.get(), 1);
}

// A look a push asks for far ahead ends the idle sleep as a look the task planned itself would:
// the timer rings a last sleep before it and a short sleep of the task's own reaches it, which a
// thread ends more punctually than a long one. It ends at the look, not at the ring. (A last sleep
// of 200 ms here, so that only a wake-up later than that could make it one sleep.)
TEST(LookAlarm, ALookAPushAsksForFarAheadIsReachedWithAShortSleep) {
  LookAlarm alarm(200ms);
  std::promise<void> sleeping;
  auto sleeps = std::async(std::launch::async, [&alarm, &sleeping] {
    const long before = own_sleeps();
    sleeping.set_value();
    alarm.sleep_until(Clock::time_point::max(), kBound);
    return before < 0 ? -1 : own_sleeps() - before;
  });
  sleeping.get_future().wait();
  std::this_thread::sleep_for(20ms);  // the sleep has begun (an ask before it is kept and split too)
  const auto asked = Clock::now() + 1s;
  alarm.look_by(asked);
  const long count = sleeps.get();
  EXPECT_GE(Clock::now(), asked);
  if (count >= 0) {
    EXPECT_GE(count, 2);  // the sleep to the ring and the short one after it
  }
}

// Polls `done` every millisecond for up to 30 s; its last answer.
bool eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + 30s;
  while (!done() && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A push announced before it is written wakes the sleeping task to watch for it; the push's ask
// for a look now ends the sleep (no wake needed). A push announced while the task looks is
// watched for in its next sleep. Once the announced pushes came, a sleep is a sleep again.
TEST(LookAlarm, AnAnnouncedPushIsWatchedForAndEndsTheSleep) {
  // The watches last as long as announced: a core spare, the longest watch beyond them.
  const concurrent::ScopedSpareCore spare(true);
  const concurrent::ScopedLongestWatch longest(
      std::chrono::duration_cast<std::chrono::microseconds>(120s));
  for (const bool while_looking : {false, true}) {
    SCOPED_TRACE(while_looking ? "announced while looking" : "announced while asleep");
    LookAlarm alarm;
    if (while_looking) {
      alarm.expect_push(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    }
    Sleeper sleeper(alarm, Clock::time_point::max());
    if (!while_looking) {
      std::this_thread::sleep_for(20ms);  // the sleep has begun (an announcement before is kept)
      EXPECT_FALSE(alarm.watching());
      alarm.expect_push(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    }
    ASSERT_TRUE(eventually([&alarm] { return alarm.watching(); }));
    const auto asked_at = Clock::now();
    alarm.look_by(asked_at);
    ASSERT_EQ(sleeper.done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sleeper.planned, asked_at);
    // The announced push came: the next sleep lasts until its own time, unwatched.
    const auto start = Clock::now();
    Sleeper next(alarm, start + 30ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alarm.watching());
    next.done.get();
    EXPECT_GE(next.ended - start, 30ms);
    EXPECT_EQ(next.planned, start + 30ms);
  }
}

// An announced push that does not come within its time: the task sleeps on until its own time,
// and an ask for a later look made during the watch still ends the sleep at that look.
TEST(LookAlarm, AWatchThatSeesNoPushSleepsOn) {
  // The watches last as long as announced: a core spare, the longest watch beyond them.
  const concurrent::ScopedSpareCore spare(true);
  const concurrent::ScopedLongestWatch longest(
      std::chrono::duration_cast<std::chrono::microseconds>(120s));
  {
    LookAlarm alarm;
    const auto start = Clock::now();
    Sleeper sleeper(alarm, start + 60ms);
    std::this_thread::sleep_for(5ms);
    alarm.expect_push(std::chrono::microseconds(2000));
    sleeper.done.get();
    EXPECT_GE(sleeper.ended - start, 60ms);
    EXPECT_EQ(sleeper.planned, start + 60ms);
  }
  {
    LookAlarm alarm;
    const auto start = Clock::now();
    Sleeper sleeper(alarm, start + 10s);
    std::this_thread::sleep_for(5ms);
    alarm.expect_push(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    ASSERT_TRUE(eventually([&alarm] { return alarm.watching(); }));
    alarm.look_by(start + 40ms);
    sleeper.done.get();
    EXPECT_GE(sleeper.ended - start, 40ms);
    EXPECT_LT(sleeper.ended - start, 5s);
    EXPECT_EQ(sleeper.planned, start + 40ms);
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
