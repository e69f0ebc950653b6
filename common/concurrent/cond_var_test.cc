// The condition variable of common/base/mutex.h, which the queues, maps and event counts wait on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/base/mutex.h"

namespace vlt::zeu {
namespace {

using namespace std::chrono_literals;

struct Shared {
  Mutex mu;
  CondVar cv{&mu};
  uint64_t turn GUARDED_BY(mu) = 0;
};

// Two threads hand a turn back and forth; a lost wake-up would leave both asleep for an hour.
TEST(CondVar, HandOffsBackAndForthLoseNoWakeUp) {
  Shared s;
  constexpr uint64_t kTurns = 20000;
  auto player = [&s](uint64_t parity) {
    for (;;) {
      MutexLock lock(s.mu);
      ASSERT_TRUE(s.cv.wait_for(1h, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return s.turn >= kTurns || s.turn % 2 == parity;
      }));
      if (s.turn >= kTurns) {
        return;
      }
      ++s.turn;
      s.cv.signal_all();
    }
  };
  std::thread odd(player, 1);
  player(0);
  odd.join();
  MutexLock lock(s.mu);
  EXPECT_EQ(s.turn, kTurns);
}

// The longest waits of each duration type ("for ever") wait for the signal: a deadline that
// wrapped into the past would give up at once.
TEST(CondVar, TheLongestWaitsWaitForTheSignal) {
  auto wait_with = [](auto longest) {
    Shared s;
    std::thread signaller([&s] {
      std::this_thread::sleep_for(20ms);
      MutexLock lock(s.mu);
      s.turn = 1;
      s.cv.signal();
    });
    {
      MutexLock lock(s.mu);
      EXPECT_TRUE(s.cv.wait_for(longest, [&]() NO_THREAD_SAFETY_ANALYSIS { return s.turn == 1; }));
    }
    signaller.join();
  };
  wait_with(std::chrono::nanoseconds::max());
  wait_with(std::chrono::milliseconds::max());
  wait_with(std::chrono::duration<int32_t, std::milli>::max());
  wait_with(std::chrono::duration<double>(1e30));
}

TEST(CondVar, WithoutASignalTheWaitEndsAtItsBound) {
  Shared s;
  MutexLock lock(s.mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.cv.wait_for(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  EXPECT_FALSE(s.cv.wait_for(0ms, []() { return false; }));
  EXPECT_FALSE(s.cv.wait_for(-1ms, []() { return false; }));
}

TEST(CondVar, SignalAllWakesEveryWaiter) {
  Shared s;
  constexpr int kWaiters = 4;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      MutexLock lock(s.mu);
      ASSERT_TRUE(s.cv.wait_for(1h, [&]() NO_THREAD_SAFETY_ANALYSIS { return s.turn == 1; }));
      ++woken;
    });
  }
  {
    MutexLock lock(s.mu);
    s.turn = 1;
  }
  s.cv.signal_all();
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(woken, kWaiters);
}

}  // namespace
}  // namespace vlt::zeu
