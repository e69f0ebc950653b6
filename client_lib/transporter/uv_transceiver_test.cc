#include "client_lib/transporter/uv_transceiver.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/session/connection_test_support.h"
#include "client_lib/transporter/oxa_payload.h"
#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"
#include "client_lib/transporter/trace_dump.h"
#include "testing/process_descriptors.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using Kind = FakeProxyServer::Kind;
using std::chrono::milliseconds;

constexpr uint16_t kEcho = protocol::PROXY_REQ_UTILS_ECHO;

// The bytes a response payload brought (a vector payload or registered pieces, concatenated).
std::vector<uint8_t> payload_bytes(const RequestPtr& request) {
  std::vector<uint8_t> bytes;
  if (auto payload = request->response_payload()) {
    const auto pieces = payload->get_buffers();
    for (const auto& piece : *pieces) {
      const auto* base = static_cast<const uint8_t*>(piece->address);
      bytes.insert(bytes.end(), base, base + piece->size);
    }
  }
  return bytes;
}

// Answers each request by a reply chosen by the request's echo value (offset 32).
class ScriptedServer {
 public:
  explicit ScriptedServer(Kind kind = Kind::kSocketFile)
      : server_(kind, [this](const FakeRequest& request) { return act(request); }) {}

  void on(uint64_t msg, FakeAction action) {
    MutexLock lock(mutex_);
    actions_[msg] = std::move(action);
  }
  FakeProxyServer& server() { return server_; }

 private:
  FakeAction act(const FakeRequest& request) {
    MutexLock lock(mutex_);
    if (auto it = actions_.find(request.header.u.echo.msg); it != actions_.end()) {
      return it->second;
    }
    return FakeAction{{FakeReply{}}, false};
  }
  Mutex mutex_;
  std::map<uint64_t, FakeAction> actions_ GUARDED_BY(mutex_);
  FakeProxyServer server_;
};

RequestPtr echo_request(uint64_t msg, uint64_t max_response_payload = 0) {
  auto request = make_test_request(kEcho, max_response_payload);
  request->request_header()->u.echo.msg = msg;
  return request;
}

class UVTransceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_session(*transporter_, scripted_.server());
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    if (session_) {
      session_->close();
    }
  }
  int exchange(const RequestPtr& request, uint32_t timeout_ms = 180000) {
    EXPECT_EQ(session_->send_request(request), ZQ_SUCCESS);
    return session_->wait_for_response(request, timeout_ms);
  }

  LiveTransporter transporter_;
  ScriptedServer scripted_;
  SessionPtr session_;
};

TEST_F(UVTransceiverTest, ResponseWithoutPayloadCompletesRightAfterItsHeader) {
  FakeReply reply;
  reply.status = 504;
  reply.fields = {0x11, 0x22};
  scripted_.on(1, FakeAction{{reply}, false});
  auto request = echo_request(1);
  EXPECT_EQ(exchange(request), 504) << "a non-zero status reaches the caller unchanged";
  ASSERT_TRUE(request->response_header());
  EXPECT_EQ(request->response_header()->resp_id, request->id());
  EXPECT_EQ(request->response_header()->u.raw[0], 0x11);
  EXPECT_EQ(request->response_header()->u.raw[1], 0x22);
  EXPECT_FALSE(request->response_payload());
}

TEST_F(UVTransceiverTest, RequestIsWrittenAsHeaderThenPayload) {
  auto request = make_test_request(kEcho, 0, pattern(3000, 9));
  EXPECT_EQ(exchange(request), ZQ_SUCCESS);
  const auto received = scripted_.server().requests();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].header.req_id, request->id());
  EXPECT_EQ(received[0].header.vermagic, protocol::kVerMagic);
  EXPECT_EQ(received[0].header.req_ret_type, 2);
  EXPECT_EQ(received[0].header.marker, 0xFF);
  EXPECT_EQ(received[0].payload, pattern(3000, 9));
}

TEST_F(UVTransceiverTest, HeaderAndPayloadArrivingInPiecesAreAssembled) {
  FakeReply reply;
  reply.payload = pattern(40, 3);
  reply.pieces = {10, 30, 24, 5, 17};  // the header in three pieces, the payload in three
  scripted_.on(2, FakeAction{{reply}, false});
  auto request = echo_request(2, 40);
  EXPECT_EQ(exchange(request), ZQ_SUCCESS);
  EXPECT_EQ(payload_bytes(request), pattern(40, 3));
}

// Two frames in one write: a short payload into larger registered buffers must end where its
// frame ends, so the next response never spills into the caller's buffers.
TEST_F(UVTransceiverTest, AShortPayloadEndsAtItsFrameAndTheNextFrameStaysSeparate) {
  FakeReply first;
  first.payload = pattern(10, 1);
  first.hold = true;
  FakeReply second;
  second.payload = pattern(20, 2);
  scripted_.on(3, FakeAction{{first}, false});
  scripted_.on(4, FakeAction{{second}, false});

  Buffers buffers({100}, 0xEE);
  auto a = echo_request(3);
  a->set_response_payload(buffers.payload);
  auto b = echo_request(4, 20);
  ASSERT_EQ(session_->send_request(a), ZQ_SUCCESS);
  ASSERT_EQ(session_->send_request(b), ZQ_SUCCESS);
  EXPECT_EQ(session_->wait_for_response(a, 180000), ZQ_SUCCESS);
  EXPECT_EQ(session_->wait_for_response(b, 180000), ZQ_SUCCESS);
  const auto& got = buffers.pieces[0];
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, pattern(10, 1).begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 10, got.end(), [](uint8_t v) { return v == 0xEE; }))
      << "the rest of the registered buffer keeps its contents";
  EXPECT_EQ(payload_bytes(b), pattern(20, 2));
}

TEST_F(UVTransceiverTest, PayloadFillsRegisteredPiecesInOrderPassingOverEmptyOnes) {
  FakeReply reply;
  reply.payload = pattern(10, 5);
  reply.pieces = {64 + 3, 4};  // breaks inside the first and the third piece
  scripted_.on(5, FakeAction{{reply}, false});
  Buffers buffers({4, 0, 6}, 0);
  auto request = echo_request(5);
  request->set_response_payload(buffers.payload);
  EXPECT_EQ(exchange(request), ZQ_SUCCESS);
  const auto expected = pattern(10, 5);
  EXPECT_EQ(buffers.pieces[0], std::vector<uint8_t>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(buffers.pieces[2], std::vector<uint8_t>(expected.begin() + 4, expected.end()));
  EXPECT_EQ(request->response_payload(), buffers.payload);
}

// A waiter watches for a large response, then sleeps. Whether its last bytes follow at once or
// only after the watch has ended, the response lands whole in its buffers and completes its
// waiter, and the next ones do too.
TEST_F(UVTransceiverTest, WaitersOfALargeResponseSeeItComplete) {
  const concurrent::ScopedSpareCore spare(true);
  constexpr uint32_t kSize = 1 << 20;
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;  // how the service writes the frame
  };
  const Case cases[] = {{"in one write", {}},
                        {"its last 100 KiB 20 ms later", {64 + kSize - 100 * 1024}}};
  uint64_t msg = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint8_t round = 0; round < 3; ++round) {
      FakeReply reply;
      reply.payload = pattern(kSize, round);
      reply.pieces = c.pieces;
      scripted_.on(++msg, FakeAction{{reply}, false});
      Buffers buffers({kSize / 2, kSize / 2}, 0);
      auto request = echo_request(msg);
      request->set_response_payload(buffers.payload);
      ASSERT_EQ(session_->send_request(request), ZQ_SUCCESS);
      ASSERT_EQ(session_->wait_for_response(request, 180000), ZQ_SUCCESS);
      EXPECT_EQ(payload_bytes(request), pattern(kSize, round));
    }
  }
}

// A payload longer than its request can receive is read and dropped: that request alone fails
// with 561, its buffers untouched, and the session's other requests go on.
TEST_F(UVTransceiverTest, AResponseLargerThanItsRequestCanReceiveFailsThatRequestAlone) {
  struct Case {
    const char* what;
    bool registered;
    std::size_t sent;
  };
  const Case cases[] = {
      {"registered buffers of 8 bytes, 16 sent", true, 16},
      {"a 16-byte bound, 17 sent", false, 17},
      {"registered buffers of 8 bytes, 200 KiB sent", true, 200 * 1024},  // more than the room
  };
  uint64_t msg = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReply reply;
    reply.payload = pattern(c.sent, 7);
    FakeReply next;
    next.payload = pattern(16, 8);
    scripted_.on(++msg, FakeAction{{reply}, false});
    scripted_.on(++msg, FakeAction{{next}, false});
    Buffers buffers({8}, 0xEE);
    auto request = echo_request(msg - 1, 16);
    if (c.registered) {
      request->set_response_payload(buffers.payload);
    }
    EXPECT_EQ(exchange(request), 561);
    EXPECT_FALSE(request->response_payload());
    EXPECT_TRUE(std::all_of(buffers.pieces[0].begin(), buffers.pieces[0].end(),
                            [](uint8_t v) { return v == 0xEE; }));
    EXPECT_FALSE(session_->is_disconnected());
    auto after = echo_request(msg, 16);
    EXPECT_EQ(exchange(after), ZQ_SUCCESS) << "later traffic still frames";
    EXPECT_EQ(payload_bytes(after), pattern(16, 8));
  }
}

// More than any response can carry is not read through: the connection goes.
TEST_F(UVTransceiverTest, AResponseLargerThanAnyResponseBreaksTheConnection) {
  struct Case {
    const char* what;
    bool registered;
    uint64_t announced;  // payload_size in the header
    std::size_t sent;    // bytes actually sent
  };
  const Case cases[] = {
      {"registered buffers of 8 bytes, a terabyte announced", true, uint64_t{1} << 40, 0},
      // Used to size an allocation on the loop thread from the wire.
      {"a 16-byte bound, a terabyte announced", false, uint64_t{1} << 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer scripted;
    LiveTransporter transporter;
    auto session = open_session(*transporter, scripted.server());
    ASSERT_TRUE(session);
    FakeReply reply;
    reply.payload = pattern(c.sent, 7);
    reply.payload_size = c.announced;
    scripted.on(6, FakeAction{{reply}, false});
    Buffers buffers({8}, 0xEE);
    auto request = echo_request(6, 16);
    if (c.registered) {
      request->set_response_payload(buffers.payload);
    }
    ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_CONNECTION_ERROR);
    EXPECT_TRUE(std::all_of(buffers.pieces[0].begin(), buffers.pieces[0].end(),
                            [](uint8_t v) { return v == 0xEE; }));
    EXPECT_TRUE(scripted.server().wait_for_client_close(kTestWait));
    EXPECT_TRUE(session->closed().wait_for(kTestWait) == std::future_status::ready);
    EXPECT_TRUE(session->is_disconnected());
  }
}

TEST_F(UVTransceiverTest, AResponseWithAnUnknownIdIsReadAndDroppedAndTheStreamStaysInStep) {
  // The session once waited for up to 256 KiB: a stray answer within that may be a late one.
  EXPECT_EQ(exchange(echo_request(6, 256 * 1024)), ZQ_SUCCESS);
  FakeReply stray;
  stray.resp_id = 0xABCDEF;
  stray.payload = pattern(200 * 1024, 4);  // larger than the room kept for dropped bytes
  stray.hold = true;
  FakeReply real;
  real.payload = pattern(32, 8);
  scripted_.on(7, FakeAction{{stray, real}, false});
  auto request = echo_request(7, 32);
  EXPECT_EQ(exchange(request), ZQ_SUCCESS);
  EXPECT_EQ(payload_bytes(request), pattern(32, 8));
  EXPECT_FALSE(session_->is_disconnected());
  EXPECT_EQ(exchange(echo_request(70)), ZQ_SUCCESS) << "later traffic still frames";
}

TEST_F(UVTransceiverTest, ARepeatedResponseNeverOverwritesTheFirst) {
  FakeReply reply;
  reply.payload = pattern(8, 1);
  FakeReply again = reply;
  again.payload = pattern(8, 2);
  scripted_.on(8, FakeAction{{reply, again}, false});
  Buffers buffers({8}, 0);
  auto request = echo_request(8);
  request->set_response_payload(buffers.payload);
  ASSERT_EQ(session_->send_request(request), ZQ_SUCCESS);
  ASSERT_EQ(request->wait_for(kTestWait), std::optional<bool>(true));
  // The second frame has reached the client once the next exchange is done.
  EXPECT_EQ(exchange(echo_request(80)), ZQ_SUCCESS);
  EXPECT_EQ(buffers.pieces[0], pattern(8, 1));
  EXPECT_EQ(session_->wait_for_response(request, 0), ZQ_SUCCESS);
}

// A lost connection used to complete nothing: every waiter sat out its own time-out.
TEST_F(UVTransceiverTest, ALostConnectionFailsEveryWaitingRequestAtOnce) {
  scripted_.on(9, FakeAction{});  // silence
  constexpr int kWaiters = 4;
  std::vector<RequestPtr> requests;
  for (int i = 0; i < kWaiters; ++i) {
    requests.push_back(echo_request(9));
    ASSERT_EQ(session_->send_request(requests.back()), ZQ_SUCCESS);
  }
  ASSERT_TRUE(scripted_.server().wait_for_requests(kWaiters, kTestWait));
  std::vector<std::future<int>> results;
  for (const auto& request : requests) {
    results.push_back(std::async(std::launch::async, [this, request] {
      return session_->wait_for_response(request, 180000);
    }));
  }
  scripted_.server().drop_connections();
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(result.get(), ZQ_CONNECTION_ERROR);
  }
  // A request made afterwards fails at once as well.
  auto late = echo_request(10);
  ASSERT_EQ(session_->send_request(late), ZQ_SUCCESS);
  EXPECT_EQ(session_->wait_for_response(late, 180000), ZQ_CONNECTION_ERROR);
  EXPECT_EQ(session_->closed().wait_for(kTestWait), std::future_status::ready);
  EXPECT_EQ(session_->pending_count(), 0U);
}

TEST_F(UVTransceiverTest, AWaiterThatGivesUpNoLongerHasItsBuffersWritten) {
  FakeReply reply;
  reply.payload = pattern(64, 3);
  reply.pieces = {64 + 8};
  reply.piece_pause = milliseconds(800);
  scripted_.on(11, FakeAction{{reply}, false});
  Buffers buffers({64}, 0);
  auto request = echo_request(11);
  request->set_response_payload(buffers.payload);
  ASSERT_EQ(session_->send_request(request), ZQ_SUCCESS);
  // The header and 8 payload bytes arrive; the waiter gives up before the rest.
  ASSERT_TRUE(scripted_.server().wait_for_requests(1, kTestWait));
  {
    concurrent::ScopedWaitScale quick(0.05);
    EXPECT_EQ(session_->wait_for_response(request, 2000), ZQ_REQUEST_TIMEDOUT);  // 100 ms
  }
  // The caller may reuse its memory now.
  std::fill(buffers.pieces[0].begin(), buffers.pieces[0].end(), 0x5A);
  EXPECT_EQ(exchange(echo_request(12)), ZQ_SUCCESS) << "the dropped rest kept the stream in step";
  EXPECT_TRUE(std::all_of(buffers.pieces[0].begin(), buffers.pieces[0].end(),
                          [](uint8_t v) { return v == 0x5A; }));
}

TEST_F(UVTransceiverTest, HandleCarryingRequestsFailWithoutWritingAByte) {
  auto request = echo_request(13);
  request->request_header()->handle_count = 1;
  EXPECT_EQ(exchange(request), ZQ_CONNECTION_ERROR);
  EXPECT_EQ(exchange(echo_request(14)), ZQ_SUCCESS);
  const auto received = scripted_.server().requests();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].header.u.echo.msg, 14U);
}

// The echo value of request `seq` of caller `thread`.
uint64_t tagged(uint64_t thread, uint64_t seq) { return (thread << 32) | seq; }

// Callers write their requests themselves while the connection is free and queue them behind a
// frame the socket could not take at once: from many threads at once, with payloads far larger
// than the socket's buffer now and then, each thread's requests still arrive whole and in the
// order it sent them.
TEST_F(UVTransceiverTest, ManyCallerThreadsKeepTheirSendOrderAndEveryFrameWhole) {
  // Waiters watch and the loop thread polls after activity, as on a machine with a spare core.
  const concurrent::ScopedSpareCore spare(true);
  constexpr uint64_t kThreads = 6;
  constexpr uint64_t kEach = 40;
  const auto payload_of = [](uint64_t thread, uint64_t seq) {
    // Every seventh request is larger than the socket takes at once.
    const std::size_t size = seq % 7 == 3 ? 600 * 1024 : (seq * 131) % 2000;
    return pattern(size, static_cast<uint8_t>(thread * 40 + seq));
  };
  std::vector<std::thread> threads;
  std::atomic<uint64_t> answered{0};
  for (uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<RequestPtr> sent;
      for (uint64_t i = 0; i < kEach; ++i) {
        auto request = make_test_request(kEcho, 0, payload_of(t, i));
        request->request_header()->u.echo.msg = tagged(t, i);
        if (session_->send_request(request) == ZQ_SUCCESS) {
          sent.push_back(request);
        }
        if (i % 5 == 4) {  // some wait in between, others pile up
          for (const auto& r : sent) {
            answered += session_->wait_for_response(r, 180000) == ZQ_SUCCESS ? 1 : 0;
          }
          sent.clear();
        }
      }
      for (const auto& r : sent) {
        answered += session_->wait_for_response(r, 180000) == ZQ_SUCCESS ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(answered.load(), kThreads * kEach);
  std::vector<uint64_t> next(kThreads, 0);
  for (const FakeRequest& received : scripted_.server().requests()) {
    const uint64_t thread = received.header.u.echo.msg >> 32;
    const uint64_t seq = received.header.u.echo.msg & 0xFFFFFFFFU;
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(seq, next[thread]) << "caller " << thread << " sent its requests in order";
    ASSERT_EQ(received.payload, payload_of(thread, seq));
    ++next[thread];
  }
  EXPECT_EQ(next, std::vector<uint64_t>(kThreads, kEach));
}

// Holds the fake service's reading of the connection until the test opens it.
class ReadGate {
 public:
  void wait() {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kTestWait;
    while (!open_ && std::chrono::steady_clock::now() < deadline) {
      (void)opened_.wait_for(deadline - std::chrono::steady_clock::now());
    }
  }
  void open() {
    MutexLock lock(mutex_);
    open_ = true;
    opened_.signal_all();
  }

 private:
  Mutex mutex_;
  CondVar opened_{&mutex_};
  bool open_ GUARDED_BY(mutex_) = false;
};

// A fake service that stops reading after a session's first request (an echo of value 1) until
// the gate opens, and that session.
struct StalledService {
  explicit StalledService(Kind kind)
      : server(kind, [this](const FakeRequest& request) {
          if (request.header.u.echo.msg == 1) {
            gate.wait();
          }
          return FakeAction{{FakeReply{}}, false};
        }) {}
  // Opens the session and sends the request that stops the reading. False when that failed.
  bool start() {
    session = open_session(*transporter, server);
    if (!session) {
      return false;
    }
    stall = echo_request(1);
    return session->send_request(stall) == ZQ_SUCCESS && server.wait_for_requests(1, kTestWait);
  }

  ReadGate gate;
  FakeProxyServer server;
  LiveTransporter transporter;
  SessionPtr session;
  RequestPtr stall;
};

// A frame the socket takes only in part (the service is not reading) is finished by the loop
// thread; requests sent after it, from the caller's thread, go out only after its last byte.
TEST(UVTransceiverWrites, APartWrittenFrameIsFinishedBeforeAnythingSentAfterIt) {
  for (const Kind kind : {Kind::kSocketFile, Kind::kTcp}) {
    SCOPED_TRACE(kind == Kind::kTcp ? "TCP" : "socket file");
    StalledService service(kind);
    ASSERT_TRUE(service.start());
    auto& [gate, server, transporter, session, stall] = service;
    // Far more than the socket buffers hold while nobody reads.
    auto large = make_test_request(kEcho, 0, pattern(8 << 20, 3));
    large->request_header()->u.echo.msg = 2;
    ASSERT_EQ(session->send_request(large), ZQ_SUCCESS);
    std::vector<RequestPtr> after;
    for (uint64_t i = 3; i < 40; ++i) {
      after.push_back(make_test_request(kEcho, 0, pattern(i * 10, static_cast<uint8_t>(i))));
      after.back()->request_header()->u.echo.msg = i;
      ASSERT_EQ(session->send_request(after.back()), ZQ_SUCCESS);
    }
    gate.open();
    EXPECT_EQ(session->wait_for_response(stall, 180000), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(large, 180000), ZQ_SUCCESS);
    for (const auto& request : after) {
      EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS);
    }
    const auto received = server.requests();
    ASSERT_EQ(received.size(), after.size() + 2);
    for (std::size_t i = 0; i < received.size(); ++i) {
      ASSERT_EQ(received[i].header.u.echo.msg, i + 1);
    }
    EXPECT_EQ(received[1].payload, pattern(8 << 20, 3));
    for (std::size_t i = 2; i < received.size(); ++i) {
      EXPECT_EQ(received[i].payload, pattern((i + 1) * 10, static_cast<uint8_t>(i + 1)));
    }
    session->close();
  }
}

// The service goes away while callers are writing their own requests: every request ends at
// once, answered before the loss or failed with the connection error, and the session closes.
TEST(UVTransceiverWrites, AConnectionLostWhileCallersWriteFailsTheirRequestsAtOnce) {
  // Waiters watching and the loop polling learn it too.
  const concurrent::ScopedSpareCore spare(true);
  for (const Kind kind : {Kind::kSocketFile, Kind::kTcp}) {
    SCOPED_TRACE(kind == Kind::kTcp ? "TCP" : "socket file");
    std::atomic<int> seen{0};
    FakeProxyServer server(kind, [&seen](const FakeRequest&) {
      // Past the 50th request the service closes the connection.
      return FakeAction{{FakeReply{}}, seen.fetch_add(1) == 50};
    });
    LiveTransporter transporter;
    auto session = open_session(*transporter, server);
    ASSERT_TRUE(session);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::atomic<int> other{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          auto request = make_test_request(kEcho, 0, pattern(i % 3 == 0 ? 100000 : 64, t));
          if (session->send_request(request) != ZQ_SUCCESS) {
            ++other;
            continue;
          }
          const int status = session->wait_for_response(request, 180000);
          (status == ZQ_SUCCESS ? answered : status == ZQ_CONNECTION_ERROR ? failed : other)++;
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_GE(answered.load(), 50);
    EXPECT_GT(failed.load(), 0);
    EXPECT_EQ(other.load(), 0) << "no request sat out its time-out or failed otherwise";
    EXPECT_EQ(session->closed().wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(session->pending_count(), 0U);
  }
}

// A caller writes a frame larger than the socket's buffer itself, waiting for room while the
// service reads. When the service stops reading, the caller hands the rest to the loop thread
// and its wait ends with the time-out; what is sent later still follows that frame's last
// byte. When the connection is lost meanwhile, the caller's write ends at once and its request
// fails, instead of waiting for room that never comes.
TEST(UVTransceiverWrites, ACallerWritingALongFrameEndsWithItsTimeOutOrTheLostConnection) {
  struct Case {
    const char* name;
    Kind kind;
    bool lose_connection;
  };
  const Case cases[] = {{"time-out, socket file", Kind::kSocketFile, false},
                        {"time-out, TCP", Kind::kTcp, false},
                        {"connection lost, socket file", Kind::kSocketFile, true},
                        {"connection lost, TCP", Kind::kTcp, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledService service(c.kind);
    ASSERT_TRUE(service.start());
    auto& [gate, server, transporter, session, stall] = service;
    auto large = make_test_request(kEcho, 0, pattern(8 << 20, 5));
    large->request_header()->u.echo.msg = 2;
    if (c.lose_connection) {
      // The caller waits for room far longer than the test: only the lost connection ends it.
      const concurrent::ScopedLongestWatch patient(std::chrono::microseconds(600'000'000));
      // A copy of the session: clang 14 cannot capture a structured binding.
      auto sent = std::async(std::launch::async,
                             [&large, session = session] { return session->send_request(large); });
      EXPECT_EQ(sent.wait_for(milliseconds(300)), std::future_status::timeout)
          << "the caller keeps writing its frame while the service may still read";
      server.drop_connections();
      ASSERT_EQ(sent.wait_for(kTestWait), std::future_status::ready);
      EXPECT_EQ(sent.get(), ZQ_SUCCESS);
      EXPECT_EQ(session->wait_for_response(large, 180000), ZQ_CONNECTION_ERROR);
      EXPECT_EQ(session->closed().wait_for(kTestWait), std::future_status::ready);
      gate.open();
      EXPECT_EQ(session->wait_for_response(stall, 180000), ZQ_CONNECTION_ERROR);
      session->close();
      continue;
    }
    auto sent = std::async(std::launch::async,
                           [&large, session = session] { return session->send_request(large); });
    ASSERT_EQ(sent.wait_for(kTestWait), std::future_status::ready)
        << "the caller gives its frame to the loop thread once the service stops reading";
    EXPECT_EQ(sent.get(), ZQ_SUCCESS);
    auto after = make_test_request(kEcho, 0, pattern(1000, 6));
    after->request_header()->u.echo.msg = 3;
    ASSERT_EQ(session->send_request(after), ZQ_SUCCESS);
    {
      concurrent::ScopedWaitScale quick(0.05);
      EXPECT_EQ(session->wait_for_response(large, 2000), ZQ_REQUEST_TIMEDOUT);  // 100 ms
    }
    gate.open();
    EXPECT_EQ(session->wait_for_response(stall, 180000), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(after, 180000), ZQ_SUCCESS);
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 3U);
    for (std::size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].header.u.echo.msg, i + 1);
    }
    EXPECT_EQ(received[1].payload, pattern(8 << 20, 5));
    EXPECT_EQ(received[2].payload, pattern(1000, 6));
    session->close();
  }
}

// Framing has no resynchronisation: a stream out of step breaks the connection at once, as a
// closed one does, instead of leaving every later call to sit out its time-out.
TEST(UVTransceiverConfusedStream, BreaksTheConnectionAtOnce) {
  concurrent::ScopedWaitScale unscaled(1.0);  // a time-out would take 180 s
  FakeReply huge;
  huge.resp_id = 0xABCDEF;
  huge.payload_size = uint64_t{1} << 63;
  // Under the largest answer any response carries, yet larger than any this session waits for.
  FakeReply large;
  large.resp_id = 0xABCDEF;
  large.payload_size = uint64_t{1} << 30;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"64 garbage bytes", pattern(64, 99)},
      {"an unknown id announcing 2^63 bytes",
       FakeProxyServer::frame(protocol::make_request(1, kEcho, 0), huge)},
      {"an unknown id announcing 1 GiB",
       FakeProxyServer::frame(protocol::make_request(1, kEcho, 0), large)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer scripted;
    LiveTransporter transporter;
    auto session = open_session(*transporter, scripted.server());
    ASSERT_TRUE(session);
    scripted.on(15, FakeAction{});  // silence
    auto waiting = echo_request(15);
    ASSERT_EQ(session->send_request(waiting), ZQ_SUCCESS);
    ASSERT_TRUE(scripted.server().wait_for_requests(1, kTestWait));
    scripted.server().send_raw(c.bytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session->wait_for_response(waiting, 180000), ZQ_CONNECTION_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTestWait);
    auto later = echo_request(16);
    ASSERT_EQ(session->send_request(later), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(later, 180000), ZQ_CONNECTION_ERROR);
    EXPECT_TRUE(scripted.server().wait_for_client_close(kTestWait));
  }
}

// A response that stops bringing bytes, wherever it stops (in its header, in a payload taken, in
// one dropped as more than its request can receive), ends the connection once nothing has come for
// the stall bound: the request waiting for it fails as for any lost connection (one failed at the
// dropped payload's header keeps its 561), and a later request fails at once instead of sitting out
// its time-out behind bytes that never come.
TEST(UVTransceiverStall, AResponseThatStopsEndsTheConnectionOnceNothingCameForTheBound) {
  concurrent::ScopedWaitScale quick(0.05);  // the bound's floor: 2 s
  const auto bound = answer_stall_bound();
  ASSERT_EQ(bound, kMinAnswerStall);
  struct Case {
    const char* what;
    Kind kind;
    std::size_t written;  // bytes of the frame written: its header, then payload
    std::size_t payload;  // what its header announces
    uint64_t capacity;    // the most its request can receive
    int status;           // of the request waiting for it
  };
  const Case cases[] = {
      {"in its header", Kind::kSocketFile, 20, 64, 64, ZQ_CONNECTION_ERROR},
      {"in a payload taken", Kind::kTcp, 64 + 30, 64, 64, ZQ_CONNECTION_ERROR},
      {"in a payload dropped", Kind::kSocketFile, 64 + 30, 256 * 1024, 64, 561},
      {"in a payload dropped, over TCP", Kind::kTcp, 64 + 100 * 1024, 256 * 1024, 64, 561},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer scripted(c.kind);
    LiveTransporter transporter;
    auto session = open_session(*transporter, scripted.server());
    ASSERT_TRUE(session);
    scripted.on(18, FakeAction{});  // silence: the test writes the part
    auto waiting = echo_request(18, c.capacity);
    ASSERT_EQ(session->send_request(waiting), ZQ_SUCCESS);
    ASSERT_TRUE(scripted.server().wait_for_requests(1, kTestWait));
    FakeReply reply;
    reply.payload = pattern(c.payload, 5);
    auto bytes = FakeProxyServer::frame(scripted.server().requests()[0].header, reply);
    bytes.resize(c.written);
    const auto start = std::chrono::steady_clock::now();
    scripted.server().send_raw(bytes);
    // A time-out of 5 s: the bound and a margin a loaded machine does not miss.
    EXPECT_EQ(session->wait_for_response(waiting, 100000), c.status);
    ASSERT_TRUE(scripted.server().wait_for_client_close(bound + std::chrono::seconds(5)));
    const auto ended = std::chrono::steady_clock::now() - start;
    EXPECT_GE(ended, bound - milliseconds(50));  // the loop's clock counts whole milliseconds
    EXPECT_EQ(session->closed().wait_for(kTestWait), std::future_status::ready);
    const auto later_start = std::chrono::steady_clock::now();
    auto later = echo_request(19);
    ASSERT_EQ(session->send_request(later), ZQ_SUCCESS);
    EXPECT_EQ(session->wait_for_response(later, 180000), ZQ_CONNECTION_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - later_start, std::chrono::seconds(5));
    std::cout << "[ figures  ] " << c.what << ": the connection ended after "
              << std::chrono::duration_cast<milliseconds>(ended).count() << " ms (bound "
              << bound.count() << " ms)\n";
  }
}

// The bound counts from the last byte that came, not from the response's start: a response whose
// bytes keep coming, each piece well within the bound though all of them take longer, is taken
// whole and the connection stays.
TEST(UVTransceiverStall, AResponseThatKeepsComingSlowlyIsTakenWhole) {
  concurrent::ScopedWaitScale quick(0.05);  // the bound's floor: 2 s
  const auto bound = answer_stall_bound();
  ScriptedServer scripted(Kind::kTcp);
  LiveTransporter transporter;
  auto session = open_session(*transporter, scripted.server());
  ASSERT_TRUE(session);
  FakeReply reply;
  reply.payload = pattern(64, 6);
  reply.pieces = {30, 50, 16, 16};  // five writes: four pauses of 30 % of the bound
  reply.piece_pause = std::chrono::duration_cast<milliseconds>(bound * 3 / 10);
  scripted.on(20, FakeAction{{reply}, false});
  Buffers buffers({64}, 0);
  auto request = echo_request(20);
  request->set_response_payload(buffers.payload);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS);
  EXPECT_GT(std::chrono::steady_clock::now() - start, bound);
  EXPECT_EQ(buffers.pieces[0], pattern(64, 6));
  EXPECT_FALSE(session->is_disconnected());
  auto after = echo_request(21);
  ASSERT_EQ(session->send_request(after), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(after, 180000), ZQ_SUCCESS);
  session->close();
}

// The loop's timers run before it reads: bytes that came while the loop thread was held up (a
// loaded machine, a stopped process) for longer than the bound are progress, not a stall, and the
// response they finish is taken.
TEST(UVTransceiverStall, BytesThatCameWhileTheLoopWasHeldUpCountAsProgress) {
  concurrent::ScopedWaitScale quick(0.05);  // the bound's floor: 2 s
  const auto bound = answer_stall_bound();
  ScriptedServer scripted(Kind::kSocketFile);
  LiveTransporter transporter;
  auto session = open_session(*transporter, scripted.server());
  ASSERT_TRUE(session);
  scripted.on(22, FakeAction{});  // silence: the test writes the answer
  auto waiting = echo_request(22, 64);
  ASSERT_EQ(session->send_request(waiting), ZQ_SUCCESS);
  ASSERT_TRUE(scripted.server().wait_for_requests(1, kTestWait));
  FakeReply reply;
  reply.payload = pattern(4096, 5);  // more than the request can take: dropped as it comes
  const auto bytes = FakeProxyServer::frame(scripted.server().requests()[0].header, reply);
  constexpr std::size_t kFirst = 64 + 100;
  scripted.server().send_raw(std::vector<uint8_t>(bytes.begin(), bytes.begin() + kFirst));
  // Failed at the header, in the read that started the watch.
  EXPECT_EQ(session->wait_for_response(waiting, 100000), 561);
  auto holding = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  auto held = holding->get_future();
  auto released = release.get_future().share();
  ASSERT_EQ(transporter->event_loop()->post([holding, released] {
    holding->set_value();
    (void)released.wait_for(std::chrono::seconds(30));
  }),
            ZQ_SUCCESS);
  ASSERT_EQ(held.wait_for(kTestWait), std::future_status::ready);
  scripted.server().send_raw(std::vector<uint8_t>(bytes.begin() + kFirst, bytes.end()));
  std::this_thread::sleep_for(bound + milliseconds(500));  // the loop stays held past the bound
  release.set_value();
  auto after = echo_request(23);
  ASSERT_EQ(session->send_request(after), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(after, 100000), ZQ_SUCCESS);
  EXPECT_FALSE(session->is_disconnected());
  session->close();
}

// An answer without payload that the service sends before the first request (no request can own
// it) is dropped like any answer for an unknown id; the connection and its session stay.
TEST(UVTransceiverConfusedStream, AnAnswerBeforeTheFirstRequestIsDropped) {
  ScriptedServer scripted;
  FakeReply early;
  early.resp_id = 0x5151;
  scripted.server().set_greeting(
      FakeProxyServer::frame(protocol::make_request(1, kEcho, 0), early));
  LiveTransporter transporter;
  auto session = open_session(*transporter, scripted.server());
  ASSERT_TRUE(session);
  auto request = echo_request(17);
  ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS);
  EXPECT_FALSE(session->is_disconnected());
  session->close();
}

// A service that goes away while requests are being written: the library's own thread may meet
// the closed connection in a write, which must not end the application by SIGPIPE (its default
// action, left in place here as an application would leave it).
TEST(UVTransceiverPeer, AServiceThatGoesAwayFailsTheRequestsAndTheApplicationLives) {
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL);
  for (const Kind kind : {Kind::kSocketFile, Kind::kTcp}) {
    SCOPED_TRACE(kind == Kind::kTcp ? "TCP" : "socket file");
    ScriptedServer scripted(kind);
    scripted.on(18, FakeAction{{}, true});
    LiveTransporter transporter;
    auto session = open_session(*transporter, scripted.server());
    ASSERT_TRUE(session);
    std::vector<RequestPtr> requests{echo_request(18)};
    for (uint8_t i = 0; i < 8; ++i) {
      requests.push_back(make_test_request(kEcho, 0, pattern(256 * 1024, i)));
    }
    for (const auto& request : requests) {
      ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
    }
    for (const auto& request : requests) {
      EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_CONNECTION_ERROR);
    }
    EXPECT_EQ(session->closed().wait_for(kTestWait), std::future_status::ready);
  }
}

// What this process's descriptor `fd` refers to ("socket:[<inode>]", ...); empty once closed.
// Read from /proc, so that looking never touches a descriptor another thread opens or closes.
std::string descriptor_target(int fd) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? std::string() : target.string();
}

// This process's descriptors that are the connecting end of a socket-file connection (no name of
// their own; the service's accepted end carries its socket file's), with what they refer to.
std::map<int, std::string> connecting_socket_ends() {
  std::map<std::string, bool> named_by_inode;  // every socket-file socket: has it a name?
  std::ifstream table("/proc/self/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode) {
      named_by_inode[inode] = static_cast<bool>(fields >> name);
    }
  }
  std::map<int, std::string> ends;
  for (const int fd : fakes::open_descriptors()) {
    const std::string target = descriptor_target(fd);
    if (target.rfind("socket:[", 0) != 0) {
      continue;
    }
    const auto found = named_by_inode.find(target.substr(8, target.size() - 9));
    if (found != named_by_inode.end() && !found->second) {
      ends[fd] = target;
    }
  }
  return ends;
}

// The loop thread closes the connection; the number it frees may be taken by the very next open
// of any thread, so the close must have happened, epoll removal included, before close returns.
TEST(UVTransceiverClose, ASessionsDescriptorIsClosedWhenItsCloseReturns) {
  ScriptedServer scripted;
  LiveTransporter transporter;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const auto before = connecting_socket_ends();
    auto session = open_session(*transporter, scripted.server());
    ASSERT_TRUE(session);
    std::vector<std::pair<int, std::string>> opened;
    for (const auto& [fd, target] : connecting_socket_ends()) {
      if (auto it = before.find(fd); it == before.end() || it->second != target) {
        opened.emplace_back(fd, target);
      }
    }
    ASSERT_EQ(opened.size(), 1U);
    session->close();
    EXPECT_NE(descriptor_target(opened[0].first), opened[0].second)
        << "the connection's descriptor is still open";
  }
}

TEST(UVTransceiverTrace, DumpsEveryRequestAndResponseWhenClientTraceIsSet) {
  FakeProxyServer server(Kind::kTcp, nullptr);
  LiveTransporter transporter;
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced);
    if (traced) {
      ::setenv(kClientTraceVariable, "1", 1);
    }
    auto session = open_session(*transporter, server);  // reads the variable once
    ::unsetenv(kClientTraceVariable);
    ASSERT_TRUE(session);
    fakes::StderrCapture capture;
    auto request = make_test_request(protocol::PROXY_REQ_EP_STATUS);
    request->request_header()->u.ep.ep_id = 4;
    ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
    ASSERT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS);
    const std::string text = capture.text();
    const std::string client = " client_id=" + std::to_string(session->number());
    const std::string req_line = "I:DODUDU[";
    const bool has_request = text.find("]  client on req:    req_id=" +
                                       std::to_string(request->id())) != std::string::npos;
    const bool has_response = text.find("]  client on response:  resp_id=" +
                                        std::to_string(request->id())) != std::string::npos;
    EXPECT_EQ(has_request, traced) << text;
    EXPECT_EQ(has_response, traced) << text;
    if (traced) {
      EXPECT_NE(text.find(client + " req_ret_type=2 payload_size=0 req_type=PROXY_REQ_EP_STATUS "),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(" status=0 resp_type=PROXY_REQ_EP_STATUS "), std::string::npos) << text;
      EXPECT_NE(text.find(req_line), std::string::npos);
    }
    session->close();
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
