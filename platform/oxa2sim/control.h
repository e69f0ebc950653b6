// The text control channel of the simulated chips (OXA2SIM_CONTROL = path of a Unix socket), for
// tests that run the service as a child process. One command per line, one answer line each:
//   chip <i> <verb> [args] [count=<n>] [code=<n>]
// answered "ok", "err <text>", or for "stats" one JSON object of every counter. Numbers are
// decimal or 0x-hexadecimal. Verbs:
//   stats | power_loss | clear | disarm <name>
//   temp_code <code> | temp_c <celsius> | thermal_level <level>|auto | latency_us <us>
//   boot_status <v> | fw_version <v> | sanity <v>
//   aer.inject <uncor> <cor> [<h0> <h1> <h2> <h3>] | log.emit <proc> <n>
//   watch <addr> <value> power_loss | watch <addr> <value> write <addr2> <value2> | unwatch <addr>
//   <fault name> [args]: arms the fault (faults.h), e.g. "chip 0 hif.drop count=2 code=0x102",
//     "chip 0 mem.corrupt 0x90000100 16 count=1"
// Whoever can reach the socket can inject faults: it is made mode 0600, only the process's own
// user is served, and a path that exists and is not a socket is refused.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/stats.h"

namespace vlt::zeu::platform::oxa2sim {

inline constexpr char kControlVariable[] = "OXA2SIM_CONTROL";

// Every counter of `stats` as one line of JSON (request counts by code under "requests_by_code",
// keys in hexadecimal), with "errors" their sum of error counters.
[[nodiscard]] std::string stats_json(const Stats& stats);

// Carries out one command line on `chips` and gives the answer (without line end). Thread-safe
// as far as the chips are.
[[nodiscard]] std::string run_control_command(const std::string& line,
                                              const std::vector<std::shared_ptr<Chip>>& chips);

class ControlServer {
 public:
  // Listens at `path` on a thread of its own. Null with `*error` set when the path cannot be used.
  static std::unique_ptr<ControlServer> start(const std::string& path,
                                              std::vector<std::shared_ptr<Chip>> chips,
                                              std::string* error);
  // Stops the thread, closes every connection and removes the socket file.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer(std::string path, int listen_fd, int stop_fd,
                std::vector<std::shared_ptr<Chip>> chips);
  void loop();

  const std::string path_;
  const int listen_fd_;
  const int stop_fd_;
  const std::vector<std::shared_ptr<Chip>> chips_;
  std::thread thread_;
};

}  // namespace vlt::zeu::platform::oxa2sim
