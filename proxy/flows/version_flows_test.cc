/*
 * Tests the client version validation, version exchange and version get flows. Each flow is built
 * through the flow factory the way the connection's dispatch does, stepped inline against a fake
 * client, and checked on the one response it sends: header fields, payload bytes and the captured
 * log text. The fixture copies the process-wide device manager's supported and current version
 * tables in SetUp, clears them, and writes the copies back in TearDown, so each test fills only
 * the entries it needs. Version payloads are a count byte followed by 8-byte entries: a 4-byte
 * product id (0xFF bytes for a product without an id) and four version bytes.
 */
#include "proxy/flows/version_flows.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/flows/flow_factory.h"
#include "proxy/flows/flow_steps.h"
#include "testing/fake_connected_client.h"

namespace vlt::zeu::proxy::flows {
namespace {

using fakes::FakeConnectedClient;
using logger::testing::LogFileCapture;
using utils::PackedVersion;
using Bytes = std::vector<uint8_t>;

// expect_header requires every response to echo this id as resp_id.
constexpr uint64_t kRequestId = 0x1122334455667788ULL;

// The flows' shared logger was made before any capture: let its debug lines through.
[[maybe_unused]] const bool g_base_lines_shown =
    (BaseFlow::base_logger().set_level(logger::kTrace), true);

// A plain substring search over the whole capture, so a text also matches inside a longer line;
// the absent-text checks rely on the same search.
bool logged(const LogFileCapture& capture, const std::string& text) {
  return capture.contents().find(text) != std::string::npos;
}

// Sets the process-wide device manager's version tables for one test and puts the old ones back.
class VersionFlowsTest : public ::testing::Test {
 protected:
  // The tables are copied before being cleared in place through the returned references; without
  // the copy, TearDown could not restore them for later tests in the same process.
  void SetUp() override {
    auto manager = device_manager::get_device_manager();
    saved_supported_ = manager->get_supported_versions();
    saved_current_ = manager->get_current_versions();
    manager->get_supported_versions().clear();
    manager->get_current_versions().clear();
  }
  void TearDown() override {
    auto manager = device_manager::get_device_manager();
    manager->get_supported_versions() = saved_supported_;
    manager->get_current_versions() = saved_current_;
  }

  static utils::VersionTable& supported() {
    return device_manager::get_device_manager()->get_supported_versions();
  }
  // Replaces any existing entry for `product` with a new shared PackedVersion.
  static void set_current(const std::string& product, PackedVersion version) {
    device_manager::get_device_manager()->get_current_versions()[product] =
        std::make_shared<PackedVersion>(version);
  }

  // Makes the flow of `type` for a request with `payload` the way the connection's dispatch
  // does, steps it inline and returns what the client received.
  std::vector<FakeConnectedClient::Sent> dispatch(int32_t type, uint16_t req_type,
                                                  std::shared_ptr<Bytes> payload,
                                                  std::shared_ptr<IFlow>* made = nullptr) {
    // The header's payload size is taken from the payload, so a null payload goes out with size 0.
    auto request = std::make_shared<protocol::proxy_req>(
        protocol::make_request(kRequestId, req_type, payload ? payload->size() : 0));
    std::optional<std::shared_ptr<IFlow>> flow;
    // Only the request, the payload and the fake client are given; every other collaborator
    // argument is null.
    get_flow_factory()->create(flow, type, request, payload, nullptr, client_, nullptr, nullptr,
                               nullptr, nullptr);
    // A missing flow fails the test here, and the empty result then also fails each caller's
    // ASSERT_EQ on the send count.
    EXPECT_TRUE(flow.has_value());
    if (!flow) {
      return {};
    }
    step_flow_inline(**flow);
    if (made != nullptr) {
      *made = *flow;
    }
    // Every send the client has recorded so far, which is why the looping tests make a new client_
    // for each case.
    return client_->sent();
  }

  static void expect_header(const protocol::proxy_resp& header, uint16_t type, int32_t status,
                            uint64_t payload_size) {
    EXPECT_EQ(header.vermagic, protocol::kVerMagic);
    EXPECT_EQ(header.resp_id, kRequestId);
    EXPECT_EQ(header.resp_type, type);
    // Every version response checked here carries a ret type of 2.
    EXPECT_EQ(header.resp_ret_type, 2);
    EXPECT_EQ(header.marker, protocol::kClientMarker);
    EXPECT_EQ(header.status, status);
    EXPECT_EQ(header.payload_size, payload_size);
  }

  std::shared_ptr<FakeConnectedClient> client_ = std::make_shared<FakeConnectedClient>();

 private:
  utils::VersionTable saved_supported_;
  device_manager::CurrentVersionTable saved_current_;
};

// Only the client library's major version decides. With client_lib at {1,1,0,1}, the payloads
// {1,5,0,1} and {1,1,7,1} succeed with their own log lines, while {2,0,0,0} and a table without
// client_lib answer ZQ_CLIENT_VERSION_MISMATCH.
TEST_F(VersionFlowsTest, ValidationAnswersByTheClientLibrarysMajorVersion) {
  struct Case {
    const char* name;
    std::vector<PackedVersion> client_lib;  // empty: the table has no "client_lib"
    Bytes payload;
    int32_t status;
    const char* logged_text;  // a line that must be there
    const char* absent_text;  // a line that must not be there
  };
  // The "vlt_memcpy" absence in the mismatch cases shows their verdict comes after the payload was
  // read, not from a short payload; the last case shows bytes past the fourth are ignored.
  const Case cases[] = {
      {"same version", {{1, 1, 0, 1}}, {1, 1, 0, 1}, ZQ_SUCCESS, "under validation", "[W:"},
      {"newer minor",
       {{1, 1, 0, 1}},
       {1, 5, 0, 1},
       ZQ_SUCCESS,
       "installed products minor versions are not compatible.",
       "[E:"},
      {"other patch",
       {{1, 1, 0, 1}},
       {1, 1, 7, 1},
       ZQ_SUCCESS,
       "this seems like a patch release",
       "[E:"},
      {"foreign major",
       {{1, 1, 0, 1}},
       {2, 0, 0, 0},
       ZQ_CLIENT_VERSION_MISMATCH,
       ": client version is not supported",
       "vlt_memcpy"},
      {"no client_lib entry",
       {},
       {1, 1, 0, 1},
       ZQ_CLIENT_VERSION_MISMATCH,
       "can not work with this version of product. installed product requires upgrade",
       "vlt_memcpy"},
      {"longer payload", {{1, 1, 0, 1}}, {1, 1, 0, 1, 9, 9}, ZQ_SUCCESS, "under validation", "[E:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture capture;
    // A new client so sent() holds only this case's response.
    client_ = std::make_shared<FakeConnectedClient>();
    // Cleared so a client_lib entry from an earlier case cannot reach the "no client_lib entry"
    // case.
    supported().clear();
    supported()["proxy"] = {{1, 1, 0, 1}};
    if (!c.client_lib.empty()) {
      supported()["client_lib"] = c.client_lib;
    }
    std::shared_ptr<IFlow> flow;
    const auto sent =
        dispatch(kClientVersionValidateFlowType, protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE,
                 std::make_shared<Bytes>(c.payload), &flow);
    ASSERT_EQ(sent.size(), 1u);
    expect_header(sent[0].header, protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE, c.status, 0);
    EXPECT_FALSE(sent[0].has_payload);
    EXPECT_TRUE(logged(capture, c.logged_text));
    EXPECT_FALSE(logged(capture, c.absent_text));
    // The verdict travels only in the header status: even a mismatch leaves the flow in
    // FLOW_SUCCESS with status 0.
    EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
    EXPECT_EQ(flow->get_status(), 0);
  }
}

// A version payload shorter than 4 bytes is answered with 201 instead of leaving the client to
// wait out its time-out.
TEST_F(VersionFlowsTest, ShortVersionPayloadsAreAnsweredWithInvalidValue) {
  // A client_lib entry is present, so the failure can only come from the payload length.
  supported()["client_lib"] = {{1, 1, 0, 1}};
  // No payload, an empty one and three bytes: each is short of the four version bytes.
  const std::shared_ptr<Bytes> payloads[] = {nullptr, std::make_shared<Bytes>(),
                                             std::make_shared<Bytes>(Bytes{1, 1, 0})};
  const std::pair<int32_t, uint16_t> types[] = {
      {kClientVersionValidateFlowType, protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE},
      {kVersionExchangeFlowType, protocol::PROXY_REQ_VERSION_EXCHANGE},
  };
  // Both flows that read a client version are checked against the same three payloads.
  for (const auto& [type, req_type] : types) {
    for (const auto& payload : payloads) {
      SCOPED_TRACE(std::to_string(type) + " with " +
                   (payload ? std::to_string(payload->size()) : "no") + " payload bytes");
      LogFileCapture capture;
      client_ = std::make_shared<FakeConnectedClient>();
      std::shared_ptr<IFlow> flow;
      const auto sent = dispatch(type, req_type, payload, &flow);
      ASSERT_EQ(sent.size(), 1u);
      expect_header(sent[0].header, req_type, ZQ_INVALID_VALUE, 0);
      EXPECT_FALSE(sent[0].has_payload);
      // Unlike a validation verdict, a short payload also becomes the flow's own status.
      EXPECT_EQ(flow->get_status(), ZQ_INVALID_VALUE);
      EXPECT_TRUE(logged(capture, "vlt_memcpy failed"));
    }
  }
}

// The current table has no client_lib, yet the answer includes one, carrying the version the
// client sent ({1,1,0,1}). The count byte is 5: four current entries plus that one, sorted by
// product name with ids 5, 2, 1, 0 and 6.
TEST_F(VersionFlowsTest, ExchangeAnswersTheCurrentVersionsWithTheClientsInNameOrder) {
  set_current("proxy", {1, 1, 0, 1});
  set_current("sysapi", {1, 1, 56, 0});
  set_current("firmware", {3, 2, 1, 0});
  set_current("pci_driver", {1, 0, 4, 0});
  LogFileCapture capture;
  const auto sent = dispatch(kVersionExchangeFlowType, protocol::PROXY_REQ_VERSION_EXCHANGE,
                             std::make_shared<Bytes>(Bytes{1, 1, 0, 1}));
  const Bytes expected = {
      5,                        // entries
      5, 0, 0, 0, 1, 1, 0,  1,  // client_lib
      2, 0, 0, 0, 3, 2, 1,  0,  // firmware
      1, 0, 0, 0, 1, 0, 4,  0,  // pci_driver
      0, 0, 0, 0, 1, 1, 0,  1,  // proxy
      6, 0, 0, 0, 1, 1, 56, 0,  // sysapi
  };
  ASSERT_EQ(sent.size(), 1u);
  // 41 bytes: one count byte plus 5 entries of 8 bytes.
  expect_header(sent[0].header, protocol::PROXY_REQ_VERSION_EXCHANGE, ZQ_SUCCESS, expected.size());
  EXPECT_EQ(sent[0].payload, expected);
  // The client's four payload bytes are logged in dotted form.
  EXPECT_TRUE(logged(capture, "client with 1.1.0.1 connected"));
}

// When the current table already has client_lib, its {1,0,0,0} is sent instead of the client's
// {1,1,0,1}, with no second entry, so the count is 2.
TEST_F(VersionFlowsTest, ExchangeKeepsAClientLibEntryTheTableHasAndNamesUnknownProducts) {
  set_current("client_lib", {1, 0, 0, 0});
  set_current("zeta", {9, 8, 7, 6});
  const auto sent = dispatch(kVersionExchangeFlowType, protocol::PROXY_REQ_VERSION_EXCHANGE,
                             std::make_shared<Bytes>(Bytes{1, 1, 0, 1}));
  const Bytes expected = {
      2,                                   // entries
      5,    0,    0,    0,    1, 0, 0, 0,  // client_lib as the table has it
      0xFF, 0xFF, 0xFF, 0xFF, 9, 8, 7, 6,  // a product without an id
  };
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, expected);
}

// The get flow takes no payload and sends one entry per supported version, not per product. Two
// cnn_model versions (id 3) plus three pci_driver versions (id 1) make a count byte of 5.
TEST_F(VersionFlowsTest, GetAnswersEverySupportedVersionProductByProduct) {
  supported()["pci_driver"] = {{1, 0, 4, 0}, {1, 0, 5, 0}, {1, 1, 0, 0}};
  supported()["cnn_model"] = {{1, 0, 0, 0}, {2, 0, 0, 0}};
  LogFileCapture capture;
  std::shared_ptr<IFlow> flow;
  const auto sent = dispatch(kVersionGetFlowType, protocol::PROXY_REQ_VERSION_GET, nullptr, &flow);
  const Bytes expected = {
      5,                       // entries: 2 + 3 versions
      3, 0, 0, 0, 1, 0, 0, 0,  // cnn_model, in table order
      3, 0, 0, 0, 2, 0, 0, 0,  //
      1, 0, 0, 0, 1, 0, 4, 0,  // pci_driver
      1, 0, 0, 0, 1, 0, 5, 0,  //
      1, 0, 0, 0, 1, 1, 0, 0,  //
  };
  // 1 count byte + 5 entries × 8 bytes.
  ASSERT_EQ(expected.size(), 41u);
  ASSERT_EQ(sent.size(), 1u);
  expect_header(sent[0].header, protocol::PROXY_REQ_VERSION_GET, ZQ_SUCCESS, 41);
  EXPECT_EQ(sent[0].payload, expected);
  EXPECT_EQ(flow->get_status(), 0);
  EXPECT_TRUE(logged(capture, "prod_count: 5"));
}

// The table is empty, so the answer is the single count byte 0. The failing status of the fake
// send becomes the flow's status.
TEST_F(VersionFlowsTest, GetKeepsTheSendResultAsItsStatusAndAnswersAnEmptyTable) {
  client_->set_send_status(ZQ_INTERNAL_ERROR);
  std::shared_ptr<IFlow> flow;
  const auto sent = dispatch(kVersionGetFlowType, protocol::PROXY_REQ_VERSION_GET, nullptr, &flow);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, Bytes{0});
  EXPECT_EQ(flow->get_status(), ZQ_INTERNAL_ERROR);
}

// After dispatch has stepped the flow inline, each step has logged its state line under the flow's
// instance name.
TEST_F(VersionFlowsTest, StepsEndInSuccessAtInitAndLogEachLaterRequestForIt) {
  supported()["client_lib"] = {{1, 1, 0, 1}};
  LogFileCapture capture;
  std::shared_ptr<IFlow> flow;
  (void)dispatch(kVersionGetFlowType, protocol::PROXY_REQ_VERSION_GET, nullptr, &flow);
  const std::string name = flow->get_instance_name();
  for (const char* step : {"init", "run", "begin", "wait"}) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(logged(capture, name + " : flow is in " + step + " state"));
  }
  // FLOW_INIT asked before init, then FLOW_SUCCESS asked again by run, begin, wait and finish.
  const std::string text = capture.contents();
  EXPECT_NE(text.find(name + " : invalid flow state transition attempted from  1  to  0"),
            std::string::npos);
  const std::string repeat = name + " : invalid flow state transition attempted from  2  to  2";
  std::size_t repeats = 0;
  // Each search resumes one character past the last hit, so every occurrence is counted once.
  for (auto at = text.find(repeat); at != std::string::npos; at = text.find(repeat, at + 1)) {
    ++repeats;
  }
  // One rejected transition each for run, begin, wait and finish.
  EXPECT_EQ(repeats, 4u);

  // Abort after success still returns 0 and moves the flow to FLOW_ABORTED.
  EXPECT_EQ(flow->abort(), 0);
  EXPECT_EQ(flow->get_state(), FLOW_ABORTED);
  EXPECT_TRUE(logged(capture, name + " : flow is in abort state"));
  // The same object is a load-balancer work item, and its cycle count is never negative.
  auto& item = dynamic_cast<lb::IWorkItem&>(*flow);
  EXPECT_GE(item.get_cycles(), 0);
  EXPECT_TRUE(logged(capture, name + " : compute total flow execution time"));
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
