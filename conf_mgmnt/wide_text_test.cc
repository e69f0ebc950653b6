/*
 * Checks both conversions for valid text of each UTF-8 sequence length, then checks that malformed
 * narrow input and a lone surrogate become replacement characters.
 */
#include "conf_mgmnt/wide_text.h"

#include <gtest/gtest.h>

namespace vlt::zeu::conf_mgmnt {
namespace {

TEST(WideText, Utf8ToUtf16AndBack) {
  struct Case {
    const char* label;
    std::string narrow;
    std::u16string wide;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii path", "/run/oxa/proxy.sock", u"/run/oxa/proxy.sock"},
      {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  // Each valid case is checked in both directions, so every pair must round-trip exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_wide(c.narrow), c.wide);
    EXPECT_EQ(to_narrow(c.wide), c.narrow);
  }
}

TEST(WideText, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    const char* label;
    std::string narrow;
    std::u16string wide;
  };
  const Case cases[] = {
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"cut sequence at the end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead byte", "\xFF", u"\uFFFD"},
  };
  // The expected strings have one U+FFFD per offending byte: a cut three-byte tail of two bytes
  // gives two, and an encoded surrogate gives three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_wide(c.narrow), c.wide);
  }
  // Narrowing is checked only with a lone high surrogate 0xD800, which must come out as the
  // three-byte UTF-8 form of U+FFFD.
  EXPECT_EQ(to_narrow(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vlt::zeu::conf_mgmnt
