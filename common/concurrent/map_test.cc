/*
 * Tests Map: the factory's name, metrics tags and Monitor registration, the unnamed default, which
 * operations advance the progress counter and what size they leave, duplicate and pointer keys,
 * the shared order of keys and values, with_lock walks, both waits, and values whose destructors
 * call back into the map.
 */
#include "common/concurrent/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent/monitor.h"
#include "testing/background_call.h"

namespace vlt::zeu::concurrent {
namespace {

using namespace std::chrono_literals;
using IntMap = Map<int, std::string>;

TEST(MapNames, FactoryNamesCollectorAndObserves) {
  auto m = make_map<int, std::string>("my");
  EXPECT_EQ(m->get_name(), "map_my");
  ASSERT_NE(m->metrics(), nullptr);
  EXPECT_EQ(m->metrics()->name(), "map_my");
  EXPECT_EQ(m->metrics()->tags(), (std::vector<std::string>{"type", "map", "name", "map_my"}));
  EXPECT_TRUE(Monitor::instance()->status_of("map_my").has_value());
  EXPECT_EQ(m->get_progress(), 0u);
  // A map has no thread of its own, so its id is -1 and it reports finished and not a task.
  EXPECT_EQ(m->get_thread_id(), -1);
  EXPECT_TRUE(m->is_finished());
  EXPECT_FALSE(m->is_task());
  m->stop();
  EXPECT_FALSE(Monitor::instance()->status_of("map_my").has_value());
}

TEST(MapNames, DefaultConstructedIsUnnamed) {
  IntMap m;
  EXPECT_EQ(m.get_name(), "");
  EXPECT_EQ(m.metrics(), nullptr);
  // stop calls shared_from_this, which throws bad_weak_ptr for a map not owned by a shared_ptr.
  EXPECT_THROW(m.stop(), std::bad_weak_ptr);
}

// counted is the expected change in get_progress: set, get, erase, take and both waits count one
// each, the rest none; size_after shows that get_ref and with_lock may insert.
TEST(MapOperations, CounterTable) {
  struct Case {
    const char* what;
    std::function<void(IntMap&)> op;
    uint64_t counted;
    uint32_t size_after;
  };
  // Every case starts from {1: "one"}.
  const Case cases[] = {
      {"set new", [](IntMap& m) { m.set(2, "two"); }, 1, 2},
      {"set existing", [](IntMap& m) { m.set(1, "uno"); }, 1, 1},
      {"get", [](IntMap& m) { EXPECT_EQ(m.get(1), "one"); }, 1, 1},
      {"get absent", [](IntMap& m) { EXPECT_EQ(m.get(9), std::nullopt); }, 1, 1},
      {"erase", [](IntMap& m) { m.erase(1); }, 1, 0},
      {"erase absent", [](IntMap& m) { m.erase(9); }, 1, 1},
      {"take", [](IntMap& m) { EXPECT_EQ(m.take(1), "one"); }, 1, 0},
      {"take absent", [](IntMap& m) { EXPECT_EQ(m.take(9), std::nullopt); }, 1, 1},
      {"contains", [](IntMap& m) { EXPECT_TRUE(m.contains(1)); }, 0, 1},
      {"contains absent", [](IntMap& m) { EXPECT_FALSE(m.contains(9)); }, 0, 1},
      {"size", [](IntMap& m) { EXPECT_EQ(m.size(), 1u); }, 0, 1},
      {"keys", [](IntMap& m) { EXPECT_EQ(m.keys(), std::vector<int>{1}); }, 0, 1},
      {"values", [](IntMap& m) { EXPECT_EQ(m.values(), std::vector<std::string>{"one"}); }, 0, 1},
      {"get_ref present", [](IntMap& m) { EXPECT_EQ(m.get_ref(1), "one"); }, 0, 1},
      {"get_ref absent inserts", [](IntMap& m) { EXPECT_EQ(m.get_ref(2), ""); }, 0, 2},
      {"with_lock insert",
       [](IntMap& m) { m.with_lock([](IntMap::Container& c) { c[3] = "three"; }); }, 0, 2},
      {"wait_not_empty", [](IntMap& m) { m.wait_not_empty(); }, 1, 1},
      {"wait_not_empty timed", [](IntMap& m) { EXPECT_TRUE(m.wait_not_empty(1s)); }, 1, 1},
  };
  // Each case gets a fresh map holding one entry, so the waits return at once, and start is read
  // after the set so that only the operation under test is measured.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IntMap m;
    m.set(1, "one");
    const uint64_t start = m.get_progress();
    c.op(m);
    EXPECT_EQ(m.get_progress() - start, c.counted);
    EXPECT_EQ(m.size(), c.size_after);
  }
}

TEST(MapOperations, SetTwiceKeepsOneEntry) {
  IntMap m;
  m.set(7, "a");
  m.set(7, "b");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.get(7), "b");
}

// get_ref on an absent key inserts a value-initialised shared_ptr, so the copy it returns is null
// yet the key now exists.
TEST(MapOperations, GetRefOfAbsentSharedPointerInsertsEmpty) {
  Map<int, std::shared_ptr<int>> m;
  EXPECT_EQ(m.get_ref(4), nullptr);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains(4));
}

TEST(MapOperations, KeysAndValuesShareOneOrder) {
  IntMap m;
  for (int i = 0; i < 50; ++i) {
    m.set(i, std::to_string(i));
  }
  const auto keys = m.keys();
  const auto values = m.values();
  ASSERT_EQ(keys.size(), 50u);
  ASSERT_EQ(values.size(), 50u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(std::to_string(keys[i]), values[i]);
  }
}

// Two pointers to equal ints are two keys, because std::hash and equality of shared_ptr use the
// address.
TEST(MapOperations, PointerKeysCompareByAddress) {
  Map<std::shared_ptr<int>, int> m;
  auto a = std::make_shared<int>(5);
  auto b = std::make_shared<int>(5);
  m.set(a, 1);
  m.set(b, 2);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.get(a), 1);
  EXPECT_EQ(m.get(b), 2);
}

TEST(MapOperations, WithLockWalksUnderOneLock) {
  IntMap m;
  m.set(1, "one");
  m.set(2, "two");
  // The iterator from find_if is dereferenced inside fn, while the lock is still held.
  const auto found = m.with_lock([](const IntMap::Container& c) {
    return std::find_if(c.begin(), c.end(), [](const auto& kv) { return kv.second == "two"; })
        ->first;
  });
  EXPECT_EQ(found, 2);
}

TEST(MapWaits, WaitNotEmptyReturnsAfterSet) {
  auto m = std::make_shared<IntMap>();
  // One that sleeps through the set is left behind with the map: the test ends.
  fakes::BackgroundCall<void> waiter([m] { m->wait_not_empty(); });
  // Not ended after 20ms shows the wait blocks on an empty map; the set must then end it within
  // 5s.
  EXPECT_FALSE(waiter.ended(20ms));
  m->set(1, "one");
  ASSERT_TRUE(waiter.ended(5s));
}

TEST(MapWaits, TimedWaitNotEmptyEndsEmptyOrWithTheEntry) {
  IntMap m;
  {
    // A scale of 0.01 turns the 1s bound into about 10ms, so the empty wait returns false quickly.
    ScopedWaitScale fast(0.01);
    EXPECT_FALSE(m.wait_not_empty(1s));
  }
  // Outside the scaled scope the 60s bound is taken as given; the set below has to end the wait
  // well before it.
  auto waiter = std::async(std::launch::async, [&m] { return m.wait_not_empty(60s); });
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  m.set(1, "one");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// OnDestroy calls size on its map from its destructor: if a value were released while the map's
// lock was held, that call would wait on a lock its own thread holds.
struct OnDestroy;
using Callbacks = Map<int, std::shared_ptr<OnDestroy>>;
struct OnDestroy {
  explicit OnDestroy(Callbacks* map) : map(map) {}
  ~OnDestroy() { (void)map->size(); }
  Callbacks* map;
};

// A value whose destructor uses the map: it is released after the map's lock, so erase, take
// and set do not deadlock.
TEST(MapOperations, ReleasedValuesMayUseTheMap) {
  struct Case {
    const char* what;
    std::function<void(Callbacks&)> release;
  };
  // Each case drops the map's only reference to the OnDestroy, the last one by replacing it with
  // nullptr.
  const Case cases[] = {
      {"erase", [](Callbacks& m) { m.erase(1); }},
      {"take", [](Callbacks& m) { (void)m.take(1); }},
      {"set replaces", [](Callbacks& m) { m.set(1, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = std::make_shared<Callbacks>();
    // Run on another thread so that a deadlock shows up as a 5s timeout instead of hanging the
    // test; the size taken afterwards checks that the map still answers.
    auto done = std::async(std::launch::async, [&] {
      m->set(1, std::make_shared<OnDestroy>(m.get()));
      c.release(*m);
      return m->size();
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
  }
}

}  // namespace
}  // namespace vlt::zeu::concurrent
