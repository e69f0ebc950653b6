// The LLM runtime against the in-process service on a simulated chip: connection over a socket file
// and TCP, each LLM fixture loaded, another LLM refused while one is held, the sampling record in
// the service's model, and greedy generations equal to the chain the chip computes.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf_mgmnt/conf_test_util.h"
#include "llm/api_interface.h"
#include "llm/tokenizer_interface.h"
#include "platform/oxa2sim/fw/llm.h"
#include "proxy/model/i_model.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

namespace oxa2sim = platform::oxa2sim;
using llm::ApiInterface;
using llm::GenerateStatus;
using llm::ParamValue;

const std::vector<int64_t> kPrompt = {5, 6, 7};

// The chat template gives the same ids for every prompt; a token reads "<id>".
class FixedTokenizer : public llm::TokenizerInterface {
 public:
  std::vector<int64_t> encode(const std::string&) override { return kPrompt; }
  std::string decode_token(int64_t id) override { return "<" + std::to_string(id) + ">"; }
  std::string decode(const std::vector<int64_t>&) override { return {}; }
  int64_t token_to_id(const std::string&) override { return 0; }
  std::string id_to_token(int64_t) override { return {}; }
  bool is_special_token(int64_t) override { return false; }
  uint64_t get_vocab_size() override { return 0; }
  std::vector<int64_t> apply_chat_template(std::vector<llm::ChatMessage>, bool) override {
    return kPrompt;
  }
  std::vector<int64_t> get_special_token_ids() override { return {}; }
};

std::string models_dir() { return fakes::sim_data_dir() + "/models/"; }

// The chip's descriptor and the id limit of a model file.
struct ChipModel {
  oxa2sim::SimLlmDescriptor sim;
  uint32_t limit = 0;
  uint32_t eos = 0;
};

ChipModel chip_model(const std::string& file) {
  std::ifstream in(models_dir() + file, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  ChipModel model;
  if (bytes.size() < oxa2sim::kSimLlmDescriptorOffset + sizeof(model.sim)) {
    ADD_FAILURE() << file;
    return model;
  }
  std::memcpy(&model.sim, bytes.data() + oxa2sim::kSimLlmDescriptorOffset, sizeof(model.sim));
  uint32_t vocab = 0;
  std::memcpy(&vocab, bytes.data() + 0x6658, 4);
  std::memcpy(&model.eos, bytes.data() + 0x6674, 4);
  model.limit = oxa2sim::ref::id_limit(model.sim, vocab);
  return model;
}

// "<a><b>..." back into ids.
std::vector<uint32_t> ids_of(const std::string& text) {
  std::vector<uint32_t> ids;
  for (std::size_t at = 0; (at = text.find('<', at)) != std::string::npos;) {
    const std::size_t end = text.find('>', at);
    if (end == std::string::npos) {
      break;
    }
    ids.push_back(static_cast<uint32_t>(std::stoul(text.substr(at + 1, end - at - 1))));
    at = end + 1;
  }
  return ids;
}

// A runtime configuration file for `stack` over a socket file or TCP.
std::string write_config(const conf_mgmnt::testing::TempDir& dir, const ServiceStack& stack, bool tcp,
                         nlohmann::json model) {
  nlohmann::json config = std::move(model);
  if (tcp) {
    config["interface_type"] = "IPV4";
    config["interface_ip_address"] = "127.0.0.1";
    config["interface_port"] = std::to_string(stack.port());
  } else {
    config["interface_type"] = "SOCKET";
    config["interface_socket_file"] = stack.socket_path();
  }
  return dir.write("config.json", config.dump()).string();
}

struct Fixture {
  const char* what;
  const char* file;
  nlohmann::json config;
  std::map<std::string, ParamValue> params;
};

std::vector<Fixture> fixtures() {
  const std::string dir = models_dir();
  return {
      {"qwen", "llm_v1_qwen.bin",
       {{"model_type", "qwen"},
        {"model_dvm", dir + "llm_v1_qwen.bin"},
        {"embedded_wts", dir + "embedded_wts_qwen.bin"}},
       {}},
      {"qwen_dynamic", "llm_v1_dyn.bin",
       {{"model_type", "qwen_dynamic"},
        {"model_dvm", dir + "llm_v1_dyn.bin"},
        {"embedded_wts", dir + "embedded_wts_dyn.bin"},
        {"embedded_wts_scales", dir + "embedded_wts_dyn_scales.bin"}},
       {}},
      {"v2, host rows and logits", "llm_v2.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2.bin"}},
       {}},
      {"v2, device rows and sampling", "llm_v2.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2.bin"}},
       {{"target_token_post_mcp", 1},
        {"target_token_pre_mcp", 1},
        {"target_prompt_post_mcp", 1},
        {"target_prompt_pre_mcp", 1}}},
      {"v2 speculative, host rows and logits", "llm_v2_spec.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2_spec.bin"}},
       {{"is_model_specd", 1}}},
      {"v2 speculative, device sampling", "llm_v2_spec.bin",
       {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", dir + "llm_v2_spec.bin"}},
       {{"is_model_specd", 1}, {"target_token_post_mcp", 1}, {"target_prompt_post_mcp", 1}}},
  };
}

// Each fixture on a service of its own: a greedy generation is the chip's chain after the prompt,
// and the chip saw every step where it expected it.
void expect_greedy_generations(const std::vector<Fixture>& cases) {
  for (const Fixture& f : cases) {
    SCOPED_TRACE(f.what);
    ServiceStack stack;
    conf_mgmnt::testing::TempDir dir;
    ApiInterface api(write_config(dir, stack, false, f.config));
    ASSERT_EQ(api.api_loadmodel(), ZQ_SUCCESS);
    ASSERT_EQ(api.api_set_tokenizer(std::make_shared<FixedTokenizer>()), 0);
    auto params = f.params;
    params["generate_max_tokens"] = 9;
    params["n_ctx"] = -1;  // the model's own window
    // The v1 models keep no sampling record: the service refuses it, the fields stay set.
    (void)api.set_params(params);
    const std::string text = api.api_generate("hi");
    EXPECT_EQ(api.api_generate_status(), GenerateStatus::Idle);
    const std::vector<uint32_t> ids = ids_of(text);
    ASSERT_GE(ids.size(), 2U) << text;
    const ChipModel chip = chip_model(f.file);
    const std::vector<uint32_t> prompt(kPrompt.begin(), kPrompt.end());
    EXPECT_EQ(ids, oxa2sim::ref::greedy_chain(prompt, chip.sim, chip.limit, prompt.size(),
                                              chip.eos, ids.size()))
        << text;
    const auto counters = stack.chip(0)->stats();
    EXPECT_EQ(counters.soft_position, 0U);
    EXPECT_EQ(counters.soft_host_rows, 0U);
    EXPECT_EQ(counters.soft_kv_fill, 0U);
  }
}

// "qwen" is left out: the client library keeps no LLM kind for a 16-bit model file.
TEST(LlmRuntimeStack, DynamicLlmGreedyGenerationFollowsTheChipsChain) {
  expect_greedy_generations({fixtures()[1]});
}

TEST(LlmRuntimeStack, V2GreedyGenerationsFollowTheChipsChain) {
  const auto all = fixtures();
  expect_greedy_generations({all.begin() + 2, all.end()});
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
  EXPECT_NE(stack.log().contents().find("another model is registered under id"),
            std::string::npos);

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
