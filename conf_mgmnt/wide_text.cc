/*
 * Converts text between UTF-8 std::string and UTF-16 std::u16string without ever failing:
 * malformed input becomes U+FFFD. to_wide reads code points with decode_one and splits those above
 * U+FFFF into surrogate pairs. to_narrow joins valid pairs, replaces lone surrogates and writes
 * each code point through append_utf8.
 */
#include "conf_mgmnt/wide_text.h"

#include <cstddef>
#include <cstdint>

namespace vlt::zeu::conf_mgmnt {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

// Decodes one code point starting at `i`; advances `i` past it. Overlong forms, surrogates and
// values above U+10FFFF count as invalid: one byte is consumed and U+FFFD returned.
char32_t decode_one(const std::string& s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the length and payload bits: 110xxxxx for two bytes, 1110xxxx for three,
  // 11110xxx for four. min is the smallest value that length may encode.
  if (b0 < 0x80U) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0U) == 0xC0U) {
    len = 2;
    cp = b0 & 0x1FU;
    min = 0x80;
  } else if ((b0 & 0xF0U) == 0xE0U) {
    len = 3;
    cp = b0 & 0x0FU;
    min = 0x800;
  } else if ((b0 & 0xF8U) == 0xF0U) {
    len = 4;
    cp = b0 & 0x07U;
    min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Too few bytes remain for the length announced by the lead byte.
  if (s.size() - i < len) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) {
      // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
      // possible lead.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3FU);
  }
  // C0 80 decodes to 0, below min 0x80, which is an overlong form; ED A0 80 decodes to 0xD800, a
  // surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string to_wide(const std::string& text) {
  std::u16string out;
  // Each input byte yields at most one unit, and a four-byte sequence yields two, so text.size()
  // always suffices.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = decode_one(text, i);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600: v = 0xF600, high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string to_narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                           (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A lone surrogate has no code point and becomes U+FFFD, the three bytes EF BF BD.
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace vlt::zeu::conf_mgmnt
