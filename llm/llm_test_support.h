// Test support for the LLM runtime: console capture, configuration and table files in a
// temporary directory, a scripted tokenizer, and a look at an ApiInterface's internal state.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "common/logging/repeated_line.h"
#include "llm/api_interface.h"
#include "llm/api_interface_internal.h"
#include "testing/fake_zq.h"

namespace vlt::zeu::llm {

// A look at the state behind the public header.
class ApiInterfacePeer {
 public:
  explicit ApiInterfacePeer(ApiInterface& api) : in_(*api.internal_), api_(api) {}
  ApiInterfaceInternal& internal() { return in_; }
  void set_state(VeltroLLMState state) { in_.state.store(static_cast<int32_t>(state)); }
  void raise(VeltroLLMEvent event) { api_._process_veltro_llm_event(event); }
  zq_llm_params* llm_params() { return in_.llm_params.load(); }
  GenerationParams params() {
    MutexLock lock(in_.mu);
    return in_.params;
  }
  std::shared_ptr<const ModelTables> tables() {
    MutexLock lock(in_.mu);
    return in_.tables;
  }
  std::shared_ptr<ImageEmbeddings> image() {
    MutexLock lock(in_.mu);
    return in_.image;
  }
  size_t logits_buffer_size() {
    MutexLock lock(in_.mu);
    return in_.logits_buffer.size();
  }
  bool tokenizer_compatible() { return api_._is_tokenizer_compatible(); }

 private:
  ApiInterfaceInternal& in_;
  ApiInterface& api_;
};

namespace testing_support {

// A stream buffer that collects text from any thread.
class LockedStringBuf : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return 0; }

 private:
  std::mutex mu_;
  std::string text_;
};

// Standard output and standard error (the streams) into buffers for the capture's life. Unless
// `every_line` is false, every line a call writes is kept, also one the repeated-line rule would
// only count (a case's lines come whatever the case before it wrote).
class ConsoleCapture {
 public:
  explicit ConsoleCapture(bool every_line = true)
      : old_out_(std::cout.rdbuf(&out_)), old_err_(std::cerr.rdbuf(&err_)) {
    if (every_line) {
      every_line_.emplace();
    }
  }
  ~ConsoleCapture() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  // From now on lines go through the repeated-line rule as the runtime's callers see them.
  void count_repeated_lines() { every_line_.reset(); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string out() { return out_.text(); }
  std::string err() { return err_.text(); }
  void clear() {
    out_.clear();
    err_.clear();
  }

 private:
  LockedStringBuf out_;
  LockedStringBuf err_;
  std::optional<logger::ScopedEveryLineAdmitted> every_line_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

inline std::string line(const std::string& text) { return "[Veltro-LLM] : " + text + "\n"; }

// Every byte of `table` as it reads now; empty when a read fails.
inline std::string table_bytes(const HostTable& table) {
  std::string bytes(table.size(), '\0');
  if (table.read(0, bytes.size(), reinterpret_cast<uint8_t*>(bytes.data())) != 0) {
    return {};
  }
  return bytes;
}

// A temporary directory removed with its files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "llm-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const {
    return file(name, std::string(bytes.begin(), bytes.end()));
  }

 private:
  std::string path_;
};

// A configuration for the fake's socket-file session with the given extra keys.
inline std::string socket_config(const TempDir& dir,
                                 const std::map<std::string, std::string>& extra) {
  nlohmann::json config = {{"interface_type", "SOCKET"},
                           {"interface_socket_file", dir.path() + "/proxy.sock"}};
  for (const auto& [key, value] : extra) {
    config[key] = value;
  }
  return dir.file("config.json", config.dump());
}

// A tokenizer that answers from its script: the template alone for an empty conversation, the
// prompt's ids otherwise; "<id>" (or the script's text) for each token.
class ScriptTokenizer : public TokenizerInterface {
 public:
  std::vector<int64_t> template_ids{1, 2};
  std::vector<int64_t> prompt_ids{1, 2, 3};
  std::map<int64_t, std::string> texts;
  std::vector<int64_t> special;
  std::atomic<int> template_calls{0};
  int throw_at_call = -1;  // apply_chat_template throws on this call (0 is the first)
  std::atomic<int> decode_calls{0};

  std::vector<int64_t> encode(const std::string&) override { return {}; }
  std::string decode_token(int64_t id) override {
    ++decode_calls;
    const auto it = texts.find(id);
    return it != texts.end() ? it->second : "<" + std::to_string(id) + ">";
  }
  std::string decode(const std::vector<int64_t>&) override { return {}; }
  int64_t token_to_id(const std::string&) override { return 0; }
  std::string id_to_token(int64_t) override { return {}; }
  bool is_special_token(int64_t id) override {
    for (const int64_t s : special) {
      if (s == id) {
        return true;
      }
    }
    return false;
  }
  uint64_t get_vocab_size() override { return 0; }
  std::vector<int64_t> apply_chat_template(std::vector<ChatMessage> messages, bool) override {
    if (template_calls++ == throw_at_call) {
      throw std::runtime_error("no template");
    }
    return messages.empty() ? template_ids : prompt_ids;
  }
  std::vector<int64_t> get_special_token_ids() override { return special; }
};

// Little-endian bytes of a value.
template <typename T>
void put(std::vector<uint8_t>* out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out->insert(out->end(), p, p + sizeof(T));
}

template <typename T>
T get(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace testing_support
}  // namespace vlt::zeu::llm
