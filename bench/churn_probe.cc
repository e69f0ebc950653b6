// One local user's churn of connections to a running OxaProxyService's socket file, and what
// another local user's new connections get meanwhile. scripts/churn starts the service program (and
// busy loops beside it) and runs this probe against it as root.
//
//   churn_probe <socket file> [seconds=10] [threads=8] [sent=0]
//
// First `seconds` / 2 s without a churn, then `seconds` s in which `threads` threads of uid nobody
// connect to the socket file and close at once, as fast as they can (after sending `sent` bytes of
// a request's header on each: a connection that sent something is not one the service can tell
// has gone before it looked). In both, uid daemon makes a
// new connection every 100 ms (or right after the last one when it took longer), sends a 1 KiB
// echo on it and reads the answer: the time from the connect to the echo's end is told as median,
// 90th percentile and worst, with how many were made. Meanwhile the socket file's listening queue
// is sampled every 50 ms (ss). Each line starts with the seconds since the probe started. Exit
// status 0 when every echo beside the churn was answered, their median within 0.1 s and the worst
// within 1 s; 1 when not; 2 on a usage or set-up error.
#include <fcntl.h>
#include <grp.h>
#include <oxa/zq_status.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/probe_lines.h"
#include "bench/socket_io.h"
#include "client_lib/protocol/wire_protocol.h"

namespace {

namespace bench = vlt::zeu::bench;
namespace protocol = vlt::zeu::protocol;
using Clock = std::chrono::steady_clock;
using bench::exit_status;
using bench::say;
using bench::start_as;
using bench::seconds_since;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kDaemon = 1;
constexpr gid_t kDaemonGroup = 1;
constexpr uint64_t kEchoBytes = 1024;

// A connection to the socket file, or -1. A blocking connect to a full queue waits for room (at
// most 10 s: the send time-out).
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  bench::set_timeouts(fd, 10);
  const sockaddr_un address = bench::unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// A new connection and a 1 KiB echo on it; the time from the connect to the answer's end, or a
// negative one when it failed.
double connect_and_echo(const std::string& path) {
  const auto start = Clock::now();
  const int fd = connect_unix(path);
  if (fd < 0) {
    return -1;
  }
  const bool answered = bench::echo_on(fd, kEchoBytes);
  ::close(fd);
  return answered ? seconds_since(start) : -1;
}

// Daemon's connections for `seconds` s, one every 100 ms; says their times under `what`. True
// when every echo was answered, the median within `median` s and the worst within `worst` s.
bool timed_connections(const std::string& path, double seconds, const char* what, double median,
                       double worst) {
  std::vector<double> times;
  int failed = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    const auto next = Clock::now() + std::chrono::milliseconds(100);
    const double took = connect_and_echo(path);
    if (took < 0) {
      ++failed;
    } else {
      times.push_back(took);
    }
    std::this_thread::sleep_until(next);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double share) {
    return times.empty()
               ? -1.0
               : times[std::min(times.size() - 1, static_cast<std::size_t>(share * times.size()))];
  };
  say("daemon, %s: %zu connect-then-echo answered, %d failed: median %.3f s, 90%% %.3f s, worst "
      "%.3f s",
      what, times.size(), failed, at(0.5), at(0.9), times.empty() ? -1.0 : times.back());
  return failed == 0 && !times.empty() && at(0.5) <= median && times.back() <= worst;
}

// The socket file's listening queue as ss tells it (connections waiting, the backlog); -1s when
// it cannot be read.
std::pair<long, long> listen_queue(const std::string& path) {
  const std::string command = "ss -Hxl src '" + path + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    return {-1, -1};
  }
  char netid[32];
  char state[32];
  long queued = -1;
  long backlog = -1;
  if (std::fscanf(out, "%31s %31s %ld %ld", netid, state, &queued, &backlog) != 4) {
    queued = backlog = -1;
  }
  (void)::pclose(out);
  return {queued, backlog};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: churn_probe <socket file> [seconds=10] [threads=8] [sent=0]\n");
    return 2;
  }
  const std::string path = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const auto sent = static_cast<std::size_t>(argc > 4 ? std::atoi(argv[4]) : 0);
  const auto header = protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, 0);
  if (seconds <= 0 || threads <= 0 || sent > sizeof header) {
    std::fprintf(stderr, "churn_probe: bad arguments\n");
    return 2;
  }
  (void)::signal(SIGPIPE, SIG_IGN);
  const auto [idle_queue, backlog] = listen_queue(path);
  say("socket file %s: backlog %ld, %ld waiting", path.c_str(), backlog, idle_queue);

  const pid_t quiet = start_as(kDaemon, kDaemonGroup, [&] {
    return timed_connections(path, seconds / 2, "no churn", 0.1, 1.0) ? 0 : 1;
  });
  const int quiet_status = exit_status(quiet);

  // The churn: nobody's threads connect and close until the pipe's write end goes.
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 2;
  }
  std::fflush(stdout);
  const pid_t churner = start_as(kNobody, kNogroup, [&] {
    ::close(release[1]);
    const auto began = Clock::now();
    std::atomic<bool> go_on{true};
    std::atomic<uint64_t> made{0};
    std::atomic<uint64_t> failed{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < threads; ++t) {
      churn.emplace_back([&] {
        while (go_on.load(std::memory_order_relaxed)) {
          const int fd = connect_unix(path);
          if (fd < 0) {
            failed.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          if (sent > 0) {
            (void)::send(fd, &header, sent, MSG_NOSIGNAL);
          }
          ::close(fd);
          made.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    char byte = 0;
    while (::read(release[0], &byte, 1) > 0) {
    }
    go_on = false;
    for (auto& t : churn) {
      t.join();
    }
    say("nobody: %d threads made %llu connections (%.0f a second, %zu bytes sent on each), %llu "
        "connects failed",
        threads, static_cast<unsigned long long>(made.load()),
        static_cast<double>(made.load()) / seconds_since(began), sent,
        static_cast<unsigned long long>(failed.load()));
    return 0;
  });
  ::close(release[0]);
  const auto churn_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the churn is under way
  std::atomic<bool> sampling{true};
  std::vector<long> depths;
  std::thread sampler([&] {
    while (sampling) {
      const long queued = listen_queue(path).first;
      if (queued >= 0) {
        depths.push_back(queued);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const pid_t measured = start_as(kDaemon, kDaemonGroup, [&] {
    return timed_connections(path, seconds, "beside the churn", 0.1, 1.0) ? 0 : 1;
  });
  const int churn_status = exit_status(measured);
  sampling = false;
  sampler.join();
  ::close(release[1]);
  const double churned = seconds_since(churn_start);
  (void)exit_status(churner);
  std::sort(depths.begin(), depths.end());
  if (!depths.empty()) {
    say("socket file's queue beside the churn (%.1f s, %zu samples): median %ld, most %ld of %ld",
        churned, depths.size(), depths[depths.size() / 2], depths.back(), backlog);
  }
  say("the churn's check %s; without a churn %s", churn_status == 0 ? "passed" : "FAILED",
      quiet_status == 0 ? "passed" : "FAILED");
  return churn_status == 0 && quiet_status == 0 ? 0 : 1;
}
