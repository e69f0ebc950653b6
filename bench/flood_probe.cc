// What one client's flood costs the service and the other clients, and what the service keeps
// after clients leave. The whole service runs in this process on simulated chips (as the stack
// tests run it); the hostile clients are child processes with raw sockets, so that this process's
// resident memory is the service's (plus the well-behaved client's small share).
//
//   flood_probe flood [seconds=15] [after=30]   a raw client sends 4 KiB inferences back to back
//                                                and reads its answers; another client infers
//                                                through the library meanwhile
//   flood_probe echo64 [after=30]                64 MiB echoes: eight clients one at a time, then
//                                                eight at once
//   flood_probe fds [after=15]                   under a descriptor limit of 1024, four clients
//                                                send one byte of a frame with 253 descriptors
//
// One user's many connections against another user (the service under a descriptor limit of 1024;
// the attacker's connections come from child processes as uid nobody, the other user is this
// process, root). Each holds its connections for `hold` seconds while the other user opens
// sessions over the socket file and TCP, registers memory, infers on passed memory (kind 2) and
// then infers 4 KiB tensors back to back; then the attacker leaves and `after` seconds pass:
//   flood_probe registrations [hold=20] [after=30]  8 connections x 128 registered memfds
//   flood_probe frame-fds [hold=20] [after=30]      2 connections x 1 byte + 253 descriptors
//   flood_probe memory [hold=30] [after=30] [announced_mib=1024]
//                                                   8 connections each send 256 MiB of a frame
//                                                   announcing that much, then 1 byte every 9 s
//   flood_probe requests [hold=20] [after=30]       100 connections x 31 inferences in flight
//   flood_probe connections [hold=20] [after=30]    400 connections a second, each held 1 s
//
// The unfinished frames' room (the service with its defaults: 1 GiB, a user's part 64 MiB, the
// largest frame 512 MiB; the other users connect from this process as uids 65534, 65533, ...
// over loopback TCP or the socket file), while this process's user (root) echoes 1 MiB over the
// socket file and 16 MiB over TCP:
//   flood_probe announced     three users each announce a frame of the largest size and send
//                             65 KiB of it (two over TCP, one over the socket file)
//   flood_probe waiting       four users each announce the largest frame and send 256, 256, 412
//                             and all but the last byte of it over TCP (one is let in, the rest
//                             wait); a fifth user echoes 1 MiB and 16 MiB over TCP too
//   flood_probe trickling     two users each send 490 MiB of the largest frame, then 1 MiB every
//                             2 s; root echoes 64 MiB over TCP
//   flood_probe two-large     no other user: root sends two 400 MiB echoes over TCP at once
//
// Each prints its figures (resident memory and threads from /proc/self/status, sampled every
// 10 ms).
#include <fcntl.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/socket_io.h"
#include "client_lib/protocol/wire_protocol.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_trans_receiver.h"
#include "tests/integration/sim_vision_model.h"
#include "testing/process_descriptors.h"
#include "tests/integration/stack_fixture.h"

// Trees before the per-user bounds have the per-connection counters in the receiver only.
#if __has_include("proxy/transporter/holdings.h")
#define FLOOD_PROBE_HOLDINGS 1
#endif

namespace {

namespace integration = vlt::zeu::integration;
namespace protocol = vlt::zeu::protocol;
namespace transporter = vlt::zeu::proxy::transporter;
using transporter::testing::TestSocket;
using Clock = std::chrono::steady_clock;
using vlt::zeu::bench::exit_status;

constexpr int kWaitMs = 60000;

// A number of this process's /proc/self/status ("VmRSS:", "Threads:"). The file stays open, so
// that it is read while the service has run out of descriptors.
uint64_t status_field(const char* key) {
  static const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  char text[8192];
  const ssize_t n = ::pread(status, text, sizeof text - 1, 0);
  if (n <= 0) {
    return 0;
  }
  text[n] = '\0';
  const std::string needle = std::string("\n") + key;
  const char* at = std::strstr(text, needle.c_str());
  return at == nullptr ? 0 : std::strtoull(at + needle.size(), nullptr, 10);
}

uint64_t rss_kib() { return status_field("VmRSS:"); }
uint64_t threads() { return status_field("Threads:"); }

void raise_to(std::atomic<uint64_t>& most, uint64_t now) {
  uint64_t seen = most.load();
  while (seen < now && !most.compare_exchange_weak(seen, now)) {
  }
}

// Samples this process's resident memory and threads until stopped; the most seen.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_.load()) {
        raise_to(peak_, rss_kib());
        raise_to(threads_, threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  uint64_t take_peak() { return peak_.exchange(rss_kib()); }
  uint64_t take_threads() { return threads_.exchange(threads()); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::atomic<uint64_t> threads_{0};
  std::thread thread_;
};

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Runs `body` in a child process; its exit status.
template <typename Fn>
pid_t spawn(Fn body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  return pid;
}

std::vector<uint8_t> with_header(protocol::proxy_req req, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(sizeof req + payload.size());
  std::memcpy(bytes.data(), &req, sizeof req);
  if (!payload.empty()) {
    std::memcpy(bytes.data() + sizeof req, payload.data(), payload.size());
  }
  return bytes;
}

zq_endpoint* all_endpoints(zq_session* session) {
  zq_endpoint* group = nullptr;
  (void)zq_endpoint_get_default_group(session, 0, &group);
  return group;
}

// What the service counts of its connections (the per-user bounds' holdings, or the receiver's
// counters in trees before them).
void reset_peaks(integration::ServiceStack& stack) {
#ifdef FLOOD_PROBE_HOLDINGS
  stack.service().holdings().reset_peaks();
#else
  (void)stack;
  transporter::reset_taken_peaks();
#endif
}

// The most requests and bytes one connection held since reset_peaks.
std::pair<uint64_t, uint64_t> connection_peaks(integration::ServiceStack& stack) {
#ifdef FLOOD_PROBE_HOLDINGS
  const auto peaks = stack.service().holdings().peaks();
  return {peaks.requests, peaks.bytes};
#else
  (void)stack;
  const auto peaks = transporter::taken_peaks();
  return {peaks.most_requests, peaks.most_bytes};
#endif
}

// Descriptors the unfinished frames hold, and their bound.
std::pair<std::size_t, std::size_t> frame_descriptors(integration::ServiceStack& stack) {
#ifdef FLOOD_PROBE_HOLDINGS
  auto& holdings = stack.service().holdings();
  return {static_cast<std::size_t>(holdings.total().frame_descriptors),
          holdings.budgets().frame_descriptors};
#else
  (void)stack;
  return {transporter::unfinished_frame_descriptors(),
          transporter::unfinished_frame_descriptor_limit()};
#endif
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Loads the model in `blob` over a raw connection (endpoint 1); whether it answered 0.
bool raw_load(TestSocket& socket, const std::vector<uint8_t>& blob) {
  auto load = protocol::make_request(1u << 30, protocol::PROXY_REQ_MODEL_LOAD, blob.size());
  load.u.model_load.ep_id = 1;
  if (!socket.write_all(with_header(load, blob))) {
    return false;
  }
  const auto reply = socket.read_reply(std::chrono::milliseconds(kWaitMs));
  return reply && reply->first.status == ZQ_SUCCESS;
}

std::vector<uint8_t> inference_frame(uint64_t id, const integration::SimVisionModel& model,
                                     const std::vector<uint8_t>& input) {
  auto req = protocol::make_request(id, protocol::PROXY_REQ_INFER, input.size());
  req.u.infer.ep_id = 1;
  req.u.infer.model_id = static_cast<uint32_t>(model.crc);
  return with_header(req, input);
}

int flood(int seconds, int after) {
  const auto dir = vlt::zeu::logger::testing::make_temp_dir();
  const auto model =
      integration::write_vision_model(dir, 0x5A00, integration::kEchoKind, {4096}, {4096});
  integration::StackOptions options;
  options.log_level = vlt::zeu::conf_mgmnt::LogLevel::WARNING;
  integration::ServiceStack stack(options);
  zq_session* session = stack.open_session();
  zq_model_t* loaded = nullptr;
  if (zq_model_load_from_file(session, all_endpoints(session), model.path.c_str(), "flood", 0,
                              &loaded) != ZQ_SUCCESS) {
    std::fprintf(stderr, "model load failed\n");
    return 1;
  }
  const auto infer_once = [&](uint8_t seed) {
    integration::VisionTensors tensors(model, seed);
    zq_infer_request* request = nullptr;
    const auto start = Clock::now();
    const int status = zq_infer_sync(session, all_endpoints(session), loaded, tensors.inputs.data(),
                                     tensors.output_buffers.data(), kWaitMs, 0, &request);
    const auto took = Clock::now() - start;
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
    return status == ZQ_SUCCESS ? took : Clock::duration::max();
  };
  for (uint8_t i = 0; i < 20; ++i) {
    (void)infer_once(i);  // warm
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t idle = rss_kib();
  RssSampler sampler;
  reset_peaks(stack);
  const std::vector<uint8_t> blob = read_file(model.path);
  const std::string path = stack.socket_path();
  const pid_t flooder = spawn([&] {
    auto socket = TestSocket::connect_unix(path);
    if (!raw_load(socket, blob)) {
      return 3;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0};
    std::thread reader([&] {
      while (socket.read_reply(std::chrono::milliseconds(2000))) {
        answered.fetch_add(1);
      }
    });
    const std::vector<uint8_t> input(4096, 7);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    uint64_t sent = 0;
    while (Clock::now() < until) {
      if (!socket.write_all(inference_frame(sent, model, input))) {
        break;
      }
      ++sent;
    }
    ::shutdown(socket.fd(), SHUT_WR);
    reader.join();
    std::printf("flooder: %llu requests sent in %d s, %llu answered\n",
                static_cast<unsigned long long>(sent), seconds,
                static_cast<unsigned long long>(answered.load()));
    std::fflush(stdout);
    return 0;
  });
  std::vector<double> waits;
  std::atomic<bool> flooding{true};
  std::thread watcher([&] {
    (void)exit_status(flooder);
    flooding = false;
  });
  uint8_t seed = 0;
  while (flooding.load()) {
    const auto took = infer_once(seed++);
    waits.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  watcher.join();
  const uint64_t peak = sampler.take_peak();
  const uint64_t left = rss_kib();
  std::this_thread::sleep_for(std::chrono::seconds(after));
  const uint64_t later = rss_kib();
  std::sort(waits.begin(), waits.end());
  const auto peaks = connection_peaks(stack);
  std::printf("other client: %zu inferences during the flood, median %.2f ms, worst %.2f ms\n",
              waits.size(), waits.empty() ? 0.0 : waits[waits.size() / 2],
              waits.empty() ? 0.0 : waits.back());
  std::printf("most one connection held: %llu requests, %.2f MiB\n",
              static_cast<unsigned long long>(peaks.first),
              static_cast<double>(peaks.second) / 1048576.0);
  std::printf("service RSS: idle %.1f MiB, peak %.1f MiB, flooder gone %.1f MiB, %d s later "
              "%.1f MiB\n",
              mib(idle), mib(peak), mib(left), after, mib(later));
  (void)zq_model_free_parameters(loaded);
  return 0;
}

// One client: `rounds` echoes of `size` bytes; 0 when each came back whole.
int echo_client(const std::string& path, std::size_t size, int rounds) {
  auto socket = TestSocket::connect_unix(path);
  const std::vector<uint8_t> payload(size, 0x5A);
  for (int i = 0; i < rounds; ++i) {
    const auto req = protocol::make_request(static_cast<uint64_t>(i), protocol::PROXY_REQ_UTILS_ECHO,
                                            payload.size());
    std::thread writer([&] { (void)socket.write_all(with_header(req, payload)); });
    const auto reply = socket.read_reply(std::chrono::milliseconds(kWaitMs));
    writer.join();
    if (!reply || reply->second.size() != size) {
      return 4;
    }
  }
  return 0;
}

int echo64(int after) {
  integration::StackOptions options;
  options.log_level = vlt::zeu::conf_mgmnt::LogLevel::WARNING;
  integration::ServiceStack stack(options);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t idle = rss_kib();
  const std::string path = stack.socket_path();
  constexpr std::size_t kSize = std::size_t{64} << 20;
  RssSampler sampler;
  int failed = 0;
  for (int i = 0; i < 8; ++i) {
    failed += exit_status(spawn([&] { return echo_client(path, kSize, 2); })) != 0;
  }
  const uint64_t one_peak = sampler.take_peak();
  std::this_thread::sleep_for(std::chrono::seconds(after));
  const uint64_t one_after = rss_kib();
  (void)sampler.take_peak();
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(spawn([&] { return echo_client(path, kSize, 2); }));
  }
  for (const pid_t child : children) {
    failed += exit_status(child) != 0;
  }
  const uint64_t eight_peak = sampler.take_peak();
  std::this_thread::sleep_for(std::chrono::seconds(after));
  const uint64_t eight_after = rss_kib();
  std::printf("64 MiB echoes (2 each, %d clients failed): idle %.1f MiB\n", failed, mib(idle));
  std::printf("  one at a time: peak %.1f MiB, %d s after the last closed %.1f MiB\n",
              mib(one_peak), after, mib(one_after));
  std::printf("  eight at once: peak %.1f MiB, %d s after the last closed %.1f MiB\n",
              mib(eight_peak), after, mib(eight_after));
  return failed == 0 ? 0 : 1;
}

int fds(int after) {
  rlimit limit{};
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  integration::StackOptions options;
  options.log_level = vlt::zeu::conf_mgmnt::LogLevel::WARNING;
  integration::ServiceStack stack(options);
  const std::string path = stack.socket_path();
  const std::size_t before = transporter::testing::open_fd_count();
  std::vector<pid_t> children;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return 1;
  }
  for (int i = 0; i < 4; ++i) {
    children.push_back(spawn([&] {
      const int memory = ::memfd_create("flood_probe", MFD_CLOEXEC);
      const std::vector<int> passed(transporter::kMaxFrameDescriptors, memory);
      auto socket = TestSocket::connect_unix(path);
      const auto frame = transporter::testing::registration_frame(1, 0, 4096);
      const bool sent = socket.write_with_fds({frame.front()}, passed);
      const auto start = Clock::now();
      const bool closed = socket.wait_closed(std::chrono::seconds(120));
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("half-sent frame %d: %s, connection %s after %.1f s\n", i,
                  sent ? "sent" : "not sent", closed ? "closed" : "still open", took);
      std::fflush(stdout);
      char done = 1;
      (void)::read(pipe_fds[0], &done, 1);  // held open until the parent has counted
      return 0;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto [held, bound] = frame_descriptors(stack);
  const std::size_t during = transporter::testing::open_fd_count();
  zq_session* session = stack.open_session();
  std::printf("limit %llu: unfinished frames hold %zu descriptors (bound %zu), service %zu open "
              "(%zu before); a new session %s\n",
              static_cast<unsigned long long>(limit.rlim_cur), held,
              bound, during, before,
              session != nullptr ? "opens" : "fails");
  std::this_thread::sleep_for(std::chrono::seconds(after));
  std::printf("%d s later: unfinished frames hold %zu, service %zu open\n", after,
              frame_descriptors(stack).first, transporter::testing::open_fd_count());
  std::fflush(stdout);
  const char done[4] = {1, 1, 1, 1};
  (void)::write(pipe_fds[1], done, sizeof done);
  for (const pid_t child : children) {
    (void)exit_status(child);
  }
  return 0;
}

// ---- One user's many connections against another user.

constexpr uid_t kNobody = 65534;

// Connects as user nobody, in a child process: the kernel records the effective uid as the
// peer's, so only that changes, for the connect only; the file system uid stays this process's,
// so that the socket's private folder is reached.
TestSocket connect_as_nobody(const std::string& path) {
  const uid_t own = ::geteuid();
  if (::syscall(SYS_setresuid, -1, kNobody, -1) != 0) {
    return TestSocket();
  }
  (void)::syscall(SYS_setfsuid, own);
  auto socket = TestSocket::connect_unix(path);
  (void)::syscall(SYS_setresuid, -1, own, -1);
  return socket;
}

// The attacking user's connections: child processes that connect as nobody, say when they are set
// up, and hold their connections until released.
class Attackers {
 public:
  Attackers() {
    if (::pipe(release_) != 0 || ::pipe(ready_) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
  }
  ~Attackers() { release(); }

  // `body(release_fd)` in a child; it calls set_up() once its connections are in place.
  template <typename Fn>
  void start(Fn body) {
    children_.push_back(spawn([&] {
      ::close(release_[1]);
      ::close(ready_[0]);
      return body(release_[0]);
    }));
  }
  // In a child.
  void set_up() {
    const char byte = 1;
    (void)::write(ready_[1], &byte, 1);
  }
  // Waits until every child has set up (or `timeout`); how many did.
  std::size_t wait_set_up(std::chrono::seconds timeout) {
    std::size_t ready = 0;
    const auto until = Clock::now() + timeout;
    while (ready < children_.size() && Clock::now() < until) {
      pollfd pfd{ready_[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        char bytes[256];
        const ssize_t n = ::read(ready_[0], bytes, sizeof bytes);
        ready += n > 0 ? static_cast<std::size_t>(n) : 0;
      }
    }
    return ready;
  }
  // Ends the children; how many ended other than 0.
  int release() {
    if (release_[1] >= 0) {
      ::close(release_[1]);
      release_[1] = -1;
    }
    int failed = 0;
    for (const pid_t child : children_) {
      failed += exit_status(child) != 0;
    }
    children_.clear();
    return failed;
  }

 private:
  int release_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// Whether the parent released the attackers within `ms`.
bool released(int release_fd, int ms) {
  pollfd pfd{release_fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) != 0;
}

// Holds `socket` until released, writing a byte every `trickle_ms` when that is not 0; the
// seconds until the service closed it, or -1 when it stayed open.
double hold(TestSocket& socket, int release_fd, int trickle_ms) {
  const auto start = Clock::now();
  while (true) {
    pollfd pfds[2] = {{release_fd, POLLIN, 0}, {socket.fd(), POLLIN, 0}};
    const int n = ::poll(pfds, 2, trickle_ms > 0 ? trickle_ms : -1);
    if (n > 0 && pfds[0].revents != 0) {
      return -1;
    }
    if (n > 0 && pfds[1].revents != 0) {
      uint8_t sink[4096];
      if (::recv(socket.fd(), sink, sizeof sink, 0) <= 0) {
        return std::chrono::duration<double>(Clock::now() - start).count();
      }
      continue;
    }
    // A byte that does not fit (the service reads nothing meanwhile) is not a closed connection.
    const uint8_t byte = 0x5A;
    if (n == 0 && ::send(socket.fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
}

void say_closed(const char* what, int i, double closed) {
  if (closed >= 0) {
    std::printf("  %s %d: closed by the service after %.1f s\n", what, i, closed);
  } else {
    std::printf("  %s %d: open until released\n", what, i);
  }
  std::fflush(stdout);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The other user (this process, root) while the attacker holds its connections: sessions over the
// socket file and TCP, a registration, a kind-2 inference, then 4 KiB inferences until `until`.
void serve_other_user(integration::ServiceStack& stack, zq_session* session, zq_model_t* loaded,
                      const integration::SimVisionModel& model, Clock::time_point until) {
  auto start = Clock::now();
  zq_session* opened = stack.open_session();
  std::printf("other user: socket-file session %s in %.1f ms", opened ? "opened" : "FAILED",
              ms_since(start));
  if (opened != nullptr) {
    stack.close_session(opened);
  }
  start = Clock::now();
  opened = stack.open_tcp_session();
  std::printf(", TCP session %s in %.1f ms", opened ? "opened" : "FAILED", ms_since(start));
  if (opened != nullptr) {
    stack.close_session(opened);
  }
  const int own = vlt::zeu::fakes::sealed_memory_file("flood_probe_other", 4096);
  zq_shm_desc* desc = nullptr;
  start = Clock::now();
  const int registered = zq_shmfd_register(session, own, 4096, 0, 0, &desc);
  std::printf(", registration %d in %.1f ms", registered, ms_since(start));
  if (desc != nullptr) {
    (void)zq_shmfd_unregister(desc);
  }
  ::close(own);
  const int in = vlt::zeu::fakes::sealed_memory_file("flood_probe_in", 4096);
  const int out = vlt::zeu::fakes::sealed_memory_file("flood_probe_out", 4096);
  std::string in_text = std::to_string(::dup(in));  // zq_infer_free closes the input's
  std::string out_text = std::to_string(out);
  zq_tensor_buffer inputs[] = {{in_text.data(), 0, model.input_size, 2}};
  zq_tensor_buffer outputs[] = {{out_text.data(), 0, model.output_sizes[0], 2}};
  zq_infer_request* request = nullptr;
  start = Clock::now();
  const int passed = zq_infer_sync(session, all_endpoints(session), loaded, inputs, outputs,
                                   kWaitMs, 0, &request);
  std::printf(", kind-2 inference %d in %.1f ms\n", passed, ms_since(start));
  if (request != nullptr) {
    (void)zq_infer_free(request);
  }
  ::close(in);
  ::close(out);
  std::vector<double> waits;
  int failed = 0;
  uint8_t seed = 0;
  while (Clock::now() < until) {
    integration::VisionTensors tensors(model, seed++);
    request = nullptr;
    start = Clock::now();
    const int status = zq_infer_sync(session, all_endpoints(session), loaded, tensors.inputs.data(),
                                     tensors.output_buffers.data(), kWaitMs, 0, &request);
    waits.push_back(ms_since(start));
    failed += status != ZQ_SUCCESS;
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
  }
  std::sort(waits.begin(), waits.end());
  const auto at = [&](double q) {
    return waits.empty() ? 0.0 : waits[std::min(waits.size() - 1, static_cast<std::size_t>(
                                                                      q * waits.size()))];
  };
  std::printf("other user: %zu 4 KiB inferences (%d failed), median %.2f ms, p99 %.2f ms, worst "
              "%.2f ms\n",
              waits.size(), failed, at(0.5), at(0.99), waits.empty() ? 0.0 : waits.back());
}

struct Case {
  const char* name;
  // Starts the attacker's children (each calls set_up()).
  std::function<void(Attackers&, const std::string& path, const std::vector<uint8_t>& blob,
                     const integration::SimVisionModel& model)>
      launch;
};

int against_other_user(const Case& attack, int hold_seconds, int after) {
  // The service under a soft descriptor limit of 1024; its budgets follow it.
  rlimit limit{};
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "connecting as a second user needs root\n");
    return 1;
  }
  const auto dir = vlt::zeu::logger::testing::make_temp_dir();
  const auto model =
      integration::write_vision_model(dir, 0x5A00, integration::kEchoKind, {4096}, {4096});
  integration::StackOptions options;
  options.log_level = vlt::zeu::conf_mgmnt::LogLevel::WARNING;
  integration::ServiceStack stack(options);
  zq_session* session = stack.open_session();
  zq_model_t* loaded = nullptr;
  if (session == nullptr ||
      zq_model_load_from_file(session, all_endpoints(session), model.path.c_str(), "other", 0,
                              &loaded) != ZQ_SUCCESS) {
    std::fprintf(stderr, "model load failed\n");
    return 1;
  }
  for (uint8_t i = 0; i < 20; ++i) {  // warm
    integration::VisionTensors tensors(model, i);
    zq_infer_request* request = nullptr;
    (void)zq_infer_sync(session, all_endpoints(session), loaded, tensors.inputs.data(),
                        tensors.output_buffers.data(), kWaitMs, 0, &request);
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t idle = rss_kib();
  const uint64_t idle_threads = threads();
  std::printf("%s (descriptor limit %llu)\n", attack.name,
              static_cast<unsigned long long>(limit.rlim_cur));
  std::fflush(stdout);
  RssSampler sampler;
  uint64_t held = 0;
  int failed = 0;
  {
    Attackers attackers;
    const std::vector<uint8_t> blob = read_file(model.path);
    attack.launch(attackers, stack.socket_path(), blob, model);
    const auto start = Clock::now();
    const std::size_t ready = attackers.wait_set_up(std::chrono::seconds(120));
    std::printf("attacker: %zu processes set up in %.1f s\n", ready, ms_since(start) / 1000.0);
    std::fflush(stdout);
    serve_other_user(stack, session, loaded, model,
                     Clock::now() + std::chrono::seconds(hold_seconds));
    std::fflush(stdout);
    held = rss_kib();
    failed = attackers.release();
  }
  const uint64_t peak = sampler.take_peak();
  const uint64_t peak_threads = sampler.take_threads();
  const uint64_t left = rss_kib();
  std::this_thread::sleep_for(std::chrono::seconds(after));
  std::printf("attacker processes that ended other than 0: %d\n", failed);
  std::printf("service RSS: idle %.1f MiB, peak %.1f MiB, at the hold's end %.1f MiB, attacker "
              "gone %.1f MiB, %d s later %.1f MiB\n",
              mib(idle), mib(peak), mib(held), mib(left), after, mib(rss_kib()));
  std::printf("service threads: idle %llu, peak %llu, %d s later %llu\n",
              static_cast<unsigned long long>(idle_threads),
              static_cast<unsigned long long>(peak_threads), after,
              static_cast<unsigned long long>(threads()));
  (void)zq_model_free_parameters(loaded);
  stack.close_session(session);
  return 0;
}

Case registrations_case() {
  return {"8 connections x 128 registered memfds", [](Attackers& attackers, const std::string& path,
                                                       const std::vector<uint8_t>&,
                                                       const integration::SimVisionModel&) {
            for (int c = 0; c < 8; ++c) {
              attackers.start([&, c](int release_fd) {
                auto socket = connect_as_nobody(path);
                const int memory = vlt::zeu::fakes::sealed_memory_file("flood_probe", 4096);
                int accepted = 0;
                int last = 0;
                for (uint64_t id = 1; id <= 128; ++id) {
                  if (!socket.write_with_fds(
                          transporter::testing::registration_frame(id, 0, 4096), {memory})) {
                    break;
                  }
                  const auto reply = socket.read_reply(std::chrono::milliseconds(kWaitMs));
                  if (!reply) {
                    break;
                  }
                  last = reply->first.status;
                  accepted += last == ZQ_SUCCESS;
                }
                std::printf("  connection %d: %d of 128 registered, last answer %d\n", c, accepted,
                            last);
                std::fflush(stdout);
                attackers.set_up();
                say_closed("connection", c, hold(socket, release_fd, 0));
                return 0;
              });
            }
          }};
}

Case frame_fds_case() {
  return {"2 connections x 1 byte + 253 descriptors", [](Attackers& attackers,
                                                          const std::string& path,
                                                          const std::vector<uint8_t>&,
                                                          const integration::SimVisionModel&) {
            for (int c = 0; c < 2; ++c) {
              attackers.start([&, c](int release_fd) {
                const int memory = ::memfd_create("flood_probe", MFD_CLOEXEC);
                const std::vector<int> passed(transporter::kMaxFrameDescriptors, memory);
                auto socket = connect_as_nobody(path);
                const auto frame = transporter::testing::registration_frame(1, 0, 4096);
                const bool sent = socket.write_with_fds({frame.front()}, passed);
                std::printf("  half-sent frame %d: %s\n", c, sent ? "sent" : "NOT sent");
                std::fflush(stdout);
                attackers.set_up();
                say_closed("half-sent frame", c, hold(socket, release_fd, 0));
                return 0;
              });
            }
          }};
}

Case memory_case(uint64_t announced_mib) {
  static std::string name;
  name = "8 connections x 256 MiB of a frame announcing " + std::to_string(announced_mib) +
         " MiB, then 1 byte every 9 s";
  return {name.c_str(), [announced_mib](Attackers& attackers, const std::string& path,
                                        const std::vector<uint8_t>&,
                                        const integration::SimVisionModel&) {
            for (int c = 0; c < 8; ++c) {
              attackers.start([&, c](int release_fd) {
                auto socket = connect_as_nobody(path);
                const auto req = protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO,
                                                        announced_mib << 20);
                const bool header = socket.write_all(&req, sizeof req);
                const uint64_t sent =
                    header ? vlt::zeu::bench::send_fill(socket.fd(), uint64_t{256} << 20,
                                                        std::chrono::seconds(10))
                           : 0;
                std::printf("  frame %d: %.1f MiB of its payload sent\n", c,
                            static_cast<double>(sent) / 1048576.0);
                std::fflush(stdout);
                attackers.set_up();
                say_closed("frame", c, hold(socket, release_fd, 9000));
                return 0;
              });
            }
          }};
}

Case requests_case() {
  return {"100 connections x 31 inferences in flight", [](Attackers& attackers,
                                                          const std::string& path,
                                                          const std::vector<uint8_t>& blob,
                                                          const integration::SimVisionModel& model) {
            for (int c = 0; c < 100; ++c) {
              attackers.start([&](int release_fd) {
                auto socket = connect_as_nobody(path);
                const bool ok = raw_load(socket, blob);
                attackers.set_up();
                if (!ok) {
                  (void)hold(socket, release_fd, 0);
                  return 3;
                }
                const std::vector<uint8_t> input(4096, 7);
                uint64_t id = 0;
                for (; id < 31; ++id) {
                  (void)socket.write_all(inference_frame(id, model, input));
                }
                while (!released(release_fd, 0)) {
                  pollfd pfd{socket.fd(), POLLIN, 0};
                  if (::poll(&pfd, 1, 100) == 0) {
                    continue;
                  }
                  if (!socket.read_reply(std::chrono::milliseconds(kWaitMs)) ||
                      !socket.write_all(inference_frame(id++, model, input))) {
                    (void)hold(socket, release_fd, 0);
                    return 4;  // closed by the service
                  }
                }
                return 0;
              });
            }
          }};
}

Case connections_case() {
  return {"400 connections a second, each held 1 s", [](Attackers& attackers,
                                                         const std::string& path,
                                                         const std::vector<uint8_t>&,
                                                         const integration::SimVisionModel&) {
            attackers.start([&](int release_fd) {
              attackers.set_up();
              std::deque<std::pair<Clock::time_point, TestSocket>> open;
              uint64_t made = 0;
              uint64_t refused = 0;
              auto next = Clock::now();
              while (!released(release_fd, 0)) {
                const auto now = Clock::now();
                while (!open.empty() && now - open.front().first >= std::chrono::seconds(1)) {
                  open.pop_front();
                }
                if (now < next) {
                  std::this_thread::sleep_for(next - now);
                  continue;
                }
                next += std::chrono::microseconds(2500);
                auto socket = connect_as_nobody(path);
                ++made;
                refused += !socket.valid();
                open.emplace_back(now, std::move(socket));
              }
              std::printf("  %llu connections made, %llu failed to connect\n",
                          static_cast<unsigned long long>(made),
                          static_cast<unsigned long long>(refused));
              std::fflush(stdout);
              return 0;
            });
          }};
}

// ---- The unfinished frames' room.

// An echo of `size` bytes on a new connection (over TCP or the socket file; as user `uid` over
// TCP when not 0): how long its answer took, or why it did not come.
std::string timed_echo(integration::ServiceStack& stack, bool tcp, std::size_t size, uint64_t id,
                       uid_t uid = 0) {
  auto socket = uid != 0 ? integration::connect_as(uid, stack, true)
                : tcp    ? TestSocket::connect_tcp(stack.port())
                         : TestSocket::connect_unix(stack.socket_path());
  const std::vector<uint8_t> payload(size, static_cast<uint8_t>(id));
  const auto req = protocol::make_request(id, protocol::PROXY_REQ_UTILS_ECHO, size);
  const auto start = Clock::now();
  std::thread writer([&] { (void)socket.write_all(with_header(req, payload)); });
  const auto reply = socket.read_reply(std::chrono::milliseconds(120000));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(socket.fd(), SHUT_RDWR);
  writer.join();
  char text[160];
  if (reply && reply->first.status == ZQ_SUCCESS && reply->second == payload) {
    std::snprintf(text, sizeof text, "answered whole after %.2f s", took);
  } else {
    std::snprintf(text, sizeof text, "%s after %.2f s",
                  reply ? "answered wrong" : "closed without an answer", took);
  }
  return text;
}

int frames_room(const std::string& mode) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "connecting as other users needs root\n");
    return 1;
  }
  integration::StackOptions options;
  options.log_level = vlt::zeu::conf_mgmnt::LogLevel::WARNING;
  integration::ServiceStack stack(options);
  auto& holdings = stack.service().holdings();
  const uint64_t share = holdings.budgets().frame_size;
  const auto room = [&] {
    const auto total = holdings.total();
    std::printf("  the service's room holds %.1f MiB (%.1f MiB in frames' buffers)\n",
                static_cast<double>(total.frame_room) / (1 << 20),
                static_cast<double>(total.frame_bytes) / (1 << 20));
  };
  std::vector<TestSocket> others;
  std::vector<std::thread> writers;
  const auto hold_frame = [&](uid_t uid, bool tcp, uint64_t announced, std::size_t sent) {
    others.push_back(integration::connect_as(uid, stack, tcp));
    TestSocket* socket = &others.back();
    writers.emplace_back([socket, announced, sent] {
      auto req = protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, announced);
      std::vector<uint8_t> bytes(sizeof req + sent, 7);
      std::memcpy(bytes.data(), &req, sizeof req);
      (void)socket->write_all(bytes);
    });
  };
  others.reserve(4);
  int failed = 0;
  const auto echo = [&](const char* who, bool tcp, std::size_t size, uint64_t id,
                        uid_t uid = 0) {
    const std::string answer = timed_echo(stack, tcp, size, id, uid);
    std::printf("  %s's %.0f %s echo over %s: %s\n", who,
                static_cast<double>(size >= (1u << 20) ? size >> 20 : size >> 10),
                size >= (1u << 20) ? "MiB" : "KiB", tcp ? "TCP" : "the socket file",
                answer.c_str());
    failed += answer.rfind("answered whole", 0) != 0;
  };
  if (mode == "announced" || mode == "waiting") {
    const bool announced = mode == "announced";
    const std::vector<std::size_t> sent =
        announced ? std::vector<std::size_t>(3, std::size_t{65} << 10)
                  : std::vector<std::size_t>{std::size_t{256} << 20, std::size_t{256} << 20,
                                             std::size_t{412} << 20, share - 1};
    const auto start = Clock::now();
    for (std::size_t u = 0; u < sent.size(); ++u) {
      hold_frame(kNobody - static_cast<uid_t>(u), !announced || u < 2, share, sent[u]);
    }
    // Each has its first bytes read (the first to come is let in, the others wait), or more.
    const auto all_in = [&] {
      for (std::size_t u = 0; u < sent.size(); ++u) {
        const std::string key = "uid " + std::to_string(kNobody - static_cast<uid_t>(u));
        if (holdings.user(key).frame_bytes < vlt::zeu::proxy::transporter::kAlwaysGrantedFrameBytes) {
          return false;
        }
      }
      return true;
    };
    while (!all_in() && Clock::now() - start < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the frame let in takes its bytes
    std::printf("%zu users each hold a frame announcing %.0f MiB (%.2f s to begin)\n",
                sent.size(), static_cast<double>(share) / (1 << 20),
                std::chrono::duration<double>(Clock::now() - start).count());
    room();
    echo("root", false, std::size_t{1} << 20, 1);
    echo("root", true, std::size_t{16} << 20, 2);
    echo("root", true, std::size_t{64} << 10, 3);
    if (!announced) {
      const uid_t fifth = kNobody - static_cast<uid_t>(sent.size());
      echo("another user", true, std::size_t{1} << 20, 4, fifth);
      echo("another user", true, std::size_t{16} << 20, 5, fifth);
    }
    room();
  } else if (mode == "trickling") {
    // Two users each send 490 MiB of a 512 MiB frame, then 1 MiB every 2 s: one is let in, the
    // other waits. Root's 64 MiB echo over TCP fits its part.
    const std::size_t first = std::size_t{490} << 20;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    for (int u = 0; u < 2; ++u) {
      others.push_back(integration::connect_as(kNobody - static_cast<uid_t>(u), stack, true));
      TestSocket* socket = &others.back();
      writers.emplace_back([socket, share, first, &done] {
        auto req = protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, share);
        std::vector<uint8_t> bytes(sizeof req + first, 7);
        std::memcpy(bytes.data(), &req, sizeof req);
        if (!socket->write_all(bytes)) {
          return;
        }
        const std::vector<uint8_t> piece(std::size_t{1} << 20, 7);
        while (!done) {
          for (int i = 0; i < 20 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          if (done || !socket->write_all(piece)) {
            return;
          }
        }
      });
    }
    const auto both_in = [&] {
      for (int u = 0; u < 2; ++u) {
        const std::string key = "uid " + std::to_string(kNobody - static_cast<uid_t>(u));
        if (holdings.user(key).frame_bytes < first) {
          return false;
        }
      }
      return true;
    };
    while (!both_in() && Clock::now() - start < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("2 users each hold %.0f MiB sent of a %.0f MiB frame and send 1 MiB every 2 s "
                "(%.2f s to send)\n", static_cast<double>(first) / (1 << 20),
                static_cast<double>(share) / (1 << 20),
                std::chrono::duration<double>(Clock::now() - start).count());
    room();
    echo("root", true, std::size_t{64} << 20, 4);
    room();
    done = true;
  } else if (mode == "two-large") {
    constexpr std::size_t kSize = std::size_t{400} << 20;
    std::string answers[2];
    std::vector<std::thread> echoes;
    for (int i = 0; i < 2; ++i) {
      echoes.emplace_back([&, i] { answers[i] = timed_echo(stack, true, kSize, 10 + i); });
    }
    for (auto& echo : echoes) {
      echo.join();
    }
    for (int i = 0; i < 2; ++i) {
      std::printf("root's 400 MiB echo %d over TCP, both at once: %s\n", i + 1,
                  answers[i].c_str());
      failed += answers[i].rfind("answered whole", 0) != 0;
    }
  } else {
    return 2;
  }
  std::fflush(stdout);
  for (auto& socket : others) {
    ::shutdown(socket.fd(), SHUT_RDWR);
  }
  for (auto& writer : writers) {
    writer.join();
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  if (mode == "flood") {
    return flood(arg(2, 15), arg(3, 30));
  }
  if (mode == "echo64") {
    return echo64(arg(2, 30));
  }
  if (mode == "fds") {
    return fds(arg(2, 15));
  }
  if (mode == "announced" || mode == "waiting" || mode == "two-large" || mode == "trickling") {
    return frames_room(mode);
  }
  const int hold = arg(2, mode == "memory" ? 30 : 20);
  const int after = arg(3, 30);
  if (mode == "registrations") {
    return against_other_user(registrations_case(), hold, after);
  }
  if (mode == "frame-fds") {
    return against_other_user(frame_fds_case(), hold, after);
  }
  if (mode == "memory") {
    return against_other_user(memory_case(static_cast<uint64_t>(arg(4, 1024))), hold, after);
  }
  if (mode == "requests") {
    return against_other_user(requests_case(), hold, after);
  }
  if (mode == "connections") {
    return against_other_user(connections_case(), hold, after);
  }
  std::fprintf(stderr,
               "usage: flood_probe flood [seconds] [after] | echo64 [after] | fds [after] |\n"
               "       flood_probe registrations|frame-fds|requests|connections [hold] [after] |\n"
               "       flood_probe memory [hold] [after] [announced_mib] |\n"
               "       flood_probe announced | waiting | two-large | trickling\n");
  return 2;
}
