/*
 * Tests MockConnectedClient against a RecordingReceiver. Every test starts from a running client.
 * Framed requests and unknown types must get no reply. Types 60, 61 and 100 must be answered from
 * the threads with the request's id, type, size and bytes. Type 200 must be answered at once with
 * only its id set. Teardown checks that disconnect lets the client be destroyed.
 */
#include "proxy/client_manager/mock_connected_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/transporter/oxa_payload.h"

namespace vlt::zeu::proxy::client_manager {
namespace {

using namespace std::chrono_literals;

class MockClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)mock_->set_transreceiver(receiver_);
    ASSERT_EQ(mock_->init(), 0);
    ASSERT_EQ(mock_->run(), 0);
  }
  void TearDown() override {
    (void)mock_->disconnect();
    // The request threads hold the mock until they have ended.
    const std::weak_ptr<MockConnectedClient> weak = mock_;
    // With the fixture's reference dropped, `weak` expires once the request threads let go of the
    // client.
    mock_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Gives up after 10 s, and the expectation below then fails.
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(weak.expired());
  }

  static std::shared_ptr<protocol::proxy_req> request(uint16_t type, uint64_t id,
                                                      uint64_t payload_size) {
    return std::make_shared<protocol::proxy_req>(protocol::make_request(id, type, payload_size));
  }

  logger::testing::LogFileCapture capture_;
  concurrent::ScopedWaitScale fast_{0.01};
  std::shared_ptr<testing::RecordingReceiver> receiver_ =
      std::make_shared<testing::RecordingReceiver>();
  std::shared_ptr<MockConnectedClient> mock_ =
      std::make_shared<MockConnectedClient>("MockConnectedClient_1", 1, nullptr);
};

TEST_F(MockClientTest, FramedRequestsAreDropped) {
  auto req = request(protocol::PROXY_REQ_MODEL_LOAD, 1, 0);
  EXPECT_EQ(mock_->on_request(req, transporter::make_raw_payload(req, nullptr, mock_)),
            kRequestNotImplemented);
  // The byte-vector form also answers an unknown type with 0 and no reply; the 50 ms wait confirms
  // that nothing arrived.
  EXPECT_EQ(mock_->on_request_bytes(request(protocol::PROXY_REQ_VERSION_GET, 2, 0), nullptr), 0);
  EXPECT_FALSE(receiver_->wait_for(1, 50ms));
}

TEST_F(MockClientTest, AnswersFromItsThreads) {
  const struct {
    uint16_t type;
    uint64_t mask;
    uint32_t model_id;
  } kCases[] = {{60, 1, 361}, {61, 0, 0}, {100, 0, 0}};
  std::size_t answered = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    // Each payload is filled with its type's value. The payload comparison below is between shared
    // pointers, so it checks that the very same vector came back.
    auto bytes = std::make_shared<PayloadBytes>(100, static_cast<uint8_t>(c.type));
    // Request ids are 40 + type, so type 100 is sent as id 140.
    EXPECT_EQ(mock_->on_request_bytes(request(c.type, 40 + c.type, 100), bytes), 0);
    // The count grows by one per case, so each wait is for that case's own reply.
    ASSERT_TRUE(receiver_->wait_for(++answered));
    const auto reply = receiver_->replies().back();
    EXPECT_EQ(reply.header.resp_id, 40u + c.type);
    EXPECT_EQ(reply.header.resp_type, c.type);
    EXPECT_EQ(reply.header.vermagic, 0u);
    EXPECT_EQ(reply.header.status, 0);
    EXPECT_EQ(reply.header.payload_size, 100u);
    EXPECT_EQ(reply.header.u.model_load.failed_mask, c.mask);
    EXPECT_EQ(reply.header.u.model_load.model_id_t, c.model_id);
    EXPECT_EQ(reply.payload, bytes);
  }
}

TEST_F(MockClientTest, Type200IsAnsweredAtOnceWithTheHeaderOnly) {
  auto bytes = std::make_shared<PayloadBytes>(8, 1);
  EXPECT_EQ(mock_->on_request_bytes(request(200, 5, 8), bytes), 0);
  // No wait is needed, because type 200 is answered before on_request_bytes returns.
  const auto replies = receiver_->replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].header.resp_id, 5u);
  // The reply's payload_size is 0 even though 8 bytes were sent with the request.
  EXPECT_EQ(replies[0].header.payload_size, 0u);
  EXPECT_EQ(replies[0].header.resp_type, 0u);
}

}  // namespace
}  // namespace vlt::zeu::proxy::client_manager
