// Text from outside (a client's path or name) made fit for one log line. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vlt::zeu::logger {

// `text` with every control character written as an escape (\n, \r, \t, else \xHH) and every
// backslash doubled, so that it stays on its one line and cannot forge other lines or send escape
// sequences to a terminal that shows the log.
inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vlt::zeu::logger
