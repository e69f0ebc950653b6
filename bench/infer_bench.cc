// The client library's own cost per inference: submission (the request built over the caller's
// tensors), the wire encoding, the response read into the caller's buffers, completion, the wait
// and the release, against a stand-in service on a socket file that answers every request at
// once. BM_RawRoundTrip sends the same frames over a plain socket to the same service in the same
// run; the difference between the two is the library's share. BM_SessionRoundTrip is a request
// without payload through the same session, the part of that share the inference code does not
// add. Tensor sizes 4 KiB and 1 MiB, one input and one output of that size.
// BM_InferRoundTrip's `client_cpu_us_per_inference` is the client library's CPU per inference:
// the calling thread's and the library's own threads' (its loop thread, named by the library),
// the stand-in service's threads left out.
#include <benchmark/benchmark.h>
#include <oxa/zq_api.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/round_trip.h"
#include "bench/watch_choice.h"
#include "client_lib/protocol/wire_protocol.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace {

namespace protocol = vlt::zeu::protocol;
using vlt::zeu::bench::InferenceSetup;
using vlt::zeu::bench::InstantService;
using vlt::zeu::bench::median;
using vlt::zeu::bench::RawConnection;

InstantService& service() {
  static InstantService instance;
  return instance;
}

std::vector<uint8_t> bench_model(int32_t size) {
  return vlt::zeu::tools::modelgen::build_vision_blob(
      vlt::zeu::tools::modelgen::simple_vision_model({size}, {size}));
}

// The calling thread's CPU time in nanoseconds.
double own_cpu_ns() {
  timespec now{};
  (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The CPU time in nanoseconds of this process's threads that carry a name of their own (the client
// library names its threads; the stand-in service's and the benchmark's keep the program's name);
// negative when the kernel keeps no per-thread run time.
double named_threads_cpu_ns() {
  std::string program;
  std::getline(std::ifstream("/proc/self/comm"), program);
  double ns = 0;
  bool read_any = false;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double task_ns = 0;
    if (!(schedstat >> task_ns)) {
      continue;
    }
    read_any = true;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != program) {
      ns += task_ns;
    }
  }
  return read_any ? ns : -1;
}

void BM_InferRoundTrip(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  InferenceSetup setup(service().path(), bench_model(size), size);
  if (setup.error() != nullptr) {
    state.SkipWithError(setup.error());
    return;
  }
  const double caller_from = own_cpu_ns();
  const double library_from = named_threads_cpu_ns();
  for (auto _ : state) {
    if (!setup.infer()) {
      state.SkipWithError("inference failed");
      break;
    }
  }
  const double caller_ns = own_cpu_ns() - caller_from;
  const double library_to = named_threads_cpu_ns();
  if (state.iterations() > 0 && library_from >= 0 && library_to >= 0) {
    state.counters["client_cpu_us_per_inference"] =
        (caller_ns + library_to - library_from) / 1e3 / static_cast<double>(state.iterations());
  }
  state.SetBytesProcessed(state.iterations() * 2 * size);
}

void BM_RawRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawConnection raw(service().path());
  for (auto _ : state) {
    if (!raw.round_trip(protocol::PROXY_REQ_INFER, size)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(size));
}

// For reference: one request without payload over the same session road (the version query,
// which this service answers without a version list).
void BM_SessionRoundTrip(benchmark::State& state) {
  zq_session* session = nullptr;
  if (zq_session_create_via_unix_socket(service().path().c_str(), &session) != ZQ_SUCCESS) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    zq_version_record* records = nullptr;
    uint8_t count = 0;
    benchmark::DoNotOptimize(zq_retrieve_version_details(session, &records, &count));
  }
  zq_session_close(session);
}
// Runs `measured` and `floor` in alternating batches (A, B, A, B ...) so that load changes move
// both; reports the median per-call times and their ratio.
template <typename Measured, typename Floor>
void paired(benchmark::State& state, int batch, Measured measured, Floor floor) {
  std::vector<double> measured_us;
  std::vector<double> floor_us;
  const auto timed = [batch](auto& call) {
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!call()) {
        return -1.0;
      }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
               .count() /
           batch;
  };
  for (auto _ : state) {
    measured_us.push_back(timed(measured));
    floor_us.push_back(timed(floor));
    if (measured_us.back() < 0 || floor_us.back() < 0) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.counters["zq_us"] = median(measured_us);
  state.counters["raw_us"] = median(floor_us);
  state.counters["ratio"] = median(measured_us) / median(floor_us);
}

// A request without payload through the session (the version query) against a header-only raw
// round trip with the same answer.
void BM_RequestPaired(benchmark::State& state) {
  zq_session* session = nullptr;
  if (zq_session_create_via_unix_socket(service().path().c_str(), &session) != ZQ_SUCCESS) {
    state.SkipWithError("no session");
    return;
  }
  RawConnection raw(service().path());
  paired(
      state, 200,
      [&] {
        zq_version_record* versions = nullptr;
        uint8_t count = 0;
        const bool ok = zq_retrieve_version_details(session, &versions, &count) == ZQ_SUCCESS;
        (void)zq_free_version_details(versions);
        return ok;
      },
      [&] { return raw.round_trip(protocol::PROXY_REQ_VERSION_GET, 0); });
  zq_session_close(session);
}

// Submit + wait + free of one inference against a raw round trip of the same frames.
void BM_InferPaired(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  InferenceSetup setup(service().path(), bench_model(size), size);
  if (setup.error() != nullptr) {
    state.SkipWithError(setup.error());
    return;
  }
  RawConnection raw(service().path());
  paired(
      state, size >= (1 << 20) ? 20 : 200, [&] { return setup.infer(); },
      [&] { return raw.round_trip(protocol::PROXY_REQ_INFER, static_cast<std::size_t>(size)); });
}

BENCHMARK(BM_RequestPaired)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InferPaired)->Arg(4096)->Arg(1 << 20)->UseRealTime()->MinTime(2.0);

// CPU time is that of the whole process (the service's threads and the library's loop and sender
// threads included), so the CPU columns of the two compare like for like even when the machine is
// busy; the wall times add the hand-offs between threads.
BENCHMARK(BM_RawRoundTrip)->Arg(4096)->Arg(1 << 20)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SessionRoundTrip)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_InferRoundTrip)->Arg(4096)->Arg(1 << 20)->UseRealTime()->MeasureProcessCPUTime();

const vlt::zeu::bench::WatchChoice watch_choice;

}  // namespace

BENCHMARK_MAIN();
