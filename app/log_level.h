// Names of the configuration's log levels, as the logger section and the log-level option write
// them. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "common/logging/logger_configuration.h"

namespace vlt::zeu::common::app1 {

// "ERROR", "WARNING", "INFO", "DEBUG" or "TRACE", compared exactly (case and length); any other
// text gives no value.
std::optional<conf_mgmnt::LogLevel> parse_log_level(const std::string& text);

}  // namespace vlt::zeu::common::app1
