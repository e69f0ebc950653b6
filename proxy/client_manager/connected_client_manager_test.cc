#include "proxy/client_manager/connected_client_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

bool has_line_ending(const logger::testing::LogFileCapture& capture, const std::string& end) {
  for (const auto& text : capture.texts()) {
    if (text.ends_with(end)) {
      return true;
    }
  }
  return false;
}

// Once the manager runs, a clean-up's start (which makes a thread) runs on the manager's starter,
// never on the thread that hands it in (the loop thread, whose connections wait meanwhile), in
// the order handed in. Exit starts what was handed in before it (within its bound), then waits
// until every clean-up has let go of its token; clean-ups handed in afterwards start at once on the
// caller.
TEST_F(ConnectedClientManagerTest, OnceRunCleanUpsStartOnTheStarterAndExitWaitsForThem) {
  manager_.run();
  const auto caller = std::this_thread::get_id();
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<CleanupToken> held;
  for (int i = 0; i < 20; ++i) {
    manager_.start_cleanup([&, i](CleanupToken token) {
      MutexLock lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      held.push_back(std::move(token));
    });
  }
  EXPECT_EQ(manager_.cleanups_running(), 20u);
  // The clean-ups end only once exit has begun (a clean-up handed in then starts at once on the
  // thread that hands it in): exit must wait for them.
  std::atomic<bool> released{false};
  std::atomic<bool> exit_begun{false};
  std::thread clean_ups([&] {
    const auto prober = std::this_thread::get_id();
    while (!exit_begun) {
      manager_.start_cleanup([&exit_begun, prober](CleanupToken) {
        if (std::this_thread::get_id() == prober) {
          exit_begun = true;
        }
      });
      std::this_thread::yield();
    }
    // Exit's join of the starter runs the starts handed in before it.
    std::vector<CleanupToken> tokens;
    while (tokens.size() < 20) {
      MutexLock lock(mu);
      for (auto& token : held) {
        tokens.push_back(std::move(token));
      }
      held.clear();
    }
    released = true;
    tokens.clear();
  });
  manager_.exit();
  EXPECT_TRUE(released) << "exit returned before every clean-up had ended";
  clean_ups.join();
  EXPECT_EQ(manager_.cleanups_running(), 0u);
  {
    MutexLock lock(mu);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) {
      expected[i] = i;
    }
    EXPECT_EQ(order, expected);
    for (const auto& thread : threads) {
      EXPECT_NE(thread, caller);
    }
  }
  bool at_once = false;
  manager_.start_cleanup([&](CleanupToken) { at_once = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(at_once) << "after exit a clean-up starts on the caller";
  EXPECT_EQ(manager_.cleanups_running(), 0u);
  EXPECT_FALSE(has_line_ending(capture_, "did not end in time; the stop goes on"));
}

// A clean-up that never ends does not hold the stop: exit gives up after its bound, with an
// error line that counts what did not end.
TEST_F(ConnectedClientManagerTest, ExitGivesUpOnACleanUpThatDoesNotEnd) {
  manager_.run();
  CleanupToken kept;
  manager_.start_cleanup([&](CleanupToken token) { kept = std::move(token); });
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

// A burst of disconnects can leave hundreds of clean-ups queued, each start slow (making a thread
// waits on the process's thread bookkeeping): exit still returns within its bound. What was not
// started by then is dropped, its token released, and counted in an error line.
TEST_F(ConnectedClientManagerTest, ExitEndsWithinItsBoundWhateverIsQueued) {
  manager_.run();
  std::atomic<int> started{0};
  constexpr int kQueued = 400;  // 20 s of starts one after another
  for (int i = 0; i < kQueued; ++i) {
    manager_.start_cleanup([&started](CleanupToken) {
      ++started;
      std::this_thread::sleep_for(50ms);
    });
  }
  const auto begun = std::chrono::steady_clock::now();
  manager_.exit();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, ConnectedClientManager::kCleanupsEndWait + 3s);
  EXPECT_LT(started, kQueued);
  EXPECT_EQ(manager_.cleanups_running(), 0u) << "a dropped start still holds its token";
  const std::string dropped = std::to_string(kQueued - started) +
                              " clean-ups of clients that went were not started in time; the "
                              "stop goes on";
  EXPECT_TRUE(has_line_ending(capture_, "ConnectedClientManager: " + dropped))
      << capture_.contents();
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
