// Model loads and unloads while other work runs on the same chips, end to end: client-library
// sessions (and the LLM runtime) on the in-process service over two simulated chips. What each
// caller may hear is checked as a set of statuses; inferences that succeed carry the outputs the
// chip's reference computation predicts; the device memory and the chips' slots come back to what
// they were.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conf_mgmnt/conf_test_util.h"
#include "llm/api_interface.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "tests/integration/dram_statistics.h"
#include "tests/integration/fixed_tokenizer.h"
#include "tests/integration/llm_runtime_util.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 30000;
const std::vector<int64_t> kPrompt = {5, 6, 7};

// The statuses callers on several threads heard.
class Statuses {
 public:
  void add(int status) {
    const std::lock_guard<std::mutex> lock(mu_);
    seen_.insert(status);
  }
  std::set<int> seen() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::set<int> seen_;
};

class TrafficStackTest : public VisionModelTest {
 protected:
  // One synchronous inference; its status, and whether a success carried the reference outputs.
  struct Outcome {
    int status = -1;
    bool reference = false;
  };
  static Outcome infer(zq_session* session, zq_endpoint* endpoints, zq_model_t* loaded,
                       const SimVisionModel& model, uint8_t seed) {
    VisionTensors tensors(model, seed);
    zq_infer_request* request = nullptr;
    Outcome outcome;
    outcome.status = zq_infer_sync(session, endpoints, loaded, tensors.inputs.data(),
                                   tensors.output_buffers.data(), kWaitMs, 0, &request);
    outcome.reference = outcome.status == ZQ_SUCCESS ? vision_outputs_match(model, tensors)
                                                     : tensors.outputs_untouched();
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    return outcome;
  }

  // Free CP indices of every device: all are taken and given back, so call it only while no
  // load runs.
  static std::vector<std::size_t> free_cp_indices(ServiceStack& stack, int chips) {
    std::vector<std::size_t> counts;
    for (int id = 0; id < chips; ++id) {
      const auto device = stack.device_manager().get_device_by_id(id);
      if (!device || !*device) {
        ADD_FAILURE() << "no device " << id;
        return counts;
      }
      std::vector<uint8_t> taken;
      while (const auto index = (*device)->alloc_cp_idx()) {
        taken.push_back(*index);
      }
      for (const uint8_t index : taken) {
        EXPECT_TRUE((*device)->free_cp_idx(index));
      }
      counts.push_back(taken.size());
    }
    return counts;
  }

  // The chips' held slots become `count` each (the firmware hears of an unload after its answer).
  static bool slots_become(ServiceStack& stack, int chips, std::size_t count) {
    return proxy::transporter::testing::eventually(
        [&] {
          for (int chip = 0; chip < chips; ++chip) {
            if (held_slots(stack.chip(chip)).size() != count) {
              return false;
            }
          }
          return true;
        },
        ServiceStack::kTimeout);
  }

};

// B infers model M on four threads while A loads and unloads model N 200 times on the same two
// chips, more often than a chip has CP indices: B hears only 0 with the reference outputs, A only
// 0, and the memory, the CP indices and the slots come back to what M alone holds.
TEST_F(TrafficStackTest, LoadsAndUnloadsBesideInferencesOnTheSameChips) {
  constexpr int kChips = 2;
  constexpr int kCycles = 200;
  constexpr int kInferThreads = 4;
  const SimVisionModel m = write_vision_model(dir_, 0x5100, kEchoKind, {256, 64}, {128, 96});
  const SimVisionModel n = write_vision_model(dir_, 0x5200, kPatternKind, {512}, {200}, 300, 3);
  ServiceStack stack(kChips);
  zq_session* b = stack.open_session();
  zq_session* a = stack.open_session();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  zq_endpoint* b_endpoints = all_endpoints(b);
  zq_endpoint* a_endpoints = all_endpoints(a);
  const auto before = dram_statistics(a);
  const auto free_before = free_cp_indices(stack, kChips);
  zq_model_t* loaded_m = nullptr;
  ASSERT_EQ(zq_model_load_from_file(b, b_endpoints, m.path.c_str(), "m", 0, &loaded_m), ZQ_SUCCESS);
  const auto with_m = dram_statistics(a);

  std::atomic<bool> loads_done{false};
  std::atomic<int> inferred{0};
  std::atomic<int> wrong_outputs{0};
  Statuses b_heard;
  std::vector<std::thread> inferring;
  for (int t = 0; t < kInferThreads; ++t) {
    inferring.emplace_back([&, t] {
      uint8_t seed = static_cast<uint8_t>(t * 50);
      // At least one inference each, and on until A is done.
      do {
        const Outcome outcome = infer(b, b_endpoints, loaded_m, m, ++seed);
        b_heard.add(outcome.status);
        wrong_outputs += outcome.reference ? 0 : 1;
        ++inferred;
      } while (!loads_done.load());
    });
  }
  Statuses a_heard;
  for (int i = 0; i < kCycles; ++i) {
    zq_model_t* loaded_n = nullptr;
    const int loaded = zq_model_load_from_file(a, a_endpoints, n.path.c_str(), "n", 0, &loaded_n);
    a_heard.add(loaded);
    if (loaded == ZQ_SUCCESS) {
      a_heard.add(zq_model_unload(loaded_n));
    }
  }
  loads_done = true;
  for (auto& thread : inferring) {
    thread.join();
  }
  EXPECT_EQ(a_heard.seen(), std::set<int>{ZQ_SUCCESS});
  EXPECT_EQ(b_heard.seen(), std::set<int>{ZQ_SUCCESS});
  EXPECT_EQ(wrong_outputs.load(), 0);
  EXPECT_GE(inferred.load(), kInferThreads);

  EXPECT_TRUE(slots_become(stack, kChips, 1));
  EXPECT_EQ(dram_statistics(a), with_m);
  ASSERT_EQ(zq_model_unload(loaded_m), ZQ_SUCCESS);
  EXPECT_TRUE(slots_become(stack, kChips, 0));
  EXPECT_EQ(dram_statistics(a), before);
  EXPECT_EQ(free_cp_indices(stack, kChips), free_before);
  for (int chip = 0; chip < kChips; ++chip) {
    EXPECT_EQ(stack.chip(chip)->stats().errors(), 0U) << "chip " << chip;
  }
}

// A submits 64 inferences of M and unloads M without waiting for them (the chips answer 2 ms late,
// so inferences are still queued when the unload comes). The unload succeeds; every inference is
// answered, each with the reference outputs or with one of the statuses of an
// inference that found the model gone (no device, no model, no binding, no firmware answer for a
// freed slot) and no outputs. A new load and inference then work.
TEST_F(TrafficStackTest, UnloadWithoutWaitingForItsInferences) {
  constexpr int kChips = 2;
  constexpr int kInferences = 64;
  const std::set<int> allowed = {ZQ_SUCCESS, 232, 565, 543, 561};
  const SimVisionModel m = write_vision_model(dir_, 0x5300, kEchoKind, {300}, {150, 40});
  StackOptions options;
  options.chips = kChips;
  options.chip_config = R"({"defaults": {"latency_us": 2000}})";
  ServiceStack stack(options);
  zq_session* a = stack.open_session();
  ASSERT_NE(a, nullptr);
  zq_endpoint* endpoints = all_endpoints(a);
  const auto before = dram_statistics(a);
  zq_model_t* loaded = nullptr;
  ASSERT_EQ(zq_model_load_from_file(a, endpoints, m.path.c_str(), "m", 0, &loaded), ZQ_SUCCESS);

  std::vector<std::unique_ptr<VisionTensors>> tensors;
  std::vector<zq_infer_request*> requests(kInferences, nullptr);
  for (int i = 0; i < kInferences; ++i) {
    tensors.push_back(std::make_unique<VisionTensors>(m, static_cast<uint8_t>(i)));
    ASSERT_EQ(zq_infer_async(a, endpoints, loaded, tensors[i]->inputs.data(),
                             tensors[i]->output_buffers.data(), 0, &requests[i]),
              ZQ_SUCCESS);
  }
  EXPECT_EQ(zq_model_unload(loaded), ZQ_SUCCESS);

  std::set<int> heard;
  for (int i = 0; i < kInferences; ++i) {
    SCOPED_TRACE("inference " + std::to_string(i));
    zq_infer_request* finished = nullptr;
    const int status = zq_infer_wait_for_completion(a, &requests[i], 0, kWaitMs, &finished);
    heard.insert(status);
    EXPECT_TRUE(allowed.contains(status)) << status;
    if (status == ZQ_SUCCESS) {
      EXPECT_TRUE(vision_outputs_match(m, *tensors[i]));
    } else {
      EXPECT_TRUE(tensors[i]->outputs_untouched());
    }
    EXPECT_EQ(zq_infer_free(requests[i]), ZQ_SUCCESS);
  }
  EXPECT_TRUE(slots_become(stack, kChips, 0));
  EXPECT_EQ(dram_statistics(a), before);

  loaded = nullptr;
  ASSERT_EQ(zq_model_load_from_file(a, endpoints, m.path.c_str(), "again", 0, &loaded), ZQ_SUCCESS);
  const Outcome again = infer(a, endpoints, loaded, m, 99);
  EXPECT_EQ(again.status, ZQ_SUCCESS);
  EXPECT_TRUE(again.reference);
  EXPECT_EQ(zq_model_unload(loaded), ZQ_SUCCESS);
  for (int chip = 0; chip < kChips; ++chip) {
    EXPECT_EQ(stack.chip(chip)->stats().errors(), 0U) << "chip " << chip;
  }
}

// Two clients load one file at the same moment: one model id, one set of device pages (as much as
// a model of the same shape takes alone) and one slot per chip. One client then unloads it while
// the other infers on it: the other hears only 0 with the reference outputs, and the model stays
// on the chips until it unloads too.
TEST_F(TrafficStackTest, TwoClientsShareOneLoadAndOneUnloadsWhileTheOtherInfers) {
  constexpr int kChips = 2;
  const SimVisionModel model = write_vision_model(dir_, 0x5400, kPatternKind, {400}, {128, 32});
  const SimVisionModel same_shape =
      write_vision_model(dir_, 0x5401, kPatternKind, {400}, {128, 32});
  ServiceStack stack(kChips);
  zq_session* a = stack.open_session();
  zq_session* b = stack.open_session();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  zq_endpoint* a_endpoints = all_endpoints(a);
  zq_endpoint* b_endpoints = all_endpoints(b);
  const auto before = dram_statistics(a);
  // What one load of this shape takes.
  zq_model_t* alone = nullptr;
  ASSERT_EQ(zq_model_load_from_file(a, a_endpoints, same_shape.path.c_str(), "alone", 0, &alone),
            ZQ_SUCCESS);
  const auto one_load = dram_statistics(a);
  ASSERT_EQ(zq_model_unload(alone), ZQ_SUCCESS);
  ASSERT_EQ(dram_statistics(a), before);
  ASSERT_TRUE(slots_become(stack, kChips, 0));

  zq_model_t* a_model = nullptr;
  zq_model_t* b_model = nullptr;
  int a_loaded = -1;
  int b_loaded = -1;
  {
    std::atomic<int> ready{0};
    const auto load_at_once = [&](zq_session* session, zq_endpoint* endpoints, zq_model_t** out,
                                  int* status) {
      ++ready;
      while (ready.load() < 2) {
        std::this_thread::yield();
      }
      *status = zq_model_load_from_file(session, endpoints, model.path.c_str(), "shared", 0, out);
    };
    std::thread first(load_at_once, a, a_endpoints, &a_model, &a_loaded);
    std::thread second(load_at_once, b, b_endpoints, &b_model, &b_loaded);
    first.join();
    second.join();
  }
  ASSERT_EQ(a_loaded, ZQ_SUCCESS);
  ASSERT_EQ(b_loaded, ZQ_SUCCESS);
  EXPECT_EQ(a_model->handle->model_id, static_cast<uint32_t>(model.crc));
  EXPECT_EQ(b_model->handle->model_id, static_cast<uint32_t>(model.crc));
  EXPECT_EQ(dram_statistics(a), one_load);
  for (int chip = 0; chip < kChips; ++chip) {
    EXPECT_EQ(held_slots(stack.chip(chip)).size(), 1U) << "chip " << chip;
  }

  std::atomic<bool> unloaded{false};
  std::atomic<int> after_unload{0};
  std::atomic<int> wrong_outputs{0};
  Statuses b_heard;
  std::thread inferring([&] {
    uint8_t seed = 0;
    // On until a few inferences ran after A's unload was answered.
    while (after_unload.load() < 8) {
      const bool late = unloaded.load();
      const Outcome outcome = infer(b, b_endpoints, b_model, model, ++seed);
      b_heard.add(outcome.status);
      wrong_outputs += outcome.reference ? 0 : 1;
      after_unload += late ? 1 : 0;
    }
  });
  EXPECT_EQ(zq_model_unload(a_model), ZQ_SUCCESS);
  unloaded = true;
  inferring.join();
  EXPECT_EQ(b_heard.seen(), std::set<int>{ZQ_SUCCESS});
  EXPECT_EQ(wrong_outputs.load(), 0);
  EXPECT_EQ(dram_statistics(a), one_load);
  for (int chip = 0; chip < kChips; ++chip) {
    EXPECT_EQ(held_slots(stack.chip(chip)).size(), 1U) << "chip " << chip;
  }

  ASSERT_EQ(zq_model_unload(b_model), ZQ_SUCCESS);
  EXPECT_TRUE(slots_become(stack, kChips, 0));
  EXPECT_EQ(dram_statistics(a), before);
}

// A greedy generation through the LLM runtime while another client loads and unloads a vision
// model on the same chip, over and over: the generation is the chip's chain, and every vision
// load and unload succeeds.
TEST_F(TrafficStackTest, GenerationBesideVisionLoadsAndUnloads) {
  const SimVisionModel vision = write_vision_model(dir_, 0x5500, kEchoKind, {128}, {64});
  ServiceStack stack(1);
  zq_session* cycling = stack.open_session();
  ASSERT_NE(cycling, nullptr);
  zq_endpoint* endpoints = all_endpoints(cycling);
  const auto before = dram_statistics(cycling);

  conf_mgmnt::testing::TempDir config_dir;
  llm::ApiInterface api(
      write_config(config_dir, stack, false,
                   {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", models_dir() + "llm_v2.bin"}}));
  ASSERT_EQ(api.api_loadmodel(), ZQ_SUCCESS);
  ASSERT_EQ(api.api_set_tokenizer(std::make_shared<FixedTokenizer>(kPrompt)), 0);
  ASSERT_EQ(api.set_params({{"generate_max_tokens", 24}, {"n_ctx", -1}}), ZQ_SUCCESS);

  std::atomic<bool> generated{false};
  std::atomic<int> cycles{0};
  Statuses heard;
  std::thread cycling_loads([&] {
    // At least a few cycles, and on until the generation ended.
    while (!generated.load() || cycles.load() < 4) {
      zq_model_t* loaded = nullptr;
      const int status =
          zq_model_load_from_file(cycling, endpoints, vision.path.c_str(), "v", 0, &loaded);
      heard.add(status);
      if (status == ZQ_SUCCESS) {
        heard.add(zq_model_unload(loaded));
      }
      ++cycles;
    }
  });
  const std::string text = api.api_generate("hi");
  generated = true;
  cycling_loads.join();
  EXPECT_EQ(api.api_generate_status(), llm::GenerateStatus::Idle);
  EXPECT_EQ(heard.seen(), std::set<int>{ZQ_SUCCESS});

  const std::vector<uint32_t> ids = ids_of(text);
  ASSERT_GE(ids.size(), 2U) << text;
  const ChipModel chip = chip_model("llm_v2.bin");
  const std::vector<uint32_t> prompt(kPrompt.begin(), kPrompt.end());
  EXPECT_EQ(ids, platform::oxa2sim::ref::greedy_chain(prompt, chip.sim, chip.limit, prompt.size(),
                                                      chip.eos, ids.size()))
      << text;
  EXPECT_TRUE(slots_become(stack, 1, 0));
  EXPECT_TRUE(api.api_unloadmodel());
  EXPECT_EQ(dram_statistics(cycling), before);
  EXPECT_EQ(stack.chip(0)->stats().errors(), 0U);
}

}  // namespace
}  // namespace vlt::zeu::integration
