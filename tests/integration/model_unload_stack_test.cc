// Model unload end to end: client-library sessions load models made by oxa-modelgen, infer and
// unload them through the service's transport, client objects, flows, devices, the driver host and
// the simulated chips. An unload frees the chip's slot and the device memory; a session that ends
// with models loaded leaves nothing behind but what another session shares; an unload queued
// behind inferences is answered after them. Raw frames reach the service's own checks that the
// library makes first.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/logging/log_capture.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/fw/llm.h"
#include "platform/oxa2sim/fw/vision.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/device_manager/endpoint_state.h"
#include "proxy/model/i_model.h"
#include "proxy/transporter/transporter_test_util.h"
#include "sysapi/hif.h"
#include "tests/integration/dram_statistics.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;
namespace gen = tools::modelgen;
namespace sim = platform::oxa2sim;

constexpr int kWaitMs = 30000;
constexpr uint32_t kEchoKind = 1;
constexpr int32_t kInputSize = 256;
constexpr int32_t kOutputSize = 128;

// A vision model file for the simulated chip (one input, one output, a scratch area) under `crc`.
std::string write_vision_model(const fs::path& dir, int32_t crc) {
  auto desc = gen::simple_vision_model({kInputSize}, {kOutputSize});
  desc.scratch_size = 4096;
  gen::add_sim_sections(desc, gen::SimVisionOptions{kEchoKind, 0, 0}, crc);
  const std::vector<uint8_t> bytes = gen::build_vision_blob(desc);
  const std::string path = (dir / ("vision_" + std::to_string(crc) + ".bin")).string();
  logger::testing::write_text(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

std::string write_llm_model(const fs::path& dir) {
  const auto bytes = gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV2, {}));
  const std::string path = (dir / "llm_v2.bin").string();
  logger::testing::write_text(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

uint64_t requests(const std::shared_ptr<sim::Chip>& chip, uint32_t code) {
  return chip->stats().requests_by_code[code];
}

// The firmware is told of an unload after the host side is free and the client may have its
// answer: its slot count follows shortly.
bool slots_become(const std::shared_ptr<sim::Chip>& chip, std::size_t count) {
  return proxy::transporter::testing::eventually([&] { return held_slots(chip).size() == count; },
                                                 ServiceStack::kTimeout);
}

class ModelUnloadStackTest : public VisionModelTest {
 protected:
  static zq_model_t* load(zq_session* session, zq_endpoint* endpoints, const std::string& path) {
    zq_model_t* model = nullptr;
    EXPECT_EQ(zq_model_load_from_file(session, endpoints, path.c_str(), "unload", 0, &model),
              ZQ_SUCCESS);
    return model;
  }

  static zq_model_t* load_llm(zq_session* session, zq_endpoint* endpoints,
                              const std::string& path) {
    zq_model_load_options options{};
    char name[] = "llm";
    options.model_name = name;
    options.model_kind = 3;
    zq_model_t* model = nullptr;
    EXPECT_EQ(
        zq_model_load_from_file_with_options(session, endpoints, path.c_str(), &model, &options),
        ZQ_SUCCESS);
    return model;
  }

  static int infer(zq_session* session, zq_endpoint* endpoints, zq_model_t* model) {
    std::vector<uint8_t> input(kInputSize, 0x5A);
    std::vector<uint8_t> output(kOutputSize, 0);
    zq_tensor_buffer inputs[] = {{input.data(), 0, input.size(), 0}};
    zq_tensor_buffer outputs[] = {{output.data(), 0, output.size(), 0}};
    zq_infer_request* request = nullptr;
    const int rc = zq_infer_sync(session, endpoints, model, inputs, outputs, kWaitMs, 0, &request);
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    return rc;
  }

  static bool registered(ServiceStack& stack, uint32_t id) {
    const auto model = stack.device_manager().get_model_by_id(id);
    return model && *model;
  }
};

// Many clients of one model giving it up at the same moment. The device manager's task, which
// decides every load and unload, is held meanwhile: a client (the blocker) unloads another model
// behind an inference that the chip keeps until the test lets it go, so every other client's
// unload request (or disconnect) has been taken in before any of them is decided.
class SharedModelUnloadStackTest : public ModelUnloadStackTest {
 protected:
  static constexpr int kClients = 12;
  static constexpr uint32_t kSharedVision = 0x4801;

  // The service's client objects, held so that their clean-up can be waited for.
  static std::vector<std::shared_ptr<proxy::client_manager::ConnectedClient>> service_clients(
      ServiceStack& stack) {
    std::vector<std::shared_ptr<proxy::client_manager::ConnectedClient>> clients;
    for (uint64_t id = 1; id <= 64; ++id) {
      if (auto client = std::dynamic_pointer_cast<proxy::client_manager::ConnectedClient>(
              stack.service().manager().get_client(id))) {
        clients.push_back(std::move(client));
      }
    }
    return clients;
  }
  static bool holds(proxy::client_manager::ConnectedClient& client, uint32_t model_id) {
    const auto models = client.get_client_model_map()->get_models();
    return std::any_of(models.begin(), models.end(), [&](const auto& model) {
      return model && model->get_model_id() == model_id;
    });
  }
  // Log lines that hold every one of `parts`.
  static std::size_t lines_with(const ServiceStack& stack,
                                std::initializer_list<const char*> parts) {
    std::istringstream text(stack.log().contents());
    std::size_t count = 0;
    for (std::string line; std::getline(text, line);) {
      count += std::all_of(parts.begin(), parts.end(),
                           [&](const char* part) { return line.find(part) != std::string::npos; });
    }
    return count;
  }

  // `count` new sessions, each loading the model file (an LLM file when `llm`).
  static void load_in_new_sessions(ServiceStack& stack, const std::string& path, bool llm,
                                   int count, std::vector<zq_session*>* sessions,
                                   std::vector<zq_model_t*>* models) {
    for (int i = 0; i < count; ++i) {
      zq_session* session = stack.open_session();
      ASSERT_NE(session, nullptr);
      zq_endpoint* endpoints = all_endpoints(session);
      zq_model_t* model = llm ? load_llm(session, endpoints, path) : load(session, endpoints, path);
      ASSERT_NE(model, nullptr);
      sessions->push_back(session);
      models->push_back(model);
    }
  }

  // Holds the device manager's task: the blocker's model `held` unloads behind an inference the
  // chip does not take until release(). The blocker's tensors live in the test object.
  void hold_device_manager(ServiceStack& stack, zq_session* blocker, zq_model_t* held) {
    sim::FaultArming stall;
    stall.code = sysapi::kHifServiceQueue;
    stack.chip(0)->faults().arm("hif.stall", stall);
    const auto device = stack.device_manager().get_device_by_id(0);
    ASSERT_TRUE(device && *device);
    in_[0] = {input_.data(), 0, input_.size(), 0};
    out_[0] = {output_.data(), 0, output_.size(), 0};
    ASSERT_EQ(zq_infer_async(blocker, all_endpoints(blocker), held, in_.data(), out_.data(), 0,
                             &inference_),
              ZQ_SUCCESS);
    ASSERT_TRUE(proxy::transporter::testing::eventually(
        [&] { return (*device)->get_inference_counter() == 1; }, ServiceStack::kTimeout));
    blocked_ = std::async(std::launch::async, [held] { return zq_model_unload(held); });
    // The barrier is made on the device manager's task, inside the blocker's unload.
    ASSERT_TRUE(proxy::transporter::testing::eventually(
        [&] { return lines_with(stack, {"modelUnloadBarrierFlow::run"}) > 0; },
        ServiceStack::kTimeout));
  }
  void release_device_manager(ServiceStack& stack, zq_session* blocker) {
    stack.chip(0)->faults().disarm("hif.stall");
    ASSERT_EQ(blocked_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    EXPECT_EQ(blocked_.get(), ZQ_SUCCESS);
    zq_infer_request* finished = nullptr;
    EXPECT_EQ(zq_infer_wait_for_completion(blocker, &inference_, 0, kWaitMs, &finished),
              ZQ_SUCCESS);
    EXPECT_EQ(zq_infer_free(inference_), ZQ_SUCCESS);
  }

  std::vector<uint8_t> input_ = std::vector<uint8_t>(kInputSize, 0x33);
  std::vector<uint8_t> output_ = std::vector<uint8_t>(kOutputSize, 0);
  std::array<zq_tensor_buffer, 1> in_{};
  std::array<zq_tensor_buffer, 1> out_{};
  zq_infer_request* inference_ = nullptr;
  std::future<int> blocked_;
};

// Every client's unload of the model answers 0, a client that leaves without unloading has it
// unloaded for it without a failure, and the chip is told exactly once.
TEST_F(SharedModelUnloadStackTest, ClientsGivingUpOneModelAtOnceUnloadItOnce) {
  struct Case {
    const char* name;
    bool llm;
    int leaving;  // clients that close their session instead of unloading
  };
  const Case cases[] = {{"vision, unloads", false, 0},
                        {"vision, unloads and disconnects", false, kClients / 2},
                        {"LLM, unloads", true, 0},
                        {"LLM, unloads and disconnects", true, kClients / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack stack(1);
    zq_session* observer = stack.open_session();
    zq_session* blocker = stack.open_session();
    ASSERT_NE(observer, nullptr);
    ASSERT_NE(blocker, nullptr);
    const auto before = dram_statistics(observer);
    zq_model_t* held = load(blocker, all_endpoints(blocker), write_vision_model(dir_, 0x4800));
    ASSERT_NE(held, nullptr);
    const std::string path =
        c.llm ? write_llm_model(dir_) : write_vision_model(dir_, kSharedVision);
    std::vector<zq_session*> sessions;
    std::vector<zq_model_t*> models;
    ASSERT_NO_FATAL_FAILURE(load_in_new_sessions(stack, path, c.llm, kClients, &sessions, &models));
    const uint32_t id = models[0]->handle->model_id;
    const uint32_t unload_code = c.llm ? sim::LlmState::kUnloadCode : sim::VisionSlots::kUnloadCode;
    const uint64_t unloads_before = requests(stack.chip(0), unload_code);
    const auto clients = service_clients(stack);

    ASSERT_NO_FATAL_FAILURE(hold_device_manager(stack, blocker, held));
    std::vector<std::future<int>> unloads;
    for (int i = 0; i < kClients; ++i) {
      if (i < kClients - c.leaving) {
        unloads.push_back(
            std::async(std::launch::async, [model = models[i]] { return zq_model_unload(model); }));
      } else {
        EXPECT_EQ(zq_model_free_parameters(models[i]), ZQ_SUCCESS);
        stack.close_session(sessions[i]);
      }
    }
    // Every unload request taken out of its client's map, every leaving client's clean-up done:
    // all of them wait for the device manager's task now.
    ASSERT_TRUE(proxy::transporter::testing::eventually(
        [&] {
          return std::all_of(clients.begin(), clients.end(), [&](const auto& client) {
            return client->is_disconnected()
                       ? client->wait_until_cleaned_up(std::chrono::milliseconds(0))
                       : !holds(*client, id);
          });
        },
        ServiceStack::kTimeout));
    ASSERT_NO_FATAL_FAILURE(release_device_manager(stack, blocker));
    for (std::size_t i = 0; i < unloads.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(unloads[i].wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      EXPECT_EQ(unloads[i].get(), ZQ_SUCCESS);
    }
    // The device manager's task answers in order: every flow queued before has ended.
    EXPECT_EQ(dram_statistics(observer), before);
    EXPECT_FALSE(registered(stack, id));
    // The chip is told once the host side is free and the unload's flow has ended: when the last
    // hold was a leaving client's, the statistics above may be answered first. The chip counts the
    // request before it frees the slot or drops the LLM.
    EXPECT_TRUE(slots_become(stack.chip(0), 0));
    EXPECT_TRUE(proxy::transporter::testing::eventually(
        [&] { return !stack.chip(0)->blocks().llm().snapshot().model.has_value(); },
        ServiceStack::kTimeout));
    EXPECT_EQ(requests(stack.chip(0), unload_code),
              unloads_before + (c.llm ? 1U : 2U));  // the vision count has the blocker's
    EXPECT_EQ(stack.chip(0)->stats().errors(), 0U);
    EXPECT_EQ(lines_with(stack, {"binding doesn't exist"}), 0U);
    EXPECT_EQ(lines_with(stack, {"model unload failed on device"}), 0U);
  }
}

// A client that loads the model while the others give it up ends up with the model loaded on the
// chip, whatever the order its load and their unloads are decided in.
TEST_F(SharedModelUnloadStackTest, ALoadAmongUnloadsOfTheSameModelKeepsItLoaded) {
  ServiceStack stack(1);
  zq_session* observer = stack.open_session();
  zq_session* blocker = stack.open_session();
  zq_session* loader = stack.open_session();
  ASSERT_NE(observer, nullptr);
  ASSERT_NE(blocker, nullptr);
  ASSERT_NE(loader, nullptr);
  const auto before = dram_statistics(observer);
  zq_model_t* held = load(blocker, all_endpoints(blocker), write_vision_model(dir_, 0x4900));
  ASSERT_NE(held, nullptr);
  const std::string path = write_vision_model(dir_, 0x4901);
  std::vector<zq_session*> sessions;
  std::vector<zq_model_t*> models;
  ASSERT_NO_FATAL_FAILURE(load_in_new_sessions(stack, path, false, kClients, &sessions, &models));
  const uint32_t id = models[0]->handle->model_id;
  const auto clients = service_clients(stack);
  const auto gave_up = [&] {
    return std::count_if(clients.begin(), clients.end(),
                         [&](const auto& client) { return !holds(*client, id); });
  };
  // Asked now: the endpoint requests are answered on the device manager's task too.
  zq_endpoint* loader_endpoints = all_endpoints(loader);
  const auto loads_queued = [&] {
    return lines_with(stack, {"ModelLoadFlow_", ": flow submitted to device"});
  };
  const std::size_t loads_before = loads_queued();

  ASSERT_NO_FATAL_FAILURE(hold_device_manager(stack, blocker, held));
  const auto unload_from = [&](int first, int last) {
    std::vector<std::future<int>> unloads;
    for (int i = first; i < last; ++i) {
      unloads.push_back(
          std::async(std::launch::async, [model = models[i]] { return zq_model_unload(model); }));
    }
    return unloads;
  };
  // Clients that never held the model: the observer, the blocker and the loader.
  const auto others = static_cast<std::ptrdiff_t>(clients.size()) - kClients;
  auto first_half = unload_from(0, kClients / 2);
  ASSERT_TRUE(proxy::transporter::testing::eventually(
      [&] { return gave_up() == others + kClients / 2; }, ServiceStack::kTimeout));
  auto loaded = std::async(std::launch::async, [&] {
    zq_model_t* model = nullptr;
    const int status =
        zq_model_load_from_file(loader, loader_endpoints, path.c_str(), "unload", 0, &model);
    return std::make_pair(status, model);
  });
  ASSERT_TRUE(proxy::transporter::testing::eventually([&] { return loads_queued() > loads_before; },
                                                      ServiceStack::kTimeout));
  auto second_half = unload_from(kClients / 2, kClients);
  ASSERT_TRUE(proxy::transporter::testing::eventually(
      [&] { return gave_up() == others + kClients; }, ServiceStack::kTimeout));
  ASSERT_NO_FATAL_FAILURE(release_device_manager(stack, blocker));

  for (auto* half : {&first_half, &second_half}) {
    for (auto& unload : *half) {
      ASSERT_EQ(unload.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      EXPECT_EQ(unload.get(), ZQ_SUCCESS);
    }
  }
  ASSERT_EQ(loaded.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  const auto [status, model] = loaded.get();
  ASSERT_EQ(status, ZQ_SUCCESS);
  ASSERT_NE(model, nullptr);
  // The loader's model is on the chip, under it, whatever was decided before. The blocker's
  // model leaves the chip after its unload was answered.
  EXPECT_TRUE(slots_become(stack.chip(0), 1));
  EXPECT_EQ(infer(loader, loader_endpoints, model), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
  EXPECT_TRUE(slots_become(stack.chip(0), 0));
  EXPECT_EQ(dram_statistics(observer), before);
  EXPECT_FALSE(registered(stack, id));
  EXPECT_EQ(stack.chip(0)->stats().errors(), 0U);
  EXPECT_EQ(lines_with(stack, {"binding doesn't exist"}), 0U);
}

TEST_F(ModelUnloadStackTest, UnloadFreesTheSlotAndTheMemoryOnOneAndTwoChips) {
  for (const int chips : {1, 2}) {
    SCOPED_TRACE(chips);
    ServiceStack stack(chips);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_endpoint* endpoints = all_endpoints(session);
    const auto before = dram_statistics(session);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(chips));
    const std::string path = write_vision_model(dir_, 0x4100 + chips);
    zq_model_t* model = load(session, endpoints, path);
    ASSERT_NE(model, nullptr);
    const uint32_t id = model->handle->model_id;
    EXPECT_NE(dram_statistics(session), before);
    EXPECT_EQ(infer(session, endpoints, model), ZQ_SUCCESS);

    EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
    for (int chip = 0; chip < chips; ++chip) {
      SCOPED_TRACE(chip);
      EXPECT_TRUE(slots_become(stack.chip(chip), 0));
      EXPECT_EQ(requests(stack.chip(chip), sim::VisionSlots::kUnloadCode), 1U);
      EXPECT_EQ(stack.chip(chip)->stats().errors(), 0U);
    }
    EXPECT_EQ(dram_statistics(session), before);
    EXPECT_FALSE(registered(stack, id));
  }
}

TEST_F(ModelUnloadStackTest, MoreLoadAndUnloadCyclesThanTheChipHasSlots) {
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoints = all_endpoints(session);
  const auto before = dram_statistics(session);
  const std::string path = write_vision_model(dir_, 0x4200);
  constexpr int kCycles = 130;  // more than the 127 CP indices
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    zq_model_t* model = load(session, endpoints, path);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(zq_model_unload(model), ZQ_SUCCESS);
  }
  EXPECT_TRUE(slots_become(stack.chip(0), 0));
  EXPECT_EQ(requests(stack.chip(0), sim::VisionSlots::kUnloadCode), uint64_t{kCycles});
  EXPECT_EQ(dram_statistics(session), before);
}

TEST_F(ModelUnloadStackTest, NegativeFirmwareAnswerIsOnlyLogged) {
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoints = all_endpoints(session);
  const auto before = dram_statistics(session);
  zq_model_t* model = load(session, endpoints, write_vision_model(dir_, 0x4300));
  ASSERT_NE(model, nullptr);
  const uint32_t id = model->handle->model_id;
  sim::FaultArming arming = sim::FaultArming::times(1);
  arming.code = sim::VisionSlots::kUnloadCode;
  arming.args = {0xFAB0DEAD};
  stack.chip(0)->faults().arm("hif.status", arming);
  // The host side is free whatever the firmware answers; the firmware kept its slot.
  EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
  EXPECT_TRUE(proxy::transporter::testing::eventually(
      [&] { return requests(stack.chip(0), sim::VisionSlots::kUnloadCode) == 1; },
      ServiceStack::kTimeout));
  EXPECT_EQ(held_slots(stack.chip(0)).size(), 1U);
  EXPECT_EQ(dram_statistics(session), before);
  EXPECT_FALSE(registered(stack, id));
}

TEST_F(ModelUnloadStackTest, SessionClosedWithModelsLoadedLeavesNothing) {
  ServiceStack stack(2);
  zq_session* owner = stack.open_session();
  zq_session* other = stack.open_session();
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(other, nullptr);
  const auto before = dram_statistics(other);
  zq_endpoint* endpoints = all_endpoints(owner);
  zq_model_t* vision = load(owner, endpoints, write_vision_model(dir_, 0x4400));
  ASSERT_NE(vision, nullptr);
  zq_model_t* llm = load_llm(owner, endpoints, write_llm_model(dir_));
  ASSERT_NE(llm, nullptr);
  // A model the other session shares stays for it.
  const std::string shared_path = write_vision_model(dir_, 0x4401);
  zq_model_t* shared = load(owner, endpoints, shared_path);
  zq_model_t* kept = load(other, all_endpoints(other), shared_path);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(kept, nullptr);
  const uint32_t vision_id = vision->handle->model_id;
  const uint32_t llm_id = llm->handle->model_id;
  const uint32_t shared_id = shared->handle->model_id;
  for (zq_model_t* record : {vision, llm, shared}) {
    EXPECT_EQ(zq_model_free_parameters(record), ZQ_SUCCESS);
  }

  stack.close_session(owner);
  // The device manager's entries go last, once every device was unloaded.
  EXPECT_TRUE(proxy::transporter::testing::eventually(
      [&] { return !registered(stack, vision_id) && !registered(stack, llm_id); },
      ServiceStack::kTimeout));
  EXPECT_TRUE(registered(stack, shared_id));
  EXPECT_EQ(infer(other, all_endpoints(other), kept), ZQ_SUCCESS);
  for (int chip = 0; chip < 2; ++chip) {
    SCOPED_TRACE(chip);
    EXPECT_TRUE(slots_become(stack.chip(chip), 1));  // the shared model only
    EXPECT_TRUE(proxy::transporter::testing::eventually(
        [&] { return !stack.chip(chip)->blocks().llm().snapshot().model; },
        ServiceStack::kTimeout));
  }
  EXPECT_EQ(zq_model_unload(kept), ZQ_SUCCESS);
  for (int chip = 0; chip < 2; ++chip) {
    EXPECT_TRUE(slots_become(stack.chip(chip), 0));
  }
  EXPECT_FALSE(registered(stack, shared_id));
  EXPECT_EQ(dram_statistics(other), before);
}

// A device that left service makes the unload fail; the library keeps the record, the service
// keeps the client's claim: a retry once the device is back succeeds, and so does a disconnect.
TEST_F(ModelUnloadStackTest, FailedUnloadIsRetriedOrLeftToTheDisconnect) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retried" : "session closed");
    ServiceStack stack(1);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_session* watcher = stack.open_session();
    ASSERT_NE(watcher, nullptr);
    const auto before = dram_statistics(watcher);
    zq_model_t* model = load(session, all_endpoints(session), write_vision_model(dir_, 0x4700));
    ASSERT_NE(model, nullptr);
    const uint32_t id = model->handle->model_id;
    const auto device = stack.device_manager().get_device_by_id(0);
    ASSERT_TRUE(device && *device);
    (void)(*device)->set_device_state(proxy::device_manager::ENDPOINT_STATE_THERMAL_INACTIVE);
    EXPECT_EQ(zq_model_unload(model), 523);
    EXPECT_EQ(held_slots(stack.chip(0)).size(), 1U);
    EXPECT_TRUE(registered(stack, id));
    if (retry) {
      (void)(*device)->set_device_state(proxy::device_manager::ENDPOINT_STATE_WORKING);
      EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
    } else {
      // The disconnect unloads from a thermally inactive device too.
      EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
      stack.close_session(session);
    }
    EXPECT_TRUE(slots_become(stack.chip(0), 0));
    EXPECT_TRUE(proxy::transporter::testing::eventually([&] { return !registered(stack, id); },
                                                        ServiceStack::kTimeout));
    (void)(*device)->set_device_state(proxy::device_manager::ENDPOINT_STATE_WORKING);
    EXPECT_EQ(dram_statistics(watcher), before);
  }
}

TEST_F(ModelUnloadStackTest, UnloadBehindQueuedInferencesIsAnsweredAfterThem) {
  StackOptions options;
  options.chips = 1;
  options.chip_config = R"({"defaults": {"latency_us": 5000}})";
  ServiceStack stack(options);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoints = all_endpoints(session);
  zq_model_t* model = load(session, endpoints, write_vision_model(dir_, 0x4500));
  ASSERT_NE(model, nullptr);
  constexpr int kQueued = 8;
  // The first inference is held on the chip long enough for every other one to reach the device's
  // queues before the unload is sent (the client's inference and model requests are served by
  // tasks of their own, which may take them in either order).
  sim::FaultArming hold = sim::FaultArming::times(1);
  hold.code = sim::VisionSlots::kInferCode;
  hold.args = {300000};
  stack.chip(0)->faults().arm("hif.delay", hold);
  const auto device = stack.device_manager().get_device_by_id(0);
  ASSERT_TRUE(device && *device);
  std::vector<std::vector<uint8_t>> inputs(kQueued, std::vector<uint8_t>(kInputSize, 0x11));
  std::vector<std::vector<uint8_t>> outputs(kQueued, std::vector<uint8_t>(kOutputSize, 0));
  std::vector<zq_infer_request*> sent(kQueued, nullptr);
  std::vector<std::array<zq_tensor_buffer, 1>> in(kQueued);
  std::vector<std::array<zq_tensor_buffer, 1>> out(kQueued);
  for (int i = 0; i < kQueued; ++i) {
    in[i][0] = {inputs[i].data(), 0, inputs[i].size(), 0};
    out[i][0] = {outputs[i].data(), 0, outputs[i].size(), 0};
    ASSERT_EQ(zq_infer_async(session, endpoints, model, in[i].data(), out[i].data(), 0, &sent[i]),
              ZQ_SUCCESS);
  }
  ASSERT_TRUE(proxy::transporter::testing::eventually(
      [&] { return (*device)->get_inference_counter() == kQueued; }, ServiceStack::kTimeout));
  EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
  // The unload waited for the chip to answer every inference queued before it.
  EXPECT_EQ(requests(stack.chip(0), sim::VisionSlots::kInferCode), uint64_t{kQueued});
  for (int i = 0; i < kQueued; ++i) {
    SCOPED_TRACE(i);
    zq_infer_request* finished = nullptr;
    EXPECT_EQ(zq_infer_wait_for_completion(session, &sent[i], 0, kWaitMs, &finished), ZQ_SUCCESS);
    EXPECT_EQ(sent[i]->state, 2);
    EXPECT_EQ(zq_infer_free(sent[i]), ZQ_SUCCESS);
  }
  EXPECT_TRUE(slots_become(stack.chip(0), 0));
}

TEST_F(ModelUnloadStackTest, ServiceRefusesAnUnloadOfAModelTheClientDoesNotHold) {
  ServiceStack stack(1);
  zq_session* owner = stack.open_session();
  ASSERT_NE(owner, nullptr);
  zq_model_t* model = load(owner, all_endpoints(owner), write_vision_model(dir_, 0x4600));
  ASSERT_NE(model, nullptr);
  const uint32_t id = model->handle->model_id;

  // Another connection, sending what the library would not.
  auto raw = proxy::transporter::testing::TestSocket::connect_unix(stack.socket_path());
  ASSERT_TRUE(raw.valid());
  struct Case {
    const char* name;
    uint32_t model_id;
    uint64_t mask;
    int32_t status;
  };
  const Case cases[] = {
      {"another client's model", id, 1, ZQ_MODEL_INVALID_HANDLE},
      {"unknown model id", 0x7777, 1, ZQ_MODEL_INVALID_HANDLE},
      {"no device in the mask", id, 2, ZQ_ENDPOINT_INVALID_PARAMS},
  };
  uint64_t request_id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = protocol::make_request(++request_id, protocol::PROXY_REQ_MODEL_REMOVE, 0);
    request.u.model.model_id = c.model_id;
    request.u.model.ep_id = c.mask;
    ASSERT_TRUE(raw.write_all(&request, sizeof request));
    const auto answer = raw.read_reply(std::chrono::seconds(30));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first.resp_id, request_id);
    EXPECT_EQ(answer->first.status, c.status);
  }
  // The owner's model is untouched.
  EXPECT_EQ(held_slots(stack.chip(0)).size(), 1U);
  EXPECT_TRUE(registered(stack, id));
  EXPECT_EQ(infer(owner, all_endpoints(owner), model), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
}

}  // namespace
}  // namespace vlt::zeu::integration
