// Token sampler time per token at the vocabulary sizes of the supported models (32000 and
// 151936): greedy, top-k 40 + top-p 0.9, top-p 0.9 alone, and the n-gram penalty over histories
// of 256 and 1024 tokens. The *_Reference rows run the plain transcription of the rules for
// comparison.
#include <benchmark/benchmark.h>

#include <iostream>
#include <random>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "llm/token_sampler.h"
#include "llm/token_sampler_reference.h"

namespace vlt::zeu::llm {
namespace {

// Logits like a model's: a normal bulk, or the bulk with a few clear favourites.
template <typename T>
std::vector<T> make_logits(size_t n, bool peaked) {
  std::mt19937_64 rng(n);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<T> logits(n);
  for (size_t i = 0; i < n; ++i) {
    double x = normal(rng);
    if (peaked && i % 9973 == 17) {
      x += 40.0;
    }
    logits[i] = static_cast<T>(std::is_integral_v<T> ? x * 1000.0 : x);
  }
  return logits;
}

std::vector<uint64_t> make_history(size_t length, size_t vocabulary) {
  std::mt19937_64 rng(length);
  std::vector<uint64_t> history(length);
  for (uint64_t& id : history) {
    id = rng() % vocabulary;
  }
  return history;
}

// The n-gram penalty writes a line per penalised candidate; keep it off the report.
class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

enum Mode { kGreedy, kTopKTopP, kTopP, kNgram };

GenerationParams params_for(Mode mode) {
  GenerationParams p;
  p.seed = 1234;
  switch (mode) {
    case kGreedy:
      break;
    case kTopKTopP:
      p.top_k = 40;
      p.top_p = 0.9;
      p.temperature = 0.8;
      break;
    case kTopP:
      p.top_p = 0.9;
      break;
    case kNgram:
      p.repeat_last_n = 2;
      p.ngram_penalty = 2;
      p.repeat_penalty = 1.1;
      break;
  }
  return p;
}

// Arguments: vocabulary size, peaked logits (0/1), history length.
template <typename T, bool kReference>
void BM_Sample(benchmark::State& state, Mode mode) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<T> logits = make_logits<T>(n, state.range(1) != 0);
  const GenerationParams params = params_for(mode);
  const std::vector<uint64_t> history = make_history(static_cast<size_t>(state.range(2)), n);
  // A short repeated tail so that the context recurs and some candidates are penalised.
  std::vector<uint64_t> tailed = history;
  if (!tailed.empty()) {
    tailed.insert(tailed.end(), history.begin(), history.begin() + 2);
  }
  const std::unordered_set<uint64_t> seen(tailed.begin(), tailed.end());
  QuietStdout quiet;
  for (auto _ : state) {
    uint32_t id = 0;
    if constexpr (kReference) {
      size_t lines = 0;
      if constexpr (std::is_same_v<T, int32_t>) {
        id = reference::sample_token(logits, params, seen, tailed, kNoToken, 0.0, &lines);
      } else {
        id = reference::sample_token(logits, params, seen, tailed, &lines);
      }
    } else {
      if constexpr (std::is_same_v<T, int32_t>) {
        id = sample_token(logits, params, seen, tailed, kNoToken, 0.0);
      } else {
        id = sample_token(logits, params, seen, tailed);
      }
    }
    benchmark::DoNotOptimize(id);
  }
  state.SetLabel(std::is_same_v<T, int32_t> ? "int32 logits" : "double logits");
}

void vocabularies(benchmark::internal::Benchmark* b) {
  for (int64_t n : {32000, 151936}) {
    for (int64_t peaked : {0, 1}) {
      b->Args({n, peaked, 0});
    }
  }
  b->Unit(benchmark::kMicrosecond);
}

void histories(benchmark::internal::Benchmark* b) {
  for (int64_t n : {32000, 151936}) {
    for (int64_t h : {256, 1024}) {
      b->Args({n, 0, h});
    }
  }
  b->Unit(benchmark::kMicrosecond);
}

const bool registered = [] {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("greedy/int32", BM_Sample<int32_t, false>, kGreedy)->Apply(vocabularies);
  RegisterBenchmark("greedy/double", BM_Sample<double, false>, kGreedy)->Apply(vocabularies);
  RegisterBenchmark("top_k40_top_p0.9/int32", BM_Sample<int32_t, false>, kTopKTopP)
      ->Apply(vocabularies);
  RegisterBenchmark("top_k40_top_p0.9/double", BM_Sample<double, false>, kTopKTopP)
      ->Apply(vocabularies);
  RegisterBenchmark("top_p0.9/int32", BM_Sample<int32_t, false>, kTopP)->Apply(vocabularies);
  RegisterBenchmark("top_p0.9/double", BM_Sample<double, false>, kTopP)->Apply(vocabularies);
  RegisterBenchmark("ngram/int32", BM_Sample<int32_t, false>, kNgram)->Apply(histories);
  RegisterBenchmark("ngram/double", BM_Sample<double, false>, kNgram)->Apply(histories);
  RegisterBenchmark("top_p0.9_Reference/int32", BM_Sample<int32_t, true>, kTopP)
      ->Apply(vocabularies);
  RegisterBenchmark("ngram_Reference/int32", BM_Sample<int32_t, true>, kNgram)->Apply(histories);
  return true;
}();

}  // namespace
}  // namespace vlt::zeu::llm

BENCHMARK_MAIN();
