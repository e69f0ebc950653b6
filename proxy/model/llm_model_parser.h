// The LLM parsers: the payload is the path of an LLM model file, which they read into memory of
// the model's own and make into an LLMModel (request 63) or an LLMv2Model (request 64). No state:
// any thread may use one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/files/file_user.h"
#include "common/logging/logger_facade.h"
#include "proxy/model/i_model_parser.h"
#include "proxy/model/llm_model.h"

namespace vlt::zeu::proxy::model {

// Reads the file named by `payload` (a zero byte is appended when it lacks one; the path is the
// text up to the first zero), opened with `user`'s rights, whole into memory of the model's own,
// and fills `parts`. False, after an error line, when `user` may not open it, the path names no
// regular file, it is shorter than its 60396-byte parameter record, it is larger than
// `largest_file` bytes (checked before any of it is read), or it shrinks or changes while it is
// read.
[[nodiscard]] bool read_llm_model_file(ByteBuffer* payload, const utils::FileUser& user,
                                       logger::LoggerFacade& log, LlmModelParts& parts,
                                       uint64_t largest_file = kAnyFileSize);

// The first word of that file, opened and checked in the same way, without reading the rest.
[[nodiscard]] bool read_llm_model_magic(ByteBuffer* payload, const utils::FileUser& user,
                                        logger::LoggerFacade& log, uint32_t& magic);

class LLMModelParser final : public IModelParser {
 public:
  // Lines go to `log`, by default the logger "LLMModelParser". Files larger than `largest_file`
  // bytes are refused.
  explicit LLMModelParser(logger::LoggerPtr log = nullptr, uint64_t largest_file = kAnyFileSize);
  [[nodiscard]] std::string get_instance_name() const override { return "LLMModelParser"; }
  // The file opened with the service's own rights.
  [[nodiscard]] ParseResult parse(std::shared_ptr<ByteBuffer> payload) override;
  [[nodiscard]] ParseResult parse_for(std::shared_ptr<ByteBuffer> payload,
                                      const utils::FileUser& user) override;

 private:
  logger::LoggerPtr log_;
  uint64_t largest_file_;
};

class LLMv2ModelParser final : public IModelParser {
 public:
  // Lines go to `log`, by default the logger "LLMv2ModelParser". Files larger than
  // `largest_file` bytes are refused.
  explicit LLMv2ModelParser(logger::LoggerPtr log = nullptr,
                            uint64_t largest_file = kAnyFileSize);
  [[nodiscard]] std::string get_instance_name() const override { return "LLMv2ModelParser"; }
  // The file opened with the service's own rights.
  [[nodiscard]] ParseResult parse(std::shared_ptr<ByteBuffer> payload) override;
  [[nodiscard]] ParseResult parse_for(std::shared_ptr<ByteBuffer> payload,
                                      const utils::FileUser& user) override;

 private:
  logger::LoggerPtr log_;
  uint64_t largest_file_;
};

}  // namespace vlt::zeu::proxy::model
