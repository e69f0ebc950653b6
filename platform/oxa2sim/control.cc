/*
 * Serves a line-based control protocol on a Unix stream socket for changing simulated chips from
 * outside. Each line "chip <i> <verb> [args]" is parsed into a Command, run against that chip, and
 * answered with one line: "ok", an "err ..." message, or the stats as JSON. ControlServer::start
 * binds and listens, then one thread runs loop, which polls a stop eventfd, the listening socket
 * and every accepted client. Only peers with the server's effective user are kept, and each
 * connection buffers its unfinished line until a newline arrives.
 */
#include "platform/oxa2sim/control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "common/logging/thread_name.h"
#include "platform/oxa2sim/blocks.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// The faults a command may arm (faults.h and the blocks that consult them).
constexpr const char* kArmable[] = {
    "hif.drop",      "hif.status",     "hif.delay",       "hif.wrong_id",      "hif.duplicate",
    "hif.stall",     "mcp.silent",     "mcp.status",      "dma.error",         "dma.stuck",
    "ddr.broken",    "ddr.train_fail", "ddr.phy_fc",      "ddr.no_dfi",        "tse.no_done",
    "tse.not_ready", "log.commit",     "bar.unreachable", "config.short_read", "mem.corrupt"};

// The largest range "mem.corrupt" may spoil: the flip copies it through host memory.
constexpr uint64_t kMaxCorruptLength = 1ull << 28;
// A command line longer than this ends the connection.
constexpr size_t kMaxLine = 4096;

// Parses in base 0: "0x10" gives 16, "010" gives 8 and "12" gives 12. A leading sign is refused
// first because strtoull would accept "-1" and wrap it to the largest value.
std::optional<uint64_t> number(const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    return std::nullopt;
  }
  // Cleared so an overflow such as "0x10000000000000000" shows as ERANGE. Trailing text such as
  // "12abc" leaves end short of the terminator and is refused.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    return std::nullopt;
  }
  return v;
}

struct Command {
  // Shared ownership keeps the chip alive while the command runs.
  std::shared_ptr<Chip> chip;
  std::string verb;
  std::vector<std::string> args;
  FaultArming arming;  // count and code; args filled from the positional arguments
};

// Returns an empty string on success, else a message. For "chip 0 hif.stall 6 count=2 code=7" it
// yields verb hif.stall, args {"6"}, count 2 and code 7.
std::string parse(const std::string& line, const std::vector<std::shared_ptr<Chip>>& chips,
                  Command* cmd) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  if (words.size() < 3 || words[0] != "chip") {
    return "usage: chip <i> <verb> [args]";
  }
  const auto index = number(words[1]);
  // The index must be below the number of chips, so "chip 2" with two chips is refused.
  if (!index || *index >= chips.size()) {
    return "no chip " + words[1];
  }
  cmd->chip = chips[static_cast<size_t>(*index)];
  cmd->verb = words[2];
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string& w = words[i];
    // rfind at position 0 tests for a prefix. A repeated count= or code= overwrites the earlier
    // one.
    const bool is_count = w.rfind("count=", 0) == 0;
    if (is_count || w.rfind("code=", 0) == 0) {
      const auto v = number(w.substr(w.find('=') + 1));
      // Codes must fit 32 bits; the count has no bound beyond number's.
      if (!v || (!is_count && *v > UINT32_MAX)) {
        return "bad value in " + w;
      }
      if (is_count) {
        cmd->arming.count = *v;
      } else {
        cmd->arming.code = static_cast<uint32_t>(*v);
      }
    } else {
      cmd->args.push_back(w);
    }
  }
  return {};
}

// The positional arguments as numbers; false when one is not a number or their count is outside
// [min, max].
bool numbers(const Command& cmd, size_t min, size_t max, std::vector<uint64_t>* out) {
  if (cmd.args.size() < min || cmd.args.size() > max) {
    return false;
  }
  for (const std::string& a : cmd.args) {
    const auto v = number(a);
    if (!v) {
      return false;
    }
    // out is appended to, not cleared, and may hold a partial result when false is returned.
    out->push_back(*v);
  }
  return true;
}

// Dispatches on the verb and argument count. A known verb whose arguments are missing, out of
// range or not numbers falls through to the final branch: "temp_code 0x400" answers "err unknown
// verb or bad arguments: temp_code".
std::string run(Command& cmd) {
  Chip& chip = *cmd.chip;
  ChipBlocks& blocks = chip.blocks();
  const std::string& verb = cmd.verb;
  std::vector<uint64_t> v;
  // Narrows to 32 bits; each branch checks its range before using this.
  auto u32 = [&v](size_t i) { return static_cast<uint32_t>(v[i]); };
  // The only verb that answers with data instead of "ok".
  if (verb == "stats" && cmd.args.empty()) {
    return stats_json(chip.stats());
  }
  if (verb == "power_loss" && cmd.args.empty()) {
    chip.power_loss();
  } else if (verb == "clear" && cmd.args.empty()) {
    chip.faults().clear();
  } else if (verb == "disarm" && cmd.args.size() == 1) {
    chip.faults().disarm(cmd.args[0]);
  } else if (verb == "temp_code" && numbers(cmd, 1, 1, &v) && v[0] <= 0x3FF) {
    blocks.set_temperature_code(u32(0));
  } else if (verb == "temp_c" && cmd.args.size() == 1) {
    char* end = nullptr;
    const double c = std::strtod(cmd.args[0].c_str(), &end);
    // Refuses an empty argument or trailing text, so "45.5" passes and "45C" does not.
    if (*end != '\0' || end == cmd.args[0].c_str()) {
      return "err bad temperature";
    }
    blocks.set_temperature(c);
  } else if (verb == "thermal_level" && cmd.args.size() == 1 && cmd.args[0] == "auto") {
    blocks.set_thermal_level(std::nullopt);
  } else if (verb == "thermal_level" && numbers(cmd, 1, 1, &v) && v[0] <= 0xF) {
    blocks.set_thermal_level(u32(0));
  } else if (verb == "latency_us" && numbers(cmd, 1, 1, &v) && v[0] <= UINT32_MAX) {
    blocks.set_latency(std::chrono::microseconds(v[0]));
  } else if (verb == "boot_status" && numbers(cmd, 1, 1, &v) && v[0] <= UINT32_MAX) {
    blocks.set_boot_status(u32(0));
  } else if (verb == "fw_version" && numbers(cmd, 1, 1, &v) && v[0] <= UINT32_MAX) {
    blocks.set_fw_version(u32(0));
  } else if (verb == "sanity" && numbers(cmd, 1, 1, &v) && v[0] <= UINT32_MAX) {
    blocks.set_sanity(u32(0));
  } else if (verb == "aer.inject" && (numbers(cmd, 2, 2, &v) || numbers(cmd, 6, 6, &v))) {
    // With only the two status words, the four header-log words are padded with zeros.
    v.resize(6);
    chip.inject_aer(u32(0), u32(1), {u32(2), u32(3), u32(4), u32(5)});
  } else if (verb == "log.emit" && numbers(cmd, 2, 2, &v)) {
    blocks.emit_log(u32(0), u32(1));
  } else if (verb == "watch" && cmd.args.size() >= 3) {
    const auto addr = number(cmd.args[0]);
    const auto value = number(cmd.args[1]);
    std::function<void()> action;
    if (cmd.args[2] == "power_loss" && cmd.args.size() == 3) {
      action = [&chip] { chip.power_loss(); };
    } else if (cmd.args[2] == "write" && cmd.args.size() == 5) {
      const auto to = number(cmd.args[3]);
      const auto word = number(cmd.args[4]);
      if (!to || !word || *word > UINT32_MAX) {
        return "err bad write action";
      }
      action = [&chip, to = *to, word = static_cast<uint32_t>(*word)] { chip.write32(to, word); };
    } else {
      return "err watch <addr> <value> power_loss | write <addr> <value>";
    }
    // blocks.watch may also refuse an address, such as the identification register 0x10006088, and
    // that ends here as well.
    if (!addr || !value || *value > UINT32_MAX ||
        !blocks.watch(*addr, static_cast<uint32_t>(*value), std::move(action))) {
      return "err cannot watch " + cmd.args[0];
    }
  } else if (verb == "unwatch" && numbers(cmd, 1, 1, &v)) {
    blocks.unwatch(v[0]);
  } else if (std::find_if(std::begin(kArmable), std::end(kArmable),
                          [&](const char* n) { return verb == n; }) != std::end(kArmable)) {
    if (!numbers(cmd, 0, 8, &v)) {
      return "err arguments of " + verb + " must be numbers";
    }
    // mem.corrupt needs exactly an address and a length from 1 to kMaxCorruptLength (2^28 bytes).
    if (verb == "mem.corrupt" && (v.size() != 2 || v[1] == 0 || v[1] > kMaxCorruptLength)) {
      return "err mem.corrupt <addr> <length up to 256 MiB>";
    }
    cmd.arming.args = v;
    chip.faults().arm(verb, cmd.arming);
  } else {
    return "err unknown verb or bad arguments: " + verb;
  }
  return "ok";
}

}  // namespace

std::string stats_json(const Stats& s) {
  nlohmann::json j = {
      {"bar_reads", s.bar_reads},
      {"bar_writes", s.bar_writes},
      {"unmapped_bar", s.unmapped_bar},
      {"unmapped_chip", s.unmapped_chip},
      {"partial_register", s.partial_register},
      {"spi_unaligned", s.spi_unaligned},
      {"config_reads", s.config_reads},
      {"config_writes", s.config_writes},
      {"dma_transfers", s.dma_transfers},
      {"dma_errors", s.dma_errors},
      {"hif_overflow", s.hif_overflow},
      {"hif_underflow", s.hif_underflow},
      {"hif_requests", s.hif_requests},
      {"ipcu_overflow", s.ipcu_overflow},
      {"ipcu_underflow", s.ipcu_underflow},
      {"tse_descriptors", s.tse_descriptors},
      {"tse_bad_type", s.tse_bad_type},
      {"tse_bad_shape", s.tse_bad_shape},
      {"log_messages", s.log_messages},
      {"soft_position", s.soft_position},
      {"soft_host_rows", s.soft_host_rows},
      {"soft_kv_fill", s.soft_kv_fill},
      {"errors", s.errors()},
  };
  // Each request code becomes a lowercase hex key, so code 529 is listed under "0x211".
  nlohmann::json codes = nlohmann::json::object();
  for (const auto& [code, n] : s.requests_by_code) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%x", code);
    codes[key] = n;
  }
  j["requests_by_code"] = codes;
  return j.dump();
}

std::string run_control_command(const std::string& line,
                                const std::vector<std::shared_ptr<Chip>>& chips) {
  Command cmd;
  // Parse errors get the "err " prefix here; run's own messages already carry it.
  if (std::string error = parse(line, chips, &cmd); !error.empty()) {
    return "err " + error;
  }
  return run(cmd);
}

std::unique_ptr<ControlServer> ControlServer::start(const std::string& path,
                                                    std::vector<std::shared_ptr<Chip>> chips,
                                                    std::string* error) {
  sockaddr_un addr{};
  // The path must be shorter than sun_path, so the zeroed addr keeps a terminating NUL after the
  // memcpy.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "the socket path is empty or too long";
    return nullptr;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path counts as not a socket and is
  // refused.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return nullptr;
    }
    unlink(path.c_str());  // a socket left by an earlier run
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // chmod follows bind; a peer that connects in between is still checked for its user.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  // The destructor writes this to wake the poll in loop and end it.
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    close(fd);
    // The socket is already bound, so its path is removed along with it.
    unlink(path.c_str());
    return nullptr;
  }
  std::unique_ptr<ControlServer> server(new ControlServer(path, fd, stop, std::move(chips)));
  // Started only once the server object exists; the destructor joins it before any member is
  // destroyed.
  server->thread_ = std::thread([s = server.get()] { s->loop(); });
  return server;
}

ControlServer::ControlServer(std::string path, int listen_fd, int stop_fd,
                             std::vector<std::shared_ptr<Chip>> chips)
    : path_(std::move(path)), listen_fd_(listen_fd), stop_fd_(stop_fd), chips_(std::move(chips)) {}

ControlServer::~ControlServer() {
  const uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // loop exits on any event on the stop descriptor. Joining before closing keeps both descriptors
  // open until the thread is done with them.
  if (thread_.joinable()) {
    thread_.join();
  }
  close(listen_fd_);
  close(stop_fd_);
  unlink(path_.c_str());
}

void ControlServer::loop() {
  logger::set_thread_name("oxa2sim-control");
  std::map<int, std::string> clients;  // connection -> bytes of its unfinished line
  for (;;) {
    // Rebuilt on every pass: index 0 is the stop eventfd, 1 the listener, and 2 onward the clients
    // in key order.
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) {
      fds.push_back({fd, POLLIN, 0});
    }
    // Waits with no time-out. An interrupted poll retries; any other failure leaves the loop and
    // closes all clients.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Checked before the listener and clients, so a stop ends the loop even with input waiting.
    if (fds[0].revents != 0) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ucred peer{};
      socklen_t len = sizeof peer;
      if (c >= 0) {
        // A peer with another effective user, or whose credentials cannot be read, is closed at
        // once. A kept one starts with an empty pending line and is polled from the next pass.
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid()) {
          clients[c];
        } else {
          close(c);
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const int fd = fds[i].fd;
      std::string& pending = clients[fd];
      char buf[1024];
      // A result of zero (end of stream) or less (an error) leaves keep false, and the connection
      // is closed below.
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      bool keep = n > 0;
      if (keep) {
        pending.append(buf, static_cast<size_t>(n));
      }
      // Runs each complete line in order. A failed or short send stops further lines and drops the
      // connection.
      for (size_t end = pending.find('\n'); keep && end != std::string::npos;
           end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // Strips a carriage return so lines ending in "\r\n" also work.
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        const std::string answer = run_control_command(line, chips_) + "\n";
        keep = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(answer.size());
      }
      // What remains has no newline; more than kMaxLine such bytes ends the connection.
      if (pending.size() > kMaxLine) {
        keep = false;
      }
      if (!keep) {
        close(fd);
        clients.erase(fd);
      }
    }
  }
  // Reached on a stop or a poll failure. The listening and stop descriptors are left for the
  // destructor to close.
  for (const auto& [fd, pending] : clients) {
    close(fd);
  }
}

}  // namespace vlt::zeu::platform::oxa2sim
