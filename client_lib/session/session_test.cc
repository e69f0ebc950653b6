/*
 * Tests a Session against a fake proxy server on a socket file: zero-timeout waits, responses that
 * come after their waiter gave up, requests whose keys collide, the effects of close, model lookup
 * by id, and many caller threads. The fixture opens one session per test through a live
 * transporter and closes it in TearDown. The server answers each echo after as many milliseconds
 * as its echo value, and never answers kSilent. A last test swaps in a transport that records
 * cancelled receives, to show that a failed wait stops writes into the caller's buffers.
 */
#include "client_lib/session/session.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <future>
#include <thread>

#include "client_lib/session/connection_test_support.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using Kind = FakeProxyServer::Kind;

class SessionTest : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so transporter_ and server_ exist when the session
  // is opened.
  void SetUp() override {
    session_ = open_session(*transporter_, server_);
    ASSERT_TRUE(session_);
  }
  // Also runs after tests that already closed the session; a repeated close returns ZQ_SUCCESS.
  void TearDown() override { session_->close(); }

  LiveTransporter transporter_;
  // Answers after the request's echo value in milliseconds; kSilent gets no answer.
  static constexpr uint64_t kSilent = ~uint64_t{0};
  FakeProxyServer server_{Kind::kSocketFile, [](const FakeRequest& request) {
                            if (request.header.u.echo.msg == kSilent) {
                              return FakeAction{};
                            }
                            FakeReply reply;
                            // The echo value doubles as the delay, so echo(150) is answered 150 ms
                            // after the server gets it.
                            reply.delay = std::chrono::milliseconds(request.header.u.echo.msg);
                            return FakeAction{{reply}, false};
                          }};
  SessionPtr session_;
};

// Builds an echo request whose value is also the fake server's reply delay in milliseconds.
RequestPtr echo(uint64_t delay_ms) {
  auto request = make_test_request(protocol::PROXY_REQ_UTILS_ECHO);
  request->request_header()->u.echo.msg = delay_ms;
  return request;
}

TEST_F(SessionTest, AZeroTimeOutOnlyChecksAndForgetsTheRequestEitherWay) {
  auto slow = echo(200);
  ASSERT_EQ(session_->send_request(slow), ZQ_SUCCESS);
  // A 0 ms wait cannot see the 200 ms answer, so it times out and still drops the request from the
  // pending set.
  EXPECT_EQ(session_->wait_for_response(slow, 0), ZQ_REQUEST_TIMEDOUT);
  EXPECT_EQ(session_->pending_count(), 0U);

  auto quick = echo(0);
  ASSERT_EQ(session_->send_request(quick), ZQ_SUCCESS);
  // Waits on the request itself first, so the zero-timeout call below finds the response already
  // there.
  ASSERT_TRUE(quick->wait_for(kTestWait).has_value());
  EXPECT_EQ(session_->wait_for_response(quick, 0), ZQ_SUCCESS);
  EXPECT_EQ(session_->pending_count(), 0U);
}

TEST_F(SessionTest, AResponseAfterItsWaiterGaveUpChangesNothing) {
  auto late = echo(150);
  ASSERT_EQ(session_->send_request(late), ZQ_SUCCESS);
  // A 1 ms wait on a 150 ms echo times out and forgets the request, so its response finds no
  // waiter when it arrives.
  EXPECT_EQ(session_->wait_for_response(late, 1), ZQ_REQUEST_TIMEDOUT);
  // The late response arrives before this one (one connection answers in order).
  auto next = echo(0);
  ASSERT_EQ(session_->send_request(next), ZQ_SUCCESS);
  // 180000 ms is far beyond any reply here, so the wait ends on the response, not on the timeout.
  EXPECT_EQ(session_->wait_for_response(next, 180000), ZQ_SUCCESS);
  EXPECT_FALSE(late->is_ready());
  EXPECT_FALSE(session_->is_disconnected());
}

TEST_F(SessionTest, RequestsSharingAKeyNeverTakeEachOthersResponse) {
  // Ids 2^32 apart share the key; the later one takes the map entry.
  const uint64_t base = (uint64_t{1} << 41) + 12345;
  auto first = Request::make(base, protocol::PROXY_REQ_UTILS_ECHO, nullptr, 0);
  first->request_header()->u.echo.msg = 100;
  auto second =
      Request::make(base + (uint64_t{1} << 32), protocol::PROXY_REQ_UTILS_ECHO, nullptr, 0);
  ASSERT_EQ(first->key(), second->key());
  ASSERT_EQ(session_->send_request(first), ZQ_SUCCESS);
  ASSERT_EQ(session_->send_request(second), ZQ_SUCCESS);
  EXPECT_EQ(session_->wait_for_response(second, 180000), ZQ_SUCCESS);
  EXPECT_EQ(second->response_header()->resp_id, second->id());
  // first's response came first but carried first's id, so it was dropped instead of being given
  // to the entry under the shared key; a 20 ms wait still finds nothing.
  EXPECT_EQ(session_->wait_for_response(first, 20), ZQ_REQUEST_TIMEDOUT);
  EXPECT_FALSE(first->is_ready()) << "the first response found no request of its own id";
}

TEST_F(SessionTest, CloseCleansUpOnceAndLaterRequestsFailAtOnce) {
  // Never answered, so the waiter can only be ended by the close.
  auto waiting = echo(kSilent);
  ASSERT_EQ(session_->send_request(waiting), ZQ_SUCCESS);
  // The request has reached the server before close runs, so only the waiter is left to end.
  ASSERT_TRUE(server_.wait_for_requests(1, kTestWait));
  auto result =
      std::async(std::launch::async, [&] { return session_->wait_for_response(waiting, 180000); });
  // Closing fails every waiter, which is why the async wait returns ZQ_CONNECTION_ERROR and not a
  // timeout.
  EXPECT_EQ(session_->close(), ZQ_SUCCESS);
  EXPECT_EQ(session_->closed().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), ZQ_CONNECTION_ERROR);
  EXPECT_FALSE(session_->get_transceiver());
  EXPECT_EQ(session_->disconnect_cleanup(), ZQ_SUCCESS) << "a second clean-up does nothing";
  EXPECT_EQ(session_->close(), ZQ_SUCCESS);
  auto late = echo(0);
  // Sending after close still returns success; the failure comes from the wait, which returns at
  // once and leaves nothing pending.
  ASSERT_EQ(session_->send_request(late), ZQ_SUCCESS);
  EXPECT_EQ(session_->wait_for_response(late, 180000), ZQ_CONNECTION_ERROR);
  EXPECT_EQ(session_->pending_count(), 0U);
}

TEST_F(SessionTest, ModelsAreKeptByTheirId) {
  auto node = std::make_shared<model::modelNode>();
  node->model_id = 42;
  EXPECT_EQ(session_->add_model(node), ZQ_SUCCESS);
  EXPECT_EQ(session_->find_model(42), node);
  // An id with no model yields an empty pointer.
  EXPECT_FALSE(session_->find_model(43));
}

// 8 threads × 25 echoes = 200 round trips; a response whose resp_id is not its own request's id
// does not count as a success.
TEST_F(SessionTest, ManyCallerThreadsShareOneSession) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> successes{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto request = echo(0);
        if (session_->send_request(request) == ZQ_SUCCESS &&
            session_->wait_for_response(request, 180000) == ZQ_SUCCESS &&
            request->response_header()->resp_id == request->id()) {
          successes.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(successes.load(), kThreads * kEach);
}

// A transport that only records which receives it was told to stop and which answers to poll
// for.
class RecordingTransceiver final : public ITransceiver {
 public:
  int32_t on_response(std::shared_ptr<protocol::proxy_resp>,
                      std::shared_ptr<IOxaPayload>) override {
    return ZQ_SUCCESS;
  }
  int32_t send(std::shared_ptr<protocol::proxy_req>, std::shared_ptr<IOxaPayload>) override {
    return ZQ_SUCCESS;
  }
  int32_t set_session(std::shared_ptr<Session>) override { return ZQ_SUCCESS; }
  std::shared_ptr<IOxaPayload> make_raw_payload(const uint64_t*, const uint32_t*,
                                                uint32_t) override {
    return nullptr;
  }
  std::shared_ptr<IOxaPayload> make_sfd_payload(std::shared_ptr<std::vector<char*>>,
                                                std::shared_ptr<std::vector<uint64_t>>,
                                                std::shared_ptr<std::vector<uint64_t>>) override {
    return nullptr;
  }
  std::shared_ptr<IOxaPayload> make_vector_payload(std::shared_ptr<std::vector<uint8_t>>) override {
    return nullptr;
  }
  int32_t init() override { return ZQ_SUCCESS; }
  int32_t run() override { return ZQ_SUCCESS; }
  int32_t stop() override { return ZQ_SUCCESS; }
  int32_t disconnect() override { return ZQ_SUCCESS; }
  // Records ids in call order, so the test can expect exactly one entry.
  void cancel_receive(uint64_t request_id) override { cancelled.push_back(request_id); }
  std::shared_ptr<Protocol> get_protocol() override { return nullptr; }

  std::vector<uint64_t> cancelled;
};

TEST(SessionWaitTest, AWaitThatEndsWithoutAResponseStopsTheReceiveIntoTheCallersBuffers) {
  // A request fails while its response may be half read into the caller's buffers (the
  // clean-up fails every waiter before the connection is closed): once the wait returns, the
  // caller may free them, so the transport must have stopped filling them.
  auto transceiver = std::make_shared<RecordingTransceiver>();
  // The session runs on the recording transport, so no request reaches a server.
  auto session = make_session("wait_test", transceiver);
  ASSERT_EQ(session->init(), ZQ_SUCCESS);
  Buffers out({8}, 0);
  auto request = echo(0);
  request->set_response_payload(out.payload);
  ASSERT_EQ(session->send_request(request), ZQ_SUCCESS);
  // Fails the request by id before any response, as the clean-up would.
  session->fail_request(request->id());
  EXPECT_EQ(session->wait_for_response(request, 180000), ZQ_CONNECTION_ERROR);
  // Exactly one cancelled receive, for this request's id.
  EXPECT_EQ(transceiver->cancelled, std::vector<uint64_t>{request->id()});
}

}  // namespace
}  // namespace vlt::zeu::client_lib
