#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/session/connection_test_support.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/transporter/connection_address.h"
#include "client_lib/transporter/uv_transporter.h"
#include "common/logging/repeated_line.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using Kind = FakeProxyServer::Kind;
using std::chrono::steady_clock;

zq_session* const kUntouched = reinterpret_cast<zq_session*>(0x77);

int create(const FakeProxyServer& server, zq_session** session) {
  if (server.kind() == Kind::kTcp) {
    return zq_session_create_via_tcp_ipv4_socket(server.host().c_str(), server.port(), session);
  }
  return zq_session_create_via_unix_socket(server.path().c_str(), session);
}

// Over a socket file and over TCP, calls `round` `rounds` times, each time with the kind's fake
// service, a new session to it and the round's number n (the service has had n + 1 connections);
// stops at the first failure.
void in_rounds(int rounds, const std::function<void(FakeProxyServer&, zq_session*, int)>& round) {
  for (const Kind kind : {Kind::kSocketFile, Kind::kTcp}) {
    SCOPED_TRACE(kind == Kind::kTcp ? "tcp" : "socket file");
    FakeProxyServer server(kind, nullptr);
    for (int n = 0; n < rounds && !::testing::Test::HasFailure(); ++n) {
      SCOPED_TRACE("round " + std::to_string(n));
      zq_session* session = nullptr;
      ASSERT_EQ(create(server, &session), ZQ_SUCCESS);
      round(server, session, n);
    }
  }
}

// The library's waits keep their full length: only a test that expects one to run out shortens
// it, around that wait alone.
class ZqSessionApi : public ::testing::Test {};

TEST_F(ZqSessionApi, RequiredPointersAreCheckedFirst) {
  zq_session* session = nullptr;
  zq_version_record* records = nullptr;
  uint8_t count = 0;
  int option = 0;
  const zq_session* const garbage = kUntouched;  // never looked at: 202 comes first
  auto* any = const_cast<zq_session*>(garbage);
  EXPECT_EQ(zq_session_create_via_named_pipe(nullptr, &session), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_named_pipe("/tmp/x", nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_unix_socket(nullptr, &session), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_unix_socket("/tmp/x", nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_unix_socket_with_options(nullptr, &session, &option),
            ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_unix_socket_with_options("/tmp/x", nullptr, &option),
            ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_tcp_ipv4_socket(nullptr, 1, &session), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_tcp_ipv4_socket("127.0.0.1", 1, nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_create_via_tcp_ipv4_socket_with_options(nullptr, 1, &session, nullptr),
            ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_session_close(nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_retrieve_version_details(nullptr, &records, &count), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_retrieve_version_details(any, &records, nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_retrieve_version_details(any, nullptr, &count), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_exchange_current_version_details(nullptr, &records, &count), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_exchange_current_version_details(any, &records, nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_free_version_details(nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(session, nullptr);
  // A handle that was never handed out.
  EXPECT_EQ(zq_session_close(any), ZQ_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zq_retrieve_version_details(any, &records, &count), ZQ_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zq_exchange_current_version_details(any, &records, &count), ZQ_SESSION_INVALID_HANDLE);
}

TEST_F(ZqSessionApi, EveryCreationFunctionConnectsValidatesAndCloses) {
  FakeProxyServer pipe(Kind::kSocketFile, nullptr);
  FakeProxyServer tcp(Kind::kTcp, nullptr);
  int option = 9;
  const std::string path = pipe.path();
  const std::string host = tcp.host();
  const struct {
    const char* name;
    std::function<int(zq_session**)> create;
    FakeProxyServer* server;
  } cases[] = {
      {"named pipe",
       [&](zq_session** s) { return zq_session_create_via_named_pipe(path.c_str(), s); }, &pipe},
      {"unix socket",
       [&](zq_session** s) { return zq_session_create_via_unix_socket(path.c_str(), s); }, &pipe},
      {"unix socket with options",
       [&](zq_session** s) {
         return zq_session_create_via_unix_socket_with_options(path.c_str(), s, &option);
       },
       &pipe},
      {"tcp",
       [&](zq_session** s) {
         return zq_session_create_via_tcp_ipv4_socket(host.c_str(), tcp.port(), s);
       },
       &tcp},
      {"tcp with options",
       [&](zq_session** s) {
         return zq_session_create_via_tcp_ipv4_socket_with_options(host.c_str(), tcp.port(), s,
                                                                   nullptr);
       },
       &tcp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.server->requests().size();
    zq_session* session = nullptr;
    ASSERT_EQ(c.create(&session), ZQ_SUCCESS);
    ASSERT_NE(session, nullptr);
    const auto requests = c.server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const FakeRequest& validation = requests.back();
    EXPECT_EQ(validation.header.req_type, protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE);
    EXPECT_EQ(uint64_t{validation.header.payload_size}, 4U);  // a packed field: copied
    EXPECT_EQ(validation.payload, (std::vector<uint8_t>{1, 1, 0, 1}));
    EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
  }
  EXPECT_TRUE(pipe.wait_for_client_close(kTestWait));
  EXPECT_TRUE(tcp.wait_for_client_close(kTestWait));
}

// Eight threads close one live handle at once, over a socket file and TCP, again and again: the
// close that takes the handle answers 0 and every other one 223, as a closed handle answers. Two
// of them used to answer 0, both having found the session before either had closed it.
TEST_F(ZqSessionApi, OfConcurrentClosesOfOneHandleExactlyOneAnswers0) {
  constexpr int kThreads = 8;
  in_rounds(10, [](FakeProxyServer&, zq_session* session, int) {
    // The threads spin until all are there, so that their closes start within microseconds.
    std::atomic<int> arrived{0};
    std::vector<std::future<int>> closes;
    for (int t = 0; t < kThreads; ++t) {
      closes.push_back(std::async(std::launch::async, [&arrived, session] {
        arrived.fetch_add(1);
        while (arrived.load() < kThreads) {
          std::this_thread::yield();
        }
        return zq_session_close(session);
      }));
    }
    int succeeded = 0;
    for (auto& close : closes) {
      const int status = close.get();
      EXPECT_TRUE(status == ZQ_SUCCESS || status == ZQ_SESSION_INVALID_HANDLE) << status;
      succeeded += status == ZQ_SUCCESS ? 1 : 0;
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
  });
}

// Sessions whose connection the service drops, over a socket file and TCP, closed as soon as the
// library has noticed the loss, again and again: the close answers 223 once the session's clean-up
// has ended (the session is gone), wherever the clean-up was when the close came. It used to
// answer at once, leaving the clean-up to run on, past the end of the process if that came next.
TEST_F(ZqSessionApi, ACloseOfALostSessionAnswersOnceItsCleanUpHasEnded) {
  in_rounds(50, [](FakeProxyServer& server, zq_session* session, int round) {
    const std::weak_ptr<Session> held = get_session_registry().get_session(session);
    ASSERT_FALSE(held.expired());
    ASSERT_TRUE(server.wait_for_connections(round + 1, kTestWait));  // accepted: it can be dropped
    server.drop_connections();
    const auto deadline = steady_clock::now() + kTestWait;
    while (get_session_registry().get_session(session) && steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
    EXPECT_TRUE(held.expired()) << "the close answered while the clean-up still ran";
  });
}

// The memory maps of this process: each thread stack not yet let go of adds two (the stack and its
// guard page).
std::size_t memory_map_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    ++count;
  }
  return count;
}

// Lost handles that the caller never closes, fifty at a time, their connections all dropped
// at once as when the service vanishes: once their clean-ups have ended, the registry's next call
// has joined every one of their threads, so the process's memory maps do not grow with them, and
// each handle still answers 223 until its close. A finished clean-up's thread used to stay until
// the handle's close: two maps and 8 MiB of address space each, until the process ran out of maps.
TEST_F(ZqSessionApi, LostHandlesNeverClosedKeepNoThreadOfTheirCleanUps) {
  constexpr int kHandles = 50;
  constexpr int kRounds = 4;
  // The first rounds make what the process keeps for later ones: the C library's spare stacks and,
  // under a sanitizer, its own records of threads, which it reuses only after a while.
  constexpr int kWarmUpRounds = 2;
  auto& registry = get_session_registry();
  std::vector<zq_session*> lost;
  std::size_t maps_after_warm_up = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // The fake service's own threads are joined when it goes, before the maps are counted.
      FakeProxyServer server(Kind::kSocketFile, nullptr);
      std::vector<std::weak_ptr<Session>> held;
      for (int i = 0; i < kHandles; ++i) {
        zq_session* session = nullptr;
        ASSERT_EQ(create(server, &session), ZQ_SUCCESS);
        lost.push_back(session);
        held.push_back(registry.get_session(session));
      }
      ASSERT_TRUE(server.wait_for_connections(kHandles, kTestWait));
      server.drop_connections();
      // A session goes at the end of its clean-up's body, which has made its end known before.
      const auto deadline = steady_clock::now() + kTestWait;
      for (const auto& session : held) {
        while (!session.expired() && steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        ASSERT_TRUE(session.expired()) << "a clean-up did not end";
      }
    }
    zq_version_record* records = nullptr;
    uint8_t count = 0;
    EXPECT_EQ(zq_retrieve_version_details(lost.back(), &records, &count),
              ZQ_SESSION_INVALID_HANDLE);
    EXPECT_EQ(registry.unjoined_cleanups(), 0U);
    if (round < kWarmUpRounds) {
      maps_after_warm_up = memory_map_count();
      continue;
    }
    // Two maps a handle before; under the sanitizers up to 15 maps came in a round without them.
    EXPECT_LT(memory_map_count(), maps_after_warm_up + kHandles);
  }
  for (zq_session* session : lost) {
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
  }
  for (zq_session* session : lost) {
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);  // freed: still 223
  }
  EXPECT_EQ(registry.unjoined_cleanups(), 0U);
}

// A rejected session's handle used to dangle and could match a later session. Each rejection
// writes the line it is known by: a wait that runs out says so, a connection closed before the
// answer says that instead.
TEST_F(ZqSessionApi, ARejectedClientGets223AndItsHandleNeverAnswers) {
  const logger::ScopedEveryLineAdmitted every_line;
  const struct {
    const char* what;
    fakes::FakeScript script;
    bool times_out;  // the validation's 180 s wait runs out: shortened to 360 ms
    const char* line;
  } cases[] = {
      {"version not supported",
       [](const FakeRequest& r) { return fakes::default_action(r, ZQ_CLIENT_VERSION_MISMATCH); },
       false, "client version is not compatibale with proxy"},
      {"another status", [](const FakeRequest& r) { return fakes::default_action(r, 504); }, false,
       "response failed"},
      {"no answer", [](const FakeRequest&) { return FakeAction{}; }, true,
       "wait for client version validation request has timedout"},
      {"connection closed",
       [](const FakeRequest&) {
         return FakeAction{{}, true};
       },
       false, "the connection was closed or reset before the version answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProxyServer rejecting(Kind::kSocketFile, c.script);
    FakeProxyServer accepting(Kind::kTcp, nullptr);
    zq_session* rejected = nullptr;
    {
      concurrent::ScopedWaitScale scale(c.times_out ? 0.002 : 1.0);
      fakes::StderrCapture capture;
      EXPECT_EQ(create(rejecting, &rejected), ZQ_SESSION_INVALID_HANDLE);
      const std::string text = capture.text();
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    ASSERT_NE(rejected, nullptr) << "the caller's variable keeps what creation wrote";
    EXPECT_TRUE(rejecting.wait_for_client_close(kTestWait));
    zq_session* good = nullptr;
    ASSERT_EQ(create(accepting, &good), ZQ_SUCCESS);
    EXPECT_NE(good, rejected);
    zq_version_record* records = nullptr;
    uint8_t count = 0;
    EXPECT_EQ(zq_retrieve_version_details(rejected, &records, &count), ZQ_SESSION_INVALID_HANDLE);
    EXPECT_EQ(zq_session_close(rejected), ZQ_SESSION_INVALID_HANDLE);
    EXPECT_EQ(zq_session_close(good), ZQ_SUCCESS);
  }
}

// Such an address can never be connected to: the creation answers at once, without the retries
// that a service not listening (yet) gets.
TEST_F(ZqSessionApi, AddressesThatCannotBeUsedAsGivenGive223WithoutAConnection) {
  const std::string dir_part = "/tmp/oxa_fake_proxy_XXXXXX/";
  FakeProxyServer pipe(Kind::kSocketFile, nullptr, true,
                       std::string(kMaxSocketPathLength - dir_part.size(), 'p'));
  FakeProxyServer tcp(Kind::kTcp, nullptr);
  const std::string long_path = pipe.path() + std::string(43, 'q');  // 150 characters
  const struct {
    const char* what;
    std::function<int(zq_session**)> create;
  } cases[] = {
      {"150-character path",
       [&](zq_session** s) { return zq_session_create_via_unix_socket(long_path.c_str(), s); }},
      {"empty path", [&](zq_session** s) { return zq_session_create_via_named_pipe("", s); }},
      {"host name",
       [&](zq_session** s) {
         return zq_session_create_via_tcp_ipv4_socket("localhost", tcp.port(), s);
       }},
      {"port 70000",
       [&](zq_session** s) {
         return zq_session_create_via_tcp_ipv4_socket("127.0.0.1", 70000, s);
       }},
      {"port 70000 wrapping onto the listener",
       [&](zq_session** s) {
         return zq_session_create_via_tcp_ipv4_socket("127.0.0.1", tcp.port() + 65536, s);
       }},
      {"negative port",
       [&](zq_session** s) { return zq_session_create_via_tcp_ipv4_socket("127.0.0.1", -1, s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zq_session* session = kUntouched;
    const auto start = steady_clock::now();
    EXPECT_EQ(c.create(&session), ZQ_SESSION_INVALID_HANDLE);
    EXPECT_LT(steady_clock::now() - start, kConnectRetryWindow);
    EXPECT_EQ(session, kUntouched);
  }
  EXPECT_EQ(pipe.connection_count(), 0);
  EXPECT_EQ(tcp.connection_count(), 0);
}

std::vector<uint8_t> version_list(const std::vector<protocol::VersionRecord>& records) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(protocol::encode_version_list(records, &bytes), ZQ_SUCCESS);
  return bytes;
}

class ZqVersions : public ZqSessionApi {
 protected:
  void SetUp() override { ASSERT_EQ(create(server_, &session_), ZQ_SUCCESS); }
  void TearDown() override { zq_session_close(session_); }
  void answer(FakeAction action) {
    MutexLock lock(mutex_);
    action_ = std::move(action);
  }

  Mutex mutex_;
  FakeAction action_ GUARDED_BY(mutex_);
  FakeProxyServer server_{
      Kind::kSocketFile, [this](const FakeRequest& request) {
        if (request.header.req_type == protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE) {
          return fakes::default_action(request);
        }
        MutexLock lock(mutex_);
        return action_;
      }};
  zq_session* session_ = nullptr;
};

TEST_F(ZqVersions, BothFunctionsHandOverTheServicesList) {
  FakeReply reply;
  reply.payload = version_list({{5, {1, 1, 0, 1}}, {0, {1, 2, 3, 4}}});
  answer(FakeAction{{reply}, false});
  for (const bool exchange : {false, true}) {
    SCOPED_TRACE(exchange);
    zq_version_record* records = nullptr;
    uint8_t count = 0;
    const int rc = exchange ? zq_exchange_current_version_details(session_, &records, &count)
                            : zq_retrieve_version_details(session_, &records, &count);
    ASSERT_EQ(rc, ZQ_SUCCESS);
    ASSERT_EQ(count, 2);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records[0].product_id, 5U);
    EXPECT_EQ(std::vector<uint8_t>(records[0].version, records[0].version + 4),
              (std::vector<uint8_t>{1, 1, 0, 1}));
    EXPECT_EQ(records[1].product_id, 0U);
    EXPECT_EQ(records[1].version[3], 4);
    EXPECT_EQ(zq_free_version_details(records), ZQ_SUCCESS);
    const FakeRequest sent = server_.requests().back();
    EXPECT_EQ(sent.header.req_type,
              exchange ? protocol::PROXY_REQ_VERSION_EXCHANGE : protocol::PROXY_REQ_VERSION_GET);
    const std::vector<uint8_t> expected =
        exchange ? std::vector<uint8_t>{1, 1, 0, 1} : std::vector<uint8_t>{};
    EXPECT_EQ(sent.payload, expected);
  }
}

TEST_F(ZqVersions, AnEmptyListIsStillAnArrayToFree) {
  FakeReply reply;
  reply.payload = {0};
  answer(FakeAction{{reply}, false});
  zq_version_record* records = nullptr;
  uint8_t count = 9;
  ASSERT_EQ(zq_retrieve_version_details(session_, &records, &count), ZQ_SUCCESS);
  EXPECT_EQ(count, 0);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(zq_free_version_details(records), ZQ_SUCCESS);
}

TEST_F(ZqVersions, FailuresLeaveTheOutputsAlone) {
  FakeReply error_status;
  error_status.status = ZQ_ENDPOINT_NOT_REACHABLE;
  FakeReply no_payload;
  FakeReply short_list;
  short_list.payload = {3, 1, 0, 0, 0, 1, 1, 1, 1};  // three records announced, one sent
  FakeReply too_long;                                // more than a version list can hold
  too_long.payload = std::vector<uint8_t>(1 + 255 * 8 + 1, 0);
  const struct {
    const char* what;
    FakeAction action;
    int expected;
  } cases[] = {
      {"error status", {{error_status}, false}, ZQ_ENDPOINT_NOT_REACHABLE},
      {"no payload", {{no_payload}, false}, ZQ_INTERNAL_ERROR},
      {"short list", {{short_list}, false}, ZQ_INTERNAL_ERROR},
      {"no answer", {{}, false}, ZQ_REQUEST_TIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.action);
    // 180 s become 360 ms where the time-out is the expected end.
    concurrent::ScopedWaitScale scale(c.expected == ZQ_REQUEST_TIMEDOUT ? 0.002 : 1.0);
    auto* records = reinterpret_cast<zq_version_record*>(0x55);
    uint8_t count = 77;
    EXPECT_EQ(zq_retrieve_version_details(session_, &records, &count), c.expected);
    EXPECT_EQ(records, reinterpret_cast<zq_version_record*>(0x55));
    EXPECT_NE(count, 0);
  }
  // An answer larger than any version list is dropped: this call fails with 561, the session
  // goes on and the next answer is read.
  answer(FakeAction{{too_long}, false});
  zq_version_record* records = nullptr;
  uint8_t count = 0;
  EXPECT_EQ(zq_retrieve_version_details(session_, &records, &count), 561);
  EXPECT_EQ(records, nullptr);
  answer(FakeAction{{error_status}, false});
  EXPECT_EQ(zq_retrieve_version_details(session_, &records, &count), ZQ_ENDPOINT_NOT_REACHABLE);
}

TEST_F(ZqVersions, ALostConnectionEndsTheWaitAtOnce) {
  answer(FakeAction{{}, true});
  zq_version_record* records = nullptr;
  uint8_t count = 0;
  const auto start = steady_clock::now();
  EXPECT_EQ(zq_exchange_current_version_details(session_, &records, &count), ZQ_CONNECTION_ERROR);
  EXPECT_LT(steady_clock::now() - start, kTestWait);
  // The lost session is gone from the registry.
  const auto deadline = steady_clock::now() + kTestWait;
  while (get_session_registry().get_session(session_) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(zq_retrieve_version_details(session_, &records, &count), ZQ_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zq_session_close(session_), ZQ_SESSION_INVALID_HANDLE);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
