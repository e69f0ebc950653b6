#include "proxy/flows/model_load_sub_flows.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "conf_mgmnt/conf_test_util.h"
#include "proxy/flows/model_load_test_util.h"
#include "proxy/model/llm_model_parser.h"
#include "proxy/model/model.h"
#include "proxy/model/model_bin.h"
#include "proxy/model/model_test_util.h"
#include "proxy/tensor_manager/tensor_test_util.h"
#include "tools/oxa-modelgen/llm_file.h"

namespace vlt::zeu::proxy::flows {
namespace {

using logger::testing::LogFileCapture;
using testing::DeviceMark;
using testing::LoadDevice;

constexpr int64_t kLongWaitUs = 120000000;  // a wait expected to succeed

std::shared_ptr<std::vector<uint8_t>> bytes_of(std::size_t size, uint8_t seed) {
  auto data = std::make_shared<std::vector<uint8_t>>(size);
  for (std::size_t i = 0; i < size; ++i) {
    (*data)[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return data;
}

// A vision model with one section per size given (a size of 0 gives an empty section).
std::shared_ptr<model::IModel> vision_model(uint32_t id, const std::vector<std::size_t>& sizes) {
  model::VisionModelInfo info;
  info.model_id = id;
  info.ip_size = 4096;
  info.op_size = 4096;
  info.num_ip = 1;
  info.num_op = 1;
  info.name = "vision_" + std::to_string(id);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    info.bins.push_back(std::make_shared<model::ModelBin>(
        "bin" + std::to_string(i), static_cast<int32_t>(i), static_cast<int32_t>(i),
        bytes_of(sizes[i], static_cast<uint8_t>(i + 1))));
  }
  return std::make_shared<model::Model>(std::move(info));
}

// A flow that exposes the base flow's shared operations.
class ProbeFlow : public BaseFlow {
 public:
  explicit ProbeFlow(std::shared_ptr<device_manager::IDevice> device)
      : BaseFlow("Probe_1", nullptr, nullptr, nullptr, nullptr, 1, 0, std::move(device)) {}
  using BaseFlow::set_status;
};

// The device tensors of a model's sections, written as a load writes them.
std::shared_ptr<device_manager::DeviceTensorList> written_tensors(
    LoadDevice& device, const std::shared_ptr<model::IModel>& model) {
  auto list = std::make_shared<device_manager::DeviceTensorList>();
  for (const auto& bin : *model->get_model_bins()) {
    const auto data = bin->get_data();
    auto tensor =
        device.get_tensor_manager()->allocate_tensor(std::max<std::size_t>(data->size(), 1));
    EXPECT_TRUE(tensor.has_value());
    if (!data->empty()) {
      EXPECT_EQ(device.write_to_tensor(*tensor, data, nullptr), 0);
    }
    list->push_back(*tensor);
  }
  return list;
}

class ModelFlowTest : public ::testing::Test {
 protected:
  // The bindings a load leaves on a device hold it: the devices a test makes are ended with it.
  void TearDown() override {
    for (const auto& device : devices_) {
      (void)device->exit();
    }
  }

  std::shared_ptr<LoadDevice> make_device(uint64_t id, uint32_t cp_count = 127) {
    devices_.push_back(std::make_shared<LoadDevice>(id, cp_count));
    return devices_.back();
  }

  LogFileCapture capture_;
  std::vector<std::shared_ptr<LoadDevice>> devices_;
};

TEST_F(ModelFlowTest, IntegrityCheckComparesEverySectionWithItsHostCopy) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    int corrupt = -1;          // section whose first device byte is changed
    bool drop_tensor = false;  // one tensor fewer than sections
    bool no_device = false;
    bool status_preset = false;  // the flow's status is already 546
    bool expected;
    std::size_t reads;
  };
  const Case cases[] = {
      {"all match", {100, 5000, 3}, -1, false, false, false, true, 3},
      {"second differs, third still read", {100, 5000, 3}, 1, false, false, false, false, 3},
      {"empty section skipped", {100, 0, 3}, -1, false, false, false, true, 2},
      {"fewer tensors than sections", {100, 5000, 3}, -1, true, false, false, false, 0},
      {"no device", {100}, -1, false, true, false, false, 0},
      {"status already 546", {100}, -1, false, false, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = make_device(0);
    auto model = vision_model(7, c.sizes);
    auto tensors = written_tensors(*device, model);
    if (c.corrupt >= 0) {
      device->poke((*tensors)[c.corrupt]->get_address(), {0xEE});
    }
    if (c.drop_tensor) {
      tensors->pop_back();
    }
    ProbeFlow flow(c.no_device ? nullptr : device);
    if (c.status_preset) {
      flow.set_status(kModelIntegrityFailed);
    }
    EXPECT_EQ(flow.check_model_integrity(model, tensors), c.expected);
    EXPECT_EQ(device->reads().size(), c.reads);
    EXPECT_EQ(flow.get_status(), c.expected ? 0 : (c.corrupt >= 0 || c.status_preset ? 546 : 0));
  }
}

TEST_F(ModelFlowTest, IntegrityCheckReadsAWholeChunkWithoutAnEmptyRest) {
  auto device = make_device(0);
  auto model = vision_model(7, {kIntegrityChunk});
  auto tensor = device->get_tensor_manager()->allocate_tensor(kIntegrityChunk);
  ASSERT_TRUE(tensor.has_value());
  // The device answers zeros for memory never written: make the host copy zeros too.
  auto data = model->get_model_bins()->at(0)->get_data();
  std::fill(data->begin(), data->end(), 0);
  auto tensors = std::make_shared<device_manager::DeviceTensorList>(1, *tensor);
  ProbeFlow flow(device);
  EXPECT_TRUE(flow.check_model_integrity(model, tensors, device));
  const auto reads = device->reads();
  ASSERT_EQ(reads.size(), 1U);
  EXPECT_EQ(reads[0].first, (*tensor)->get_address());
  EXPECT_EQ(reads[0].second, kIntegrityChunk);
}

TEST_F(ModelFlowTest, UnloadRequestAndItsAnswers) {
  struct Case {
    const char* name;
    int32_t type;
    int push = 0;
    int wait = 0;
    uint32_t answer = kModelUnloadAck;
    int result;
    int status;
  };
  const Case cases[] = {
      {"vision", model::kModelTypeVision, 0, 0, kModelUnloadAck, 0, 0},
      {"llm v1", model::kModelTypeLlm, 0, 0, kModelUnloadAck, 0, 0},
      {"llm v2", model::kModelTypeLlmV2, 0, 0, kModelUnloadAck, 0, 0},
      {"push refused", model::kModelTypeVision, 504, 0, kModelUnloadAck, 0, 504},
      {"no answer", model::kModelTypeVision, 0, 304, kModelUnloadAck, 0, 304},
      {"negative answer", model::kModelTypeVision, 0, 0, 0xDEAD, kModelLoadTimedOut, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = make_device(0);
    device->push_status = c.push;
    device->wait_status = c.wait;
    device->unload_answer = c.answer;
    auto model = std::make_shared<tensor_manager::testing::FakeModel>(9, c.type, 1, 1, 1);
    ProbeFlow flow(device);
    EXPECT_EQ(flow.send_model_unload(model, 7), c.result);
    EXPECT_EQ(flow.get_status(), c.status);
    const auto request = device->last_request();
    ASSERT_NE(request, nullptr);
    const bool llm = model::is_llm_type(c.type);
    EXPECT_EQ(request->code(), llm ? 0x111 : 0x101);
    EXPECT_EQ(request->u32(16), llm ? 0U : 7U);
    EXPECT_EQ(request->u64(20), llm ? 0x90000000ULL : 0ULL);
  }
}

TEST_F(ModelFlowTest, DummyTensorPlaceFollowsTheSection) {
  struct Case {
    uint64_t section;
    uint64_t scratch;
    bool fits;
    uint64_t address;
    uint64_t size;
  };
  const Case cases[] = {
      {0x1800, 0x100000000, true, 0x90002000, 0x731FE800},
      {0x2000, 0x100000000, true, 0x90003000, 0x731FE000},
      {0x1800, 0x80000000, false, 0, 0},     // scratch below the model
      {0x4000000, 0x90000000, false, 0, 0},  // the section reaches past the dummy's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    const auto place = llm_dummy_tensor_place(c.section, c.scratch);
    ASSERT_EQ(place.has_value(), c.fits);
    if (c.fits) {
      EXPECT_EQ(place->address, c.address);
      EXPECT_EQ(place->size, c.size);
    }
  }
}

std::shared_ptr<ModelLoadSubFlow> vision_sub_flow(std::shared_ptr<LoadDevice> device,
                                                  std::shared_ptr<model::IModel> model,
                                                  int64_t timeout_us = kLongWaitUs) {
  return std::make_shared<ModelLoadSubFlow>("ModelLoadSubFlow_1", nullptr, nullptr, nullptr,
                                            nullptr, 1, std::move(device), std::move(model),
                                            nullptr, timeout_us);
}

TEST_F(ModelFlowTest, VisionSubFlowOutcomes) {
  enum Fault { kNone, kNotWorking, kFiveTensors, kCorrupt, kNoCp, kContext, kBinding };
  struct Case {
    const char* name;
    Fault fault;
    int run_status;
    int status;  // after begin
    FlowState state;
  };
  const Case cases[] = {
      {"loads", kNone, 0, 0, FLOW_SUCCESS},
      {"device not working", kNotWorking, 233, 233, FLOW_FAILURE},
      {"only five tensors for six sections", kFiveTensors, 0, 545, FLOW_FAILURE},
      {"section differs after writing", kCorrupt, 0, 546, FLOW_FAILURE},
      {"no CP index", kNoCp, 0, 800, FLOW_FAILURE},
      {"context write fails", kContext, 0, 504, FLOW_FAILURE},
      {"binding refused", kBinding, 0, 505, FLOW_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = make_device(0, c.fault == kNoCp ? 0 : 127);
    auto model = vision_model(0x1234, {4096, 4096, 4096, 4096, 4096, 4096});
    std::optional<uint64_t> hog;
    if (c.fault == kFiveTensors) {
      // Leave room for exactly five one-page sections.
      hog = device->memory()->allocate(device->free_memory() - 5 * 4096);
      ASSERT_TRUE(hog.has_value());
    }
    const DeviceMark mark(*device);
    device->corrupt_writes = c.fault == kCorrupt;
    device->context_status = c.fault == kContext ? 504 : 0;
    device->refuse_binding = c.fault == kBinding;
    if (c.fault == kNotWorking) {
      (void)device->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
    }
    auto flow = vision_sub_flow(device, model);
    ASSERT_EQ(flow->init(), 0);
    ASSERT_EQ(flow->run(), c.run_status);
    if (c.run_status == 0) {
      ASSERT_TRUE(device->run_model_task());
    } else {
      EXPECT_EQ(device->queued(), 0U);
      (void)flow->finish();
    }
    EXPECT_EQ(flow->wait(), c.state == FLOW_SUCCESS ? 0 : flow->get_status());
    EXPECT_EQ(flow->get_state(), c.state);
    flow->wait_until_ended();
    if (c.state == FLOW_SUCCESS) {
      const auto binding = device->get_model_device_bind_by_id(0x1234);
      ASSERT_TRUE(binding.has_value());
      EXPECT_EQ((*binding)->get_cp_index(), flow->get_cp_index());
      EXPECT_EQ((*binding)->get_bin_tensors()->size(), 6U);
      const auto sets = device->get_tensor_manager()->get_ios_buffers(model);
      ASSERT_NE(sets, nullptr);
      EXPECT_EQ(sets->size(), 3U);
      EXPECT_EQ(device->context_writes(), 1);
    } else {
      if (c.fault != kNotWorking) {
        EXPECT_EQ(flow->get_status(), 702);  // finish: the flow did not end in success
      }
      mark.expect_back(*device, model);
      if (c.fault == kBinding) {
        // The index went back once, by the sub-flow (no binding owns it).
        EXPECT_EQ(device->cp_frees(1), 1);
      }
    }
    if (hog) {
      (void)device->memory()->free(*hog);
    }
  }
}

TEST_F(ModelFlowTest, VisionSubFlowFailedBeforeItsRunReturnedIsFinishedOnce) {
  // The device's task runs the load, which fails after taking a CP index, before submit has
  // returned: the parent must see a queued flow and leave its finish to the device's task.
  auto device = make_device(0);
  auto model = vision_model(0x4321, {4096, 4096});
  const DeviceMark mark(*device);
  device->context_status = 504;
  auto flow = vision_sub_flow(device, model);
  device->on_queued = [&] { ASSERT_TRUE(device->run_model_task()); };
  ASSERT_EQ(flow->init(), 0);
  EXPECT_EQ(flow->run(), 0);
  EXPECT_EQ(flow->get_status(), 702);
  // A second finish (a parent that finished it all the same) frees nothing again.
  (void)flow->finish();
  flow->wait_until_ended();
  mark.expect_back(*device, model);
  EXPECT_EQ(device->cp_frees(1), 1);
}

// Finished twice at once (by its device's task and by a parent that finishes it all the same):
// the second finish, coming while the first undoes what an aborted begin left, undoes nothing.
TEST_F(ModelFlowTest, VisionSubFlowFinishedTwiceAtOnceUndoesOnce) {
  auto device = make_device(0);
  auto model = vision_model(0x4322, {4096, 4096});
  const DeviceMark mark(*device);
  auto flow = vision_sub_flow(device, model);
  ASSERT_EQ(flow->init(), 0);
  ASSERT_EQ(flow->run(), 0);
  // The abort comes while the context is written: begin still binds the model, finish undoes it.
  device->on_context_write = [&] { (void)flow->abort(); };
  std::atomic<bool> first_unbind{true};
  std::future<int> second;
  device->on_unbind = [&] {
    if (first_unbind.exchange(false)) {
      second = std::async(std::launch::async, [flow] { return flow->finish(); });
      EXPECT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
  };
  ASSERT_TRUE(device->run_model_task());
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(second.get(), ZQ_MODEL_LOAD_FAILURE);
  EXPECT_EQ(flow->get_state(), FLOW_ABORTED);
  EXPECT_EQ(device->unbind_calls(), 1);
  flow->wait_until_ended();
  mark.expect_back(*device, model);
  EXPECT_EQ(device->cp_frees(1), 1);
}

TEST_F(ModelFlowTest, VisionSubFlowFindsTheModelAlreadyBound) {
  auto device = make_device(0);
  auto model = vision_model(0x77, {4096});
  ASSERT_TRUE(device->insert_in_model_device_bind_map(
      0x77,
      std::make_shared<model::ModelDeviceBinding>(model, device, nullptr, nullptr, nullptr, 3)));
  const DeviceMark mark(*device);
  auto flow = vision_sub_flow(device, model);
  ASSERT_EQ(flow->init(), 0);
  ASSERT_EQ(flow->run(), 0);
  ASSERT_TRUE(device->run_model_task());
  EXPECT_EQ(flow->wait(), 0);
  EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
  EXPECT_EQ(device->free_memory(), mark.memory);
  EXPECT_EQ(device->free_cp_count(), mark.cp);
  EXPECT_EQ(device->context_writes(), 0);
  EXPECT_TRUE(device->get_model_device_bind_by_id(0x77).has_value());
}

TEST_F(ModelFlowTest, VisionSubFlowTooLateUndoesItselfWithItsBufferSets) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "begin running when the wait gives up" : "begin not reached");
    auto device = make_device(0);
    auto model = vision_model(0x55, {4096, 8192});
    const DeviceMark mark(*device);
    auto flow = vision_sub_flow(device, model, 1000);
    ASSERT_EQ(flow->init(), 0);
    ASSERT_EQ(flow->run(), 0);
    int waited = 0;
    if (running) {
      // The parent's wait runs out while the device writes the context.
      device->on_context_write = [&] { waited = flow->wait(); };
    } else {
      waited = flow->wait();
    }
    ASSERT_TRUE(device->run_model_task());
    EXPECT_EQ(waited, kModelLoadTimedOut);
    EXPECT_EQ(flow->get_state(), FLOW_FAILURE);
    flow->wait_until_ended();
    EXPECT_EQ(device->context_writes(), running ? 1 : 0);
    mark.expect_back(*device, model);
  }
}

TEST_F(ModelFlowTest, SuccessReportedKeepsTheWorkWhenTheDeviceLeavesService) {
  for (const bool abort_after : {false, true}) {
    SCOPED_TRACE(abort_after ? "aborted after success" : "device left state 4");
    auto device = make_device(0);
    auto model = vision_model(0x66, {4096});
    auto flow = vision_sub_flow(device, model);
    ASSERT_EQ(flow->init(), 0);
    ASSERT_EQ(flow->run(), 0);
    // The device goes to sleep (or the flow is aborted) between begin and finish.
    std::shared_ptr<IFlow> queued;
    ASSERT_EQ(flow->begin(), 0);
    if (abort_after) {
      (void)flow->abort();
    } else {
      (void)device->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
    }
    EXPECT_EQ(flow->finish(), 0);
    EXPECT_EQ(flow->get_state(), abort_after ? FLOW_ABORTED : FLOW_SUCCESS);
    EXPECT_EQ(flow->wait(), flow->get_status());
    EXPECT_TRUE(device->get_model_device_bind_by_id(0x66).has_value());
    EXPECT_NE(device->get_tensor_manager()->get_ios_buffers(model), nullptr);
  }
}

TEST_F(ModelFlowTest, AbortBeforeBeginFulfilsThePromise) {
  // The LLM sub-flow's wait has no bound: without the abort's fulfilment it would never return.
  auto device = make_device(0);
  auto model = vision_model(0x88, {4096});
  auto flow = std::make_shared<LLMModelLoadSubFlow>("LLMModelLoadSubFlow_1", nullptr, nullptr,
                                                    nullptr, nullptr, 1, device, model, nullptr);
  ASSERT_EQ(flow->init(), 0);
  ASSERT_EQ(flow->run(), 0);
  ASSERT_EQ(device->abort_queued_flows(), 0);  // host sleep drains the model queue
  auto waited = std::async(std::launch::async, [&] { return flow->wait(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waited.get(), 702);
  EXPECT_EQ(flow->get_state(), FLOW_ABORTED);
  flow->wait_until_ended();
  EXPECT_EQ(device->context_writes(), 0);
}

TEST_F(ModelFlowTest, AbortDuringBeginFulfilsOnceAndUndoesTheWork) {
  auto device = make_device(0);
  auto model = vision_model(0x99, {4096, 4096});
  const DeviceMark mark(*device);
  auto flow = vision_sub_flow(device, model);
  ASSERT_EQ(flow->init(), 0);
  ASSERT_EQ(flow->run(), 0);
  // The client's clean-up aborts the load while the device writes the context; begin then
  // binds the model and would fulfil the promise a second time.
  device->on_context_write = [&] { (void)flow->abort(); };
  ASSERT_TRUE(device->run_model_task());
  EXPECT_EQ(flow->wait(), 702);
  EXPECT_EQ(flow->get_state(), FLOW_ABORTED);
  flow->wait_until_ended();
  mark.expect_back(*device, model);
  EXPECT_EQ(device->cp_frees(1), 1);
}

TEST_F(ModelFlowTest, AbortRacingBeginLeavesNoHalfLoad) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto device = make_device(0);
    auto model = vision_model(0x99, {4096, 4096});
    const DeviceMark mark(*device);
    auto flow = vision_sub_flow(device, model);
    ASSERT_EQ(flow->init(), 0);
    ASSERT_EQ(flow->run(), 0);
    std::thread aborter([&] { (void)flow->abort(); });
    ASSERT_TRUE(device->run_model_task());
    aborter.join();
    (void)flow->wait();
    flow->wait_until_ended();
    EXPECT_EQ(flow->get_state(), FLOW_ABORTED);
    // Either the work was reported and stays whole, or nothing of it stays.
    if (device->get_model_device_bind_by_id(0x99).has_value()) {
      EXPECT_LT(device->free_cp_count(), mark.cp);
      EXPECT_NE(device->get_tensor_manager()->get_ios_buffers(model), nullptr);
    } else {
      mark.expect_back(*device, model);
    }
  }
}

TEST_F(ModelFlowTest, LlmSubFlowBooksTheFileAndTheDummyTensorAtTheirAddresses) {
  conf_mgmnt::testing::TempDir dir;
  namespace modelgen = tools::modelgen;
  // A v1 model object does not answer its scratch address; the file's record has it all the same.
  for (const auto kind : {modelgen::LlmKind::kV1Single, modelgen::LlmKind::kV2}) {
    const bool v2 = kind == modelgen::LlmKind::kV2;
    SCOPED_TRACE(v2 ? "v2" : "v1");
    const auto desc = modelgen::sim_llm_model(kind, {});
    const auto file = modelgen::build_llm_file(desc);
    const auto path = model::testing::write_file(dir, "llm.bin", file);
    // Not a structured binding: the lambda below captures the model.
    const auto parsed = v2 ? model::LLMv2ModelParser().parse(model::testing::path_payload(path))
                           : model::LLMModelParser().parse(model::testing::path_payload(path));
    ASSERT_TRUE(parsed.second);
    const auto& model = parsed.first;
    ASSERT_NE(model, nullptr);
    // Runs a load of the file on `device` to its end and returns the sub-flow's wait.
    const auto load_on = [&](const std::shared_ptr<LoadDevice>& device) {
      auto flow = std::make_shared<LLMModelLoadSubFlow>(
          "LLMModelLoadSubFlow_1", nullptr, nullptr, nullptr, nullptr, 1, device, model, nullptr);
      EXPECT_EQ(flow->init(), 0);
      EXPECT_EQ(flow->run(), 0);
      EXPECT_TRUE(device->run_model_task());
      return std::make_pair(flow->wait(), flow->get_state());
    };
    auto device = make_device(0);
    const auto [waited, state] = load_on(device);
    EXPECT_EQ(waited, 0);
    ASSERT_EQ(state, FLOW_SUCCESS);
    const auto binding = device->get_model_device_bind_by_id(model::kLlmModelId);
    ASSERT_TRUE(binding.has_value());
    const auto tensors = (*binding)->get_bin_tensors();
    ASSERT_EQ(tensors->size(), 2U);
    const uint64_t section = file.size();
    const auto place = llm_dummy_tensor_place(section, desc.params.scratch_addr);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ((*tensors)[0]->get_address(), 0x90000000U);
    EXPECT_EQ((*tensors)[1]->get_address(), place->address);
    EXPECT_EQ((*tensors)[1]->get_size(), place->size);
    EXPECT_EQ(device->get_tensor_manager()->get_ios_buffers(model), nullptr);

    // A failing load of the same file gives every page and index back.
    auto again = make_device(1);
    again->context_status = 520;
    const DeviceMark before(*again);
    EXPECT_EQ(load_on(again).first, 702);
    before.expect_back(*again, model);
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
