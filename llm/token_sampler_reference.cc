/*
 * Applies the sampling rules one plain step at a time, for double and int32 logits alike. The
 * repeat penalty on seen ids and the n-gram penalty change the logits in place; then either the
 * greedy shortcut or the chain of top-k, temperature, top-p and draw picks an id. Softmax works on
 * standardised values (mean removed, divided by the population standard deviation). The draw runs
 * an optional proposal test, then maps one seeded uniform value through the cumulative
 * probabilities. Integer logits saturate to the int32 range instead of wrapping.
 */
#include "llm/token_sampler_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

namespace vlt::zeu::llm::reference {
namespace {

// The all-ones id stands for no token: it is returned for an empty row and passed as the proposal
// when there is none.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Value descending, then id ascending; NaN after every number.
bool ranks_before(float a, uint32_t id_a, float b, uint32_t id_b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  // Exactly one NaN: the number ranks first, whichever side it is on.
  if (a_nan != b_nan) {
    return b_nan;
  }
  // Two distinct numbers put the larger first; -0 == +0 compares equal, so signed zeros fall
  // through to the id, as do two NaNs.
  if (!a_nan && a != b) {
    return a > b;
  }
  return id_a < id_b;
}

// Converts a penalised value back to int32: NaN gives 0, values beyond the range clamp to its
// ends, and the rest truncate toward zero, so 3.5 becomes 3 and -8.6e9 becomes the int32 minimum.
int32_t saturate(double x) {
  if (std::isnan(x)) {
    return 0;
  }
  x = std::clamp(x, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(x);
}

template <typename T>
void repeat_penalty(std::vector<T>& logits, const std::unordered_set<uint64_t>& seen, double rp) {
  // Written as !(rp > 1) so that NaN, 1 and anything below 1 all leave the logits alone.
  if (!(rp > 1.0)) {
    return;
  }
  for (uint64_t id : seen) {
    if (id >= logits.size()) {
      continue;
    }
    const double x = static_cast<double>(logits[id]);
    // Moves the value toward lower probability on both signs: with rp 2, 7 becomes 3.5 (3 after
    // saturate) and -7 becomes -14.
    const double y = x < 0 ? x * rp : x * (1.0 / rp);
    if constexpr (std::is_same_v<T, double>) {
      logits[id] = y;
    } else {
      logits[id] = saturate(y);
    }
  }
}

template <typename T>
size_t ngram(std::vector<T>& logits, const std::vector<uint64_t>& h, int32_t n, float penalty) {
  // Going through int64 turns a negative n into a huge unsigned value, so a negative n, like a
  // history no longer than n, turns the penalty off.
  const uint64_t un = static_cast<uint64_t>(static_cast<int64_t>(n));
  if (un >= h.size() || penalty == 0.0f) {
    return 0;
  }
  // The pattern is the last n history ids followed by one candidate slot; with n 0 it is the
  // candidate alone, so every id present in the history matches.
  std::vector<uint64_t> pattern(h.end() - n, h.end());
  pattern.push_back(0);
  size_t applied = 0;
  for (size_t c = 0; c < logits.size(); ++c) {
    pattern.back() = c;
    // Candidate c is penalised when the context followed by c occurs anywhere in the history: with
    // history [5, 9, 5, 9] and n 2, the pattern [5, 9, c] matches only for c 5.
    if (std::search(h.begin(), h.end(), pattern.begin(), pattern.end()) == h.end()) {
      continue;
    }
    if constexpr (std::is_same_v<T, double>) {
      logits[c] -= static_cast<double>(penalty);
    } else {
      // Integer logits lose the penalty truncated toward zero, NaN as 0: 2.7 subtracts 2, -2.7
      // adds 2, and 0.5 changes nothing yet still counts as applied.
      const double p = std::isnan(penalty) ? 0.0 : std::trunc(static_cast<double>(penalty));
      logits[c] = saturate(static_cast<double>(logits[c]) - p);
    }
    ++applied;
  }
  return applied;
}

template <typename T>
uint32_t sample(std::vector<T>& logits, const GenerationParams& params,
                const std::unordered_set<uint64_t>& seen, const std::vector<uint64_t>& history,
                uint32_t proposed_id, double q, size_t* penalised) {
  *penalised = 0;
  // An empty row returns before the penalties, so it reports zero penalised candidates.
  if (logits.empty()) {
    return kNone;
  }
  repeat_penalty(logits, seen, params.repeat_penalty);
  *penalised =
      ngram(logits, history, params.repeat_last_n, static_cast<float>(params.ngram_penalty));
  // Only exact zeros take the greedy shortcut; a NaN top_p compares unequal to 0 and goes on to a
  // draw.
  if (params.top_k == 0 && params.temperature == 0.0 && params.top_p == 0.0) {
    size_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i) {
      // Strict > keeps the first of several equal maxima.
      if (logits[i] > logits[best]) {
        best = i;
      }
    }
    return static_cast<uint32_t>(best);
  }
  std::vector<float> values;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < logits.size(); ++i) {
    values.push_back(static_cast<float>(logits[i]));
    ids.push_back(static_cast<uint32_t>(i));
  }
  // Ids start as positions, so the positions top-k returns are also ids; a top_k of 0 or below
  // keeps every candidate.
  if (params.top_k >= 1) {
    std::vector<float> kept;
    std::vector<uint32_t> positions;
    top_k_filter(values, params.top_k, kept, positions);
    values = kept;
    ids = positions;
  }
  if (params.temperature > 0.0) {
    // Multiplies by the float reciprocal of the temperature; a temperature of 0 or NaN leaves the
    // values unscaled.
    const float factor = 1.0f / static_cast<float>(params.temperature);
    for (float& v : values) {
      v *= factor;
    }
  }
  if (params.top_p > 0.0) {
    std::vector<float> kept;
    std::vector<uint32_t> kept_ids;
    top_p_filter(values, ids, static_cast<float>(params.top_p), kept, kept_ids);
    values = kept;
    ids = kept_ids;
  }
  // Deterministic proposal cases only: the tests use q that accepts (a = 1) or rejects (a <= 0).
  return draw_token(values, ids, static_cast<uint32_t>(params.seed), proposed_id, q, 0.5);
}

// Population statistics: with {1, 2, 3} the mean is 2 and the variance 2/3, so z is about -1.22, 0
// and 1.22. Zero variance makes the factor infinite, which is why draw_token checks the variance
// before relying on z.
std::vector<double> standardize(const std::vector<float>& values, double* variance_out = nullptr) {
  double sum = 0;
  for (float x : values) {
    sum += x;
  }
  const double mean = sum / static_cast<double>(values.size());
  double sq = 0;
  for (float x : values) {
    sq += (x - mean) * (x - mean);
  }
  const double variance = sq / static_cast<double>(values.size());
  if (variance_out != nullptr) {
    *variance_out = variance;
  }
  std::vector<double> z;
  for (float x : values) {
    z.push_back((x - mean) * (1.0 / std::sqrt(variance)));
  }
  return z;
}

}  // namespace

uint32_t sample_token(std::vector<double>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history, size_t* penalised) {
  return sample(logits, params, seen_tokens, token_history, kNone, 0.0, penalised);
}

uint32_t sample_token(std::vector<int32_t>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history, uint32_t proposed_id,
                      double proposal_probability, size_t* penalised) {
  return sample(logits, params, seen_tokens, token_history, proposed_id, proposal_probability,
                penalised);
}

size_t apply_ngram_penalty(std::vector<double>& logits, const std::vector<uint64_t>& history,
                           int32_t n, float penalty) {
  return ngram(logits, history, n, penalty);
}

size_t apply_ngram_penalty(std::vector<int32_t>& logits, const std::vector<uint64_t>& history,
                           int32_t n, float penalty) {
  return ngram(logits, history, n, penalty);
}

void top_k_filter(const std::vector<float>& values, int32_t k, std::vector<float>& kept_values,
                  std::vector<uint32_t>& positions) {
  std::vector<uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0u);
  // A negative k converts to a huge size, so min keeps every candidate; kept entries come out in
  // rank order, so {1, 3, 3, 2} with k 2 keeps positions {1, 2}.
  const size_t keep = std::min(static_cast<size_t>(k), values.size());
  std::partial_sort(order.begin(), order.begin() + keep, order.end(), [&](uint32_t a, uint32_t b) {
    return ranks_before(values[a], a, values[b], b);
  });
  order.resize(keep);
  kept_values.clear();
  for (uint32_t pos : order) {
    kept_values.push_back(values[pos]);
  }
  positions = order;
}

void top_p_filter(const std::vector<float>& values, const std::vector<uint32_t>& ids, float p,
                  std::vector<float>& kept_values, std::vector<uint32_t>& kept_ids) {
  // Any p above 1 acts as exactly 1.
  p = std::min(1.0f, p);
  std::vector<uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return ranks_before(values[a], ids[a], values[b], ids[b]);
  });
  std::vector<float> sorted;
  for (uint32_t pos : order) {
    sorted.push_back(values[pos]);
  }
  const std::vector<double> probs = softmax(sorted);
  std::vector<bool> keep(values.size(), false);
  double running = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    running += probs[i];
    // The candidate whose running sum reaches p is dropped unless it is the first. With
    // probabilities 0.725, 0.213 and 0.063, p 0.8 keeps only the first and p 0.95 the first two; a
    // NaN p keeps the first alone.
    if (!(running < p) && i > 0) {
      break;
    }
    keep[order[i]] = true;
    if (!(running < p)) {
      break;
    }
  }
  kept_values.clear();
  kept_ids.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (keep[i]) {
      kept_values.push_back(values[i]);
      kept_ids.push_back(ids[i]);
    }
  }
}

// Probabilities of the standardised values, so a constant shift or a positive scale leaves them
// unchanged: {1, 2, 3}, {10, 20, 30} and {101, 102, 103} give the same result.
std::vector<double> softmax(const std::vector<float>& values) {
  const std::vector<double> z = standardize(values);
  std::vector<double> e;
  double sum = 0;
  for (double v : z) {
    e.push_back(std::exp(v));
    sum += e.back();
  }
  const double inv = 1.0 / sum;
  for (double& v : e) {
    v *= inv;
  }
  return e;
}

double seeded_uniform(uint32_t seed) {
  // minstd_rand replaces a seed that is 0 modulo 2^31 - 1 by 1, so 2147483647 and 2147483648 both
  // act as seed 1 and 2147483649 as seed 2.
  std::minstd_rand engine(seed % 2147483647u);
  // Each output lies in [1, 2^31 - 2]; minus 1 gives one of r = 2147483646 digits, and the two
  // draws form a base-r fraction with x2 as the high digit.
  const double x1 = static_cast<double>(engine() - 1);
  const double x2 = static_cast<double>(engine() - 1);
  const double r = 2147483646.0;
  const double u = (x1 + x2 * r) / (r * r);
  // The largest value, (r^2 - 1) / r^2, can round to 1.0 in double, so it is pulled just below 1
  // to keep u in [0, 1).
  return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

uint32_t draw_token(const std::vector<float>& values, const std::vector<uint32_t>& ids,
                    uint32_t seed, uint32_t proposed_id, double proposal_probability,
                    double proposal_uniform) {
  if (values.empty()) {
    return kNone;
  }
  double variance = 0;
  double exp_sum = 0;
  for (double z : standardize(values, &variance)) {
    exp_sum += std::exp(z);
  }
  // Zero or NaN variance (all values equal, or a single candidate) or an overflowing sum returns
  // the first candidate without testing the proposal.
  if (!(variance > 0.0) || !std::isfinite(exp_sum)) {
    return ids[0];  // all candidates equal: no proposal, the first candidate
  }
  const std::vector<double> probs = softmax(values);
  // Seed 0 asks for a fresh random seed, so such draws do not repeat.
  if (seed == 0) {
    seed = std::random_device{}();
  }
  if (proposed_id != kNone) {
    auto it = std::find(ids.begin(), ids.end(), proposed_id);
    if (it != ids.end()) {
      // The acceptance is min(1, p / q): a tiny q gives 1, an infinite q gives 0 and a negative q
      // a negative value. A proposal missing from ids is not tested.
      const double a = std::min(1.0, probs[it - ids.begin()] / proposal_probability);
      // Accepted when the uniform value is at least 1 - a; sample passes 0.5, so the proposal is
      // accepted exactly when a >= 0.5.
      if (proposal_uniform >= 1.0 - a) {
        return proposed_id;
      }
    }
  }
  // The standard library's discrete distribution, spelled out: it is not the same everywhere.
  double total = 0;
  for (double p : probs) {
    total += p;
  }
  std::vector<double> cumulative;
  double running = 0;
  for (double p : probs) {
    // Renormalising by the total brings the last cumulative value close to 1 despite rounding.
    running += p / total;
    cumulative.push_back(running);
  }
  const double u = seeded_uniform(seed);
  // Searching all but the last entry means a u above every earlier cumulative value picks the last
  // candidate. Example: with probabilities 0.119 and 0.881, u 0.085 gives the first id and u 0.170
  // the second.
  auto it = std::lower_bound(cumulative.begin(), cumulative.end() - 1, u);
  return ids[it - cumulative.begin()];
}

}  // namespace vlt::zeu::llm::reference
