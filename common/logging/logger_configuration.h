// The logging settings record: filled from the `logger` section of the configuration and read by
// the logger registry's configure. Plain data; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vlt::zeu::conf_mgmnt {

enum class SinkType : int32_t { file = 0, console = 1, syslog = 2 };

// Configuration level numbers (the facade numbers its levels the other way round).
enum class LogLevel : int32_t { ERROR = 0, WARNING = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

struct FileRotation {
  uint32_t rotate_on_size_gt = 0;
  uint32_t max_files_to_retain = 0;
};

struct LoggerConfiguration {
  SinkType sink_type = SinkType::console;
  std::u16string file_sink_path;
  LogLevel default_log_level = LogLevel::INFO;
  std::map<std::string, LogLevel> logger_levels;
  std::optional<FileRotation> file_rotation;
  int32_t max_error_count = 1;
  int32_t max_warning_count = -1;
};

}  // namespace vlt::zeu::conf_mgmnt
