/*
 * Checks printable against a table of input and expected output. It covers escaping of control
 * characters with doubled backslashes, and the cut of long texts at kPrintableBytes followed by
 * their whole size. It also covers that the cut never splits an escape or a UTF-8 character, yet
 * keeps an escape or character that ends before stray continuation bytes.
 */
#include "common/logging/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace vlt::zeu::logger {
namespace {

// Control characters escaped, and a text whose printed form passes kPrintableBytes cut at a whole
// character and followed by its whole size.
TEST(Printable, EscapesControlsAndCutsLongTextsAtAWholeCharacter) {
  static_assert(kPrintableBytes == 256);
  const std::string a255(255, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string printed;
  };
  // For example, 255 'a' plus "\xc3\xa9": the lead byte still fits as byte 256 and the
  // continuation byte would pass the limit. The cut then drops the lead byte again, leaving 255
  // 'a' and "... (257 bytes)".
  const Case cases[] = {
      {"plain text stays", "/models/llm.bin", "/models/llm.bin"},
      {"controls and backslashes escaped", "a\nb\rc\td\\e\x01\x7f", "a\\nb\\rc\\td\\\\e\\x01\\x7f"},
      {"the longest text stays whole", std::string(256, 'p'), std::string(256, 'p')},
      {"one byte more is cut", std::string(257, 'p'), std::string(256, 'p') + "... (257 bytes)"},
      {"a megabyte is cut", std::string(1 << 20, 'p'),
       std::string(256, 'p') + "... (1048576 bytes)"},
      {"an escape is never split", a255 + "\n", a255 + "... (256 bytes)"},
      {"nor a four-byte escape", std::string(253, 'a') + "\x02",
       std::string(253, 'a') + "... (254 bytes)"},
      {"an escape that fits is kept", std::string(252, 'a') + "\x02" + "b",
       std::string(252, 'a') + "\\x02... (254 bytes)"},
      {"a UTF-8 character is never split", a255 + "\xc3\xa9", a255 + "... (257 bytes)"},
      {"nor a three-byte one", std::string(254, 'a') + "\xe2\x82\xac",
       std::string(254, 'a') + "... (257 bytes)"},
      {"a UTF-8 character that fits is kept", std::string(254, 'a') + "\xc3\xa9" + "b",
       std::string(254, 'a') + "\xc3\xa9... (257 bytes)"},
      // Invalid UTF-8 (continuation bytes with no lead) right after an escape at the cut.
      {"an escape before invalid UTF-8 at the cut stays whole", std::string(254, 'a') + "\\\x80",
       std::string(254, 'a') + "\\\\... (256 bytes)"},
      {"so does a four-byte one", std::string(252, 'a') + "\x01\x80\x80",
       std::string(252, 'a') + "\\x01... (255 bytes)"},
      {"and a newline's", std::string(254, 'a') + "\n\x80\x80\x80",
       std::string(254, 'a') + "\\n... (258 bytes)"},
      {"and a whole character's", std::string(254, 'a') + "\xc3\xa9\x80",
       std::string(254, 'a') + "\xc3\xa9... (257 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.text), c.printed);
  }
}

}  // namespace
}  // namespace vlt::zeu::logger
