/*
 * Checks parse_log_level against a table: each of the five upper-case names gives its level, while
 * lower-case, mixed-case, padded, shortened, unknown and empty text give no value.
 */
#include "app/log_level.h"

#include <gtest/gtest.h>

namespace vlt::zeu::common::app1 {
namespace {

using conf_mgmnt::LogLevel;

TEST(ParseLogLevel, OnlyExactUpperCaseNamesAreLevels) {
  struct Case {
    const char* text;
    std::optional<LogLevel> want;
  };
  const Case cases[] = {
      {"ERROR", LogLevel::ERROR}, {"WARNING", LogLevel::WARNING}, {"INFO", LogLevel::INFO},
      {"DEBUG", LogLevel::DEBUG}, {"TRACE", LogLevel::TRACE},     {"info", std::nullopt},
      {"INFO ", std::nullopt},    {" INFO", std::nullopt},        {"Info", std::nullopt},
      {"WARN", std::nullopt},     {"CRITICAL", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT_EQ, so the trace names the text of the case that failed.
    SCOPED_TRACE(std::string("text=\"") + c.text + "\"");
    EXPECT_EQ(parse_log_level(c.text), c.want);
  }
}

}  // namespace
}  // namespace vlt::zeu::common::app1
