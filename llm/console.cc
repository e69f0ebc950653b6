#include "llm/console.h"

#include <string>

namespace vlt::zeu::llm {

void print_line(std::ostream& os, std::string_view text) {
  // One insertion for prefix and text keeps lines from different threads whole in practice.
  std::string line;
  line.reserve(kLogPrefix.size() + text.size() + 1);
  line.append(kLogPrefix).append(text).push_back('\n');
  os << line << std::flush;
}

}  // namespace vlt::zeu::llm
