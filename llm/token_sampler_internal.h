// Code shared by the token sampler's exact steps and its estimate-and-check paths for long
// candidate lists. Internal to the sampler (and its tests); not part of the library interface.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace vlt::zeu::llm::sampler_internal {

// Buffers reused by the calls of one thread, so that a call makes no vocabulary-sized
// allocation once the thread has sampled before. Nothing in them outlives a call.
struct Scratch {
  std::vector<float> values_a;
  std::vector<float> values_b;
  std::vector<uint32_t> ids_a;
  std::vector<uint32_t> ids_b;
  std::vector<uint64_t> ranks;
  std::vector<uint64_t> keys;
  std::vector<uint32_t> order;
  std::vector<float> sorted;
  std::vector<double> work;
  std::vector<double> sums;
  std::vector<uint16_t> buckets;
  std::vector<uint64_t> hits;
};

Scratch& scratch();

// Candidates rank by value descending, then id ascending, NaN below every number. The key grows
// with the value; -0 and +0 share one key and every NaN has key 0, below -inf.
inline uint32_t order_key_of_number(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v + 0.0f);  // -0 + 0 is +0
  return bits ^ (static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31) | 0x80000000u);
}
inline uint32_t order_key(float v) { return std::isnan(v) ? 0 : order_key_of_number(v); }

// A number per candidate that is smaller the better it ranks; unique because the id is in it.
inline uint64_t rank_of(uint32_t key, uint32_t id) {
  return (static_cast<uint64_t>(~key) << 32) | id;
}

// Mean, population variance and 1 / standard deviation, summed in the order given.
struct Standardisation {
  double mean = 0;
  double variance = 0;
  double factor = 0;
};
Standardisation standardisation(std::span<const float> values);

// exp of each standardised value into `e`; returns their sum, in order.
double exponentials(std::span<const float> values, const Standardisation& s,
                    std::vector<double>& e);

// exp(x) for |x| <= 700 within kExpApproxError (relative), in straight-line code the compiler
// can vectorise. Only for estimates: exact results always use std::exp. `Real` is double or a
// vector of doubles, `Bits` the unsigned 64-bit integer (vector) of its size; x is replaced by
// its exp (a vector is never passed by value: its registers differ between the builds for wider
// vector units and the others).
inline constexpr double kExpApproxError = 1e-12;
template <typename Real, typename Bits>
inline void exp_approx_in_place(Real& x) {
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer kept in the low bits
  constexpr double kLog2e = 0x1.71547652b82fep0;
  constexpr double kLn2Hi = 0x1.62e42fee00000p-1;  // k * kLn2Hi is exact for |k| < 2^11
  constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
  const Real t = x * kLog2e + kShift;
  const Real k = t - kShift;
  const Real r = (x - k * kLn2Hi) - k * kLn2Lo;     // |r| <= ln2 / 2
  Real p = r * (1.0 / 3628800.0) + 1.0 / 362880.0;  // 1/10!: the rest is below 3e-13
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  if constexpr (std::is_same_v<Real, double>) {
    const Bits ki = std::bit_cast<Bits>(t) - std::bit_cast<Bits>(kShift);
    x = p * std::bit_cast<Real>((ki + 1023) << 52);
  } else {
    // A cast between vectors of one size keeps the bits (no function call: see above).
    const Bits ki = (Bits)t - (Bits)(Real{} + kShift);
    x = p * (Real)((ki + 1023) << 52);
  }
}
inline double exp_approx(double x) {
  exp_approx_in_place<double, uint64_t>(x);
  return x;
}

// exp(d) for |d| <= kNearWidth within kNearError (relative): the Taylor polynomial of degree 5,
// whose rest is below d^6 / 720 * e^d < 2e-14, and its rounding. Only for estimates; replaces d
// in place, as exp_approx_in_place.
inline constexpr double kNearWidth = 1.0 / 64;
inline constexpr double kNearError = 1e-13;
template <typename Real>
inline void exp_near_zero_in_place(Real& d) {
  Real p = d * (1.0 / 120.0) + 1.0 / 24.0;
  p = p * d + 1.0 / 6.0;
  p = p * d + 0.5;
  p = p * d + 1.0;
  d = p * d + 1.0;
}

// Candidate lists at least this long try the estimate-and-check paths first.
inline constexpr size_t kFastMinCount = 4096;

// The candidates whose rank (value descending, then position) is below `bound`, in their
// incoming order, to the front of out_values / out_ids; returns how many. The outputs need room
// for n + kCompactSlack entries: whole vectors are stored past the last one kept. `allow_wide`
// lets it use 512-bit vectors where the core has them (tests compare both ways).
inline constexpr size_t kCompactSlack = 16;
size_t compact_ranked_below(const float* v, const uint32_t* ids, size_t n, uint64_t bound,
                            float* out_values, uint32_t* out_ids, bool allow_wide);

// The top-p cut found from estimated softmax sums, checked against a bound on how far the exact
// sums (taken in rank order) can be from the estimate. Needs ids ascending with the position.
// Returns false, outputs unspecified, when the bound does not settle the cut: the exact
// computation must run. `margin_scale` widens the bound (tests use it to force the exact path).
bool fast_top_p(std::span<const float> values, std::span<const uint32_t> ids, float p,
                std::vector<float>& kept_values, std::vector<uint32_t>& kept_ids,
                double margin_scale = 1.0);

// The draw (proposal test with the given uniform value, then the seeded choice) from
// estimated probabilities, checked the same way. `proposal_index` is the proposal's position
// among the ids, or -1. Returns false when the exact computation must run.
bool fast_draw(std::span<const float> values, std::span<const uint32_t> ids, double uniform,
               ptrdiff_t proposal_index, double proposal_probability, double proposal_uniform,
               uint32_t* chosen, double margin_scale = 1.0);

}  // namespace vlt::zeu::llm::sampler_internal
