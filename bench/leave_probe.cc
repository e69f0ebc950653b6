// Clients of one model leaving together, against a running OxaProxyService (scripts/leave-together
// starts one and times its stop). A child process opens `connections` sessions over the socket
// file; each loads vision_echo.blob on all chips and keeps `window` 4 KiB inferences in flight for
// `seconds`; then the child ends at once, closing every connection with its inferences in flight.
// Then a fresh session loads vision_pattern.blob on all chips and makes three inferences (it stops
// at the first that is not answered).
//
//   leave_probe <socket file> <models dir> [connections=100] [window=31] [seconds=5]
//
// Prints what the leaving clients did and how many of the fresh client's inferences were
// answered; exit status 0 when all three were, 1 when not, 2 when the set-up failed.
//
//   leave_probe churn <socket file> [threads=8] [seconds=15]
//   leave_probe churn-tcp <port> [threads=8] [seconds=15]
//
// Clients that go as soon as they came: `threads` threads (at most 64) connect to the socket file,
// or to the port on 127.0.0.1, and close at once, over and over, for `seconds` (at most 600); run
// as root, they connect as user nobody (one user). Prints how many connections were made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_tensors.h"
#include "bench/socket_io.h"

namespace {

using Clock = std::chrono::steady_clock;
using vlt::zeu::bench::HostTensors;

constexpr int kFreshTries = 3;
constexpr int kFreshWaitMs = 10000;

struct Client {
  zq_session* session = nullptr;
  zq_endpoint* all = nullptr;
  zq_model_t* model = nullptr;
};

// A session over `socket` with `file` loaded on all chips; the first failing call's status.
int open_client(const std::string& socket, const std::string& file, Client& client) {
  int status = zq_session_create_via_unix_socket(socket.c_str(), &client.session);
  if (status == ZQ_SUCCESS) {
    status = zq_endpoint_get_default_group(client.session, 0, &client.all);
  }
  if (status == ZQ_SUCCESS) {
    status = zq_model_load_from_file(client.session, client.all, file.c_str(), "leave_probe", 0,
                                     &client.model);
  }
  return status;
}

// The leaving clients; never returns.
[[noreturn]] void leave_together(const std::string& socket, const std::string& models,
                                 int connections, int window, int seconds) {
  std::vector<Client> clients(static_cast<std::size_t>(connections));
  std::atomic<int> opened{0};
  std::atomic<int> failed_status{0};
  {
    std::vector<std::thread> openers;
    for (auto& client : clients) {
      openers.emplace_back([&] {
        const int status = open_client(socket, models + "/vision_echo.blob", client);
        if (status == ZQ_SUCCESS) {
          opened.fetch_add(1);
        } else {
          failed_status.store(status);
        }
      });
    }
    for (auto& opener : openers) {
      opener.join();
    }
  }
  std::printf("leaving clients: %d of %d sessions with the echo model on all chips", opened.load(),
              connections);
  if (failed_status.load() != 0) {
    std::printf(" (a failure: %d)", failed_status.load());
  }
  std::printf("\n");
  std::fflush(stdout);

  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> refused{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> inferring;
  for (auto& client : clients) {
    if (client.model == nullptr) {
      continue;
    }
    inferring.emplace_back([&, client] {
      std::vector<std::unique_ptr<HostTensors>> tensors;
      std::vector<zq_infer_request*> requests(static_cast<std::size_t>(window), nullptr);
      const auto send = [&](std::size_t i) {
        if (zq_infer_async(client.session, client.all, client.model, tensors[i]->inputs.data(),
                           tensors[i]->outputs.data(), 0, &requests[i]) != ZQ_SUCCESS) {
          refused.fetch_add(1);
          requests[i] = nullptr;
        }
      };
      for (std::size_t i = 0; i < requests.size(); ++i) {
        tensors.push_back(std::make_unique<HostTensors>(*client.model));
        send(i);
      }
      // The child ends while these run: the connections close with the window in flight.
      for (std::size_t i = 0; Clock::now() < until; i = (i + 1) % requests.size()) {
        if (requests[i] != nullptr) {
          zq_infer_request* finished = nullptr;
          const int status =
              zq_infer_wait_for_completion(client.session, &requests[i], 0, 60000, &finished);
          (status == ZQ_SUCCESS ? answered : refused).fetch_add(1);
          (void)zq_infer_free(requests[i]);
        }
        send(i);
      }
    });
  }
  std::this_thread::sleep_until(until);
  std::printf("leaving clients: %llu inferences answered, %llu failed; all %d connections close\n",
              static_cast<unsigned long long>(answered.load()),
              static_cast<unsigned long long>(refused.load()), opened.load());
  std::fflush(stdout);
  ::_exit(0);
}

constexpr uid_t kNobody = 65534;

constexpr int kMostChurnThreads = 64;
constexpr int kMostChurnSeconds = 600;

// Where the churning clients connect: the socket file, or a port on 127.0.0.1 when `tcp`.
struct ChurnTarget {
  bool tcp = false;
  std::string socket;
  uint16_t port = 0;
};

// One connection to `target` closed at once; whether the connect succeeded.
bool connect_and_close(const ChurnTarget& target) {
  sockaddr_storage address{};
  socklen_t size = 0;
  if (target.tcp) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(target.port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(sockaddr_in);
  } else {
    const sockaddr_un un = vlt::zeu::bench::unix_address(target.socket);
    if (target.socket.size() >= sizeof un.sun_path) {
      return false;
    }
    std::memcpy(&address, &un, sizeof un);
    size = sizeof un;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const bool made = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  ::close(fd);
  return made;
}

int churn(const ChurnTarget& target, int threads, int seconds) {
  const uid_t own = ::geteuid();
  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> failed{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> churning;
  for (int t = 0; t < threads; ++t) {
    churning.emplace_back([&] {
      if (own == 0) {
        // This thread alone (the raw call) connects as nobody, the peer's uid the kernel records;
        // over the socket file its file-system uid stays root's, so that the socket's private
        // folder is reached (a TCP socket's owner is the file-system uid that made it).
        (void)::syscall(SYS_setresuid, -1, kNobody, -1);
        if (!target.tcp) {
          (void)::syscall(SYS_setfsuid, own);
        }
      }
      uint64_t ok = 0;
      uint64_t not_ok = 0;
      while (Clock::now() < until) {
        (connect_and_close(target) ? ok : not_ok) += 1;
      }
      made.fetch_add(ok);
      failed.fetch_add(not_ok);
    });
  }
  for (auto& thread : churning) {
    thread.join();
  }
  std::printf(
      "churning clients: %llu connections made, %llu failed to connect (%d threads as %s, "
      "%d s, over %s)\n",
      static_cast<unsigned long long>(made.load()), static_cast<unsigned long long>(failed.load()),
      threads, own == 0 ? "nobody" : "this user", seconds, target.tcp ? "TCP" : "the socket file");
  std::fflush(stdout);
  return made.load() != 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && (std::strcmp(argv[1], "churn") == 0 || std::strcmp(argv[1], "churn-tcp") == 0)) {
    ChurnTarget target;
    target.tcp = std::strcmp(argv[1], "churn-tcp") == 0;
    if (target.tcp) {
      const long port = std::strtol(argv[2], nullptr, 10);
      if (port < 1 || port > 65535) {
        std::fprintf(stderr, "the port must be 1-65535\n");
        return 2;
      }
      target.port = static_cast<uint16_t>(port);
    } else {
      target.socket = argv[2];
    }
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 15;
    if (threads < 1 || threads > kMostChurnThreads || seconds < 0 || seconds > kMostChurnSeconds) {
      std::fprintf(stderr, "threads must be 1-%d, seconds 0-%d\n", kMostChurnThreads,
                   kMostChurnSeconds);
      return 2;
    }
    return churn(target, threads, seconds);
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <socket file> <models dir> [connections=100] [window=31] "
                 "[seconds=5]\n"
                 "       %s churn <socket file> [threads=8] [seconds=15]\n"
                 "       %s churn-tcp <port> [threads=8] [seconds=15]\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  const std::string socket = argv[1];
  const std::string models = argv[2];
  const int connections = argc > 3 ? std::atoi(argv[3]) : 100;
  const int window = argc > 4 ? std::atoi(argv[4]) : 31;
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 5;
  if (connections < 1 || window < 1 || seconds < 0) {
    std::fprintf(stderr, "connections and window must be positive, seconds not negative\n");
    return 2;
  }

  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    leave_together(socket, models, connections, window, seconds);
  }
  int wstatus = 0;
  (void)::waitpid(child, &wstatus, 0);

  Client fresh;
  const auto load_start = Clock::now();
  const int loaded = open_client(socket, models + "/vision_pattern.blob", fresh);
  const auto load_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - load_start);
  std::printf("fresh client: load of the pattern model %d (%lld ms)\n", loaded,
              static_cast<long long>(load_ms.count()));
  if (loaded != ZQ_SUCCESS) {
    return 1;
  }
  int answers = 0;
  HostTensors tensors(*fresh.model);
  for (int i = 0; i < kFreshTries; ++i) {
    zq_infer_request* request = nullptr;
    const auto start = Clock::now();
    const int status = zq_infer_sync(fresh.session, fresh.all, fresh.model, tensors.inputs.data(),
                                     tensors.outputs.data(), kFreshWaitMs, 0, &request);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("fresh client: inference %d: %d (%lld ms)\n", i + 1, status,
                static_cast<long long>(took.count()));
    answers += status == ZQ_SUCCESS ? 1 : 0;
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
    if (status != ZQ_SUCCESS) {
      break;  // the library's own bound on a single wait is 100 s, whatever the time-out says
    }
  }
  std::printf("fresh client: %d of %d inferences answered\n", answers, kFreshTries);
  std::fflush(stdout);
  // A wedged service may never answer the unload: the session is left to the exit.
  if (answers == kFreshTries) {
    (void)zq_model_unload(fresh.model);
    (void)zq_session_close(fresh.session);
  }
  return answers == kFreshTries ? 0 : 1;
}
