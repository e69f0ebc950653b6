/*
 * Tests the process-wide session registry from get_session_registry(): it looks up null and
 * unknown handles, draws request ids from several threads, creates sessions against fake proxy
 * servers over TCP and socket files, and removes sessions that are closed or whose connection
 * drops. Every test shares the one registry and its transporter. Counts are therefore compared
 * before and after each step rather than against fixed values, and each test closes the handles it
 * opened. Sessions are closed through the public zq_session_close call, while conn_of builds each
 * connection description from a fake server.
 */
#include "client_lib/session/session_registry.h"

#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "client_lib/session/connection_test_support.h"
#include "client_lib/transporter/uv_transporter.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using Kind = FakeProxyServer::Kind;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Copies the fake server's protocol kind and address into a fresh connection description, with the
// third field left zero.
std::shared_ptr<zq_conn> conn_of(const FakeProxyServer& server) {
  const auto protocol = protocol_of(server);
  return std::make_shared<zq_conn>(zq_conn{protocol->kind, protocol->address, 0});
}

TEST(SessionRegistry, NullAndUnknownHandlesFindNothing) {
  auto& registry = get_session_registry();
  EXPECT_FALSE(registry.get_session(nullptr));
  // A made-up address stands for a handle the registry never issued.
  EXPECT_FALSE(registry.get_session(reinterpret_cast<zq_session*>(0x1000)));
  EXPECT_EQ(registry.free_session_handle(nullptr), ZQ_SESSION_INVALID_HANDLE);
  // Deleting an id that no session has reports success, unlike freeing a null handle.
  EXPECT_EQ(registry.delete_session(12345), ZQ_SUCCESS);
}

TEST(SessionRegistry, RequestIdsAreUniqueAcrossThreads) {
  auto& registry = get_session_registry();
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(registry.next_request_id());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<uint64_t> all;
  for (const auto& list : ids) {
    all.insert(list.begin(), list.end());
  }
  // A duplicate id anywhere collapses in the set and leaves fewer than 4 × 1000 = 4000 entries.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The registry used to hold its lock through a connect of up to 10 s, stalling every lookup and
// every other creation of the process.
TEST(SessionRegistry, ASlowConnectHoldsUpNoOtherSession) {
  // The slow connect's retry window keeps its full 5 s: the other creation must end inside it.
  auto& registry = get_session_registry();
  FakeProxyServer live(Kind::kTcp, nullptr);
  // This server is not listening, so a connect to it keeps retrying until its retry window ends
  // and then fails.
  FakeProxyServer absent(Kind::kSocketFile, nullptr, /*listen_now=*/false);

  zq_session* existing = nullptr;
  ASSERT_TRUE(registry.create_session(conn_of(live), &existing));

  auto transporter = std::dynamic_pointer_cast<UVTransporter>(registry.transporter());
  ASSERT_TRUE(transporter);
  // Counted before the slow creation starts, so a rise in the count shows that its connector was
  // made.
  const std::size_t connectors = transporter->connector_count();
  zq_session* slow_handle = nullptr;
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    EXPECT_FALSE(registry.create_session(conn_of(absent), &slow_handle));
    slow_done = true;
  });
  // The slow creation is inside its connect once its connector exists.
  const auto deadline = steady_clock::now() + kTestWait;
  // Polls every millisecond, for at most kTestWait, until the slow creation's connector appears.
  while (transporter->connector_count() == connectors && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_GT(transporter->connector_count(), connectors);
  // Timing starts only once the slow connect is under way, so the lookup and the second creation
  // are measured while it is still pending.
  const auto start = steady_clock::now();
  EXPECT_TRUE(registry.get_session(existing));
  zq_session* other = nullptr;
  auto made = registry.create_session(conn_of(live), &other);
  const auto elapsed = steady_clock::now() - start;
  EXPECT_TRUE(made);
  EXPECT_FALSE(slow_done.load()) << "the slow connect is still going on";
  EXPECT_LT(elapsed, concurrent::scaled_wait(kConnectRetryWindow));
  slow.join();
  EXPECT_EQ(slow_handle, nullptr) << "a failed connection leaves the handle untouched";
  EXPECT_EQ(zq_session_close(existing), ZQ_SUCCESS);
  EXPECT_EQ(zq_session_close(other), ZQ_SUCCESS);
}

TEST(SessionRegistry, OneTransporterServesEverySessionAndEachConnectGetsAConnector) {
  auto& registry = get_session_registry();
  FakeProxyServer server(Kind::kSocketFile, nullptr);
  zq_session* first = nullptr;
  ASSERT_TRUE(registry.create_session(conn_of(server), &first));
  auto transporter = std::dynamic_pointer_cast<UVTransporter>(registry.transporter());
  ASSERT_TRUE(transporter);
  const std::size_t connectors = transporter->connector_count();
  constexpr int kThreads = 4;
  std::vector<zq_session*> handles(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The returned session is ignored; each handle is checked by closing it below.
    threads.emplace_back([&, i] { registry.create_session(conn_of(server), &handles[i]); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Compares shared pointers: the same transporter object serves before and after the four
  // creations.
  EXPECT_EQ(registry.transporter(), transporter);
  EXPECT_EQ(transporter->connector_count(), connectors + kThreads);
  for (zq_session* handle : handles) {
    EXPECT_EQ(zq_session_close(handle), ZQ_SUCCESS);
  }
  EXPECT_EQ(zq_session_close(first), ZQ_SUCCESS);
}

// A freed handle could be handed out again and then match a new session.
TEST(SessionRegistry, HandlesAreNeverReused) {
  auto& registry = get_session_registry();
  FakeProxyServer server(Kind::kSocketFile, nullptr);
  std::set<zq_session*> seen;
  std::vector<zq_session*> closed;
  // Twenty create-and-close rounds; if a handle value came back, insert would return false.
  for (int i = 0; i < 20; ++i) {
    zq_session* handle = nullptr;
    ASSERT_TRUE(registry.create_session(conn_of(server), &handle));
    EXPECT_TRUE(seen.insert(handle).second);
    ASSERT_EQ(zq_session_close(handle), ZQ_SUCCESS);
    closed.push_back(handle);
  }
  zq_session* live = nullptr;
  // Created after all twenty are closed, so a reused handle value would now match this live
  // session.
  ASSERT_TRUE(registry.create_session(conn_of(server), &live));
  for (zq_session* handle : closed) {
    EXPECT_FALSE(registry.get_session(handle));
    // A second close of the same handle is reported as an invalid handle, not as success.
    EXPECT_EQ(zq_session_close(handle), ZQ_SESSION_INVALID_HANDLE);
  }
  EXPECT_TRUE(registry.get_session(live));
  EXPECT_EQ(zq_session_close(live), ZQ_SUCCESS);
}

TEST(SessionRegistry, ALostConnectionUnregistersItsSession) {
  auto& registry = get_session_registry();
  FakeProxyServer server(Kind::kTcp, nullptr);
  zq_session* handle = nullptr;
  auto session = registry.create_session(conn_of(server), &handle);
  ASSERT_TRUE(session);
  // Read after creation, so the drop must lower the count by exactly one.
  const uint32_t before = registry.session_count();
  ASSERT_TRUE(server.wait_for_connections(1, kTestWait));  // accepted, so that it can be dropped
  server.drop_connections();
  // Waiting for closed() to become ready puts the lookups below after the session's teardown.
  ASSERT_EQ(session->closed().wait_for(kTestWait), std::future_status::ready);
  EXPECT_FALSE(registry.get_session(handle));
  EXPECT_EQ(registry.session_count(), before - 1);
  EXPECT_EQ(zq_session_close(handle), ZQ_SESSION_INVALID_HANDLE);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
