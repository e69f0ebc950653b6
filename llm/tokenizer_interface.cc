/*
 * Gives the abstract tokenizer base its defaulted constructors, copy assignment and virtual
 * destructor as out-of-line definitions.
 */
#include "llm/tokenizer_interface.h"

namespace vlt::zeu::llm {

TokenizerInterface::TokenizerInterface() = default;
TokenizerInterface::TokenizerInterface(const TokenizerInterface&) = default;
TokenizerInterface& TokenizerInterface::operator=(const TokenizerInterface&) = default;
TokenizerInterface::~TokenizerInterface() = default;

}  // namespace vlt::zeu::llm
