// A chip whose time per answer falls while a client infers. The whole service runs in this process
// on two simulated chips at `after_ms` (as the stack tests run it); each run starts it anew, with
// chip 0 answering after `before_ms`, makes `learn` inferences one after another on that chip, sets
// the chip's time to `after_ms` and makes `count` more, each timed from the call to its return.
//
//   chip_fall_probe [runs=10] [before_ms=200] [after_ms=2] [learn=12] [count=40]
//
// Prints per run the first inference after the fall, the slowest of the others (and which it
// was) and how many of them took longer than the new time plus 1 ms; then the same over all runs.
// It checks nothing (the answer schedule's tests and the vision stack test do).
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench/host_tensors.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"

namespace {

namespace integration = vlt::zeu::integration;
namespace fakes = vlt::zeu::fakes;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 60000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double first_ms = 0;    // the first inference after the fall
  double slowest_ms = 0;  // the slowest of the others
  int slowest_at = 0;     // its place after the fall (1 = the second)
  int over = 0;           // the others that took longer than the new time plus 1 ms
};

// One run on a service of its own; a failure ends the program.
Run run_once(int before_ms, int after_ms, int learn, int count) {
  integration::StackOptions options;
  options.chips = 2;
  options.chip_config = R"({"defaults": {"latency_us": )" + std::to_string(after_ms * 1000) + "}}";
  options.log_level = vlt::zeu::conf_mgmnt::LogLevel::INFO;  // as the installed service logs
  integration::ServiceStack stack(std::move(options));
  zq_session* session = stack.open_session();
  zq_endpoint* endpoints = nullptr;
  int endpoint_count = 0;
  zq_model_t* model = nullptr;
  const std::string path = fakes::sim_data_dir() + "/models/vision_pattern.blob";
  if (session == nullptr ||
      zq_endpoint_get_list(session, &endpoints, &endpoint_count) != ZQ_SUCCESS ||
      endpoint_count < 1 ||
      zq_model_load_from_file(session, &endpoints[0], path.c_str(), "pattern", 0, &model) !=
          ZQ_SUCCESS) {
    std::fprintf(stderr, "no service, or the model did not load\n");
    std::exit(1);
  }
  vlt::zeu::bench::HostTensors tensors(*model);
  const auto infer = [&] {
    zq_infer_request* request = nullptr;
    const auto start = Clock::now();
    const int status = zq_infer_sync(session, &endpoints[0], model, tensors.inputs.data(),
                                     tensors.outputs.data(), kWaitMs, 0, &request);
    const auto took = Clock::now() - start;
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
    if (status != ZQ_SUCCESS) {
      std::fprintf(stderr, "an inference failed: %d\n", status);
      std::exit(1);
    }
    return took;
  };
  stack.chip(0)->blocks().set_latency(std::chrono::milliseconds(before_ms));
  for (int i = 0; i < learn; ++i) {
    (void)infer();
  }
  stack.chip(0)->blocks().set_latency(std::chrono::milliseconds(after_ms));
  Run run;
  run.first_ms = ms(infer());
  for (int i = 1; i < count; ++i) {
    const double took = ms(infer());
    if (took > run.slowest_ms) {
      run.slowest_ms = took;
      run.slowest_at = i;
    }
    run.over += took > after_ms + 1.0 ? 1 : 0;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  const int runs = arg(1, 10);
  const int before_ms = arg(2, 200);
  const int after_ms = arg(3, 2);
  const int learn = arg(4, 12);
  const int count = arg(5, 40);
  if (runs < 1 || before_ms < 0 || after_ms < 0 || learn < 0 || count < 2) {
    std::fprintf(stderr, "usage: chip_fall_probe [runs] [before_ms] [after_ms] [learn] [count]\n");
    return 2;
  }
  std::printf("chip 0: %d inferences at %d ms, then %d at %d ms; %d runs\n", learn, before_ms,
              count, after_ms, runs);
  int runs_within = 0;
  double slowest = 0;
  for (int r = 1; r <= runs; ++r) {
    const Run run = run_once(before_ms, after_ms, learn, count);
    std::printf(
        "run %2d: first %.2f ms; the others' slowest %.2f ms (inference %d after the fall); "
        "%d over %d ms\n",
        r, run.first_ms, run.slowest_ms, run.slowest_at + 1, run.over, after_ms + 1);
    runs_within += run.over == 0 ? 1 : 0;
    slowest = std::max(slowest, run.slowest_ms);
  }
  std::printf("every inference from the second on within %d ms in %d runs of %d; slowest %.2f ms\n",
              after_ms + 1, runs_within, runs, slowest);
  std::fflush(stdout);
  return 0;
}
