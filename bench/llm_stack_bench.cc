// Host-side cost per generated token of the LLM runtime through the whole service in this process
// on one simulated chip at latency 0 (socket file), on the chip's model fixtures: "qwen"
// (V 151936, 16-bit logits), "qwen_dynamic" (V 151936, 32-bit logits) and "llm_dyn_q_v2" (V 4096;
// host rows with logits, device ids with device sampling). Each iteration runs a greedy generation
// of one token and one of kTokens tokens; the difference over the extra tokens is the cost of a
// token step alone (the prompt, up to 8 MiB of rows, cancels out): `us_per_token`,
// `tokens_per_s`. Wall-clock time: the runtime, the service and the chip all run on this host.
// Next to them, from the same run: the sampler alone at the same vocabulary and logit type, and
// the endpoint status request each step makes first, through the same service (its share of a
// token step is its time over `us_per_token`).
// BM_ChatExample runs what the LLM example does on the run script's chips (two, each answering
// after 2 ms, the service logging at INFO): the chat model's scripted reply, streamed; it reports
// the tokens per second from the first to the last token the runtime hands over
// (`handed_tokens_per_s`, taken by a reader that looks every 20 us) and the runtime's own
// statistic (`runtime_tokens_per_s`, token steps' inference time only).
// CLIENT_WATCH_US: see bench/watch_choice.h.
#include <benchmark/benchmark.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/llm_bench_support.h"
#include "bench/watch_choice.h"
#include "llm/api_interface.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/fixed_tokenizer.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::llm {
namespace {

using bench_support::QuietConsole;
using bench_support::sampler_alone;
using Clock = std::chrono::steady_clock;
using integration::FixedTokenizer;
using integration::ServiceStack;
using integration::StackOptions;

const bench::WatchChoice watch_choice;

constexpr int kTokens = 65;  // the long generation: 64 token steps after the prompt's token
// Pairs of generations per model: each benchmark makes a service of its own, so it runs once.
constexpr int kRuns = 8;

// A service of its own with one runtime that loaded `config` (paths relative to the fixtures).
struct StackRuntime {
  StackRuntime(nlohmann::json config, const std::map<std::string, ParamValue>& params,
               StackOptions options = {})
      : stack(std::move(options)) {
    const std::string dir = fakes::sim_data_dir() + "/models/";
    for (const char* key : {"model_dvm", "embedded_wts", "embedded_wts_scales"}) {
      if (config.contains(key)) {
        config[key] = dir + config[key].get<std::string>();
      }
    }
    config["interface_type"] = "SOCKET";
    config["interface_socket_file"] = stack.socket_path();
    config_path = stack.socket_path() + ".json";
    std::ofstream(config_path) << config.dump();
    api = std::make_unique<ApiInterface>(config_path);
    ok = api->api_loadmodel() == ZQ_SUCCESS &&
         api->api_set_tokenizer(std::make_shared<FixedTokenizer>()) == 0;
    base = params;
    base["n_ctx"] = -1;
  }

  // The generated token count of one generation of at most `budget` tokens.
  int32_t generate(int budget) {
    auto params = base;
    params["generate_max_tokens"] = budget;
    (void)api->set_params(params);  // the v1 models keep no sampling record: refused, fields set
    (void)api->api_generate("x");
    if (api->api_generate_status() != GenerateStatus::Idle) {
      return -1;
    }
    return api->get_performance_statistics().output_token_count;
  }

  QuietConsole quiet;
  ServiceStack stack;
  std::string config_path;
  std::unique_ptr<ApiInterface> api;
  std::map<std::string, ParamValue> base;
  bool ok = false;
};

void token_steps(benchmark::State& state, const nlohmann::json& config,
                 const std::map<std::string, ParamValue>& params = {}) {
  StackRuntime runtime(config, params);
  if (!runtime.ok) {
    state.SkipWithError("model load failed");
    return;
  }
  double short_s = 0;
  double long_s = 0;
  int64_t extra_tokens = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int32_t one = runtime.generate(1);
    const auto middle = Clock::now();
    const int32_t many = runtime.generate(kTokens);
    const auto end = Clock::now();
    if (one < 1 || many <= one) {
      state.SkipWithError("generation failed or ended at once");
      return;
    }
    short_s += std::chrono::duration<double>(middle - start).count();
    long_s += std::chrono::duration<double>(end - middle).count();
    extra_tokens += many - one;
  }
  const double per_token_us = (long_s - short_s) / static_cast<double>(extra_tokens) * 1e6;
  state.counters["us_per_token"] = per_token_us;
  state.counters["tokens_per_s"] = 1e6 / per_token_us;
  state.counters["tokens_per_run"] =
      static_cast<double>(extra_tokens) / static_cast<double>(state.iterations()) + 1;
}

const nlohmann::json kQwen = {{"model_type", "qwen"},
                              {"model_dvm", "llm_v1_qwen.bin"},
                              {"embedded_wts", "embedded_wts_qwen.bin"}};
const nlohmann::json kQwenDynamic = {{"model_type", "qwen_dynamic"},
                                     {"model_dvm", "llm_v1_dyn.bin"},
                                     {"embedded_wts", "embedded_wts_dyn.bin"},
                                     {"embedded_wts_scales", "embedded_wts_dyn_scales.bin"}};
const nlohmann::json kV2 = {{"model_type", "llm_dyn_q_v2"}, {"model_dvm", "llm_v2.bin"}};

void BM_TokenSteps_Qwen(benchmark::State& state) { token_steps(state, kQwen); }
void BM_TokenSteps_QwenDynamic(benchmark::State& state) { token_steps(state, kQwenDynamic); }
void BM_TokenSteps_V2Logits(benchmark::State& state) { token_steps(state, kV2); }
void BM_TokenSteps_V2DeviceSampling(benchmark::State& state) {
  token_steps(state, kV2,
              {{"target_token_post_mcp", 1},
               {"target_token_pre_mcp", 1},
               {"target_prompt_post_mcp", 1},
               {"target_prompt_pre_mcp", 1}});
}

constexpr std::size_t kV1Vocab = 151936;
constexpr std::size_t kV2Vocab = 4096;
void BM_Sampler_Int16AsDouble_V151936(benchmark::State& state) {
  sampler_alone<double>(state, kV1Vocab);
}
void BM_Sampler_Int32_V151936(benchmark::State& state) { sampler_alone<int32_t>(state, kV1Vocab); }
void BM_Sampler_Int32_V4096(benchmark::State& state) { sampler_alone<int32_t>(state, kV2Vocab); }

// The status request of every step, through the service on the simulated chip.
void BM_EndpointStatusRequest(benchmark::State& state) {
  QuietConsole quiet;
  ServiceStack stack;
  zq_session* session = stack.open_session();
  zq_endpoint* endpoints = nullptr;
  int count = 0;
  if (session == nullptr || zq_endpoint_get_list(session, &endpoints, &count) != ZQ_SUCCESS ||
      count < 1) {
    state.SkipWithError("no session");
    return;
  }
  int status = 0;
  for (auto _ : state) {
    if (zq_endpoint_check_status(session, &endpoints[0], &status) != ZQ_SUCCESS) {
      state.SkipWithError("status request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The LLM example's generation as the run script makes it, timed by the tokens handed over.
void BM_ChatExample(benchmark::State& state) {
  StackOptions options;
  options.chips = 2;
  options.chip_config = R"({"defaults":{"latency_us":2000}})";
  options.log_level = conf_mgmnt::LogLevel::INFO;
  StackRuntime runtime({{"model_type", "llm_dyn_q_v2"}, {"model_dvm", "llm_v2_chat.bin"}},
                       {{"generate_max_tokens", 200}}, std::move(options));
  if (!runtime.ok) {
    state.SkipWithError("model load failed");
    return;
  }
  ApiInterface& api = *runtime.api;
  (void)api.set_params(runtime.base);
  double handed_s = 0;
  int64_t handed = 0;
  double runtime_rate = 0;
  for (auto _ : state) {
    if (api.api_generate_stream("hello") != 0) {
      state.SkipWithError("the generation did not start");
      return;
    }
    Clock::time_point first;
    Clock::time_point last;
    int64_t pieces = 0;
    for (;;) {
      const bool running = api.api_generate_status() == GenerateStatus::Running;
      if (!api.api_get_generated_token().empty()) {
        last = Clock::now();
        first = pieces++ == 0 ? last : first;
      } else if (running) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      } else {
        break;
      }
    }
    if (api.api_generate_status() != GenerateStatus::Idle || pieces < 2) {
      state.SkipWithError("the generation failed or gave fewer than two tokens");
      return;
    }
    handed_s += std::chrono::duration<double>(last - first).count();
    handed += pieces - 1;
    runtime_rate += api.get_performance_statistics().tokens_per_second;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["handed_tokens_per_s"] = static_cast<double>(handed) / handed_s;
  state.counters["runtime_tokens_per_s"] = runtime_rate / runs;
  state.counters["tokens_per_run"] = static_cast<double>(handed) / runs + 1;
}

BENCHMARK(BM_TokenSteps_Qwen)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sampler_Int16AsDouble_V151936)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenSteps_QwenDynamic)
    ->Iterations(kRuns)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sampler_Int32_V151936)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenSteps_V2Logits)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenSteps_V2DeviceSampling)
    ->Iterations(kRuns)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sampler_Int32_V4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndpointStatusRequest)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatExample)->Iterations(kRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlt::zeu::llm

BENCHMARK_MAIN();
