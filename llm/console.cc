#include "llm/console.h"

#include <atomic>
#include <string>

namespace vlt::zeu::llm {
namespace {

std::atomic<bool> every_line_written{false};

}  // namespace

void print_line(std::ostream& os, std::string_view text) {
  // One insertion for prefix and text keeps lines from different threads whole in practice.
  std::string line;
  line.reserve(kLogPrefix.size() + text.size() + 1);
  line.append(kLogPrefix).append(text).push_back('\n');
  os << line << std::flush;
}

void set_every_repeated_line_written(bool written) {
  every_line_written.store(written, std::memory_order_relaxed);
}

void print_repeated(std::ostream& os, logger::RepeatedLine& line, std::string_view text) {
  if (every_line_written.load(std::memory_order_relaxed)) {
    print_line(os, text);
    return;
  }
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
