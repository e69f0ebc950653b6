// Estimate-and-check paths of the token sampler for long candidate lists.
//
// The exact softmax sums run in one fixed order (rank order for top-p, candidate order for the
// draw), which a sort and strictly sequential additions would cost. Here the same quantities
// are estimated in any order with a fast exp, and a bound on the distance between estimate and
// exact value decides whether the estimate already settles the result: it does unless a
// threshold falls within the bound of a running sum. Otherwise the caller runs the exact code,
// so the results are always those of the exact computation.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "llm/token_sampler_internal.h"

namespace vlt::zeu::llm::sampler_internal {
namespace {

// The estimate kernels also come in a build for wider vector units, chosen when the program
// loads, and this file may contract multiplications and additions: its estimates are checked
// against bounds, never taken as results. The exact code paths (token_sampler.cc) are neither
// cloned nor contracted.
// Sanitizer runtimes are not ready when the loader runs the clone resolvers, so sanitizer builds
// keep the default build only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define OXA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define OXA_VECTOR_CLONES
#endif

constexpr double kUnit = 0x1p-53;  // unit round-off of double
constexpr size_t kBlock = 256;     // candidates per partial sum of the draw

struct Moments {
  double sum = 0;
  double abs_sum = 0;
  float lo = 0;
  float hi = 0;
};

// Eight doubles (eight floats) as one vector: the wide build keeps them in one 512-bit register
// whatever width the compiler's tuning prefers for loops, the others split them. (A cast between
// vectors of one size keeps the bits.)
using Float8 = float __attribute__((vector_size(32)));
using Double8 = double __attribute__((vector_size(64)));
using Bits8 = uint64_t __attribute__((vector_size(64)));
using Float16 = float __attribute__((vector_size(64)));
using Int16 = int32_t __attribute__((vector_size(64)));

inline double sum_of(const Double8& v) {
  double x[8];
  std::memcpy(x, &v, sizeof x);
  return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

// A signed integer that orders finite floats as their values do, and back.
inline int32_t ordered_int(float x) {
  const auto bits = std::bit_cast<int32_t>(x);
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}
inline float from_ordered_int(int32_t k) {
  return std::bit_cast<float>(k ^ ((k >> 31) & 0x7FFFFFFF));
}

// Sum, sum of magnitudes, least and greatest value. False when a value is not finite.
// Sum, sum of magnitudes, least and greatest value. False when a value is not finite. Sixteen
// values at a time, in two vectors of sums so that one addition need not wait for the last.
OXA_VECTOR_CLONES bool moments(std::span<const float> v, Moments* out) {
  Double8 sum_a{};
  Double8 sum_b{};
  Double8 abs_a{};
  Double8 abs_b{};
  Int16 lo = Int16{} + std::numeric_limits<int32_t>::max();
  Int16 hi = Int16{} + std::numeric_limits<int32_t>::min();
  constexpr uint64_t kMagnitude = 0x7FFFFFFFFFFFFFFFull;
  const size_t n = v.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Float16 f;
    std::memcpy(&f, v.data() + i, sizeof f);
    const Int16 bits = (Int16)f;
    const Int16 key = bits ^ ((bits >> 31) & 0x7FFFFFFF);  // ordered_int
    lo = key < lo ? key : lo;
    hi = key > hi ? key : hi;
    Float8 half_a;
    Float8 half_b;
    std::memcpy(&half_a, v.data() + i, sizeof half_a);
    std::memcpy(&half_b, v.data() + i + 8, sizeof half_b);
    const Double8 a = __builtin_convertvector(half_a, Double8);
    const Double8 b = __builtin_convertvector(half_b, Double8);
    sum_a += a;
    sum_b += b;
    abs_a += (Double8)((Bits8)a & kMagnitude);
    abs_b += (Double8)((Bits8)b & kMagnitude);
  }
  Moments m;
  m.sum = sum_of(sum_a) + sum_of(sum_b);
  m.abs_sum = sum_of(abs_a) + sum_of(abs_b);
  // Copied out, not indexed: an indexed vector would be kept in memory through the loop.
  int32_t lows[16];
  int32_t highs[16];
  std::memcpy(lows, &lo, sizeof lows);
  std::memcpy(highs, &hi, sizeof highs);
  int32_t low = *std::min_element(lows, lows + 16);
  int32_t high = *std::max_element(highs, highs + 16);
  for (; i < n; ++i) {
    const float x = v[i];
    m.sum += x;
    m.abs_sum += std::fabs(x);
    low = std::min(low, ordered_int(x));
    high = std::max(high, ordered_int(x));
  }
  m.lo = from_ordered_int(low);
  m.hi = from_ordered_int(high);
  *out = m;
  // A NaN or an infinity leaves the sum not finite (and NaNs order beyond the infinities).
  return std::isfinite(m.sum) && std::isfinite(m.lo) && std::isfinite(m.hi);
}

OXA_VECTOR_CLONES double squares_about(std::span<const float> v, double mean) {
  Double8 acc_a{};
  Double8 acc_b{};
  const size_t n = v.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Float8 half_a;
    Float8 half_b;
    std::memcpy(&half_a, v.data() + i, sizeof half_a);
    std::memcpy(&half_b, v.data() + i + 8, sizeof half_b);
    const Double8 a = __builtin_convertvector(half_a, Double8) - mean;
    const Double8 b = __builtin_convertvector(half_b, Double8) - mean;
    acc_a += a * a;
    acc_b += b * b;
  }
  double total = sum_of(acc_a) + sum_of(acc_b);
  for (; i < n; ++i) {
    const double d = v[i] - mean;
    total += d * d;
  }
  return total;
}

// The estimated standardisation and the bounds of its distance from the exact one.
struct Estimate {
  double mean = 0;
  double variance = 0;
  double factor = 0;
  double z_lo = 0;
  double z_hi = 0;
  double cumulative_margin = 0;   // |exact - estimated| for normalised running sums
  double probability_margin = 0;  // relative, for one normalised probability
};

enum class EstimateResult { kOk, kAllEqual, kUnusable };

// Standardises `v` by estimated sums and bounds the error against sums taken in any other order.
// Exact sums of n terms differ from the true sum by at most gamma * (sum of magnitudes), gamma =
// n u / (1 - n u), so the two means differ by dm; the variances (each taken about its own mean)
// differ by the mean shifts squared and their rounding; these move every standardised value by
// at most dz, every exp by a relative exp(dz) - 1 plus the error of the fast exp, and a
// normalised running sum by about twice that plus the rounding of the sums themselves.
EstimateResult estimate(std::span<const float> v, double margin_scale, Estimate* out) {
  Moments m;
  if (!moments(v, &m)) {
    return EstimateResult::kUnusable;
  }
  const auto n = static_cast<double>(v.size());
  Estimate e;
  e.mean = m.sum / n;
  e.variance = squares_about(v, e.mean) / n;
  if (e.variance == 0.0) {
    // Only equal values give a zero sum of squares, in any order.
    return EstimateResult::kAllEqual;
  }
  e.factor = 1.0 / std::sqrt(e.variance);
  e.z_lo = (m.lo - e.mean) * e.factor;
  e.z_hi = (m.hi - e.mean) * e.factor;
  const double z_abs = std::max(std::fabs(e.z_lo), std::fabs(e.z_hi));
  const double gamma = n * kUnit / (1.0 - n * kUnit);
  const double mean_abs = m.abs_sum / n;
  const double dm = 2.0 * gamma * mean_abs + 4.0 * kUnit * mean_abs;
  const double rv = (dm * dm + 2.0 * (gamma + 4.0 * kUnit) * (e.variance + dm * dm)) / e.variance;
  const double rf = rv + 4.0 * kUnit;
  const double dz = dm * e.factor * (1.0 + rf) + z_abs * (rf + 4.0 * kUnit) + 4.0 * kUnit;
  // exp_approx's range, and estimates too rough to be worth checking.
  if (z_abs > 600.0 || !(dz < 1e-6)) {
    return EstimateResult::kUnusable;
  }
  // kNearError: an exponential taken as exp(bucket edge) * exp(offset) has the first factor's
  // error and the second's (a short polynomial) and their product's rounding.
  const double re = 1.01 * dz + 2.0 * (kExpApproxError + kNearError) + 2.0 * kUnit;
  e.probability_margin = margin_scale * 2.0 * (re + 2.0 * gamma + 4.0 * kUnit);
  e.cumulative_margin = margin_scale * (8.0 * re + 24.0 * gamma + 40.0 * kUnit);
  *out = e;
  return EstimateResult::kOk;
}

// The exponentials are summed as they are taken, never stored: a vocabulary's worth of doubles
// is more than the second-level cache holds, and the few the checks need again are taken again.
inline double exp_of(float v, double mean, double factor) {
  return exp_approx((v - mean) * factor);
}

// The sum of the exponentials of each run of kBlock values (the last run may be shorter) into
// `out`; returns their total.
OXA_VECTOR_CLONES double block_exp_sums(const float* v, size_t n, double mean, double factor,
                                        double* out) {
  static_assert(kBlock % 8 == 0);
  double total = 0;
  for (size_t start = 0, k = 0; start < n; start += kBlock, ++k) {
    const size_t end = std::min(n, start + kBlock);
    Double8 acc{};
    size_t i = start;
    for (; i + 8 <= end; i += 8) {
      Float8 f;
      std::memcpy(&f, v + i, sizeof f);
      Double8 x = (__builtin_convertvector(f, Double8) - mean) * factor;
      exp_approx_in_place<Double8, Bits8>(x);
      acc += x;
    }
    double sum = sum_of(acc);
    for (; i < end; ++i) {
      sum += exp_of(v[i], mean, factor);
    }
    out[k] = sum;
    total += sum;
  }
  return total;
}

// The bucket of each value into `bucket`: equal-width slices of the standardised range from z_lo,
// growing with the value (every step is monotone, so equal values share a bucket and a higher
// value never gets a lower one). The first bucket_count entries of `sums` receive the sum of the
// exponentials of each bucket's values; returns their total. `sums` holds kWays runs of
// bucket_count zeros: each run takes every fourth candidate, so that neighbours in one bucket do
// not wait for each other's addition.
// When a bucket is at most kNearWidth wide, the exponential of a value z in bucket b (lower edge
// z_b) is exp(z_b) * exp(z - z_b): the second factor is a short polynomial, summed per bucket,
// and the first is taken once per bucket.
constexpr size_t kWays = 4;
using Int8 = int32_t __attribute__((vector_size(32)));
using Short8 = uint16_t __attribute__((vector_size(16)));
OXA_VECTOR_CLONES double bucket_exp_sums(const float* v, size_t n, double mean, double factor,
                                         double z_lo, double scale, size_t bucket_count,
                                         uint16_t* bucket, double* sums) {
  // A chunk's exponentials are taken in vectors into a buffer that stays in the first-level
  // cache, then added to their buckets one by one.
  constexpr size_t kChunk = 1024;
  double e[kChunk];
  const auto top = static_cast<double>(bucket_count - 1);
  const double width = 1.0 / scale;
  const bool near = width <= kNearWidth;
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t count = std::min(kChunk, n - start);
    const float* const cv = v + start;
    uint16_t* const cb = bucket + start;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      Float8 f;
      std::memcpy(&f, cv + i, sizeof f);
      Double8 x = (__builtin_convertvector(f, Double8) - mean) * factor;
      Double8 b = (x - z_lo) * scale;
      b = b < top ? b : top;
      const Int8 b32 = __builtin_convertvector(b, Int8);
      const Short8 b16 = __builtin_convertvector(b32, Short8);
      std::memcpy(cb + i, &b16, sizeof b16);
      if (near) {
        x -= z_lo + __builtin_convertvector(b32, Double8) * width;
        exp_near_zero_in_place(x);
      } else {
        exp_approx_in_place<Double8, Bits8>(x);
      }
      std::memcpy(e + i, &x, sizeof x);
    }
    for (; i < count; ++i) {
      double z = (cv[i] - mean) * factor;
      const auto b = static_cast<int32_t>(std::min((z - z_lo) * scale, top));
      cb[i] = static_cast<uint16_t>(b);
      if (near) {
        z -= z_lo + b * width;
        exp_near_zero_in_place(z);
        e[i] = z;
      } else {
        e[i] = exp_approx(z);
      }
    }
    i = 0;
    for (; i + kWays <= count; i += kWays) {
      for (size_t w = 0; w < kWays; ++w) {
        sums[w * bucket_count + cb[i + w]] += e[i + w];
      }
    }
    for (; i < count; ++i) {
      sums[cb[i]] += e[i];
    }
  }
  for (size_t b = 0; b < bucket_count; ++b) {
    const double* way = sums + b;
    sums[b] = (way[0] + way[bucket_count]) + (way[2 * bucket_count] + way[3 * bucket_count]);
  }
  if (near) {
    // exp of each bucket's lower edge, eight at a time (the edges are computed as above).
    size_t b = 0;
    for (; b + 8 <= bucket_count; b += 8) {
      const Double8 index = {0, 1, 2, 3, 4, 5, 6, 7};
      Double8 edge = z_lo + (index + static_cast<double>(b)) * width;
      exp_approx_in_place<Double8, Bits8>(edge);
      Double8 sum;
      std::memcpy(&sum, sums + b, sizeof sum);
      sum *= edge;
      std::memcpy(sums + b, &sum, sizeof sum);
    }
    for (; b < bucket_count; ++b) {
      sums[b] *= exp_approx(z_lo + static_cast<double>(b) * width);
    }
  }
  double total = 0;
  for (size_t b = 0; b < bucket_count; ++b) {
    total += sums[b];
  }
  return total;
}

// The runs of kRun buckets (the last may be shorter) that hold `wanted`, by number, into `out`
// (room for n / kRun + 1); returns how many.
constexpr size_t kRun = 32;
OXA_VECTOR_CLONES size_t runs_holding(const uint16_t* bucket, size_t n, uint16_t wanted,
                                      uint32_t* out) {
  size_t written = 0;
  for (size_t start = 0, r = 0; start < n; start += kRun, ++r) {
    const size_t end = std::min(n, start + kRun);
    uint32_t at = 0;
    for (size_t i = start; i < end; ++i) {
      at += bucket[i] == wanted ? 1 : 0;
    }
    out[written] = static_cast<uint32_t>(r);
    written += at != 0 ? 1 : 0;
  }
  return written;
}

size_t compact_ranked_below_plain(const float* v, const uint32_t* ids, size_t n, uint64_t bound,
                                  float* out_values, uint32_t* out_ids) {
  size_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    out_values[written] = v[i];
    out_ids[written] = ids[i];
    written += rank_of(order_key_of_number(v[i]), static_cast<uint32_t>(i)) < bound ? 1 : 0;
  }
  return written;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OXA_COMPACT_512 1
// Sixteen at a time: the kept ones of a vector are packed to its front in a register and the
// whole vector stored, its count advancing the output.
__attribute__((target("avx512f"))) size_t compact_ranked_below_512(const float* v,
                                                                   const uint32_t* ids, size_t n,
                                                                   uint64_t bound,
                                                                   float* out_values,
                                                                   uint32_t* out_ids) {
  // rank < bound: ~key < bound_high, or equal and position < bound_low; ~key < h is key > ~h.
  const __m512i key_floor =
      _mm512_set1_epi32(static_cast<int32_t>(~static_cast<uint32_t>(bound >> 32)));
  const __m512i position_bound =
      _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(bound)));
  const __m512i sign_bit = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m512i low_bits = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512i step = _mm512_set1_epi32(16);
  __m512i position = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  size_t written = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(v + i);
    // The key of order_key_of_number: -0 + 0 is +0, then the sign folds the order.
    const __m512i bits = _mm512_castps_si512(_mm512_add_ps(x, _mm512_setzero_ps()));
    const __mmask16 negative = _mm512_cmplt_epi32_mask(bits, _mm512_setzero_si512());
    const __m512i flipped = _mm512_xor_si512(bits, sign_bit);
    const __m512i key = _mm512_mask_xor_epi32(flipped, negative, flipped, low_bits);
    const __mmask16 kept = _mm512_cmpgt_epu32_mask(key, key_floor) |
                           (_mm512_cmpeq_epi32_mask(key, key_floor) &
                            _mm512_cmplt_epu32_mask(position, position_bound));
    _mm512_storeu_ps(out_values + written, _mm512_maskz_compress_ps(kept, x));
    _mm512_storeu_si512(out_ids + written,
                        _mm512_maskz_compress_epi32(kept, _mm512_loadu_si512(ids + i)));
    written += static_cast<size_t>(__builtin_popcount(kept));
    position = _mm512_add_epi32(position, step);
  }
  for (; i < n; ++i) {
    out_values[written] = v[i];
    out_ids[written] = ids[i];
    written += rank_of(order_key_of_number(v[i]), static_cast<uint32_t>(i)) < bound ? 1 : 0;
  }
  return written;
}
#endif

}  // namespace

size_t compact_ranked_below(const float* v, const uint32_t* ids, size_t n, uint64_t bound,
                            float* out_values, uint32_t* out_ids, bool allow_wide) {
#if defined(OXA_COMPACT_512)
  static const bool wide = __builtin_cpu_supports("avx512f");
  if (wide && allow_wide) {
    return compact_ranked_below_512(v, ids, n, bound, out_values, out_ids);
  }
#endif
  return compact_ranked_below_plain(v, ids, n, bound, out_values, out_ids);
}

bool fast_top_p(std::span<const float> values, std::span<const uint32_t> ids, float p,
                std::vector<float>& kept_values, std::vector<uint32_t>& kept_ids,
                double margin_scale) {
  Scratch& s = scratch();
  const size_t n = values.size();
  p = std::min(1.0f, p);
  Estimate est;
  const EstimateResult r = estimate(values, margin_scale, &est);
  if (r == EstimateResult::kUnusable) {
    return false;
  }
  if (r == EstimateResult::kAllEqual) {
    kept_values.clear();
    kept_ids.clear();
    // The running sum is not a number from the start: only the first in rank order stays,
    // the lowest id.
    kept_values.push_back(values[0]);
    kept_ids.push_back(ids[0]);
    return true;
  }
  // Buckets of equal width in standardised value; the bucket grows with the value, so every
  // bucket holds a run of the rank order, and equal values share a bucket.
  const size_t bucket_count = std::clamp<size_t>(n / 32, 256, 8192);
  const double scale = static_cast<double>(bucket_count) / (est.z_hi - est.z_lo);
  s.buckets.resize(n);
  s.sums.assign(kWays * bucket_count, 0.0);
  double* const sums = s.sums.data();
  const double total = bucket_exp_sums(values.data(), n, est.mean, est.factor, est.z_lo, scale,
                                       bucket_count, s.buckets.data(), sums);
  // The bucket where the running sum, from the highest values down, reaches p.
  const double target = static_cast<double>(p) * total;
  double before = 0;
  size_t cut_bucket = bucket_count;
  for (size_t b = bucket_count; b-- > 0;) {
    if (before + s.sums[b] >= target) {
      cut_bucket = b;
      break;
    }
    before += s.sums[b];
  }
  if (cut_bucket == bucket_count) {
    return false;  // only p at or near 1 gets here: every candidate would stay, or nearly
  }
  // Rank the cut bucket's candidates. Runs of 32 without one (nearly all) are passed over whole.
  std::vector<uint64_t>& in_bucket = s.ranks;
  in_bucket.clear();
  const auto cut = static_cast<uint16_t>(cut_bucket);
  const uint16_t* buckets = s.buckets.data();
  s.order.resize(n / kRun + 1);
  const size_t runs = runs_holding(buckets, n, cut, s.order.data());
  for (size_t r = 0; r < runs; ++r) {
    const size_t start = size_t{s.order[r]} * kRun;
    for (size_t i = start; i < std::min(n, start + kRun); ++i) {
      if (buckets[i] == cut) {
        in_bucket.push_back(rank_of(order_key_of_number(values[i]), static_cast<uint32_t>(i)));
      }
    }
  }
  std::sort(in_bucket.begin(), in_bucket.end());
  double running = before;
  double previous = before;
  size_t first_reaching = in_bucket.size();
  for (size_t j = 0; j < in_bucket.size(); ++j) {
    previous = running;
    running += exp_of(values[static_cast<uint32_t>(in_bucket[j])], est.mean, est.factor);
    if (running >= target) {
      first_reaching = j;
      break;
    }
  }
  if (first_reaching == in_bucket.size()) {
    return false;
  }
  // The exact running sum at the cut must reach p, and the one before it must not (needed only
  // from the third candidate on, checked from the second: it can only send more to the exact
  // code). Every exp is positive, so nothing ranks above the cut bucket exactly when `before`
  // is 0.
  const double margin = est.cumulative_margin;
  const bool cut_is_first = before == 0.0 && first_reaching == 0;
  if (!(running / total >= p + margin)) {
    return false;
  }
  if (!cut_is_first && !(previous / total < p - margin)) {
    return false;
  }
  // Kept: the candidates before the cut, at least one; those rank below the first one not kept
  // (or, when none of the cut bucket stays, below the cut bucket's best).
  const size_t kept_in_bucket = cut_is_first ? 1 : first_reaching;
  const uint64_t bound = kept_in_bucket > 0 ? in_bucket[kept_in_bucket - 1] + 1 : in_bucket[0];
  if (kept_values.size() < n + kCompactSlack || kept_ids.size() < n + kCompactSlack) {
    kept_values.resize(n + kCompactSlack);
    kept_ids.resize(n + kCompactSlack);
  }
  const size_t written = compact_ranked_below(values.data(), ids.data(), n, bound,
                                              kept_values.data(), kept_ids.data(), true);
  kept_values.resize(written);
  kept_ids.resize(written);
  return true;
}

bool fast_draw(std::span<const float> values, std::span<const uint32_t> ids, double uniform,
               ptrdiff_t proposal_index, double proposal_probability, double proposal_uniform,
               uint32_t* chosen, double margin_scale) {
  Scratch& s = scratch();
  const size_t n = values.size();
  Estimate est;
  const EstimateResult r = estimate(values, margin_scale, &est);
  if (r == EstimateResult::kUnusable) {
    return false;
  }
  if (r == EstimateResult::kAllEqual) {
    *chosen = ids[0];
    return true;
  }
  // Partial sums per block: the block and then the candidate where the running sum reaches u.
  const size_t blocks = (n + kBlock - 1) / kBlock;
  s.sums.resize(blocks);
  const double total = block_exp_sums(values.data(), n, est.mean, est.factor, s.sums.data());

  if (proposal_index >= 0) {
    const double q = proposal_probability;
    const double p =
        exp_of(values[static_cast<size_t>(proposal_index)], est.mean, est.factor) / total;
    if (std::isnan(q) || q == 0.0) {
      // p / q is infinite or not a number: min(1, .) is 1 and every uniform value accepts.
      *chosen = ids[static_cast<size_t>(proposal_index)];
      return true;
    }
    if (q > 0.0 && q != std::numeric_limits<double>::infinity()) {
      if (p < 1e-290) {
        return false;  // the exact probability may be subnormal: no relative bound
      }
      const double ratio = p / q;
      const double low = std::min(1.0, ratio * (1.0 - est.probability_margin));
      const double high = std::min(1.0, ratio * (1.0 + est.probability_margin));
      if (proposal_uniform >= 1.0 - low) {
        *chosen = ids[static_cast<size_t>(proposal_index)];
        return true;
      }
      if (!(proposal_uniform < 1.0 - high)) {
        return false;
      }
    }
    // Negative or infinite q: p / q is at most 0, which no uniform value in [0, 1) reaches.
  }

  const double target = uniform * total;
  double running = 0;
  size_t k = 0;
  while (k < blocks && running + s.sums[k] < target) {
    running += s.sums[k];
    ++k;
  }
  if (k == blocks) {
    // Past every block by the estimate: look at the last block, which holds the last candidate.
    k = blocks - 1;
    running -= s.sums[k];
  }
  // Candidate by candidate from the start of that block; only the first n - 1 can be reached.
  size_t i = k * kBlock;
  double before_i = running;  // the running sum of the candidates before i
  double through_i = running;
  bool reached = false;
  for (; i + 1 < n; ++i) {
    through_i = before_i + exp_of(values[i], est.mean, est.factor);
    if (through_i >= target) {
      reached = true;
      break;
    }
    before_i = through_i;
  }
  const double margin = est.cumulative_margin;
  if (reached) {
    // Candidate i: its exact running sum must reach u and the one before it must not.
    if (!(through_i / total >= uniform + margin)) {
      return false;
    }
    if (i > 0 && !(before_i / total < uniform - margin)) {
      return false;
    }
  } else if (!(before_i / total < uniform - margin)) {
    // The last candidate: none of the first n - 1 running sums may reach u.
    return false;
  }
  *chosen = ids[i];
  return true;
}

}  // namespace vlt::zeu::llm::sampler_internal
