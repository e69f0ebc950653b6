// Host-side cost per generated token of the LLM runtime's inference steps, against a stand-in
// zq_ layer that answers every inference at once (no service, no chip): "qwen" (int16 logits,
// dequantised), "qwen_dynamic" and "llm_dyn_q_v2" (int32 logits; v2 also with the device
// sampling), at a vocabulary of 151936. Each *_Sampler row is the sampler alone on one row of
// the same vocabulary and logit type, so a step row divided by its sampler row is the steps' own
// overhead. Items are generated tokens: the per-item time is the cost per token. Times are the
// process's CPU time (the work runs on the generation thread), comparable on a busy machine.
// BM_QwenStepPaired alternates "qwen" generations with the sampler alone and gives their ratio.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/llm_bench_support.h"
#include "llm/api_interface.h"
#include "llm/llm_test_support.h"
#include "testing/fake_zq.h"

namespace vlt::zeu::llm {
namespace {

using bench_support::QuietConsole;
using bench_support::sampler_alone;
using fakes::FakeZq;
using testing_support::ScriptTokenizer;
using testing_support::TempDir;

constexpr uint32_t kVocab = 151936;
constexpr uint32_t kEmbedding = 64;
constexpr int kTokens = 256;

// One runtime object with a loaded model of `type`; the stand-in answers with zeroed outputs (the
// device-sampling path: one token 0 per step), so token 0 repeats until the budget is spent.
struct Runtime {
  explicit Runtime(const std::string& type, bool device_sampling) {
    FakeZq::get().reset();
    FakeZq::get().script().record_inferences = false;
    zq_llm_params p{};
    p.vocab_size = kVocab;
    p.embedding_size = kEmbedding;
    p.input_precision = 8;
    p.output_precision = 8;
    p.num_inputs = type == "qwen_dynamic" ? 2 : 1;
    p.pad_token_id = 1;
    p.eos_token_id = kVocab - 1;
    p.bos_token_id = kVocab - 2;
    p.embedding_lookup_addr = 0x90000000;
    p.embedding_lookup_scale_addr = 0x90000000;
    FakeZq::get().script().load_params = p;
    if (device_sampling) {
      FakeZq::get().script().infer = [](const fakes::FakeInference&) {
        fakes::FakeInferAnswer answer;
        answer.llm_result = 1;
        return answer;
      };
    }
    const uint64_t row = type == "qwen" ? 2 * kEmbedding : kEmbedding;
    std::string model = dir.file("model.bin", std::string(16, 'm'));
    std::string emb = dir.file("emb.bin", std::string(8 * row, '\1'));
    std::string scales = dir.file("scales.bin", std::string(8 * row / 64, '\1'));
    api = std::make_unique<ApiInterface>(testing_support::socket_config(
        dir, {{"model_type", type}, {"model_sub_type", ""}, {"model_dvm", model}}));
    std::map<std::string, ParamValue> params{{"n_ctx", kTokens + 8},
                                             {"generate_max_tokens", kTokens}};
    if (type == "llm_dyn_q_v2") {
      params["target_prompt_pre_mcp"] = 1;
      params["target_token_pre_mcp"] = 1;
      params["target_prompt_post_mcp"] = device_sampling ? 1 : 0;
      params["target_token_post_mcp"] = device_sampling ? 1 : 0;
      (void)api->set_params(params);
      ok = api->api_loadmodel(model) == 0;
    } else {
      ok = (type == "qwen" ? api->api_loadmodel(model, emb)
                           : api->api_loadmodel(model, emb, scales)) == 0;
    }
    ok = ok && api->set_params(params) == 0;
    auto tokenizer = std::make_shared<ScriptTokenizer>();
    tokenizer->template_ids = {};
    tokenizer->prompt_ids = {2};
    (void)api->api_set_tokenizer(tokenizer);
  }
  ~Runtime() {
    api.reset();
    FakeZq::get().reset();
  }

  QuietConsole quiet;
  TempDir dir;
  std::unique_ptr<ApiInterface> api;
  bool ok = false;
};

void run_steps(benchmark::State& state, const std::string& type, bool device_sampling) {
  Runtime runtime(type, device_sampling);
  if (!runtime.ok) {
    state.SkipWithError("model load failed");
    return;
  }
  int64_t tokens = 0;
  for (auto _ : state) {
    (void)runtime.api->api_generate("x");
    tokens += runtime.api->get_performance_statistics().output_token_count;
  }
  state.SetItemsProcessed(tokens);
  state.counters["us_per_token"] = benchmark::Counter(
      static_cast<double>(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Process CPU time in microseconds.
double cpu_us() {
  timespec t{};
  (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One generation of "qwen" steps and as many greedy sampler calls on a row of doubles, in turn
// (A, B, A, B ...), so that both see the same machine; `ratio` is the step's cost per token over
// the sampler's (medians of the batches, process CPU time).
void BM_QwenStepPaired(benchmark::State& state) {
  Runtime runtime("qwen", false);
  if (!runtime.ok) {
    state.SkipWithError("model load failed");
    return;
  }
  GenerationParams params;
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> history;
  std::vector<double> row(kVocab, 0.0);
  std::vector<double> step_us;
  std::vector<double> sampler_us;
  for (auto _ : state) {
    double began = cpu_us();
    (void)runtime.api->api_generate("x");
    const int tokens = runtime.api->get_performance_statistics().output_token_count;
    if (tokens <= 0) {
      state.SkipWithError("no tokens");
      return;
    }
    step_us.push_back((cpu_us() - began) / tokens);
    began = cpu_us();
    for (int i = 0; i < tokens; ++i) {
      benchmark::DoNotOptimize(sample_token(row, params, seen, history));
    }
    sampler_us.push_back((cpu_us() - began) / tokens);
  }
  state.counters["step_us"] = median_of(step_us);
  state.counters["sampler_us"] = median_of(sampler_us);
  state.counters["ratio"] = median_of(step_us) / median_of(sampler_us);
}

void BM_Steps_Qwen(benchmark::State& state) { run_steps(state, "qwen", false); }
void BM_Steps_QwenDynamic(benchmark::State& state) { run_steps(state, "qwen_dynamic", false); }
void BM_Steps_V2Logits(benchmark::State& state) { run_steps(state, "llm_dyn_q_v2", false); }
void BM_Steps_V2DeviceSampling(benchmark::State& state) { run_steps(state, "llm_dyn_q_v2", true); }

void BM_Sampler_Double(benchmark::State& state) { sampler_alone<double>(state, kVocab); }
void BM_Sampler_Int32(benchmark::State& state) { sampler_alone<int32_t>(state, kVocab); }

BENCHMARK(BM_Steps_Qwen)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sampler_Double)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Steps_QwenDynamic)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Steps_V2Logits)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sampler_Int32)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Steps_V2DeviceSampling)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QwenStepPaired)->MeasureProcessCPUTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlt::zeu::llm

BENCHMARK_MAIN();
