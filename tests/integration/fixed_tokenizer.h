// A tokenizer for runs of the LLM runtime against the simulated chip: the chat template gives
// the same prompt ids whatever the text, and a token reads "<id>", so a generation's text gives
// its ids back (ids_of).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "llm/tokenizer_interface.h"

namespace vlt::zeu::integration {

class FixedTokenizer : public llm::TokenizerInterface {
 public:
  explicit FixedTokenizer(std::vector<int64_t> prompt = {5, 6, 7}) : prompt_(std::move(prompt)) {}

  std::vector<int64_t> encode(const std::string&) override { return prompt_; }
  std::string decode_token(int64_t id) override { return "<" + std::to_string(id) + ">"; }
  std::string decode(const std::vector<int64_t>&) override { return {}; }
  int64_t token_to_id(const std::string&) override { return 0; }
  std::string id_to_token(int64_t) override { return {}; }
  bool is_special_token(int64_t) override { return false; }
  uint64_t get_vocab_size() override { return 0; }
  std::vector<int64_t> apply_chat_template(std::vector<llm::ChatMessage>, bool) override {
    return prompt_;
  }
  std::vector<int64_t> get_special_token_ids() override { return {}; }

 private:
  const std::vector<int64_t> prompt_;
};

// "<a><b>..." back into ids.
inline std::vector<uint32_t> ids_of(const std::string& text) {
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

}  // namespace vlt::zeu::integration
