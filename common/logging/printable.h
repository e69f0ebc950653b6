// Text from outside (a client's path or name) made fit for one log line. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vlt::zeu::logger {

// The most bytes of a text from outside that a line carries: a client that names a path of
// megabytes would otherwise write megabytes a line.
inline constexpr std::size_t kPrintableBytes = 256;

// `text` with every control character written as an escape (\n, \r, \t, else \xHH) and every
// backslash doubled, so that it stays on its one line and cannot forge other lines or send escape
// sequences to a terminal that shows the log. A text whose printed form would be longer than
// kPrintableBytes is cut before the character that would pass it (never inside an escape or a
// UTF-8 character) and followed by "... (N bytes)", N being its whole size.
inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() < kPrintableBytes ? text.size() : kPrintableBytes);
  std::size_t taken = 0;
  for (; taken < text.size(); ++taken) {
    const char c = text[taken];
    const auto byte = static_cast<unsigned char>(c);
    char escaped[4] = {'\\', c, 0, 0};
    std::size_t length = 2;
    if (c == '\n') {
      escaped[1] = 'n';
    } else if (c == '\r') {
      escaped[1] = 'r';
    } else if (c == '\t') {
      escaped[1] = 't';
    } else if (byte < 0x20 || byte == 0x7f) {
      escaped[1] = 'x';
      escaped[2] = kHex[byte >> 4];
      escaped[3] = kHex[byte & 0xf];
      length = 4;
    } else if (c != '\\') {
      escaped[0] = c;
      length = 1;
    }
    if (out.size() + length > kPrintableBytes) {
      break;
    }
    out.append(escaped, length);
  }
  if (taken == text.size()) {
    return out;
  }
  // A UTF-8 character cut in the middle would leave a broken sequence in the line: its lead and
  // continuation bytes (copied as they are, one output byte each) go too. Only a character the
  // cut splits goes: a continuation byte with no lead before it is invalid UTF-8, and the escape
  // or whole character before it stays whole.
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if ((byte_at(taken) & 0xC0) == 0x80) {
    std::size_t lead = taken;
    while (lead > 0 && taken - lead < 3 && (byte_at(lead - 1) & 0xC0) == 0x80) {
      --lead;
    }
    if (lead > 0 && (byte_at(lead - 1) & 0xC0) == 0xC0) {
      --lead;
      const std::size_t length = byte_at(lead) >= 0xF0 ? 4 : byte_at(lead) >= 0xE0 ? 3 : 2;
      if (taken - lead < length) {
        out.resize(out.size() - (taken - lead));
      }
    }
  }
  out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace vlt::zeu::logger
