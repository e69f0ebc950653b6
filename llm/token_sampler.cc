#include "llm/token_sampler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include "llm/token_sampler_internal.h"

namespace vlt::zeu::llm {
namespace sampler_internal {

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

Standardisation standardisation(std::span<const float> values) {
  Standardisation s;
  const auto count = static_cast<double>(values.size());
  double sum = 0;
  for (float x : values) {
    sum += x;
  }
  s.mean = sum / count;
  double squares = 0;
  for (float x : values) {
    const double d = x - s.mean;
    squares += d * d;
  }
  s.variance = squares / count;
  s.factor = 1.0 / std::sqrt(s.variance);
  return s;
}

double exponentials(std::span<const float> values, const Standardisation& s,
                    std::vector<double>& e) {
  e.resize(values.size());
  double sum = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    e[i] = std::exp((values[i] - s.mean) * s.factor);
    sum += e[i];
  }
  return sum;
}

}  // namespace sampler_internal

namespace {

using sampler_internal::exponentials;
using sampler_internal::fast_draw;
using sampler_internal::fast_top_p;
using sampler_internal::kFastMinCount;
using sampler_internal::order_key;
using sampler_internal::rank_of;
using sampler_internal::Scratch;
using sampler_internal::scratch;
using sampler_internal::Standardisation;
using sampler_internal::standardisation;

constexpr uint64_t kMinstdModulus = 2147483647u;  // 2^31 - 1
constexpr uint64_t kMinstdMultiplier = 48271u;

// Truncates toward zero into the int32 range; the penalties never wrap a logit around.
inline int32_t saturate_to_int32(double x) {
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  if (std::isnan(x)) {
    return 0;
  }
  return static_cast<int32_t>(std::clamp(x, kLow, kHigh));
}

template <typename T>
inline T to_logit(double x) {
  if constexpr (std::is_same_v<T, double>) {
    return x;
  } else {
    return saturate_to_int32(x);
  }
}

template <typename T>
void apply_repeat_penalty(std::span<T> logits, const std::unordered_set<uint64_t>& seen,
                          double penalty) {
  if (!(penalty > 1.0)) {
    return;
  }
  const double down = 1.0 / penalty;
  for (uint64_t id : seen) {
    // Generation never lets such an id into the set; never write outside the row anyway.
    if (id >= logits.size()) {
      continue;
    }
    const double x = static_cast<double>(logits[id]);
    logits[id] = to_logit<T>(x < 0 ? x * penalty : x * down);
  }
}

template <typename T>
void ngram_penalty(std::span<T> logits, std::span<const uint64_t> history, int32_t n,
                   float penalty) {
  const uint64_t length = static_cast<uint64_t>(static_cast<int64_t>(n));
  if (length >= history.size() || penalty == 0.0f) {
    return;
  }
  // One pass over the history: wherever the context (the last n ids) occurs and is followed by
  // an id, that id completes a pattern that occurs, so its logit is penalised (once).
  const uint64_t* context = history.data() + (history.size() - length);
  std::vector<uint64_t>& hits = scratch().hits;
  hits.clear();
  for (size_t j = 0; j + length < history.size(); ++j) {
    const uint64_t next = history[j + length];
    if (next < logits.size() && std::equal(context, context + length, history.data() + j)) {
      hits.push_back(next);
    }
  }
  if (hits.empty()) {
    return;
  }
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  double amount = static_cast<double>(penalty);
  if constexpr (!std::is_same_v<T, double>) {
    // Truncated to an integer; beyond +-2^32 every logit saturates anyway.
    amount = std::isnan(amount) ? 0.0 : std::trunc(std::clamp(amount, -4294967296.0, 4294967296.0));
  }
  for (uint64_t c : hits) {
    logits[c] = to_logit<T>(static_cast<double>(logits[c]) - amount);
  }
  std::string lines;
  for (size_t i = 0; i < hits.size(); ++i) {
    lines += "penalty applied\n";
  }
  std::cout << lines << std::flush;
}

constexpr size_t kLanes = 8;       // independent lanes, so loops can vectorise
constexpr size_t kScanBlock = 64;  // values the top-k scan tests at once against its threshold

// The first largest logit under a strict comparison (the lowest id wins a tie; NaN never wins):
// the largest value first, lane by lane, then its first position.
template <typename T>
uint32_t first_largest(std::span<const T> logits) {
  const size_t n = logits.size();
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(logits[0])) {
      return 0;  // nothing compares greater than the first
    }
  }
  T lane[kLanes];
  std::fill(lane, lane + kLanes, logits[0]);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) {
      lane[j] = logits[i + j] > lane[j] ? logits[i + j] : lane[j];
    }
  }
  for (; i < n; ++i) {
    lane[0] = logits[i] > lane[0] ? logits[i] : lane[0];
  }
  T best = lane[0];
  for (size_t j = 1; j < kLanes; ++j) {
    best = lane[j] > best ? lane[j] : best;
  }
  return static_cast<uint32_t>(std::find(logits.begin(), logits.end(), best) - logits.begin());
}

template <typename T>
void to_candidates(std::span<const T> logits, std::vector<float>& values,
                   std::vector<uint32_t>& ids) {
  values.resize(logits.size());
  ids.resize(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) {
    values[i] = static_cast<float>(logits[i]);
    ids[i] = static_cast<uint32_t>(i);
  }
}

// The `keep` best of `src` (position = id), best first. Reads the row once: an element joins a
// short list only when it beats the worst of the `keep` best so far, and the list is cut back
// to `keep` whenever it has grown by keep + 64.
template <typename T>
void select_top_k(std::span<const T> src, size_t keep, std::vector<float>& values,
                  std::vector<uint32_t>& ids) {
  std::vector<uint64_t>& ranks = scratch().ranks;
  ranks.clear();
  values.clear();
  ids.clear();
  const size_t n = src.size();
  keep = std::min(keep, n);
  if (keep == 0) {
    return;
  }
  // Cutting back often keeps the threshold close to the true one, so few blocks need a look.
  const size_t cut_at = 2 * keep + 64;
  size_t i = 0;
  for (; i < keep; ++i) {
    ranks.push_back(rank_of(order_key(static_cast<float>(src[i])), static_cast<uint32_t>(i)));
  }
  // Elements come in id order, so one that only ties the worst kept value ranks below it: an
  // element joins only when its key is greater. Against a worst value that is a number, that is
  // the float comparison, which whole blocks can test at once.
  uint32_t worst_key = 0;
  float worst_value = 0;
  const auto find_worst = [&] {
    const uint64_t worst = *std::max_element(ranks.begin(), ranks.end());
    worst_key = ~static_cast<uint32_t>(worst >> 32);
    worst_value = static_cast<float>(src[static_cast<uint32_t>(worst)]);
  };
  find_worst();
  while (i < n) {
    if (worst_key != 0 && i + kScanBlock <= n) {
      int above = 0;
      for (size_t j = 0; j < kScanBlock; ++j) {
        above += static_cast<float>(src[i + j]) > worst_value ? 1 : 0;
      }
      if (above == 0) {
        i += kScanBlock;
        continue;
      }
    }
    for (const size_t end = std::min(n, i + kScanBlock); i < end; ++i) {
      const auto v = static_cast<float>(src[i]);
      if (worst_key != 0 ? !(v > worst_value) : order_key(v) <= worst_key) {
        continue;
      }
      ranks.push_back(rank_of(order_key(v), static_cast<uint32_t>(i)));
      if (ranks.size() >= cut_at) {
        std::nth_element(ranks.begin(), ranks.begin() + static_cast<ptrdiff_t>(keep - 1),
                         ranks.end());
        ranks.resize(keep);
        find_worst();
      }
    }
  }
  if (ranks.size() > keep) {
    std::nth_element(ranks.begin(), ranks.begin() + static_cast<ptrdiff_t>(keep - 1), ranks.end());
    ranks.resize(keep);
  }
  std::sort(ranks.begin(), ranks.end());
  for (uint64_t r : ranks) {
    const auto id = static_cast<uint32_t>(r);
    ids.push_back(id);
    values.push_back(static_cast<float>(src[id]));
  }
}

// The softmax of equal values (or of values that are not all numbers) is not a distribution.
inline bool is_degenerate(const Standardisation& s, double exp_sum) {
  return !(s.variance > 0.0) || !std::isfinite(exp_sum);
}

// `ids_ascend`: the caller knows the ids ascend with the position (no need to look).
void select_top_p(std::span<const float> values, std::span<const uint32_t> ids, float p,
                  std::vector<float>& kept_values, std::vector<uint32_t>& kept_ids,
                  bool ids_ascend) {
  Scratch& s = scratch();
  const size_t n = values.size();
  if (n == 0) {
    kept_values.clear();
    kept_ids.clear();
    return;
  }
  ids_ascend = ids_ascend || std::adjacent_find(ids.begin(), ids.end(),
                                                std::greater_equal<uint32_t>()) == ids.end();
  if (n >= kFastMinCount && ids_ascend && fast_top_p(values, ids, p, kept_values, kept_ids)) {
    return;
  }
  kept_values.clear();
  kept_ids.clear();
  p = std::min(1.0f, p);
  // Positions in rank order.
  std::vector<uint32_t>& order = s.order;
  order.resize(n);
  std::vector<uint64_t>& ranks = s.ranks;
  ranks.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ranks[i] = rank_of(order_key(values[i]), ids[i]);
  }
  if (ids_ascend) {
    // Ids ascend with the position, so the position can stand in for the id in the rank.
    std::vector<uint64_t>& by_position = s.keys;
    by_position.resize(n);
    for (size_t i = 0; i < n; ++i) {
      by_position[i] = (ranks[i] & 0xFFFFFFFF00000000ull) | i;
    }
    std::sort(by_position.begin(), by_position.end());
    for (size_t i = 0; i < n; ++i) {
      order[i] = static_cast<uint32_t>(by_position[i]);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      order[i] = static_cast<uint32_t>(i);
    }
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return ranks[a] < ranks[b]; });
  }
  std::vector<float>& sorted = s.sorted;
  sorted.resize(n);
  for (size_t i = 0; i < n; ++i) {
    sorted[i] = values[order[i]];
  }
  // The softmax of the sorted values and its running sum, in sorted order.
  const Standardisation st = standardisation(sorted);
  const double inv = 1.0 / exponentials(sorted, st, s.work);
  size_t kept = n;
  double running = 0;
  for (size_t i = 0; i < n; ++i) {
    running += s.work[i] * inv;
    if (!(running < p)) {
      kept = std::max<size_t>(i, 1);
      break;
    }
  }
  const uint64_t last = ranks[order[kept - 1]];
  kept_values.reserve(kept);
  kept_ids.reserve(kept);
  for (size_t i = 0; i < n; ++i) {
    if (ranks[i] <= last) {
      kept_values.push_back(values[i]);
      kept_ids.push_back(ids[i]);
    }
  }
}

// A fresh 32-bit value from the system random device.
uint32_t system_random() {
  thread_local std::random_device device;
  return device();
}

// A fresh uniform value in [0, 1) from the system random source.
double system_uniform() {
  const uint64_t bits = (static_cast<uint64_t>(system_random()) << 32) | system_random();
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

// The uniform value of a draw: two outputs of the minimal-standard generator started from the
// seed, combined as the standard library's canonical double does, kept below 1.
double seeded_uniform(uint32_t seed) {
  uint64_t state = seed % kMinstdModulus;
  if (state == 0) {
    state = 1;
  }
  const uint64_t x1 = state * kMinstdMultiplier % kMinstdModulus;
  const uint64_t x2 = x1 * kMinstdMultiplier % kMinstdModulus;
  constexpr double kRange = 2147483646.0;
  const double u =
      (static_cast<double>(x1 - 1) + static_cast<double>(x2 - 1) * kRange) / (kRange * kRange);
  return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

uint32_t draw(std::span<const float> values, std::span<const uint32_t> ids, uint32_t seed,
              uint32_t proposed_id, double proposal_probability) {
  const size_t n = values.size();
  if (n == 0) {
    return kNoToken;
  }
  if (seed == 0) {
    seed = system_random();
  }
  ptrdiff_t proposal_index = -1;
  if (proposed_id != kNoToken) {
    const auto it = std::find(ids.begin(), ids.end(), proposed_id);
    if (it != ids.end()) {
      proposal_index = it - ids.begin();
    }
  }
  const double proposal_uniform = proposal_index >= 0 ? system_uniform() : 0.0;
  const double u = seeded_uniform(seed);
  uint32_t chosen = kNoToken;
  if (n >= kFastMinCount &&
      fast_draw(values, ids, u, proposal_index, proposal_probability, proposal_uniform, &chosen)) {
    return chosen;
  }
  std::vector<double>& p = scratch().work;
  const Standardisation st = standardisation(values);
  const double exp_sum = exponentials(values, st, p);
  if (is_degenerate(st, exp_sum)) {
    // Every candidate is equally likely: the first one, and no proposal can be judged.
    return ids[0];
  }
  const double inv = 1.0 / exp_sum;
  if (proposal_index >= 0) {
    const double ratio = p[static_cast<size_t>(proposal_index)] * inv / proposal_probability;
    if (proposal_uniform >= 1.0 - std::min(1.0, ratio)) {
      return proposed_id;
    }
  }
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    p[i] *= inv;
    total += p[i];
  }
  // The first of the first n - 1 cumulative weights that reaches u, else the last candidate.
  double running = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    running += p[i] / total;
    if (running >= u) {
      return ids[i];
    }
  }
  return ids[n - 1];
}

// The greedy shortcut (a NaN parameter counts as set).
bool is_greedy(const GenerationParams& params) {
  return params.top_k == 0 && params.temperature == 0.0 && params.top_p == 0.0;
}

template <typename T>
uint32_t sample(std::vector<T>& logits, const GenerationParams& params,
                const std::unordered_set<uint64_t>& seen_tokens,
                const std::vector<uint64_t>& token_history, uint32_t proposed_id,
                double proposal_probability) {
  // A row longer than the id space could not name its last candidates.
  if (logits.empty() || logits.size() >= kNoToken) {
    return kNoToken;
  }
  apply_repeat_penalty(std::span<T>(logits), seen_tokens, params.repeat_penalty);
  ngram_penalty(std::span<T>(logits), token_history, params.repeat_last_n,
                static_cast<float>(params.ngram_penalty));
  const std::span<const T> row(logits);
  if (is_greedy(params)) {
    return first_largest(row);
  }
  Scratch& s = scratch();
  std::vector<float>* values = &s.values_a;
  std::vector<uint32_t>* ids = &s.ids_a;
  if (params.top_k >= 1) {
    select_top_k(row, static_cast<size_t>(params.top_k), *values, *ids);
  } else {
    to_candidates(row, *values, *ids);
  }
  if (params.temperature > 0.0) {
    const float factor = 1.0f / static_cast<float>(params.temperature);
    for (float& v : *values) {
      v *= factor;
    }
  }
  if (params.top_p > 0.0) {
    // Without top-k the candidates are still in id order.
    select_top_p(*values, *ids, static_cast<float>(params.top_p), s.values_b, s.ids_b,
                 params.top_k < 1);
    values = &s.values_b;
    ids = &s.ids_b;
  }
  return draw(*values, *ids, static_cast<uint32_t>(params.seed), proposed_id, proposal_probability);
}

}  // namespace

bool samples_first_largest(const GenerationParams& params, size_t history_length) {
  const bool repeat_penalty = params.repeat_penalty > 1.0;
  const bool ngram =
      static_cast<uint64_t>(static_cast<int64_t>(params.repeat_last_n)) < history_length &&
      static_cast<float>(params.ngram_penalty) != 0.0f;
  return !repeat_penalty && !ngram && is_greedy(params);
}

uint32_t sample_token(std::vector<double>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history) {
  return sample(logits, params, seen_tokens, token_history, kNoToken, 0.0);
}

uint32_t sample_token(std::vector<int32_t>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history, uint32_t proposed_id,
                      double proposal_probability) {
  return sample(logits, params, seen_tokens, token_history, proposed_id, proposal_probability);
}

void apply_ngram_penalty(std::span<double> logits, std::span<const uint64_t> history, int32_t n,
                         float penalty) {
  ngram_penalty(logits, history, n, penalty);
}

void apply_ngram_penalty(std::span<int32_t> logits, std::span<const uint64_t> history, int32_t n,
                         float penalty) {
  ngram_penalty(logits, history, n, penalty);
}

void top_k_filter(std::span<const float> values, int32_t k, std::vector<float>* kept_values,
                  std::vector<uint32_t>* positions) {
  select_top_k(values, k < 1 ? 0 : static_cast<size_t>(k), *kept_values, *positions);
}

void top_p_filter(std::span<const float> values, std::span<const uint32_t> ids, float p,
                  std::vector<float>* kept_values, std::vector<uint32_t>* kept_ids) {
  select_top_p(values, ids, p, *kept_values, *kept_ids, false);
}

std::vector<double> standardize_logits(std::span<const float> values) {
  std::vector<double> z;
  if (values.empty()) {
    return z;
  }
  const Standardisation st = standardisation(values);
  z.reserve(values.size());
  for (float x : values) {
    z.push_back((x - st.mean) * st.factor);
  }
  return z;
}

std::vector<double> softmax(std::span<const float> values) {
  std::vector<double> e;
  if (values.empty()) {
    return e;
  }
  const double inv = 1.0 / exponentials(values, standardisation(values), e);
  for (double& v : e) {
    v *= inv;
  }
  return e;
}

uint32_t draw_token(std::span<const float> values, std::span<const uint32_t> ids, uint32_t seed,
                    uint32_t proposed_id, double proposal_probability) {
  return draw(values, ids, seed, proposed_id, proposal_probability);
}

}  // namespace vlt::zeu::llm
