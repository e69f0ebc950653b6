// One vision inference's round trip through the client library, the service and a simulated chip
// (latency 0), by where its tensors lie, measured in turn (batches of each one after another, so
// load changes move them all alike):
//   host        kind 0: the bytes travel in the request and the answer
//   registered  kind 1: input and output in a memfd registered once (request type 102)
//   passed      kind 2: the memfd's descriptors passed with every request (type 103)
// The model is an echo of n bytes, n the argument: 4 KiB and 1 MiB. The counters are the median
// round trips and the ratios of the two shared-memory kinds to the host one: what the service's
// copies out of and into client memory cost next to the byte stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/round_trip.h"
#include "bench/watch_choice.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::bench {
namespace {


constexpr int kBatch = 50;

// One sealed memfd holding the input at 0 and the output after it, registered once on the session
// of `setup` (whose model is the echo model of `bytes`).
class ShmSetup {
 public:
  ShmSetup(InferenceSetup& setup, int32_t bytes)
      : setup_(setup), bytes_(static_cast<uint64_t>(bytes)) {
    fd_ = ::memfd_create("shm_bench", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(2 * bytes_)) != 0 ||
        ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
      return;
    }
    base_ = static_cast<uint8_t*>(
        ::mmap(nullptr, 2 * bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    for (uint64_t i = 0; i < bytes_; ++i) {
      base_[i] = static_cast<uint8_t>(i * 7);
    }
    if (zq_shmfd_register(setup_.session(), fd_, static_cast<int>(2 * bytes_), 0, 0, &desc_) !=
        ZQ_SUCCESS) {
      desc_ = nullptr;
    }
  }
  ~ShmSetup() {
    if (desc_ != nullptr) {
      zq_shmfd_unregister(desc_);
    }
    if (base_ != nullptr) {
      ::munmap(base_, 2 * bytes_);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ShmSetup(const ShmSetup&) = delete;
  ShmSetup& operator=(const ShmSetup&) = delete;

  [[nodiscard]] bool ok() const { return desc_ != nullptr; }
  // The output equals the input.
  [[nodiscard]] bool echoed() const { return std::memcmp(base_, base_ + bytes_, bytes_) == 0; }
  void clear_output() { std::memset(base_ + bytes_, 0, bytes_); }

  bool registered() {
    zq_tensor_buffer in{desc_, 0, bytes_, 1};
    zq_tensor_buffer out{desc_, bytes_, bytes_, 1};
    return run(&in, &out);
  }
  bool passed() {
    // The library closes the input's descriptor with the inference: it gets a copy.
    std::string in_text = std::to_string(::dup(fd_));
    std::string out_text = std::to_string(fd_);
    zq_tensor_buffer in{in_text.data(), 0, bytes_, 2};
    zq_tensor_buffer out{out_text.data(), bytes_, bytes_, 2};
    return run(&in, &out);
  }

 private:
  bool run(zq_tensor_buffer* in, zq_tensor_buffer* out) {
    zq_infer_request* request = nullptr;
    return zq_infer_async(setup_.session(), setup_.endpoint(), setup_.model(), in, out, 0,
                          &request) == ZQ_SUCCESS &&
           zq_infer_wait_for_completion(setup_.session(), &request, 0, 10000, nullptr) ==
               ZQ_SUCCESS &&
           zq_infer_free(request) == ZQ_SUCCESS;
  }

  InferenceSetup& setup_;
  uint64_t bytes_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  zq_shm_desc* desc_ = nullptr;
};

void BM_ShmRoundTrip(benchmark::State& state) {
  const auto bytes = static_cast<int32_t>(state.range(0));
  const std::vector<uint8_t> blob = sim_echo_model(bytes, 0x5B0002);
  integration::StackOptions options;
  options.chip_config = R"({"defaults":{"latency_us":0}})";
  options.log_level = conf_mgmnt::LogLevel::INFO;
  integration::ServiceStack stack(options);
  InferenceSetup host(stack.socket_path(), blob, bytes);
  ShmSetup shm(host, bytes);
  if (host.error() != nullptr || !shm.ok()) {
    state.SkipWithError("the session, model load or registration failed");
    return;
  }
  const auto call_host = [&] { return host.infer(); };
  const auto call_registered = [&] { return shm.registered(); };
  const auto call_passed = [&] { return shm.passed(); };
  // Warm-up, and each kind's echo checked once.
  shm.clear_output();
  const bool registered_echoes = shm.registered() && shm.echoed();
  shm.clear_output();
  if (!host.infer() || !registered_echoes || !shm.passed() || !shm.echoed()) {
    state.SkipWithError("a first round trip failed or the echo differs");
    return;
  }
  std::vector<double> host_us;
  std::vector<double> registered_us;
  std::vector<double> passed_us;
  for (auto _ : state) {
    if (!settled_calls(kBatch, call_host, &host_us) ||
        !settled_calls(kBatch, call_registered, &registered_us) ||
        !settled_calls(kBatch, call_passed, &passed_us)) {
      state.SkipWithError("a round trip failed");
      return;
    }
  }
  const double host_median = median(host_us);
  state.counters["host_us"] = host_median;
  state.counters["registered_us"] = median(registered_us);
  state.counters["passed_us"] = median(passed_us);
  state.counters["registered_ratio"] = median(registered_us) / host_median;
  state.counters["passed_ratio"] = median(passed_us) / host_median;
}
const WatchChoice watch_choice;

BENCHMARK(BM_ShmRoundTrip)
    ->ArgName("bytes")
    ->Arg(4096)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlt::zeu::bench

BENCHMARK_MAIN();
