// Helpers of the service program's tests: configurations made from the shipped one, log files read
// back, and conditions waited for with a time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vlt::zeu::proxy::testing {

// The shipped configuration with its logger section replaced by `logger_section`, `proxy_lines`
// (each indented by two spaces) added at the top of the proxy section, and the firmware directory
// (which must exist) set to `firmware_dir`.
inline std::string make_config(const std::string& logger_section, const std::string& proxy_lines,
                               const std::filesystem::path& firmware_dir) {
  std::ifstream in(OXA_SHIPPED_PROXY_CONFIG);
  std::stringstream text;
  text << in.rdbuf();
  std::string config = text.str();
  config = config.substr(0, config.find("\nlogger:") + 1);
  const auto at = config.find("proxy:\n") + 7;
  config.insert(at, proxy_lines);
  const std::string key = "dm_firmware_path: ";
  const auto path_at = config.find(key) + key.size();
  config.replace(path_at, config.find('\n', path_at) - path_at, firmware_dir.string());
  return config + logger_section;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Polls `condition` every few milliseconds until it holds or `timeout` passed.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Positions of `texts` in `log`, checked to rise: every text found after the one before it.
inline bool in_order(const std::string& log, const std::vector<std::string>& texts,
                     std::string* missing) {
  size_t at = 0;
  for (const auto& text : texts) {
    const auto found = log.find(text, at);
    if (found == std::string::npos) {
      *missing = text;
      return false;
    }
    at = found + text.size();
  }
  return true;
}

}  // namespace vlt::zeu::proxy::testing
