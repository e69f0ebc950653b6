// Test helper: points the service's logger registry at a log file in a fresh temporary directory
// and reads the written lines back. One capture at a time; not for concurrent construction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/logger_configuration.h"

namespace vlt::zeu::logger::testing {

// A capture's settings: every line from `level` up, neither limit applied.
conf_mgmnt::LoggerConfiguration capture_config(
    conf_mgmnt::LogLevel level = conf_mgmnt::LogLevel::TRACE);

class LogFileCapture {
 public:
  // Resets the registry and configures a plain file sink. Unless `config` says otherwise the
  // default level is TRACE and neither limit applies. Throws when configure fails.
  LogFileCapture();
  explicit LogFileCapture(conf_mgmnt::LoggerConfiguration config);
  // Resets the registry (standard output again) and removes the directory.
  ~LogFileCapture();
  LogFileCapture(const LogFileCapture&) = delete;
  LogFileCapture& operator=(const LogFileCapture&) = delete;

  // Flushes and returns the file's bytes, as far as they reached once flushed: lines written
  // while it reads are left for the next call.
  [[nodiscard]] std::string contents() const;
  // The lines without their "\r\n", each with its stamp "[L:yyyymmdd:hh:mm:ss:uuuuuu] " cut off;
  // a line that does not start with a well-formed stamp is returned whole.
  [[nodiscard]] std::vector<std::string> texts() const;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// A fresh directory under the system's temporary directory; removed by the caller.
std::filesystem::path make_temp_dir();

// Splits `text` at "\r\n" (a trailing empty piece is dropped).
std::vector<std::string> split_lines(const std::string& text);

// The file's bytes as far as it reached when it was opened ("" when it cannot be read) / replaces
// the file with `text`.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Cuts the stamp "[L:yyyymmdd:hh:mm:ss:uuuuuu] " off `line`; false when it has none.
bool strip_stamp(const std::string& line, std::string& rest);

}  // namespace vlt::zeu::logger::testing
