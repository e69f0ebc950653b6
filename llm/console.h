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

// A line of a failed or refused call, which a caller that retries repeats at will: written by
// print_repeated with a state of its own for this use, one for the whole process, made at the
// first use and never destroyed (a generation may end as the process exits). One use is one
// kind, as with OXA_LOG_REPEATED.
//
//   OXA_PRINT_REPEATED(std::cerr, "Failed to set llm_cfg_params : " + status_name(status));
#define OXA_PRINT_REPEATED(os, text)                                                  \
  do {                                                                                \
    static auto* const oxa_printed_line_state = new ::vlt::zeu::logger::RepeatedLine; \
    ::vlt::zeu::llm::print_repeated((os), *oxa_printed_line_state, (text));           \
  } while (false)
