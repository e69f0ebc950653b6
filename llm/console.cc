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

void print_repeated(std::ostream& os, logger::RepeatedLine& line, std::string_view text) {
  uint64_t not_written = 0;
  if (!line.admit(&not_written)) {
    return;
  }
  if (not_written == 0) {
    print_line(os, text);
    return;
  }
  print_line(os, std::string(text) + " [" + std::to_string(not_written) +
                     " more like it not written]");
}

}  // namespace vlt::zeu::llm
