#include "proxy/client_manager/connected_client_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/mock_connected_client.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu::proxy::client_manager {
namespace {

using namespace std::chrono_literals;
using conf_mgmnt::proxy::ClientManagerType;
using conf_mgmnt::proxy::ClientType;

std::shared_ptr<ClientType> client_type(ClientManagerType type) {
  auto config = std::make_shared<ClientType>();
  config->type = type;
  return config;
}

class ConnectedClientManagerTest : public ::testing::Test {
 protected:
  logger::testing::LogFileCapture capture_;
  concurrent::ScopedWaitScale fast_{0.01};
  testing::FakeDeviceServices services_;
  testing::FakeFlowFactory factory_;
  ConnectedClientManager manager_{"ConnectedClientManager", ClientServices{&services_, &factory_}};
};

TEST_F(ConnectedClientManagerTest, IdsCountUpAndAreNeverReused) {
  EXPECT_FALSE(manager_.create_client());  // no configuration yet: no id is used up
  manager_.init(client_type(ClientManagerType::NORMAL));
  std::vector<std::shared_ptr<IConnectedClient>> clients;
  for (int i = 0; i < 3; ++i) {
    auto client = manager_.create_client();
    ASSERT_TRUE(client && *client);
    clients.push_back(*client);
  }
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->get_id(), i + 1);
    EXPECT_EQ(clients[i]->get_instance_name(), "ConnectedClient_" + std::to_string(i + 1));
    EXPECT_EQ(manager_.get_client(i + 1), clients[i]);
  }
  manager_.remove_client(2);
  manager_.remove_client(99);  // never given out: nothing changes
  EXPECT_EQ(manager_.client_count(), 2u);
  EXPECT_FALSE(manager_.get_client(2));
  EXPECT_NE(capture_.contents().find("No client found with the id:  2"), std::string::npos);
  auto next = manager_.create_client();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->get_instance_name(), "ConnectedClient_4");
}

TEST_F(ConnectedClientManagerTest, MockClientsByConfiguration) {
  manager_.init(client_type(ClientManagerType::MOCK));
  auto client = manager_.create_client();
  ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->get_instance_name(), "MockConnectedClient_1");
  EXPECT_TRUE(std::dynamic_pointer_cast<MockConnectedClient>(*client));
}

TEST_F(ConnectedClientManagerTest, UnknownClientTypeBuildsNothing) {
  manager_.init(client_type(static_cast<ClientManagerType>(5)));
  EXPECT_FALSE(manager_.create_client());
  EXPECT_NE(capture_.contents().find("Provide either MOCK or NORMAL as client type"),
            std::string::npos);
}

// Whether `done` holds within `bound`, looking every millisecond.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool has_line_ending(const logger::testing::LogFileCapture& capture, const std::string& end) {
  for (const auto& text : capture.texts()) {
    if (text.ends_with(end)) {
      return true;
    }
  }
  return false;
}

// Once the manager runs, each clean-up runs on a clean-up thread that the starter makes, never
// on the thread that hands it in (the loop thread, whose connections wait meanwhile). Exit waits
// until every clean-up has let go of its token; a clean-up handed in afterwards is made a thread
// at once on the caller.
TEST_F(ConnectedClientManagerTest, OnceRunCleanUpsRunOnCleanUpThreadsAndExitWaitsForThem) {
  manager_.run();
  const auto caller = std::this_thread::get_id();
  Mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<CleanupToken> held;
  constexpr std::size_t kCleanUps = 20;
  for (std::size_t i = 0; i < kCleanUps; ++i) {
    manager_.start_cleanup("test_cleanup" + std::to_string(i), [&](CleanupToken token) {
      MutexLock lock(mu);
      threads.push_back(std::this_thread::get_id());
      held.push_back(std::move(token));
    });
  }
  EXPECT_EQ(manager_.cleanups_running(), kCleanUps);
  ASSERT_TRUE(eventually(
      [&] {
        MutexLock lock(mu);
        return held.size() == kCleanUps;
      },
      10s));
  auto exiting = std::async(std::launch::async, [&] { manager_.exit(); });
  // Still waiting a while later (a loaded machine only makes the wait look longer).
  EXPECT_EQ(exiting.wait_for(100ms), std::future_status::timeout)
      << "exit returned before every clean-up had ended";
  {
    std::vector<CleanupToken> tokens;
    MutexLock lock(mu);
    tokens.swap(held);
  }
  ASSERT_EQ(exiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(manager_.cleanups_running(), 0u);
  {
    MutexLock lock(mu);
    for (const auto& thread : threads) {
      EXPECT_NE(thread, caller);
    }
  }
  std::atomic<bool> elsewhere{false};
  manager_.start_cleanup("test_late",
                         [&](CleanupToken) { elsewhere = std::this_thread::get_id() != caller; });
  EXPECT_TRUE(eventually([&] { return manager_.cleanups_running() == 0; }, 10s));
  EXPECT_TRUE(elsewhere) << "after exit a clean-up ran on the caller";
  EXPECT_FALSE(has_line_ending(capture_, "did not end in time; the stop goes on"));
}

// A clean-up that never ends does not hold the stop: exit gives up after its bound, with an
// error line that counts what did not end.
TEST_F(ConnectedClientManagerTest, ExitGivesUpOnACleanUpThatDoesNotEnd) {
  manager_.run();
  CleanupToken kept;
  manager_.start_cleanup("test_kept", [&](CleanupToken token) { kept = std::move(token); });
  const auto begun = std::chrono::steady_clock::now();
  manager_.exit();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(manager_.cleanups_running(), 1u);
  EXPECT_TRUE(has_line_ending(
      capture_,
      "ConnectedClientManager: 1 clean-ups of clients that went did not end in time; the stop "
      "goes on"))
      << capture_.contents();
  kept.reset();
  EXPECT_EQ(manager_.cleanups_running(), 0u);
}

// Releases the clean-ups that wait on it, and says whether any does.
class Gate {
 public:
  void wait() {
    MutexLock lock(mu_);
    ++waiting_;
    while (!open_) {
      opened_.wait();
    }
    --waiting_;
  }
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    opened_.signal_all();
  }
  [[nodiscard]] int waiting() {
    MutexLock lock(mu_);
    return waiting_;
  }
  // Opens the gate when it goes (declared after the manager: whatever the test's end, the
  // clean-ups that wait end before the manager does).
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  };

 private:
  Mutex mu_;
  CondVar opened_{&mu_};
  bool open_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
};

// A burst of disconnects costs a thread, not one each: a clean-up thread that has ended its
// clean-up takes the next one waiting, in the order handed in, and only a clean-up that waited
// the grace gets a thread of its own (here: never).
TEST(ConnectedClientManagerCleanUps, ABurstOfCleanUpsRunsOnTheThreadThatKeepsUp) {
  logger::testing::LogFileCapture capture;
  // Declared before the manager: a failing test's manager ends their clean-ups first.
  Gate first;
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  ConnectedClientManager manager("ConnectedClientManager", {}, std::chrono::hours(1));
  const Gate::OpenAtEnd opened{first};
  manager.run();
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    manager.start_cleanup("test_burst" + std::to_string(i), [&, i](CleanupToken) {
      if (i == 0) {
        first.wait();  // until every clean-up of the burst waits
      }
      MutexLock lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  ASSERT_TRUE(eventually([&] { return first.waiting() == 1; }, 10s));
  first.open();
  ASSERT_TRUE(eventually([&] { return manager.cleanups_running() == 0; }, 10s))
      << "the clean-ups behind the first were not run";
  EXPECT_TRUE(eventually([&] { return manager.cleanup_threads() == 0; }, 10s))
      << "the clean-up thread did not end with the last clean-up";
  manager.exit();
  MutexLock lock(mu);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads[i], threads[0]) << "clean-up " << i << " ran on another thread";
  }
}

// A clean-up that waits (for the flows of a chip that stopped answering) holds the ones after it
// no longer than the grace: a thread is made for the next one meanwhile.
TEST(ConnectedClientManagerCleanUps, ACleanUpThatWaitsHoldsTheNextOnlyForTheGrace) {
  logger::testing::LogFileCapture capture;
  Gate stalled;
  std::atomic<bool> next_ran{false};
  ConnectedClientManager manager("ConnectedClientManager", {}, 20ms);
  const Gate::OpenAtEnd opened{stalled};
  manager.run();
  manager.start_cleanup("test_stalled", [&](CleanupToken) { stalled.wait(); });
  ASSERT_TRUE(eventually([&] { return stalled.waiting() == 1; }, 10s));
  manager.start_cleanup("test_next", [&](CleanupToken) { next_ran = true; });
  EXPECT_TRUE(eventually([&] { return next_ran.load(); }, 10s))
      << "the next clean-up waited for the stalled one";
  EXPECT_EQ(stalled.waiting(), 1);
  stalled.open();
  manager.exit();
  EXPECT_EQ(manager.cleanups_running(), 0u);
}

// What no clean-up thread took by exit's bound is dropped unstarted, its token released, and
// counted in an error line; exit still returns within its bound.
TEST(ConnectedClientManagerCleanUps, ExitDropsWhatNoThreadTookWithinItsBound) {
  logger::testing::LogFileCapture capture;
  Gate stalled;
  std::atomic<int> started{0};
  ConnectedClientManager manager("ConnectedClientManager", {}, std::chrono::hours(1));
  const Gate::OpenAtEnd opened{stalled};
  manager.run();
  manager.start_cleanup("test_stalled", [&](CleanupToken) { stalled.wait(); });
  ASSERT_TRUE(eventually([&] { return stalled.waiting() == 1; }, 10s));
  constexpr int kWaiting = 50;
  for (int i = 0; i < kWaiting; ++i) {
    manager.start_cleanup("test_waiting" + std::to_string(i), [&](CleanupToken) { ++started; });
  }
  const auto begun = std::chrono::steady_clock::now();
  manager.exit();
  EXPECT_LT(std::chrono::steady_clock::now() - begun,
            ConnectedClientManager::kCleanupsEndWait + 3s);
  EXPECT_EQ(manager.cleanups_running(), 1u) << "a dropped clean-up still holds its token";
  EXPECT_TRUE(has_line_ending(capture, "ConnectedClientManager: " + std::to_string(kWaiting) +
                                           " clean-ups of clients that went were not started "
                                           "in time; the stop goes on"))
      << capture.contents();
  EXPECT_TRUE(has_line_ending(capture,
                              "ConnectedClientManager: 1 clean-ups of clients that went did not "
                              "end in time; the stop goes on"))
      << capture.contents();
  stalled.open();
  EXPECT_TRUE(eventually([&] { return manager.cleanup_threads() == 0; }, 10s));
  EXPECT_EQ(started, 0) << "a clean-up ran after exit had given up on it";
  EXPECT_EQ(manager.cleanups_running(), 0u);
}

// Gated clean-ups opened one by one, `apart` after each other from `first`, on a thread of their
// own. `finish` (also when this goes) opens every gate and joins the thread; the clean-ups are out
// of their gates once the manager counts none running.
class GatesOpenedInTurn {
 public:
  explicit GatesOpenedInTurn(std::size_t count) : gates_(count) {}
  ~GatesOpenedInTurn() { finish(); }
  GatesOpenedInTurn(const GatesOpenedInTurn&) = delete;
  GatesOpenedInTurn& operator=(const GatesOpenedInTurn&) = delete;
  void finish() {
    stop_ = true;
    if (opener_.joinable()) {
      opener_.join();
    }
    for (auto& gate : gates_) {
      gate.open();
    }
  }
  // A clean-up of `manager` behind each gate; true once each waits at its gate.
  [[nodiscard]] bool hand_to(ConnectedClientManager& manager) {
    for (std::size_t i = 0; i < gates_.size(); ++i) {
      manager.start_cleanup("test_slow" + std::to_string(i),
                            [this, i](CleanupToken) { gates_[i].wait(); });
    }
    return eventually(
        [&] {
          int waiting = 0;
          for (auto& gate : gates_) {
            waiting += gate.waiting();
          }
          return waiting == static_cast<int>(gates_.size());
        },
        10s);
  }
  void open_in_turn(std::chrono::steady_clock::time_point first, std::chrono::milliseconds apart) {
    opener_ = std::thread([this, first, apart] {
      for (std::size_t i = 0; i < gates_.size() && !stop_; ++i) {
        std::this_thread::sleep_until(first + apart * i);
        gates_[i].open();
      }
    });
  }

 private:
  std::deque<Gate> gates_;
  std::atomic<bool> stop_{false};
  std::thread opener_;
};

// Clean-ups that keep ending, as on a host that starves the service of its cores, are waited for
// past the first bound: each one that ends gives the others the bound again.
TEST(ConnectedClientManagerCleanUps, ExitWaitsForCleanUpsWhileTheyKeepEnding) {
  logger::testing::LogFileCapture capture;
  constexpr std::size_t kCleanups = 3;
  constexpr auto kApart = ConnectedClientManager::kCleanupsEndWait / 2;
  ConnectedClientManager manager("ConnectedClientManager", {}, 0ms);
  GatesOpenedInTurn gates(kCleanups);
  manager.run();
  ASSERT_TRUE(gates.hand_to(manager));
  const auto begun = std::chrono::steady_clock::now();
  gates.open_in_turn(begun + kApart, kApart);
  manager.exit();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kApart * kCleanups);
  EXPECT_EQ(manager.cleanups_running(), 0u);
  EXPECT_FALSE(has_line_ending(capture, "did not end in time; the stop goes on"))
      << capture.contents();
  gates.finish();
  EXPECT_TRUE(eventually([&] { return manager.cleanups_running() == 0; }, 10s));
}

// However they keep ending, exit waits for them no longer than its longest wait in all.
TEST(ConnectedClientManagerCleanUps, ExitWaitsForCleanUpsThatKeepEndingNoLongerThanItsMost) {
  logger::testing::LogFileCapture capture;
  constexpr std::size_t kCleanups = 40;
  constexpr auto kMost = 1500ms;
  ConnectedClientManager manager("ConnectedClientManager", {}, 0ms, kMost);
  GatesOpenedInTurn gates(kCleanups);
  manager.run();
  ASSERT_TRUE(gates.hand_to(manager));
  const auto begun = std::chrono::steady_clock::now();
  gates.open_in_turn(begun + 100ms, 200ms);  // 8 s for all of them
  manager.exit();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, kMost);
  EXPECT_LT(took, kMost + 3s);
  EXPECT_GT(manager.cleanups_running(), 0u);
  EXPECT_TRUE(has_line_ending(capture,
                              "clean-ups of clients that went did not end in time; the "
                              "stop goes on"))
      << capture.contents();
  gates.finish();
  EXPECT_TRUE(eventually([&] { return manager.cleanups_running() == 0; }, 10s));
}

// The stop right after many clients went: every clean-up is started and ended within exit (the
// clients' tasks ended, the unload of their models started), none dropped.
TEST_F(ConnectedClientManagerTest, ExitEndsTheCleanUpsOfManyClientsThatWent) {
  manager_.init(client_type(ClientManagerType::NORMAL));
  manager_.run();
  constexpr int kClients = 64;
  std::vector<std::shared_ptr<ConnectedClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto made = manager_.create_client();
    ASSERT_TRUE(made && *made);
    clients.push_back(std::dynamic_pointer_cast<ConnectedClient>(*made));
    ASSERT_TRUE(clients.back());
    ASSERT_EQ(clients.back()->init(), 0);
    ASSERT_EQ(clients.back()->run(), 0);
  }
  for (const auto& client : clients) {
    ASSERT_EQ(client->disconnect(), 0);
  }
  manager_.exit();
  EXPECT_EQ(manager_.cleanups_running(), 0u);
  for (const auto& client : clients) {
    SCOPED_TRACE(client->get_instance_name());
    EXPECT_TRUE(client->wait_until_cleaned_up(0ms));
    EXPECT_EQ(client->tasks_waiting(), 0u);
  }
  std::size_t unloads = 0;
  for (const auto& flow : factory_.made()) {
    unloads += flow.type == 18 ? 1 : 0;
  }
  EXPECT_EQ(unloads, static_cast<std::size_t>(kClients));
  EXPECT_FALSE(has_line_ending(capture_, "not started in time; the stop goes on"));
  EXPECT_FALSE(has_line_ending(capture_, "did not end in time; the stop goes on"));
  clients.clear();
  EXPECT_TRUE(integration::release_cleanup_tasks(kClients, 10s));
}

// A disconnected client's clean-up, started on the starter, has ended the client's tasks and
// started the unload of its models when exit returns.
TEST_F(ConnectedClientManagerTest, ExitReturnsOnceAGoneClientIsCleanedUp) {
  manager_.init(client_type(ClientManagerType::NORMAL));
  manager_.run();
  auto made = manager_.create_client();
  ASSERT_TRUE(made && *made);
  auto client = std::dynamic_pointer_cast<ConnectedClient>(*made);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->init(), 0);
  ASSERT_EQ(client->run(), 0);
  ASSERT_EQ(client->disconnect(), 0);
  manager_.exit();
  EXPECT_EQ(manager_.cleanups_running(), 0u);
  EXPECT_TRUE(client->wait_until_cleaned_up(0ms));
  const auto flows = factory_.made();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows.front().type, 18);  // the unload of the client's models
  EXPECT_TRUE(integration::release_cleanup_tasks(1, 10s));
}

TEST(ClientManager, ProcessWideManager) {
  IConnectedClientManager* manager = get_client_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager, get_client_manager());
  EXPECT_EQ(manager->get_instance_name(), "ConnectedClientManager");
}

}  // namespace
}  // namespace vlt::zeu::proxy::client_manager
