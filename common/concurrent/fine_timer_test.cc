#include "common/concurrent/fine_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vlt::zeu::concurrent {
namespace {

TEST(FineTimerScopeTest, TightensOnlyTheCallingThreadAndRestoresItsSlack) {
  const uint64_t before = FineTimerScope::current_slack_ns();
  ASSERT_GT(before, 1000u);  // the kernel's default is 50 us
  // A thread that was running already keeps its own slack.
  std::atomic<int> step{0};
  uint64_t other = 0;
  std::thread peer([&] {
    while (step.load() != 1) {
      std::this_thread::yield();
    }
    other = FineTimerScope::current_slack_ns();
  });
  {
    FineTimerScope fine;
    const uint64_t inside = FineTimerScope::current_slack_ns();
    EXPECT_GT(inside, 0u);
    EXPECT_LE(inside, 1000u);
    {
      FineTimerScope nested;
      EXPECT_EQ(FineTimerScope::current_slack_ns(), inside);
    }
    EXPECT_EQ(FineTimerScope::current_slack_ns(), inside);  // the nested scope gave back its own
    step.store(1);
    peer.join();
    EXPECT_EQ(other, before);
  }
  EXPECT_EQ(FineTimerScope::current_slack_ns(), before);
}

}  // namespace
}  // namespace vlt::zeu::concurrent
