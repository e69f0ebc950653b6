// Peers on other hosts flood a running OxaProxyService, and what local users get meanwhile, and
// how long the service's stop takes. scripts/other-hosts makes the two network namespaces (the
// service's, and the peers' joined to it by a veth pair), starts the service program in the first
// and runs this probe there.
//
//   other_hosts_probe <socket file> <port> <service pid> <peers' namespace file> <when>
//                     [addresses=25] [each=130]
//
// From each of `addresses` addresses 10.9.1.1... (in the peers' namespace) `each` connections to
// 10.9.0.1:<port>, each sending the first 64 KiB of an echo frame that announces 512 MiB, held.
// Meanwhile root, daemon and bin each make 100 non-blocking connects to the socket file, all at
// once, and send a 1 KiB echo on each; then root a 64 KiB echo over the socket file and over TCP
// (from the service's namespace). Once the flood is kept, root's 64 KiB echo on a socket-file
// connection it opened before the flood (new ones are refused once the flood fills the whole
// service's bound). Then SIGTERM: `when` is "hold" (the peers hold their connections) or "leave"
// (they close them all just before). Each line starts with the seconds since the probe started;
// the service's threads are sampled throughout (their peak is told beside the host's limits).
// Exit status 0 when every local connect was answered within 1 s, root's echoes within 2 s, the
// service's threads stayed under a quarter of kernel.pid_max and the service ended within 5 s of
// SIGTERM, 1 when not, 2 on a usage or set-up error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <oxa/zq_status.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/probe_lines.h"
#include "bench/socket_io.h"
#include "client_lib/protocol/wire_protocol.h"

namespace {

namespace bench = vlt::zeu::bench;
namespace protocol = vlt::zeu::protocol;
using Clock = std::chrono::steady_clock;
using bench::say;
using bench::echo_on;
using bench::seconds_since;
using bench::set_timeouts;

constexpr uint64_t kKiB = 1024;

sockaddr_in ipv4(const char* text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  (void)::inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

int connect_unix(const std::string& path, int flags) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  const sockaddr_un address = bench::unix_address(path);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  const int error = errno;
  if (fd >= 0) {
    ::close(fd);
  }
  errno = error;
  return -1;
}

// Root's 64 KiB echo over a new connection; its time, or a negative one when it failed.
double timed_echo(bool tcp, const std::string& path, int port) {
  const auto start = Clock::now();
  int fd = -1;
  if (tcp) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = ipv4("10.9.0.1", port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  } else {
    fd = connect_unix(path, 0);
  }
  if (fd < 0) {
    return -1;
  }
  set_timeouts(fd, 10);
  const bool answered = echo_on(fd, 64 * kKiB);
  ::close(fd);
  return answered ? seconds_since(start) : -1;
}

// What a burst of non-blocking connects got: refused at once, answered, the slowest answer.
struct Burst {
  int refused = 0;
  int answered = 0;
  double slowest = 0;
};

// The local users of the bursts: root (this process), daemon and bin.
constexpr std::array<uid_t, 3> kLocalUsers = {0, 1, 2};

// 100 non-blocking connects to the socket file at once, then a 1 KiB echo on each.
Burst local_burst(const std::string& path) {
  Burst burst;
  std::vector<int> fds;
  std::vector<Clock::time_point> starts;
  for (int i = 0; i < 100; ++i) {
    const auto start = Clock::now();
    const int fd = connect_unix(path, SOCK_NONBLOCK);
    if (fd < 0) {
      ++burst.refused;
      continue;
    }
    fds.push_back(fd);
    starts.push_back(start);
  }
  std::vector<std::thread> askers;
  std::atomic<int> ok{0};
  std::vector<double> took(fds.size(), -1);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    askers.emplace_back([&, i] {
      const int flags = ::fcntl(fds[i], F_GETFL);
      (void)::fcntl(fds[i], F_SETFL, flags & ~O_NONBLOCK);
      set_timeouts(fds[i], 5);
      if (echo_on(fds[i], kKiB)) {
        took[i] = seconds_since(starts[i]);
        ++ok;
      }
    });
  }
  for (auto& t : askers) {
    t.join();
  }
  burst.answered = ok;
  for (const double t : took) {
    burst.slowest = std::max(burst.slowest, t);
  }
  for (const int fd : fds) {
    ::close(fd);
  }
  return burst;
}

// Every local user's burst at once: the other users' in child processes of their uid, released
// together with this process's own through a pipe.
Burst local_bursts(const std::string& path) {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    return {100, 0, 0};
  }
  struct Child {
    pid_t pid;
    int result;
  };
  std::vector<Child> children;
  for (const uid_t uid : kLocalUsers) {
    if (uid == ::geteuid()) {
      continue;
    }
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) {
      continue;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(result[0]);
      char byte = 0;
      const bool became = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
      (void)::read(go[0], &byte, 1);  // end of file: released
      const Burst burst = became ? local_burst(path) : Burst{100, 0, 0};
      (void)::write(result[1], &burst, sizeof burst);
      ::_exit(0);
    }
    ::close(result[1]);
    children.push_back({pid, result[0]});
  }
  ::close(go[0]);
  ::close(go[1]);  // releases the children
  Burst all = local_burst(path);
  for (const Child& child : children) {
    Burst burst{100, 0, 0};
    if (::read(child.result, &burst, sizeof burst) != sizeof burst) {
      burst = {100, 0, 0};
    }
    ::close(child.result);
    (void)::waitpid(child.pid, nullptr, 0);
    all.refused += burst.refused;
    all.answered += burst.answered;
    all.slowest = std::max(all.slowest, burst.slowest);
  }
  return all;
}

uint64_t number_in(const std::string& path) {
  std::ifstream file(path);
  uint64_t value = 0;
  return file >> value ? value : 0;
}

// The service's threads now (0 once it is gone).
uint64_t threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::strtoull(line.c_str() + 8, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: other_hosts_probe <socket file> <port> <service pid> <peers' namespace "
                 "file> hold|leave [addresses=25] [each=130]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int port = std::atoi(argv[2]);
  const auto service = static_cast<pid_t>(std::atoi(argv[3]));
  const std::string peers_namespace = argv[4];
  const std::string when = argv[5];
  const int addresses = argc > 6 ? std::atoi(argv[6]) : 25;
  const int each = argc > 7 ? std::atoi(argv[7]) : 130;
  (void)::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, service, 0));
  const int peers_ns = ::open(peers_namespace.c_str(), O_RDONLY | O_CLOEXEC);
  if (pidfd < 0 || peers_ns < 0 || port <= 0 || (when != "hold" && when != "leave")) {
    std::fprintf(stderr, "other_hosts_probe: bad arguments or no such service (%s)\n",
                 std::strerror(errno));
    return 2;
  }
  const uint64_t pid_max = number_in("/proc/sys/kernel/pid_max");
  const uint64_t threads_max = number_in("/proc/sys/kernel/threads-max");
  say("host: kernel.pid_max %llu, kernel.threads-max %llu; the service has %llu threads",
      static_cast<unsigned long long>(pid_max), static_cast<unsigned long long>(threads_max),
      static_cast<unsigned long long>(threads_of(service)));

  // Root's connection from before the flood: asked again once the flood has filled what it may.
  const int held = connect_unix(path, 0);
  if (held >= 0) {
    set_timeouts(held, 10);
  }
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peak_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      const uint64_t now = threads_of(service);
      peak_threads = std::max<uint64_t>(peak_threads, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The flood, from the peers' namespace (a thread's own: its sockets stay there).
  std::vector<int> flood;
  std::atomic<int> flood_made{0};
  std::thread flooder([&] {
    if (::setns(peers_ns, CLONE_NEWNET) != 0) {
      say("flood: cannot enter the peers' namespace: %s", std::strerror(errno));
      return;
    }
    const auto req = protocol::make_request(7, protocol::PROXY_REQ_UTILS_ECHO, uint64_t{512} << 20);
    const std::vector<uint8_t> first(64 * kKiB, bench::kFill);
    const sockaddr_in to = ipv4("10.9.0.1", port);
    for (int a = 1; a <= addresses; ++a) {
      const std::string from = "10.9.1." + std::to_string(a);
      const sockaddr_in local = ipv4(from.c_str(), 0);
      for (int i = 0; i < each; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          continue;
        }
        set_timeouts(fd, 2);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          ::close(fd);
          continue;
        }
        (void)::send(fd, &req, sizeof req, MSG_NOSIGNAL);
        (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        flood.push_back(fd);
        ++flood_made;
      }
    }
  });

  // Once the flood runs: each local user's 100 non-blocking connects at once, with a 1 KiB echo on
  // each.
  while (flood_made < std::min(500, addresses * each / 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Burst burst = local_bursts(path);
  say("local: %d users' 100 non-blocking connects each to the socket file at once: %d refused at "
      "once, %d answered, the slowest in %.3f s",
      static_cast<int>(kLocalUsers.size()), burst.refused, burst.answered, burst.slowest);
  const double unix_echo = timed_echo(false, path, port);
  const double tcp_echo = timed_echo(true, path, port);
  say("root: 64 KiB echo over the socket file in %.3f s, over TCP in %.3f s", unix_echo, tcp_echo);
  flooder.join();
  // Let the service settle on what it keeps: those it refused are closed by now or soon.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int kept = 0;
  for (const int fd : flood) {
    pollfd p{fd, POLLIN, 0};
    uint8_t byte = 0;
    if (!(::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)) {
      ++kept;
    }
  }
  say("flood: %d of %d connections made, %d kept by the service; its threads now %llu, at most "
      "%llu (a quarter of pid_max is %llu)",
      static_cast<int>(flood.size()), addresses * each, kept,
      static_cast<unsigned long long>(threads_of(service)),
      static_cast<unsigned long long>(peak_threads.load()),
      static_cast<unsigned long long>(pid_max / 4));
  const auto asked = Clock::now();
  const double held_echo = held >= 0 && echo_on(held, 64 * kKiB) ? seconds_since(asked) : -1;
  say("root: 64 KiB echo on its connection from before the flood, the flood kept: %.3f s",
      held_echo);
  if (when == "leave") {
    for (const int fd : flood) {
      ::close(fd);
    }
    flood.clear();
  }
  const auto term = Clock::now();
  (void)::kill(service, SIGTERM);
  pollfd ended{pidfd, POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 30000) == 1;
  const double stop = seconds_since(term);
  sampling = false;
  sampler.join();
  say("stop (%s): the service %s %.2f s after SIGTERM; its threads were at most %llu",
      when.c_str(), gone ? "ended" : "had not ended", stop,
      static_cast<unsigned long long>(peak_threads.load()));
  for (const int fd : flood) {
    ::close(fd);
  }
  if (held >= 0) {
    ::close(held);
  }
  const bool good = burst.refused == 0 &&
                    burst.answered == 100 * static_cast<int>(kLocalUsers.size()) &&
                    burst.slowest <= 1.0 && unix_echo >= 0 && unix_echo <= 2.0 && tcp_echo >= 0 &&
                    tcp_echo <= 2.0 && held_echo >= 0 && held_echo <= 2.0 && gone && stop <= 5.0 &&
                    peak_threads < pid_max / 4;
  return good ? 0 : 1;
}
