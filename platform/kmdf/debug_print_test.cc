/*
 * Checks the driver-style formatter on the forms the driver uses, the bounded formatter's cutting
 * and size checks, and delivery of lines to a captured sink and to a logger.
 */
#include "platform/kmdf/debug_print.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/utils/log_capture_test_util.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// Builds the typed argument array the way DbgPrint does and returns the unbounded text.
template <typename... Args>
std::string fmt(const char* format, const Args&... args) {
  const std::array<DebugArg, sizeof...(Args)> list{DebugArg(args)...};
  return format_debug_text(format, list);
}

// Records lines for its lifetime; the destructor restores standard error so later tests see no
// sink.
class CaptureSink {
 public:
  CaptureSink() {
    set_debug_print_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CaptureSink() { set_debug_print_sink(nullptr); }
  std::vector<std::string> lines;
};

TEST(DebugPrintTest, FormsOfTheDriverSide) {
  const char text[8] = "abc";
  struct Case {
    std::string got;
    std::string want;
  };
  // Edge rows: %hd keeps 16 bits of 70000 (4464), %X keeps 32 bits of 0x100000002, a second %d
  // with one argument prints (missing), and %p accepts an integer as well as a pointer.
  const Case cases[] = {
      {fmt("%d", -5), "-5"},
      {fmt("0x%08X", STATUS_UNSUCCESSFUL), "0xC0000001"},
      {fmt("Failed %!STATUS!", STATUS_INVALID_BUFFER_SIZE), "Failed 0xC0000206"},
      {fmt("%I64X", 0x1122334455667788ull), "1122334455667788"},
      {fmt("0x%08I64X", 0xD0000000ull), "0xD0000000"},
      {fmt("%I64d", int64_t{-4194304}), "-4194304"},
      {fmt("%zu", size_t{256}), "256"},
      {fmt("Buffer size: %z is not", size_t{6}), "Buffer size: 6 is not"},
      {fmt("%p", reinterpret_cast<void*>(0x1000)), "0000000000001000"},
      {fmt("LA: 0x%p", uint64_t{0x100000000}), "LA: 0x0000000100000000"},
      {fmt("%s|%s", text, "lit"), "abc|lit"},
      {fmt("%04X", 0xAC6u), "0AC6"},
      {fmt("%X", uint64_t{0x100000002}), "2"},
      {fmt("%llX", uint64_t{0x100000002}), "100000002"},
      {fmt("%hd", 70000), "4464"},
      {fmt("%c%c", 'o', 'k'), "ok"},
      {fmt("100%%"), "100%"},
      {fmt("%d and %d", 1), "1 and (missing)"},
      {fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
      {fmt("%5d|%-3u|", 42, 7u), "   42|7  |"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DebugPrintTest, BoundedFormatterCutsAndReports) {
  char buf[8];
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%d", 1234567), STATUS_SUCCESS);
  EXPECT_STREQ(buf, "1234567");
  // Eight digits need nine bytes with the terminator, so the text is cut to seven and the overflow
  // is reported.
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%d", 12345678), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(buf, "1234567");
  std::strcpy(buf, "junk");
  // A size above 0x7FFFFFFF is refused and the first byte cleared; a size of 0 leaves the buffer
  // untouched.
  EXPECT_EQ(RtlStringCbPrintfA(buf, size_t{0x80000000}, "%d", 1), STATUS_INVALID_PARAMETER);
  EXPECT_STREQ(buf, "");
  std::strcpy(buf, "junk");
  EXPECT_EQ(RtlStringCbPrintfA(buf, 0, "%d", 1), STATUS_INVALID_PARAMETER);
  EXPECT_STREQ(buf, "junk");
}

TEST(DebugPrintTest, LinesGoToTheSinkWithoutTheirNewlineAndAreBounded) {
  CaptureSink sink;
  DbgPrint("[INF][OxaLink-%s:%s:%d]hello\n", "1.0.6.5", "fn", 12);
  DbgPrint("%s\n", std::string(600, 'x').c_str());
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "[INF][OxaLink-1.0.6.5:fn:12]hello");
  // The 600 characters plus newline are cut to 512 before the newline is looked at, so no newline
  // remains to remove.
  EXPECT_EQ(sink.lines[1], std::string(512, 'x'));
}

TEST(DebugPrintTest, LoggerSinkPicksTheLevelFromTheTag) {
  utils::testing::CapturingLogger capture;
  // The no-op deleter leaves the logger owned by capture.
  debug_print_to_logger(std::shared_ptr<logger::LoggerFacade>(&capture.log, [](auto*) {}));
  DbgPrint("[ERR][OxaLink-%s:%s:%d]bad\n", "v", "f", 1);
  DbgPrint("[INF][OxaLink-%s:%s:%d]good\n", "v", "f", 2);
  // Reset here so the logger sink does not outlive capture.
  set_debug_print_sink(nullptr);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].level, logger::kError);
  EXPECT_EQ(capture.lines()[0].text, "[ERR][OxaLink-v:f:1]bad");
  EXPECT_EQ(capture.lines()[1].level, logger::kInfo);
}

}  // namespace
}  // namespace vlt::zeu::platform::kmdf
