/*
 * Drives ClientModelMap over a real ClientModelDeviceMap. The tests check results, the error and
 * debug lines a log capture catches, the map's progress counter, the waking of its waiters, and
 * concurrent use. The fixture binds view_ to map_ in its constructor, before any test touches
 * either. All tests share one model with id 7 and devices 0 and 1.
 */
#include "proxy/client_manager/client_model_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "testing/sleeping_thread.h"

namespace vlt::zeu::proxy::model_map {
namespace {

using client_manager::testing::FakeModel;
using device_manager::testing::FakeDevice;

class ClientModelMapTest : public ::testing::Test {
 protected:
  ClientModelMapTest() { view_.set_map(map_); }
  // Substring search over everything logged so far in the test.
  bool logged(const std::string& text) const {
    return capture_.contents().find(text) != std::string::npos;
  }

  logger::testing::LogFileCapture capture_;
  std::shared_ptr<ClientModelDeviceMap> map_ = std::make_shared<ClientModelDeviceMap>();
  ClientModelMap view_;
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>(7, 1);
  std::shared_ptr<FakeDevice> d0_ = std::make_shared<FakeDevice>(0);
  std::shared_ptr<FakeDevice> d1_ = std::make_shared<FakeDevice>(1);
};

// The second insert with {d1} is refused, so d0 stays and d1 never enters the model's set.
TEST_F(ClientModelMapTest, InsertKeepsTheFirstSet) {
  view_.insert(model_, std::make_shared<DeviceSet>(DeviceSet{d0_}));
  view_.insert(model_, std::make_shared<DeviceSet>(DeviceSet{d1_}));
  EXPECT_TRUE(logged("model already exist"));
  EXPECT_TRUE(view_.contains_device(model_, d0_));
  EXPECT_FALSE(view_.contains_device(model_, d1_));
  EXPECT_TRUE(logged("device not found"));
  // A missing device in a present model is a debug line, not the missing-model error.
  EXPECT_FALSE(logged("model doesnt exist"));
}

TEST_F(ClientModelMapTest, AbsentModels) {
  EXPECT_FALSE(view_.get_devices(model_));  // an empty pointer, not an empty set
  EXPECT_TRUE(logged("couldn't fetch set of devices from model_device_map for model_id:  7"));
  view_.remove(model_);
  EXPECT_TRUE(logged("model_id:  7  not found in client model map"));
  EXPECT_FALSE(view_.contains_device(model_, d0_));
  EXPECT_TRUE(logged("model doesnt exist"));
  EXPECT_FALSE(view_.remove_device(model_, d0_));
  EXPECT_TRUE(view_.get_models().empty());
}

// A second model object with the same id 7 is a separate key, not a duplicate.
TEST_F(ClientModelMapTest, ModelsAreKeyedByObjectNotById) {
  auto twin = std::make_shared<FakeModel>(7, 1);
  view_.insert(model_, nullptr);
  view_.insert(twin, nullptr);
  EXPECT_EQ(view_.get_models().size(), 2u);
  EXPECT_FALSE(logged("model already exist"));
}

TEST_F(ClientModelMapTest, DeviceChangesGoThroughTheMap) {
  view_.add_device(model_, d0_);  // inserts the model
  view_.add_device(model_, d1_);
  auto copy = view_.get_devices(model_);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 2u);
  EXPECT_EQ(view_.remove_device(model_, d0_), std::optional<std::size_t>(1));
  EXPECT_EQ(copy->size(), 2u);  // a copy: later changes do not reach it
  EXPECT_EQ(view_.remove_device(model_, d1_), std::optional<std::size_t>(0));
  EXPECT_FALSE(view_.contains(model_));  // the last device took the model with it
}

// The Monitor reads a map's operation counter as its progress: every operation but contains and
// get_models counts once.
TEST_F(ClientModelMapTest, OperationsCountForTheMonitor) {
  // The cases run in order on the same model. insert adds it and add_device puts d0 in its set.
  // remove_device of d1 finds the model but not the device, leaving 1 device, so the model stays.
  // remove finally erases it.
  const struct {
    const char* name;
    std::function<void()> op;
    uint64_t counted;
  } cases[] = {
      {"insert", [&] { view_.insert(model_, nullptr); }, 1},
      {"get_devices", [&] { (void)view_.get_devices(model_); }, 1},
      {"add_device", [&] { view_.add_device(model_, d0_); }, 1},
      {"contains_device", [&] { (void)view_.contains_device(model_, d0_); }, 1},
      {"contains", [&] { (void)view_.contains(model_); }, 0},
      {"get_models", [&] { (void)view_.get_models(); }, 0},
      {"remove_device", [&] { (void)view_.remove_device(model_, d1_); }, 1},
      {"remove", [&] { view_.remove(model_); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = map_->get_progress();
    c.op();
    // The number of counted steps a call made is the progress difference around it.
    EXPECT_EQ(map_->get_progress() - before, c.counted);
  }
}

// A model arriving through the view wakes a thread that waits for the map to hold one.
TEST_F(ClientModelMapTest, AModelArrivingWakesTheMapsWaiters) {
  const struct {
    const char* name;
    std::function<void(ClientModelMap&)> op;
  } cases[] = {
      {"insert", [&](ClientModelMap& view) { view.insert(model_, nullptr); }},
      {"add_device", [&](ClientModelMap& view) { view.add_device(model_, d0_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map for each case, so the model from the first case cannot leave the second map
    // already non-empty.
    auto map = std::make_shared<ClientModelDeviceMap>();
    ClientModelMap view;
    view.set_map(map);
    // The waiter's thread id lets the test wait until that thread sleeps in wait_not_empty.
    // Changing the map before then could pass without any wake-up.
    std::promise<pid_t> started;
    auto tid = started.get_future();
    auto waiter = std::async(std::launch::async, [&] {
      started.set_value(fakes::current_thread_id());
      map->wait_not_empty();
    });
    ASSERT_TRUE(fakes::wait_until_sleeping(tid.get(), std::chrono::seconds(10)));
    c.op(view);
    const bool woke = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "the waiter slept through the new model";
    // Otherwise the future's destructor, which waits for its async task to finish, would block on
    // the sleeping waiter.
    if (!woke) {
      map->set(std::make_shared<FakeModel>(8, 1), nullptr);  // lets the waiter go
    }
  }
}

TEST_F(ClientModelMapTest, ConcurrentChangesAndReads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Three readers use the view's reads and the map's own locked access while the main thread
    // keeps changing the set.
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)view_.contains_device(model_, d0_);
        (void)view_.get_devices(model_);
        // The master map's way in: a set is read only under the map's lock.
        map_->with_lock([&](auto& items) {
          const auto it = items.find(model_);
          return it != items.end() && it->second && it->second->count(d1_) != 0;
        });
      }
    });
  }
  // Each round adds both devices and removes both, so every round ends with the model erased by
  // its last device.
  for (int i = 0; i < 2000; ++i) {
    view_.add_device(model_, d0_);
    view_.add_device(model_, d1_);
    (void)view_.remove_device(model_, d0_);
    (void)view_.remove_device(model_, d1_);
  }
  // The readers stop only after the writes end, and they are joined before the final check.
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_FALSE(view_.contains(model_));
}

}  // namespace
}  // namespace vlt::zeu::proxy::model_map
