/*
 * Maps a log-level name to its configuration level by searching a fixed five-entry table in order.
 */
#include "app/log_level.h"

#include <array>
#include <utility>

namespace vlt::zeu::common::app1 {

std::optional<conf_mgmnt::LogLevel> parse_log_level(const std::string& text) {
  using conf_mgmnt::LogLevel;
  static constexpr std::array<std::pair<const char*, LogLevel>, 5> kNames{{
      {"ERROR", LogLevel::ERROR},
      {"WARNING", LogLevel::WARNING},
      {"INFO", LogLevel::INFO},
      {"DEBUG", LogLevel::DEBUG},
      {"TRACE", LogLevel::TRACE},
  }};
  for (const auto& [name, level] : kNames) {
    // Comparing std::string with a C string matches the whole text, so "WARN", "Info" or padded
    // text miss.
    if (text == name) {
      return level;
    }
  }
  return std::nullopt;
}

}  // namespace vlt::zeu::common::app1
