// Generation through ApiInterface against the scripted zq_ layer: the body's rules, the prompt
// and token steps of every model type with their requests byte for byte, and the concurrency of
// starts, stops, unloads and replacements while a generation runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/logging/repeated_line.h"
#include "llm/api_interface.h"
#include "llm/llm_test_support.h"
#include "llm/token_sampler.h"
#include "platform/power/power_notification.h"

namespace vlt::zeu::llm {
namespace {

using fakes::FakeInferAnswer;
using fakes::FakeInference;
using fakes::FakeZq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ConsoleCapture;
using testing_support::get;
using testing_support::line;
using testing_support::put;
using testing_support::ScriptTokenizer;
using testing_support::socket_config;
using testing_support::TempDir;

constexpr uint32_t kVocab = 16;
constexpr uint32_t kEmbedding = 64;
constexpr uint32_t kEos = 15;
constexpr uint32_t kBos = 14;
constexpr uint32_t kPad = 0;
constexpr uint64_t kTableOffset = 16;  // where the v2 tables start in the model file

// `one` without the count the repeated-line rule puts at its end, " [N more like it not written]".
std::string_view without_count(std::string_view one) {
  constexpr std::string_view kTail = " more like it not written]";
  if (!one.ends_with(kTail)) {
    return one;
  }
  const std::string_view rest = one.substr(0, one.size() - kTail.size());
  const std::size_t open = rest.rfind(" [");
  if (open == std::string_view::npos || open + 2 == rest.size() ||
      rest.find_first_not_of("0123456789", open + 2) != std::string_view::npos) {
    return one;
  }
  return one.substr(0, open);
}

// One step's logits with `winner` highest, in the element type of the model.
std::vector<uint8_t> logit_row(size_t count, uint32_t winner, bool int16) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i) {
    const int value = i == winner ? 1000 : static_cast<int>(i % 7);
    if (int16) {
      put<int16_t>(&bytes, static_cast<int16_t>(value));
    } else {
      put<int32_t>(&bytes, value);
    }
  }
  return bytes;
}

// Waits on a condition another thread signals; every wait has a generous bound.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeZq::get().reset(); }
  // Waits for the running generation to end and joins its thread.
  void finish() {
    ASSERT_TRUE(wait_for([&] { return api_->api_generate_status() != GenerateStatus::Running; }));
    ASSERT_TRUE(api_->api_stop());
  }
  // Drops the object before the fake's script and counters start afresh.
  void fresh() {
    api_.reset();
    FakeZq::get().reset();
  }
  void TearDown() override {
    api_.reset();
    EXPECT_EQ(FakeZq::get().open_requests(), 0);
    FakeZq::get().reset();
  }

  // Bytes per embedding row after the load's corrections.
  uint64_t row_bytes() const { return type_ == "qwen" ? 2 * kEmbedding : kEmbedding; }
  uint64_t scale_bytes() const { return row_bytes() / 64; }
  // Row t of the embedding table is filled with t + 1, its scale row with 100 + t.
  static uint8_t row_byte(uint64_t t) { return static_cast<uint8_t>(t + 1); }
  static uint8_t scale_byte(uint64_t t) { return static_cast<uint8_t>(100 + t); }

  // Opens an object for `type`, loads a model with tables of `table_rows` rows and sets the
  // tokenizer and `params` (n_ctx included unless given).
  void open(const std::string& type, std::map<std::string, ParamValue> params = {},
            const std::string& sub_type = "", uint32_t table_rows = kVocab,
            bool with_sub_type = true) {
    type_ = type;
    zq_llm_params p{};
    p.vocab_size = kVocab;
    p.embedding_size = kEmbedding;
    p.input_precision = 8;
    p.output_precision = 8;
    p.max_num_tokens = 32;
    p.num_inputs = type == "qwen_dynamic" ? 2 : 1;
    p.pad_token_id = kPad;
    p.eos_token_id = kEos;
    p.bos_token_id = kBos;
    std::vector<uint8_t> table;
    std::vector<uint8_t> scales;
    for (uint64_t t = 0; t < table_rows; ++t) {
      table.insert(table.end(), row_bytes(), row_byte(t));
      scales.insert(scales.end(), scale_bytes(), scale_byte(t));
    }
    p.embedding_lookup_addr = 0x90000000 + kTableOffset;
    p.embedding_lookup_scale_addr = p.embedding_lookup_addr + table.size();
    FakeZq::get().script().load_params = p;
    if (params.find("n_ctx") == params.end()) {
      params["n_ctx"] = 8;
    }

    std::vector<uint8_t> model(kTableOffset, 'h');
    if (type == "llm_dyn_q_v2") {
      // The load reads the tables out of the model file for exactly vocab rows.
      std::vector<uint8_t> full_table;
      std::vector<uint8_t> full_scales;
      for (uint64_t t = 0; t < kVocab; ++t) {
        full_table.insert(full_table.end(), row_bytes(), row_byte(t));
        full_scales.insert(full_scales.end(), scale_bytes(), scale_byte(t));
      }
      model.insert(model.end(), full_table.begin(), full_table.end());
      model.insert(model.end(), full_scales.begin(), full_scales.end());
    }
    std::string model_path = dir_.file("model.bin", model);
    std::map<std::string, std::string> keys = {{"model_type", type}, {"model_dvm", model_path}};
    if (with_sub_type) {
      keys["model_sub_type"] = sub_type;
    }
    api_ = std::make_unique<ApiInterface>(socket_config(dir_, keys));
    if (type == "llm_dyn_q_v2") {
      (void)api_->set_params(params);  // before the load: selects the host tables
      ASSERT_EQ(api_->api_loadmodel(), 0);
    } else {
      std::string emb = dir_.file("emb.bin", table);
      std::string sc = dir_.file("scales.bin", scales);
      ASSERT_EQ(type == "qwen" ? api_->api_loadmodel(model_path, emb)
                               : api_->api_loadmodel(model_path, emb, sc),
                0);
    }
    ASSERT_EQ(api_->set_params(params), 0);
    tokenizer_ = std::make_shared<ScriptTokenizer>();
    tokenizer_->prompt_ids = {3, 4, 5};
    ASSERT_EQ(api_->api_set_tokenizer(tokenizer_), 0);
    ASSERT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);
    console_.clear();
  }

  // Answers step i (0 = prompt) greedily with winners[i]; eos after the list.
  void answer_with(std::vector<uint32_t> winners) {
    const bool int16 = type_ == "qwen";
    FakeZq::get().script().infer = [winners, int16, n = std::make_shared<std::atomic<size_t>>(0)](
                                       const FakeInference& call) {
      const size_t i = (*n)++;
      const uint32_t winner = i < winners.size() ? winners[i] : kEos;
      FakeInferAnswer answer;
      answer.outputs.push_back(logit_row(call.output_sizes[0] / (int16 ? 2 : 4), winner, int16));
      return answer;
    };
  }

  // Answers step i (0 = prompt) with the device slots slots[i] and the reported count counts[i];
  // the last pair repeats.
  void answer_with_slots(std::vector<std::vector<uint32_t>> slots, std::vector<int64_t> counts) {
    FakeZq::get().script().infer = [slots, counts, n = std::make_shared<size_t>(0)](
                                       const FakeInference&) {
      const size_t i = std::min((*n)++, slots.size() - 1);
      FakeInferAnswer answer;
      std::vector<uint8_t> bytes;
      for (const uint32_t s : slots[i]) {
        put<uint32_t>(&bytes, s);
      }
      answer.outputs.push_back(bytes);
      answer.llm_result = counts[i];
      return answer;
    };
  }

  // Expected embedding rows of `ids`, then pad rows up to `rows`.
  std::vector<uint8_t> rows_of(const std::vector<uint64_t>& ids, uint64_t rows, bool scales) {
    std::vector<uint8_t> out;
    const uint64_t width = scales ? scale_bytes() : row_bytes();
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t t = r < ids.size() ? ids[r] : kPad;
      out.insert(out.end(), width, scales ? scale_byte(t) : row_byte(t));
    }
    return out;
  }

  ConsoleCapture console_;
  TempDir dir_;
  std::string type_;
  std::unique_ptr<ApiInterface> api_;
  std::shared_ptr<ScriptTokenizer> tokenizer_;
};

// ---- the model types' requests ----

TEST_F(GenerationTest, QwenStepsSendRowsAndSampleDequantisedLogits) {
  open("qwen");
  answer_with({5, 7, 9});
  EXPECT_EQ(api_->api_generate("hi"), "<5><7><9>");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
  EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);
  const auto calls = FakeZq::get().inferences();
  ASSERT_EQ(calls.size(), 4u);  // prompt, three tokens, the last one eos
  // Prompt: the window of 8 rows, the prompt's rows then pad rows; logits of 16 int16.
  EXPECT_EQ(calls[0].inputs[0], rows_of({3, 4, 5}, 8, false));
  EXPECT_EQ(calls[0].output_sizes, std::vector<uint64_t>{2 * kVocab});
  EXPECT_EQ(calls[0].options.infer_type, 2);
  EXPECT_EQ(calls[0].options.active_tokens, 3u);
  EXPECT_EQ(calls[0].options.option_value, 0);
  EXPECT_EQ(calls[0].options.enable_stats, 0);
  EXPECT_EQ(calls[0].timeout_ms, 15000);
  // Token steps: the row of the previous token, active = input + output - 1.
  const uint64_t previous[] = {5, 7, 9};
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].inputs[0], rows_of({previous[i - 1]}, 1, false));
    EXPECT_EQ(calls[i].options.infer_type, 4);
    EXPECT_EQ(calls[i].options.active_tokens, 3 + i - 1);
    EXPECT_EQ(calls[i].output_sizes, std::vector<uint64_t>{2 * kVocab});
  }
  const PerformanceStatistic stats = api_->get_performance_statistics();
  EXPECT_EQ(stats.input_token_count, 3);
  EXPECT_EQ(stats.output_token_count, 4);
}

TEST_F(GenerationTest, QwenLogitsAreDequantisedBeforeTheRepeatPenalty) {
  // Raw -8000 and -12000: after (x + 8704) * c the first is positive and halves under the
  // penalty, the second is negative; as raw numbers the penalty would double the first.
  open("qwen", {{"repeat_penalty", 2.0}, {"top_k", 1}, {"temperature", 0.5}});
  FakeZq::get().script().infer = [](const FakeInference&) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < kVocab; ++i) {
      put<int16_t>(&bytes, i == 1 ? -8000 : i == 2 ? -12000 : -30000);
    }
    FakeInferAnswer answer;
    answer.outputs.push_back(bytes);
    return answer;
  };
  ASSERT_EQ(api_->set_params({{"generate_max_tokens", 3}, {"n_ctx", 8}}), 0);
  EXPECT_EQ(api_->api_generate("x"), "<1><1><1>");
}

TEST_F(GenerationTest, QwenGreedyChoiceEqualsTheSamplerOnDequantisedRows) {
  // Rows of random values with ties among their largest: the step's choice without a row of
  // doubles must be what the sampler takes from the dequantised row.
  open("qwen");  // a window of 8 for 3 prompt ids: five tokens
  std::vector<std::vector<int16_t>> rows;
  std::mt19937 rng(5);
  for (int i = 0; i < 5; ++i) {
    std::vector<int16_t> row(kVocab);
    for (int16_t& v : row) {
      v = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
    }
    row[2 + i] = 32767;
    row[9 + i % 3] = 32767;
    row[kEos] = -32768;
    rows.push_back(row);
  }
  FakeZq::get().script().infer = [&rows, n = std::make_shared<int>(0)](const FakeInference&) {
    const auto& row = rows[static_cast<size_t>(std::min((*n)++, 4))];
    FakeInferAnswer answer;
    std::vector<uint8_t> bytes(row.size() * 2);
    std::memcpy(bytes.data(), row.data(), bytes.size());
    answer.outputs.push_back(bytes);
    return answer;
  };
  std::string expected;
  for (const auto& row : rows) {
    std::vector<double> dequantised;
    for (const int16_t v : row) {
      dequantised.push_back(static_cast<double>(v + 8704) * 0.000636403565);
    }
    expected += "<" + std::to_string(sample_token(dequantised, GenerationParams{}, {}, {})) + ">";
  }
  EXPECT_EQ(api_->api_generate("x"), expected);
}

TEST_F(GenerationTest, QwenDynamicSendsRowsWithScalesAndIntegerLogits) {
  open("qwen_dynamic");
  answer_with({6});
  EXPECT_EQ(api_->api_generate("hi"), "<6>");
  const auto calls = FakeZq::get().inferences();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].inputs.size(), 2u);
  EXPECT_EQ(calls[0].inputs[0], rows_of({3, 4, 5}, 8, false));
  EXPECT_EQ(calls[0].inputs[1], rows_of({3, 4, 5}, 8, true));
  EXPECT_EQ(calls[0].output_sizes, std::vector<uint64_t>{4 * kVocab});
  ASSERT_EQ(calls[1].inputs.size(), 2u);
  EXPECT_EQ(calls[1].inputs[0], rows_of({6}, 1, false));
  EXPECT_EQ(calls[1].inputs[1], rows_of({6}, 1, true));
  EXPECT_EQ(calls[1].options.infer_type, 4);
  EXPECT_EQ(calls[1].options.active_tokens, 3u);  // the input tokens alone
}

// The v2 host-row request: n ids, their rows, their scale rows.
std::vector<uint8_t> v2_rows_request(const std::vector<uint32_t>& ids,
                                     const std::vector<uint8_t>& rows,
                                     const std::vector<uint8_t>& scales) {
  std::vector<uint8_t> out;
  for (const uint32_t id : ids) {
    put<uint32_t>(&out, id);
  }
  out.insert(out.end(), rows.begin(), rows.end());
  out.insert(out.end(), scales.begin(), scales.end());
  return out;
}

TEST_F(GenerationTest, V2HostRowsAndLogitsSampleOnlyTheVocabulary) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 0}, {"target_token_pre_mcp", 0}});
  // The six words after the vocabulary carry large values: they are no candidates.
  FakeZq::get().script().infer = [n = std::make_shared<int>(0)](const FakeInference& call) {
    const size_t count = call.output_sizes[0] / 4;
    std::vector<uint8_t> bytes = logit_row(count, (*n)++ == 0 ? 6 : kEos, false);
    for (size_t i = kVocab; i < count; ++i) {
      std::memcpy(bytes.data() + 4 * i, "\xff\xff\xff\x7f", 4);
    }
    FakeInferAnswer answer;
    answer.outputs.push_back(bytes);
    return answer;
  };
  EXPECT_EQ(api_->api_generate("hi"), "<6>");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
  const auto calls = FakeZq::get().inferences();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<uint32_t> ids{3, 4, 5, kPad, kPad, kPad, kPad, kPad};
  EXPECT_EQ(calls[0].inputs[0],
            v2_rows_request(ids, rows_of({3, 4, 5}, 8, false), rows_of({3, 4, 5}, 8, true)));
  EXPECT_EQ(calls[0].output_sizes, std::vector<uint64_t>{4 * kVocab});
  EXPECT_EQ(calls[0].options.infer_type, 2);
  EXPECT_EQ(calls[0].options.active_tokens, 3u);
  EXPECT_EQ(calls[0].options.option_value, 3);
  // One id, padded to the four slots the service lays out (ids, then one row per slot).
  EXPECT_EQ(calls[1].inputs[0],
            v2_rows_request({6, kPad, kPad, kPad}, rows_of({6, kPad, kPad, kPad}, 4, false),
                            rows_of({6, kPad, kPad, kPad}, 4, true)));
  EXPECT_EQ(calls[1].output_sizes, std::vector<uint64_t>{4 * (kVocab + 6)});
  EXPECT_EQ(calls[1].options.infer_type, 4);
  EXPECT_EQ(calls[1].options.active_tokens, 3u + 1 - 1);
  EXPECT_EQ(calls[1].options.option_value, 1);
}

TEST_F(GenerationTest, V2DeviceIdsAndDeviceSampling) {
  open("llm_dyn_q_v2",
       {{"target_prompt_pre_mcp", 1},
        {"target_token_pre_mcp", 1},
        {"target_prompt_post_mcp", 1},
        {"target_token_post_mcp", 1},
        {"generate_max_tokens", 100},
        {"n_ctx", 100}},
       "2k_dynamic_v2");
  // Reported counts: 2, then 7 (only the four slots count), then 0, then eos.
  answer_with_slots({{6, 7, 8, 9}, {1, 2, 3, 4}, {5, 5, 5, 5}, {kEos, 0, 0, 0}}, {2, 7, 0, 1});
  EXPECT_EQ(api_->api_generate("hi"), "<6><7><1><2><3><4>");
  EXPECT_THAT(console_.err(),
              HasSubstr(line("[WARN] : output_tokens size is Zero, Something is Wrong!")));
  const auto calls = FakeZq::get().inferences();
  ASSERT_EQ(calls.size(), 4u);
  // The prompt: 2048 ids, the prompt's at the front, pad after.
  ASSERT_EQ(calls[0].inputs[0].size(), 2048u * 4);
  EXPECT_EQ(get<uint32_t>(calls[0].inputs[0], 0), 3u);
  EXPECT_EQ(get<uint32_t>(calls[0].inputs[0], 8), 5u);
  EXPECT_EQ(get<uint32_t>(calls[0].inputs[0], 12), kPad);
  EXPECT_EQ(calls[0].output_sizes, std::vector<uint64_t>{16});
  EXPECT_EQ(calls[0].options.option_value, 3);
  // Token steps: four ids (the previous tokens, then pad); the option word is their number.
  std::vector<uint8_t> four;
  for (const uint32_t id : {6u, 7u, kPad, kPad}) {
    put<uint32_t>(&four, id);
  }
  EXPECT_EQ(calls[1].inputs[0], four);
  EXPECT_EQ(calls[1].options.option_value, 2);
  EXPECT_EQ(calls[1].options.active_tokens, 3u + 2 - 2);
  EXPECT_EQ(calls[1].output_sizes, std::vector<uint64_t>{16});
  EXPECT_EQ(calls[2].options.option_value, 4);
  EXPECT_EQ(calls[3].options.option_value, 0);
  EXPECT_EQ(api_->get_performance_statistics().output_token_count, 2 + 4 + 0 + 1);
}

TEST_F(GenerationTest, V2SpeculativeStepsYieldOneToFourTokens) {
  struct Case {
    int accepted;  // proposals that match the rows' winners
    std::string text;
    int tokens;
  };
  const Case cases[] = {
      {0, "<1><2>", 2}, {1, "<1><2><3>", 3}, {2, "<1><2><3><4>", 4}, {3, "<1><2><3><4><5>", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted);
    fresh();
    open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 1},
                          {"target_token_pre_mcp", 1},
                          {"is_model_specd", 1},
                          {"generate_max_tokens", 2}});
    // Prompt: 4 rows, the first wins 1. Token step: rows win 2, 3, 4, 5; the proposals match
    // the first `accepted` of them.
    FakeZq::get().script().infer = [c, n = std::make_shared<int>(0)](const FakeInference& call) {
      const bool prompt = (*n)++ == 0;
      std::vector<uint8_t> bytes;
      for (uint32_t row = 0; row < 4; ++row) {
        const auto r = logit_row(kVocab, prompt ? 1 : (*n > 2 ? kEos : 2 + row), false);
        bytes.insert(bytes.end(), r.begin(), r.end());
      }
      if (!prompt) {
        for (int i = 0; i < 3; ++i) {
          put<uint32_t>(&bytes, i < c.accepted ? 2 + i : 9);
        }
        for (int i = 0; i < 3; ++i) {
          put<int32_t>(&bytes, 1000);
        }
      }
      EXPECT_EQ(bytes.size(), call.output_sizes[0]);
      FakeInferAnswer answer;
      answer.outputs.push_back(bytes);
      return answer;
    };
    EXPECT_EQ(api_->api_generate("hi"), c.text);
    EXPECT_EQ(api_->get_performance_statistics().output_token_count, c.tokens);
    // A budget of one token step: one step ran however many tokens it gave (an overrun).
    const auto calls = FakeZq::get().inferences();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].output_sizes, std::vector<uint64_t>{4 * 4 * kVocab});
    EXPECT_EQ(calls[1].output_sizes, std::vector<uint64_t>{4 * (4 * kVocab + 6)});
    EXPECT_EQ(calls[1].options.option_value, 1);
  }
}

TEST_F(GenerationTest, V2SpeculativeHostRowsPadToFourIds) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 0},
                        {"target_token_pre_mcp", 0},
                        {"is_model_specd", 1},
                        {"generate_max_tokens", 2}});
  answer_with({6});
  (void)api_->api_generate("hi");
  const auto calls = FakeZq::get().inferences();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].inputs[0],
            v2_rows_request({6, kPad, kPad, kPad}, rows_of({6, kPad, kPad, kPad}, 4, false),
                            rows_of({6, kPad, kPad, kPad}, 4, true)));
  EXPECT_EQ(calls[1].options.option_value, 1);
}

// ---- the body's rules ----

TEST_F(GenerationTest, PromptLengthBoundaryAndBudgets) {
  open("qwen_dynamic");
  answer_with({});
  // Exactly max_num_tokens ids fail; the message names max_num_tokens - 1.
  tokenizer_->prompt_ids = std::vector<int64_t>(8, 3);
  EXPECT_EQ(api_->api_generate("long"), "");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_EQ(console_.err(), line("Error : Input Prompt size (8, including Chat Template size: 2 ) "
                                 "is greater then supported size of : 7"));
  EXPECT_TRUE(FakeZq::get().inferences().empty());
  EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);

  struct Case {
    size_t prompt_ids;
    int max_tokens;
    size_t inferences;
  };
  const Case cases[] = {
      {7, 4096, 1},  // 8 - 7 = 1 left: the prompt step's token only
      {6, 4096, 2},  // 2 left: one token step
      {3, 1, 1},     // generate_max_tokens 1
      {3, 0, 1},    {3, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.prompt_ids << " " << c.max_tokens);
    fresh();
    open("qwen_dynamic", {{"generate_max_tokens", c.max_tokens}});
    answer_with({6, 6, 6, 6, 6});
    tokenizer_->prompt_ids = std::vector<int64_t>(c.prompt_ids, 3);
    (void)api_->api_generate("x");
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
    EXPECT_EQ(FakeZq::get().inferences().size(), c.inferences);
  }

  // A window of 0 (parameters set without n_ctx) refuses every prompt; the largest size it names
  // is -1, never the unsigned wrap of 0 - 1.
  fresh();
  open("qwen_dynamic", {{"n_ctx", 0}});
  answer_with({});
  tokenizer_->prompt_ids = {3};
  EXPECT_EQ(api_->api_generate("short"), "");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_THAT(console_.err(), HasSubstr("is greater then supported size of : -1\n"));
  EXPECT_TRUE(FakeZq::get().inferences().empty());
}

TEST_F(GenerationTest, EosAtThePromptEndsAtOnce) {
  open("qwen");
  answer_with({kEos});
  EXPECT_EQ(api_->api_generate("hi"), "");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
  EXPECT_EQ(FakeZq::get().inferences().size(), 1u);
  EXPECT_EQ(api_->api_get_generated_token(), "");
}

TEST_F(GenerationTest, BosEndsAStepsPublishingAndSpecialTokensGiveNoText) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 1},
                        {"target_token_pre_mcp", 1},
                        {"target_prompt_post_mcp", 1},
                        {"target_token_post_mcp", 1},
                        {"n_ctx", 100}});
  tokenizer_->special = {9};
  answer_with_slots({{6, 9, 7, 0}, {8, kBos, 1, 0}, {2, 0, 0, 0}, {kEos, 0, 0, 0}}, {3, 3, 1, 1});
  EXPECT_EQ(api_->api_generate("hi"), "<6><7><8><2>");
  EXPECT_EQ(tokenizer_->decode_calls.load(), 4);
}

TEST_F(GenerationTest, InvalidIdEndsIdle) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 1},
                        {"target_token_pre_mcp", 1},
                        {"target_prompt_post_mcp", 1},
                        {"target_token_post_mcp", 1}});
  answer_with_slots({{6, kVocab + 3, 7, 0}}, {3});
  (void)api_->api_generate("hi");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
  EXPECT_THAT(console_.out(), HasSubstr(line("ERROR : Invalid token id 19")));
  EXPECT_EQ(FakeZq::get().inferences().size(), 1u);
}

TEST_F(GenerationTest, PiecesEndingInsideACharacterWaitForTheRest) {
  open("qwen_dynamic", {{"n_ctx", 16}});  // room for the six tokens after the three of the prompt
  // Two bytes split 1+1, three split 2+1, four split 3+1.
  tokenizer_->texts = {{5, "\xC3"}, {6, "\xA9!"},        {7, "\xE2\x82"},
                       {8, "\xAC"}, {9, "\xF0\x9F\x98"}, {10, "\x80"}};
  answer_with({5, 6, 7, 8, 9, 10});
  ASSERT_EQ(api_->api_generate_stream("x"), 0);
  ASSERT_TRUE(wait_for([&] { return api_->api_generate_status() != GenerateStatus::Running; }));
  ASSERT_TRUE(api_->api_stop());  // joins the ended thread
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
  EXPECT_EQ(api_->api_get_generated_token(), "");
  EXPECT_EQ(api_->api_get_generated_token(), "\xC3\xA9!");
  EXPECT_EQ(api_->api_get_generated_token(), "");
  EXPECT_EQ(api_->api_get_generated_token(), "\xE2\x82\xAC");
  EXPECT_EQ(api_->api_get_generated_token(), "");
  EXPECT_EQ(api_->api_get_generated_token(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(api_->api_get_generated_token(), "");
}

// Starts while a generation runs are refused at once, whether it was started by
// api_generate_stream or by api_generate (whose caller waits for it to end).
TEST_F(GenerationTest, GenerateRefusalsAndStateChecks) {
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "api_generate" : "api_generate_stream");
    fresh();
    open("qwen");
    Gate entered;
    Gate release;
    FakeZq::get().script().infer = [&](const FakeInference& call) {
      entered.open();
      EXPECT_TRUE(release.wait());
      FakeInferAnswer answer;
      answer.outputs.push_back(logit_row(call.output_sizes[0] / 2, kEos, true));
      return answer;
    };
    std::thread first;
    if (blocking) {
      first = std::thread([&] { EXPECT_EQ(api_->api_generate("first"), ""); });
    } else {
      ASSERT_EQ(api_->api_generate_stream("first"), 0);
    }
    const bool running = entered.wait();
    if (running) {
      EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Running_Prompt);
      EXPECT_EQ(api_->api_generate_stream("second"), -1);
      EXPECT_EQ(api_->api_generate("third"), "");
      EXPECT_EQ(console_.err(), line("Exit, Error: Generate Stream in progress") +
                                    line("Exit, Error: Generate Stream in progress"));
      EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Running);
    }
    release.open();
    if (first.joinable()) {
      first.join();
    }
    ASSERT_TRUE(running);
    ASSERT_TRUE(wait_for([&] { return api_->api_generate_status() != GenerateStatus::Running; }));
    ASSERT_TRUE(api_->api_stop());
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
    EXPECT_EQ(FakeZq::get().inferences().size(), 1u);
  }

  // Not in the state for generating: nothing runs and no event is raised.
  ASSERT_TRUE(api_->api_unloadmodel());
  console_.clear();
  EXPECT_EQ(api_->api_generate("x"), "");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_EQ(console_.out(),
            line("_generate_stream Failed : wrong llm state VeltroLLMState::Tokenizer_Set"));
}

// A stop asked for while a token step waits for its answer ends `Stopped`, whether the step then
// succeeds or fails (its answer stalled until the connection was given up): the caller asked for
// the stop, and a new start works.
TEST_F(GenerationTest, StopWhileRunningAbortsAndANewStartWorks) {
  const struct {
    const char* held_step;
    int status;  // of the held step's inference
  } cases[] = {
      {"answers", ZQ_SUCCESS},
      {"fails", ZQ_SESSION_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_step);
    fresh();
    open("qwen_dynamic");
    Gate in_token_step;
    Gate release;
    auto n = std::make_shared<std::atomic<int>>(0);
    FakeZq::get().script().infer = [&, n](const FakeInference& call) {
      FakeInferAnswer answer;
      if ((*n)++ == 1) {
        in_token_step.open();
        EXPECT_TRUE(release.wait());
        answer.status = c.status;
      }
      answer.outputs.push_back(logit_row(call.output_sizes[0] / 4, 6, false));
      return answer;
    };
    ASSERT_EQ(api_->api_generate_stream("x"), 0);
    ASSERT_TRUE(in_token_step.wait());
    std::thread stopper([&] { EXPECT_TRUE(api_->api_stop()); });
    const bool stopping =
        wait_for([&] { return api_->api_generate_status() == GenerateStatus::Stopped; });
    release.open();
    stopper.join();
    ASSERT_TRUE(stopping);
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Stopped);
    EXPECT_THAT(console_.err(), HasSubstr(line("Generate Stream Aborted ")));
    EXPECT_EQ(api_->api_get_generated_token(), "");
    EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);
    EXPECT_EQ(FakeZq::get().inferences().size(), 2u);

    answer_with({5});
    EXPECT_EQ(api_->api_generate("again"), "<5>");
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
  }
}

// Passes what a stream writes on to the buffer it had, and holds the first thread that writes a
// text holding `text` in `hold` before that text goes on. The stream has its buffer back at the
// end.
class HoldingBuf : public std::streambuf {
 public:
  HoldingBuf(std::ostream& stream, std::string text, std::function<void()> hold)
      : stream_(stream),
        text_(std::move(text)),
        hold_(std::move(hold)),
        next_(stream.rdbuf(this)) {}
  ~HoldingBuf() override { stream_.rdbuf(next_); }
  HoldingBuf(const HoldingBuf&) = delete;
  HoldingBuf& operator=(const HoldingBuf&) = delete;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string_view(s, static_cast<size_t>(n)).find(text_) != std::string_view::npos &&
        !held_.exchange(true)) {
      hold_();
    }
    return next_->sputn(s, n);
  }
  int_type overflow(int_type c) override {
    return c == traits_type::eof() ? traits_type::not_eof(c) : next_->sputc(static_cast<char>(c));
  }
  int sync() override { return next_->pubsync(); }

 private:
  std::ostream& stream_;
  const std::string text_;
  const std::function<void()> hold_;
  std::atomic<bool> held_{false};
  std::streambuf* const next_;
};

// A generation failed by a lost connection and started again as soon as it reads `Failed`,
// while the failed generation's thread has not yet ended: that end is held until the new start
// has begun (it has claimed the status, or it is joining the old thread), so it surely comes
// after the start. The new generation reads `Running` until its own step has failed, never
// `Idle` (done) without having run.
TEST_F(GenerationTest, AGenerationStartedAsThePreviousFailsIsNotReportedDoneByThePreviousEnd) {
  open("qwen");
  ApiInterfaceInternal& in = ApiInterfacePeer(*api_).internal();
  Gate second_in_prompt;
  Gate release_second;
  auto n = std::make_shared<std::atomic<int>>(0);
  FakeZq::get().script().infer = [&, n](const FakeInference&) {
    if ((*n)++ == 1) {
      second_in_prompt.open();
      EXPECT_TRUE(release_second.wait());
    }
    FakeInferAnswer answer;
    answer.status = ZQ_SESSION_INVALID_HANDLE;
    return answer;
  };
  const auto restart_begun = [&] {
    if (in.generate_status.load() == static_cast<int32_t>(GenerateStatus::Running)) {
      return true;
    }
    if (!in.join_mu.try_lock()) {
      return true;
    }
    in.join_mu.unlock();
    return false;
  };
  HoldingBuf hold_first_end(std::cerr, "Generate Stream Stopped due to error ",
                            [&] { EXPECT_TRUE(wait_for(restart_begun)); });

  ASSERT_EQ(api_->api_generate_stream("first"), 0);
  ASSERT_TRUE(wait_for([&] { return api_->api_generate_status() == GenerateStatus::Failed; }));
  std::thread restart([&] { EXPECT_EQ(api_->api_generate_stream("second"), 0); });
  const bool second_ran = second_in_prompt.wait();
  restart.join();
  ASSERT_TRUE(second_ran);
  EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Running_Prompt);
  const GenerateStatus status = api_->api_generate_status();
  EXPECT_EQ(status, GenerateStatus::Running);
  if (status != GenerateStatus::Running) {
    // The second generation runs without a status of its own: its failed steps would go on for
    // minutes, since a stop ends only a running one. Stopped, so the test ends now.
    in.generate_status.store(static_cast<int32_t>(GenerateStatus::Stopped));
  }
  release_second.open();
  finish();
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_EQ(api_->api_get_generated_token(), "");
  EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);
  EXPECT_EQ(FakeZq::get().inferences().size(), 2u);
}

TEST_F(GenerationTest, UnloadAndDestructionStopAndJoinARunningGeneration) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    fresh();
    open("qwen_dynamic", {{"generate_max_tokens", 1000000}, {"n_ctx", 1000}});
    ApiInterfaceInternal& in = ApiInterfacePeer(*api_).internal();
    Gate in_step;
    // The second step holds until the stop request is made, so the generation is surely
    // running when it comes.
    FakeZq::get().script().infer = [&, n = std::make_shared<int>(0)](const FakeInference& call) {
      if ((*n)++ == 1) {
        in_step.open();
        EXPECT_TRUE(wait_for([&] {
          return in.generate_status.load() == static_cast<int32_t>(GenerateStatus::Stopped);
        }));
      }
      FakeInferAnswer answer;
      answer.outputs.push_back(logit_row(call.output_sizes[0] / 4, 6, false));
      return answer;
    };
    ASSERT_EQ(api_->api_generate_stream("x"), 0);
    ASSERT_TRUE(in_step.wait());
    if (destroy) {
      api_.reset();
      EXPECT_EQ(FakeZq::get().open_sessions(), 0);
    } else {
      EXPECT_TRUE(api_->api_unloadmodel());
      EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Stopped);
      EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Tokenizer_Set);
    }
    EXPECT_EQ(FakeZq::get().inferences().size(), 2u);
    EXPECT_EQ(FakeZq::get().loaded_models(), 0);
    EXPECT_EQ(FakeZq::get().open_requests(), 0);
  }
}

// ---- statistics ----

// The generation's clock in these tests: it moves only when an inference call of the script
// moves it, so that every call takes a known time.
std::atomic<int64_t> scripted_clock_ns{0};
std::chrono::steady_clock::time_point scripted_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(scripted_clock_ns.load()));
}

TEST_F(GenerationTest, TokenRateIsWorkedOutFromTheTokenStepsCallTimesInMicroseconds) {
  const struct {
    const char* name;
    std::vector<int64_t> call_ns;  // the prompt call, then each token step's
    int64_t token_sum_ms;          // the record's sum of whole milliseconds
    int64_t last_ms;
  } cases[] = {
      {"steps above a millisecond", {7'300'000, 1'500'000, 1'999'000, 2'000'400}, 4, 2},
      // Whole milliseconds sum to 0 here; the rate must still be the steps' own.
      {"steps below a millisecond", {400'000, 300'000, 250'000, 999'999}, 0, 0},
      {"a step of a few nanoseconds", {1'000'000, 2'000'000, 3, 2'000'000}, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    open("qwen");
    ApiInterfacePeer(*api_).internal().step_clock = &scripted_clock;
    const std::vector<uint32_t> winners = {5, 7, 9};  // the third token step answers eos
    FakeZq::get().script().infer = [calls = c.call_ns, winners,
                                    n = std::make_shared<std::atomic<size_t>>(0)](
                                       const FakeInference& call) {
      const size_t i = (*n)++;
      scripted_clock_ns += calls.at(i);
      FakeInferAnswer answer;
      answer.outputs.push_back(
          logit_row(call.output_sizes[0] / 2, i < winners.size() ? winners[i] : kEos, true));
      return answer;
    };
    EXPECT_EQ(api_->api_generate("hi"), "<5><7><9>");
    ASSERT_EQ(FakeZq::get().inferences().size(), c.call_ns.size());

    const PerformanceStatistic stats = api_->get_performance_statistics();
    const int64_t token_ns = c.call_ns[1] + c.call_ns[2] + c.call_ns[3];
    // The prompt step's token counts, its time does not.
    const double expected = 4 * 1e9 / static_cast<double>(token_ns);
    EXPECT_EQ(stats.output_token_count, 4);
    EXPECT_TRUE(std::isfinite(stats.tokens_per_second));
    EXPECT_NEAR(stats.tokens_per_second, expected, expected / 100);
    EXPECT_EQ(stats.first_token_time_ms, c.call_ns[0] / 1'000'000);
    EXPECT_EQ(stats.last_token_time_ms, c.last_ms);
    EXPECT_EQ(stats.token_generation_time_ms, c.token_sum_ms);
    std::ostringstream shown;
    display_performance_statistic(stats, shown);
    std::ostringstream rate;
    rate << stats.tokens_per_second;
    EXPECT_THAT(shown.str(), HasSubstr(line("Number of Tokens/Sec                : " + rate.str())));
  }
}

TEST_F(GenerationTest, AGenerationWithoutTokenStepsHasNoTokenTime) {
  open("qwen");
  ApiInterfacePeer(*api_).internal().step_clock = &scripted_clock;
  FakeZq::get().script().infer = [](const FakeInference& call) {
    scripted_clock_ns += 3'000'000;
    FakeInferAnswer answer;
    answer.outputs.push_back(logit_row(call.output_sizes[0] / 2, 5, true));
    return answer;
  };
  tokenizer_->prompt_ids = {3, 4, 5, 6, 7, 8, 9};  // fills the window: no room for a token step
  (void)api_->api_generate("hi");
  ASSERT_EQ(FakeZq::get().inferences().size(), 1u);
  const PerformanceStatistic stats = api_->get_performance_statistics();
  EXPECT_EQ(stats.first_token_time_ms, 3);
  EXPECT_EQ(stats.token_generation_time_ms, 0);
  EXPECT_EQ(stats.output_token_count, 1);
  // No token step took time: the division's infinity, as before.
  EXPECT_EQ(stats.tokens_per_second, std::numeric_limits<double>::infinity());
}

// ---- power ----

// Device-sampled token steps that yield no token: a generation ends `Failed` after four in a
// row, or once such steps have taken the token step's time-out (15 s on the step clock); a step
// with a token starts the count again.
TEST_F(GenerationTest, StepsWithoutATokenAreBoundedByCountAndTime) {
  struct Case {
    const char* name;
    std::vector<int64_t> counts;  // reported per step, the last repeating
    int64_t call_ns;              // the step clock's advance per inference
    size_t inferences;
  };
  const Case cases[] = {
      {"four in a row", {2, 0}, 1'000'000, 1 + 4},
      {"the token step's time-out", {2, 0}, 8'000'000'000, 1 + 3},
      {"a token in between starts the count again", {2, 0, 0, 0, 1, 0}, 1'000'000, 1 + 3 + 1 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    open("llm_dyn_q_v2",
         {{"target_prompt_post_mcp", 1},
          {"target_token_post_mcp", 1},
          {"generate_max_tokens", 100},
          {"n_ctx", 100}},
         "2k_dynamic_v2");
    ApiInterfacePeer(*api_).internal().step_clock = &scripted_clock;
    FakeZq::get().script().infer = [counts = c.counts, call_ns = c.call_ns,
                                    n = std::make_shared<size_t>(0)](const FakeInference&) {
      scripted_clock_ns += call_ns;
      const size_t i = std::min((*n)++, counts.size() - 1);
      FakeInferAnswer answer;
      std::vector<uint8_t> bytes;
      for (const uint32_t slot : {6u, 7u, 8u, 9u}) {
        put<uint32_t>(&bytes, slot);
      }
      answer.outputs.push_back(bytes);
      answer.llm_result = counts[i];
      return answer;
    };
    (void)api_->api_generate("hi");
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
    EXPECT_EQ(FakeZq::get().inferences().size(), c.inferences);
    EXPECT_THAT(console_.err(),
                HasSubstr(line("Token inference failed, error code : ZQ_INFER_TIME_OUT")));
  }
}

// A step whose answer carries fewer output bytes than the step reads (as the request reports
// them) ends the generation `Failed` there, without sampling what the answer did not fill; an
// answer that carries exactly what the step reads is taken.
TEST_F(GenerationTest, AnswersShorterThanWhatTheStepReadsFailTheStep) {
  constexpr int64_t kBlock = 152;
  struct Case {
    const char* name;
    std::string type;
    std::map<std::string, ParamValue> params;
    int short_step;          // the step (0 = prompt) whose answer is short; -1 none
    int64_t carried;         // the output bytes that answer carries
    int64_t device_count;    // device tokens reported (-1: host sampling)
    size_t inferences;
    const char* err;         // a line of the error stream; empty: none expected
  };
  const std::map<std::string, ParamValue> device{{"target_prompt_post_mcp", 1},
                                                  {"target_token_post_mcp", 1}};
  const std::map<std::string, ParamValue> speculative{{"is_model_specd", 1}};
  const Case cases[] = {
      {"qwen prompt one byte short", "qwen", {}, 0, kVocab * 2 - 1, -1, 1,
       "Prompt Inference Failed, error code : ZQ_TENSOR_READ_FAILURE"},
      {"qwen_dynamic token step without logits", "qwen_dynamic", {}, 1, 0, -1, 2,
       "Token inference failed, error code : ZQ_TENSOR_READ_FAILURE"},
      {"v2 token step one logit short", "llm_dyn_q_v2", {}, 1, (kVocab - 1) * 4, -1, 2,
       "Token inference failed, error code : ZQ_TENSOR_READ_FAILURE"},
      {"v2 speculative token step without its proposals", "llm_dyn_q_v2", speculative, 1,
       4 * kVocab * 4, -1, 2, "Token inference failed, error code : ZQ_TENSOR_READ_FAILURE"},
      {"v2 device prompt reporting more ids than came", "llm_dyn_q_v2", device, 0, 8, 3, 1,
       "Prompt Inference Failed, error code : ZQ_TENSOR_READ_FAILURE"},
      {"v2 device prompt carrying exactly its ids", "llm_dyn_q_v2", device, 0, 8, 2, 1, ""},
      {"v2 token step carrying exactly its row", "llm_dyn_q_v2", {}, 1, kVocab * 4, -1, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto params = c.params;
    params["generate_max_tokens"] = 2;
    open(c.type, params);
    const bool int16 = c.type == "qwen";
    FakeZq::get().script().infer = [c, int16, n = std::make_shared<int>(0)](
                                       const FakeInference& call) {
      const int step = (*n)++;
      FakeInferAnswer answer;
      if (c.device_count >= 0) {
        std::vector<uint8_t> bytes;
        for (const uint32_t slot : {6u, 7u, 8u, 9u}) {
          put<uint32_t>(&bytes, slot);
        }
        answer.outputs.push_back(bytes);
        answer.llm_result = c.device_count;
      } else {
        answer.outputs.push_back(
            logit_row(call.output_sizes[0] / (int16 ? 2 : 4), step == 0 ? 6 : 7, int16));
      }
      if (step == c.short_step) {
        answer.response_bytes = c.carried + kBlock;
      }
      return answer;
    };
    const std::string text = api_->api_generate("hi");
    EXPECT_EQ(FakeZq::get().inferences().size(), c.inferences);
    if (std::string(c.err).empty()) {
      EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
      EXPECT_EQ(console_.err(), "");
    } else {
      EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
      EXPECT_THAT(console_.err(), HasSubstr(line(c.err)));
      EXPECT_THAT(text, Not(HasSubstr("<7>"))) << "nothing of the short step is published";
    }
  }
}

TEST_F(GenerationTest, SuspendFailsTheNextStepAndResumeClearsTheFlagAtTheNextPrompt) {
  open("qwen_dynamic");
  answer_with({6, 7});
  api_->handle_power_state_change(4);
  EXPECT_EQ(api_->api_generate("x"), "");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_THAT(console_.out(),
              HasSubstr(line("[ERROR] : Host in Suspended state, can't run inference")));
  EXPECT_TRUE(FakeZq::get().inferences().empty());

  api_->handle_power_state_change(18);
  console_.clear();
  EXPECT_EQ(api_->api_generate("x"), "<6><7>");
  EXPECT_THAT(console_.out(), HasSubstr(line("Resetting power_state_s3_hit flag")));
  EXPECT_EQ(ApiInterfacePeer(*api_).internal().power_state_s3_hit.load(), 0);

  // A suspend arriving through the power layer during the prompt inference fails the next step.
  FakeZq::get().script().infer = [](const FakeInference& call) {
    EXPECT_TRUE(platform::power::testing::post_power_event(4));
    FakeInferAnswer answer;
    answer.outputs.push_back(logit_row(call.output_sizes[0] / 4, 6, false));
    return answer;
  };
  api_->handle_power_state_change(18);
  // The notification is delivered on the power thread; the step reads the flag after it.
  ApiInterfaceInternal& in = ApiInterfacePeer(*api_).internal();
  FakeZq::get().script().infer = [&in](const FakeInference& call) {
    EXPECT_TRUE(platform::power::testing::inject_power_event(4, std::chrono::seconds(60)));
    EXPECT_EQ(in.power_state_s3_hit.load(), 1);
    FakeInferAnswer answer;
    answer.outputs.push_back(logit_row(call.output_sizes[0] / 4, 6, false));
    return answer;
  };
  console_.clear();
  EXPECT_EQ(api_->api_generate("x"), "<6>");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_THAT(console_.out(),
              HasSubstr(line("Generate Token Failed : System went to suspended state")));
  EXPECT_THAT(console_.err(), HasSubstr(line("Generate Stream Stopped due to error ")));
}

// ---- failures ----

TEST_F(GenerationTest, EachFailureHasItsLineAndStream) {
  struct Case {
    const char* name;
    std::function<void(GenerationTest&)> arrange;
    std::string out;
    std::string err;
    size_t inferences;
  };
  const Case cases[] = {
      {"endpoint thermally inactive",
       [](GenerationTest&) { FakeZq::get().script().endpoint_state = 5; }, "",
       line("Endpoint is either not connected or in bad state") +
           line("Generate Stream Stopped due to error "),
       0},
      {"status query fails",
       [](GenerationTest&) { FakeZq::get().script().check_status = ZQ_CONNECTION_ERROR; }, "",
       line("Endpoint is either not connected or in bad state") +
           line("Generate Stream Stopped due to error "),
       0},
      {"prompt inference fails",
       [](GenerationTest&) {
         FakeZq::get().script().infer = [](const FakeInference&) {
           FakeInferAnswer answer;
           answer.status = ZQ_INFER_TIME_OUT;
           return answer;
         };
       },
       "",
       line("Prompt Inference Failed, error code : ZQ_INFER_TIME_OUT") +
           line("Generate Stream Stopped due to error "),
       1},
      {"token inference fails",
       [](GenerationTest&) {
         FakeZq::get().script().infer = [n = std::make_shared<int>(0)](const FakeInference& c) {
           FakeInferAnswer answer;
           if ((*n)++ > 0) {
             answer.status = ZQ_CONNECTION_ERROR;
           } else {
             answer.outputs.push_back(logit_row(c.output_sizes[0] / 4, 6, false));
           }
           return answer;
         };
       },
       "",
       line("Token inference failed, error code : ZQ_CONNECTION_ERROR") +
           line("Generate Stream Stopped due to error "),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    open("qwen_dynamic");
    answer_with({6});
    c.arrange(*this);
    console_.clear();
    (void)api_->api_generate("x");
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
    EXPECT_EQ(console_.err(), c.err);
    EXPECT_EQ(FakeZq::get().inferences().size(), c.inferences);
  }
}

// A caller that retries a refused call: each kind of line is written at most once a period
// (here twice: the first, and one more should the period pass), however many calls; a line that
// tells something once ("Key model_sub_type not found." of a configuration that leaves the
// optional key out) is written once per object. Each call used to write its lines every time.
TEST_F(GenerationTest, ACallerRetryingARefusedCallWritesEachKindOfLineOnceAPeriod) {
  using std::chrono::steady_clock;
  constexpr auto kRetrying = std::chrono::milliseconds(300);
  constexpr std::size_t kBytesPerPeriod = 400;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> call;
    std::string line;  // written at least once a period, or (`once`) never again
    bool once = false;
  };
  const auto lost = [] { FakeZq::get().script().check_status = ZQ_SESSION_INVALID_HANDLE; };
  const auto generate = [this] { (void)api_->api_generate("x"); };
  const Case cases[] = {
      {"api_loadmodel on a lost connection",
       [this, lost] {
         api_ = std::make_unique<ApiInterface>(socket_config(dir_, {{"model_type", "qwen"}}));
         lost();
       },
       [this] {
         std::string path = dir_.path() + "/model.bin";
         EXPECT_EQ(api_->api_loadmodel(path), -1);
       },
       line("Endpoint is either not connected or in bad state")},
      {"api_loadmodel of a missing file",
       [this] {
         api_ = std::make_unique<ApiInterface>(socket_config(dir_, {{"model_type", "qwen"}}));
       },
       [this] {
         std::string path = dir_.path() + "/missing.bin";
         EXPECT_EQ(api_->api_loadmodel(path), -1);
       },
       line("Failed to open the model file : " + dir_.path() + "/missing.bin")},
      {"set_params before a load",
       [this] {
         api_ = std::make_unique<ApiInterface>(socket_config(dir_, {{"model_type", "qwen"}}));
       },
       [this] { EXPECT_EQ(api_->set_params({}), -1); },
       line("Error: set_params called before loading the model")},
      {"set_params refused",
       [this] {
         open("qwen");
         FakeZq::get().script().cfg_status = 247;
       },
       [this] { EXPECT_EQ(api_->set_params({}), 247); },
       line("Failed to set llm_cfg_params : ZQ_UNKNOWN")},
      {"a generation on a lost connection",
       [this, lost] {
         open("qwen_dynamic");
         lost();
       },
       generate, line("Endpoint is either not connected or in bad state")},
      // Written by the load, before the generations.
      {"a generation without the optional model_sub_type",
       [this] {
         open("llm_dyn_q_v2", {}, "", kVocab, false);
         answer_with_slots({{kEos}}, {1});
       },
       generate, line("Key model_sub_type not found."), true},
  };
  console_.count_repeated_lines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange();
    ASSERT_FALSE(HasFatalFailure());
    console_.clear();
    const auto start = steady_clock::now();
    const auto periods = [&start] {
      return static_cast<std::size_t>((steady_clock::now() - start) /
                                      logger::RepeatedLine::kPeriod);
    };
    int calls = 0;
    // Ends early once the lines are already past the bound: a broken rule fails at once, however
    // many lines it lets through.
    do {
      c.call();
      ++calls;
    } while (steady_clock::now() - start < kRetrying &&
             console_.err().size() + console_.out().size() <= (1 + periods()) * kBytesPerPeriod);
    const std::size_t passed = periods();
    const std::string text = console_.err() + console_.out();
    std::map<std::string, std::size_t> counts;
    std::istringstream lines(text);
    for (std::string one; std::getline(lines, one);) {
      ++counts[std::string(without_count(one))];
    }
    for (const auto& [kind, count] : counts) {
      EXPECT_LE(count, 2 + passed) << kind << " in " << calls << " calls";
    }
    std::size_t written = 0;
    for (auto at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1)) {
      ++written;
    }
    if (c.once) {
      EXPECT_EQ(written, 0u) << calls << " calls";
    } else {
      EXPECT_GE(written, 1u) << text.substr(0, 2000);
    }
    EXPECT_LE(text.size(), (1 + passed) * kBytesPerPeriod) << text.substr(0, 2000);
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    // The figures on the process's own standard output: the streams are captured.
    std::printf("%s: %d calls, %zu bytes of lines (%.0f B/s)\n", c.name, calls, text.size(),
                static_cast<double>(text.size()) / seconds);
  }
}

TEST_F(GenerationTest, AnExceptionOfTheTokenizerEndsTheGenerationAsFailed) {
  // Thrown before the prompt is accepted, then inside the prompt step (the third call).
  for (const int call : {0, 2}) {
    SCOPED_TRACE(call);
    fresh();
    open("qwen_dynamic");
    answer_with({6});
    tokenizer_->throw_at_call = call;
    EXPECT_EQ(api_->api_generate("x"), "");
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
    EXPECT_THAT(console_.err(), HasSubstr(line("Generate Stream Failed : no template")));
    EXPECT_EQ(api_->get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);
    EXPECT_TRUE(FakeZq::get().inferences().empty());
    answer_with({6});
    EXPECT_EQ(api_->api_generate("x"), "<6>");
  }
}

TEST_F(GenerationTest, V2PromptFailureAndUnknownModelType) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 1}, {"target_token_pre_mcp", 1}});
  FakeZq::get().script().infer = [](const FakeInference&) {
    FakeInferAnswer answer;
    answer.status = ZQ_ENDPOINT_NOT_REACHABLE;
    return answer;
  };
  (void)api_->api_generate("x");
  EXPECT_EQ(console_.err(),
            line("Prompt processing for v2 failed, error code : ZQ_ENDPOINT_NOT_REACHABLE") +
                line("Prompt Inference Failed, error code : ZQ_ENDPOINT_NOT_REACHABLE") +
                line("Generate Stream Stopped due to error "));
  api_.reset();

  fresh();
  open("qwen");
  ApiInterfacePeer(*api_).internal().config["model_type"] = "gpt";
  console_.clear();
  (void)api_->api_generate("x");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_EQ(console_.err(), line("Error : model_type must be specified in config.json") +
                                line("Generate Stream Stopped due to error "));
}

TEST_F(GenerationTest, RowsOutsideTheTablesFailTheStep) {
  // A table of 6 rows: prompt id 7 has no row; a generated id 9 has none either.
  struct Case {
    const char* type;
    std::vector<int64_t> prompt;
    std::string err;
    size_t inferences;
  };
  const Case cases[] = {
      {"qwen",
       {3, 7},
       line("Error : token id 7 is outside the embedding table") + line("pre is nullptr") +
           line("Generate Stream Stopped due to error "),
       0},
      {"qwen",
       {3, 4},
       line("Error : token id 9 is outside the embedding table") +
           line("Generate Stream Stopped due to error "),
       1},
      {"qwen_dynamic",
       {3, 4},
       line("Error : token id 9 is outside the embedding table") +
           line("Generate Stream Stopped due to error "),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fresh();
    open(c.type, {}, "", 6);
    answer_with({9});
    tokenizer_->prompt_ids = c.prompt;
    (void)api_->api_generate("x");
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
    EXPECT_EQ(console_.err(), c.err);
    EXPECT_EQ(FakeZq::get().inferences().size(), c.inferences);
  }
}

// The tables' files cut after the load, to nothing and to the first rows: the tables read their
// rows when a step uses them, so the step whose row is gone fails with its line and the
// application lives on; the file restored, the next generation runs.
TEST_F(GenerationTest, TableFilesCutAfterTheLoadFailTheStepThatNeedsTheirRows) {
  struct Case {
    const char* type;
    const char* file;  // the file cut
    const char* table;
    const char* partly_cut_table;  // the first to miss a row when the first four rows stay
  };
  const Case cases[] = {
      {"qwen", "emb.bin", "embedding table", "embedding table"},
      {"qwen_dynamic", "emb.bin", "embedding table", "embedding table"},
      {"qwen_dynamic", "scales.bin", "embedding scale table", "embedding scale table"},
      // The scales follow the table in the model file: they are gone first.
      {"llm_dyn_q_v2", "model.bin", "embedding table", "embedding scale table"},
  };
  for (const Case& c : cases) {
    for (const uint64_t kept_rows : {uint64_t{0}, uint64_t{4}}) {
      SCOPED_TRACE(std::string(c.type) + " " + c.file + " cut to " + std::to_string(kept_rows) +
                   " rows");
      fresh();
      open(c.type, c.type == std::string("llm_dyn_q_v2")
                       ? std::map<std::string, ParamValue>{{"target_prompt_pre_mcp", 0},
                                                           {"target_token_pre_mcp", 0}}
                       : std::map<std::string, ParamValue>{});
      const std::string path = dir_.path() + "/" + c.file;
      std::ifstream in(path, std::ios::binary);
      const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      // Rows 0 to 3 of the table stay; the prompt's ids are 3, 4 and 5.
      const bool from_start = c.type != std::string("llm_dyn_q_v2");
      const uint64_t width = std::string(c.file) == "scales.bin" ? scale_bytes() : row_bytes();
      const uint64_t kept = kept_rows == 0 ? 0 : (from_start ? 0 : kTableOffset) + kept_rows * width;
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kept)), 0);
      answer_with({5});
      (void)api_->api_generate("x");
      EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
      EXPECT_THAT(console_.err(),
                  HasSubstr(line("Error : the " +
                                 std::string(kept_rows == 0 ? c.table : c.partly_cut_table) +
                                 "'s file no longer holds token id " +
                                 std::to_string(kept_rows == 0 || !from_start ? 3 : 4))));
      EXPECT_TRUE(FakeZq::get().inferences().empty());

      std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
      console_.clear();
      EXPECT_EQ(api_->api_generate("x"), "<5>");
      EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
    }
  }
}

TEST_F(GenerationTest, V2DeviceIdBufferBoundsThePrompt) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 1}, {"target_token_pre_mcp", 1}, {"n_ctx", 3000}},
       "2k_dynamic_v2");
  answer_with({});
  tokenizer_->prompt_ids = std::vector<int64_t>(2049, 3);
  (void)api_->api_generate("x");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
  EXPECT_EQ(console_.err(), line("Error : Input Prompt size (2049) is greater then the device id "
                                 "buffer of : 2048") +
                                line("Generate Stream Stopped due to error "));
  EXPECT_TRUE(FakeZq::get().inferences().empty());
  tokenizer_->prompt_ids = std::vector<int64_t>(2048, 3);
  (void)api_->api_generate("x");
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
}

// ---- image embeddings ----

TEST_F(GenerationTest, ImageMarkerCopiesTheImageBlockAndV2UsesTypeTwoThenThree) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 0}, {"target_token_pre_mcp", 0}, {"n_ctx", 600}});
  answer_with({});
  const std::string img = dir_.file("img.bin", std::string(576 * kEmbedding, '\x55'));
  const std::string img_scales = dir_.file("img_scales.bin", std::string(576, '\x66'));
  tokenizer_->prompt_ids = {3, 128256, 4};
  ASSERT_EQ(api_->api_generate_stream("x", img, img_scales, true), 0);
  finish();
  ASSERT_EQ(api_->api_generate_stream("y"), 0);
  finish();
  const auto calls = FakeZq::get().inferences();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].options.infer_type, 2);
  EXPECT_EQ(calls[1].options.infer_type, 3);
  EXPECT_EQ(calls[0].options.active_tokens, 578u);
  EXPECT_EQ(api_->get_performance_statistics().input_token_count, 578);
  // ids: 3, 576 markers, 4, pad to 600; rows: 3, the image block, 4, pad rows.
  const std::vector<uint8_t>& req = calls[0].inputs[0];
  ASSERT_EQ(req.size(), 600u * 4 + 600 * kEmbedding + 600 * 1);
  EXPECT_EQ(get<uint32_t>(req, 0), 3u);
  EXPECT_EQ(get<uint32_t>(req, 4), 128256u);
  EXPECT_EQ(get<uint32_t>(req, 4 * 576), 128256u);
  EXPECT_EQ(get<uint32_t>(req, 4 * 577), 4u);
  EXPECT_EQ(get<uint32_t>(req, 4 * 578), kPad);
  const size_t rows = 600 * 4;
  EXPECT_EQ(req[rows], row_byte(3));
  EXPECT_EQ(req[rows + kEmbedding], 0x55);
  EXPECT_EQ(req[rows + 576 * kEmbedding], 0x55);
  EXPECT_EQ(req[rows + 577 * kEmbedding], row_byte(4));
  EXPECT_EQ(req[rows + 578 * kEmbedding], row_byte(kPad));
  const size_t scales = rows + 600 * kEmbedding;
  EXPECT_EQ(req[scales], scale_byte(3));
  EXPECT_EQ(req[scales + 1], 0x66);
  EXPECT_EQ(req[scales + 577], scale_byte(4));
  EXPECT_EQ(req[scales + 599], scale_byte(kPad));

  // New embeddings start again at type 2.
  ASSERT_EQ(api_->api_generate_stream("z", img, img_scales, true), 0);
  finish();
  EXPECT_EQ(FakeZq::get().inferences().back().options.infer_type, 2);
}

TEST_F(GenerationTest, ImageBlocksThatDoNotFitOrAreShortFailThePrompt) {
  struct Case {
    const char* name;
    size_t image_rows;
    int n_ctx;
    std::vector<int64_t> prompt;
    std::string err;
  };
  const Case cases[] = {
      {"short image",
       575,
       600,
       {3, 128256},
       line("Error : image embeddings hold fewer than 576 rows") + line("pre is nullptr") +
           line("Generate Stream Stopped due to error ")},
      {"block past the window",
       576,
       578,
       {3, 4, 5, 128256},
       // 579 input tokens leave no budget: the loop does not run to report the failure.
       line("Error : image block of 576 rows does not fit into the 575 rows left of 578") +
           line("pre is nullptr")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    open("qwen_dynamic", {{"n_ctx", c.n_ctx}});
    answer_with({});
    const std::string img = dir_.file("img.bin", std::string(c.image_rows * kEmbedding, 'i'));
    const std::string img_scales = dir_.file("img_scales.bin", std::string(c.image_rows, 's'));
    ASSERT_EQ(api_->set_image_embeddings(img, img_scales), 0);
    tokenizer_->prompt_ids = c.prompt;
    console_.clear();
    (void)api_->api_generate("x");
    EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Failed);
    EXPECT_EQ(console_.err(), c.err);
    EXPECT_TRUE(FakeZq::get().inferences().empty());
  }
  // No image at all.
  fresh();
  open("qwen_dynamic", {{"n_ctx", 600}});
  tokenizer_->prompt_ids = {128256};
  (void)api_->api_generate("x");
  EXPECT_EQ(console_.err(), line("[ERROR] : _img_embeddings is nullptr") + line("pre is nullptr") +
                                line("Generate Stream Stopped due to error "));
}

// ---- concurrency ----

TEST_F(GenerationTest, ReadersAndReplacementsDuringAGeneration) {
  open("llm_dyn_q_v2", {{"target_prompt_pre_mcp", 0},
                        {"target_token_pre_mcp", 0},
                        {"generate_max_tokens", 200},
                        {"n_ctx", 2000}});
  answer_with(std::vector<uint32_t>(300, 6));
  const std::string img = dir_.file("img.bin", std::string(576 * kEmbedding, 'i'));
  const std::string img_scales = dir_.file("img_scales.bin", std::string(576, 's'));
  tokenizer_->prompt_ids = {3, 128256};
  ASSERT_EQ(api_->set_image_embeddings(img, img_scales), 0);
  ASSERT_EQ(api_->api_generate_stream("x"), 0);
  std::thread reader([&] {
    while (api_->api_generate_status() == GenerateStatus::Running) {
      (void)api_->get_veltro_llm_state();
      (void)api_->get_performance_statistics();
      (void)api_->api_get_generated_token();
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto tokenizer = std::make_shared<ScriptTokenizer>();
    tokenizer->prompt_ids = {3, 128256};
    (void)api_->api_set_tokenizer(tokenizer);
    (void)api_->set_image_embeddings(img, img_scales);
  }
  reader.join();
  ASSERT_TRUE(api_->api_stop());  // joins the ended thread
  EXPECT_EQ(api_->api_generate_status(), GenerateStatus::Idle);
  EXPECT_EQ(api_->get_performance_statistics().output_token_count, 200);
}

// A seeded top-k generation draws what the sampler draws on the same rows.
TEST_F(GenerationTest, SeededTopKDrawEqualsTheSamplerOnTheSameRows) {
  open("qwen_dynamic",
       {{"top_k", 3}, {"seed", 7}, {"temperature", 0.8}, {"generate_max_tokens", 4}});
  std::vector<int32_t> row(kVocab);
  for (uint32_t i = 0; i < kVocab; ++i) {
    row[i] = static_cast<int32_t>((i * 37) % 11) * 10;
  }
  FakeZq::get().script().infer = [&row](const FakeInference&) {
    FakeInferAnswer answer;
    std::vector<uint8_t> bytes(row.size() * 4);
    std::memcpy(bytes.data(), row.data(), bytes.size());
    answer.outputs.push_back(bytes);
    return answer;
  };
  GenerationParams params;
  params.top_k = 3;
  params.seed = 7;
  params.temperature = 0.8;
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> history;
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    std::vector<int32_t> copy = row;
    const uint32_t id = sample_token(copy, params, seen, history, kNoToken, 0.0);
    if (id == kEos) {
      break;
    }
    expected += "<" + std::to_string(id) + ">";
    seen.insert(id);
    history.push_back(id);
  }
  EXPECT_EQ(api_->api_generate("x"), expected);
}

}  // namespace
}  // namespace vlt::zeu::llm
