// Console lines of the LLM runtime: one line per message, prefixed and flushed. Thread-safe as
// far as the standard streams are.
#pragma once

#include <ostream>
#include <string_view>

namespace vlt::zeu::llm {

inline constexpr std::string_view kLogPrefix = "[Veltro-LLM] : ";

// Writes kLogPrefix, the text and a flushing line end to `os`.
void print_line(std::ostream& os, std::string_view text);

}  // namespace vlt::zeu::llm
