/*
 * Helpers behind the tests' log capture. A capture makes a fresh temporary directory, resets the
 * logger registry and configures it with a file sink there. contents() then flushes the registry
 * and reads that file, and texts() splits it at "\r\n" and cuts the stamp off each line.
 */
#include "common/logging/log_capture.h"

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "common/logging/logger_factory.h"

namespace vlt::zeu::logger::testing {

std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the trailing six X's in place with a unique suffix and creates the directory
  // with owner-only rights.
  std::string tmpl = (std::filesystem::temp_directory_path() / "oxa_test_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return tmpl;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Only "\r\n" ends a line, so a bare "\n" stays inside it; "a\r\nb\r\n" gives "a" and "b", and
    // the loop stops before an empty last piece.
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string read_text(const std::filesystem::path& path) {
  // Up to the size the file has now: a file that is appended to meanwhile (the service's log
  // while its clients go on) would otherwise keep the read going for as long as the writers
  // outpace it, which a busy machine makes for ever.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Opening at the end makes tellg the size at open; a failed open gives 0 and so "".
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  if (size <= 0 || !in.seekg(0)) {
    return {};
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), size);
  // gcount trims the text when the file shrank between sizing and reading.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool strip_stamp(const std::string& line, std::string& rest) {
  // A bracket, one level letter, eight digits, three two-digit groups and six digits, then a
  // space; texts() keeps a line whole when this does not match at its start.
  static const std::regex kStamp(R"(^\[[TDIWEC]:\d{8}:\d{2}:\d{2}:\d{2}:\d{6}\] )");
  std::smatch m;
  if (!std::regex_search(line, m, kStamp)) {
    return false;
  }
  rest = line.substr(static_cast<size_t>(m.length(0)));
  return true;
}

conf_mgmnt::LoggerConfiguration capture_config(conf_mgmnt::LogLevel level) {
  conf_mgmnt::LoggerConfiguration config;
  config.default_log_level = level;
  // Setting both counts to -1 is how a capture applies neither limit.
  config.max_error_count = -1;
  config.max_warning_count = -1;
  return config;
}

LogFileCapture::LogFileCapture() : LogFileCapture(capture_config()) {}

LogFileCapture::LogFileCapture(conf_mgmnt::LoggerConfiguration config)
    : dir_(make_temp_dir()), file_(dir_ / "log.txt") {
  auto& factory = LoggerFactory::instance();
  // Resetting first keeps an earlier configuration from carrying into this capture.
  factory.reset_for_testing();
  config.sink_type = conf_mgmnt::SinkType::file;
  config.file_sink_path = file_.u16string();
  auto shared = std::make_shared<conf_mgmnt::LoggerConfiguration>(std::move(config));
  // A nonzero result is a failure; throwing stops a test from reading a log that is never written.
  if (factory.configure(shared) != 0) {
    throw std::runtime_error("log capture: configure failed");
  }
}

LogFileCapture::~LogFileCapture() {
  // Resetting before removal sends logging back to standard output, so nothing writes into the
  // deleted file.
  LoggerFactory::instance().reset_for_testing();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string LogFileCapture::contents() const {
  // Flushing first puts buffered lines into the file before it is read.
  LoggerFactory::instance().flush();
  return read_text(file_);
}

std::vector<std::string> LogFileCapture::texts() const {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(contents())) {
    std::string rest;
    out.push_back(strip_stamp(line, rest) ? rest : line);
  }
  return out;
}

}  // namespace vlt::zeu::logger::testing
