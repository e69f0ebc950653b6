#include "client_lib/transporter/uv_transporter.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/inference/completion.h"
#include "client_lib/inference/inference.h"
#include "client_lib/session/connection_test_support.h"
#include "client_lib/transporter/connection_address.h"
#include "client_lib/transporter/uv_connector.h"
#include "common/logging/repeated_line.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using Kind = FakeProxyServer::Kind;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr Kind kKinds[] = {Kind::kSocketFile, Kind::kTcp};

const char* kind_name(Kind kind) { return kind == Kind::kTcp ? "tcp" : "socket file"; }

// Connects keep their full bounds; a test that expects the retry window to run out shortens it.
class UVTransporterTest : public ::testing::Test {
 protected:
  LiveTransporter transporter_;
};

TEST_F(UVTransporterTest, ConnectsOverBothKindsAndReadsAtOnce) {
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    FakeProxyServer server(kind, nullptr);
    auto session = open_session(*transporter_, server);
    ASSERT_TRUE(session);
    auto request = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
    ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS);
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].header.req_id, request->id());
    session->close();
    EXPECT_TRUE(server.wait_for_client_close(kTestWait));
  }
}

TEST_F(UVTransporterTest, UnknownKindIsRefusedWithoutAConnector) {
  const std::size_t before = transporter_->connector_count();
  const ConnectResult result =
      transporter_->connect(std::make_shared<Protocol>(Protocol{"127.0.0.1:1", 2}));
  EXPECT_FALSE(result.connected);
  EXPECT_FALSE(result.transceiver);
  EXPECT_EQ(transporter_->connector_count(), before);
}

TEST_F(UVTransporterTest, AddressesThatCannotBeReachedAsGivenAreRefusedBeforeAnyAttempt) {
  // A listener at a path of exactly 107 bytes: a longer path must not reach it by being cut.
  const std::string dir_part = "/tmp/oxa_fake_proxy_XXXXXX/";
  FakeProxyServer server(Kind::kSocketFile, nullptr, true,
                         std::string(kMaxSocketPathLength - dir_part.size(), 's'));
  ASSERT_EQ(server.path().size(), kMaxSocketPathLength);
  const std::string too_long = server.path() + std::string(150 - kMaxSocketPathLength, 'x');
  const Protocol cases[] = {
      {too_long, Protocol::kPipe},
      {"", Protocol::kPipe},
      {"localhost:" + std::to_string(server.port()), Protocol::kTcp},
      {"127.0.0.1:70000", Protocol::kTcp},
      {"127.0.0.1:0", Protocol::kTcp},
      {"127.0.0.1", Protocol::kTcp},
  };
  const std::size_t before = transporter_->connector_count();
  for (const Protocol& protocol : cases) {
    SCOPED_TRACE(protocol.address);
    const auto start = steady_clock::now();
    const ConnectResult result = transporter_->connect(std::make_shared<Protocol>(protocol));
    EXPECT_FALSE(result.connected);
    // No attempt: the answer comes before a single attempt could have run out.
    EXPECT_LT(steady_clock::now() - start, kConnectAttemptTimeout);
  }
  EXPECT_EQ(transporter_->connector_count(), before);
  EXPECT_EQ(server.connection_count(), 0);
}

TEST_F(UVTransporterTest, RefusedConnectsAreRetriedUntilTheWindowEnds) {
  // Every refused attempt writes its warning, here counted as the attempts.
  const logger::ScopedEveryLineAdmitted every_line;
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    concurrent::ScopedWaitScale quick(0.05);  // a 250 ms window, 5 ms between attempts
    FakeProxyServer server(kind, nullptr, /*listen_now=*/false);
    const std::size_t before = transporter_->connector_count();
    fakes::StderrCapture capture;
    const auto start = steady_clock::now();
    const ConnectResult result = transporter_->connect(protocol_of(server));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_FALSE(result.connected);
    EXPECT_GE(elapsed, concurrent::scaled_wait(kConnectRetryWindow));
    EXPECT_EQ(transporter_->connector_count(), before) << "a failed connect keeps no connector";
    // One warning per refused attempt; attempts come every few milliseconds here.
    const std::string text = capture.text();
    std::size_t warnings = 0;
    for (std::size_t at = 0;
         (at = text.find("connection failed, retrying..", at)) != std::string::npos; ++at) {
      ++warnings;
    }
    EXPECT_GE(warnings, 2U);
  }
}

// A refused attempt used to leave its handle behind for the next attempt, which then failed at
// once (TCP) or could not read (pipe); each attempt now has a handle of its own.
TEST_F(UVTransporterTest, AListenerThatStartsLaterIsReached) {
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    FakeProxyServer server(kind, nullptr, /*listen_now=*/false);
    fakes::StderrCapture capture;
    // The listener comes once an attempt was refused, well inside the 5 s window.
    std::thread late([&] {
      const auto deadline = steady_clock::now() + kTestWait;
      while (capture.text().find("connection failed, retrying..") == std::string::npos &&
             steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      server.listen();
    });
    auto session = open_session(*transporter_, server);
    late.join();
    ASSERT_TRUE(session);
    auto request = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
    ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS)
        << "the connection made by a later attempt reads";
    session->close();
  }
}

TEST_F(UVTransporterTest, OverlappingConnectsEachGetTheirOwnConnector) {
  FakeProxyServer pipe_server(Kind::kSocketFile, nullptr);
  FakeProxyServer tcp_server(Kind::kTcp, nullptr);
  const std::size_t before = transporter_->connector_count();
  constexpr int kPerKind = 4;
  std::vector<SessionPtr> sessions(2 * kPerKind);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kPerKind; ++i) {
    threads.emplace_back([&, i] {
      sessions[i] = open_session(*transporter_, i % 2 == 0 ? pipe_server : tcp_server);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(transporter_->connector_count(), before + 2 * kPerKind);
  for (auto& session : sessions) {
    ASSERT_TRUE(session);
    auto request = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
    ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS);
    session->close();
  }
  EXPECT_EQ(pipe_server.connection_count(), kPerKind);
  EXPECT_EQ(tcp_server.connection_count(), kPerKind);
}

// A process that opens and closes sessions (one per request, one per conversation) used to keep
// every connector for its whole life.
TEST_F(UVTransporterTest, ClosedSessionsLeaveNoConnectorBehind) {
  FakeProxyServer pipe_server(Kind::kSocketFile, nullptr);
  FakeProxyServer tcp_server(Kind::kTcp, nullptr);
  const std::size_t before = transporter_->connector_count();
  auto live = open_session(*transporter_, pipe_server);
  ASSERT_TRUE(live);
  for (int i = 0; i < 40; ++i) {
    auto session = open_session(*transporter_, i % 2 == 0 ? pipe_server : tcp_server);
    ASSERT_TRUE(session);
    session->close();
  }
  // The loop thread lets go of a closed connection's transceiver shortly after the close.
  const auto deadline = steady_clock::now() + kTestWait;
  while (transporter_->connector_count() > before + 1 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(transporter_->connector_count(), before + 1) << "only the open session's connector";
  live->close();
}

TEST(UVTransporterExit, ClosesEveryConnection) {
  FakeProxyServer server(Kind::kTcp, [](const FakeRequest&) { return FakeAction{}; });
  auto transporter = std::make_shared<UVTransporter>("test_transporter");
  transporter->init();
  ASSERT_EQ(transporter->run(), ZQ_SUCCESS);
  auto session = open_session(*transporter, server);
  ASSERT_TRUE(session);
  auto request = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
  ASSERT_TRUE(server.wait_for_requests(1, kTestWait));
  EXPECT_EQ(transporter->exit(), ZQ_SUCCESS);
  EXPECT_TRUE(server.wait_for_client_close(kTestWait));
  // Nothing can be sent any more: the request fails instead of waiting out its time.
  auto late = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
  ASSERT_EQ(session->send_request(late), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(late, 180000), ZQ_CONNECTION_ERROR);
  session->close();
}

// A transporter that goes away while sessions wait: every waiter ends at once with the statuses of
// a lost connection (a request 301; an inference waited for by itself 561, by the session's list
// 223), over both kinds of connection, instead of waiting out its time-out.
TEST(UVTransporterExit, WaitersEndAtOnceWithTheConnectionLossStatuses) {
  FakeProxyServer unix_server(Kind::kSocketFile, [](const FakeRequest&) { return FakeAction{}; });
  FakeProxyServer tcp_server(Kind::kTcp, [](const FakeRequest&) { return FakeAction{}; });
  auto transporter = std::make_shared<UVTransporter>("test_transporter");
  transporter->init();
  ASSERT_EQ(transporter->run(), ZQ_SUCCESS);
  struct Waiting {
    SessionPtr session;
    RequestPtr request;
    inference::InferencePtr inferred;
    zq_infer_request* handle = nullptr;
    std::future<int> request_wait;
    std::future<int> single_wait;
    std::future<int> list_wait;
  };
  std::vector<Waiting> waiting;
  for (FakeProxyServer* server : {&unix_server, &tcp_server}) {
    Waiting w;
    w.session = open_session(*transporter, *server);
    ASSERT_TRUE(w.session);
    w.request = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
    ASSERT_EQ(w.session->send_request(w.request), ZQ_SUCCESS);
    inference::Inference::Target target;
    target.owner = w.session;
    w.inferred = inference::Inference::create(target, 0);
    auto wire = make_test_request(protocol::PROXY_REQ_INFER);
    w.inferred->record().request_id = wire->id();
    w.inferred->set_wire_request(wire);
    ASSERT_EQ(w.session->send_request(wire), ZQ_SUCCESS);
    ASSERT_EQ(inference::add_inference(*w.session, w.inferred), ZQ_SUCCESS);
    w.handle = w.inferred->request();
    ASSERT_TRUE(server->wait_for_requests(2, kTestWait));
    Session& session = *w.session;
    w.request_wait = std::async(std::launch::async, [&session, request = w.request] {
      return session.wait_for_response(request, 180000);
    });
    w.single_wait = std::async(std::launch::async, [&session, handle = w.handle]() mutable {
      zq_infer_request* finished = nullptr;
      return inference::wait_on_single_infer(session, &handle, &finished);
    });
    const auto until = steady_clock::now() + kTestWait;
    while ((w.request->waiters() == 0 || wire->waiters() == 0) && steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_GT(w.request->waiters(), 0);
    ASSERT_GT(wire->waiters(), 0);
    w.list_wait = std::async(std::launch::async, [&session] {
      zq_infer_request* finished = nullptr;
      return inference::wait_on_internal_infer_list(session, 180000, &finished);
    });
    waiting.push_back(std::move(w));
  }
  EXPECT_EQ(transporter->exit(), ZQ_SUCCESS);
  for (Waiting& w : waiting) {
    ASSERT_EQ(w.request_wait.wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(w.request_wait.get(), ZQ_CONNECTION_ERROR);
    ASSERT_EQ(w.single_wait.wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(w.single_wait.get(), inference::kInferNoResponse);
    ASSERT_EQ(w.list_wait.wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(w.list_wait.get(), ZQ_SESSION_INVALID_HANDLE);
    EXPECT_TRUE(w.session->is_disconnected());
    EXPECT_EQ(inference::release_inference(*w.session, w.inferred), ZQ_SUCCESS);
    w.session->close();
  }
  EXPECT_TRUE(unix_server.wait_for_client_close(kTestWait));
  EXPECT_TRUE(tcp_server.wait_for_client_close(kTestWait));
}

}  // namespace
}  // namespace vlt::zeu::client_lib
