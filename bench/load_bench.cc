// Many clients at once: the whole service in this process on two simulated chips (socket file),
// 1, 8, 32 and 64 sessions on threads of their own each running vision inferences back to back
// on an echo model (4 KiB and 1 MiB tensors, chip latency 0 and 1 ms), every output checked
// against its input. Reported per run: inferences per second, the client-side p50/p99/p99.9
// latency, the process's RSS, threads and descriptors during the run and what is left of them
// once the sessions closed, and, from the same run, a raw Unix-socket echo of the same payload.
// A second benchmark opens and closes 10,000 sessions and reports what the process kept.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/socket_io.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::bench {
namespace {

namespace modelgen = tools::modelgen;
using Clock = std::chrono::steady_clock;
using integration::ServiceStack;
using integration::StackOptions;

constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kInferTimeoutMs = 60000;

// What /proc says of this process.
struct ProcessUse {
  int64_t rss_kb = 0;
  int64_t threads = 0;
  int64_t descriptors = 0;
};

ProcessUse process_use() {
  ProcessUse use;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      use.rss_kb = std::stoll(line.substr(6));
    } else if (line.rfind("Threads:", 0) == 0) {
      use.threads = std::stoll(line.substr(8));
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      use.descriptors += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    use.descriptors -= 1;  // the listing's own
  }
  return use;
}

// An echo model of `size` bytes in and out, as the simulated chip runs it.
std::vector<uint8_t> echo_model(int32_t size) {
  auto desc = modelgen::simple_vision_model({size}, {size});
  modelgen::add_sim_sections(desc, modelgen::SimVisionOptions{1, 20000, 0},
                             0x5B0000 + size / 4096);
  return modelgen::build_vision_blob(desc);
}

// The stack of the benchmarks running now; ended by main before the process's static objects.
std::unique_ptr<ServiceStack>& current_stack() {
  static std::unique_ptr<ServiceStack> stack;
  return stack;
}

// One stack per chip latency, kept while the benchmarks of that latency run.
ServiceStack& stack_for(int latency_us) {
  std::unique_ptr<ServiceStack>& stack = current_stack();
  static int current = -1;
  if (!stack || current != latency_us) {
    stack.reset();
    StackOptions options;
    options.chips = 2;
    options.chip_config = "{\"defaults\":{\"latency_us\":" + std::to_string(latency_us) + "}}";
    stack = std::make_unique<ServiceStack>(options);
    current = latency_us;
  }
  return *stack;
}

struct Client {
  zq_session* session = nullptr;
  zq_endpoint* group = nullptr;
  zq_model_t* model = nullptr;
};

bool open_client(ServiceStack& stack, const std::vector<uint8_t>& blob, Client* c) {
  if (zq_session_create_via_unix_socket(stack.socket_path().c_str(), &c->session) != ZQ_SUCCESS ||
      zq_endpoint_get_default_group(c->session, 0, &c->group) != ZQ_SUCCESS) {
    return false;
  }
  // A loaded model's record owns its blob's bytes (freed with free when it goes): a copy each.
  zq_blob b{};
  b.data = std::malloc(blob.size());
  b.length = blob.size();
  if (b.data == nullptr) {
    return false;
  }
  std::memcpy(b.data, blob.data(), blob.size());
  if (zq_model_load_from_blob(c->session, c->group, &b, "echo", 0, &c->model) != ZQ_SUCCESS) {
    std::free(b.data);
    return false;
  }
  return true;
}

void close_client(Client& c) {
  if (c.model != nullptr) {
    (void)zq_model_unload(c.model);
  }
  if (c.session != nullptr) {
    (void)zq_session_close(c.session);
  }
}

// Median time of a raw echo over a Unix socket pair (a 64-byte header and `size` payload bytes
// out, the same back): the floor under one inference's transfers.
double raw_echo_us(std::size_t size, int rounds) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return -1;
  }
  std::thread peer([fd = fds[1], size, rounds] {
    std::vector<uint8_t> buffer(64 + size);
    for (int i = 0; i < rounds; ++i) {
      if (!read_full(fd, buffer.data(), buffer.size()) ||
          !write_full(fd, buffer.data(), buffer.size())) {
        return;
      }
    }
  });
  std::vector<uint8_t> out(64 + size, 0x5A);
  std::vector<uint8_t> in(64 + size);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!write_full(fds[0], out.data(), out.size()) || !read_full(fds[0], in.data(), in.size())) {
      break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  if (times.empty()) {
    return -1;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) {
    return 0;
  }
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// Waits until the process is back at `idle` threads and descriptors (the clean-up after a close
// ends shortly after it), at most 5 s; what is then left over.
ProcessUse left_over(const ProcessUse& idle) {
  ProcessUse now = process_use();
  for (int turn = 0; turn < 200 && (now.threads > idle.threads ||
                                    now.descriptors > idle.descriptors);
       ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    now = process_use();
  }
  return {now.rss_kb - idle.rss_kb, now.threads - idle.threads,
          now.descriptors - idle.descriptors};
}

// Arguments: sessions, tensor bytes, chip latency in microseconds.
void BM_ManyClients(benchmark::State& state) {
  const auto sessions = static_cast<int>(state.range(0));
  const auto size = static_cast<int32_t>(state.range(1));
  ServiceStack& stack = stack_for(static_cast<int>(state.range(2)));
  std::vector<uint8_t> blob = echo_model(size);
  const ProcessUse idle = process_use();

  for (auto _ : state) {
    std::vector<Client> clients(sessions);
    bool opened = true;
    for (auto& client : clients) {
      opened = opened && open_client(stack, blob, &client);
    }
    if (!opened) {
      for (auto& client : clients) {
        close_client(client);
      }
      state.SkipWithError("a session or its model load failed");
      return;
    }
    std::atomic<bool> go{false};
    std::atomic<int64_t> failures{0};
    Clock::time_point deadline = Clock::time_point::max();
    std::vector<std::vector<double>> times(sessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back([&, i] {
        std::vector<uint8_t> input(size);
        std::vector<uint8_t> output(size);
        for (int32_t k = 0; k < size; ++k) {
          input[k] = static_cast<uint8_t>(k * 7 + i);
        }
        while (!go.load()) {
          std::this_thread::yield();
        }
        for (uint32_t n = 0; Clock::now() < deadline; ++n) {
          input[0] = static_cast<uint8_t>(n);
          zq_tensor_buffer in{input.data(), 0, input.size(), 0};
          zq_tensor_buffer out{output.data(), 0, output.size(), 0};
          zq_infer_request* request = nullptr;
          const auto start = Clock::now();
          const int status = zq_infer_sync(clients[i].session, clients[i].group,
                                           clients[i].model, &in, &out, kInferTimeoutMs, 0,
                                           &request);
          times[i].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (request != nullptr) {
            (void)zq_infer_free(request);
          }
          if (status != ZQ_SUCCESS || output != input) {
            failures.fetch_add(1);
          }
        }
      });
    }
    const auto start = Clock::now();
    deadline = start + kRunTime;
    go.store(true);
    std::this_thread::sleep_for(kRunTime / 2);
    const ProcessUse busy = process_use();
    for (auto& t : threads) {
      t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& client : clients) {
      close_client(client);
    }
    std::vector<double> all;
    for (const auto& t : times) {
      all.insert(all.end(), t.begin(), t.end());
    }
    std::sort(all.begin(), all.end());
    const ProcessUse left = left_over(idle);
    state.SetIterationTime(seconds);
    state.counters["inferences_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_us"] = percentile(all, 0.5);
    state.counters["p99_us"] = percentile(all, 0.99);
    state.counters["p999_us"] = percentile(all, 0.999);
    state.counters["busy_rss_mb"] = static_cast<double>(busy.rss_kb) / 1024.0;
    state.counters["busy_threads"] = static_cast<double>(busy.threads);
    state.counters["busy_fds"] = static_cast<double>(busy.descriptors);
    state.counters["threads_left"] = static_cast<double>(left.threads);
    state.counters["fds_left"] = static_cast<double>(left.descriptors);
    state.counters["raw_echo_us"] = raw_echo_us(static_cast<std::size_t>(size), 200);
    if (failures.load() != 0) {
      state.SkipWithError("an inference failed or gave a wrong output");
    }
  }
}

void many_client_args(benchmark::internal::Benchmark* b) {
  for (const int latency : {0, 1000}) {
    for (const int size : {4096, 1 << 20}) {
      for (const int sessions : {1, 8, 32, 64}) {
        b->Args({sessions, size, latency});
      }
    }
  }
}
BENCHMARK(BM_ManyClients)
    ->Apply(many_client_args)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Sessions opened and closed one after another: what the process kept of them.
void BM_SessionChurn(benchmark::State& state) {
  ServiceStack& stack = stack_for(0);
  const auto count = static_cast<int>(state.range(0));
  const auto open_and_close = [&stack] {
    zq_session* session = nullptr;
    if (zq_session_create_via_unix_socket(stack.socket_path().c_str(), &session) != ZQ_SUCCESS) {
      return false;
    }
    return zq_session_close(session) == ZQ_SUCCESS;
  };
  for (auto _ : state) {
    // The first sessions warm up what the library and the service keep for the whole process.
    for (int i = 0; i < 20; ++i) {
      (void)open_and_close();
    }
    const ProcessUse before = process_use();
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      failures += open_and_close() ? 0 : 1;
    }
    const ProcessUse grown = left_over(before);
    state.counters["rss_growth_kb"] = static_cast<double>(grown.rss_kb);
    state.counters["fd_growth"] = static_cast<double>(grown.descriptors);
    state.counters["thread_growth"] = static_cast<double>(grown.threads);
    state.counters["failures"] = failures;
  }
}
BENCHMARK(BM_SessionChurn)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

void end_stack() { current_stack().reset(); }

}  // namespace vlt::zeu::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  vlt::zeu::bench::end_stack();
  benchmark::Shutdown();
  return 0;
}
