// How much one local user can grow a running OxaProxyService's log with requests the service
// refuses or answers: for each kind of tests/integration/refused_requests.h, `connections`
// socket-file connections of uid nobody send it as fast as they can for
// `seconds`, and the probe prints the bytes the service's log file grew by. scripts/log-kinds
// starts the service program with the shipped configuration and runs this against it, from the
// build folder: the kinds' model files are those of its sim-data folder.
//
//   log_probe <socket file> <log file> [seconds=5] [connections=8] [kind text...]
//
// Kinds whose name holds none of the given texts are skipped (all run when none is given), and so
// are the kinds sent over TCP (the probe knows only the socket file). A kind's figure is taken
// once the log has not grown for a second (at most 10 s after its end). Each connection first
// sends the kind's set-up requests (a model load, a registration), each answered before the next.
// Then its writer sends frames back to back, at most 256 ahead of the answers, while a reader
// counts the answers, which are all read before the connection closes; a kind of rounds of two
// requests (a load and its unload) sends each once the one before is answered; a kind the service
// answers by closing the connection is sent once per connection, reconnecting each time. Exit
// status 0 when every kind grew the log by less than 50 KB, 1 when not, 2 on a usage or set-up
// error.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench/socket_io.h"
#include "client_lib/protocol/wire_protocol.h"
#include "tests/integration/refused_requests.h"

namespace {

namespace integration = vlt::zeu::integration;
namespace protocol = vlt::zeu::protocol;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr uint64_t kBound = 50 * 1000;
constexpr uint64_t kWindow = 256;
// How long a set-up request, or a request of a round, may wait for its answer.
constexpr std::chrono::seconds kAnswerWait{30};

// Sends and receives on `fd` give up after this, so that a stop is seen while the service
// holds a connection's requests back.
constexpr timeval kSocketWait{0, 200 * 1000};

// A socket-file connection made as uid nobody: only this thread takes the uid, for the connect
// only; its file-system uid stays root's so that the service's folder is reached. -1 on failure.
int connect_as_nobody(const std::string& path) {
  const uid_t own = ::geteuid();
  if (::syscall(SYS_setresuid, -1, kNobody, -1) != 0) {
    return -1;
  }
  (void)::syscall(SYS_setfsuid, own);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = vlt::zeu::bench::unix_address(path);
  const bool connected =
      fd >= 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (::syscall(SYS_setresuid, -1, own, -1) != 0) {
    std::abort();  // this thread would go on as another user
  }
  if (!connected) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketWait, sizeof kSocketWait);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketWait, sizeof kSocketWait);
  return fd;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Reads and drops whatever comes until the peer closes, the call fails or `stop` comes.
void drain(int fd, const std::atomic<bool>& stop) {
  uint8_t bytes[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR) && !stop.load())) {
      continue;
    }
    return;
  }
}

// Counts the whole answers that come on `fd` until the peer closes, the call fails or `done`.
void count_answers(int fd, const std::atomic<bool>& done, std::atomic<uint64_t>& answered) {
  std::vector<uint8_t> pending;
  uint8_t bytes[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && !done.load()) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    pending.insert(pending.end(), bytes, bytes + n);
    std::size_t at = 0;
    while (pending.size() - at >= protocol::kHeaderSize) {
      protocol::proxy_resp header{};
      std::memcpy(&header, pending.data() + at, sizeof header);
      if (pending.size() - at - protocol::kHeaderSize < header.payload_size) {
        break;
      }
      at += protocol::kHeaderSize + header.payload_size;
      answered.fetch_add(1);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

// One connection's part of a kind until `stop`; adds the requests it sent to `sent`.
void drive(const std::string& path, const integration::RefusedRequest& kind,
           const std::atomic<bool>& stop, std::atomic<uint64_t>& sent, uint64_t first_id) {
  uint64_t id = first_id;
  // The connection's memory file, for the kinds whose frames or set-up pass one.
  const int memory = integration::memory_file();
  const int passed = kind.passes_memory ? memory : -1;
  if (kind.end == integration::RequestEnd::kConnectionClosed) {
    while (!stop.load()) {
      const int fd = connect_as_nobody(path);
      if (fd < 0) {
        continue;
      }
      if (integration::send_frame(fd, kind.frame(++id), passed, &stop)) {
        sent.fetch_add(1);
      }
      drain(fd, stop);  // until the service closes it
      ::close(fd);
    }
    ::close(memory);
    return;
  }
  const int fd = connect_as_nobody(path);
  std::string why = "cannot connect to " + path;
  if (fd < 0 || !integration::set_up(fd, kind, memory, &id, kAnswerWait, &why)) {
    std::fprintf(stderr, "log_probe: %s: %s\n", kind.kind, why.c_str());
    if (fd >= 0) {
      ::close(fd);
    }
    ::close(memory);
    return;
  }
  uint64_t sent_here = 0;
  if (kind.then) {
    // Each request of a round needs the answer of the one before.
    while (!stop.load() && integration::send_frame(fd, kind.frame(++id), passed, &stop)) {
      ++sent_here;
      const auto first = integration::next_answer(fd, kAnswerWait);
      if (!first || !integration::send_frame(fd, kind.then(++id, *first), -1, &stop)) {
        break;
      }
      ++sent_here;
      if (!integration::next_answer(fd, kAnswerWait)) {
        break;
      }
    }
    sent.fetch_add(sent_here);
    ::close(fd);
    ::close(memory);
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> answered{0};
  std::thread reader([fd, &done, &answered] { count_answers(fd, done, answered); });
  while (!stop.load()) {
    // A window of answers in flight: answers a client never reads cost lines of their own at
    // its close, which are not the kind's.
    if (kind.end == integration::RequestEnd::kAnswered && sent_here - answered.load() >= kWindow) {
      std::this_thread::yield();
      continue;
    }
    if (!integration::send_frame(fd, kind.frame(++id), passed, &stop)) {
      break;
    }
    ++sent_here;
  }
  sent.fetch_add(sent_here);
  // The answers still on their way are read before the close: a connection closed with answers
  // unwritten makes lines of its own, which are not the kind's.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (kind.end == integration::RequestEnd::kAnswered && answered.load() < sent_here &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done.store(true);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  ::close(memory);
}

// The log's size once it has not grown for a second, at most `longest` from now.
uint64_t settled_size(const std::string& log, Clock::duration longest) {
  const auto until = Clock::now() + longest;
  uint64_t size = file_size(log);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t now = file_size(log);
    if (now == size) {
      break;
    }
    size = now;
  }
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: log_probe <socket file> <log file> [seconds=5] [connections=8] "
                 "[kind text...]\n");
    return 2;
  }
  const std::string socket_path = argv[1];
  const std::string log = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int connections = argc > 4 ? std::atoi(argv[4]) : 8;
  std::vector<std::string> wanted(argv + std::min(argc, 5), argv + argc);
  if (seconds <= 0 || connections <= 0 || ::geteuid() != 0) {
    std::fprintf(stderr, "log_probe: positive numbers and root are needed\n");
    return 2;
  }
  const std::vector<integration::RefusedRequest> kinds =
      integration::refused_requests(std::filesystem::absolute("sim-data").string());
  std::printf("%-60s %12s %14s\n", "kind", "requests", "log bytes");
  bool within = true;
  for (const auto& kind : kinds) {
    bool chosen = wanted.empty();
    for (const auto& text : wanted) {
      chosen = chosen || std::string(kind.kind).find(text) != std::string::npos;
    }
    if (!chosen || kind.over_tcp) {
      continue;
    }
    const uint64_t before = settled_size(log, std::chrono::seconds(10));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back(drive, socket_path, std::cref(kind), std::cref(stop), std::ref(sent),
                           uint64_t{1} << 40 | static_cast<uint64_t>(c) << 32);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& t : threads) {
      t.join();
    }
    const uint64_t grown = settled_size(log, std::chrono::seconds(10)) - before;
    within = within && grown < kBound;
    std::printf("%-60s %12llu %14llu\n", kind.kind, static_cast<unsigned long long>(sent.load()),
                static_cast<unsigned long long>(grown));
    std::fflush(stdout);
  }
  return within ? 0 : 1;
}
