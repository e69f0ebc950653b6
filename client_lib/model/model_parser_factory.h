// The model parser factory and the process-wide current-parser slot. Thread-safe: every function
// may be called from any thread.
#pragma once

#include <memory>

#include "client_lib/model/i_model_parser.h"

namespace vlt::zeu::client_lib::model {

// Parser kinds.
inline constexpr int kParserOxa1 = 0;  // legacy JSON header, "oxa1_model_parser"
inline constexpr int kParserOxa2 = 1;  // vision blob, "oxa2_model_parser"
inline constexpr int kParserLlm = 2;   // LLM parameter header, "llm_model_parser"

// A new parser of `kind` (0, 1 or 2); any other kind logs "specified device does not exist" and
// gives an empty pointer.
[[nodiscard]] std::shared_ptr<IModelParser> get_model_parser(int kind);

// As get_model_parser for kinds 0 and 1; any other kind (2 included) gives an empty pointer.
[[nodiscard]] std::shared_ptr<IModelParser> get_cnn_model_parser(int kind);

// Selection by the model exports. Each returns the chosen parser for the caller to parse with and
// free through; the caller keeps that pointer for the whole call, so another thread's selection
// cannot swap the parser between its select and its parse.

// Parameter query: a new vision parser, which also becomes the current parser.
[[nodiscard]] std::shared_ptr<IModelParser> select_parameters_parser();

// Load with the options' model kind: 1 a new vision parser, 2 and 3 a new LLM parser (each then
// becomes the current parser); any other kind reuses the current parser, which may be empty when
// no query or load has selected one yet.
[[nodiscard]] std::shared_ptr<IModelParser> select_load_parser(int model_kind);

// The parser the slot holds now (empty before the first selection).
[[nodiscard]] std::shared_ptr<IModelParser> current_model_parser();

}  // namespace vlt::zeu::client_lib::model
