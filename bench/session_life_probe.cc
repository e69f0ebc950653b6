// What a client process keeps of the sessions it opens and closes, what a forked child of it can
// do, and how long failing session creations take. The service runs on one simulated chip in a
// child process made before anything else starts, so that this process's memory is the client
// library's alone.
//
//   session_life_probe churn [cycles=2000]    cycles of create, default group, close, then of
//                                             create and close: resident memory and heap in use
//                                             before and after (after 50 warm-up cycles of each)
//   session_life_probe fork [closed|open]     a session (closed again, or kept open), then a fork:
//                                             how long the child's own session takes to open,
//                                             and how the parent's open session answers the child
//   session_life_probe fail                   how long creations take that cannot connect
//
// Each prints its figures; it checks nothing (the tests do).
#include <malloc.h>
#include <netinet/in.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/logging/log_capture.h"
#include "tests/integration/stack_fixture.h"

namespace {

namespace integration = vlt::zeu::integration;
using Clock = std::chrono::steady_clock;

// The child of `fork` ends by itself within this, or is ended by its alarm (a call that blocks).
constexpr unsigned kChildBoundS = 30;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// Bytes the allocator has handed out and not had back.
int64_t heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// The service in a child process made before this process starts any thread: the socket file's
// path, or empty. The service ends when this process does (its end of the pipe closes).
std::string start_service() {
  int ready[2];
  int alive[2];
  if (::pipe(ready) != 0 || ::pipe(alive) != 0) {
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(alive[1]);
    int status = 0;
    {
      integration::StackOptions options;
      options.log_level = vlt::zeu::conf_mgmnt::LogLevel::WARNING;
      integration::ServiceStack stack(options);
      const std::string path = stack.socket_path() + "\n";
      status = ::write(ready[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) ? 0 : 1;
      char byte = 0;
      while (::read(alive[0], &byte, 1) > 0) {
      }
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  ::close(alive[0]);  // alive[1] stays open for this process's life
  std::string path;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') {
    path.push_back(c);
  }
  ::close(ready[0]);
  return path;
}

bool cycle(const std::string& socket, bool group) {
  zq_session* session = nullptr;
  if (zq_session_create_via_unix_socket(socket.c_str(), &session) != ZQ_SUCCESS) {
    return false;
  }
  bool ok = true;
  if (group) {
    zq_endpoint* all = nullptr;
    ok = zq_endpoint_get_default_group(session, 0, &all) == ZQ_SUCCESS;
  }
  return zq_session_close(session) == ZQ_SUCCESS && ok;
}

int churn(const std::string& socket, int cycles) {
  for (const bool group : {true, false}) {
    for (int i = 0; i < 50; ++i) {
      (void)cycle(socket, group);
    }
    const int64_t rss_before = rss_kib();
    const int64_t heap_before = heap_bytes();
    int failures = 0;
    const auto start = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      failures += cycle(socket, group) ? 0 : 1;
    }
    const double ms = ms_since(start);
    const int64_t rss = rss_kib() - rss_before;
    const int64_t heap = heap_bytes() - heap_before;
    std::printf("%d cycles of create, %sclose: RSS %+lld kB (%.0f B a cycle), heap in use %+lld kB "
                "(%.0f B a cycle), %d failures, %.0f ms\n",
                cycles, group ? "default group, " : "", static_cast<long long>(rss),
                1024.0 * static_cast<double>(rss) / cycles, static_cast<long long>(heap / 1024),
                static_cast<double>(heap) / cycles, failures, ms);
  }
  return 0;
}

int fork_case(const std::string& socket, bool keep_open) {
  zq_session* parent = nullptr;
  if (zq_session_create_via_unix_socket(socket.c_str(), &parent) != ZQ_SUCCESS) {
    std::printf("the parent's session failed\n");
    return 1;
  }
  zq_endpoint* all = nullptr;
  (void)zq_endpoint_get_default_group(parent, 0, &all);
  if (!keep_open) {
    (void)zq_session_close(parent);
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildBoundS);
    if (keep_open) {
      zq_endpoint* list = nullptr;
      int count = 0;
      const auto start = Clock::now();
      const int rc = zq_endpoint_get_list(parent, &list, &count);
      std::printf("child: zq_endpoint_get_list on the parent's session: %d in %.1f ms\n", rc,
                  ms_since(start));
      std::fflush(stdout);
    }
    zq_session* own = nullptr;
    const auto start = Clock::now();
    const int rc = zq_session_create_via_unix_socket(socket.c_str(), &own);
    std::printf("child: its own session: %d in %.1f ms\n", rc, ms_since(start));
    if (rc == ZQ_SUCCESS) {
      zq_endpoint* group = nullptr;
      std::printf("child: zq_endpoint_get_default_group: %d\n",
                  zq_endpoint_get_default_group(own, 0, &group));
      std::printf("child: zq_session_close: %d\n", zq_session_close(own));
    }
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    std::printf("child: ended by signal %d%s\n", WTERMSIG(status),
                WTERMSIG(status) == SIGALRM ? " (its alarm: a call did not return)" : "");
  }
  if (keep_open) {
    zq_endpoint* list = nullptr;
    int count = 0;
    std::printf("parent after the fork: zq_endpoint_get_list: %d, zq_session_close: ",
                zq_endpoint_get_list(parent, &list, &count));
    std::printf("%d\n", zq_session_close(parent));
  }
  return 0;
}

// A path in a fresh folder, with a socket file bound there and not listening when `bound`.
std::string socket_file(const std::filesystem::path& dir, const char* name, bool bound) {
  const std::string path = (dir / name).string();
  if (bound) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  return path;
}

// A loopback port nothing listens on (bound, not listening, so nobody else takes it meanwhile).
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

int fail() {
  const auto dir = vlt::zeu::logger::testing::make_temp_dir();
  const std::string missing = socket_file(dir, "missing.sock", false);
  const std::string deaf = socket_file(dir, "deaf.sock", true);
  const int port = refused_port();
  const struct {
    const char* what;
    std::function<int(zq_session**)> create;
  } cases[] = {
      {"a missing socket file",
       [&](zq_session** s) { return zq_session_create_via_unix_socket(missing.c_str(), s); }},
      {"a socket file nobody listens on",
       [&](zq_session** s) { return zq_session_create_via_unix_socket(deaf.c_str(), s); }},
      {"a refused TCP port",
       [&](zq_session** s) { return zq_session_create_via_tcp_ipv4_socket("127.0.0.1", port, s); }},
      {"port 70000",
       [&](zq_session** s) { return zq_session_create_via_tcp_ipv4_socket("127.0.0.1", 70000, s); }},
      {"port -1",
       [&](zq_session** s) { return zq_session_create_via_tcp_ipv4_socket("127.0.0.1", -1, s); }},
  };
  for (const auto& c : cases) {
    zq_session* session = nullptr;
    const auto start = Clock::now();
    const int rc = c.create(&session);
    std::printf("%s: %d in %.1f ms\n", c.what, rc, ms_since(start));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (mode != "churn" && mode != "fork" && mode != "fail") {
    std::fprintf(stderr, "usage: session_life_probe churn [cycles] | fork [closed|open] | fail\n");
    return 2;
  }
  const std::string socket = mode == "fail" ? std::string("none") : start_service();
  if (socket.empty()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  // The client library's warnings and errors go to a file of this process's own.
  vlt::zeu::logger::testing::LogFileCapture log(
      vlt::zeu::logger::testing::capture_config(vlt::zeu::conf_mgmnt::LogLevel::WARNING));
  if (mode == "fail") {
    return fail();
  }
  if (mode == "churn") {
    return churn(socket, arg.empty() ? 2000 : std::atoi(arg.c_str()));
  }
  return fork_case(socket, arg == "open");
}
