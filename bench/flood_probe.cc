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
// Each prints its figures (resident memory from /proc/self/status, sampled every 10 ms).
#include <fcntl.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_trans_receiver.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

namespace {

namespace integration = vlt::zeu::integration;
namespace protocol = vlt::zeu::protocol;
namespace transporter = vlt::zeu::proxy::transporter;
using transporter::testing::TestSocket;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 60000;

uint64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// Samples this process's resident memory until stopped; the most seen.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_.load()) {
        const uint64_t now = rss_kib();
        uint64_t seen = peak_.load();
        while (seen < now && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  uint64_t take_peak() { return peak_.exchange(rss_kib()); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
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

int wait_child(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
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
  stack.service().holdings().reset_peaks();
  std::ifstream file(model.path, std::ios::binary);
  const std::vector<uint8_t> blob((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  const std::string path = stack.socket_path();
  const pid_t flooder = spawn([&] {
    auto socket = TestSocket::connect_unix(path);
    auto load = protocol::make_request(1u << 30, protocol::PROXY_REQ_MODEL_LOAD, blob.size());
    load.u.model_load.ep_id = 1;
    if (!socket.write_all(with_header(load, blob))) {
      return 2;
    }
    const auto loaded_reply = socket.read_reply(std::chrono::milliseconds(kWaitMs));
    if (!loaded_reply || loaded_reply->first.status != ZQ_SUCCESS) {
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
      auto req = protocol::make_request(sent, protocol::PROXY_REQ_INFER, input.size());
      req.u.infer.ep_id = 1;
      req.u.infer.model_id = static_cast<uint32_t>(model.crc);
      if (!socket.write_all(with_header(req, input))) {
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
    (void)wait_child(flooder);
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
  const auto peaks = stack.service().holdings().peaks();
  std::printf("other client: %zu inferences during the flood, median %.2f ms, worst %.2f ms\n",
              waits.size(), waits.empty() ? 0.0 : waits[waits.size() / 2],
              waits.empty() ? 0.0 : waits.back());
  std::printf("most one connection held: %llu requests, %.2f MiB\n",
              static_cast<unsigned long long>(peaks.requests),
              static_cast<double>(peaks.bytes) / 1048576.0);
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
    failed += wait_child(spawn([&] { return echo_client(path, kSize, 2); })) != 0;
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
    failed += wait_child(child) != 0;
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
  const std::size_t held = stack.service().holdings().total().frame_descriptors;
  const std::size_t during = transporter::testing::open_fd_count();
  zq_session* session = stack.open_session();
  std::printf("limit %llu: unfinished frames hold %zu descriptors (bound %zu), service %zu open "
              "(%zu before); a new session %s\n",
              static_cast<unsigned long long>(limit.rlim_cur), held,
              stack.service().holdings().budgets().frame_descriptors, during, before,
              session != nullptr ? "opens" : "fails");
  std::this_thread::sleep_for(std::chrono::seconds(after));
  std::printf("%d s later: unfinished frames hold %zu, service %zu open\n", after,
              static_cast<std::size_t>(stack.service().holdings().total().frame_descriptors),
              transporter::testing::open_fd_count());
  std::fflush(stdout);
  const char done[4] = {1, 1, 1, 1};
  (void)::write(pipe_fds[1], done, sizeof done);
  for (const pid_t child : children) {
    (void)wait_child(child);
  }
  return 0;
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
  std::fprintf(stderr, "usage: flood_probe flood [seconds] [after] | echo64 [after] | fds [after]\n");
  return 2;
}
