// LLM steps from the client library through the in-process service to the simulated chip: the
// logit rows and device-sampled ids that the chip computes for every LLM kind, the auxiliary
// words, and the configuration record that switches between them.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_lib/model/llm_params.h"
#include "common/concurrent/wait_scale.h"
#include "platform/oxa2sim/fw/llm.h"
#include "proxy/model/i_model.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/llm_file.h"

namespace vlt::zeu::integration {
namespace {

namespace oxa2sim = platform::oxa2sim;
using client_lib::model::llm_params_t;

constexpr int kInferTimeoutMs = 15000;
constexpr int kPromptType = 2;
constexpr int kTokenType = 4;

// One of the LLM files the build writes for the simulated chip, with its header and the chip's
// descriptor read back from it.
struct ModelFile {
  std::string path;
  llm_params_t params{};
  oxa2sim::SimLlmDescriptor sim;
  uint32_t limit = 0;
};

ModelFile model_file(const std::string& name) {
  ModelFile file;
  file.path = fakes::sim_data_dir() + "/models/" + name;
  std::ifstream in(file.path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_GE(bytes.size(), oxa2sim::kSimLlmDescriptorOffset + sizeof(file.sim)) << file.path;
  if (bytes.size() >= oxa2sim::kSimLlmDescriptorOffset + sizeof(file.sim) &&
      bytes.size() >= sizeof(file.params)) {
    std::memcpy(&file.params, bytes.data(), sizeof(file.params));
    std::memcpy(&file.sim, bytes.data() + oxa2sim::kSimLlmDescriptorOffset, sizeof(file.sim));
  }
  file.limit = oxa2sim::ref::id_limit(file.sim, file.params.vocab_size);
  return file;
}

template <typename T>
std::vector<T> as(const std::vector<uint8_t>& bytes, std::size_t from = 0,
                  std::size_t count = SIZE_MAX) {
  count = std::min(count, (bytes.size() - from) / sizeof(T));
  std::vector<T> out(count);
  std::memcpy(out.data(), bytes.data() + from, count * sizeof(T));
  return out;
}

template <typename T>
uint32_t argmax(const std::vector<T>& row) {
  return static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// The rows of `ids` as the chip's generated tables hold them, `rows` rows in all (pad id 0 after).
std::vector<uint8_t> rows_of(const std::vector<uint32_t>& ids, std::size_t rows,
                             std::size_t row_bytes, uint32_t pad = 0) {
  std::vector<uint8_t> out;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto row = tools::modelgen::sim_embedding_row(r < ids.size() ? ids[r] : pad, row_bytes);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<uint8_t> ids_of(std::vector<uint32_t> ids, std::size_t slots, uint32_t pad = 0) {
  ids.resize(slots, pad);
  std::vector<uint8_t> out(ids.size() * 4);
  std::memcpy(out.data(), ids.data(), out.size());
  return out;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<uint32_t> plus(std::vector<uint32_t> h, std::initializer_list<uint32_t> more) {
  h.insert(h.end(), more);
  return h;
}

// What one step gave back.
struct Step {
  int status = -1;
  std::vector<uint8_t> output;
  std::optional<int32_t> llm_result;
  zq_infer_stats stats{};
};

// The service on one simulated chip with a session and its one endpoint: a stack per model, since
// the service keeps one LLM at a time.
class LlmStack {
 public:
  explicit LlmStack(StackOptions options = {}) : stack_(std::move(options)) {
    session_ = stack_.open_session();
    int count = 0;
    EXPECT_NE(session_, nullptr);
    if (session_ != nullptr) {
      EXPECT_EQ(zq_endpoint_get_list(session_, &endpoints_, &count), ZQ_SUCCESS);
    }
    EXPECT_EQ(count, 1);
  }
  // The session's close unloads the models; their records are the test's to free.
  ~LlmStack() {
    for (zq_model_t* model : models_) {
      EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
    }
  }
  LlmStack(const LlmStack&) = delete;
  LlmStack& operator=(const LlmStack&) = delete;

  [[nodiscard]] bool ready() const { return session_ != nullptr && endpoints_ != nullptr; }

  zq_model_t* load(const ModelFile& file, int kind) {
    zq_model_t* model = nullptr;
    EXPECT_EQ(load_status(file.path, kind, &model), ZQ_SUCCESS);
    return model;
  }
  // The load's status; the model (if any) in `model`.
  int load_status(const std::string& path, int kind, zq_model_t** model) {
    std::string name = "llm";
    zq_model_load_options options{};
    options.model_name = name.data();
    options.value = 1;
    options.model_kind = kind;
    const int status = zq_model_load_from_file_with_options(session_, &endpoints_[0],
                                                            path.c_str(), model, &options);
    if (*model != nullptr) {
      models_.push_back(*model);
    }
    return status;
  }

  Step infer(zq_model_t* model, const std::vector<std::vector<uint8_t>>& inputs,
             uint64_t output_size, int type, uint64_t active, int32_t option = 0) {
    std::vector<zq_tensor_buffer> in;
    for (const auto& input : inputs) {
      in.push_back({const_cast<uint8_t*>(input.data()), 0, input.size(), 0});
    }
    Step step;
    step.output.assign(output_size, 0);
    zq_tensor_buffer out{step.output.data(), 0, step.output.size(), 0};
    zq_infer_options options{1, type, active, option};
    zq_infer_request* request = nullptr;
    step.status = zq_infer_sync_with_options(session_, &endpoints_[0], model, in.data(), &out,
                                             kInferTimeoutMs, &request, &options);
    if (request != nullptr) {
      if (request->llm_result != nullptr) {
        step.llm_result = *request->llm_result;
      }
      if (request->stats != nullptr) {
        step.stats = *request->stats;
      }
      (void)zq_infer_free(request);
    }
    return step;
  }

  int configure(zq_model_t* model, uint32_t token_post, uint32_t token_pre, uint32_t prompt_post,
                uint32_t prompt_pre) {
    zq_llm_cfg_upd_req_t record{};
    record.top_k = 1;
    record.top_p = 1.0F;
    record.temperature = 1.0F;
    record.repeat_penalty = 1.0F;
    record.target_token_post_mcp = token_post;
    record.target_token_pre_mcp = token_pre;
    record.target_prompt_post_mcp = prompt_post;
    record.target_prompt_pre_mcp = prompt_pre;
    return zq_model_set_llm_cfg_params(session_, &endpoints_[0], model, &record);
  }

  // The record the service's LLM model holds; empty while none is stored.
  std::optional<zq_llm_cfg_upd_req_t> stored_record() {
    const auto model = stack_.device_manager().get_model_by_id(proxy::model::kLlmModelId);
    zq_llm_cfg_upd_req_t record{};
    if (!model || !*model || (*model)->get_llm_cfg_params(record) != 0) {
      return std::nullopt;
    }
    return record;
  }

  void expect_no_soft_checks() {
    const auto stats = stack_.chip(0)->stats();
    EXPECT_EQ(stats.soft_position, 0U);
    EXPECT_EQ(stats.soft_host_rows, 0U);
    EXPECT_EQ(stats.soft_kv_fill, 0U);
  }

  ServiceStack& stack() { return stack_; }

 private:
  ServiceStack stack_;
  zq_session* session_ = nullptr;
  zq_endpoint* endpoints_ = nullptr;
  std::vector<zq_model_t*> models_;
};

// The chip's statistics words, predicted: its clocks and the step's cycles.
void expect_stats(const Step& step, uint32_t cycles) {
  EXPECT_EQ(step.stats.ep_core_clk, 800U);
  EXPECT_EQ(step.stats.ep_nnp_clk, 1000U);
  EXPECT_EQ(step.stats.ep_sbp_clk, 600U);
  EXPECT_EQ(step.stats.ep_dram_clk, 900U);
  EXPECT_EQ(step.stats.hw_total_cycles, cycles);
}

// LLM v1: a prompt of the model's window of rows (the dynamic model's with their scales, after
// which the service fills the key/value scale area), then a token step of one row; the argmax of
// each answer of 151936 logits (16-bit for the "qwen" model, 32-bit for the dynamic one) is the
// chip's target.
TEST(LlmStack, V1PromptAndTokenStepsAnswerTheTargetsLogits) {
  const struct {
    const char* file;
    std::size_t row;  // bytes of an embedding row
    bool scales;      // a second input of scale rows
    bool wide;        // 32-bit logits
  } cases[] = {
      {"llm_v1_qwen.bin", 8192, false, false},
      {"llm_v1_dyn.bin", 4096, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ModelFile file = model_file(c.file);
    LlmStack llm;
    ASSERT_TRUE(llm.ready());
    zq_model_t* model = llm.load(file, 2);
    ASSERT_NE(model, nullptr);
    const uint64_t logit_bytes = uint64_t{151936} * (c.wide ? 4 : 2);
    const auto peak = [&](const Step& step) {
      return c.wide ? argmax(as<int32_t>(step.output)) : argmax(as<int16_t>(step.output));
    };
    const auto inputs = [&](const std::vector<uint32_t>& ids, std::size_t rows, uint32_t pad) {
      std::vector<std::vector<uint8_t>> in = {rows_of(ids, rows, c.row, pad)};
      if (c.scales) {
        in.emplace_back(rows * c.row / 64, 0);
      }
      return in;
    };
    const std::size_t window = file.params.max_num_tokens;
    const std::vector<uint32_t> h = {11, 22, 33};
    const Step first = llm.infer(model, inputs(h, window, file.params.pad_token_id), logit_bytes,
                                 kPromptType, h.size());
    ASSERT_EQ(first.status, ZQ_SUCCESS);
    const uint32_t t = oxa2sim::ref::llm_target(h, file.sim, file.limit);
    EXPECT_EQ(peak(first), t);
    expect_stats(first, file.sim.cycles_prompt);

    const Step next = llm.infer(model, inputs({t}, 1, 0), logit_bytes, kTokenType, h.size() + 1);
    ASSERT_EQ(next.status, ZQ_SUCCESS);
    EXPECT_EQ(peak(next), oxa2sim::ref::llm_target(plus(h, {t}), file.sim, file.limit));
    expect_stats(next, file.sim.cycles_token);
    llm.expect_no_soft_checks();
  }
}

// LLM v2 with host rows and logits: one row of logits and the auxiliary words after a token step
// of one id (padded to the four slots), four rows on the speculative model.
TEST(LlmStack, V2LogitsWithHostRowsAndAuxiliaryWords) {
  for (const bool speculative : {false, true}) {
    SCOPED_TRACE(speculative ? "speculative" : "one row");
    const ModelFile file = model_file(speculative ? "llm_v2_spec.bin" : "llm_v2.bin");
    LlmStack llm;
    ASSERT_TRUE(llm.ready());
    zq_model_t* model = llm.load(file, 3);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(llm.configure(model, 0, 0, 0, 0), ZQ_SUCCESS);
    const uint32_t vocab = file.params.vocab_size;
    const std::size_t row = file.params.embedding_size * (file.params.input_precision / 8);
    const std::size_t slots = file.params.p_ip_size / 4;
    const std::size_t rows = speculative ? 4 : 1;
    const std::vector<uint32_t> h = {7, 8, 9, 10, 11};

    const Step first =
        llm.infer(model, {join({ids_of(h, slots), rows_of(h, slots, row), std::vector<uint8_t>(slots * row / 64)})},
              uint64_t{vocab} * rows * 4, kPromptType, h.size(), static_cast<int32_t>(h.size()));
    ASSERT_EQ(first.status, ZQ_SUCCESS);
    const uint32_t t = oxa2sim::ref::llm_target(h, file.sim, file.limit);
    EXPECT_EQ(argmax(as<int32_t>(first.output, 0, vocab)), t);
    expect_stats(first, file.sim.cycles_prompt);

    const Step next = llm.infer(model, {join({ids_of({t}, 4), rows_of({t}, 4, row), std::vector<uint8_t>(4 * row / 64)})},
                            (uint64_t{vocab} * rows + 6) * 4, kTokenType, h.size(), 1);
    ASSERT_EQ(next.status, ZQ_SUCCESS);
    expect_stats(next, file.sim.cycles_token);
    const auto hist = plus(h, {t});
    const auto words = as<int32_t>(next.output);
    EXPECT_EQ(argmax(std::vector<int32_t>(words.begin(), words.begin() + vocab)),
              oxa2sim::ref::llm_target(hist, file.sim, file.limit));
    const auto proposals = oxa2sim::ref::proposals(hist, file.sim, file.limit, h.size());
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(static_cast<uint32_t>(words[rows * vocab + i]), proposals[i]);
      EXPECT_EQ(static_cast<uint32_t>(words[rows * vocab + 3 + i]), file.sim.proposal_q);
    }
    if (speculative) {
      // Row r follows the proposals d0..d(r-1).
      std::vector<uint32_t> chain = hist;
      for (std::size_t r = 1; r < 4; ++r) {
        chain.push_back(proposals[r - 1]);
        EXPECT_EQ(argmax(std::vector<int32_t>(words.begin() + r * vocab,
                                              words.begin() + (r + 1) * vocab)),
                  oxa2sim::ref::llm_target(chain, file.sim, file.limit, h.size()));
      }
    }
    llm.expect_no_soft_checks();
  }
}

// Device sampling: the prompt's id in slot 0; a token step's W ids (the chain) where the position
// register points, with W returned as the request's LLM result.
TEST(LlmStack, V2DeviceSamplingReturnsTheChainAndItsCount) {
  for (const bool speculative : {false, true}) {
    SCOPED_TRACE(speculative ? "speculative" : "one id");
    const ModelFile file = model_file(speculative ? "llm_v2_spec.bin" : "llm_v2.bin");
    LlmStack llm;
    ASSERT_TRUE(llm.ready());
    zq_model_t* model = llm.load(file, 3);
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(llm.configure(model, 1, 1, 1, 1), ZQ_SUCCESS);
    const std::size_t slots = file.params.p_ip_size / 4;
    std::vector<uint32_t> h = {3, 1, 4, 1, 5};
    const Step first = llm.infer(model, {ids_of(h, slots)}, 16, kPromptType, h.size(),
                             static_cast<int32_t>(h.size()));
    ASSERT_EQ(first.status, ZQ_SUCCESS);
    ASSERT_TRUE(first.llm_result.has_value());
    EXPECT_EQ(*first.llm_result, 1);
    const uint32_t t = oxa2sim::ref::llm_target(h, file.sim, file.limit);
    EXPECT_EQ(as<uint32_t>(first.output)[0], t);
    h.push_back(t);
    const std::size_t prompt = h.size() - 1;
    // Several steps, so that the ring moves on.
    std::vector<uint32_t> last = {t};
    for (int step = 0; step < 5; ++step) {
      SCOPED_TRACE(step);
      const Step next = llm.infer(model, {ids_of(last, 4)}, 16, kTokenType, h.size() - last.size(),
                              static_cast<int32_t>(last.size()));
      ASSERT_EQ(next.status, ZQ_SUCCESS);
      const uint32_t w = speculative ? file.sim.spec_accept + 1 : 1;
      ASSERT_TRUE(next.llm_result.has_value());
      EXPECT_EQ(static_cast<uint32_t>(*next.llm_result), w);
      const auto chain = oxa2sim::ref::greedy_chain(h, file.sim, file.limit, prompt, UINT32_MAX, w);
      const auto ids = as<uint32_t>(next.output);
      EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + w), chain);
      last = chain;
      h.insert(h.end(), chain.begin(), chain.end());
    }
    llm.expect_no_soft_checks();
  }
}

// The configuration record: stored as sent; a firmware answer with another command id is dropped
// by the service, the update fails at the (scaled) wait bound and the model keeps its record.
// A file larger than the chips' LLM region cannot be a model: its load is refused before the
// service copies any of it, whatever the file holds (here a model grown by a hole), and the session
// goes on to load the model as it was.
TEST(LlmStack, AFileLargerThanTheLlmRegionIsRefusedBeforeItIsRead) {
  constexpr uint64_t kRegion = uint64_t{64} << 20;
  StackOptions options;
  options.configure = [](conf_mgmnt::proxy::Proxy& config) {
    config.memory_manager.llm_reserved_size = kRegion;
  };
  LlmStack llm(std::move(options));
  ASSERT_TRUE(llm.ready());
  const ModelFile file = model_file("llm_v2.bin");
  const std::filesystem::path dir = logger::testing::make_temp_dir();
  const std::filesystem::path grown = dir / "grown.bin";
  std::filesystem::copy_file(file.path, grown);
  std::filesystem::resize_file(grown, kRegion + 4096);
  zq_model_t* refused = nullptr;
  EXPECT_EQ(llm.load_status(grown.string(), 3, &refused), ZQ_MODEL_LOAD_FAILURE);
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(llm.stack().log().contents().find(
                "llm model file of 67112960 bytes is larger than the 67108864 bytes the chip "
                "keeps for a model"),
            std::string::npos);
  EXPECT_NE(llm.load(file, 3), nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(LlmStack, ConfigurationRecordIsStoredOnlyWhenTheFirmwareAccepts) {
  const ModelFile file = model_file("llm_v2.bin");
  LlmStack llm;
  ASSERT_TRUE(llm.ready());
  zq_model_t* model = llm.load(file, 3);
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(llm.stored_record().has_value());
  ASSERT_EQ(llm.configure(model, 1, 0, 1, 0), ZQ_SUCCESS);
  auto stored = llm.stored_record();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->target_token_post_mcp, 1U);
  EXPECT_EQ(stored->target_token_pre_mcp, 0U);

  concurrent::ScopedWaitScale fast(0.001);
  oxa2sim::FaultArming once;
  once.count = 1;
  once.code = 0x114;
  llm.stack().chip(0)->faults().arm("hif.wrong_id", once);
  EXPECT_EQ(llm.configure(model, 0, 1, 0, 1), 247);
  stored = llm.stored_record();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->target_token_post_mcp, 1U);
  EXPECT_EQ(stored->target_token_pre_mcp, 0U);
}

}  // namespace
}  // namespace vlt::zeu::integration
