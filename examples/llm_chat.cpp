// The LLM example: one chat turn through veltro-llm. It connects as its JSON configuration says,
// loads the model the configuration names, hands the runtime a tokenizer, keeps the model's own
// context window, streams the reply as it is generated and prints the runtime's statistics.
//
// Usage: llm_chat [CONFIG_JSON] [PROMPT]
//   default configuration llm_chat.json, default prompt "Hello, chip!". The configuration is a JSON
//   object of strings, e.g. (examples/llm_chat.json, for the service run from the build directory):
//     {"interface_type": "SOCKET", "interface_socket_file": "oxa_proxy.sock",
//      "model_type": "llm_dyn_q_v2", "model_dvm": "sim-data/models/llm_v2_chat.bin"}
// The exit status is 0 when the model loaded and the reply was generated to its end, 1 otherwise.
//
// The tokenizer is written for this example: byte-level, on the ids of the generated v2 models of
// the simulated chip, whose pad, bos and eos ids are 0, 1 and 2. Those three are special, byte b is
// id 3 + b, and three ids above the bytes frame the chat template. The model llm_v2_chat.bin
// answers a fixed script of such ids, so its greedy reply reads as text.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <llm/api_interface.h>
#include <llm/tokenizer_interface.h>
#include <oxa/zq_api.h>

namespace {

using vlt::zeu::llm::ApiInterface;
using vlt::zeu::llm::ChatMessage;
using vlt::zeu::llm::GenerateStatus;
using vlt::zeu::llm::ParamValue;
using vlt::zeu::llm::TokenizerInterface;

class ByteTokenizer : public TokenizerInterface {
 public:
  static constexpr int64_t kPad = 0;
  static constexpr int64_t kBos = 1;
  static constexpr int64_t kEos = 2;
  static constexpr int64_t kFirstByte = 3;
  static constexpr int64_t kUser = kFirstByte + 256;  // "<|user|>"
  static constexpr int64_t kAssistant = kUser + 1;    // "<|assistant|>"
  static constexpr int64_t kEnd = kUser + 2;          // "<|end|>"
  static constexpr int64_t kVocab = kUser + 3;

  std::vector<int64_t> encode(const std::string& text) override {
    std::vector<int64_t> ids;
    ids.reserve(text.size());
    for (const unsigned char c : text) {
      ids.push_back(kFirstByte + c);
    }
    return ids;
  }
  std::string decode_token(int64_t id) override {
    return is_byte(id) ? std::string(1, static_cast<char>(id - kFirstByte)) : id_to_token(id);
  }
  std::string decode(const std::vector<int64_t>& ids) override {
    std::string text;
    for (const int64_t id : ids) {
      text += decode_token(id);
    }
    return text;
  }
  int64_t token_to_id(const std::string& token) override {
    for (int64_t id : get_special_token_ids()) {
      if (id_to_token(id) == token) {
        return id;
      }
    }
    return token.size() == 1 ? kFirstByte + static_cast<unsigned char>(token[0]) : -1;
  }
  std::string id_to_token(int64_t id) override {
    static const std::map<int64_t, std::string> kNames = {
        {kPad, "<|pad|>"}, {kBos, "<|bos|>"},           {kEos, "<|eos|>"},
        {kUser, "<|user|>"}, {kAssistant, "<|assistant|>"}, {kEnd, "<|end|>"}};
    const auto it = kNames.find(id);
    if (it != kNames.end()) {
      return it->second;
    }
    return is_byte(id) ? std::string(1, static_cast<char>(id - kFirstByte)) : std::string();
  }
  bool is_special_token(int64_t id) override { return !is_byte(id); }
  uint64_t get_vocab_size() override { return kVocab; }
  // <|bos|>, then per message its role's marker, its bytes and <|end|>; <|assistant|> last.
  std::vector<int64_t> apply_chat_template(std::vector<ChatMessage> messages,
                                           bool add_generation_prompt) override {
    std::vector<int64_t> ids = {kBos};
    for (const ChatMessage& m : messages) {
      ids.push_back(m.role == "assistant" ? kAssistant : kUser);
      const std::vector<int64_t> content = encode(m.content);
      ids.insert(ids.end(), content.begin(), content.end());
      ids.push_back(kEnd);
    }
    if (add_generation_prompt) {
      ids.push_back(kAssistant);
    }
    return ids;
  }
  std::vector<int64_t> get_special_token_ids() override {
    return {kPad, kBos, kEos, kUser, kAssistant, kEnd};
  }

 private:
  static bool is_byte(int64_t id) { return id >= kFirstByte && id < kUser; }
};

const char* status_name(int status) {
  return status == -1 ? "refused by the runtime" : zq_stringify_status_code(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string config = argc > 1 ? argv[1] : "llm_chat.json";
  const std::string prompt = argc > 2 ? argv[2] : "Hello, chip!";
  if (argc > 3) {
    std::cerr << "usage: " << argv[0] << " [CONFIG_JSON] [PROMPT]\n";
    return 2;
  }

  ApiInterface api(config);
  std::cout << "veltro-llm " << api.get_version() << ", configuration " << config << ": "
            << to_string(api.get_veltro_llm_state()) << std::endl;
  if (api.get_veltro_llm_state() == vlt::zeu::llm::VeltroLLMState::Init) {
    std::cout << "llm_chat: not connected to the service" << std::endl;
    return 1;
  }

  const int loaded = api.api_loadmodel();
  std::cout << "api_loadmodel: " << loaded << " " << status_name(loaded) << std::endl;
  if (loaded != ZQ_SUCCESS) {
    return 1;
  }
  const int tokenizer = api.api_set_tokenizer(std::make_shared<ByteTokenizer>());
  std::cout << "api_set_tokenizer: " << tokenizer << ", "
            << to_string(api.get_veltro_llm_state()) << std::endl;

  // A negative n_ctx keeps the model's own context window (0 or more would replace it).
  const std::map<std::string, ParamValue> params = {{"n_ctx", -1},
                                                    {"generate_max_tokens", 200}};
  const int set = api.set_params(params);
  std::cout << "set_params (n_ctx -1, generate_max_tokens 200): " << set << " "
            << status_name(set) << std::endl;

  std::cout << "user> " << prompt << std::endl;
  if (api.api_generate_stream(prompt) != 0) {
    std::cout << "llm_chat: the generation did not start" << std::endl;
    return 1;
  }
  // The reply piece by piece as the generation thread publishes it. A piece that ends inside a
  // UTF-8 character comes back empty until the rest arrives, so once the generation has ended the
  // queue is read until it stays empty for longer than a character.
  bool replied = false;
  for (int empty = 0; empty < 4;) {
    const bool running = api.api_generate_status() == GenerateStatus::Running;
    const std::string piece = api.api_get_generated_token();
    if (!piece.empty()) {
      std::cout << (replied ? "" : "assistant> ") << piece << std::flush;
      replied = true;
      empty = 0;
    } else if (running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      ++empty;
    }
  }
  if (replied) {
    std::cout << std::endl;
  }
  const GenerateStatus end = api.api_generate_status();
  std::cout << "generation ended: "
            << (end == GenerateStatus::Idle ? "Idle" : end == GenerateStatus::Stopped ? "Stopped"
                                                                                        : "Failed")
            << std::endl;

  api.display_performance_statistic();
  const bool unloaded = api.api_unloadmodel();
  std::cout << "api_unloadmodel: " << (unloaded ? "unloaded" : "refused") << std::endl;
  return end == GenerateStatus::Idle && unloaded ? 0 : 1;
}
