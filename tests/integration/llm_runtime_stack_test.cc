// The LLM runtime against the in-process service on a simulated chip: connection over a socket file
// and TCP, each LLM fixture loaded, another LLM refused while one is held, the sampling record in
// the service's model, greedy and seeded generations equal to what the chip's rows predict (with
// the statistics' token counts), scripted generations ending at eos, a host suspend failing the
// next step, and an unload that leaves nothing on the service or the chip.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf_mgmnt/conf_test_util.h"
#include "llm/api_interface.h"
#include "llm/token_sampler.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/fw/llm.h"
#include "platform/power/power_notification.h"
#include "proxy/model/i_model.h"
#include "proxy/transporter/transporter_test_util.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/dram_statistics.h"
#include "tests/integration/fixed_tokenizer.h"
#include "tests/integration/llm_runtime_util.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/llm_file.h"

namespace vlt::zeu::integration {
namespace {

namespace oxa2sim = platform::oxa2sim;
namespace gen = tools::modelgen;
using llm::ApiInterface;
using llm::GenerateStatus;
using llm::ParamValue;

const std::vector<int64_t> kPrompt = {5, 6, 7};
constexpr int kBudget = 9;  // generate_max_tokens of every generation here

struct Fixture {
  std::string what;
  std::string file;  // the model file's path
  nlohmann::json config;
  std::map<std::string, ParamValue> params;
};

std::vector<Fixture> fixtures() {
  const std::string dir = models_dir();
  return {
      {"qwen",
       dir + "llm_v1_qwen.bin",
       {{"model_type", "qwen"},
        {"model_dvm", dir + "llm_v1_qwen.bin"},
        {"embedded_wts", dir + "embedded_wts_qwen.bin"}},
       {}},
      {"qwen_dynamic",
       dir + "llm_v1_dyn.bin",
       {{"model_type", "qwen_dynamic"},
        {"model_dvm", dir + "llm_v1_dyn.bin"},
        {"embedded_wts", dir + "embedded_wts_dyn.bin"},
        {"embedded_wts_scales", dir + "embedded_wts_dyn_scales.bin"}},
       {}},
      {"v2, host rows and logits",
       dir + "llm_v2.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2.bin"}},
       {}},
      {"v2, device rows and sampling",
       dir + "llm_v2.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2.bin"}},
       {{"target_token_post_mcp", 1},
        {"target_token_pre_mcp", 1},
        {"target_prompt_post_mcp", 1},
        {"target_prompt_pre_mcp", 1}}},
      {"v2 speculative, host rows and logits",
       dir + "llm_v2_spec.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2_spec.bin"}},
       {{"is_model_specd", 1}}},
      {"v2 speculative, device sampling",
       dir + "llm_v2_spec.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2_spec.bin"}},
       {{"is_model_specd", 1}, {"target_token_post_mcp", 1}, {"target_prompt_post_mcp", 1}}},
  };
}

// `f` with the model file at `path` instead.
Fixture with_model(Fixture f, const std::string& path) {
  f.file = path;
  f.config["model_dvm"] = path;
  return f;
}

// A model file like the fixture `kind` whose chip answers `script` (ending at eos), in `dir`.
std::string write_script_model(const conf_mgmnt::testing::TempDir& dir, const std::string& name,
                               gen::LlmKind kind, std::vector<uint32_t> script) {
  gen::SimLlmOptions sim;
  sim.rule = 1;
  sim.script = std::move(script);
  const std::vector<uint8_t> bytes = gen::build_llm_file(gen::sim_llm_model(kind, sim));
  return dir.write(name, std::string(bytes.begin(), bytes.end())).string();
}

// What one generation gave.
struct Generation {
  std::vector<uint32_t> ids;  // the published pieces read back
  GenerateStatus status = GenerateStatus::Failed;
  llm::PerformanceStatistic stats{};
};

// `f`'s model loaded by a runtime over the socket file of `stack`; `generate` runs one
// api_generate.
class Runtime {
 public:
  Runtime(const ServiceStack& stack, const Fixture& f,
          std::shared_ptr<llm::TokenizerInterface> tokenizer =
              std::make_shared<FixedTokenizer>(kPrompt))
      : api_(write_config(dir_, stack, false, f.config)), params_(f.params) {
    EXPECT_EQ(api_.api_loadmodel(), ZQ_SUCCESS);
    EXPECT_EQ(api_.api_set_tokenizer(std::move(tokenizer)), 0);
  }

  // Sets the fixture's parameters with `more` on top, at most `budget` tokens in the model's own
  // window.
  void set_params(const std::map<std::string, ParamValue>& more = {}, int budget = kBudget) {
    auto params = params_;
    params.insert(more.begin(), more.end());
    params["generate_max_tokens"] = budget;
    params["n_ctx"] = -1;
    // The v1 models keep no sampling record: the service refuses it, the fields stay set.
    (void)api_.set_params(params);
  }

  Generation generate(const std::map<std::string, ParamValue>& more = {}) {
    set_params(more);
    Generation g;
    g.ids = ids_of(api_.api_generate("hi"));
    g.status = api_.api_generate_status();
    g.stats = api_.get_performance_statistics();
    return g;
  }

  ApiInterface& api() { return api_; }

 private:
  conf_mgmnt::testing::TempDir dir_;
  ApiInterface api_;
  std::map<std::string, ParamValue> params_;
};

std::vector<uint32_t> prompt_ids() { return {kPrompt.begin(), kPrompt.end()}; }

// The tokens the steps produce, the eos included, and what the caller reads of them: the same
// without the eos.
struct Expected {
  std::vector<uint32_t> produced;
  std::vector<uint32_t> published;
};

Expected expected_of(std::vector<uint32_t> produced, uint32_t eos) {
  Expected e{produced, std::move(produced)};
  if (!e.published.empty() && e.published.back() == eos) {
    e.published.pop_back();
  }
  return e;
}

// A greedy generation of at most `budget` tokens follows the chip's chain.
Expected greedy(const ChipModel& chip, int budget = kBudget) {
  const std::vector<uint32_t> prompt = prompt_ids();
  return expected_of(oxa2sim::ref::greedy_chain(prompt, chip.sim, chip.limit, prompt.size(),
                                                chip.eos, static_cast<size_t>(budget)),
                     chip.eos);
}

// A sampled generation draws what the runtime's sampler draws on the chip's logit row of each
// step's target ("qwen" rows are 16-bit and dequantised first), the ids drawn before as history.
Expected sampled(const ChipModel& chip, bool qwen, const llm::GenerationParams& params) {
  const std::vector<uint32_t> prompt = prompt_ids();
  std::vector<uint32_t> h = prompt;
  std::vector<uint64_t> history;
  std::unordered_set<uint64_t> seen;
  std::vector<uint32_t> produced;
  while (produced.size() < static_cast<size_t>(kBudget)) {
    const uint32_t t = oxa2sim::ref::llm_target(h, chip.sim, chip.limit, prompt.size());
    uint32_t id = 0;
    if (qwen) {
      const auto row = oxa2sim::ref::logit_row_i16(t, chip.limit, chip.vocab, chip.vocab);
      std::vector<double> logits(row.size());
      for (size_t i = 0; i < row.size(); ++i) {
        logits[i] = static_cast<double>(int32_t{row[i]} + 8704) * 0.000636403565;
      }
      id = llm::sample_token(logits, params, seen, history);
    } else {
      auto logits = oxa2sim::ref::logit_row_i32(t, chip.limit, chip.vocab, chip.vocab);
      id = llm::sample_token(logits, params, seen, history, llm::kNoToken, 0.0);
    }
    produced.push_back(id);
    if (id == chip.eos) {
      break;
    }
    h.push_back(id);
    history.push_back(id);
    seen.insert(id);
  }
  return expected_of(produced, chip.eos);
}

void expect_generation(const Generation& g, const Expected& e) {
  EXPECT_EQ(g.status, GenerateStatus::Idle);
  EXPECT_EQ(g.ids, e.published);
  EXPECT_EQ(g.stats.input_token_count, static_cast<int32_t>(kPrompt.size()));
  EXPECT_EQ(g.stats.output_token_count, static_cast<int32_t>(e.produced.size()));
}

// The chip saw every step where it expected it.
void expect_no_soft_check_mismatch(const ServiceStack& stack) {
  const auto counters = stack.chip(0)->stats();
  EXPECT_EQ(counters.soft_position, 0U);
  EXPECT_EQ(counters.soft_host_rows, 0U);
  EXPECT_EQ(counters.soft_kv_fill, 0U);
}

// The chip no longer holds an LLM. The firmware is told of an unload after the client has its
// answer, so the next load waits for this.
bool chip_forgot_the_llm(const ServiceStack& stack) {
  return proxy::transporter::testing::eventually(
      [&] { return !stack.chip(0)->blocks().llm().snapshot().model; }, ServiceStack::kTimeout);
}

// `body` for each fixture, one after another on one service: a runtime of its own per fixture,
// which unloads its model as it ends.
template <typename Body>
void for_each_model(const std::vector<Fixture>& cases, Body body) {
  ServiceStack stack;
  for (const Fixture& f : cases) {
    SCOPED_TRACE(f.what);
    body(stack, f);
    ASSERT_TRUE(chip_forgot_the_llm(stack));
  }
  expect_no_soft_check_mismatch(stack);
}

// A greedy generation is the chip's chain after the prompt.
void expect_greedy_generations(const std::vector<Fixture>& cases) {
  for_each_model(cases, [](const ServiceStack& stack, const Fixture& f) {
    Runtime runtime(stack, f);
    expect_generation(runtime.generate(), greedy(chip_model_at(f.file)));
  });
}

TEST(LlmRuntimeStack, V1GreedyGenerationsFollowTheChipsChain) {
  const auto all = fixtures();
  expect_greedy_generations({all[0], all[1]});
}

TEST(LlmRuntimeStack, V2GreedyGenerationsFollowTheChipsChain) {
  const auto all = fixtures();
  expect_greedy_generations({all.begin() + 2, all.end()});
}

// The speculative model with the chip accepting 0 to 3 of its three proposals: host rows with
// logits (the host's speculative check) and device sampling each give the chain, spec_accept + 1
// tokens per token step, so the last step may pass the budget (2 accepted: 1 + 3 + 3 + 3 = 10).
TEST(LlmRuntimeStack, SpeculativeGenerationsTakeTheTokensTheChipAccepts) {
  conf_mgmnt::testing::TempDir dir;
  const auto all = fixtures();
  std::vector<Fixture> cases;
  for (uint32_t accept = 0; accept <= 3; ++accept) {
    gen::SimLlmOptions sim;
    sim.spec_accept = accept;
    const std::vector<uint8_t> bytes =
        gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV2, sim, true));
    const std::string path =
        dir.write("speculative" + std::to_string(accept) + ".bin", std::string(bytes.begin(), bytes.end()))
            .string();
    for (const Fixture& f : {all[4], all[5]}) {
      cases.push_back(with_model(f, path));
      cases.back().what += ", spec_accept " + std::to_string(accept);
    }
  }
  for_each_model(cases, [](const ServiceStack& stack, const Fixture& f) {
    Runtime runtime(stack, f);
    const ChipModel chip = chip_model_at(f.file);
    const int per_step = static_cast<int>(chip.sim.spec_accept) + 1;
    const int produced = 1 + (kBudget - 1 + per_step - 1) / per_step * per_step;
    expect_generation(runtime.generate(), greedy(chip, produced));
  });
}

// A chip that answers a script ending at eos: the generation stops there, Idle, the eos counted
// but not published.
TEST(LlmRuntimeStack, ScriptedGenerationsEndAtEos) {
  conf_mgmnt::testing::TempDir dir;
  const auto all = fixtures();
  constexpr uint32_t kV1Eos = 151643;
  constexpr uint32_t kV2Eos = 2;
  const std::vector<Fixture> cases = {
      with_model(all[0], write_script_model(dir, "qwen.bin", gen::LlmKind::kV1Single,
                                            {40, 41, 42, kV1Eos})),
      with_model(all[1], write_script_model(dir, "dyn.bin", gen::LlmKind::kV1Dynamic,
                                            {40, 41, 42, kV1Eos})),
      with_model(all[2],
                 write_script_model(dir, "v2.bin", gen::LlmKind::kV2, {40, 41, 42, kV2Eos})),
      with_model(all[3],
                 write_script_model(dir, "v2_device.bin", gen::LlmKind::kV2, {40, 41, 42, kV2Eos})),
  };
  for_each_model(cases, [](const ServiceStack& stack, const Fixture& f) {
    Runtime runtime(stack, f);
    const Generation g = runtime.generate();
    const ChipModel chip = chip_model_at(f.file);
    expect_generation(g, expected_of({40, 41, 42, chip.eos}, chip.eos));
    EXPECT_EQ(g.ids, greedy(chip).published);
    EXPECT_EQ(runtime.api().get_veltro_llm_state(),
              llm::VeltroLLMState::Model_Loaded_Tokenizer_Set);
  });
}

// Seeded top-k 3 generations draw what the sampler draws on the chip's logit rows, and (for the
// seed chosen) not the greedy chain.
TEST(LlmRuntimeStack, SeededTopKGenerationsDrawWhatTheSamplerDrawsOnTheChipsRows) {
  const auto all = fixtures();
  llm::GenerationParams params;
  params.top_k = 3;
  params.seed = 11;
  params.temperature = 0.8;
  for_each_model({all[0], all[1], all[2]}, [&](const ServiceStack& stack, const Fixture& f) {
    Runtime runtime(stack, f);
    const Generation g =
        runtime.generate({{"top_k", params.top_k}, {"seed", params.seed}, {"temperature", 0.8}});
    const ChipModel chip = chip_model_at(f.file);
    const Expected e = sampled(chip, f.what == "qwen", params);
    expect_generation(g, e);
    EXPECT_NE(e.published, greedy(chip).published);
  });
}

// The host suspends while the prompt's token is published: the next step fails without reaching
// the chip. After the resume the next prompt clears the flag and the generation runs through.
class SuspendingTokenizer : public FixedTokenizer {
 public:
  SuspendingTokenizer() : FixedTokenizer(kPrompt) {}
  std::string decode_token(int64_t id) override {
    if (!suspended_.exchange(true)) {
      injected_ = platform::power::testing::inject_power_event(platform::power::PBT_APMSUSPEND,
                                                               std::chrono::seconds(60));
    }
    return FixedTokenizer::decode_token(id);
  }
  [[nodiscard]] bool injected() const { return injected_; }

 private:
  std::atomic<bool> suspended_{false};
  std::atomic<bool> injected_{false};
};

TEST(LlmRuntimeStack, ASuspendDuringAGenerationFailsTheNextStep) {
  ServiceStack stack;
  const Fixture f = fixtures()[2];
  auto tokenizer = std::make_shared<SuspendingTokenizer>();
  Runtime runtime(stack, f, tokenizer);
  const Expected chain = greedy(chip_model_at(f.file));

  const Generation cut = runtime.generate();
  EXPECT_TRUE(tokenizer->injected());
  EXPECT_EQ(cut.status, GenerateStatus::Failed);
  EXPECT_EQ(cut.ids, std::vector<uint32_t>(chain.published.begin(), chain.published.begin() + 1));
  auto requests = stack.chip(0)->stats().requests_by_code;
  EXPECT_EQ(requests[oxa2sim::LlmState::kPromptCode], 1U);
  EXPECT_EQ(requests[oxa2sim::LlmState::kTokenCode], 0U);

  ASSERT_TRUE(platform::power::testing::inject_power_event(platform::power::PBT_APMRESUMEAUTOMATIC,
                                                           std::chrono::seconds(60)));
  expect_generation(runtime.generate(), chain);
  expect_no_soft_check_mismatch(stack);
}

// While a generation runs, other threads read its status, state, statistics and pieces, and the
// tokenizer and the image embeddings are replaced: the generation keeps what it took at its start
// and gives the chip's chain (the sanitizer builds run this too).
TEST(LlmRuntimeStack, ReadersAndReplacementsDuringAGeneration) {
  ServiceStack stack;
  const Fixture f = fixtures()[1];
  Runtime runtime(stack, f);
  ApiInterface& api = runtime.api();
  conf_mgmnt::testing::TempDir dir;
  const std::string image = dir.write("image.bin", std::string(64, 'i')).string();
  const std::string scales = dir.write("scales.bin", std::string(64, 's')).string();
  constexpr int kLong = 40;
  runtime.set_params({}, kLong);
  ASSERT_EQ(api.api_generate_stream("hi"), 0);
  std::string text;
  std::thread reader([&] {
    while (api.api_generate_status() == GenerateStatus::Running) {
      (void)api.get_veltro_llm_state();
      (void)api.get_performance_statistics();
      text += api.api_get_generated_token();
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(api.api_set_tokenizer(std::make_shared<FixedTokenizer>(kPrompt)), 0);
    EXPECT_EQ(api.set_image_embeddings(image, scales), 0);
  }
  reader.join();
  ASSERT_TRUE(api.api_stop());  // joins the ended thread
  for (std::string piece; !(piece = api.api_get_generated_token()).empty();) {
    text += piece;
  }
  const Expected e = greedy(chip_model_at(f.file), kLong);
  EXPECT_EQ(api.api_generate_status(), GenerateStatus::Idle);
  EXPECT_EQ(ids_of(text), e.published);
  EXPECT_EQ(api.get_performance_statistics().output_token_count,
            static_cast<int32_t>(e.produced.size()));
}

// An image block in the prompt: the ids {5, marker, 7} with the marker's 576 rows from an image
// file of `row_bytes` per row (and its scale file), rows differing by `seed`.
struct ImageFiles {
  std::string embeddings;
  std::string scales;
  std::vector<std::vector<uint8_t>> rows;
};

constexpr int64_t kImageMarker = 128256;
constexpr size_t kImageRows = 576;

ImageFiles write_image(const conf_mgmnt::testing::TempDir& dir, size_t row_bytes, uint8_t seed) {
  ImageFiles image;
  std::string bytes;
  for (size_t r = 0; r < kImageRows; ++r) {
    std::vector<uint8_t> row(row_bytes);
    for (size_t j = 0; j < row_bytes; ++j) {
      row[j] = static_cast<uint8_t>(r * 131 + j * 7 + seed * 29 + 1);
    }
    bytes.append(row.begin(), row.end());
    image.rows.push_back(std::move(row));
  }
  const std::string tag = std::to_string(seed);
  image.embeddings = dir.write("image" + tag + ".bin", bytes).string();
  image.scales =
      dir.write("scales" + tag + ".bin", std::string(kImageRows * row_bytes / 64, 's')).string();
  return image;
}

// The history the chip builds of the prompt {5, image, 7}: the image's rows as the chip reads them.
std::vector<uint32_t> image_prompt_history(const ChipModel& chip, const ImageFiles& image) {
  std::vector<uint32_t> h = {5};
  for (const auto& row : image.rows) {
    h.push_back(oxa2sim::ref::row_id(row, chip.limit));
  }
  h.push_back(7);
  return h;
}

// Two images give two replies, each the chip's chain after the prompt with that image's rows,
// on v1 (which reads every host row) and on v2 (which takes the host's row where the id is the
// marker). v2 sends the first prompt after new image embeddings as a new prompt (type 2: the
// chip's history starts afresh) and the next as a follow-up (type 3: the history goes on).
TEST(LlmRuntimeStack, TheImageInThePromptDecidesTheReply) {
  const auto all = fixtures();
  struct Case {
    Fixture f;
    size_t row_bytes;
    bool v2;
  };
  const Case cases[] = {{all[1], 4096, false}, {all[2], 64, true}};
  const std::vector<int64_t> prompt = {5, kImageMarker, 7};
  const size_t expanded = prompt.size() - 1 + kImageRows;
  ServiceStack stack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.what);
    conf_mgmnt::testing::TempDir dir;
    const ChipModel chip = chip_model_at(c.f.file);
    const ImageFiles a = write_image(dir, c.row_bytes, 1);
    const ImageFiles b = write_image(dir, c.row_bytes, 2);
    const auto reply_after = [&](const std::vector<uint32_t>& h, size_t prompt_len) {
      return expected_of(oxa2sim::ref::greedy_chain(h, chip.sim, chip.limit, prompt_len, chip.eos,
                                                    static_cast<size_t>(kBudget)),
                         chip.eos)
          .published;
    };
    const auto chip_llm = [&] { return stack.chip(0)->blocks().llm().snapshot().model; };
    {
      Runtime runtime(stack, c.f, std::make_shared<FixedTokenizer>(prompt));
      ASSERT_EQ(runtime.api().set_image_embeddings(a.embeddings, a.scales), 0);
      const std::vector<uint32_t> ha = image_prompt_history(chip, a);
      const Generation first = runtime.generate();
      EXPECT_EQ(first.status, GenerateStatus::Idle);
      EXPECT_EQ(first.stats.input_token_count, static_cast<int32_t>(expanded));
      EXPECT_EQ(first.ids, reply_after(ha, ha.size()));
      ASSERT_TRUE(chip_llm());
      EXPECT_EQ(chip_llm()->prompt_len, expanded);  // a new prompt
      const std::vector<uint32_t> after_first = chip_llm()->history;

      // The same image again: v1 answers the same; v2 goes on from where the first reply ended.
      const Generation again = runtime.generate();
      EXPECT_EQ(again.status, GenerateStatus::Idle);
      if (c.v2) {
        std::vector<uint32_t> h = after_first;
        h.insert(h.end(), ha.begin(), ha.end());
        EXPECT_EQ(chip_llm()->prompt_len, h.size());  // a follow-up
        EXPECT_EQ(again.ids, reply_after(h, h.size()));
      } else {
        EXPECT_EQ(again.ids, first.ids);
      }

      // Another image: a new prompt, and another reply.
      ASSERT_EQ(runtime.api().set_image_embeddings(b.embeddings, b.scales), 0);
      const std::vector<uint32_t> hb = image_prompt_history(chip, b);
      const Generation other = runtime.generate();
      EXPECT_EQ(other.status, GenerateStatus::Idle);
      EXPECT_EQ(other.ids, reply_after(hb, hb.size()));
      EXPECT_EQ(chip_llm()->prompt_len, expanded);
      EXPECT_NE(other.ids, first.ids);
    }
    ASSERT_TRUE(chip_forgot_the_llm(stack));
  }
  // Every host row below the vocabulary decoded to its id. (A token step after a follow-up counts
  // its position within its own generation, which the chip's position check counts as a
  // mismatch.)
  EXPECT_EQ(stack.chip(0)->stats().soft_host_rows, 0U);
}

// After the runtime unloads, the service holds no model, the chip no LLM, the device pages are
// back, and another LLM file loads.
TEST(LlmRuntimeStack, UnloadLeavesNothingOnTheServiceOrTheChip) {
  ServiceStack stack;
  zq_session* observer = stack.open_session();
  ASSERT_NE(observer, nullptr);
  const auto before = dram_statistics(observer);
  const auto registered = [&stack] {
    const auto model = stack.device_manager().get_model_by_id(proxy::model::kLlmModelId);
    return model && *model;
  };
  const auto all = fixtures();
  Runtime runtime(stack, all[2]);
  ASSERT_TRUE(registered());
  EXPECT_NE(dram_statistics(observer), before);
  EXPECT_TRUE(stack.chip(0)->blocks().llm().snapshot().model);

  EXPECT_TRUE(runtime.api().api_unloadmodel());
  EXPECT_EQ(runtime.api().get_veltro_llm_state(), llm::VeltroLLMState::Tokenizer_Set);
  EXPECT_TRUE(chip_forgot_the_llm(stack));
  EXPECT_FALSE(registered());
  EXPECT_EQ(dram_statistics(observer), before);
  EXPECT_EQ(stack.chip(0)->stats().requests_by_code[oxa2sim::LlmState::kUnloadCode], 1U);
  // Nothing is left to unload; the runtime still answers that it went well.
  EXPECT_TRUE(runtime.api().api_unloadmodel());
  EXPECT_EQ(stack.chip(0)->stats().requests_by_code[oxa2sim::LlmState::kUnloadCode], 1U);

  Runtime other(stack, all[1]);
  EXPECT_TRUE(registered());
  expect_generation(other.generate(), greedy(chip_model_at(all[1].file)));
}

// Over TCP: the v2 model is held, another LLM file is refused with 204 for a second runtime, and
// the sampling record the runtime sends is the service model's, byte for byte.
TEST(LlmRuntimeStack, OneLlmAtATimeAndItsSamplingRecord) {
  ServiceStack stack;
  conf_mgmnt::testing::TempDir dir;
  const std::vector<Fixture> all = fixtures();
  ApiInterface held(write_config(dir, stack, true, all[2].config));
  ASSERT_EQ(held.api_loadmodel(), ZQ_SUCCESS);

  // The service answers 204; the client library reports a failed load.
  conf_mgmnt::testing::TempDir other_dir;
  ApiInterface other(write_config(other_dir, stack, false, all[0].config));
  EXPECT_EQ(other.api_loadmodel(), ZQ_MODEL_LOAD_FAILURE);
  EXPECT_NE(stack.log().contents().find("another model is registered under id"), std::string::npos);

  ASSERT_EQ(held.set_params({{"n_ctx", -1},
                             {"top_k", 40},
                             {"top_p", 0.5},
                             {"temperature", 0.25},
                             {"repeat_penalty", 1.5},
                             {"target_token_post_mcp", 1},
                             {"target_prompt_pre_mcp", 1}}),
            ZQ_SUCCESS);
  const auto model = stack.device_manager().get_model_by_id(proxy::model::kLlmModelId);
  ASSERT_TRUE(model && *model);
  zq_llm_cfg_upd_req_t stored{};
  ASSERT_EQ((*model)->get_llm_cfg_params(stored), 0);
  zq_llm_cfg_upd_req_t expected{};
  expected.top_k = 40;
  expected.top_p = 0.5F;
  expected.temperature = 0.25F;
  expected.repeat_penalty = 1.5F;
  expected.target_token_post_mcp = 1;
  expected.target_prompt_pre_mcp = 1;
  EXPECT_EQ(std::memcmp(&stored, &expected, sizeof(stored)), 0);
}

}  // namespace
}  // namespace vlt::zeu::integration
