// Many clients at once: the whole service in this process on two simulated chips (socket file),
// 1, 8, 32 and 64 sessions, each on a thread of its own or in a client process of its own (this
// program started again as a client), running vision inferences back to back on an echo model
// (4 KiB and 1 MiB tensors, chip latency 0 and 1 ms), every output checked against its input;
// one session also at 2 ms and at 200 ms (a slow chip: a run of 30 answers), for the service's CPU.
// Each session makes one inference before the timed run (its first carries one-time costs).
// Reported per run: inferences per second, the client-side p50/p99/p99.9 latency, this process's
// RSS, threads and descriptors during the run (with client processes: the service's alone) and
// what is left of them once the sessions closed, this process's CPU time and context switches per
// inference during the run (with client processes: the service's, the chips' included; the stall
// probe's own CPU left out), the simulated chips' threads' part of that CPU and the rest without
// it (with client processes: the service's alone), from the same run a raw Unix-socket echo of the
// same payload, and how long the machine stalled a thread that sleeps 1 ms at a time (a virtual
// machine whose host takes its cores away for tens of milliseconds moves the figures by far more
// than the runtime does; a run with a large stall figure is one to repeat). Three runs of each
// case; the console shows their mean, median and spread. A second benchmark has a client process
// open and close 10,000 sessions and reports what that process and the service kept.
// CLIENT_WATCH_US: see bench/watch_choice.h.
#include <benchmark/benchmark.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/socket_io.h"
#include "bench/watch_choice.h"
#include "common/logging/log_capture.h"
#include "testing/process_descriptors.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::bench {
namespace {

namespace modelgen = tools::modelgen;
using Clock = std::chrono::steady_clock;
using integration::ServiceStack;
using integration::StackOptions;

const WatchChoice watch_choice;

constexpr auto kRunTime = std::chrono::milliseconds(3000);
// A run lasts kRunTime, or as long as this many answers of a slow chip take.
constexpr int kRunInferences = 30;
constexpr int kInferTimeoutMs = 60000;
// Bound on a client process's start-up (its session and model load) and on its answer after the
// run; one that misses it is killed and the run fails.
constexpr int kClientBoundS = 120;
// The descriptor a client process talks to the benchmark on (a socket pair's end).
constexpr int kClientFd = 3;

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
  use.descriptors = static_cast<int64_t>(fakes::open_descriptor_count());
  return use;
}

// An echo model of `size` bytes in and out, as the simulated chip runs it.
std::vector<uint8_t> echo_model(int32_t size) {
  auto desc = modelgen::simple_vision_model({size}, {size});
  modelgen::add_sim_sections(desc, modelgen::SimVisionOptions{1, 20000, 0}, 0x5B0000 + size / 4096);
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
    // The service's shipped level: every trace line written would be what is measured.
    options.log_level = conf_mgmnt::LogLevel::INFO;
    stack = std::make_unique<ServiceStack>(options);
    current = latency_us;
    // Once a first session has opened, the client library keeps its loop thread and that loop's
    // descriptors for the whole process: opened here, before the idle figures are taken.
    zq_session* session = nullptr;
    if (zq_session_create_via_unix_socket(stack->socket_path().c_str(), &session) == ZQ_SUCCESS) {
      (void)zq_session_close(session);
    }
  }
  return *stack;
}

struct Client {
  zq_session* session = nullptr;
  zq_endpoint* group = nullptr;
  zq_model_t* model = nullptr;
};

bool open_client(const std::string& socket_path, const std::vector<uint8_t>& blob, Client* c) {
  if (zq_session_create_via_unix_socket(socket_path.c_str(), &c->session) != ZQ_SUCCESS ||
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
  for (int turn = 0;
       turn < 200 && (now.threads > idle.threads || now.descriptors > idle.descriptors); ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    now = process_use();
  }
  return {now.rss_kb - idle.rss_kb, now.threads - idle.threads, now.descriptors - idle.descriptors};
}

// One session's inferences: the time of each and how many failed or gave a wrong output.
struct SessionRun {
  std::vector<double> times;
  int64_t failures = 0;
};

// One session's tensors: each input differs from the one before (its first byte counts them) and
// every output is checked against its input.
class SessionLoad {
 public:
  SessionLoad(const Client& client, int32_t size, int index)
      : client_(client), input_(size), output_(size) {
    for (int32_t k = 0; k < size; ++k) {
      input_[k] = static_cast<uint8_t>(k * 7 + index);
    }
  }

  // One inference; false when it failed or its output differs from its input.
  bool infer() {
    input_[0] = static_cast<uint8_t>(count_++);
    zq_tensor_buffer in{input_.data(), 0, input_.size(), 0};
    zq_tensor_buffer out{output_.data(), 0, output_.size(), 0};
    zq_infer_request* request = nullptr;
    const int status = zq_infer_sync(client_.session, client_.group, client_.model, &in, &out,
                                     kInferTimeoutMs, 0, &request);
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
    return status == ZQ_SUCCESS && output_ == input_;
  }

  // Inferences one after another until `deadline`.
  SessionRun run(Clock::time_point deadline) {
    SessionRun run;
    while (Clock::now() < deadline) {
      const auto start = Clock::now();
      const bool ok = infer();
      run.times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      run.failures += ok ? 0 : 1;
    }
    return run;
  }

 private:
  const Client& client_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  uint32_t count_ = 0;
};

// While a run lasts, a thread that sleeps 1 ms at a time adds up the wake-ups that came more than
// 5 ms late: time in which the machine gave no core to a thread that was due to run.
class StallProbe {
 public:
  StallProbe() : thread_([this] { watch(); }) {}
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;
  ~StallProbe() { stop(); }

  void stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
  }
  // Read once stopped.
  [[nodiscard]] double stalled_ms() const { return stalled_ms_; }
  [[nodiscard]] double longest_ms() const { return longest_ms_; }
  // The probe's own CPU time, left out of the process's.
  [[nodiscard]] double cpu_us() const { return cpu_us_; }

 private:
  static double thread_cpu_us() {
    timespec t{};
    (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  }

  void watch() {
    constexpr auto kNap = std::chrono::milliseconds(1);
    constexpr double kLateMs = 5;
    const double cpu_start = thread_cpu_us();
    auto last = Clock::now();
    while (!stop_.load()) {
      std::this_thread::sleep_for(kNap);
      const auto now = Clock::now();
      const double late = std::chrono::duration<double, std::milli>(now - last - kNap).count();
      if (late > kLateMs) {
        stalled_ms_ += late;
        longest_ms_ = std::max(longest_ms_, late);
      }
      last = now;
    }
    cpu_us_ = thread_cpu_us() - cpu_start;
  }

  std::atomic<bool> stop_{false};
  double stalled_ms_ = 0;
  double longest_ms_ = 0;
  double cpu_us_ = 0;
  std::thread thread_;
};

// This program started again as a client process (its arguments after "--client"), talking to
// the benchmark over a socket pair whose other end it has as kClientFd. Killed and reaped when
// it goes if it has not ended by then.
class ClientProcess {
 public:
  ClientProcess() = default;
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool start(const std::vector<std::string>& args) {
    static const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return false;
    }
    fd_ = fds[0];
    std::vector<std::string> words{program, "--client"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Only the socket pair's end goes along: the service's own descriptors stay here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kClientFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kClientFd + 1);
    const int error =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Reads `size` bytes within `bound_s` seconds; false when the process closed, failed or is late.
  bool receive(void* data, std::size_t size, int bound_s) const {
    timeval bound{bound_s, 0};
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)) == 0 &&
           read_full(fd_, data, size);
  }
  [[nodiscard]] bool send(uint8_t byte) const { return write_full(fd_, &byte, 1); }

  // Waits up to `bound_s` seconds for the process to end; true when it ended with status 0.
  bool finish(int bound_s) {
    const auto deadline = Clock::now() + std::chrono::seconds(bound_s);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        return false;  // the destructor kills it
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// What one timed run of all sessions gave.
struct RunFigures {
  std::vector<SessionRun> runs;
  ProcessUse busy;  // halfway through the run
  double seconds = 0;
  double stalled_ms = 0;
  double longest_stall_ms = 0;
  double cpu_us = 0;        // this process's, the stall probe's left out
  double chip_cpu_us = -1;  // the simulated chips' threads' part of it; -1: not known
  int64_t context_switches = 0;
};

// This process's CPU time in microseconds and its context switches so far.
struct CpuUse {
  double us = 0;
  int64_t switches = 0;
};
CpuUse cpu_use() {
  rusage use{};
  (void)::getrusage(RUSAGE_SELF, &use);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {us(use.ru_utime) + us(use.ru_stime), use.ru_nvcsw + use.ru_nivcsw};
}

// The CPU time in microseconds of this process's threads that the simulated chips run (their
// names start with "oxa2sim"): on a real chip that work is the silicon's, not the service's. A
// chip's register accesses, and its answers at latency 0, run on the thread that makes the access
// and stay counted with it. Negative when the kernel keeps no per-thread run time.
double simulated_chip_cpu_us() {
  double us = 0;
  bool read_any = false;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // The first figure is the thread's time on a core in nanoseconds.
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (!(schedstat >> ns)) {
      continue;
    }
    read_any = true;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("oxa2sim", 0) == 0) {
      us += ns / 1e3;
    }
  }
  return read_any ? us : -1;
}

// The timed window of a run: its length, this process's CPU in it, and the machine's stalls.
class RunWindow {
 public:
  explicit RunWindow(RunFigures* figures)
      : figures_(figures),
        start_(Clock::now()),
        cpu_start_(cpu_use()),
        chip_cpu_start_(simulated_chip_cpu_us()) {}
  [[nodiscard]] Clock::time_point start() const { return start_; }
  void end() {
    const CpuUse cpu_end = cpu_use();
    const double chip_cpu_end = simulated_chip_cpu_us();
    figures_->seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    probe_.stop();
    figures_->stalled_ms = probe_.stalled_ms();
    figures_->longest_stall_ms = probe_.longest_ms();
    figures_->cpu_us = cpu_end.us - cpu_start_.us - probe_.cpu_us();
    figures_->context_switches = cpu_end.switches - cpu_start_.switches;
    figures_->chip_cpu_us =
        chip_cpu_start_ >= 0 && chip_cpu_end >= 0 ? chip_cpu_end - chip_cpu_start_ : -1;
  }

 private:
  RunFigures* figures_;
  Clock::time_point start_;
  CpuUse cpu_start_;
  double chip_cpu_start_;
  StallProbe probe_;
};

// The runs of `sessions` sessions on threads of this process; false when one could not start or
// its first inference failed.
bool run_on_threads(ServiceStack& stack, int sessions, int32_t size,
                    std::chrono::milliseconds run_time, RunFigures* figures) {
  const std::vector<uint8_t> blob = echo_model(size);
  std::vector<Client> clients(sessions);
  bool opened = true;
  for (auto& client : clients) {
    opened = opened && open_client(stack.socket_path(), blob, &client);
  }
  if (!opened) {
    for (auto& client : clients) {
      close_client(client);
    }
    return false;
  }
  std::latch warmed(sessions);
  std::latch go(1);
  std::atomic<int> warm_failures{0};
  Clock::time_point deadline = Clock::time_point::max();
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      SessionLoad load(clients[i], size, i);
      if (!load.infer()) {
        warm_failures.fetch_add(1);
      }
      warmed.count_down();
      go.wait();
      figures->runs[i] = load.run(deadline);
    });
  }
  warmed.wait();
  std::optional<RunWindow> window;
  if (warm_failures.load() == 0) {
    window.emplace(figures);
    deadline = window->start() + run_time;
  }
  go.count_down();  // with the deadline passed, the runs end at once
  if (window) {
    std::this_thread::sleep_for(run_time / 2);
    figures->busy = process_use();
  }
  for (auto& t : threads) {
    t.join();
  }
  if (window) {
    window->end();
  }
  for (auto& client : clients) {
    close_client(client);
  }
  return window.has_value();
}

// The same runs, each in a client process of its own ("--client infer"): each opens its session,
// loads its model and makes a first inference, says whether that worked, runs when told to, and
// answers its failures and times.
bool run_in_processes(ServiceStack& stack, int sessions, int32_t size,
                      std::chrono::milliseconds run_time, RunFigures* figures) {
  std::vector<ClientProcess> clients(sessions);
  for (int i = 0; i < sessions; ++i) {
    if (!clients[i].start({"infer", stack.socket_path(), std::to_string(size), std::to_string(i),
                           std::to_string(run_time.count())})) {
      return false;
    }
  }
  for (auto& client : clients) {
    uint8_t ready = 0;
    if (!client.receive(&ready, 1, kClientBoundS) || ready != 1) {
      return false;
    }
  }
  RunWindow window(figures);
  for (auto& client : clients) {
    if (!client.send(1)) {
      return false;
    }
  }
  std::this_thread::sleep_for(run_time / 2);
  figures->busy = process_use();
  for (int i = 0; i < sessions; ++i) {
    int64_t header[2] = {0, 0};  // failures, inferences
    if (!clients[i].receive(header, sizeof(header), kClientBoundS) || header[1] < 0) {
      return false;
    }
    SessionRun& run = figures->runs[i];
    run.failures = header[0];
    run.times.resize(static_cast<std::size_t>(header[1]));
    if (!clients[i].receive(run.times.data(), run.times.size() * sizeof(double), kClientBoundS)) {
      return false;
    }
  }
  window.end();
  bool ended = true;
  for (auto& client : clients) {
    ended = client.finish(kClientBoundS) && ended;
  }
  return ended;
}

// Arguments: sessions, tensor bytes, chip latency in microseconds, 1 for client processes (0 for
// threads).
void BM_ManyClients(benchmark::State& state) {
  const auto sessions = static_cast<int>(state.range(0));
  const auto size = static_cast<int32_t>(state.range(1));
  ServiceStack& stack = stack_for(static_cast<int>(state.range(2)));
  const bool processes = state.range(3) != 0;
  // At least kRunInferences answers of a slow chip per run.
  const auto run_time = std::max<std::chrono::milliseconds>(
      kRunTime, kRunInferences * std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::microseconds(state.range(2))));
  const ProcessUse idle = process_use();

  for (auto _ : state) {
    RunFigures figures;
    figures.runs.resize(static_cast<std::size_t>(sessions));
    const bool ran = processes ? run_in_processes(stack, sessions, size, run_time, &figures)
                               : run_on_threads(stack, sessions, size, run_time, &figures);
    if (!ran) {
      state.SkipWithError(
          "a client could not start, load its model, make its first inference or answer in time");
      return;
    }
    const ProcessUse& busy = figures.busy;
    const double seconds = figures.seconds;
    std::vector<double> all;
    int64_t failures = 0;
    for (const auto& run : figures.runs) {
      all.insert(all.end(), run.times.begin(), run.times.end());
      failures += run.failures;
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
    state.counters["stalled_ms"] = figures.stalled_ms;
    state.counters["longest_stall_ms"] = figures.longest_stall_ms;
    const double inferences = std::max<double>(1, static_cast<double>(all.size()));
    state.counters["cpu_us_per_inference"] = figures.cpu_us / inferences;
    if (figures.chip_cpu_us >= 0) {
      state.counters["chip_cpu_us_per_inference"] = figures.chip_cpu_us / inferences;
      state.counters["service_cpu_us_per_inference"] =
          (figures.cpu_us - figures.chip_cpu_us) / inferences;
    }
    state.counters["switches_per_inference"] =
        static_cast<double>(figures.context_switches) / inferences;
    if (failures != 0) {
      state.SkipWithError("an inference failed or gave a wrong output");
    }
  }
}

void many_client_args(benchmark::internal::Benchmark* b) {
  for (const int processes : {0, 1}) {
    for (const int latency : {0, 1000}) {
      for (const int size : {4096, 1 << 20}) {
        for (const int sessions : {1, 8, 32, 64}) {
          b->Args({sessions, size, latency, processes});
        }
      }
    }
  }
  // The service's CPU per inference of one client process at 2 ms a chip answer, against
  // latency 0 above: a service that waits for its chip must not spend more for it. At 200 ms
  // (a slow chip): its waits must not cost more either.
  b->Args({1, 4096, 2000, 1});
  b->Args({1, 4096, 200000, 1});
}
BENCHMARK(BM_ManyClients)
    ->Apply(many_client_args)
    ->ArgNames({"sessions", "bytes", "latency_us", "processes"})
    ->Iterations(1)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What a client process kept of the sessions it opened and closed one after another: its growth
// from after the first 20 to after the last, and from after the first 1,000 (the allocator's
// pools have filled by then) to after the last.
struct ChurnFigures {
  int64_t failures = 0;
  int64_t rss_kb = 0;
  int64_t threads = 0;
  int64_t descriptors = 0;
  int64_t late_rss_kb = 0;
};

// A client process ("--client churn") opens and closes sessions one after another; what it and
// the service kept of them.
void BM_SessionChurn(benchmark::State& state) {
  ServiceStack& stack = stack_for(0);
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ClientProcess client;
    ChurnFigures figures;
    uint8_t warmed_up = 0;
    // 10,000 sessions take minutes on a loaded machine.
    constexpr int kChurnBoundS = 900;
    if (!client.start({"churn", stack.socket_path(), std::to_string(count)}) ||
        !client.receive(&warmed_up, 1, kClientBoundS)) {
      state.SkipWithError("the client process did not start in time");
      return;
    }
    // Measured once the client's first sessions have warmed up the service's side too.
    const ProcessUse service_before = process_use();
    if (!client.send(1) || !client.receive(&figures, sizeof(figures), kChurnBoundS) ||
        !client.finish(kClientBoundS)) {
      state.SkipWithError("the client process did not answer in time");
      return;
    }
    const ProcessUse service_grown = left_over(service_before);
    state.counters["client_rss_growth_kb"] = static_cast<double>(figures.rss_kb);
    state.counters["client_rss_growth_after_1k_kb"] = static_cast<double>(figures.late_rss_kb);
    state.counters["client_fd_growth"] = static_cast<double>(figures.descriptors);
    state.counters["client_thread_growth"] = static_cast<double>(figures.threads);
    state.counters["service_rss_growth_kb"] = static_cast<double>(service_grown.rss_kb);
    state.counters["service_fd_growth"] = static_cast<double>(service_grown.descriptors);
    state.counters["service_thread_growth"] = static_cast<double>(service_grown.threads);
    state.counters["failures"] = static_cast<double>(figures.failures);
  }
}
BENCHMARK(BM_SessionChurn)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// The client processes' side. "infer <socket> <bytes> <index> <run ms>": one session and an echo
// model; one byte (1: ready) to the benchmark, a byte back to start, inferences for the run
// time, then failures, inferences and their times. "churn <socket> <count>": a byte once warmed
// up, a byte back to start, then ChurnFigures.
// Exit status 0 once answered.
int client_main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  // The client library's lines go to a file of the process's own (neither limit applied).
  logger::testing::LogFileCapture log;
  if (mode == "infer" && argc == 7) {
    const std::string socket_path = argv[3];
    const auto size = static_cast<int32_t>(std::stol(argv[4]));
    const int index = std::stoi(argv[5]);
    const std::chrono::milliseconds run_time(std::stol(argv[6]));
    Client client;
    const bool opened = open_client(socket_path, echo_model(size), &client);
    SessionLoad load(client, size, index);
    const bool warmed = opened && load.infer();
    uint8_t byte = warmed ? 1 : 0;
    if (!write_full(kClientFd, &byte, 1) || !warmed || !read_full(kClientFd, &byte, 1)) {
      close_client(client);
      return 1;
    }
    const SessionRun run = load.run(Clock::now() + run_time);
    close_client(client);
    const int64_t header[2] = {run.failures, static_cast<int64_t>(run.times.size())};
    return write_full(kClientFd, header, sizeof(header)) &&
                   write_full(kClientFd, run.times.data(), run.times.size() * sizeof(double))
               ? 0
               : 1;
  }
  if (mode == "churn" && argc == 5) {
    const std::string socket_path = argv[3];
    const int count = std::stoi(argv[4]);
    const auto open_and_close = [&socket_path] {
      zq_session* session = nullptr;
      if (zq_session_create_via_unix_socket(socket_path.c_str(), &session) != ZQ_SUCCESS) {
        return false;
      }
      return zq_session_close(session) == ZQ_SUCCESS;
    };
    // The first sessions warm up what the library keeps for the whole process; the benchmark
    // is told once they have, and says when to go on.
    for (int i = 0; i < 20; ++i) {
      (void)open_and_close();
    }
    uint8_t byte = 1;
    if (!write_full(kClientFd, &byte, 1) || !read_full(kClientFd, &byte, 1)) {
      return 1;
    }
    ChurnFigures figures;
    const ProcessUse before = process_use();
    ProcessUse after_1k = before;
    for (int i = 0; i < count; ++i) {
      figures.failures += open_and_close() ? 0 : 1;
      if (i + 1 == 1000) {
        after_1k = process_use();
      }
    }
    const ProcessUse grown = left_over(before);
    figures.rss_kb = grown.rss_kb;
    figures.threads = grown.threads;
    figures.descriptors = grown.descriptors;
    figures.late_rss_kb = grown.rss_kb + before.rss_kb - after_1k.rss_kb;
    return write_full(kClientFd, &figures, sizeof(figures)) ? 0 : 1;
  }
  return 2;
}

}  // namespace

void end_stack() { current_stack().reset(); }

}  // namespace vlt::zeu::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
    return vlt::zeu::bench::client_main(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  vlt::zeu::bench::end_stack();
  benchmark::Shutdown();
  return 0;
}
