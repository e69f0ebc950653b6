/*
 * Tests the plain raw path, the list-built descriptor payload, and the shared-memory path. The
 * shared-memory tests use a real ConnectedClient whose SetUp registers one six-byte heap buffer.
 * Each shared-memory case builds its own payload, because get_inputs appends to the payload's
 * lists.
 */
#include "proxy/transporter/oxa_payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/connected_client_manager.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using client_manager::testing::HeapShmBuffer;

// Builds a header whose only field that varies between the tests is the request type.
std::shared_ptr<protocol::proxy_req> request(uint16_t type) {
  return std::make_shared<protocol::proxy_req>(protocol::make_request(1, type, 0));
}

// Packs the values in host order, the order read_u32 reads them back in; {127, 2, 3} gives 12
// bytes.
std::shared_ptr<PayloadBytes> words(std::vector<uint32_t> values) {
  auto bytes = std::make_shared<PayloadBytes>(values.size() * 4);
  std::memcpy(bytes->data(), values.data(), bytes->size());
  return bytes;
}

TEST(OxaRawPayload, PlainRequestsHandOutTheirBytes) {
  auto bytes = std::make_shared<PayloadBytes>(PayloadBytes{1, 2, 3});
  // A null client is enough here, because the plain path never locks the client.
  auto payload = make_raw_payload(request(protocol::PROXY_REQ_INFER), bytes, nullptr);
  EXPECT_EQ(payload->get_type(), kRawPayload);
  EXPECT_EQ(payload->get_payload(), bytes);
  // Pointer equality: the plain path ignores count and hands back the same vector object.
  EXPECT_EQ(payload->get_inputs(3), bytes);
  EXPECT_FALSE(payload->get_outputs(0));
  EXPECT_FALSE(payload->get_fd_attributes());
}

TEST(OxaSfdPayload, DescriptorsFromTheLists) {
  // The lists hold 3, 3 and 2 entries, so there are two pieces.
  auto payload = make_sfd_payload(
      std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{1, 2, 3}),
      std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{10, 20, 30}),
      std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{100, 200}));  // one short
  EXPECT_EQ(payload->get_type(), kSfdPayload);
  EXPECT_FALSE(payload->get_payload());
  // The byte vector exists but stays empty.
  ASSERT_TRUE(payload->get_inputs(1));
  EXPECT_TRUE(payload->get_inputs(1)->empty());
  const auto all = payload->get_fd_attributes();
  ASSERT_EQ(all->size(), 2u);  // bounded by the shortest list
  EXPECT_EQ(all->at(1)->handle, 2);
  EXPECT_EQ(all->at(1)->offset, 20u);
  EXPECT_EQ(all->at(1)->size, 200u);
  // Starting from index 1 of two pieces leaves one piece.
  EXPECT_EQ(payload->get_outputs(1)->size(), 1u);
  // 100 + 200.
  EXPECT_EQ(payload->get_total_size(2), 300u);
}

class ShmPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<client_manager::ConnectedClient>("ConnectedClient_1", 1, &services_,
                                                                &factory_, &manager_);
    uint32_t id = 0;
    // The buffer holds the bytes 1 to 6.
    ASSERT_EQ(client_->register_shm_buffer(
                  std::make_shared<HeapShmBuffer>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), &id),
              0);
    // The cases below name this id as their handle.
    ASSERT_EQ(id, 127u);
  }
  // Collects the log output, so a test can search what was written.
  logger::testing::LogFileCapture capture_;
  client_manager::testing::FakeDeviceServices services_;
  client_manager::testing::FakeFlowFactory factory_;
  client_manager::ConnectedClientManager manager_{"m"};
  std::shared_ptr<client_manager::ConnectedClient> client_;
};

// Trace: piece {127, 2, 3} takes offset 2, size 3 of {1..6}, giving {3, 4, 5}; {127, 0, 6} becomes
// the output; the 99 is left over.
TEST_F(ShmPayloadTest, InputsComeOutOfTheRegisteredBuffers) {
  // One input, one output, a seventh value left over.
  auto payload =
      make_raw_payload(request(protocol::kReqInferShm), words({127, 2, 3, 127, 0, 6, 99}), client_);
  EXPECT_FALSE(payload->get_payload());
  const auto inputs = payload->get_inputs(1);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(*inputs, (PayloadBytes{3, 4, 5}));
  // The argument is ignored; all outputs come back.
  const auto outputs = payload->get_outputs(1);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ(outputs->at(0)->size, 6u);
  // The logged count is 7 words, taken from the 28 bytes.
  EXPECT_NE(capture_.contents().find("payload size for shm:  7"), std::string::npos);
}

TEST_F(ShmPayloadTest, UnusableInputsGiveNothing) {
  // Each case must give null: one piece for two inputs; ids 5 and 200 that name no registered
  // buffer; offset 4 with size 4, ending at 8 in a 6-byte buffer; an offset far past the buffer's
  // end.
  const struct {
    const char* label;
    std::vector<uint32_t> values;
    uint32_t count;
  } kCases[] = {
      {"fewer pieces than inputs", {127, 0, 1}, 2},
      {"an unregistered buffer", {5, 0, 1}, 1},
      {"an id beyond the table", {200, 0, 1}, 1},
      // Not left zero: the inference would run on bytes the client never wrote.
      {"a piece beyond its buffer", {127, 4, 4}, 1},
      {"a piece whose offset passes the end", {127, 0xFFFFFFFF, 2}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto payload = make_raw_payload(request(protocol::kReqInferShm), words(c.values), client_);
    EXPECT_FALSE(payload->get_inputs(c.count));
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
