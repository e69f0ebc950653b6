// Builds against the installed headers and the two shared libraries only: an application's
// view of the LLM runtime. Without a configuration the object stays unconnected.
#include <llm/api_interface.h>
#include <llm/tokenizer_interface.h>
#include <oxa/zq_api.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Each override returns an empty or zero value, which is enough to satisfy the interface so a
// tokenizer can be set without any vocabulary.
class NoTokenizer : public vlt::zeu::llm::TokenizerInterface {
 public:
  std::vector<int64_t> encode(const std::string&) override { return {}; }
  std::string decode_token(int64_t) override { return {}; }
  std::string decode(const std::vector<int64_t>&) override { return {}; }
  int64_t token_to_id(const std::string&) override { return 0; }
  std::string id_to_token(int64_t) override { return {}; }
  bool is_special_token(int64_t) override { return false; }
  uint64_t get_vocab_size() override { return 0; }
  std::vector<int64_t> apply_chat_template(std::vector<vlt::zeu::llm::ChatMessage>, bool) override {
    return {};
  }
  std::vector<int64_t> get_special_token_ids() override { return {}; }
};

}  // namespace

int main() {
  using vlt::zeu::llm::ApiInterface;
  using vlt::zeu::llm::VeltroLLMState;
  ApiInterface api("/nonexistent/veltro-llm-config.json");
  (void)api.api_set_tokenizer(std::make_shared<NoTokenizer>());
  const vlt::zeu::llm::PerformanceStatistic stats = api.get_performance_statistics();
  // The check uses both libraries: the version string, the zero output count and the Init state
  // come from the runtime object, and the status text comes from zq_stringify_status_code.
  const bool ok = api.get_version() == "1.4.4" && stats.output_token_count == 0 &&
                  api.get_veltro_llm_state() == VeltroLLMState::Init &&
                  std::string(zq_stringify_status_code(0)) == "ZQ_SUCCESS";
  std::printf("%s\n", ok ? "ok" : "unexpected");
  // The exit status matches the printed word, so a build script can test either one.
  return ok ? 0 : 1;
}
