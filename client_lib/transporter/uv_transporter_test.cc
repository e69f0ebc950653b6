#include "client_lib/transporter/uv_transporter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <oxa/zq_status.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/inference/completion.h"
#include "client_lib/inference/inference.h"
#include "client_lib/session/connection_test_support.h"
#include "client_lib/transporter/connection_address.h"
#include "client_lib/transporter/tcp_liveness.h"
#include "client_lib/transporter/uv_connector.h"
#include "common/base/mutex.h"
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

// The library's socket option calls while a test steers them (ScopedSocketOptionCall): each call
// is recorded, and the one option the kernel is to refuse fails with ENOPROTOOPT.
struct OptionCall {
  int level = -1;
  int name = -1;
  int value = 0;
};
Mutex g_options_mutex;
std::vector<OptionCall> g_option_calls GUARDED_BY(g_options_mutex);
OptionCall g_refused_option GUARDED_BY(g_options_mutex);

int steered_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  {
    MutexLock lock(g_options_mutex);
    g_option_calls.push_back({level, name, *static_cast<const int*>(value)});
    if (level == g_refused_option.level && name == g_refused_option.name) {
      errno = ENOPROTOOPT;
      return -1;
    }
  }
  return ::setsockopt(fd, level, name, value, length);
}

std::vector<OptionCall> option_calls() {
  MutexLock lock(g_options_mutex);
  return g_option_calls;
}

// Waits up to kTestWait until `condition` holds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto until = steady_clock::now() + kTestWait;
  while (!condition()) {
    if (steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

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

// A socket option the kernel refuses leaves the connection as a connector without options makes
// it: kept and answering, the refused option named in a line, and left to the kernel's own limits
// with its window unwatched, so that the user time-out is never touched while the service keeps
// the window shut. With every option set, the window watch clears it then.
TEST_F(UVTransporterTest, ASocketOptionTheKernelRefusesLeavesTheConnectionToTheKernelsLimits) {
  const logger::ScopedEveryLineAdmitted every_line;
  const ScopedSocketOptionCall steered(&steered_setsockopt);
  const struct {
    const char* option;
    OptionCall refused;
  } kCases[] = {
      {"none refused", {}},
      {"SO_KEEPALIVE", {SOL_SOCKET, SO_KEEPALIVE}},
      {"TCP_KEEPIDLE", {IPPROTO_TCP, TCP_KEEPIDLE}},
      {"TCP_KEEPINTVL", {IPPROTO_TCP, TCP_KEEPINTVL}},
      {"TCP_KEEPCNT", {IPPROTO_TCP, TCP_KEEPCNT}},
      {"TCP_USER_TIMEOUT", {IPPROTO_TCP, TCP_USER_TIMEOUT}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    const bool refusing = c.refused.level >= 0;
    {
      MutexLock lock(g_options_mutex);
      g_option_calls.clear();
      g_refused_option = c.refused;
    }
    // The first echo holds the service's reader until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    FakeProxyServer server(Kind::kTcp, [released, holding](const FakeRequest& request) {
      if (!holding->exchange(true)) {
        (void)released.wait_for(kTestWait);
      }
      return fakes::default_action(request);
    });
    fakes::StderrCapture capture;
    SessionPtr session;
    milliseconds window_check{};
    {
      // The window watch looks every 100 ms (a user time-out of 1.2 s).
      const concurrent::ScopedWaitScale short_times(0.02);
      window_check = tcp_liveness_times().window_check;
      session = open_session(*transporter_, server);
    }
    ASSERT_TRUE(session) << "the connection was given up";
    const std::string text = capture.text();
    EXPECT_EQ(text.find(std::string("the kernel refused the socket option ") + c.option) !=
                  std::string::npos,
              refusing)
        << text;
    const std::size_t set_by_connect = option_calls().size();
    auto held = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
    ASSERT_EQ(session->send_request(held), ZQ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return holding->load(); }));
    // Fills the service's socket and the client's: the service's window stays shut.
    auto large = make_test_request(protocol::PROXY_REQ_UTILS_ECHO, 0,
                                   std::vector<uint8_t>(std::size_t{16} << 20, 7));
    ASSERT_EQ(session->send_request(large), ZQ_SUCCESS);
    EXPECT_TRUE(eventually([&] { return server.unread_bytes() > (std::size_t{64} << 10); }))
        << "the window was never shut";
    if (refusing) {
      // Expected to run out: a watch would have looked five times.
      std::this_thread::sleep_for(window_check * 5);
      EXPECT_EQ(option_calls().size(), set_by_connect) << "the window watch ran";
    } else {
      EXPECT_TRUE(eventually([] {
        const auto calls = option_calls();
        return std::any_of(calls.begin(), calls.end(), [](const OptionCall& call) {
          return call.name == TCP_USER_TIMEOUT && call.value == 0;
        });
      })) << "the window watch did not clear the user time-out";
    }
    release.set_value();
    EXPECT_EQ(session->wait_for_response(held, 180000), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(large, 180000), ZQ_SUCCESS);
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
