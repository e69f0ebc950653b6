// The tokenizer an application hands to its ApiInterface: the runtime turns a prompt into ids
// through apply_chat_template and each generated id back into text through is_special_token and
// decode_token. The runtime calls it from its generation thread, never from two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/veltro_llm_export.h"

namespace vlt::zeu::llm {

// One message of a conversation; the runtime sends {"user", prompt}.
struct ChatMessage {
  std::string role;
  std::string content;
};

// Applications derive from this class. The virtual functions keep their slot order (the
// destructor comes last); the runtime calls only decode_token, is_special_token and
// apply_chat_template.
class VELTRO_LLM_EXPORT TokenizerInterface {
 public:
  TokenizerInterface();
  TokenizerInterface(const TokenizerInterface& other);
  TokenizerInterface& operator=(const TokenizerInterface& other);

  virtual std::vector<int64_t> encode(const std::string& text) = 0;
  // The text piece of one generated token.
  virtual std::string decode_token(int64_t id) = 0;
  virtual std::string decode(const std::vector<int64_t>& ids) = 0;
  virtual int64_t token_to_id(const std::string& token) = 0;
  virtual std::string id_to_token(int64_t id) = 0;
  // True when the token produces no text; asked before decode_token.
  virtual bool is_special_token(int64_t id) = 0;
  virtual uint64_t get_vocab_size() = 0;
  // The whole conversation encoded with the model's chat template (the runtime passes true).
  virtual std::vector<int64_t> apply_chat_template(std::vector<ChatMessage> messages,
                                                   bool add_generation_prompt) = 0;
  virtual std::vector<int64_t> get_special_token_ids() = 0;

  virtual ~TokenizerInterface();
};

}  // namespace vlt::zeu::llm
