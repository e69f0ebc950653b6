// What the LLM runtime's benchmarks share: the runtime's console lines kept off the report, and
// the sampler alone on one row, the yardstick of a step's own cost per token.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "llm/generation_params.h"
#include "llm/token_sampler.h"

namespace vlt::zeu::llm::bench_support {

// Console lines of the runtime stay off the report while it lives.
class QuietConsole {
 public:
  QuietConsole() : out_(std::cout.rdbuf(sink_.rdbuf())), err_(std::cerr.rdbuf(sink_.rdbuf())) {}
  ~QuietConsole() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  std::ostringstream sink_;
  std::streambuf* out_;
  std::streambuf* err_;
};

// The greedy sampler alone on a zeroed row of `vocab` logits of type T, as the steps see it; one
// item per row, `us_per_token` per row.
template <typename T>
void sampler_alone(benchmark::State& state, std::size_t vocab) {
  GenerationParams params;
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> history;
  std::vector<T> logits(vocab, T{});
  for (auto _ : state) {
    if constexpr (std::is_same_v<T, double>) {
      benchmark::DoNotOptimize(sample_token(logits, params, seen, history));
    } else {
      benchmark::DoNotOptimize(sample_token(logits, params, seen, history, kNoToken, 0.0));
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["us_per_token"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace vlt::zeu::llm::bench_support
