/*
 * Drives SondarAccessFlow as the proxy does. Each flow is built inside the decorator the factory
 * uses, and the client-side init and run go through that decorator; step_flow then plays the
 * device manager's task on the inner flow. The fixture's manager holds two query devices, reached
 * through mask bits 0x1 and 0x2, so 0x4 names none. Every served flow must leave exactly one
 * answer on the fake client, which the tests replace before each flow. The checks read that
 * answer's header and payload and the devices' access counts.
 */
#include "proxy/flows/debug_access_flows.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <memory>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/flows/flow_test_devices.h"
#include "proxy/flows/once_abortable_flow_decorator.h"
#include "testing/fake_connected_client.h"

namespace vlt::zeu::proxy::flows {
namespace {

using Access = SondarAccessFlow::Access;
using fakes::FakeConnectedClient;
using logger::testing::LogFileCapture;
using testing::QueryDevice;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kRequestId = 0x120;
// Every flow gets this one address, so a read made after a write in the same test reaches the
// address the write used.
constexpr uint64_t kAddress = 0x80001000;

// Pairs an access with the request type the fixture sends and the work type handed to the public
// constructor; the work types run 20 to 25 in the order of Access.
struct Kind {
  Access access;
  uint16_t type;
  int32_t work_type;
};
constexpr Kind kRegRead{Access::kRegRead, protocol::PROXY_REQ_SONDAR_REGREAD, 20};
constexpr Kind kRegWrite{Access::kRegWrite, protocol::PROXY_REQ_SONDAR_REGWRITE, 21};
constexpr Kind kMemRead{Access::kMemRead, protocol::PROXY_REQ_SONDAR_MEMREAD, 22};
constexpr Kind kMemWrite{Access::kMemWrite, protocol::PROXY_REQ_SONDAR_MEMWRITE, 23};
constexpr Kind kBlkRead{Access::kBlkRead, protocol::PROXY_REQ_SONDAR_BLKREAD, 24};
constexpr Kind kBlkWrite{Access::kBlkWrite, protocol::PROXY_REQ_SONDAR_BLKWRITE, 25};

class DebugAccessFlowsTest : public ::testing::Test {
 protected:
  // Two devices, filled into devices_; the tests treat devices_[0] as the one behind mask bit 0x1
  // and devices_[1] as the one behind 0x2.
  void SetUp() override { manager_ = testing::manager_with(&devices_, 2); }
  // The flows a manager queues hold it, and its task, not started, never takes them: each is
  // ended before it is dropped, else the manager, its devices, the flows and their answers
  // outlive the test.
  void TearDown() override { manager_->exit(); }

  // A flow as the factory makes it: wrapped in the decorator.
  std::shared_ptr<IFlow> make(const Kind& kind, uint64_t mask, uint32_t size_or_value,
                              std::shared_ptr<Bytes> payload = nullptr) {
    auto req = std::make_shared<protocol::proxy_req>(
        protocol::make_request(kRequestId, kind.type, payload ? payload->size() : 0));
    req->u.sondar.ep_id = mask;
    req->u.sondar.addr = kAddress;
    req->u.sondar.value = size_or_value;  // the block size sits at the same offset
    // The inner flow is kept so tests can run the device task's steps on it and read its state,
    // while init, run and abort reach it only through the decorator.
    inner_ = std::make_shared<SondarAccessFlow>("SondarFlow_1", req, std::move(payload), client_,
                                                nullptr, 1, manager_, kind.access, kind.work_type,
                                                "SondarAccessFlow");
    return std::make_shared<OnceAbortableFlowDecorator>(inner_);
  }

  // The debug-access task's init and run, then the device manager task's steps on the flow
  // itself.
  FakeConnectedClient::Sent serve(const std::shared_ptr<IFlow>& flow, bool expect_answer = true) {
    (void)flow->init();
    (void)flow->run();
    (void)step_flow(*inner_);
    // The fake client keeps every answer it was given, so a client reused across flows would fail
    // the count check; when no answer is expected, an empty Sent is returned.
    const auto sent = client_->sent();
    EXPECT_EQ(sent.size(), expect_answer ? 1u : 0u);
    return sent.empty() ? FakeConnectedClient::Sent{} : sent[0];
  }

  device_manager::testing::ScopedProxyConfig config_;
  std::vector<std::shared_ptr<QueryDevice>> devices_;
  std::shared_ptr<device_manager::DeviceManager> manager_;
  std::shared_ptr<FakeConnectedClient> client_ = std::make_shared<FakeConnectedClient>();
  std::shared_ptr<SondarAccessFlow> inner_;
};

TEST_F(DebugAccessFlowsTest, WordAccessesWriteAndReadBack) {
  {
    SCOPED_TRACE("register write");
    const auto sent = serve(make(kRegWrite, 0x1, 0xCAFEF00D));
    EXPECT_EQ(sent.header.status, 0);
    EXPECT_GE(sent.header.u.access.time_in_ms, 0.0f);
  }
  // Both the register read and the memory read are expected to return the value the register write
  // left at kAddress.
  const Kind reads[] = {kRegRead, kMemRead};
  for (const auto& kind : reads) {
    SCOPED_TRACE(kind.type);
    client_ = std::make_shared<FakeConnectedClient>();
    const auto sent = serve(make(kind, 0x1, 0));
    EXPECT_EQ(sent.header.status, 0);
    EXPECT_EQ(sent.header.u.read.value, 0xCAFEF00Du);
    EXPECT_GE(sent.header.u.read.time_in_ms, 0.0f);
    EXPECT_EQ(sent.header.payload_size, 0u);
  }
  {
    // A value of all ones is written and read back with status 0, so the answer's status, not the
    // value, tells success.
    SCOPED_TRACE("all ones is a value like any other");
    client_ = std::make_shared<FakeConnectedClient>();
    ASSERT_EQ(serve(make(kRegWrite, 0x1, 0xFFFFFFFF)).header.status, 0);
    client_ = std::make_shared<FakeConnectedClient>();
    const auto sent = serve(make(kRegRead, 0x1, 0));
    EXPECT_EQ(sent.header.status, 0);
    EXPECT_EQ(sent.header.u.read.value, 0xFFFFFFFFu);
  }
}

// A chip that cannot be reached (the host asleep, the chip reinitialised or lost) refuses the
// access: the answer carries the device's status, never the zeros it left behind, and every device
// of the mask is still accessed.
TEST_F(DebugAccessFlowsTest, AnAccessTheDeviceRefusesIsAnsweredWithItsStatus) {
  // Only device 1 refuses: mask 0x2 names it alone and 0x3 adds device 0, whose successful access
  // must not hide the refusal. Block writes carry 64 bytes to match their size, so init accepts
  // them.
  devices_[1]->refuse_access = true;
  const Kind kinds[] = {kRegRead, kRegWrite, kMemRead, kMemWrite, kBlkRead, kBlkWrite};
  for (const uint64_t mask : {0x2ULL, 0x3ULL}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(::testing::Message() << "type " << kind.type << " mask " << mask);
      client_ = std::make_shared<FakeConnectedClient>();
      const int before = devices_[0]->accesses() + devices_[1]->accesses();
      const bool block = kind.access == Access::kBlkRead || kind.access == Access::kBlkWrite;
      const auto sent =
          serve(make(kind, mask, block ? 64 : 0x5A5A5A5A,
                     kind.access == Access::kBlkWrite ? std::make_shared<Bytes>(64, 0x5A) : nullptr));
      EXPECT_EQ(sent.header.status, ZQ_ENDPOINT_NOT_REACHABLE);
      EXPECT_EQ(sent.header.payload_size, 0u);
      EXPECT_FALSE(sent.has_payload);
      if (kind.access == Access::kRegRead || kind.access == Access::kMemRead) {
        EXPECT_EQ(sent.header.u.read.value, 0u);
      }
      EXPECT_EQ(inner_->get_state(), FLOW_FAILURE);
      // Each named device is accessed once, refusing or not: one access for 0x2, two for 0x3.
      EXPECT_EQ(devices_[0]->accesses() + devices_[1]->accesses() - before,
                mask == 0x3 ? 2 : 1);
    }
  }
}

// Both chips of the mask refuse, each with a status of its own: the answer carries the first
// chip's, whichever it is; both are still accessed.
TEST_F(DebugAccessFlowsTest, TwoRefusingDevicesAnswerTheFirstOnesStatus) {
  const Kind kinds[] = {kRegRead, kRegWrite, kMemRead, kMemWrite, kBlkRead, kBlkWrite};
  // Both orders of the two statuses are tried, so an answer carrying device 0's status is told
  // apart from a fixed value or from device 1's.
  const int statuses[][2] = {{ZQ_ENDPOINT_NOT_REACHABLE, ZQ_ENDPOINT_NOT_AVAILABLE},
                             {ZQ_ENDPOINT_NOT_AVAILABLE, ZQ_ENDPOINT_NOT_REACHABLE}};
  for (const auto& refusals : statuses) {
    for (int d = 0; d < 2; ++d) {
      devices_[d]->refuse_access = true;
      devices_[d]->refusal = refusals[d];
    }
    for (const auto& kind : kinds) {
      SCOPED_TRACE(::testing::Message() << "type " << kind.type << " first " << refusals[0]);
      client_ = std::make_shared<FakeConnectedClient>();
      const int before = devices_[0]->accesses() + devices_[1]->accesses();
      const bool block = kind.access == Access::kBlkRead || kind.access == Access::kBlkWrite;
      const auto sent = serve(
          make(kind, 0x3, block ? 64 : 0x5A5A5A5A,
               kind.access == Access::kBlkWrite ? std::make_shared<Bytes>(64, 0x5A) : nullptr));
      EXPECT_EQ(sent.header.status, refusals[0]);
      EXPECT_FALSE(sent.has_payload);
      EXPECT_EQ(devices_[0]->accesses() + devices_[1]->accesses() - before, 2);
    }
  }
}

// A 4096-byte pattern of i*7+1, wrapping at 256, so a misplaced or dropped byte changes the
// compared data; mask 0x2 must reach only device 1, and the read from it must return the written
// bytes.
TEST_F(DebugAccessFlowsTest, BlockWriteAndReadCarryTheData) {
  auto data = std::make_shared<Bytes>(4096);
  for (std::size_t i = 0; i < data->size(); ++i) {
    (*data)[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  const auto written = serve(make(kBlkWrite, 0x2, 4096, data));
  EXPECT_EQ(written.header.status, 0);
  EXPECT_EQ(devices_[1]->accesses(), 1);
  EXPECT_EQ(devices_[0]->accesses(), 0);
  client_ = std::make_shared<FakeConnectedClient>();
  const auto flow = make(kBlkRead, 0x2, 4096);
  const auto read = serve(flow);
  EXPECT_EQ(read.header.status, 0);
  EXPECT_EQ(read.header.payload_size, 4096u);
  EXPECT_EQ(read.payload, *data);
  EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
}

// Each case must be answered with its status and no payload, touch no device and leave the inner
// flow failed. Mask 0x4 names no device, so word accesses get ZQ_INTERNAL_ERROR and block ones
// ZQ_ENDPOINT_NOT_AVAILABLE, plus the manager lookup log line. A block size above the limit, a
// size of zero or a payload one byte short of the size gets ZQ_INVALID_VALUE.
TEST_F(DebugAccessFlowsTest, MasksWithoutDevicesAndRefusedRequestsTouchNothing) {
  struct Case {
    const char* name;
    Kind kind;
    uint64_t mask;
    uint32_t size;
    std::size_t payload;  // block write payload bytes
    int32_t status;
  };
  constexpr uint32_t kMax = protocol::kMaxBlockReadSize;
  const Case cases[] = {
      {"register read", kRegRead, 0x4, 0, 0, ZQ_INTERNAL_ERROR},
      {"register write", kRegWrite, 0x4, 0, 0, ZQ_INTERNAL_ERROR},
      {"memory read", kMemRead, 0x4, 0, 0, ZQ_INTERNAL_ERROR},
      {"memory write", kMemWrite, 0x4, 0, 0, ZQ_INTERNAL_ERROR},
      {"block read", kBlkRead, 0x4, 16, 0, ZQ_ENDPOINT_NOT_AVAILABLE},
      {"block write", kBlkWrite, 0x4, 16, 16, ZQ_ENDPOINT_NOT_AVAILABLE},
      {"block read above 64 MiB", kBlkRead, 0x1, kMax + 1, 0, ZQ_INVALID_VALUE},
      // Its caller waits for an answer: refused as a size above the limit is.
      {"block read of nothing", kBlkRead, 0x1, 0, 0, ZQ_INVALID_VALUE},
      {"block write with a short payload", kBlkWrite, 0x1, 4096, 4095, ZQ_INVALID_VALUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture capture;
    client_ = std::make_shared<FakeConnectedClient>();
    // Only block writes get a payload, of c.payload bytes; in the short case that is 4095 bytes
    // against a size of 4096.
    const auto sent = serve(make(c.kind, c.mask, c.size,
                                 c.kind.access == Access::kBlkWrite
                                     ? std::make_shared<Bytes>(c.payload, 0xAB)
                                     : nullptr));
    EXPECT_EQ(sent.header.status, c.status);
    EXPECT_EQ(sent.header.payload_size, 0u);
    EXPECT_FALSE(sent.has_payload);
    EXPECT_EQ(devices_[0]->accesses() + devices_[1]->accesses(), 0);
    EXPECT_EQ(inner_->get_state(), FLOW_FAILURE);
    if (c.mask == 0x4) {
      EXPECT_NE(capture.contents().find(" could not be fetched through device manager"),
                std::string::npos);
    }
  }
}

// The limit itself is accepted: a size equal to kMaxBlockReadSize is read in full, while the case
// above refuses one byte more.
TEST_F(DebugAccessFlowsTest, BlockReadOfTheLargestSizeIsAnswered) {
  const auto sent = serve(make(kBlkRead, 0x1, protocol::kMaxBlockReadSize));
  EXPECT_EQ(sent.header.status, 0);
  EXPECT_EQ(sent.payload.size(), protocol::kMaxBlockReadSize);
}

// The client's send fails, which the flow reports as a disconnect; the steps are called one by one
// so finish's own result can be checked. The block flows return kClientDisconnected, while the
// register read returns 0 and is not marked failed.
TEST_F(DebugAccessFlowsTest, ClientGoneEndsTheBlockFlowsFailedWith604) {
  for (const Kind& kind : {kBlkRead, kBlkWrite, kRegRead}) {
    SCOPED_TRACE(kind.type);
    LogFileCapture capture;
    client_ = std::make_shared<FakeConnectedClient>();
    client_->set_send_status(ZQ_INTERNAL_ERROR);
    // All three get mask 0x1, 64 as size or value and a 64-byte payload, so the block write passes
    // init.
    const auto flow = make(kind, 0x1, 64, std::make_shared<Bytes>(64));
    (void)flow->init();
    (void)flow->run();
    ASSERT_EQ(inner_->begin(), 0);
    (void)inner_->wait();
    const int result = inner_->finish();
    EXPECT_NE(capture.contents().find("client disconnected"), std::string::npos);
    if (kind.access == Access::kRegRead) {
      EXPECT_EQ(result, 0);
      EXPECT_NE(inner_->get_state(), FLOW_FAILURE);
      continue;
    }
    EXPECT_EQ(result, kClientDisconnected);
    if (kind.access == Access::kBlkRead) {
      // Its wait ended it in success already, which the state rule keeps.
      EXPECT_EQ(inner_->get_status(), kClientDisconnected);
    } else {
      EXPECT_EQ(inner_->get_state(), FLOW_FAILURE);
    }
  }
}

// Abort comes after init and before run: repeated aborts and the later run all return 702. The
// device task's steps still run but access no device, and the one answer carries 702.
TEST_F(DebugAccessFlowsTest, AbortThroughTheDecoratorSkipsTheAccessAndKeeps702) {
  const auto flow = make(kBlkRead, 0x1, 64);
  (void)flow->init();
  EXPECT_EQ(flow->abort(), 702);
  EXPECT_EQ(flow->abort(), 702);
  EXPECT_EQ(flow->run(), 702);
  (void)step_flow(*inner_);
  EXPECT_EQ(inner_->get_state(), FLOW_ABORTED);
  EXPECT_EQ(devices_[0]->accesses(), 0);
  const auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, 702);
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
