/*
 * Tests that drive the endpoint flows against a device manager filled with fake query devices and
 * a fake client that records every answer it is given. Each test builds the manager with
 * with_devices, starts a flow as the endpoint task would, and steps it as the manager's task
 * would. It then reads the single answer's header words and the payload bytes at fixed offsets.
 * client_ is replaced before each case so that only_answer sees that case's answer alone. The
 * manager is exited before it is rebuilt and again at teardown, so the flows it queued end before
 * it is dropped.
 */
#include "proxy/flows/endpoint_flows.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/flows/flow_test_devices.h"
#include "testing/fake_connected_client.h"

namespace vlt::zeu::proxy::flows {
namespace {

using fakes::FakeConnectedClient;
using logger::testing::LogFileCapture;
using testing::QueryDevice;
using Bytes = std::vector<uint8_t>;

// Every request carries this id, so only_answer can check that the answer's resp_id points back to
// it.
constexpr uint64_t kRequestId = 0x4455;

// Reads a T at a byte offset through memcpy, so offsets such as 44 or 5236 need no alignment;
// nothing checks bounds, so offset plus sizeof(T) must lie within bytes.
template <typename T>
T at(const Bytes& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

class EndpointFlowsTest : public ::testing::Test {
 protected:
  // The flows a manager queues hold it: each is ended before it is dropped.
  void TearDown() override { manager_->exit(); }

  // Exits the old manager before replacing it, because the flows it queued hold it. devices_ is
  // cleared so that manager_with refills it with exactly count fakes, index i being the device
  // whose endpoint bit is 1 << i.
  void with_devices(int count) {
    manager_->exit();
    devices_.clear();
    manager_ = testing::manager_with(&devices_, count);
  }

  // The endpoint bit mask is written into u.ep.ep_id of a request made with kRequestId and the
  // given type.
  std::shared_ptr<protocol::proxy_req> request(uint16_t type, uint64_t mask) {
    auto req = std::make_shared<protocol::proxy_req>(protocol::make_request(kRequestId, type, 0));
    req->u.ep.ep_id = mask;
    return req;
  }

  // Starts the flow as the endpoint task does and steps it as the device manager's task does.
  template <typename Flow>
  std::shared_ptr<Flow> run(uint16_t type, uint64_t mask) {
    // Payload and parent are null and the work id is 1. The flow is stepped only when start_flow
    // returns 0, so a refused start leaves the flow as start left it.
    auto flow = std::make_shared<Flow>("Flow_1", request(type, mask), nullptr, client_, nullptr, 1,
                                       manager_);
    if (start_flow(*flow) == 0) {
      (void)step_flow(*flow);
    }
    return flow;
  }

  // Copies the sent list into sent_ so that the returned reference outlives the call. An empty
  // list is padded with one default entry, so the checks below fail as expectations instead of
  // reading past the end. The payload size is checked both in the header word and in the bytes
  // actually sent.
  const FakeConnectedClient::Sent& only_answer(int32_t status, std::size_t payload) {
    sent_ = client_->sent();
    EXPECT_EQ(sent_.size(), 1u);
    if (sent_.empty()) {
      sent_.emplace_back();
    }
    EXPECT_EQ(sent_[0].header.resp_id, kRequestId);
    EXPECT_EQ(sent_[0].header.status, status);
    EXPECT_EQ(sent_[0].header.payload_size, payload);
    EXPECT_EQ(sent_[0].payload.size(), payload);
    return sent_[0];
  }

  device_manager::testing::ScopedProxyConfig config_;
  std::vector<std::shared_ptr<QueryDevice>> devices_;
  // Starts with no device, which the list-without-any-device test relies on because it never calls
  // with_devices.
  std::shared_ptr<device_manager::DeviceManager> manager_ = testing::manager_with(&devices_, 0);
  std::shared_ptr<FakeConnectedClient> client_ = std::make_shared<FakeConnectedClient>();
  std::vector<FakeConnectedClient::Sent> sent_;
};

// With two devices the payload is 2 × 8304 = 16608 bytes, and record i spans bytes [i*8304,
// (i+1)*8304). The endpoint id at offset 0 is 1 << i, so 0x1 and 0x2. Device 1 is given thermal
// level 3 so that the two state words at offset 8300 differ.
TEST_F(EndpointFlowsTest, ListCarriesARecordPerDeviceDecodedByTheClientsRecord) {
  with_devices(2);
  devices_[1]->thermal_ = device_manager::ENDPOINT_STATE_THERMAL_LEVEL_3;
  (void)devices_[1]->set_device_state(device_manager::ENDPOINT_STATE_THERMAL_LEVEL_3);
  const auto flow = run<EndpointListFlow>(protocol::PROXY_REQ_EP_LIST, 0);
  const auto& sent = only_answer(ZQ_SUCCESS, 16608);
  EXPECT_EQ(sent.header.u.list.ep_count, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Bytes record(sent.payload.begin() + i * 8304, sent.payload.begin() + (i + 1) * 8304);
    EXPECT_EQ(at<uint64_t>(record, 0), uint64_t{1} << i);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 68)), "NANYA");
    EXPECT_EQ(at<uint32_t>(record, 8300), static_cast<uint32_t>(devices_[i]->get_device_state()));
    protocol::EndpointRecord decoded;
    ASSERT_EQ(protocol::decode(record, &decoded), ZQ_SUCCESS);
    EXPECT_EQ(decoded.word8, 0x1000 + i);
    EXPECT_EQ(decoded.word24, 2u);
    EXPECT_EQ(decoded.word28, 77u);
    EXPECT_EQ(decoded.chip_id, "OXA-50207");
    EXPECT_EQ(decoded.chip_rev, "B0");
    EXPECT_EQ(decoded.word60, 0x800000u);
    EXPECT_EQ(decoded.qword78, 0x400u);
    EXPECT_EQ(decoded.word64, 0xD8u);
    EXPECT_EQ(decoded.byte86, 0xC7);
    EXPECT_EQ(decoded.byte87, 0xB6);
    // Both words come from the one fake byte 0xA5: bits 2 to 5 give (0xA5 >> 2) & 0xF = 9, and
    // bits 6 to 7 give 0xA5 >> 6 = 2.
    EXPECT_EQ(decoded.byte88, (0xA5 >> 2) & 0xF);
    EXPECT_EQ(decoded.byte89, 0xA5 >> 6);
    EXPECT_EQ(decoded.interface_kind, 1u);
    EXPECT_EQ(decoded.word96, 3u);
    EXPECT_EQ(decoded.sysfs_path, "/sys/oxa/" + std::to_string(i));
  }
  // After one step the list flow is still FLOW_WORKING, whereas the busy flow below reaches
  // FLOW_SUCCESS.
  EXPECT_EQ(flow->get_state(), FLOW_WORKING);
}

// Device 0 is busy and device 1 carries three models, so each masked flow can be checked for
// picking only the devices its mask names.
TEST_F(EndpointFlowsTest, MaskedRecordFlowsSelectTheirDevices) {
  with_devices(2);
  devices_[0]->busy_ = true;
  devices_[1]->add_model(7, 100, 200);
  devices_[1]->add_model(8, 300, 400);
  devices_[1]->add_model(9, 500, 600);
  {
    SCOPED_TRACE("DRAM statistics of device 1");
    (void)run<EndpointDRAMStatFlow>(protocol::PROXY_REQ_EP_DRAM_STATS, 0x2);
    const auto& sent = only_answer(ZQ_SUCCESS, 56);
    EXPECT_EQ(sent.header.u.list.ep_count, 1);
    EXPECT_EQ(at<uint64_t>(sent.payload, 0), 2u);
  }
  {
    SCOPED_TRACE("busy flags of both");
    client_ = std::make_shared<FakeConnectedClient>();
    // Mask 0x3 selects both devices: 24 bytes, two 12-byte records, with the busy byte at offset 8
    // of each (1 for device 0, 0 for device 1).
    const auto flow = run<EndpointBusyStatsFlow>(protocol::PROXY_REQ_EP_BSY_STATS, 0x3);
    const auto& sent = only_answer(ZQ_SUCCESS, 24);
    EXPECT_EQ(sent.header.u.list.ep_count, 2);
    EXPECT_EQ(sent.payload[8], 1);
    EXPECT_EQ(sent.payload[20], 0);
    EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
  }
  {
    // A 5240-byte record: header words, then 40-byte model entries from offset 56, zero padding up
    // to 5176, then the device id again and a closing word at 5236.
    SCOPED_TRACE("statistics of device 1 with three models");
    client_ = std::make_shared<FakeConnectedClient>();
    (void)run<EndpointStatsFlow>(protocol::PROXY_REQ_EP_STATS, 0x2);
    const auto& sent = only_answer(ZQ_SUCCESS, 5240);
    const Bytes& r = sent.payload;
    EXPECT_EQ(at<uint64_t>(r, 0), 2u);
    EXPECT_EQ(at<uint32_t>(r, 8), 4u);
    EXPECT_EQ(at<uint32_t>(r, 12), 800u);
    EXPECT_EQ(at<uint32_t>(r, 16), 600u);
    EXPECT_EQ(at<uint32_t>(r, 28), 0x005u);  // 10-bit raw codes
    EXPECT_EQ(at<uint32_t>(r, 32), 0x006u);
    EXPECT_EQ(at<uint32_t>(r, 36), 1u);
    EXPECT_EQ(at<uint64_t>(r, 44), 1024u);
    EXPECT_EQ(at<uint32_t>(r, 52), 3u);
    const uint32_t ids[] = {7, 8, 9};
    for (std::size_t m = 0; m < 3; ++m) {
      SCOPED_TRACE(m);
      // Entry m starts at 56 + 40m. Its words at +24 and +32 are the two values given to
      // add_model, so model 8 (m = 1) gives 300 and 400.
      const std::size_t entry = 56 + m * 40;
      EXPECT_EQ(at<uint32_t>(r, entry), ids[m]);
      EXPECT_EQ(at<uint64_t>(r, entry + 16), 1000000u);
      EXPECT_EQ(at<uint64_t>(r, entry + 24), 100 + 200 * m);
      EXPECT_EQ(at<uint64_t>(r, entry + 32), 200 + 200 * m);
    }
    // Three entries end at 56 + 3 × 40 = 176, so every byte from there up to the trailing block at
    // 5176 must be zero.
    for (std::size_t offset = 176; offset < 5176; ++offset) {
      ASSERT_EQ(r[offset], 0) << offset;
    }
    EXPECT_EQ(at<uint64_t>(r, 5176), 2u);
    EXPECT_EQ(at<uint32_t>(r, 5236), 0xBEEFu);
    protocol::EndpointStatsRecord decoded;
    ASSERT_EQ(protocol::decode(r, &decoded), ZQ_SUCCESS);
    EXPECT_EQ(decoded.models.size(), 3u);
  }
}

// Runs every masked flow with mask 0x4, which names neither of the two devices (bits 0 and 1). The
// DRAM flow answers ZQ_ENDPOINT_GROUP_INVALID and keeps it as its status; statistics and busy
// answer ZQ_SUCCESS with count 0 and keep status 0. The aborted cases use mask 0x1, a real device,
// and must send nothing.
TEST_F(EndpointFlowsTest, MasksWithoutDevicesAndAbortsAnswerAsTheClientExpects) {
  with_devices(2);
  struct Case {
    const char* name;
    uint16_t type;
    bool aborted;
    int32_t status;        // answered; -1: nothing sent
    int flow_status;
  };
  const Case cases[] = {
      {"DRAM, no device", protocol::PROXY_REQ_EP_DRAM_STATS, false, ZQ_ENDPOINT_GROUP_INVALID,
       ZQ_ENDPOINT_GROUP_INVALID},
      {"statistics, no device", protocol::PROXY_REQ_EP_STATS, false, ZQ_SUCCESS, 0},
      {"busy, no device", protocol::PROXY_REQ_EP_BSY_STATS, false, ZQ_SUCCESS, 0},
      {"statistics aborted", protocol::PROXY_REQ_EP_STATS, true, -1, 702},
      {"busy aborted", protocol::PROXY_REQ_EP_BSY_STATS, true, -1, 702},
      {"list aborted", protocol::PROXY_REQ_EP_LIST, true, -1, 702},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture capture;
    client_ = std::make_shared<FakeConnectedClient>();
    // Aborted cases use a mask that matches a device, so the silence comes from the abort and not
    // from an empty selection.
    const uint64_t mask = c.aborted ? 0x1 : 0x4;
    std::shared_ptr<BaseFlow> flow;
    auto req = request(c.type, mask);
    if (c.type == protocol::PROXY_REQ_EP_DRAM_STATS) {
      flow = std::make_shared<EndpointDRAMStatFlow>("F", req, nullptr, client_, nullptr, 1, manager_);
    } else if (c.type == protocol::PROXY_REQ_EP_STATS) {
      flow = std::make_shared<EndpointStatsFlow>("F", req, nullptr, client_, nullptr, 1, manager_);
    } else if (c.type == protocol::PROXY_REQ_EP_BSY_STATS) {
      flow = std::make_shared<EndpointBusyStatsFlow>("F", req, nullptr, client_, nullptr, 1,
                                                     manager_);
    } else {
      flow = std::make_shared<EndpointListFlow>("F", req, nullptr, client_, nullptr, 1, manager_);
    }
    // Aborts before start: the first call sets 702, and the second returns the status already set
    // instead of overwriting it.
    if (c.aborted) {
      EXPECT_EQ(flow->abort(), 702);
      EXPECT_EQ(flow->abort(), 702);  // a set status stays
    }
    if (start_flow(*flow) == 0) {
      (void)step_flow(*flow);
    }
    const auto sent = client_->sent();
    if (c.status < 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header.status, c.status);
      EXPECT_EQ(sent[0].header.u.list.ep_count, 0);
      EXPECT_EQ(sent[0].header.payload_size, 0u);
    }
    EXPECT_EQ(flow->get_status(), c.flow_status);
    // The "no device" log line names the mask, here 0x4; aborted cases never reach device
    // selection, so they are not checked.
    if (!c.aborted) {
      EXPECT_NE(capture.contents().find("no device found for epid_bimask:"), std::string::npos);
      EXPECT_NE(capture.contents().find("0x4"), std::string::npos);
    }
  }
}

// Without any device the list is answered at once instead of leaving the client to wait out
// its time-out.
TEST_F(EndpointFlowsTest, ListWithoutAnyDeviceAnswersCountZeroAtOnce) {
  LogFileCapture capture;
  const auto flow = run<EndpointListFlow>(protocol::PROXY_REQ_EP_LIST, 0);
  const auto& sent = only_answer(ZQ_SUCCESS, 0);
  EXPECT_EQ(sent.header.u.list.ep_count, 0);
  EXPECT_FALSE(sent.has_payload);
}

TEST_F(EndpointFlowsTest, BringupAndPowerSwitchAnswerZeroAndTouchNoDevice) {
  with_devices(1);
  for (const uint16_t type : {protocol::PROXY_REQ_EP_BRING_UP,
                              protocol::PROXY_REQ_EP_POWER_STATE_SWITCH}) {
    SCOPED_TRACE(type);
    client_ = std::make_shared<FakeConnectedClient>();
    // Counts the fake's recorded states before the run, so the check afterwards shows that the
    // flow changed no state and made no access.
    const auto states_before = devices_[0]->states().size();
    if (type == protocol::PROXY_REQ_EP_BRING_UP) {
      (void)run<EndpointBringupFlow>(type, 1);
    } else {
      (void)run<EndpointPowerSwitchFlow>(type, 1);
    }
    const auto& sent = only_answer(ZQ_SUCCESS, 0);
    // The answer echoes the request's type in resp_type, so each of the two kinds answers under
    // its own request number.
    EXPECT_EQ(sent.header.resp_type, type);
    EXPECT_EQ(devices_[0]->states().size(), states_before);
    EXPECT_EQ(devices_[0]->accesses(), 0);
  }
}

TEST_F(EndpointFlowsTest, BringupRefusedByTheDeviceManagerEndsFailedWith701) {
  // A null manager makes submission fail, so start_flow returns 701, the state becomes
  // FLOW_FAILURE, and the client still gets a 701 answer with no payload.
  auto flow = std::make_shared<EndpointBringupFlow>(
      "F", request(protocol::PROXY_REQ_EP_BRING_UP, 1), nullptr, client_, nullptr, 1, nullptr);
  EXPECT_EQ(start_flow(*flow), kBringupNotQueued);
  EXPECT_EQ(flow->get_state(), FLOW_FAILURE);
  only_answer(kBringupNotQueued, 0);
}

TEST_F(EndpointFlowsTest, StatusAnswersTheMaskAndTheThermalStateOrInvalidHandle) {
  with_devices(1);
  devices_[0]->thermal_ = device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
  const std::shared_ptr<device_manager::IDevice> choices[] = {devices_[0], nullptr};
  for (const auto& device : choices) {
    SCOPED_TRACE(device ? "device" : "no device");
    client_ = std::make_shared<FakeConnectedClient>();
    EndpointStatusFlow flow("F", request(protocol::PROXY_REQ_EP_STATUS, 0x1), nullptr, client_,
                            nullptr, 1, device);
    // Calls the steps by hand in the order init, run, begin. wait runs only when all three
    // returned 0, and finish always runs, so the no-device case still answers.
    if (flow.init() != 0 || flow.run() != 0 || flow.begin() != 0) {
      (void)flow.finish();
    } else {
      (void)flow.wait();
      (void)flow.finish();
    }
    const auto& sent = only_answer(device ? ZQ_SUCCESS : ZQ_ENDPOINT_INVALID_HANDLE, 0);
    EXPECT_EQ(sent.header.u.ep_status.ep_mask, 0x1u);
    // ep_state is 8 with the device and 0 without it; ep_mask echoes the request's mask in both
    // cases.
    EXPECT_EQ(sent.header.u.ep_status.ep_state, device ? 8u : 0u);
    EXPECT_EQ(flow.get_state(), device ? FLOW_WORKING : FLOW_FAILURE);
  }
}

TEST_F(EndpointFlowsTest, ThermalFlowCopiesTheThermalStateIntoTheDevice) {
  with_devices(1);
  devices_[0]->thermal_ = device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
  // Built with no request and no client: the thermal flow only reads and writes its device.
  EndpointThermalFlow flow("F", nullptr, nullptr, nullptr, nullptr, 1, devices_[0]);
  EXPECT_EQ(step_flow(flow), 0);
  EXPECT_EQ(devices_[0]->get_device_state(), device_manager::ENDPOINT_STATE_THERMAL_INACTIVE);
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
