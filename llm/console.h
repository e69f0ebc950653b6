// Console lines of the LLM runtime: one line per message, prefixed and flushed. Thread-safe as
// far as the standard streams are.
#pragma once

#include <ostream>
#include <string_view>

#include "common/logging/repeated_line.h"

namespace vlt::zeu::llm {

inline constexpr std::string_view kLogPrefix = "[Veltro-LLM] : ";

// Writes kLogPrefix, the text and a flushing line end to `os`.
void print_line(std::ostream& os, std::string_view text);

// A line of a kind a service can make the runtime repeat at will, under the repeated-line rule
// (`line` is that kind's, see RepeatedLine): written as print_line writes it when `line` admits
// it, followed by the count of those not written since; otherwise only counted.
void print_repeated(std::ostream& os, logger::RepeatedLine& line, std::string_view text);

}  // namespace vlt::zeu::llm
