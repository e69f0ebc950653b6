/*
 * Builds model parsers by kind and keeps a process-wide current-parser slot. make_parser creates a
 * new parser on each call. The public selectors choose the kind, and install stores the new parser
 * in the slot under the lock and hands that same pointer back, so the caller parses with its own
 * reference even if another thread swaps the slot. select_load_parser falls back to the slot for
 * other kinds.
 */
#include "client_lib/model/model_parser_factory.h"

#include <utility>

#include "client_lib/model/llm_model_parser.h"
#include "client_lib/model/oxa1_model_parser.h"
#include "client_lib/model/oxa2_model_parser.h"
#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib::model {
namespace {

logger::LoggerPtr& factory_log() {
  // A function-local static, built on first use with the language's thread-safe initialisation.
  static logger::LoggerPtr logger = logger::get_logger("ModelParserFactory");
  return logger;
}

// The current-parser slot. The lock only guards the swap; parsing runs on the caller's copy.
Mutex g_slot_mu;
std::shared_ptr<IModelParser> g_current GUARDED_BY(g_slot_mu);

// With llm_allowed false, kind 2 falls through to the error path just like an unknown kind.
std::shared_ptr<IModelParser> make_parser(int kind, bool llm_allowed) {
  switch (kind) {
    case kParserOxa1:
      return std::make_shared<Oxa1ModelParser>("oxa1_model_parser");
    case kParserOxa2:
      return std::make_shared<Oxa2ModelParser>("oxa2_model_parser");
    case kParserLlm:
      if (llm_allowed) {
        return std::make_shared<LLMModelParser>("llm_model_parser");
      }
      break;
    default:
      break;
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_LOG_REPEATED(*factory_log(), logger::kError, "specified device does not exist");
  return nullptr;
}

// Returns its argument rather than reading the slot again, so a concurrent install cannot give
// this caller another thread's parser.
std::shared_ptr<IModelParser> install(std::shared_ptr<IModelParser> parser) {
  std::shared_ptr<IModelParser> previous;
  {
    MutexLock lock(g_slot_mu);
    previous = std::exchange(g_current, parser);
  }
  // `previous` is released here, outside the lock.
  return parser;
}

}  // namespace

std::shared_ptr<IModelParser> get_model_parser(int kind) { return make_parser(kind, true); }

std::shared_ptr<IModelParser> get_cnn_model_parser(int kind) { return make_parser(kind, false); }

// Always a vision parser, taken from the CNN-only factory.
std::shared_ptr<IModelParser> select_parameters_parser() {
  factory_log()->debug("selected oxa2");
  return install(get_cnn_model_parser(kParserOxa2));
}

std::shared_ptr<IModelParser> select_load_parser(int model_kind) {
  factory_log()->debug("getting oxa2 llm model parser");
  switch (model_kind) {
    case 1:  // vision model
      return install(get_model_parser(kParserOxa2));
    case 2:  // LLM model
    case 3:  // LLM v2 model
      return install(get_model_parser(kParserLlm));
    default:
      return current_model_parser();
  }
}

std::shared_ptr<IModelParser> current_model_parser() {
  MutexLock lock(g_slot_mu);
  return g_current;
}

}  // namespace vlt::zeu::client_lib::model
