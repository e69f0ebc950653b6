/*
 * Maps a parser type to a newly made parser and hands out one process-wide factory, created on
 * first use. Both LLM parsers receive the caller's file-size limit; unknown types give nullptr.
 */
#include "proxy/model/model_parser_factory.h"

#include <utility>

#include "common/logging/logger_facade.h"
#include "proxy/model/llm_model_parser.h"
#include "proxy/model/oxa2_model_parser.h"

namespace vlt::zeu::proxy::model {
namespace {

logger::LoggerPtr factory_logger() {
  // A function-local static is initialised once, thread-safely, so all factory log lines share one
  // logger.
  static const logger::LoggerPtr log = logger::get_logger("ModelParserFactory");
  return log;
}

}  // namespace

ModelParserFactory::ModelParserFactory(std::string name) : name_(std::move(name)) {}

std::shared_ptr<IModelParser> ModelParserFactory::get_model_parser(
    int parser_type, uint64_t largest_llm_file) const {
  switch (parser_type) {
    case kParserTypeOxa2:
      factory_logger()->debug("getting oxa2 regular model parser");
      return std::make_shared<Oxa2ModelParser>();
    case kParserTypeLlm:
      factory_logger()->debug("getting oxa2 llm model parser");
      return std::make_shared<LLMModelParser>(nullptr, largest_llm_file);
    case kParserTypeLlmV2:
      return std::make_shared<LLMv2ModelParser>(nullptr, largest_llm_file);
    default:
      // Types 0, 3, 5 and negatives land here.
      return nullptr;
  }
}

std::shared_ptr<ModelParserFactory> get_model_parder() {
  // Every call returns this same instance.
  static const std::shared_ptr<ModelParserFactory> factory =
      std::make_shared<ModelParserFactory>("model_parser_factory");
  factory_logger()->trace("get_model_parder");
  return factory;
}

}  // namespace vlt::zeu::proxy::model
