/*
 * Drives the model-load flow end to end against fake devices and clients. Each test builds a
 * ModelLoadFlow whose factory makes one vision or LLM sub-flow per device in the request's mask.
 * The test steps init, run, begin, wait and finish by hand, running every device's queued model
 * task between begin and wait. It then checks the one answer the client got, the model registered
 * with the device manager, the client's model map, and each device's bindings, free DRAM and CP
 * indices. Table-driven cases cover payloads, files and device faults; race tests put finish or
 * abort on other threads to show that rollback waits for the sub-flows already started.
 */
#include "proxy/flows/model_load_flow.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "conf_mgmnt/conf_test_util.h"
#include "proxy/device_manager/master_map.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/flows/flow_test_devices.h"
#include "proxy/flows/i_flow_factory.h"
#include "proxy/flows/model_load_sub_flows.h"
#include "proxy/flows/model_load_test_util.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/model/model_parser_factory.h"
#include "proxy/model/model_test_util.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "testing/fake_connected_client.h"
#include "testing/fake_map_client.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::proxy::flows {
namespace {

namespace modelgen = tools::modelgen;
using logger::testing::LogFileCapture;
using testing::DeviceMark;
using testing::LoadDevice;

// Echoed back as the answer's resp_id, which answer() checks.
constexpr uint64_t kRequestId = 0x3141;
constexpr int64_t kLongWaitUs = 120000000;  // a wait expected to succeed
// Bounds the race tests' waits on a finish held back on another thread, so a finish that never
// returns fails the test instead of hanging it.
constexpr std::chrono::seconds kLongWait(120);

using fakes::MapClient;

// Makes the load sub-flows as the service's factory does, with the test's device manager for the
// registered models; makes none for the devices in `refused`.
class SubFlowFactory : public IFlowFactory {
 public:
  // Mirrors the service's factory for the two load work types. Leaving `flow` empty is how a
  // missing or refused device shows up to the parent flow, which then answers kSubFlowsNotStarted.
  void create(std::optional<std::shared_ptr<IFlow>>& flow, int32_t type,
              std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
              std::shared_ptr<transporter::FdAttributesList>,
              std::shared_ptr<client_manager::IConnectedClient> client,
              std::shared_ptr<IFlow> parent, std::shared_ptr<device_manager::IDevice> device,
              std::shared_ptr<model::IModel> model, std::shared_ptr<DeviceList>) override {
    if (!device || refused.count(device->get_id()) != 0) {
      return;
    }
    // The lookup holds the manager weakly, so a queued sub-flow does not keep the manager alive;
    // once the manager is gone, it answers nullopt.
    RegisteredModelLookup lookup =
        [weak =
             std::weak_ptr(manager)](uint32_t id) -> std::optional<std::shared_ptr<model::IModel>> {
      const auto held = weak.lock();
      return held ? held->get_model_by_id(id) : std::nullopt;
    };
    // 3 and 2 are the work types that LLMModelLoadSubFlow and ModelLoadSubFlow hand to their base;
    // any other type leaves `flow` empty.
    if (type == 3) {
      flow = std::make_shared<LLMModelLoadSubFlow>(
          "LLMModelLoadSubFlow_1", std::move(request), std::move(payload), std::move(client),
          std::move(parent), 1, std::move(device), std::move(model), std::move(lookup));
    } else if (type == 2) {
      // Only the vision sub-flow takes a timeout; the LLM sub-flow's wait has no bound.
      flow = std::make_shared<ModelLoadSubFlow>(
          "ModelLoadSubFlow_1", std::move(request), std::move(payload), std::move(client),
          std::move(parent), 1, std::move(device), std::move(model), std::move(lookup), timeout_us);
    }
  }

  // Reset by with_devices each time a new manager is built, so lookups see that manager's
  // registered models.
  std::shared_ptr<device_manager::DeviceManager> manager;
  // Lowered in a race test so the vision sub-flows' waits run out before any model task has run.
  int64_t timeout_us = kLongWaitUs;
  // Device ids for which create makes no sub-flow; kept across cases, so each table case clears
  // it.
  std::set<uint64_t> refused;
};

// The crc becomes the model id, which is why tests compare model_id_t and get_model_by_id against
// the crc they passed. The table tests show {1,0,0,0} accepted, {2,0,0,0} refused as unsupported,
// and all zero skipping the version check.
PayloadPtr vision_blob(int32_t crc, std::array<uint8_t, 4> version = {1, 0, 0, 0}) {
  auto desc = modelgen::simple_vision_model({4096}, {4096});
  modelgen::add_sim_sections(desc, {}, crc);
  desc.version = version;
  const auto blob = modelgen::build_vision_blob(desc);
  return std::make_shared<transporter::PayloadBytes>(blob.begin(), blob.end());
}

// LLM requests carry a file path this way; with_zero false sends the path without its terminating
// zero byte.
PayloadPtr text_payload(const std::string& text, bool with_zero = true) {
  auto payload = std::make_shared<transporter::PayloadBytes>(text.begin(), text.end());
  if (with_zero) {
    payload->push_back(0);
  }
  return payload;
}

// Every test starts with two fake devices under a fresh device manager, a temporary directory for
// model files and a log capture.
class ModelLoadFlowTest : public ::testing::Test {
 protected:
  ModelLoadFlowTest() { with_devices(2); }

  // The flows a manager queues hold it: each is ended before it is dropped.
  void TearDown() override { manager_->exit(); }

  // Called again inside table loops so that each case starts from untouched devices; the old
  // manager is exited first because the flows it queued hold it.
  void with_devices(int count) {
    if (manager_) {
      manager_->exit();
    }
    // manager_with fills devices_ through the pointer it is given, so stale fakes from the old
    // manager must go first.
    devices_.clear();
    // The manager's init keeps its lines in a capture of its own, which ends the test's.
    capture_.reset();
    manager_ = testing::manager_with(&devices_, count);
    capture_.emplace();
    // Must follow the new manager, or sub-flows would look up registered models in the exited one.
    factory_.manager = manager_;
  }

  // A client whose model map the device manager's master map holds.
  std::shared_ptr<MapClient> connect(uint64_t id) {
    // The load flow finds the client's model map only through the master map, so a failed insert
    // would make every later check meaningless.
    auto client = std::make_shared<MapClient>(id);
    EXPECT_TRUE(manager_->insert_client_model_device_map(client, client->map()));
    return client;
  }

  std::shared_ptr<ModelLoadFlow> make(uint16_t type, uint64_t mask, PayloadPtr payload,
                                      std::shared_ptr<MapClient> client) {
    // The payload size in the header follows the payload, 0 when there is none. ep_id carries the
    // device mask, bit d for device d: with two devices, 0x3 names both, 0x2 only the second, and
    // 0x4 none, which yields ZQ_ENDPOINT_NOT_FOUND.
    auto request = std::make_shared<protocol::proxy_req>(
        protocol::make_request(kRequestId, type, payload ? payload->size() : 0));
    request->u.model_load.ep_id = mask;
    return std::make_shared<ModelLoadFlow>("ModelLoadFlow_1", std::move(request),
                                           std::move(payload), std::move(client), 1, manager_,
                                           parsers_, &factory_);
  }

  // Each device's model task runs what is queued on it.
  void run_model_tasks() {
    // Drains each device's queue in device order; run_model_task returns false once nothing is
    // left. Since this runs on the test's thread, every queued sub-flow's begin has finished
    // before wait is called.
    for (const auto& device : devices_) {
      while (device->run_model_task()) {
      }
    }
  }

  // The client's task starts the load; the device manager's task steps it, the devices' model
  // tasks running the sub-flows between its begin and its wait.
  // With `aborted_before_run` the client's clean-up aborts the load after its init, before the
  // client's task runs it.
  std::shared_ptr<ModelLoadFlow> load(uint16_t type, uint64_t mask, PayloadPtr payload,
                                      std::shared_ptr<MapClient> client,
                                      bool aborted_before_run = false) {
    // Mirrors the order the service uses: the client's task calls start_flow, then the device
    // manager's task calls begin, wait and finish.
    auto flow = make(type, mask, std::move(payload), std::move(client));
    // init must succeed, and after abort, run must refuse with kAbortedBeforeRunning; finish still
    // runs because it sends the client's answer.
    if (aborted_before_run) {
      EXPECT_EQ(flow->init(), 0);
      (void)flow->abort();
      EXPECT_EQ(flow->run(), kAbortedBeforeRunning);
      (void)flow->finish();
    } else if (start_flow(*flow) == 0) {
      const int begun = flow->begin();
      run_model_tasks();
      // Only success or a partial failure leaves started sub-flows to wait on. Any other begin
      // result goes straight to finish, which rolls back and answers.
      if (begun == 0 || begun == kLoadFailedOnSomeDevices) {
        (void)flow->wait();
      }
      (void)flow->finish();
    }
    return flow;
  }

  // The one answer the client got.
  static protocol::proxy_resp answer(MapClient& client) {
    // A load answers exactly once, echoing the request id with no payload.
    const auto sent = client.sent();
    EXPECT_EQ(sent.size(), 1U);
    // Returns an empty header so the caller's expectations fail instead of reading past the end.
    if (sent.empty()) {
      return {};
    }
    EXPECT_EQ(sent[0].header.resp_id, kRequestId);
    EXPECT_EQ(sent[0].header.payload_size, 0U);
    EXPECT_FALSE(sent[0].has_payload);
    return sent[0].header;
  }

  // Snapshot of each device's free memory and CP count, which expect_free_as later compares
  // against to prove a rollback returned everything.
  std::vector<DeviceMark> marks() {
    std::vector<DeviceMark> list;
    for (const auto& device : devices_) {
      list.emplace_back(*device);
    }
    return list;
  }

  // Device d's free DRAM and CP indices are as they were in `before`.
  void expect_free_as(const std::vector<DeviceMark>& before, std::size_t d) {
    EXPECT_EQ(devices_[d]->free_memory(), before[d].memory);
    EXPECT_EQ(devices_[d]->free_cp_count(), before[d].cp);
  }

  // True when the device holds a model-device binding for the id, whichever load inserted it.
  [[nodiscard]] bool bound(std::size_t device, uint32_t id) {
    return devices_[device]->get_model_device_bind_by_id(id).has_value();
  }

  // Optional so with_devices can end the capture before the manager's init and start a fresh one
  // after it.
  std::optional<LogFileCapture> capture_;
  device_manager::testing::ScopedProxyConfig config_;
  conf_mgmnt::testing::TempDir dir_;
  std::shared_ptr<model::ModelParserFactory> parsers_ =
      std::make_shared<model::ModelParserFactory>();
  SubFlowFactory factory_;
  std::vector<std::shared_ptr<LoadDevice>> devices_;
  std::shared_ptr<device_manager::DeviceManager> manager_;
};

// Each row gives the mask, the payload, one injected fault, the expected status and failed_mask,
// and which devices keep the model.
TEST_F(ModelLoadFlowTest, VisionLoadOutcomes) {
  enum Payload { kGood, kGarbage, kEmpty, kNewerVersion, kNoVersion };
  enum Fault { kNone, kCorrupt, kContext, kNotWorking, kNotCreated, kAbortedBeforeRun };
  struct Case {
    const char* name;
    uint64_t mask;
    Payload payload;
    Fault fault;  // on the second device (kContext: on both)
    int status;
    uint64_t failed;
    std::vector<std::size_t> loaded;  // devices that keep the model
  };
  // For example, "second device's sections corrupt": mask 0x3 starts sub-flows on both devices,
  // device 1's corrupted writes fail its integrity check, so the answer is
  // kLoadFailedOnSomeDevices with failed_mask 0x2 and only device 0 keeps the model. "Second
  // device not working" shows that a sub-flow failing to start also rolls back device 0.
  const Case cases[] = {
      {"loads on both devices", 0x3, kGood, kNone, 0, 0, {0, 1}},
      {"mask of the second device only", 0x2, kGood, kNone, 0, 0, {1}},
      {"mask naming no device", 0x4, kGood, kNone, ZQ_ENDPOINT_NOT_FOUND, 0, {}},
      {"not a model blob", 0x3, kGarbage, kNone, ZQ_MODEL_PARSE_FAILURE, 0, {}},
      {"no payload", 0x3, kEmpty, kNone, ZQ_MODEL_PARSE_FAILURE, 0, {}},
      {"version not supported", 0x3, kNewerVersion, kNone, ZQ_MODEL_UNSUPPORTED_VERSION, 0, {}},
      {"version all zero skips the check", 0x3, kNoVersion, kNone, 0, 0, {0, 1}},
      {"second device's sections corrupt",
       0x3,
       kGood,
       kCorrupt,
       kLoadFailedOnSomeDevices,
       0x2,
       {0}},
      {"context write fails everywhere", 0x3, kGood, kContext, ZQ_MODEL_LOAD_FAILURE, 0x3, {}},
      {"second device not working", 0x3, kGood, kNotWorking, kSubFlowsNotStarted, 0x2, {}},
      {"no sub-flow for the second device", 0x3, kGood, kNotCreated, kSubFlowsNotStarted, 0x2, {}},
      {"aborted before run", 0x3, kGood, kAbortedBeforeRun, kAbortedBeforeRunning, 0, {}},
  };
  constexpr int32_t kCrc = 0x5A5A01;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager and fresh devices per case, so faults and loads from one row cannot leak
    // into the next.
    with_devices(2);
    // factory_ outlives with_devices, so a refusal left over from a previous row would still
    // apply.
    factory_.refused.clear();
    const auto client = connect(1);
    const auto before = marks();
    PayloadPtr payload;
    switch (c.payload) {
      case kGood:
        payload = vision_blob(kCrc);
        break;
      case kGarbage:
        payload = text_payload("not a model");
        break;
      case kEmpty:
        payload = std::make_shared<transporter::PayloadBytes>();
        break;
      case kNewerVersion:
        payload = vision_blob(kCrc, {2, 0, 0, 0});
        break;
      case kNoVersion:
        payload = vision_blob(kCrc, {0, 0, 0, 0});
        break;
    }
    // Assigned every case, so false clears a fault set by an earlier row.
    devices_[1]->corrupt_writes = c.fault == kCorrupt;
    // The context write fails on both devices, so no device keeps the model, and failed_mask 0x3
    // names both.
    if (c.fault == kContext) {
      devices_[0]->context_status = ZQ_ENDPOINT_NOT_REACHABLE;
      devices_[1]->context_status = ZQ_ENDPOINT_NOT_REACHABLE;
    }
    // A device not in the WORKING state makes its sub-flow's run fail, so the parent does not get
    // all its sub-flows started.
    if (c.fault == kNotWorking) {
      (void)devices_[1]->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
    }
    if (c.fault == kNotCreated) {
      factory_.refused.insert(1);
    }
    (void)load(protocol::PROXY_REQ_MODEL_LOAD, c.mask, payload, client,
               c.fault == kAbortedBeforeRun);
    const auto header = answer(*client);
    EXPECT_EQ(header.status, c.status);
    EXPECT_EQ(header.u.model_load.failed_mask, c.failed);
    // The id is known once the model passed its version check.
    const bool checked = c.status != ZQ_ENDPOINT_NOT_FOUND && c.status != ZQ_MODEL_PARSE_FAILURE &&
                         c.status != ZQ_MODEL_UNSUPPORTED_VERSION;
    EXPECT_EQ(header.u.model_load.model_id_t, checked ? static_cast<uint32_t>(kCrc) : 0U);
    // The manager registers the model only if at least one device kept it, and the client's map
    // holds that very object.
    const auto registered = manager_->get_model_by_id(kCrc);
    EXPECT_EQ(registered.has_value(), !c.loaded.empty());
    const auto held = client->model(kCrc);
    EXPECT_EQ(held != nullptr, !c.loaded.empty());
    if (held) {
      EXPECT_EQ(held, *registered);
      // The client's map lists exactly the devices that kept the model, e.g. one device for the
      // mask-0x2 row.
      const auto set = client->get_client_model_map()->get_devices(held);
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(set->size(), c.loaded.size());
    }
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      SCOPED_TRACE(d);
      const bool kept = std::find(c.loaded.begin(), c.loaded.end(), d) != c.loaded.end();
      EXPECT_EQ(bound(d, kCrc), kept);
      // No sub-flow is left queued on any device, whatever the outcome.
      EXPECT_EQ(devices_[d]->queued(), 0U);
      if (kept) {
        EXPECT_TRUE(client->get_client_model_map()->contains_device(held, devices_[d]));
        // Each kept device also holds IO buffer sets for the model in its tensor manager.
        const auto sets = devices_[d]->get_tensor_manager()->get_ios_buffers(held);
        ASSERT_NE(sets, nullptr);
        EXPECT_EQ(sets->size(), 3U);
      } else {
        // Devices that did not keep the model got back all their DRAM and CP indices, including
        // those where a sub-flow got partway.
        expect_free_as(before, d);
      }
    }
  }
}

// A second client asking for a crc that is already loaded gets the first client's model without
// any device work.
TEST_F(ModelLoadFlowTest, SecondClientSharesTheLoadedVisionModel) {
  constexpr int32_t kCrc = 0x4242;
  const auto first = connect(1);
  (void)load(protocol::PROXY_REQ_MODEL_LOAD, 0x3, vision_blob(kCrc), first);
  ASSERT_EQ(answer(*first).status, 0);
  const auto before = marks();
  // Summed context writes before the second load; equality afterwards proves that no sub-flow
  // wrote a context.
  const int writes = devices_[0]->context_writes() + devices_[1]->context_writes();

  const auto second = connect(2);
  (void)load(protocol::PROXY_REQ_MODEL_LOAD, 0x3, vision_blob(kCrc), second);
  const auto header = answer(*second);
  EXPECT_EQ(header.status, 0);
  EXPECT_EQ(header.u.model_load.model_id_t, static_cast<uint32_t>(kCrc));
  // The very object the first client holds, on both devices, with no device work.
  const auto held = second->model(kCrc);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held, first->model(kCrc));
  const auto set = second->get_client_model_map()->get_devices(held);
  ASSERT_NE(set, nullptr);
  // The second client's map names both devices even though its own load touched neither.
  EXPECT_EQ(*set, (model_map::DeviceSet{devices_[0], devices_[1]}));
  EXPECT_EQ(devices_[0]->context_writes() + devices_[1]->context_writes(), writes);
  for (std::size_t d = 0; d < devices_.size(); ++d) {
    expect_free_as(before, d);
  }
}

// LLM model files in the test's directory.
class LlmLoadTest : public ModelLoadFlowTest {
 protected:
  // Writes a simulated LLM file of the given kind into the test directory; the version is copied
  // into the file's parameter record, all zero by default.
  std::filesystem::path llm_file(const std::string& name, modelgen::LlmKind kind,
                                 std::array<uint8_t, 4> version = {0, 0, 0, 0}) {
    auto desc = modelgen::sim_llm_model(kind, {});
    std::copy(version.begin(), version.end(), desc.params.version);
    return model::testing::write_file(dir_, name, modelgen::build_llm_file(desc));
  }
  // The device tensors of the LLM binding on a device (empty without one).
  std::vector<std::shared_ptr<tensor_manager::ITensor>> llm_tensors(std::size_t device) {
    // LLM models are all bound under the one id kLlmModelId.
    const auto binding = devices_[device]->get_model_device_bind_by_id(model::kLlmModelId);
    // An absent binding, a null binding and a binding without a tensor list all count as no
    // tensors.
    if (!binding || !*binding || !(*binding)->get_bin_tensors()) {
      return {};
    }
    return *(*binding)->get_bin_tensors();
  }
};

// Request types 63 and 64 take a zero-terminated file path. The rows show 63 accepting v1 and v2
// files (v2 registered as kModelTypeLlmDynamic), while 64 accepts only v2 files. Both refuse
// FIFOs, short files, missing files and empty payloads with a parse failure.
TEST_F(LlmLoadTest, RequestPathsAndFiles) {
  enum File { kV1, kV2, kFifo, kShort, kMissing, kNone };
  enum Form { kWithZero, kWithoutZero, kZeroThenJunk };
  struct Case {
    const char* name;
    uint16_t type;
    File file;
    Form form;
    int status;
    int32_t model_type;  // of the registered model
  };
  const Case cases[] = {
      {"63 with a v1 file", 63, kV1, kWithZero, 0, model::kModelTypeLlm},
      {"63 with a v2 file", 63, kV2, kWithZero, 0, model::kModelTypeLlmDynamic},
      {"64 with a v2 file", 64, kV2, kWithZero, 0, model::kModelTypeLlmV2},
      {"64 path without its zero", 64, kV2, kWithoutZero, 0, model::kModelTypeLlmV2},
      {"64 path, a zero, then other bytes", 64, kV2, kZeroThenJunk, 0, model::kModelTypeLlmV2},
      {"64 with a v1 file", 64, kV1, kWithZero, ZQ_MODEL_PARSE_FAILURE, 0},
      {"64 with a FIFO", 64, kFifo, kWithZero, ZQ_MODEL_PARSE_FAILURE, 0},
      {"63 with a FIFO", 63, kFifo, kWithZero, ZQ_MODEL_PARSE_FAILURE, 0},
      {"64 with a file shorter than its record", 64, kShort, kWithZero, ZQ_MODEL_PARSE_FAILURE, 0},
      {"64 with a missing file", 64, kMissing, kWithZero, ZQ_MODEL_PARSE_FAILURE, 0},
      {"64 with an empty payload", 64, kNone, kWithZero, ZQ_MODEL_PARSE_FAILURE, 0},
  };
  const auto v1 = llm_file("v1.bin", modelgen::LlmKind::kV1Single);
  const auto v2 = llm_file("v2.bin", modelgen::LlmKind::kV2);
  // The short file starts with the v2 magic: only its length refuses it.
  std::vector<uint8_t> short_bytes(4096);
  const uint32_t magic = 0xFAABC0DE;
  std::memcpy(short_bytes.data(), &magic, sizeof(magic));
  const auto shorter = model::testing::write_file(dir_, "short.bin", short_bytes);
  const auto fifo = dir_.path() / "fifo";
  // The FIFO is a real path of a non-regular file; both request types must refuse it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_devices(2);
    const auto client = connect(1);
    const auto before = marks();
    std::filesystem::path path;
    switch (c.file) {
      case kV1:
        path = v1;
        break;
      case kV2:
        path = v2;
        break;
      case kFifo:
        path = fifo;
        break;
      case kShort:
        path = shorter;
        break;
      case kMissing:
        path = dir_.path() / "missing.bin";
        break;
      case kNone:
        break;
    }
    PayloadPtr payload = text_payload(path.string(), c.form != kWithoutZero);
    // Appended after the terminating zero; the row still succeeds, so only the bytes before the
    // first zero name the file.
    if (c.form == kZeroThenJunk) {
      const std::string junk = "/nonexistent";
      payload->insert(payload->end(), junk.begin(), junk.end());
    }
    if (c.file == kNone) {
      payload = std::make_shared<transporter::PayloadBytes>();
    }
    (void)load(c.type, 0x3, payload, client);
    const auto header = answer(*client);
    EXPECT_EQ(header.status, c.status);
    // Every successful LLM load reports the one fixed id kLlmModelId; failures report 0.
    EXPECT_EQ(header.u.model_load.model_id_t, c.status == 0 ? model::kLlmModelId : 0U);
    const auto registered = manager_->get_model_by_id(model::kLlmModelId);
    ASSERT_EQ(registered.has_value(), c.status == 0);
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      SCOPED_TRACE(d);
      const auto tensors = llm_tensors(d);
      if (c.status == 0) {
        EXPECT_EQ((*registered)->get_model_type(), c.model_type);
        // Two tensors per device: per fetch_bin_tensors, these are the section tensors plus the
        // dummy tensor placed after them.
        ASSERT_EQ(tensors.size(), 2U);
        EXPECT_EQ(tensors[0]->get_address(), 0x90000000U);
      } else {
        EXPECT_TRUE(tensors.empty());
        expect_free_as(before, d);
        // No context written on any device: each failing row is refused before device work.
        EXPECT_EQ(devices_[d]->context_writes(), 0);
      }
    }
  }
}

// One LLM id serves every LLM file: a load shares the registered model only for the very file and
// kind; anything else is refused before any device work and the registered model stays whole.
TEST_F(LlmLoadTest, AnotherFileOrKindIsRefusedAndTheRegisteredModelStays) {
  // The first load, through request 63, registers the model that every later case must leave
  // untouched.
  const auto file = llm_file("model.bin", modelgen::LlmKind::kV1Dynamic);
  const auto first = connect(1);
  (void)load(63, 0x3, text_payload(file.string()), first);
  ASSERT_EQ(answer(*first).status, 0);
  const auto held = first->model(model::kLlmModelId);
  ASSERT_NE(held, nullptr);

  // A hard link reaches the same file under another name, and it is accepted.
  const auto link = dir_.path() / "link.bin";
  std::filesystem::create_hard_link(file, link);
  // A byte-identical copy at another path is refused with "file differs", so sameness is not
  // judged by content.
  const auto copy = dir_.path() / "copy.bin";
  std::filesystem::copy_file(file, copy);
  // A v2 file through request 64 is another kind and is refused with "type differs".
  const auto v2 = llm_file("v2.bin", modelgen::LlmKind::kV2);
  // Version 9 is refused as unsupported before the sharing check can report the id.
  const auto newer = llm_file("newer.bin", modelgen::LlmKind::kV1Dynamic, {9, 0, 0, 0});
  struct Case {
    const char* name;
    uint16_t type;
    std::filesystem::path path;
    bool abort_before_run;
    int status;
    const char* logged;  // the reason in the error line
  };
  const Case cases[] = {
      {"the same path", 63, file, false, 0, nullptr},
      {"a hard link to the file", 63, link, false, 0, nullptr},
      {"a copy of the file", 63, copy, false, ZQ_OPERATION_NOT_PERMITTED, "llm model file differs"},
      {"another kind", 64, v2, false, ZQ_OPERATION_NOT_PERMITTED, "llm model type differs"},
      {"a version not supported", 63, newer, false, ZQ_MODEL_UNSUPPORTED_VERSION, nullptr},
      {"aborted before it ran", 63, copy, true, kAbortedBeforeRunning, nullptr},
  };
  // Client 1 loaded the model, so each case connects a new client starting at id 2.
  uint64_t id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = marks();
    // The first load's CP index on each device; any case that rebound or freed it would change
    // these.
    const std::vector<uint64_t> cp = {
        (*devices_[0]->get_model_device_bind_by_id(model::kLlmModelId))->get_cp_index(),
        (*devices_[1]->get_model_device_bind_by_id(model::kLlmModelId))->get_cp_index()};
    const int writes = devices_[0]->context_writes() + devices_[1]->context_writes();
    const auto client = connect(id++);
    (void)load(c.type, 0x3, text_payload(c.path.string()), client, c.abort_before_run);
    const auto header = answer(*client);
    EXPECT_EQ(header.status, c.status);
    // Even refused cases report kLlmModelId; only the version refusal ends before the id is known.
    EXPECT_EQ(header.u.model_load.model_id_t,
              c.status == ZQ_MODEL_UNSUPPORTED_VERSION ? 0U : model::kLlmModelId);
    // Only a successful share hands the new client the very object the first client holds.
    EXPECT_EQ(client->model(model::kLlmModelId), c.status == 0 ? held : nullptr);
    if (c.logged != nullptr) {
      // The reason must be in the captured log, since the status alone does not tell the two
      // refusals apart.
      EXPECT_NE(capture_->contents().find(c.logged), std::string::npos);
    }
    // No device work, and the first client's load untouched on both devices.
    EXPECT_EQ(devices_[0]->context_writes() + devices_[1]->context_writes(), writes);
    // The registered model is still the first client's object after every case.
    EXPECT_EQ(manager_->get_model_by_id(model::kLlmModelId), held);
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      SCOPED_TRACE(d);
      const auto binding = devices_[d]->get_model_device_bind_by_id(model::kLlmModelId);
      ASSERT_TRUE(binding.has_value());
      EXPECT_EQ((*binding)->get_cp_index(), cp[d]);
      EXPECT_EQ(llm_tensors(d).size(), 2U);
      expect_free_as(before, d);
    }
  }
}

// A vision load that ends before device work leaves the model another client loaded under the
// same crc as it was.
TEST_F(ModelLoadFlowTest, LoadEndingBeforeDeviceWorkLeavesAnotherClientsModel) {
  // Both cases end before any sub-flow is made, and rolling back must not remove the binding, IO
  // buffers or CP index of the model client 1 loaded under the same crc.
  constexpr int32_t kCrc = 0x6161;
  const auto first = connect(1);
  (void)load(protocol::PROXY_REQ_MODEL_LOAD, 0x3, vision_blob(kCrc), first);
  ASSERT_EQ(answer(*first).status, 0);
  const auto held = first->model(kCrc);
  ASSERT_NE(held, nullptr);
  struct Case {
    const char* name;
    PayloadPtr payload;
    bool abort_before_run;
    int status;
  };
  const Case cases[] = {
      {"aborted before it ran", vision_blob(kCrc), true, kAbortedBeforeRunning},
      {"a version not supported", vision_blob(kCrc, {2, 0, 0, 0}), false,
       ZQ_MODEL_UNSUPPORTED_VERSION},
  };
  uint64_t id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = marks();
    const auto client = connect(id++);
    (void)load(protocol::PROXY_REQ_MODEL_LOAD, 0x3, c.payload, client, c.abort_before_run);
    EXPECT_EQ(answer(*client).status, c.status);
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      SCOPED_TRACE(d);
      EXPECT_TRUE(bound(d, kCrc));
      // The first load's IO buffers survive; a rollback that freed by crc would remove them.
      EXPECT_NE(devices_[d]->get_tensor_manager()->get_ios_buffers(held), nullptr);
      expect_free_as(before, d);
    }
  }
}

// The rollback waits for the sub-flows that were started: what they do afterwards would stay on
// the device with the model registered nowhere.
class ModelLoadFlowRaceTest : public ModelLoadFlowTest {
 protected:
  // Finish on a thread of its own, as the device manager's task runs it; it must not end while a
  // started sub-flow's device work is still to come.
  std::future<int> finish_held_back(const std::shared_ptr<ModelLoadFlow>& flow) {
    // std::async's future blocks in its destructor until the thread ends, so it is returned for
    // the caller to wait on after running the model tasks.
    auto finished = std::async(std::launch::async, [flow] { return flow->finish(); });
    // Still pending after 200 ms scaled by the wait scale shows that finish is blocked on a
    // sub-flow that has not yet run.
    EXPECT_EQ(finished.wait_for(concurrent::scaled_wait(std::chrono::milliseconds(200))),
              std::future_status::timeout);
    return finished;
  }
  // Nothing registered, no binding on any device, all memory and CP indices back, and no queued
  // work.
  void expect_all_back(const std::vector<DeviceMark>& before, uint32_t id) {
    EXPECT_FALSE(manager_->get_model_by_id(id).has_value());
    for (std::size_t d = 0; d < devices_.size(); ++d) {
      SCOPED_TRACE(d);
      EXPECT_FALSE(bound(d, id));
      expect_free_as(before, d);
      EXPECT_EQ(devices_[d]->queued(), 0U);
    }
  }
};

// Device 1 gets no sub-flow, so begin returns kSubFlowsNotStarted while device 0's sub-flow sits
// queued. finish must wait until device 0's task has run that sub-flow's device work, then roll it
// back.
TEST_F(ModelLoadFlowRaceTest, NotAllSubFlowsStartedWaitsForTheStartedOnes) {
  constexpr int32_t kCrc = 0x2561;
  const auto client = connect(1);
  const auto before = marks();
  // Refusing the second device's sub-flow is what makes begin report kSubFlowsNotStarted.
  factory_.refused.insert(1);
  auto flow = make(protocol::PROXY_REQ_MODEL_LOAD, 0x3, vision_blob(kCrc), client);
  ASSERT_EQ(start_flow(*flow), 0);
  ASSERT_EQ(flow->begin(), kSubFlowsNotStarted);
  ASSERT_EQ(devices_[0]->queued(), 1U);  // the first device's model task has not run it yet
  auto finished = finish_held_back(flow);
  // Running device 0's queued sub-flow is what lets the held-back finish complete.
  ASSERT_TRUE(devices_[0]->run_model_task());
  ASSERT_EQ(finished.wait_for(kLongWait), std::future_status::ready);
  const auto header = answer(*client);
  EXPECT_EQ(header.status, kSubFlowsNotStarted);
  EXPECT_EQ(header.u.model_load.failed_mask, 0x2U);
  expect_all_back(before, kCrc);
  // One context write shows that device 0's sub-flow did its full device work before the rollback
  // undid it.
  EXPECT_EQ(devices_[0]->context_writes(), 1);
  EXPECT_EQ(devices_[0]->cp_frees(1), 1);  // the binding's index went back once
}

TEST_F(ModelLoadFlowRaceTest, AbortBetweenBeginAndWaitRollsBackAfterTheSubFlows) {
  // Both sub-flow kinds must hold the rollback back the same way, the unbounded LLM wait and the
  // bounded vision wait alike.
  for (const bool llm : {false, true}) {
    SCOPED_TRACE(llm ? "llm" : "vision");
    with_devices(2);
    const auto client = connect(1);
    const auto before = marks();
    const uint16_t type = llm ? 63 : protocol::PROXY_REQ_MODEL_LOAD;
    const auto payload = llm ? text_payload(model::testing::write_file(
                                                dir_, "abort.bin",
                                                modelgen::build_llm_file(modelgen::sim_llm_model(
                                                    modelgen::LlmKind::kV1Single, {})))
                                                .string())
                             : vision_blob(0x7020);
    const uint32_t id = llm ? model::kLlmModelId : 0x7020;
    auto flow = make(type, 0x3, payload, client);
    ASSERT_EQ(start_flow(*flow), 0);
    // begin returning 0 means both sub-flows are queued and neither has run.
    ASSERT_EQ(flow->begin(), 0);
    (void)flow->abort();  // the client's disconnect clean-up
    // The parent's wait sees the abort at once, before either sub-flow has run.
    EXPECT_EQ(flow->wait(), kFlowAborted);
    // finish must wait, because both sub-flows are queued and will do device work once their tasks
    // run.
    auto finished = finish_held_back(flow);
    run_model_tasks();
    ASSERT_EQ(finished.wait_for(kLongWait), std::future_status::ready);
    EXPECT_EQ(answer(*client).status, kFlowAborted);
    // Two context writes show that each device's sub-flow still did its work after the abort;
    // expect_all_back then proves finish undid all of it.
    EXPECT_EQ(devices_[0]->context_writes() + devices_[1]->context_writes(), 2);
    expect_all_back(before, id);
    EXPECT_EQ(client->model(id), nullptr);
  }
}

TEST_F(ModelLoadFlowRaceTest, SubFlowsTooLateFailTheLoadAndLeaveNothing) {
  // 1000 µs, scaled, runs out long before the model tasks run after wait, so both vision sub-flows
  // time out.
  factory_.timeout_us = 1000;
  const auto client = connect(1);
  const auto before = marks();
  auto flow = make(protocol::PROXY_REQ_MODEL_LOAD, 0x3, vision_blob(0x5220), client);
  ASSERT_EQ(start_flow(*flow), 0);
  ASSERT_EQ(flow->begin(), 0);
  // Neither device's model task ran the sub-flows in time.
  EXPECT_EQ(flow->wait(), ZQ_MODEL_LOAD_FAILURE);
  // The timed-out sub-flows are still queued, so finish must wait for them to run and end before
  // rolling back.
  auto finished = finish_held_back(flow);
  run_model_tasks();
  ASSERT_EQ(finished.wait_for(kLongWait), std::future_status::ready);
  const auto header = answer(*client);
  EXPECT_EQ(header.status, ZQ_MODEL_LOAD_FAILURE);
  // Both devices are reported failed, since neither sub-flow answered in time.
  EXPECT_EQ(header.u.model_load.failed_mask, 0x3U);
  expect_all_back(before, 0x5220);
}

// An abort from another thread meets the load anywhere between its begin and its finish: the
// answer and what stays on the devices agree.
TEST_F(ModelLoadFlowRaceTest, AbortRacingTheLoadLeavesAWholeLoadOrNone) {
  constexpr int32_t kCrc = 0x7777;
  // Twenty rounds give the aborting thread many chances to land at different points between start
  // and finish.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    with_devices(2);
    const auto client = connect(1);
    const auto before = marks();
    auto flow = make(protocol::PROXY_REQ_MODEL_LOAD, 0x3, vision_blob(kCrc), client);
    ASSERT_EQ(start_flow(*flow), 0);
    // Started right after start_flow, so the abort may come before begin, between begin and wait,
    // or during finish.
    std::thread aborter([flow] { (void)flow->abort(); });
    const int begun = flow->begin();
    run_model_tasks();
    // Same stepping as load(), but with the abort running concurrently.
    if (begun == 0 || begun == kLoadFailedOnSomeDevices) {
      (void)flow->wait();
    }
    (void)flow->finish();
    aborter.join();
    const auto header = answer(*client);
    // Whatever the timing, the answer and the state agree: success leaves the model registered and
    // bound on both devices, and anything else must be kFlowAborted with nothing left behind.
    if (header.status == 0) {
      EXPECT_EQ(client->model(kCrc), *manager_->get_model_by_id(kCrc));
      EXPECT_TRUE(bound(0, kCrc));
      EXPECT_TRUE(bound(1, kCrc));
    } else {
      EXPECT_EQ(header.status, kFlowAborted);
      EXPECT_EQ(client->model(kCrc), nullptr);
      expect_all_back(before, kCrc);
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
