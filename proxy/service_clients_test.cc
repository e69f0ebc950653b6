// The service program against careless and hostile clients, over its socket file and TCP: clients
// that close while their answers are on the way, clients that never read, listeners that cannot
// be used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/files/file_user.h"
#include "common/files/file_user_test_util.h"
#include "proxy/proxy_test_util.h"
#include "proxy/service_program_fixture.h"
#include "proxy/transporter/transporter_test_util.h"
#include "testing/process_descriptors.h"

namespace vlt::zeu::proxy {
namespace {

using testing::free_port;
using testing::listeners;
using testing::make_config;
using testing::occurrences;
using testing::with_listeners;
using testing::write_file;
using transporter::testing::frame;
using transporter::testing::listen_on_loopback;
using transporter::testing::LoopbackListener;
using transporter::testing::TestSocket;

constexpr uint16_t kEcho = protocol::PROXY_REQ_UTILS_ECHO;
const std::string kConsoleInfo = "logger:\n  sink_type: console\n  default_log_level: INFO\n";
// The lines of a client's clean-up and end are written at most once a second each, with a count,
// at their own levels; the debug level writes every one, which the tests that count them to know
// every client was cleaned up read.
const std::string kConsoleInfoEveryClient = kConsoleInfo + "  ConnectedClient: DEBUG\n";

// Threads and open descriptors of a process.
struct ProcessCounts {
  long threads = -1;
  long descriptors = -1;
  bool operator==(const ProcessCounts&) const = default;
};

long threads_of(pid_t pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 8));
}

ProcessCounts counts_of(pid_t pid) {
  ProcessCounts counts;
  counts.threads = threads_of(pid);
  counts.descriptors = static_cast<long>(fakes::open_descriptor_count(pid));
  return counts;
}

// The clean-ups the stop dropped unstarted, as its error line counts them (0 without the line).
std::size_t dropped_cleanups(const std::string& log) {
  const std::string line =
      " clean-ups of clients that went were not started in time; the stop goes on";
  const auto at = log.find(line);
  if (at == std::string::npos) {
    return 0;
  }
  const auto begin = log.find_last_not_of("0123456789", at - 1) + 1;
  return std::stoul(log.substr(begin, at - begin));
}

// The counts of a service without clients: once those of the clients that came and went before are
// given back, they stay the same for a second.
ProcessCounts idle_counts(pid_t pid) {
  ProcessCounts last = counts_of(pid);
  auto stable_since = std::chrono::steady_clock::now();
  const auto deadline = stable_since + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - stable_since < 1s) {
    std::this_thread::sleep_for(50ms);
    const ProcessCounts now = counts_of(pid);
    if (!(now == last)) {
      last = now;
      stable_since = std::chrono::steady_clock::now();
    }
  }
  return last;
}

// Bursts of careless clients stand for many clients of many users: kBurst connections at once, at
// most kBurstPerUser of one user, each user within its bound.
constexpr int kBurst = 200;
constexpr std::size_t kBurstPerUser = 20;

// Who makes a burst's `size` connections: connection i is made as uid `first_uid + i / per_user`
// (each user's over the socket file and TCP alike), or as this process's own user when
// `per_user` is 0.
struct Bursts {
  int size = 0;
  uid_t first_uid = 0;
  int per_user = 0;
};

// The service on a socket file in its directory and a free loopback port.
class ServiceClients : public ServiceProgram {
 protected:
  // A failed test whose service has ended says how it ended and what it wrote last (a sanitizer's
  // report, an abort): a client only sees its connection close.
  void TearDown() override {
    if (HasFailure() && pid_ > 0) {
      (void)running();
    }
    ServiceProgram::TearDown();
  }

  // `proxy_lines`: keys added to the proxy section (each indented by two spaces).
  void start_service(const std::string& proxy_lines = "",
                     const std::string& logger_lines = kConsoleInfoEveryClient) {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    write_file(dir_ / "proxy_config.yaml",
               with_listeners(make_config(logger_lines, proxy_lines, dir_),
                              listeners({socket_path()}, {{"127.0.0.1", port_}})));
    start({});
    auto s = connect(false, 20s);
    ASSERT_TRUE(s.valid()) << err();
  }

  [[nodiscard]] std::string socket_path() const { return (dir_ / "oxa.sock").string(); }

  // The connections the whole service and one user may have, as the service's start line says
  // ("... at most N connections, ..., M a user (...)"): a user's never more than an eighth of the
  // whole's, whatever the configuration asks. Zeros when the line is missing (a failure).
  struct Bounds {
    std::size_t service = 0;
    std::size_t user = 0;
  };
  Bounds connection_bounds() {
    const std::string log = out() + err();
    const auto at = log.find(" a user (kernel.pid_max");
    const auto from = at == std::string::npos ? at : log.find_last_of(',', at);
    const auto whole = at == std::string::npos ? at : log.rfind("at most ", at);
    if (from == std::string::npos || whole == std::string::npos) {
      ADD_FAILURE() << "no line of the service's bounds";
      return {};
    }
    return {std::stoul(log.substr(whole + 8)), std::stoul(log.substr(from + 1, at - from - 1))};
  }

  // How a test's bursts are made. `room(bound)`: how many of a bound of connections (the whole
  // service's, a user's) one burst may take beside the test's other connections and those of
  // earlier bursts whose clean-ups still run. kBurst connections (fewer when the service's room
  // is less), as users from `first_uid` on, none with more than kBurstPerUser of them nor more
  // than its room. A process that cannot act as another user (not root) makes them as its own
  // user, fewer when a user's room is less, and says so.
  Bursts bursts(const std::function<std::size_t(std::size_t)>& room, uid_t first_uid) {
    const Bounds bounds = connection_bounds();
    Bursts made;
    made.size = static_cast<int>(std::min<std::size_t>(kBurst, room(bounds.service)));
    if (const std::string why = utils::testing::need_root(); !why.empty()) {
      made.size = std::min(made.size, static_cast<int>(room(bounds.user)));
      std::cout << "[ bursts  ] " << why << "; bursts of " << made.size
                << " connections of this process's own user instead of " << kBurst
                << " of other users (a user may have " << bounds.user << ")" << std::endl;
      return made;
    }
    made.per_user = static_cast<int>(std::min(kBurstPerUser, room(bounds.user)));
    if (made.per_user == 0) {
      ADD_FAILURE() << "a user's bound of " << bounds.user << " leaves a burst no room";
      return made;
    }
    made.first_uid = first_uid;
    // The socket file is writable by every user; its directory must let them reach it.
    fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
    return made;
  }

  // Connection `i` of a burst of `bursts`: over the socket file when i is even, TCP when odd.
  TestSocket connect_in_burst(const Bursts& bursts, int i) {
    const bool tcp = i % 2 == 1;
    if (bursts.per_user == 0) {
      return connect(tcp, 20s);
    }
    // As another user's process would make it: the thread's effective and file-system uid are
    // the ones the kernel records for the socket-file peer and for the TCP socket's owner.
    const uid_t uid = bursts.first_uid + static_cast<uid_t>(i / bursts.per_user);
    utils::testing::ScopedThreadUser as(utils::FileUser::of(uid, uid, {}));
    if (!as.ok()) {
      ADD_FAILURE() << "this thread cannot act as uid " << uid;
      return TestSocket();
    }
    TestSocket s = connect(tcp, 20s);
    if (!s.valid()) {
      ADD_FAILURE() << "uid " << uid << " could not connect over "
                    << (tcp ? "TCP" : "the socket file " + socket_path());
    }
    return s;
  }

  TestSocket connect(bool tcp, std::chrono::milliseconds timeout = 5s) {
    return tcp ? TestSocket::connect_tcp(port_, timeout)
               : TestSocket::connect_unix(socket_path(), timeout);
  }

  // The service is still running (it has not ended, by a signal or otherwise).
  bool running() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
      return true;
    }
    pid_ = -1;
    ADD_FAILURE() << "the service ended with "
                  << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status)))
                  << "\n"
                  << err().substr(err().size() > 4000 ? err().size() - 4000 : 0);
    return false;
  }

  // One echo on a fresh connection comes back whole.
  void expect_echo(bool tcp) {
    SCOPED_TRACE(tcp ? "TCP" : "socket file");
    auto s = connect(tcp);
    ASSERT_TRUE(s.valid());
    const std::vector<uint8_t> payload(3000, 0x5A);
    ASSERT_TRUE(s.write_all(frame(kEcho, 7, payload, 77)));
    const auto reply = s.read_reply(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first.resp_id, 7u);
    EXPECT_EQ(reply->first.u.echo.msg, 77u);
    EXPECT_EQ(reply->second, payload);
  }

  // The service's threads and descriptors come back to `idle` (or below) once what `after` cost
  // is given back: on a loaded machine a thread of the start, its work done, may still be ending
  // when `idle` is taken, and end later.
  void expect_back_to(const ProcessCounts& idle, const std::string& after) {
    ProcessCounts now;
    EXPECT_TRUE(testing::wait_for(
        [&] {
          now = counts_of(pid_);
          return now.threads >= 0 && now.threads <= idle.threads &&
                 now.descriptors >= 0 && now.descriptors <= idle.descriptors;
        },
        60s))
        << "idle: " << idle.threads << " threads, " << idle.descriptors << " descriptors; after "
        << after << ": " << now.threads << " threads, " << now.descriptors << " descriptors";
  }

  // The counts of the service without clients (idle_counts), taken once every client that has
  // gone is cleaned up: a gone client's tasks see its disconnect at their next queue poll, up to
  // a second later, and on a loaded machine they may still run after a quiet second.
  ProcessCounts idle_service_counts() {
    EXPECT_TRUE(testing::wait_for(
        [&] {
          const std::string log = out() + err();
          return occurrences(log, "client got disconnected") ==
                 occurrences(log, "~ConnectedClient executed");
        },
        60s))
        << "a client that has gone is not cleaned up\n"
        << out() + err();
    return idle_counts(pid_);
  }

  // The service's resident memory.
  long resident_kib() const {
    const std::string status = testing::read_file("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }

  void stop_service() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0) << err();
  }

  // SIGTERM now: the time until the service ended, which it must do with status 0 within 20 s.
  void timed_stop(std::chrono::milliseconds* took) {
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const std::optional<int> exit = wait_exit(20s);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stop);
    ASSERT_EQ(exit, 0) << "stop took " << took->count() << " ms\n" << err();
  }

  uint16_t port_ = 0;
};

// Answers still on their way when the client closes must cost the service those writes only.
TEST_F(ServiceClients, ClientsClosingBeforeTheirAnswersLeaveTheServiceRunning) {
  start_service();
  const std::vector<uint8_t> payload(64 * 1024, 0x33);
  for (int round = 0; round < 10; ++round) {
    for (const bool tcp : {false, true}) {
      SCOPED_TRACE(tcp ? "TCP" : "socket file");
      {
        // One request then close.
        auto s = connect(tcp);
        ASSERT_TRUE(s.valid());
        ASSERT_TRUE(s.write_all(frame(kEcho, 1, payload)));
      }
      {
        // Fifty pipelined requests then close.
        auto s = connect(tcp);
        ASSERT_TRUE(s.valid());
        for (uint64_t id = 1; id <= 50; ++id) {
          ASSERT_TRUE(s.write_all(frame(kEcho, id, payload)));
        }
      }
    }
  }
  for (const bool tcp : {false, true}) {
    ASSERT_TRUE(running());
    expect_echo(tcp);
  }
  ASSERT_TRUE(running());
  stop_service();
}

// How long the framing fuzz runs: OXA_FRAMING_FUZZ_SECONDS (scripts/fuzz-framing sets 120), else
// a short run for every test pass.
std::chrono::seconds fuzz_duration() {
  const char* text = std::getenv("OXA_FRAMING_FUZZ_SECONDS");
  const long seconds = text != nullptr ? std::atol(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

// What a hostile or careless client does on one connection.
void hostile_turn(TestSocket& s, std::mt19937_64& random) {
  const auto pick = [&](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(random);
  };
  const auto bytes = [&](std::size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
      b = static_cast<uint8_t>(random());
    }
    return out;
  };
  switch (pick(8)) {
    case 0:  // garbage
      (void)s.write_all(bytes(1 + pick(4096)));
      break;
    case 1: {  // a header of any type with a payload, then gone without reading
      auto req = protocol::make_request(pick(1000), static_cast<uint16_t>(pick(300)), 0);
      const auto payload = bytes(pick(65536));
      req.payload_size = payload.size();
      req.handle_count = pick(4) == 0 ? static_cast<uint8_t>(pick(20)) : 0;
      std::vector<uint8_t> frame_bytes(sizeof req);
      std::memcpy(frame_bytes.data(), &req, sizeof req);
      frame_bytes.insert(frame_bytes.end(), payload.begin(), payload.end());
      (void)s.write_all(frame_bytes);
      break;
    }
    case 2: {  // a header announcing a payload that never comes, or more than any request may
      auto req = protocol::make_request(1, kEcho, 0);
      req.payload_size = pick(2) == 0 ? random() : pick(1 << 20);
      (void)s.write_all(&req, sizeof req);
      break;
    }
    case 3: {  // part of a header
      auto whole = frame(kEcho, 1, {});
      whole.resize(1 + pick(protocol::kHeaderSize - 1));
      (void)s.write_all(whole);
      break;
    }
    case 4:  // pipelined echoes, then gone before the answers
      for (uint64_t id = 0, n = 1 + pick(50); id < n; ++id) {
        if (!s.write_all(frame(kEcho, id, bytes(pick(70000))))) {
          break;
        }
      }
      break;
    case 5: {  // a well-formed frame with a few bytes of its header changed
      auto changed =
          frame(static_cast<uint16_t>(pick(2) == 0 ? kEcho : pick(300)), 3, bytes(pick(2048)));
      for (uint64_t i = 0, n = 1 + pick(4); i < n; ++i) {
        changed[pick(protocol::kHeaderSize)] = static_cast<uint8_t>(random());
      }
      (void)s.write_all(changed);
      (void)s.read_reply(std::chrono::milliseconds(20));
      break;
    }
    case 6:  // large echoes never read
      for (int i = 0; i < 8; ++i) {
        if (!s.write_all(frame(kEcho, static_cast<uint64_t>(i), bytes(256 * 1024)))) {
          break;
        }
      }
      break;
    default:  // a version request, answered inline, then gone
      (void)s.write_all(frame(protocol::PROXY_REQ_VERSION_GET, 9, {}));
      break;
  }
}

// Round-trip times of one kind of client, summed up as the median, the 99th percentile and the
// slowest. Each client thread keeps its own and they are merged once the threads have ended.
struct RoundTrips {
  std::vector<std::chrono::steady_clock::duration> times;

  void add(const RoundTrips& other) {
    times.insert(times.end(), other.times.begin(), other.times.end());
  }

  [[nodiscard]] std::string summary() {
    if (times.empty()) {
      return "no round trips";
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
      const auto i = static_cast<std::size_t>(q * static_cast<double>(times.size() - 1) + 0.5);
      return std::chrono::duration<double, std::milli>(times[i]).count();
    };
    char text[160];
    std::snprintf(text, sizeof text, "%zu round trips, p50 %.2f ms, p99 %.2f ms, max %.2f ms",
                  times.size(), at(0.5), at(0.99), at(1.0));
    return text;
  }
};

// A plain echo server in the test's own process, over TCP: one thread per connection, blocking
// reads and writes, answering each frame with its payload. Run beside the service, its round
// trips show what the machine itself costs at that moment.
class PlainEchoServer {
 public:
  PlainEchoServer() {
    const LoopbackListener made = listen_on_loopback(128);
    listener_ = made.fd;
    if (listener_ < 0) {
      return;
    }
    port_ = made.port;
    acceptor_ = std::thread([this] { accept_connections(); });
  }
  ~PlainEchoServer() {
    stop_ = true;
    if (acceptor_.joinable()) {
      acceptor_.join();
    }
    for (auto& connection : connections_) {
      connection.join();
    }
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  PlainEchoServer(const PlainEchoServer&) = delete;
  PlainEchoServer& operator=(const PlainEchoServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  void accept_connections() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) {
        continue;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int on = 1;  // as the service does: the answer's two writes leave at once
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connections_.emplace_back([this, fd] { echo(TestSocket(fd)); });
      }
    }
  }

  // Waits for the peer's next request, looking at the stop flag every 100 ms.
  bool readable(const TestSocket& s) {
    while (!stop_) {
      pollfd pfd{s.fd(), POLLIN, 0};
      const int r = ::poll(&pfd, 1, 100);
      if (r > 0) {
        return true;
      }
      if (r < 0 && errno != EINTR) {
        return false;
      }
    }
    return false;
  }

  void echo(TestSocket s) {
    protocol::proxy_req req{};
    while (readable(s) && s.read_exact(&req, sizeof req, 30s)) {
      const uint64_t size = req.payload_size;  // copied: packed field
      if (size > (uint64_t{1} << 20)) {
        return;
      }
      std::vector<uint8_t> payload(size);
      if (size != 0 && !s.read_exact(payload.data(), payload.size(), 30s)) {
        return;
      }
      auto reply = protocol::make_response(req, 0, size);
      reply.u.echo.msg = req.u.echo.msg;
      if (!s.write_all(&reply, sizeof reply) || !s.write_all(payload)) {
        return;
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's own, joined after it
};

// A well-behaved client's turns: on one connection after another, twenty echoes of up to 64 KiB
// each, every answer checked and its round trip recorded. Ends at `until` or when `failed` is set
// (it sets it itself on a wrong or missing answer).
void echo_turns(const std::function<TestSocket()>& connect, std::mt19937_64& random,
                std::chrono::steady_clock::time_point until, std::atomic<bool>& failed,
                RoundTrips& trips) {
  while (!failed && std::chrono::steady_clock::now() < until) {
    auto s = connect();
    for (int i = 0; i < 20 && s.valid() && !failed; ++i) {
      std::vector<uint8_t> payload(random() % 65536);
      for (auto& b : payload) {
        b = static_cast<uint8_t>(random());
      }
      const uint64_t id = random();
      const auto sent = std::chrono::steady_clock::now();
      if (!s.write_all(frame(kEcho, id, payload, id ^ 0x5A5A))) {
        ADD_FAILURE() << "a well-behaved request could not be written";
        failed = true;
        break;
      }
      const auto reply = s.read_reply(30s);
      if (!reply || reply->first.resp_id != id || reply->first.status != 0 ||
          reply->first.u.echo.msg != (id ^ 0x5A5A) || reply->second != payload) {
        ADD_FAILURE() << "a well-behaved echo was answered wrongly or not at all";
        failed = true;
        break;
      }
      trips.times.push_back(std::chrono::steady_clock::now() - sent);
    }
  }
}

// Careless clients in bursts: every eight seconds `count` connections at once (`connect(i)`
// makes the i-th), each doing a little or nothing (an echo whose answer is read and checked, one
// left unread, a version request, nothing), then all closed together.
void burst_turns(const std::function<TestSocket(int)>& connect, int count, uint64_t seed,
                 std::chrono::steady_clock::time_point until, std::atomic<bool>& failed,
                 std::atomic<uint64_t>& connections) {
  std::mt19937_64 random(seed);
  for (auto next = std::chrono::steady_clock::now(); !failed && next < until; next += 8s) {
    std::this_thread::sleep_until(next);  // the bursts' own rhythm, nothing waited for
    std::vector<TestSocket> burst;
    std::vector<std::size_t> answered;
    for (int i = 0; i < count && !failed; ++i) {
      burst.push_back(connect(i));
      if (!burst.back().valid()) {
        ADD_FAILURE() << "the service took no connection in a burst";
        failed = true;
        break;
      }
      switch (random() % 4) {
        case 0:
          (void)burst.back().write_all(frame(kEcho, 11, {1, 2, 3}, 11));
          answered.push_back(burst.size() - 1);
          break;
        case 1:
          (void)burst.back().write_all(frame(kEcho, 12, std::vector<uint8_t>(4096, 7)));
          break;
        case 2:
          (void)burst.back().write_all(frame(protocol::PROXY_REQ_VERSION_GET, 13, {}));
          break;
        default:
          break;
      }
    }
    for (const std::size_t i : answered) {
      const auto reply = burst[i].read_reply(30s);
      if (!reply || reply->first.resp_id != 11 || reply->second != std::vector<uint8_t>{1, 2, 3}) {
        ADD_FAILURE() << "an echo of a burst was answered wrongly or not at all";
        failed = true;
        break;
      }
    }
    connections += burst.size();
  }
}

// Framing fuzz from outside the process over both transports, with bursts of careless
// connections and well-behaved clients alongside: the service stays up, every well-behaved
// answer is right, and once the hostile clients are gone its threads and descriptors come back to
// their idle counts. The well-behaved clients' round trips are reported beside those of a plain
// echo server on the same machine at the same time (figures, not checked).
TEST_F(ServiceClients, SurvivesAFramingFuzzWithWellBehavedClientsAlongside) {
  // The bursts' connections stand for many clients of many users: each burst thread's are made
  // as users of its own, every user within its bound (raised to the most one user may have, an
  // eighth of the whole service's). A closed connection counts until its clean-up has ended, and
  // under a sanitizer beside other tests the clean-ups of one burst may still run when the next
  // comes: each burst takes at most a quarter of a bound, the whole service's and each user's,
  // beside the hostile and well-behaved connections.
  start_service("  interface_max_connections_per_user: 8192\n");
  const Bursts each =
      bursts([](std::size_t bound) { return bound > 8 ? (bound - 8) / 4 : 0; }, 10001);
  ASSERT_GT(each.size, 0);
  expect_echo(false);
  expect_echo(true);
  const ProcessCounts idle = idle_service_counts();
  ASSERT_GT(idle.threads, 0);
  PlainEchoServer plain;
  ASSERT_NE(plain.port(), 0);
  const auto until = std::chrono::steady_clock::now() + fuzz_duration();
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> hostile{0};
  std::atomic<uint64_t> bursts{0};
  // One well-behaved client per transport, and one of the plain server.
  std::vector<RoundTrips> trips(3);
  std::vector<std::thread> threads;
  // Few threads: the test pass runs this beside every other test.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(1000 + t);
      echo_turns([&] { return connect(t == 1, 20s); }, random, until, failed, trips[t]);
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 random(1500);
    echo_turns([&] { return TestSocket::connect_tcp(plain.port(), 20s); }, random, until, failed,
               trips[2]);
  });
  // The hostile clients are other users' too, beyond the bursts' uids: a user's closed
  // connections count until their clean-ups have ended, and this process's user keeps its bound
  // for the well-behaved clients, whatever the hostile ones' clean-ups still hold.
  for (int t = 0; t < 3; ++t) {
    Bursts hostile_users = each;
    hostile_users.first_uid += static_cast<uid_t>((2 + t) * kBurst);
    threads.emplace_back([&, t, hostile_users] {
      std::mt19937_64 random(2000 + t);
      while (!failed && std::chrono::steady_clock::now() < until) {
        auto s = connect_in_burst(hostile_users, static_cast<int>(random() % kBurst));
        if (!s.valid()) {
          ADD_FAILURE() << "the service took no connection";
          failed = true;
          break;
        }
        hostile_turn(s, random);
        ++hostile;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    Bursts own = each;
    own.first_uid += static_cast<uid_t>(t * kBurst);  // a burst has no more users than connections
    threads.emplace_back([&, t, own] {
      burst_turns([&](int i) { return connect_in_burst(own, i); }, own.size, 3000 + t, until,
                  failed, bursts);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(running());
  RoundTrips service;
  service.add(trips[0]);
  service.add(trips[1]);
  EXPECT_FALSE(service.times.empty());
  const std::string report[] = {
      "well-behaved echo, socket file: " + trips[0].summary(),
      "well-behaved echo, TCP:         " + trips[1].summary(),
      "well-behaved echo, both:        " + service.summary(),
      "plain echo server, TCP:         " + trips[2].summary(),
  };
  for (const std::string& line : report) {
    std::printf("%s\n", line.c_str());
  }
  std::printf("(%llu hostile connections, %llu burst connections)\n",
              static_cast<unsigned long long>(hostile.load()),
              static_cast<unsigned long long>(bursts.load()));
  std::fflush(stdout);
  RecordProperty("service_round_trips", service.summary());
  RecordProperty("plain_round_trips", trips[2].summary());
  expect_back_to(idle, std::to_string(hostile.load()) + " hostile connections and " +
                           std::to_string(bursts.load()) + " burst connections");
  expect_echo(false);
  expect_echo(true);
  stop_service();
}

// A burst of connections (each costs the service four tasks) while another client keeps echoing:
// every echo is answered, every burst connection is served, and the threads and descriptors the
// burst cost are given back. The slowest echo is recorded as the test's property.
TEST_F(ServiceClients, ABurstOfConnectionsLeavesTheOthersServed) {
  // The burst stands for many clients of many users (each a uid over the socket file and TCP
  // alike), every user within its bound (raised to the most one user may have, an eighth of the
  // whole service's), beside the echoing connection and the start's.
  start_service("  interface_max_connections_per_user: 1024\n");
  const Bursts burst_users =
      bursts([](std::size_t bound) { return bound > 4 ? bound - 4 : 0; }, 10001);
  ASSERT_GT(burst_users.size, 0);
  expect_echo(false);
  const ProcessCounts idle = idle_service_counts();
  ASSERT_GT(idle.threads, 0);
  std::atomic<bool> burst_done{false};
  std::chrono::steady_clock::duration slowest{};
  uint64_t echoes = 0;
  std::thread echoing([&] {
    auto s = connect(true);
    ASSERT_TRUE(s.valid());
    const std::vector<uint8_t> payload(64, 0x42);
    while (!burst_done || echoes < 10) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(s.write_all(frame(kEcho, echoes, payload)));
      const auto reply = s.read_reply(30s);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->first.resp_id, echoes);
      ASSERT_EQ(reply->second, payload);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
      ++echoes;
    }
  });
  std::vector<TestSocket> burst;
  for (int i = 0; i < burst_users.size; ++i) {
    burst.push_back(connect_in_burst(burst_users, i));
    ASSERT_TRUE(burst.back().valid()) << i;
    ASSERT_TRUE(burst.back().write_all(frame(kEcho, 1, {1, 2, 3})));
  }
  for (auto& s : burst) {
    const auto reply = s.read_reply(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, (std::vector<uint8_t>{1, 2, 3}));
  }
  burst.clear();
  burst_done = true;
  echoing.join();
  RecordProperty(
      "slowest_echo_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
  expect_back_to(idle, "the burst");
  ASSERT_TRUE(running());
  stop_service();
}

// A stop right after many clients went: each gone client's clean-up (its tasks ended, its flows
// aborted, its models unloaded) has ended, and the client is gone, before the process ends,
// whose exit frees what clean-ups use. The stop still ends within seconds, with status 0: on a
// machine so busy that the clean-ups cannot all be started within the stop's bound, those left
// are dropped unstarted (nothing of theirs runs) and counted in an error line.
TEST_F(ServiceClients, AStopRightAfterManyClientsWentEndsTheirCleanUpsFirst) {
  start_service();
  constexpr int kClients = 120;
  std::vector<TestSocket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect(i % 2 == 1, 20s));
    ASSERT_TRUE(clients.back().valid()) << i;
    ASSERT_TRUE(clients.back().write_all(frame(kEcho, 1, {4, 5, 6})));
  }
  for (auto& s : clients) {
    ASSERT_TRUE(s.read_reply(30s));  // every client's tasks run
  }
  clients.clear();
  std::chrono::milliseconds took{};
  ASSERT_NO_FATAL_FAILURE(timed_stop(&took));
  std::cout << "[ stop    ] after " << kClients << " clients went: " << took.count() << " ms"
            << std::endl;
  const std::string log = out() + err();
  const auto count = [&](const std::string& line) { return occurrences(log, line); };
  const std::size_t dropped = dropped_cleanups(log);
  std::cout << "[ stop    ] clean-ups dropped unstarted: " << dropped << std::endl;
  // Every client, the start's probe included.
  EXPECT_GE(count("client got disconnected") + dropped, std::size_t{kClients}) << log;
  EXPECT_GE(count("~ConnectedClient executed"), count("client got disconnected")) << log;
  if (dropped == 0) {
    EXPECT_EQ(count("client got disconnected"), count("~ConnectedClient executed")) << log;
  }
}

// Connections coming and going as fast as a client can make them, half of them gone before their
// tasks start: at the info level, each kind of line of a client's clean-up and end is written at
// most once a second, and a connection gone before its tasks started is no warning.
TEST_F(ServiceClients, AChurnOfConnectionsWritesTheirLinesAtMostOnceASecond) {
  start_service("", kConsoleInfo);
  const auto began = std::chrono::steady_clock::now();
  constexpr int kClients = 200;
  for (int i = 0; i < kClients; ++i) {
    TestSocket s = connect(i % 2 == 1, 20s);
    ASSERT_TRUE(s.valid()) << i;
    if (i % 4 < 2) {
      ASSERT_TRUE(s.write_all(frame(kEcho, 1, {7})));
      ASSERT_TRUE(s.read_reply(30s));
    }
  }
  stop_service();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
  const std::string log = out() + err();
  const auto count = [&](const std::string& line) { return occurrences(log, line); };
  const std::size_t bound = 2 + static_cast<std::size_t>(seconds);
  EXPECT_GE(count("client got disconnected"), 1u) << log;
  EXPECT_LE(count("client got disconnected"), bound) << log;
  EXPECT_LE(count("~ConnectedClient executed"), bound) << log;
  EXPECT_EQ(count("No associated state"), 0u) << log;
}

// One user's connections coming and going as fast as it can make them, then a stop at once: what
// the gone connections leave behind (their clients' tasks and clean-ups) counts against the user
// until it is gone, so the service never holds more of them than the user's bound allows (about
// five threads each: four tasks, then the clean-up), and the stop that follows meets no more of
// them than that, whatever the churn made. The stop ends with status 0; its time is printed.
TEST_F(ServiceClients, AStopRightAfterAChurnOfConnectionsMeetsNoMoreThanTheUsersBound) {
  constexpr std::size_t kBound = 8;
  start_service("  interface_max_connections_per_user: " + std::to_string(kBound) + "\n");
  const ProcessCounts idle = idle_service_counts();
  ASSERT_GT(idle.threads, 0);
  // Each gone client's tasks and its clean-up (a clean-up thread that has let go of its client
  // may still be on its way out while the next client's tasks start).
  const long most_allowed = idle.threads + static_cast<long>(kBound) * 6;

  std::atomic<bool> churning{true};
  std::atomic<long> most_threads{0};
  std::thread sampler([&, pid = pid_] {
    while (churning) {
      most_threads = std::max(most_threads.load(), threads_of(pid));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<uint64_t> made{0};
  std::vector<std::thread> churn;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int t = 0; t < 8; ++t) {
    churn.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        made += TestSocket::connect_unix(socket_path(), 1s).valid() ? 1 : 0;
      }
    });
  }
  for (auto& thread : churn) {
    thread.join();
  }
  // The churn's last connects may still wait in the socket file's queue, which the service goes
  // on taking until the stop reaches its listeners, after the stop's line. A connect made now is
  // taken (and answered) or refused only after them: the stop then meets only what the bound
  // counts when it is asked for.
  {
    TestSocket last = TestSocket::connect_unix(socket_path(), 20s);
    EXPECT_TRUE(last.valid() && last.write_all(frame(kEcho, 1, {1})));
    (void)last.read_reply(30s);  // its answer, or the end of a refused connection
  }
  churning = false;
  sampler.join();
  std::chrono::milliseconds took{};
  ASSERT_NO_FATAL_FAILURE(timed_stop(&took));
  std::cout << "[ stop    ] after a churn of " << made.load() << " connections: " << took.count()
            << " ms; most threads " << most_threads.load() << " (idle " << idle.threads << ")"
            << std::endl;
  EXPECT_GT(made.load(), kBound * 10) << "no churn";
  EXPECT_LE(most_threads.load(), most_allowed)
      << "the gone connections' tasks and clean-ups piled up";

  // The clean-ups the stop met: those begun after it was asked for, and those dropped unstarted.
  const std::string log = err();
  const auto stop_at = log.find("stop requested");
  ASSERT_NE(stop_at, std::string::npos) << log;
  const std::size_t met =
      occurrences(log, "client got disconnected", stop_at) + dropped_cleanups(log);
  EXPECT_LE(met, kBound) << log.substr(stop_at);
}

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The arguments that make setpriv run a program under `user` as its user and group id.
std::vector<std::string> as_user(uid_t user) {
  const std::string id = std::to_string(user);
  return {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Idle processes under one user id: the thread limit (RLIMIT_NPROC) counts every task of a user,
// so they leave fewer for the other processes of that user.
class UserTasks {
 public:
  UserTasks(uid_t user, long count) : user_(user) {
    std::vector<std::string> text = as_user(user);
    text.insert(text.end(), {"/bin/sleep", "600"});
    std::vector<char*> argv;
    for (auto& a : text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    for (long i = 0; i < count; ++i) {
      pid_t pid = -1;
      if (posix_spawn(&pid, kSetpriv, &actions, nullptr, argv.data(), environ) == 0) {
        pids_.push_back(pid);
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    ready_ = static_cast<long>(pids_.size()) == count;
  }
  ~UserTasks() { release(); }
  UserTasks(const UserTasks&) = delete;
  UserTasks& operator=(const UserTasks&) = delete;

  // True once every process runs its program under the user id.
  bool wait_ready(std::chrono::milliseconds timeout) {
    const std::string uid_line = "\nUid:\t" + std::to_string(user_) + "\t";
    return ready_ && testing::wait_for(
                         [&] {
                           for (const pid_t pid : pids_) {
                             const std::string proc = "/proc/" + std::to_string(pid);
                             if (testing::read_file(proc + "/comm") != "sleep\n" ||
                                 testing::read_file(proc + "/status").find(uid_line) ==
                                     std::string::npos) {
                               return false;
                             }
                           }
                           return true;
                         },
                         timeout);
  }

  void release() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }

 private:
  uid_t user_;
  std::vector<pid_t> pids_;
  bool ready_ = false;
};

// A client connecting while the service can make no more threads: the tasks of its that could not
// be started end, its connection is closed with an error line, the client connected before is
// still answered, and once threads can be made again new clients are served and the service's
// threads and descriptors come back to their counts before. The thread limit is not enforced
// for root, so the service runs under a user id of its own.
TEST_F(ServiceClients, AClientWhoseTasksCannotStartIsClosedAndTheOthersAreServed) {
  if (::geteuid() != 0 || !fs::exists(kSetpriv)) {
    GTEST_SKIP() << "needs root and setpriv to run the service under a user id of its own";
  }
  const auto user = static_cast<uid_t>(200000 + ::getpid());
  runner_ = as_user(user);
  fs::permissions(dir_, fs::perms::all);  // the service makes its socket file here
  constexpr rlim_t kThreadLimit = 100;
  {
    // Only the service feels the lowered limit: this process runs as root.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(saved.rlim_cur, kThreadLimit);
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lowered), 0);
    start_service();
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &saved), 0);
  }
  ASSERT_FALSE(HasFatalFailure());
  auto before = connect(true);
  ASSERT_TRUE(before.valid());
  ASSERT_TRUE(before.write_all(frame(kEcho, 1, {1})));
  ASSERT_TRUE(before.read_reply(30s));
  const ProcessCounts idle = idle_service_counts();
  ASSERT_GT(idle.threads, 0);
  ASSERT_LT(idle.threads + 2, static_cast<long>(kThreadLimit));

  // Room for two threads of the user: two of the next client's four tasks start.
  UserTasks holders(user, static_cast<long>(kThreadLimit) - idle.threads - 2);
  ASSERT_TRUE(holders.wait_ready(60s));
  auto refused = connect(false);
  ASSERT_TRUE(refused.valid());
  EXPECT_TRUE(refused.wait_closed(30s));
  EXPECT_TRUE(testing::wait_for(
      [&] { return (out() + err()).find("could not be started") != std::string::npos; }, 30s))
      << err();
  ASSERT_TRUE(before.write_all(frame(kEcho, 2, {2})));
  const auto reply = before.read_reply(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first.resp_id, 2u);

  holders.release();
  expect_echo(false);
  expect_echo(true);
  expect_back_to(idle, "the client whose tasks could not start");
  ASSERT_TRUE(running());
  stop_service();
}

// A listener key of the wrong kind used to be ignored, leaving the service on its other listeners.
TEST_F(ServiceClients, AListenerKeyOfTheWrongKindEndsTheStartNamingTheKey) {
  write_file(
      dir_ / "proxy_config.yaml",
      with_listeners(make_config(kConsoleInfo, "", dir_),
                     "  interface_socket_file: 5\n" + listeners({}, {{"127.0.0.1", free_port()}})));
  start({});
  EXPECT_EQ(wait_exit(), 1) << err();
  // The refusal is the configuration's first error line: it ends the start as its reason.
  EXPECT_NE(
      (out() + err())
          .find("configuration key interface_socket_file must be a list of texts, not a single "
                "value"),
      std::string::npos)
      << out() << err();
}

// A client that sends without reading its answers holds a bounded part of the service's memory:
// the service stops reading it while the answers wait, serves every other client meanwhile, and
// still sends every answer, in order, once the client reads.
TEST_F(ServiceClients, AClientThatDoesNotReadIsPausedAndTheOthersAreServed) {
  start_service();
  const long before = resident_kib();
  auto hog = connect(true);
  ASSERT_TRUE(hog.valid());
  ASSERT_EQ(::fcntl(hog.fd(), F_SETFL, ::fcntl(hog.fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::vector<uint8_t> payload(std::size_t{1} << 20, 0x21);
  constexpr uint64_t kRequests = 1000;
  uint64_t complete = 0;
  std::vector<uint8_t> bytes = frame(kEcho, 1, payload);
  std::size_t offset = 0;
  while (complete < kRequests) {
    const ssize_t n = ::send(hog.fd(), bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      if (offset == bytes.size()) {
        ++complete;
        bytes = frame(kEcho, complete + 1, payload);
        offset = 0;
      }
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd room{hog.fd(), POLLOUT, 0};
    if (::poll(&room, 1, 3000) == 0) {
      break;  // no room for three seconds: the service no longer reads this client
    }
  }
  EXPECT_LT(complete, kRequests) << "the service read every request while no answer was read";
  const long during = resident_kib();
  EXPECT_LT(during - before, 512 * 1024) << "resident before " << before << " KiB, then " << during;
  expect_echo(false);
  expect_echo(true);
  ASSERT_TRUE(running());

  ASSERT_EQ(::fcntl(hog.fd(), F_SETFL, ::fcntl(hog.fd(), F_GETFL) & ~O_NONBLOCK), 0);
  for (uint64_t id = 1; id <= complete; ++id) {
    const auto reply = hog.read_reply(20s);
    ASSERT_TRUE(reply) << "answer " << id << " of " << complete;
    ASSERT_EQ(reply->first.resp_id, id);
    ASSERT_EQ(reply->second.size(), payload.size());
  }
  ASSERT_TRUE(running());
  stop_service();
}

// A service nobody can reach is no service: every listener unusable ends the start with status 1
// and the reason of each.
TEST_F(ServiceClients, NoUsableListenerEndsTheStartWithStatusOne) {
  // A port some other program listens on.
  const LoopbackListener other = listen_on_loopback(4);
  ASSERT_GE(other.fd, 0);
  const int taken = other.fd;
  const uint16_t taken_port = other.port;
  fs::create_directories(dir_ / "a_directory");
  const std::string directory = (dir_ / "a_directory").string();
  const std::string no_dir = (dir_ / "missing" / "oxa.sock").string();
  struct Case {
    std::string what;
    std::string listeners;
    std::string line;
  };
  const Case cases[] = {
      {"socket path is a directory", listeners({directory}, {}),
       "could not bind " + directory + ": it is a directory"},
      {"its directory is missing", listeners({no_dir}, {}),
       "could not bind " + no_dir + ": its directory " + (dir_ / "missing").string() +
           " does not exist"},
      {"address does not parse", listeners({}, {{"127.0.0.300", 5000}}),
       "ip_addr:  127.0.0.300  is not an IPv4 address"},
      {"port taken", listeners({}, {{"127.0.0.1", taken_port}}),
       "could not listen on 127.0.0.1:" + std::to_string(taken_port) +
           ": address already in use (-98)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir_ / "proxy_config.yaml",
               with_listeners(make_config(kConsoleInfo, "", dir_), c.listeners));
    start({});
    EXPECT_EQ(wait_exit(), 1) << err();
    EXPECT_NE(err().find(c.line), std::string::npos) << err();
    EXPECT_NE(err().find("no usable listener: the service cannot take connections"),
              std::string::npos)
        << err();
  }
  ::close(taken);
}

// A second instance on the same configuration finds the first one's socket file live and its
// port taken: it ends, and the first one goes on serving.
TEST_F(ServiceClients, ASecondInstanceOnTheSameConfigurationEndsWithStatusOne) {
  start_service();
  const fs::path second = dir_ / "second";
  fs::create_directories(second);
  fs::copy_file(program_, second / "OxaProxyService");
  fs::copy_file(dir_ / "proxy_config.yaml", second / "proxy_config.yaml");
  const pid_t first = pid_;
  const fs::path first_program = program_;
  program_ = second / "OxaProxyService";
  const fs::path first_dir = dir_;
  dir_ = second;
  start({});
  const auto status = wait_exit();
  const std::string second_err = err();
  dir_ = first_dir;
  program_ = first_program;
  pid_ = first;
  EXPECT_EQ(status, 1) << second_err;
  EXPECT_NE(second_err.find("could not bind " + socket_path() + ": another program listens on it"),
            std::string::npos)
      << second_err;
  EXPECT_TRUE(running());
  expect_echo(false);
  expect_echo(true);
  stop_service();
}

}  // namespace
}  // namespace vlt::zeu::proxy
