#include "common/concurrent/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/concurrent/monitor.h"
#include "common/concurrent/wait_scale.h"
#include "testing/background_call.h"
#include "testing/sleeping_thread.h"

namespace vlt::zeu::concurrent {
namespace {

using namespace std::chrono_literals;

TEST(QueueNames, FactoryNamesCollectorAndObserves) {
  auto q = make_queue<int>("qx");
  EXPECT_EQ(q->get_name(), "queue_qx");
  ASSERT_NE(q->metrics(), nullptr);
  EXPECT_EQ(q->metrics()->name(), "queue_qx");
  EXPECT_EQ(q->metrics()->tags(), (std::vector<std::string>{"type", "queue", "name", "queue_qx"}));
  EXPECT_TRUE(Monitor::instance()->status_of("queue_qx").has_value());
  q->stop();
  EXPECT_FALSE(Monitor::instance()->status_of("queue_qx").has_value());
  // Stopping ends the observation only: the queue keeps working.
  q->push(4);
  EXPECT_EQ(q->try_pop(), 4);
}

TEST(QueueNames, DefaultConstructedIsUnnamedAndUnobserved) {
  auto q = std::make_shared<Queue<int>>();
  EXPECT_EQ(q->get_name(), "");
  EXPECT_EQ(q->metrics(), nullptr);
  EXPECT_FALSE(Monitor::instance()->status_of("").has_value());
}

TEST(QueueNames, SecondObjectOfANameIsNotObservedAndEitherStopRemovesTheEntry) {
  auto first = make_queue<int>("dup");
  auto second = make_queue<int>("dup");
  auto monitor = Monitor::instance();
  ASSERT_TRUE(monitor->status_of("queue_dup").has_value());
  second->stop();
  EXPECT_FALSE(monitor->status_of("queue_dup").has_value());
  first->stop();  // nothing left to remove
  EXPECT_FALSE(monitor->status_of("queue_dup").has_value());
}

TEST(QueueNames, StopNeedsSharedOwnership) {
  Queue<int> on_stack("stack");
  EXPECT_THROW(on_stack.stop(), std::bad_weak_ptr);
}

TEST(QueueObservable, NewQueueAnswers) {
  auto q = make_queue<int>("answers");
  EXPECT_EQ(q->get_progress(), 0u);
  EXPECT_EQ(q->get_thread_id(), -1);
  EXPECT_TRUE(q->is_finished());
  EXPECT_FALSE(q->is_task());
  q->stop();
}

// How much each operation moves the counter, and what it leaves behind.
TEST(QueueOperations, CounterTable) {
  ScopedWaitScale fast(0.001);
  struct Case {
    const char* what;
    std::vector<int> before;
    std::function<void(Queue<int>&)> op;
    uint64_t counted;
    std::vector<int> after;
  };
  const Case cases[] = {
      {"push", {1}, [](Queue<int>& q) { q.push(2); }, 1, {1, 2}},
      {"push_unwoken", {1}, [](Queue<int>& q) { q.push_unwoken(2); }, 1, {1, 2}},
      {"wake_waiters", {1}, [](Queue<int>& q) { q.wake_waiters(); }, 0, {1}},
      {"try_pop", {1, 2}, [](Queue<int>& q) { EXPECT_EQ(q.try_pop(), 1); }, 1, {2}},
      {"try_pop empty", {}, [](Queue<int>& q) { EXPECT_EQ(q.try_pop(), std::nullopt); }, 1, {}},
      {"wait_pop", {3}, [](Queue<int>& q) { EXPECT_EQ(q.wait_pop(1s), 3); }, 1, {}},
      {"wait_pop time-out", {}, [](Queue<int>& q) { EXPECT_EQ(q.wait_pop(1s), std::nullopt); }, 1,
       {}},
      {"wait_front", {5, 6}, [](Queue<int>& q) { EXPECT_EQ(q.wait_front(1s), 5); }, 1, {5, 6}},
      {"wait_front time-out", {}, [](Queue<int>& q) { EXPECT_EQ(q.wait_front(1s), std::nullopt); },
       1, {}},
      {"pop", {7, 8}, [](Queue<int>& q) { EXPECT_EQ(q.pop(), 7); }, 1, {8}},
      {"size", {1, 2}, [](Queue<int>& q) { EXPECT_EQ(q.size(), 2u); }, 0, {1, 2}},
      {"snapshot", {1, 2}, [](Queue<int>& q) { EXPECT_EQ(q.snapshot(), (std::vector<int>{1, 2})); },
       0, {1, 2}},
      {"wait_not_empty", {1}, [](Queue<int>& q) { EXPECT_TRUE(q.wait_not_empty(1s)); }, 1, {1}},
      {"wait_not_empty time-out", {}, [](Queue<int>& q) { EXPECT_FALSE(q.wait_not_empty(1s)); }, 1,
       {}},
      {"untimed wait_not_empty", {1}, [](Queue<int>& q) { q.wait_not_empty(); }, 1, {1}},
      {"wait_empty", {}, [](Queue<int>& q) { EXPECT_TRUE(q.wait_empty(1s)); }, 1, {}},
      {"wait_empty time-out", {1}, [](Queue<int>& q) { EXPECT_FALSE(q.wait_empty(1s)); }, 1, {1}},
      {"pop_front_if front", {4, 5}, [](Queue<int>& q) { EXPECT_TRUE(q.pop_front_if(4)); }, 1, {5}},
      {"pop_front_if other", {4, 5}, [](Queue<int>& q) { EXPECT_FALSE(q.pop_front_if(5)); }, 1,
       {4, 5}},
      {"pop_front_if empty", {}, [](Queue<int>& q) { EXPECT_FALSE(q.pop_front_if(4)); }, 1, {}},
      {"front_is front", {4, 5}, [](Queue<int>& q) { EXPECT_TRUE(q.front_is(4)); }, 0, {4, 5}},
      {"front_is other", {4, 5}, [](Queue<int>& q) { EXPECT_FALSE(q.front_is(5)); }, 0, {4, 5}},
      {"front_is empty", {}, [](Queue<int>& q) { EXPECT_FALSE(q.front_is(4)); }, 0, {}},
      {"drain", {1, 2, 3},
       [](Queue<int>& q) { EXPECT_EQ(q.drain(), (std::vector<int>{1, 2, 3})); }, 1, {}},
      {"drain empty", {}, [](Queue<int>& q) { EXPECT_TRUE(q.drain().empty()); }, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Queue<int> q;
    for (int v : c.before) {
      q.push(v);
    }
    const uint64_t start = q.get_progress();
    c.op(q);
    EXPECT_EQ(q.get_progress() - start, c.counted);
    EXPECT_EQ(q.snapshot(), c.after);
  }
}

TEST(QueueOperations, PushThreeTryPopFour) {
  auto q = make_queue<int>("fifo");
  for (int v : {1, 2, 3}) {
    q->push(v);
  }
  EXPECT_EQ(q->try_pop(), 1);
  EXPECT_EQ(q->try_pop(), 2);
  EXPECT_EQ(q->try_pop(), 3);
  EXPECT_EQ(q->try_pop(), std::nullopt);
  EXPECT_EQ(q->get_progress(), 7u);
  q->stop();
}

TEST(QueueOperations, WaitFrontLeavesTheElement) {
  Queue<int> q;
  q.push(5);
  EXPECT_EQ(q.wait_front(1s), 5);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.try_pop(), 5);
}

TEST(QueueWaits, TimedWaitLastsTheScaledTimeOut) {
  ScopedWaitScale fast(0.05);  // one second becomes 50 ms
  Queue<int> q;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(q.wait_pop(1s), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 900ms);
  EXPECT_EQ(q.get_progress(), 1u);
}

// A blocked waiter of each kind returns once another thread makes its condition true.
TEST(QueueWaits, WaitersWakeOnChange) {
  struct Case {
    const char* what;
    std::vector<int> before;
    std::function<bool(Queue<int>&)> wait;  // true when the wait saw its condition
    std::function<void(Queue<int>&)> change;
  };
  // Shared with the waiters: a waiter that slept through its change is left behind (below).
  const auto given_up = std::make_shared<std::atomic<bool>>(false);
  const std::function<bool()> give_up = [given_up] { return given_up->load(); };
  const Case cases[] = {
      {"wait_pop_unless by push", {},
       [give_up](Queue<int>& q) { return q.wait_pop_unless(10s, give_up) == 9; },
       [](Queue<int>& q) { q.push(9); }},
      // Nothing came, but what the waiter waits for is gone: it wakes asleep.
      {"wait_pop_unless by its condition, wake_waiters", {},
       [give_up](Queue<int>& q) { return q.wait_pop_unless(10s, give_up) == std::nullopt; },
       [&](Queue<int>& q) {
         const auto until = std::chrono::steady_clock::now() + 30s;
         while (q.waiting() == 0 && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(1ms);
         }
         given_up->store(true);
         q.wake_waiters();
       }},
      {"wait_pop by push", {}, [](Queue<int>& q) { return q.wait_pop(10s) == 9; },
       [](Queue<int>& q) { q.push(9); }},
      {"wait_front by push", {}, [](Queue<int>& q) { return q.wait_front(10s) == 9; },
       [](Queue<int>& q) { q.push(9); }},
      {"pop by push", {}, [](Queue<int>& q) { return q.pop() == 9; },
       [](Queue<int>& q) { q.push(9); }},
      {"wait_not_empty by push", {}, [](Queue<int>& q) { return q.wait_not_empty(10s); },
       [](Queue<int>& q) { q.push(9); }},
      // A push that left the waiters asleep, then their wake-up: the element is seen.
      {"wait_front by push_unwoken, wake_waiters", {},
       [](Queue<int>& q) { return q.wait_front(10s) == 9; },
       [](Queue<int>& q) {
         q.push_unwoken(9);
         q.wake_waiters();
       }},
      {"pop by push_unwoken, wake_waiters", {}, [](Queue<int>& q) { return q.pop() == 9; },
       [](Queue<int>& q) {
         q.push_unwoken(9);
         q.wake_waiters();
       }},
      {"untimed wait_not_empty by push", {},
       [](Queue<int>& q) {
         q.wait_not_empty();
         return true;
       },
       [](Queue<int>& q) { q.push(9); }},
      {"wait_empty by try_pop", {1}, [](Queue<int>& q) { return q.wait_empty(10s); },
       [](Queue<int>& q) { (void)q.try_pop(); }},
      {"wait_empty by wait_pop", {1}, [](Queue<int>& q) { return q.wait_empty(10s); },
       [](Queue<int>& q) { (void)q.wait_pop(1s); }},
      {"wait_empty by pop", {1}, [](Queue<int>& q) { return q.wait_empty(10s); },
       [](Queue<int>& q) { (void)q.pop(); }},
      {"wait_empty by pop_front_if", {1}, [](Queue<int>& q) { return q.wait_empty(10s); },
       [](Queue<int>& q) { (void)q.pop_front_if(1); }},
      {"wait_empty by drain", {1, 2}, [](Queue<int>& q) { return q.wait_empty(10s); },
       [](Queue<int>& q) { (void)q.drain(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    given_up->store(false);
    auto q = std::make_shared<Queue<int>>();
    for (int v : c.before) {
      q->push(v);
    }
    // One that sleeps through the change is left behind with the queue: the test ends.
    fakes::BackgroundCall<bool> waiter([q, wait = c.wait] { return wait(*q); });
    c.change(*q);
    ASSERT_TRUE(waiter.ended(5s));
    EXPECT_TRUE(waiter.get());
  }
}

// A wait whose condition to give up holds already does not wait, but still takes what is there.
TEST(QueueWaits, AWaitThatGivesUpTakesWhatIsThere) {
  Queue<int> q;
  const std::function<bool()> given_up = [] { return true; };
  EXPECT_EQ(q.wait_pop_unless(std::chrono::hours(1), given_up), std::nullopt);
  q.push(4);
  EXPECT_EQ(q.wait_pop_unless(std::chrono::hours(1), given_up), 4);
}

// A thread counted as waiting stays asleep until a change or its time-out: a test can hand a
// queue its element knowing that the waiter sleeps.
TEST(QueueWaits, WaitingCountsTheThreadsWaitingForAnElement) {
  const std::pair<const char*, std::function<void(Queue<int>&)>> waits[] = {
      {"wait_front", [](Queue<int>& q) { (void)q.wait_front(10s); }},
      {"wait_pop", [](Queue<int>& q) { (void)q.wait_pop(10s); }},
      {"pop", [](Queue<int>& q) { (void)q.pop(); }},
      {"untimed wait_not_empty", [](Queue<int>& q) { q.wait_not_empty(); }},
  };
  for (const auto& [what, wait] : waits) {
    SCOPED_TRACE(what);
    auto q = std::make_shared<Queue<int>>();
    EXPECT_EQ(q->waiting(), 0U);
    // One that sleeps through the push is left behind with the queue: the test ends.
    fakes::BackgroundCall<void> waiter([q, wait = wait] { wait(*q); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (q->waiting() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(q->waiting(), 1U);
    q->push(1);
    ASSERT_TRUE(waiter.ended(5s));
    EXPECT_EQ(q->waiting(), 0U);
  }
}

// Polls `done` every millisecond for up to 30 s (a loaded machine may take long); its last answer.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A producer's word that an element is due: a sleeping waiter is woken and watches for it
// (without the lock: the producer appends meanwhile), an element pushed unwoken is not taken
// before its wake, and once the announced element is taken the next wait sleeps again, although
// the announced time has not passed.
TEST(QueueWaits, AWaiterWatchesForAnAnnouncedElementUntilItIsTaken) {
  const ScopedSpareCore spare(true);
  const ScopedLongestWatch longest(std::chrono::duration_cast<std::chrono::microseconds>(60s));
  const std::pair<const char*, std::function<std::optional<int>(Queue<int>&)>> waits[] = {
      {"wait_front", [](Queue<int>& q) { return q.wait_front(10s); }},
      {"wait_pop", [](Queue<int>& q) { return q.wait_pop(10s); }},
  };
  for (const auto& [what, wait] : waits) {
    for (const bool unwoken : {false, true}) {
      SCOPED_TRACE(std::string(what) + (unwoken ? ", pushed unwoken" : ", pushed"));
      Queue<int> q;
      auto waiter = std::async(std::launch::async, [&q, &wait = wait] { return wait(q); });
      ASSERT_TRUE(eventually([&q] { return q.waiting() == 1; }));
      EXPECT_EQ(q.watching(), 0U);  // nothing announced: asleep
      q.expect_within(std::chrono::duration_cast<std::chrono::microseconds>(60s));
      ASSERT_TRUE(eventually([&q] { return q.watching() == 1; }));
      if (unwoken) {
        q.push_unwoken(7);
        EXPECT_EQ(q.watching(), 1U);  // no change seen yet: still watching
        q.wake_waiters();
      } else {
        q.push(7);
      }
      ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(waiter.get(), std::optional<int>(7));
      if (std::string(what) == "wait_front") {
        EXPECT_TRUE(q.pop_front_if(7));
      }
      // The announced element was taken: the next waiter sleeps.
      auto next = std::async(std::launch::async, [&q] { return q.wait_pop(10s); });
      ASSERT_TRUE(eventually([&q] { return q.waiting() == 1; }));
      EXPECT_EQ(q.watching(), 0U);
      q.push(8);
      ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(next.get(), std::optional<int>(8));
    }
  }
}

// An announced element that does not come within its time: the watcher goes back to sleep and
// still takes an element appended later; the wait's own time-out still ends a watch.
TEST(QueueWaits, AWatchEndsAtTheAnnouncedTimeOrTheWaitsTimeOut) {
  const ScopedSpareCore spare(true);
  const ScopedLongestWatch longest(std::chrono::duration_cast<std::chrono::microseconds>(60s));
  {
    Queue<int> q;
    auto waiter = std::async(std::launch::async, [&q] { return q.wait_pop(60s); });
    ASSERT_TRUE(eventually([&q] { return q.waiting() == 1; }));
    // Looked at only once the announced time is over: before, the waiter may not have begun its
    // watch yet, and no watch begins after it.
    q.expect_within(std::chrono::microseconds(2000));
    const auto announced_until = std::chrono::steady_clock::now() + 2ms;
    EXPECT_TRUE(eventually([&] {
      return std::chrono::steady_clock::now() > announced_until && q.watching() == 0;
    }));
    EXPECT_EQ(q.waiting(), 1U);  // asleep again, not returned
    q.push(3);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::optional<int>(3));
  }
  {
    Queue<int> q;
    q.expect_within(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.wait_pop(std::chrono::milliseconds(20)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, scaled_wait(20ms));
  }
}

TEST(QueueWaits, AllWaitersWake) {
  Queue<int> q;
  std::vector<std::future<std::optional<int>>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&q] { return q.wait_pop(10s); }));
  }
  for (int i = 0; i < 4; ++i) {
    q.push(i);
  }
  int sum = 0;
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    auto v = w.get();
    ASSERT_TRUE(v.has_value());
    sum += *v;
  }
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
}

// One change wakes every waiter whose condition it makes true, whatever the kind of its wait: a
// waiter that is woken and finds its own condition still false must not swallow the wake-up of
// another kind of waiter. The waiters wake nobody on their way out, so a single wake-up reaches
// only one of them.
TEST(QueueWaits, OneChangeWakesWaitersOfEveryKind) {
  struct Waiter {
    const char* kind;
    std::function<bool(Queue<int>&)> wait;  // true when the wait saw its condition
  };
  struct Case {
    const char* change_name;
    std::vector<int> before;
    std::vector<Waiter> waiters;
    std::function<void(Queue<int>&)> change;
  };
  const auto not_empty = [](Queue<int>& q) { return q.wait_not_empty(60s); };
  const auto empty = [](Queue<int>& q) { return q.wait_empty(60s); };
  const auto front = [](Queue<int>& q) { return q.wait_front(60s) == 7; };
  const Case cases[] = {
      {"push",
       {},
       {{"wait_not_empty", not_empty}, {"wait_not_empty", not_empty}, {"wait_front", front}},
       [](Queue<int>& q) { q.push(7); }},
      {"try_pop of the last element",
       {1},
       {{"wait_empty", empty}, {"wait_empty", empty}, {"wait_empty", empty}},
       [](Queue<int>& q) { (void)q.try_pop(); }},
      {"drain",
       {1, 2},
       {{"wait_empty", empty}, {"wait_empty", empty}},
       [](Queue<int>& q) { (void)q.drain(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change_name);
    Queue<int> q;
    for (int v : c.before) {
      q.push(v);
    }
    std::vector<std::future<bool>> results;
    for (const auto& w : c.waiters) {
      std::promise<pid_t> started;
      auto tid = started.get_future();
      results.push_back(std::async(std::launch::async, [&q, &w, &started] {
        started.set_value(fakes::current_thread_id());
        return w.wait(q);
      }));
      // The change comes only once every waiter sleeps in its wait.
      ASSERT_TRUE(fakes::wait_until_sleeping(tid.get(), 10s)) << w.kind;
    }
    c.change(q);
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(c.waiters[i].kind);
      ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready)
          << "a waiter slept through the change";
      EXPECT_TRUE(results[i].get());
    }
  }
}

// A flow worked on at the front is removed by identity, not by position: after a drain and a
// refill the worker does not remove a newer element.
TEST(QueueOperations, PopFrontIfAfterDrainKeepsNewerElements) {
  Queue<std::shared_ptr<int>> q;
  auto worked = std::make_shared<int>(1);
  q.push(worked);
  ASSERT_EQ(q.wait_front(1s), worked);
  EXPECT_EQ(q.drain().size(), 1u);
  auto newer = std::make_shared<int>(1);  // equal contents, another object
  q.push(newer);
  EXPECT_FALSE(q.pop_front_if(worked));
  EXPECT_EQ(q.snapshot(), (std::vector<std::shared_ptr<int>>{newer}));
}

}  // namespace
}  // namespace vlt::zeu::concurrent
