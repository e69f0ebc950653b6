// Makes the parser for a model load request; one process-wide factory. Thread-safe: it holds
// only its name, and every call makes a new parser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/model/i_model_parser.h"

namespace vlt::zeu::proxy::model {

// Parser types of get_model_parser.
inline constexpr int kParserTypeOxa2 = 1;    // vision-model blob (request 60)
inline constexpr int kParserTypeLlm = 2;     // LLM model file path (request 63)
inline constexpr int kParserTypeLlmV2 = 4;   // LLM v2 model file path (request 64)

class ModelParserFactory {
 public:
  explicit ModelParserFactory(std::string name = "model_parser_factory");
  virtual ~ModelParserFactory() = default;

  // A new parser: 1 Oxa2ModelParser, 2 LLMModelParser, 4 LLMv2ModelParser; empty for any other.
  // The LLM parsers refuse files larger than `largest_llm_file` bytes.
  [[nodiscard]] virtual std::shared_ptr<IModelParser> get_model_parser(
      int parser_type, uint64_t largest_llm_file = kAnyFileSize) const;

  [[nodiscard]] const std::string& get_instance_name() const { return name_; }

 private:
  std::string name_;
};

// The process-wide factory "model_parser_factory".
[[nodiscard]] std::shared_ptr<ModelParserFactory> get_model_parder();

}  // namespace vlt::zeu::proxy::model
