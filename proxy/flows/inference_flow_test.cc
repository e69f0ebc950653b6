#include "proxy/flows/inference_flow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "client_lib/protocol/wire_protocol.h"
#include "common/logging/log_capture.h"
#include "proxy/client_manager/descriptor_shm_buffer.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/flows/inference_test_util.h"
#include "proxy/model/model_bin.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_ios_buffer.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"
#include "proxy/tensor_manager/stats.h"
#include "proxy/tensor_manager/tensor_test_util.h"
#include "sysapi/hif.h"
#include "testing/process_descriptors.h"

namespace vlt::zeu::proxy::flows {
namespace {

using namespace std::chrono_literals;
using device_manager::ENDPOINT_STATE;
using device_manager::ENDPOINT_STATE_NOT_RESPONDING;
using device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
using device_manager::ENDPOINT_STATE_THERMAL_LEVEL_3;
using device_manager::ENDPOINT_STATE_WORKING;
using logger::testing::LogFileCapture;
using tensor_manager::testing::CountingMemoryManager;
using tensor_manager::testing::FakeModel;
using tensor_manager::testing::kBase;
using tensor_manager::testing::kPage;
using testing::Client;
using testing::HostShm;
using testing::Services;

constexpr uint32_t kModelId = 7;
constexpr uint64_t kPages = 64;
constexpr uint32_t kCycles = 6000;
constexpr uint32_t kSbpClk = 600;

// A device with the real tensor manager over host memory standing in for its DDR, whose firmware
// answers as the test says.
class InferDevice : public testing::AnsweringDevice {
 public:
  // `attempts`: how often a begin waits for a buffer set.
  explicit InferDevice(uint64_t id, uint64_t attempts = 3)
      : AnsweringDevice(id), memory_(kPages * kPage) {
    mm_ = std::make_shared<CountingMemoryManager>(kPages);
    manager_ = tensor_manager::make_tensor_manager(
        "TensorManager_" + std::to_string(id),
        tensor_manager::testing::small_settings(
            conf_mgmnt::proxy::TensorAllocationStrategy::PER_MODEL_BUFFER, 3, attempts),
        mm_, std::make_shared<tensor_manager::Stats>());
    manager_->init();
    cycles = kCycles;
  }

  // Lends the model its buffer sets and writes its sections, as a load leaves them.
  void bind(const std::shared_ptr<model::IModel>& model) {
    ASSERT_TRUE(manager_->allocate_ios_buffer(model));
    auto sections = std::make_shared<model::TensorList>();
    for (const auto& bin : *model->get_model_bins()) {
      const auto tensor = manager_->allocate_tensor(bin->get_data()->size());
      ASSERT_TRUE(tensor);
      std::memcpy(at((*tensor)->get_address()), bin->get_data()->data(), bin->get_data()->size());
      sections->push_back(*tensor);
    }
    auto context = std::make_shared<model::model_context>();
    (void)context->write<uint32_t>(28, 0x1234);  // the command stream's length
    first_section_ = sections->front();
    bind_model(model, std::move(sections), std::move(context));
  }
  // One byte of the first section as the chip now holds it.
  uint8_t& section_byte() { return *at(first_section_->get_address()); }

  int buf_write(uint64_t address, const void* buffer, uint64_t size, ContextPtr) override {
    if (on_write) {
      on_write();
    }
    std::lock_guard lock(mu_);
    if (size == 0) {
      return ZQ_INVALID_VALUE;
    }
    if (write_status != 0) {
      return write_status;
    }
    std::memcpy(at(address), buffer, size);
    return 0;
  }
  int buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr) override {
    std::lock_guard lock(mu_);
    if (read_status != 0) {
      return read_status;
    }
    std::memcpy(buffer, at(address), size);
    return 0;
  }
  uint8_t* at(uint64_t address) { return memory_.data() + (address - kBase); }

  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override { return manager_; }

  int write_status = 0;
  int read_status = 0;
  // Runs before each input write (an abort from another thread, say).
  std::function<void()> on_write;

 private:
  std::mutex mu_;
  std::vector<uint8_t> memory_;
  std::shared_ptr<CountingMemoryManager> mm_;
  std::shared_ptr<tensor_manager::ITensorManager> manager_;
  std::shared_ptr<tensor_manager::ITensor> first_section_;
};

// Two inputs (4 and 8 bytes at 0 and 8), two outputs (10 and 6 bytes at 0 and 16).
class InferenceFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake =
        std::make_shared<FakeModel>(kModelId, model::kModelTypeVision, 16, 22, scratch_size_);
    fake->ip_pairs =
        std::make_shared<model::OffsetSizePairs>(model::OffsetSizePairs{{0, 4}, {8, 8}});
    fake->op_pairs =
        std::make_shared<model::OffsetSizePairs>(model::OffsetSizePairs{{0, 10}, {16, 6}});
    fake->bins =
        std::make_shared<model::ModelBins>(model::ModelBins{std::make_shared<model::ModelBin>(
            "cmd_stream", model::kCmdStreamBin, 0,
            std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}))});
    model_ = fake;
    services_.model = model_;
    if (device_) {
      (void)device_->exit();  // a case that sets up afresh
    }
    device_ = std::make_shared<InferDevice>(0, attempts_);
    device_->bind(model_);
    client_->holds(model_, device_);
  }

  // The flows the device records hold it.
  void TearDown() override { (void)device_->exit(); }

  std::shared_ptr<InferenceFlow> make(
      uint64_t payload_size, uint32_t model_id = kModelId,
      std::shared_ptr<transporter::FdAttributesList> outputs = nullptr) {
    auto request = std::make_shared<protocol::proxy_req>();
    request->req_id = 42;
    request->req_type = outputs ? 102 : 100;
    request->u.model.model_id = model_id;
    auto payload = std::make_shared<transporter::PayloadBytes>(payload_size);
    for (std::size_t i = 0; i < payload->size(); ++i) {
      (*payload)[i] = static_cast<uint8_t>(0x10 + i);
    }
    return std::make_shared<InferenceFlow>("InferenceFlow_1", request, payload, std::move(outputs),
                                           client_, 9, &services_);
  }

  // The creator's and the tasks' steps, as the service runs them.
  static int run_all(InferenceFlow& flow) {
    if (const int status = start_flow(flow); status != 0) {
      return status;
    }
    (void)step_flow(flow);
    return flow.get_status();
  }

  // The model's buffer sets that may be lent now.
  int available_sets() {
    return tensor_manager::testing::lendable_sets(
        device_->get_tensor_manager()->get_ios_buffers(model_));
  }

  // Fills the output area of the set the next begin gets with a known pattern.
  void fill_outputs() {
    for (const auto& ios : *device_->get_tensor_manager()->get_ios_buffers(model_)) {
      uint8_t* out = device_->at(ios->get_output_tensor()->get_address());
      for (int i = 0; i < 22; ++i) {
        out[i] = static_cast<uint8_t>(0xA0 + i);
      }
    }
  }

  LogFileCapture log_;
  std::shared_ptr<model::IModel> model_;
  Services services_;
  std::shared_ptr<InferDevice> device_;
  std::shared_ptr<Client> client_ = std::make_shared<Client>();
  uint64_t scratch_size_ = 8;
  uint64_t attempts_ = 3;  // how often a begin waits for a buffer set
};

TEST_F(InferenceFlowTest, InitRefusesAPayloadThatIsNotTheInputSizeAndAnUnknownModel) {
  struct Case {
    const char* what;
    uint64_t payload;
    uint32_t model_id;
    int status;
  };
  const Case cases[] = {
      {"exact size", 16, kModelId, 0},
      {"one byte more", 17, kModelId, kInferBadPayload},
      {"one byte less", 15, kModelId, kInferBadPayload},
      {"empty", 0, kModelId, kInferBadPayload},
      {"unknown model", 16, kModelId + 1, kInferNoModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = client_->sent().size();
    auto flow = make(c.payload, c.model_id);
    const int status = start_flow(*flow);
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(flow->inferring_device(), device_);
      EXPECT_EQ(flow->get_latency(), 2.5);
      EXPECT_EQ(client_->sent().size(), before);
      continue;
    }
    EXPECT_EQ(flow->get_state(), FLOW_FAILURE);
    const auto sent = client_->sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header.status, c.status);
    EXPECT_FALSE(sent.back().has_payload);
  }
}

// With the device's own attempts at a buffer set.
class InferenceFlowDeviceWaitTest : public InferenceFlowTest {
 protected:
  void SetUp() override {
    attempts_ = 3066000;  // the device's: a wait that nothing ends outlasts the test
    InferenceFlowTest::SetUp();
  }
};

// An inference waiting for a buffer set (all of its model's sets lent) when the model's sets are
// removed from the device (its unload): none of the lent sets can ever be lent to it, so its begin
// ends at once and its client is answered 543 (no buffer set). The sets lent then are released as
// they come back.
TEST_F(InferenceFlowDeviceWaitTest, AWaitForASetEndsWith543WhenTheModelsSetsAreRemoved) {
  const auto tensors = std::dynamic_pointer_cast<tensor_manager::PerModelIOSBufferTensorManager>(
      device_->get_tensor_manager());
  ASSERT_NE(tensors, nullptr);
  std::vector<std::shared_ptr<tensor_manager::IOSBufferEnvelope>> lent;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(tensors->get_ios_buffer(model_).value_or(nullptr));
    ASSERT_NE(lent.back(), nullptr);
  }
  auto flow = make(16);
  ASSERT_EQ(start_flow(*flow), 0);
  auto begun = std::async(std::launch::async, [&] { return step_flow(*flow); });
  // A begin still waiting when the test leaves (a step failed) is ended with the manager, which
  // ends every wait for a set, instead of holding the test for all of the device's attempts.
  struct EndWaits {
    std::future<int>& begun;
    const std::shared_ptr<tensor_manager::PerModelIOSBufferTensorManager>& tensors;
    ~EndWaits() {
      if (begun.valid() && begun.wait_for(0s) != std::future_status::ready) {
        tensors->exit();
      }
    }
  } end_waits{begun, tensors};
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (tensors->borrowers_waiting(model_) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(tensors->borrowers_waiting(model_), 1U);

  EXPECT_TRUE(tensors->deallocate_ios_buffer(model_));
  ASSERT_EQ(begun.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(begun.get(), kInferNoIosBuffer);
  EXPECT_EQ(flow->get_state(), FLOW_FAILURE);
  const auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].header.status, kInferNoIosBuffer);
  EXPECT_FALSE(sent[0].has_payload);
  EXPECT_TRUE(device_->pushed.empty());
  for (const auto& envelope : lent) {
    tensors->return_ios_buffer(model_, envelope);
    EXPECT_EQ(envelope->ios_buffer->get_input_tensor(), nullptr) << "not released";
  }
}

TEST_F(InferenceFlowTest, OutputsArePackedAndFollowedByTheStatistics) {
  fill_outputs();
  auto flow = make(16);
  EXPECT_EQ(run_all(*flow), 0);
  EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
  const auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_EQ(sent[0].payload.size(), 10U + 6U + kInferStatsBytes);
  EXPECT_EQ(sent[0].header.payload_size, 10U + 6U + kInferStatsBytes);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sent[0].payload[i], 0xA0 + i);
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(sent[0].payload[10 + i], 0xA0 + 16 + i);
  }
  const uint8_t* stats = sent[0].payload.data() + 16;
  auto u32 = [&](std::size_t at) {
    uint32_t v;
    std::memcpy(&v, stats + at, 4);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    uint64_t v;
    std::memcpy(&v, stats + at, 8);
    return v;
  };
  EXPECT_EQ(u64(0), 9U);   // work id
  EXPECT_EQ(u64(8), 0U);   // device id
  EXPECT_EQ(u32(16), 3U);  // cp index
  EXPECT_EQ(u32(20), 800U);
  EXPECT_EQ(u32(24), 700U);
  EXPECT_EQ(u32(28), kSbpClk);
  EXPECT_EQ(u32(32), 1600U);
  EXPECT_EQ(u32(36), kCycles);
  EXPECT_EQ(u32(40), 0U);
  EXPECT_EQ(u32(44), 2U);
  EXPECT_EQ(u32(48), 1U);
  float queue_time;
  std::memcpy(&queue_time, stats + 60, 4);
  EXPECT_EQ(queue_time, -1.0F);
  EXPECT_EQ(u64(64), ~uint64_t{0});
  EXPECT_EQ(u64(72), ~uint64_t{0});
  EXPECT_EQ(u64(80), ~uint64_t{0});
  EXPECT_NE(u64(88), 0U);
  EXPECT_NE(u64(96), 0U);
  EXPECT_NE(u64(104), 0U);  // input write start, seconds
  EXPECT_NE(u64(120), 0U);
  EXPECT_NE(u64(136), 0U);
  // The inputs landed at their offsets in the input tensor.
  const uint8_t* in = device_->at(u64(88));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(in[i], 0x10 + i);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(in[8 + i], 0x14 + i);
  }
  // The request carries the binding's slot and the set's index on the service queue.
  ASSERT_EQ(device_->pushed.size(), 1U);
  const auto& req = *device_->pushed[0]->get_req();
  EXPECT_EQ(req.code(), sysapi::kHifVisionInfer);
  EXPECT_EQ(req.u32(16), 3U);
  EXPECT_EQ(req.u32(24), 1U);
  EXPECT_EQ(device_->pushed[0]->get_qid(), sysapi::kHifServiceQueue);
  // Latency from the answer's cycles, and taken off the load once.
  ASSERT_EQ(services_.updates.size(), 1U);
  EXPECT_DOUBLE_EQ(services_.updates[0], double{kCycles} / kSbpClk);
  EXPECT_EQ(device_->removed, std::vector<double>{2.5});
}

// Outputs that lie one after another from the start of the area are answered as the area
// lies; a read that fails answers its status alone whatever the layout (a model without outputs
// reads nothing).
TEST_F(InferenceFlowTest, PackedOutputsAreAnsweredAsTheAreaLies) {
  struct Case {
    const char* what;
    model::OffsetSizePairs outputs;
    std::vector<int> area_bytes;  // the answer's output bytes, as offsets into the area
  };
  const Case cases[] = {
      {"two packed outputs", {{0, 10}, {10, 6}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                  14, 15}},
      {"one output", {{0, 22}}, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {"a packed pair out of order", {{6, 4}, {0, 6}}, {6, 7, 8, 9, 0, 1, 2, 3, 4, 5}},
      {"no outputs", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool fails : {false, true}) {
      if (fails && c.area_bytes.empty()) {
        continue;
      }
      SetUp();
      client_ = std::make_shared<Client>();
      std::static_pointer_cast<FakeModel>(model_)->op_pairs =
          std::make_shared<model::OffsetSizePairs>(c.outputs);
      client_->holds(model_, device_);
      fill_outputs();
      device_->read_status = fails ? ZQ_ENDPOINT_NOT_REACHABLE : 0;
      auto flow = make(16);
      EXPECT_EQ(run_all(*flow), device_->read_status);
      const auto sent = client_->sent();
      ASSERT_EQ(sent.size(), 1U);
      if (fails) {
        EXPECT_EQ(sent[0].header.status, ZQ_ENDPOINT_NOT_REACHABLE);
        EXPECT_FALSE(sent[0].has_payload);
        continue;
      }
      ASSERT_EQ(sent[0].payload.size(), c.area_bytes.size() + kInferStatsBytes);
      EXPECT_EQ(sent[0].header.payload_size, sent[0].payload.size());
      for (std::size_t i = 0; i < c.area_bytes.size(); ++i) {
        EXPECT_EQ(sent[0].payload[i], 0xA0 + c.area_bytes[i]) << "byte " << i;
      }
      uint64_t work_id = 0;  // the statistics follow the outputs
      std::memcpy(&work_id, sent[0].payload.data() + c.area_bytes.size(), sizeof work_id);
      EXPECT_EQ(work_id, 9U);
    }
  }
}

TEST_F(InferenceFlowTest, ACommandWordCountsTheRequestsPushed) {
  const uint32_t before = hif_cmd_counter.load();
  EXPECT_EQ(run_all(*make(16)), 0);
  EXPECT_EQ(run_all(*make(16)), 0);
  EXPECT_EQ(hif_cmd_counter.load(), before + 2);
  EXPECT_NE(log_.contents().find("hif_request_packet.header.cmd_id:"), std::string::npos);
}

// Every way a step can fail, with the status finish answers (always without payload), the flow's
// end state and the device state left behind.
TEST_F(InferenceFlowTest, FailuresAreAnsweredWithTheirStatusAndNoPayload) {
  struct Case {
    const char* what;
    void (*arrange)(InferDevice&);
    int status;
    FlowState state;
    ENDPOINT_STATE device_state;
  };
  const Case cases[] = {
      {"refused by the device", [](InferDevice& d) { d.submit_status = 1; }, kInferSubmitFailed,
       FLOW_FAILURE, ENDPOINT_STATE_WORKING},
      {"input write fails", [](InferDevice& d) { d.write_status = ZQ_ENDPOINT_DMA_FAILED; },
       ZQ_ENDPOINT_DMA_FAILED, FLOW_FAILURE, ENDPOINT_STATE_WORKING},
      {"push refused", [](InferDevice& d) { d.push_status = 303; }, 303, FLOW_FAILURE,
       ENDPOINT_STATE_WORKING},
      {"wait aborted by a reinitialisation",
       [](InferDevice& d) { d.wait_status = hif_handle::kHifAborted; }, ZQ_ENDPOINT_NOT_AVAILABLE,
       FLOW_FAILURE, ENDPOINT_STATE_WORKING},
      {"no answer", [](InferDevice& d) { d.wait_status = hif_handle::kHifWaitTimedOut; },
       ZQ_INFER_TIME_OUT, FLOW_FAILURE, ENDPOINT_STATE_NOT_RESPONDING},
      {"no answer, thermally inactive",
       [](InferDevice& d) {
         d.wait_status = hif_handle::kHifWaitTimedOut;
         d.thermal = ENDPOINT_STATE_THERMAL_INACTIVE;
       },
       kInferThermalInactive, FLOW_FAILURE, ENDPOINT_STATE_THERMAL_INACTIVE},
      {"failure word", [](InferDevice& d) { d.firmware_word = 0xFFFFFFF0; }, kInferFailed,
       FLOW_FAILURE, ENDPOINT_STATE_WORKING},
      {"output read fails", [](InferDevice& d) { d.read_status = ZQ_ENDPOINT_NOT_REACHABLE; },
       ZQ_ENDPOINT_NOT_REACHABLE, FLOW_FAILURE, ENDPOINT_STATE_WORKING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    client_ = std::make_shared<Client>();
    client_->holds(model_, device_);
    c.arrange(*device_);
    auto flow = make(16);
    EXPECT_EQ(run_all(*flow), c.status);
    EXPECT_EQ(flow->get_state(), c.state);
    EXPECT_EQ(device_->get_device_state(), c.device_state);
    const auto sent = client_->sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].header.status, c.status);
    EXPECT_EQ(sent[0].header.payload_size, 0U);
    EXPECT_FALSE(sent[0].has_payload);
    // The buffer set came back: three more inferences each get one.
    device_->write_status = device_->read_status = device_->push_status = device_->wait_status = 0;
    device_->submit_status = 0;
    device_->firmware_word = sysapi::kHifStatusOk;
    (void)device_->set_device_state(ENDPOINT_STATE_WORKING);
    concurrent::ScopedWaitScale fast(0.001);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(run_all(*make(16)), 0);
    }
  }
}

// Once the device has the flow, its side answers it: a host-sleep drain that aborts and finishes
// the flow before run returns leaves the creator nothing to answer.
TEST_F(InferenceFlowTest, OnceSubmittedTheDeviceSideAloneAnswers) {
  device_->on_submit = [](const std::shared_ptr<lb::IWorkItem>& item) {
    const auto flow = std::dynamic_pointer_cast<IFlow>(item);
    ASSERT_NE(flow, nullptr);
    (void)flow->abort();
    (void)flow->finish();
  };
  auto flow = make(16);
  EXPECT_EQ(start_flow(*flow), 0);
  const auto sent = client_->sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].header.status, kFlowAborted);
  EXPECT_EQ(flow->get_state(), FLOW_ABORTED);
}

// What an unanswered request leaves for later study follows the service's switches; the answer
// stays the time-out's whatever the integrity check and the dump find.
TEST_F(InferenceFlowTest, AnUnansweredRequestLeavesWhatTheSwitchesAskFor) {
  struct Case {
    const char* what;
    bool tse;
    bool fw_log;
    bool dump_result;
    bool corrupt;  // the model's section changed on the chip
  };
  const Case cases[] = {
      {"switches off", false, false, true, false},
      {"transfer-engine record", true, false, true, false},
      {"firmware log dumped", false, true, true, false},
      {"firmware log dump fails", false, true, false, false},
      {"both, section corrupted", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t logged_before = log_.contents().size();
    client_ = std::make_shared<Client>();
    SetUp();
    services_.tse_switch = c.tse;
    services_.log_switch = c.fw_log;
    services_.dump_result = c.dump_result;
    services_.dumps.clear();
    device_->wait_status = hif_handle::kHifWaitTimedOut;
    if (c.corrupt) {
      device_->section_byte() ^= 0xFF;
    }
    auto flow = make(16);
    EXPECT_EQ(run_all(*flow), ZQ_INFER_TIME_OUT);
    EXPECT_EQ(client_->sent().back().header.status, ZQ_INFER_TIME_OUT);
    EXPECT_EQ(device_->get_device_state(), ENDPOINT_STATE_NOT_RESPONDING);
    EXPECT_EQ(device_->tse_texts, c.tse ? std::vector<std::string>{model_->get_model_name()}
                                        : std::vector<std::string>{});
    if (c.fw_log) {
      EXPECT_EQ(services_.dumps, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 9}}));
    } else {
      EXPECT_TRUE(services_.dumps.empty());
    }
    const std::string text = log_.contents().substr(logged_before);
    auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
    EXPECT_EQ(has("Firmware logging enabled"), c.fw_log);
    EXPECT_EQ(has("Firmware logging failed"), c.fw_log && !c.dump_result);
    EXPECT_EQ(has("model bin integrity check failed"), c.corrupt);
    EXPECT_TRUE(has(" model cp_index: 3 kernel_lib_addr: 0x0 weights_addr: 0x0"));
    EXPECT_TRUE(has(" cmd_stream_size: 8 actual_stream_size: 4660 last_sg_qid: 0"));
  }
}

TEST_F(InferenceFlowTest, AModelWithoutScratchAreaInfers) {
  scratch_size_ = 0;
  client_ = std::make_shared<Client>();
  SetUp();
  fill_outputs();
  auto flow = make(16);
  EXPECT_EQ(run_all(*flow), 0);
  ASSERT_EQ(client_->sent().size(), 1U);
  EXPECT_EQ(client_->sent()[0].payload.size(), 10U + 6U + kInferStatsBytes);
}

TEST_F(InferenceFlowTest, AThrottledDeviceIsRefusedByRunOnly) {
  auto refused = make(16);
  ASSERT_EQ(refused->init(), 0);
  (void)device_->set_device_state(ENDPOINT_STATE_THERMAL_LEVEL_3);
  EXPECT_EQ(refused->run(), ZQ_ENDPOINT_NOT_AVAILABLE);
  EXPECT_EQ(refused->get_state(), FLOW_FAILURE);

  (void)device_->set_device_state(ENDPOINT_STATE_WORKING);
  auto flow = make(16);
  ASSERT_EQ(start_flow(*flow), 0);
  (void)device_->set_device_state(ENDPOINT_STATE_THERMAL_LEVEL_3);
  EXPECT_EQ(step_flow(*flow), 0);
  EXPECT_EQ(flow->get_status(), 0);
  EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
}

TEST_F(InferenceFlowTest, ADeviceThatLeftWorkBeforeFinishIsAnswered504) {
  auto flow = make(16);
  ASSERT_EQ(start_flow(*flow), 0);
  ASSERT_EQ(flow->begin(), 0);
  ASSERT_EQ(flow->wait(), 0);
  (void)device_->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
  EXPECT_EQ(flow->finish(), ZQ_ENDPOINT_NOT_REACHABLE);
  ASSERT_EQ(client_->sent().size(), 1U);
  EXPECT_FALSE(client_->sent()[0].has_payload);
  EXPECT_EQ(device_->removed.size(), 1U);
}

TEST_F(InferenceFlowTest, AbortAfterFinishRemovesTheLoadOnce) {
  auto ok = make(16);
  EXPECT_EQ(run_all(*ok), 0);
  EXPECT_EQ(ok->abort(), kFlowAborted);
  EXPECT_EQ(ok->get_state(), FLOW_ABORTED);
  EXPECT_EQ(ok->abort(), kFlowAborted);

  device_->wait_status = hif_handle::kHifWaitTimedOut;
  auto failed = make(16);
  EXPECT_EQ(run_all(*failed), ZQ_INFER_TIME_OUT);
  EXPECT_EQ(failed->abort(), ZQ_INFER_TIME_OUT);
  EXPECT_EQ(device_->removed, (std::vector<double>{2.5, 2.5}));
}

// A flow aborted once its request is on the chip (a host-sleep drain, a lost connection) answers
// at once, but its buffer set waits until the device settles the request, since the chip may still
// write its outputs there: by its answer, or by the abort of the pending requests that a
// reinitialisation makes. An abort while begin fills the set leaves its return to begin. Once
// settled, a model with three sets still infers after three such aborts.
TEST_F(InferenceFlowTest, AnAbortedFlowsBufferSetWaitsForItsRequestToBeSettled) {
  struct Case {
    const char* what;
    bool abort_while_filling;
    int settled_by;
  };
  const Case cases[] = {
      {"aborted after begin, the chip answers", false, hif_handle::kHifAnswerStored},
      {"aborted after begin, a reinitialisation aborts the request", false,
       hif_handle::kHifRequestAborted},
      {"aborted while begin writes the inputs", true, hif_handle::kHifAnswerStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_->pushed.clear();
    const std::size_t loads_removed = device_->removed.size();
    for (int i = 0; i < 3; ++i) {
      auto flow = make(16);
      ASSERT_EQ(start_flow(*flow), 0);
      if (c.abort_while_filling) {
        device_->on_write = [flow] { (void)flow->abort(); };
      }
      ASSERT_EQ(flow->begin(), 0);
      device_->on_write = nullptr;
      if (!c.abort_while_filling) {
        EXPECT_EQ(flow->abort(), kFlowAborted);
      }
      EXPECT_EQ(flow->finish(), kFlowAborted);  // what a drain does with a flow no task holds
      EXPECT_EQ(available_sets(), 2 - i);
    }
    const auto sent = client_->sent();
    ASSERT_GE(sent.size(), 3U);
    EXPECT_EQ(sent.back().header.status, kFlowAborted);
    ASSERT_EQ(device_->pushed.size(), 3U);
    for (int i = 0; i < 3; ++i) {
      device_->pushed[i]->set_promise_value(c.settled_by);
      EXPECT_EQ(available_sets(), i + 1);
    }
    auto flow = make(16);
    ASSERT_EQ(start_flow(*flow), 0);
    auto done = std::async(std::launch::async, [&] { return step_flow(*flow); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(flow->get_status(), 0);
    EXPECT_EQ(device_->removed.size(), loads_removed + 4);  // each flow's load taken off once
  }
}

// The device's results task is woken when the flow's wait is ready: once the request begin sent
// is settled (answered or aborted by the device). A flow that sent nothing, or no longer works,
// cannot say, and is waited for at once.
TEST_F(InferenceFlowTest, ItsWaitIsReadyOnceItsRequestIsSettled) {
  struct Case {
    const char* what;
    bool begin;
    int push_status;
    bool abort;
    std::optional<int> settled_before;  // the request is settled before the question
    bool tells;
  };
  const Case cases[] = {
      {"not begun", false, 0, false, std::nullopt, false},
      {"its push failed", true, ZQ_ENDPOINT_NOT_REACHABLE, false, std::nullopt, false},
      {"sent, not yet answered", true, 0, false, std::nullopt, true},
      {"sent and answered", true, 0, false, hif_handle::kHifAnswerStored, true},
      {"sent, then aborted by the device", true, 0, false, hif_handle::kHifRequestAborted, true},
      {"sent, then the flow was aborted", true, 0, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_->pushed.clear();
    device_->push_status = c.push_status;
    auto flow = make(16);
    ASSERT_EQ(start_flow(*flow), 0);
    if (c.begin) {
      (void)flow->begin();
    }
    if (c.abort) {
      (void)flow->abort();
    }
    if (c.settled_before) {
      ASSERT_EQ(device_->pushed.size(), 1U);
      device_->pushed[0]->set_promise_value(*c.settled_before);
    }
    int ready = 0;
    EXPECT_EQ(flow->when_wait_ready([&] { ++ready; }), c.tells);
    EXPECT_EQ(ready, c.tells && c.settled_before ? 1 : 0);
    if (c.tells && !c.settled_before) {
      device_->pushed[0]->set_promise_value(hif_handle::kHifAnswerStored);
      EXPECT_EQ(ready, 1);
    }
    if (!device_->pushed.empty() && !c.settled_before && !c.tells) {
      device_->pushed[0]->set_promise_value(hif_handle::kHifAnswerStored);
      EXPECT_EQ(ready, 0);
    }
    (void)flow->finish();
  }
  device_->push_status = 0;
}

TEST_F(InferenceFlowTest, AZeroSbpClockRecordsNoLatency) {
  device_->sbp_clk = 0;
  EXPECT_EQ(run_all(*make(16)), 0);
  EXPECT_TRUE(services_.updates.empty());
}

TEST_F(InferenceFlowTest, SharedMemoryOutputsGoToTheClientsBuffers) {
  struct Case {
    const char* what;
    std::vector<transporter::fd_attributes> pieces;
    int status;
  };
  const Case cases[] = {
      {"two pieces that fit", {{0, 4, 10}, {1, 0, 6}}, 0},
      {"one piece too small", {{0, 4, 9}, {1, 0, 6}}, ZQ_INFER_INVALID_SHM_BUFFERS},
      {"one piece missing", {{0, 4, 10}}, ZQ_INFER_INVALID_SHM_BUFFERS},
      {"one piece too many", {{0, 4, 10}, {1, 0, 6}, {1, 8, 6}}, ZQ_INFER_INVALID_SHM_BUFFERS},
      {"unknown buffer", {{0, 4, 10}, {5, 0, 6}}, ZQ_INFER_INVALID_SHM_BUFFERS},
      {"piece past its buffer", {{0, 10, 10}, {1, 0, 6}}, ZQ_INFER_INVALID_SHM_BUFFERS},
  };
  fill_outputs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_->shm = {std::make_shared<HostShm>(16), std::make_shared<HostShm>(8)};
    auto outputs = std::make_shared<transporter::FdAttributesList>();
    for (const auto& piece : c.pieces) {
      outputs->push_back(std::make_shared<transporter::fd_attributes>(piece));
    }
    const std::size_t before = client_->sent().size();
    auto flow = make(16, kModelId, outputs);
    EXPECT_EQ(run_all(*flow), c.status);
    const auto sent = client_->sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header.status, c.status);
    const auto& first = client_->shm[0]->bytes;
    const auto& second = client_->shm[1]->bytes;
    if (c.status != 0) {
      EXPECT_FALSE(sent.back().has_payload);
      EXPECT_EQ(first, std::vector<uint8_t>(16, 0xEE));
      EXPECT_EQ(second, std::vector<uint8_t>(8, 0xEE));
      continue;
    }
    EXPECT_EQ(sent.back().payload.size(), kInferStatsBytes);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(first[i], 0xEE);
    }
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(first[4 + i], 0xA0 + i);
    }
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(second[i], 0xA0 + 16 + i);
    }
    EXPECT_EQ(second[6], 0xEE);
  }
}

// Memfd memory as the client's inference task holds a passed output: a descriptor of its own,
// let go with the last holder.
std::shared_ptr<client_manager::ShmBuffer> passed_memory(int memfd, uint64_t size) {
  std::shared_ptr<client_manager::ShmBuffer> buffer;
  EXPECT_EQ(client_manager::DescriptorShmBuffer::open(
                transporter::UniqueFd(::fcntl(memfd, F_DUPFD_CLOEXEC, 0)), 0, size,
                client_manager::ShmUse::kReadWrite, &buffer),
            0);
  return buffer;
}

// Descriptors of this process open on the memory behind `fd`, and mappings of it.
std::pair<std::size_t, std::size_t> holders_of(int fd) {
  return {fakes::descriptors_open_on(fd), fakes::mappings_of(fd)};
}

// A client whose sender looks, as each answer goes out, at what the process still holds of the
// memory behind `watched`.
class WatchingClient : public testing::Client {
 public:
  int send_response(std::shared_ptr<protocol::proxy_resp> header,
                    std::shared_ptr<transporter::PayloadBytes> payload) override {
    if (watched >= 0) {
      std::lock_guard lock(holders_mu);
      holders_at_send.push_back(holders_of(watched));
    }
    return Client::send_response(std::move(header), std::move(payload));
  }
  int watched = -1;
  std::mutex holders_mu;
  std::vector<std::pair<std::size_t, std::size_t>> holders_at_send;
};

// Outputs in memory passed with the request: by the time the answer goes out, succeeded or failed,
// the flow has let go of the descriptors and mappings the service took for them.
TEST_F(InferenceFlowTest, PassedMemoryIsReleasedBeforeTheAnswerGoesOut) {
  struct Case {
    const char* what;
    uint64_t second_size;  // of the second output's piece
    int read_status;
    int status;
  };
  const Case cases[] = {
      {"answered", 6, 0, 0},
      {"refused by init: a piece too small", 5, 0, ZQ_INFER_INVALID_SHM_BUFFERS},
      {"output read fails", 6, ZQ_ENDPOINT_NOT_REACHABLE, ZQ_ENDPOINT_NOT_REACHABLE},
  };
  fill_outputs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int memfd = fakes::sealed_memory_file("flow_passed", 4096);
    ASSERT_GE(memfd, 0);
    auto client = std::make_shared<WatchingClient>();
    client->holds(model_, device_);
    client->watched = memfd;
    device_->read_status = c.read_status;
    auto outputs = std::make_shared<transporter::FdAttributesList>();
    outputs->push_back(std::make_shared<transporter::fd_attributes>(
        -1, 0, 10, passed_memory(memfd, 4096)));
    outputs->push_back(std::make_shared<transporter::fd_attributes>(
        -1, 100, c.second_size, passed_memory(memfd, 4096)));
    EXPECT_EQ(holders_of(memfd), std::make_pair(std::size_t{3}, std::size_t{0}));

    auto request = std::make_shared<protocol::proxy_req>();
    request->req_id = 42;
    request->req_type = protocol::kReqInferFd;
    request->u.model.model_id = kModelId;
    auto flow = std::make_shared<InferenceFlow>(
        "InferenceFlow_1", request, std::make_shared<transporter::PayloadBytes>(16),
        std::move(outputs), client, 9, &services_);
    EXPECT_EQ(run_all(*flow), c.status);
    const auto sent = client->sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].header.status, c.status);
    {
      std::lock_guard lock(client->holders_mu);
      ASSERT_EQ(client->holders_at_send.size(), 1U);
      // Only the test's own descriptor; no mapping.
      EXPECT_EQ(client->holders_at_send[0], std::make_pair(std::size_t{1}, std::size_t{0}));
    }
    if (c.status == 0) {
      std::vector<uint8_t> written(6);
      ASSERT_EQ(::pread(memfd, written.data(), written.size(), 100), 6);
      EXPECT_EQ(written[0], 0xA0 + 16);
    }
    flow.reset();
    ::close(memfd);
  }
  device_->read_status = 0;
}

TEST_F(InferenceFlowTest, TheBarrierHoldsInitAndWarnsEveryFiftiethPass) {
  concurrent::ScopedWaitScale fast(0.05);
  (void)set_inference_barrier();
  auto flow = make(16);
  auto init = std::async(std::launch::async, [&] { return flow->init(); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log_.contents().find("inference is waiting on barrier") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(init.wait_for(1ms), std::future_status::timeout);
  }
  (void)clear_inference_barrier();
  ASSERT_EQ(init.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(init.get(), 0);
  const std::string text = log_.contents();
  const auto first = text.find("inference is waiting on barrier");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("inference is waiting on barrier", first + 1), std::string::npos);
  EXPECT_NE(text.find("microseconds for barrier to lift"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
