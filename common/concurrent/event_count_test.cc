/*
 * Checks the three outcomes of EventCount's wait: an event counted before the wait ends it at once
 * with true, a blocked waiter wakes at the next event long before its hour, and with no new event
 * the wait returns false at its bound, even a zero one.
 */
#include "common/concurrent/event_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vlt::zeu::concurrent {
namespace {

using namespace std::chrono_literals;

TEST(EventCount, AnEventSinceTheLookEndsTheWaitAtOnce) {
  EventCount events;
  const uint64_t seen = events.count();
  events.notify();
  EXPECT_EQ(events.count(), seen + 1);
  // An hour's bound: only the event already counted can end this wait.
  EXPECT_TRUE(events.wait_after(seen, 1h));
}

TEST(EventCount, AWaiterWakesAtTheNextEventBeforeItsBound) {
  EventCount events;
  const uint64_t seen = events.count();
  auto waiter = std::async(std::launch::async, [&] { return events.wait_after(seen, 1h); });
  events.notify();
  EXPECT_TRUE(waiter.get());
}

TEST(EventCount, WithoutAnEventTheWaitEndsAtItsBound) {
  EventCount events;
  events.notify();
  // Taken after the notify, so the earlier event is already seen and cannot end either wait.
  const uint64_t seen = events.count();
  EXPECT_FALSE(events.wait_after(seen, 1ms));
  EXPECT_FALSE(events.wait_after(seen, 0ms));
}

}  // namespace
}  // namespace vlt::zeu::concurrent
