// Helpers of the service program's tests: configurations made from the shipped one, log files read
// back, and conditions waited for with a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A TCP port on the loopback address that nothing listens on right now, for a service started
// later to bind. Taken below the range the kernel hands out for bind(0) and outgoing connections
// (ip_local_port_range) where there is room: a port of that range may be given to another process
// (the tests run in parallel) before the service binds it, which then runs without it while the
// test's connects reach that process. 0 when none was found.
inline uint16_t free_port() {
  const auto bind_loopback = [](uint16_t port) -> uint16_t {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    uint16_t bound = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      bound = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return bound;
  };
  unsigned kernel_low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> kernel_low;
  constexpr unsigned kLowest = 10000;
  if (kernel_low < kLowest + 1000 || kernel_low > 65535) {
    return bind_loopback(0);  // no room below the range: the kernel's pick
  }
  // Processes that pick at once start at different ports.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int tries = 0; tries < 1000; ++tries) {
    if (const uint16_t port =
            bind_loopback(static_cast<uint16_t>(kLowest + next++ % (kernel_low - kLowest)))) {
      return port;
    }
  }
  return 0;
}

// `config` (from make_config) with its listener keys replaced by `lines`.
inline std::string with_listeners(std::string config, const std::string& lines) {
  const auto from = config.find("  interface_socket_file:");
  const auto to = config.find("  # Time-outs");
  config.replace(from, to - from, lines);
  return config;
}

inline std::string listeners(const std::vector<std::string>& socket_files,
                      const std::vector<std::pair<std::string, uint16_t>>& tcp) {
  std::string lines;
  if (!socket_files.empty()) {
    lines += "  interface_socket_file:\n";
    for (const auto& file : socket_files) {
      lines += "    - " + file + "\n";
    }
  }
  if (!tcp.empty()) {
    lines += "  interface_ip_address:\n";
    for (const auto& [address, port] : tcp) {
      lines += "    - " + address + "\n";
    }
    lines += "  interface_port:\n";
    for (const auto& [address, port] : tcp) {
      lines += "    - " + std::to_string(port) + "\n";
    }
  }
  return lines + "\n";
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

// How often `part` occurs in `text` from `from` on.
inline std::size_t occurrences(const std::string& text, const std::string& part,
                               std::size_t from = 0) {
  std::size_t n = 0;
  for (auto at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace vlt::zeu::proxy::testing
