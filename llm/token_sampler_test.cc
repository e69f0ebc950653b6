/*
 * Checks the production sampler's public steps against hand-traced cases and against the plain
 * reference transcription, and checks the internal estimate-and-check helpers on their own. Each
 * public call runs inside penalty_lines, which captures standard output, counts the "penalty
 * applied" lines and fails on any other text. Randomised fixtures with fixed seeds compare ids,
 * penalty lines and penalised logits with the reference. The fast-path tests bound the exp
 * approximations, require most random cases to settle, and require settled results to equal the
 * exact ones bit for bit.
 */
#include "llm/token_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "llm/token_sampler_internal.h"
#include "llm/token_sampler_reference.h"

namespace vlt::zeu::llm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The int32 minimum, which saturated results clamp to.
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();

size_t count_lines(const std::string& text, const std::string& line) {
  size_t count = 0;
  // Searches again from one past each hit; each line ends in a newline, so hits never overlap.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// Runs `call` and returns how many "penalty applied" lines it wrote; anything else written to
// standard output fails the test.
template <typename F>
size_t penalty_lines(F&& call) {
  testing::internal::CaptureStdout();
  call();
  const std::string out = testing::internal::GetCapturedStdout();
  const size_t lines = count_lines(out, "penalty applied\n");
  // Standard output must hold these lines and nothing else, so its length must be exactly the
  // count times one line's length.
  EXPECT_EQ(out.size(), lines * std::string("penalty applied\n").size()) << out;
  return lines;
}

// One sample_token call on double logits, with the expected id, the logits after penalties and the
// number of penalty lines.
struct DoubleCase {
  const char* name;
  std::vector<double> logits;
  GenerationParams params;
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> history;
  uint32_t expected_id;
  std::vector<double> expected_logits;
  size_t expected_lines;
};

// g++ 12 at -O3 reports a false -Wmaybe-uninitialized on the std::string inside each case's
// parameters once the table's destructor is inlined; every member is initialised.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Traces for the table below. Seen ids 7 and 1 on a row of two only halve 1.0 to 0.5, then greedy
// picks 3.0 at id 0. History [5, 9, 5] with n 2 needs [9, 5, c] inside three ids, which never
// occurs, so 10 at id 5 wins. With [5, 9, 5, 9] the pattern [5, 9, 5] matches, 10 drops to 7 and 8
// at id 9 wins. With n 0, only ids 1 and 2 of history {1, 2, 1, 9} lie in the row, giving two
// lines.
TEST(SampleTokenDouble, PenaltiesShortcutAndFilters) {
  // clang-format off
  const DoubleCase cases[] = {
      {"defaults: the first largest wins", {1, 5, 5, 2}, {}, {}, {}, 1, {1, 5, 5, 2}, 0},
      {"top_k 1 with temperature 0.5 keeps one candidate",
       {1, 9, 3}, {.top_k = 1, .temperature = 0.5}, {}, {}, 1, {1, 9, 3}, 0},
      {"NaN top_p is not zero: a draw instead of the shortcut (seed 1 draws low)",
       {0, 1}, {.top_p = kNaN, .seed = 1}, {}, {}, 0, {0, 1}, 0},
      {"NaN top_p with seed 2 draws high",
       {0, 1}, {.top_p = kNaN, .seed = 2}, {}, {}, 1, {0, 1}, 0},
      {"repeat penalty 2.0: 3.0 becomes 1.5, -3.0 becomes -6.0",
       {3.0, -3.0, 2.0}, {.repeat_penalty = 2.0}, {0, 1}, {}, 2, {1.5, -6.0, 2.0}, 0},
      {"repeat penalty 1.0 is off",
       {3.0, -3.0, 2.0}, {.repeat_penalty = 1.0}, {0, 1}, {}, 0, {3.0, -3.0, 2.0}, 0},
      {"seen ids outside the row are ignored",
       {3.0, 1.0}, {.repeat_penalty = 2.0}, {7, 1}, {}, 0, {3.0, 0.5}, 0},
      {"n-gram: context [9, 5] is never continued in [5, 9, 5]",
       {0, 0, 0, 0, 0, 10, 0, 0, 0, 8}, {.repeat_last_n = 2, .ngram_penalty = 3}, {}, {5, 9, 5},
       5, {0, 0, 0, 0, 0, 10, 0, 0, 0, 8}, 0},
      {"n-gram: [5, 9, 5] occurs in [5, 9, 5, 9], candidate 5 loses 3",
       {0, 0, 0, 0, 0, 10, 0, 0, 0, 8}, {.repeat_last_n = 2, .ngram_penalty = 3}, {},
       {5, 9, 5, 9}, 9, {0, 0, 0, 0, 0, 7, 0, 0, 0, 8}, 1},
      {"n-gram n = 0: every id in the history once",
       {1, 1, 1, 0}, {.repeat_last_n = 0, .ngram_penalty = 1}, {}, {1, 2, 1, 9}, 0,
       {1, 0, 0, 0}, 2},
      {"n-gram with a negative n is off",
       {1, 2}, {.repeat_last_n = -1, .ngram_penalty = 1}, {}, {1, 1, 1}, 1, {1, 2}, 0},
      {"n-gram with a history no longer than n is off",
       {1, 2}, {.repeat_last_n = 2, .ngram_penalty = 1}, {}, {1, 1}, 1, {1, 2}, 0},
      {"n-gram with penalty 0 is off",
       {1, 2}, {.repeat_last_n = 1, .ngram_penalty = 0}, {}, {1, 1, 1}, 1, {1, 2}, 0},
      {"negative n-gram penalty raises",
       {1, 2}, {.repeat_last_n = 1, .ngram_penalty = -2}, {}, {0, 0, 0}, 0, {3, 2}, 1},
      {"empty logits: nothing to choose", {}, {.top_k = 3}, {1}, {1, 1}, kNoToken, {}, 0},
      {"empty logits on the greedy path", {}, {}, {}, {}, kNoToken, {}, 0},
  };
  // clang-format on
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> logits = c.logits;
    uint32_t id = 0;
    // The id is set inside the lambda so the captured output covers the whole call.
    EXPECT_EQ(penalty_lines([&] { id = sample_token(logits, c.params, c.seen, c.history); }),
              c.expected_lines);
    EXPECT_EQ(id, c.expected_id);
    // The penalised logits must match exactly, not only the chosen id.
    EXPECT_EQ(logits, c.expected_logits);
  }
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

// q is the proposal probability passed to sample_token.
struct IntCase {
  const char* name;
  std::vector<int32_t> logits;
  GenerationParams params;
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> history;
  uint32_t proposed_id;
  double q;
  uint32_t expected_id;
  std::vector<int32_t> expected_logits;
};

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// For peaked with top_k 4, the values [10, 0, 0, 0] standardise to about 1.73 and -0.58, giving
// probabilities near 0.77 for id 1 and 0.077 for each other id. A q of 1e-300 makes p / q at least
// 1, so the proposal is accepted; an infinite or negative q gives acceptance 0 or below, so the
// seeded draw decides. Repeat penalty 4 multiplies the int32 minimum + 1 and clamps, and 7 halved
// truncates to 3.
TEST(SampleTokenInt, PenaltiesAndTheProposalRule) {
  // With these logits and top_k 4 the candidates are ids [1, 0, 2, 3] and seed 1 draws id 1.
  const std::vector<int32_t> peaked = {0, 10, 0, 0};
  const GenerationParams draw4{.top_k = 4, .temperature = 1.0, .seed = 1};
  // clang-format off
  const IntCase cases[] = {
      {"defaults compare as signed values", {-5, -1, -3}, {}, {}, {}, kNoToken, 0, 1, {-5, -1, -3}},
      {"repeat penalty 2.0: 7 becomes 3, -7 becomes -14",
       {7, -7, 1}, {.repeat_penalty = 2.0}, {0, 1}, {}, kNoToken, 0, 0, {3, -14, 1}},
      {"repeat penalty saturates instead of wrapping",
       {kIntMin + 1, 5}, {.repeat_penalty = 4.0}, {0}, {}, kNoToken, 0, 1, {kIntMin, 5}},
      {"n-gram penalty saturates instead of wrapping",
       {kIntMin + 1, 5}, {.repeat_last_n = 1, .ngram_penalty = 3}, {}, {0, 0, 0}, kNoToken, 0, 1,
       {kIntMin, 5}},
      {"no proposal: the seeded draw", peaked, draw4, {}, {}, kNoToken, -1.0, 1, peaked},
      {"a proposal at least as likely as its q is always accepted",
       peaked, draw4, {}, {}, 0, 1e-300, 0, peaked},
      {"a proposal with q = inf is never accepted", peaked, draw4, {}, {}, 3, kInf, 1, peaked},
      {"a proposal with negative q is never accepted", peaked, draw4, {}, {}, 3, -1.0, 1, peaked},
      {"a proposal that top-k removed is not tested",
       peaked, {.top_k = 1, .temperature = 1.0, .seed = 1}, {}, {}, 0, 1e-300, 1, peaked},
      {"all candidates equal: the first one, proposal refused",
       {4, 4, 4}, {.top_k = 3, .temperature = 1.0, .seed = 1}, {}, {}, 2, 1e-300, 0, {4, 4, 4}},
      {"all candidates equal: a proposal of the first one is still the result",
       {4, 4, 4}, {.top_k = 3, .temperature = 1.0, .seed = 1}, {}, {}, 0, 1e-300, 0, {4, 4, 4}},
      {"a single candidate is returned", {4, 9, 4}, {.top_k = 1, .seed = 5}, {}, {}, 2, 1e-300,
       1, {4, 9, 4}},
      {"empty logits with a proposal: nothing to choose", {}, draw4, {}, {}, 0, 1e-300, kNoToken,
       {}},
  };
  // clang-format on
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> logits = c.logits;
    uint32_t id = 0;
    // Only checks that nothing but penalty lines is printed; their count is not compared here.
    penalty_lines(
        [&] { id = sample_token(logits, c.params, c.seen, c.history, c.proposed_id, c.q); });
    EXPECT_EQ(id, c.expected_id);
    EXPECT_EQ(logits, c.expected_logits);
  }
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

// The test expects acceptance to vary across calls with one fixed seed, so the uniform value of
// the proposal test does not come from the seed. At one half, 4000 trials have a standard
// deviation near 32; the bounds of ±240 lie about 7.6 deviations out.
TEST(SampleTokenInt, ProposalAcceptedWithProbabilityPOverQ) {
  // p of id 0 among the candidates; q = 2p gives an acceptance probability of one half.
  const std::vector<float> values = {10, 0, 0, 0};
  // Index 1 holds a 0, as id 0 does among the candidates [1, 0, 2, 3]; softmax depends only on the
  // values, so this is id 0's probability, about 0.077.
  const double p0 = softmax(values)[1];
  const GenerationParams params{.top_k = 4, .temperature = 1.0, .seed = 1};
  int accepted = 0;
  constexpr int kTrials = 4000;
  for (int i = 0; i < kTrials; ++i) {
    std::vector<int32_t> logits = {0, 10, 0, 0};
    accepted += sample_token(logits, params, {}, {}, 0, 2 * p0) == 0;
  }
  EXPECT_GT(accepted, kTrials * 0.44);
  EXPECT_LT(accepted, kTrials * 0.56);
}

// The same on a list long enough for the estimated probabilities.
TEST(SampleTokenInt, ProposalAcceptedWithProbabilityPOverQOnLongLists) {
  // 6000 candidates are above kFastMinCount of 4096, and with no top_k all of them stay; the
  // values repeat i % 50.
  std::vector<int32_t> row(6000, 0);
  for (size_t i = 0; i < row.size(); ++i) {
    row[i] = static_cast<int32_t>(i % 50);
  }
  const std::vector<float> values(row.begin(), row.end());
  const double p7 = softmax(values)[7];
  const GenerationParams params{.temperature = 1.0, .seed = 3};
  std::vector<int32_t> logits = row;
  // The seeded draw without a proposal; a rejected proposal must fall back to this same id.
  const uint32_t drawn = sample_token(logits, params, {}, {}, kNoToken, 0);
  ASSERT_NE(drawn, 7u);
  int accepted = 0;
  constexpr int kTrials = 2000;
  for (int i = 0; i < kTrials; ++i) {
    logits = row;
    // q = 4p gives acceptance 0.25. 2000 trials have a deviation near 19.4, so the bounds of ±120
    // lie about six deviations out.
    const uint32_t id = sample_token(logits, params, {}, {}, 7, 4 * p7);
    ASSERT_TRUE(id == 7 || id == drawn) << id;
    accepted += id == 7;
  }
  EXPECT_GT(accepted, kTrials * 0.19);
  EXPECT_LT(accepted, kTrials * 0.31);
}

// History {1, 0, 1, 0} with n 1 gives context [0]; [0, 1] occurs and [0, 0] does not, so only id 1
// changes. The penalty truncates toward zero: 2.7 takes 2 (8), -2.7 adds 2 (12), and 0.5 takes
// nothing yet still writes a line. ±1e20 saturate to the int32 ends.
TEST(ApplyNgramPenalty, IntegerLogitsSubtractTheTruncatedPenalty) {
  const struct {
    float penalty;
    int32_t expected;
  } cases[] = {{2.7f, 8}, {-2.7f, 12}, {0.5f, 10}, {1e20f, kIntMin}, {-1e20f, 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.penalty);
    std::vector<int32_t> logits = {10, 10};
    const std::vector<uint64_t> history = {1, 0, 1, 0};
    // Context [0]; [0, 1] occurs, [0, 0] does not.
    EXPECT_EQ(penalty_lines([&] { apply_ngram_penalty(logits, history, 1, c.penalty); }), 1u);
    EXPECT_EQ(logits[1], c.expected);
    EXPECT_EQ(logits[0], 10);
  }
}

// Seeds 2147483647 and 2147483648 both act as seed 1 (the first is 0 modulo 2^31 - 1 and becomes
// 1, the second leaves 1), and 2147483649 acts as seed 2. Each seed is drawn twice to show the
// result repeats.
TEST(DrawToken, SeedChoosesTheUniformValue) {
  // Probabilities of {0, 1}: e^-1 and e^1 normalised, 0.119 and 0.881. The minimal-standard
  // generator from seed 1 gives u = 0.085, from seed 2 u = 0.170.
  const std::vector<float> values = {0, 1};
  const std::vector<uint32_t> ids = {10, 11};
  const struct {
    uint32_t seed;
    uint32_t expected;
  } cases[] = {{1, 10}, {2, 11}, {2147483647u, 10}, {2147483648u, 10}, {2147483649u, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(draw_token(values, ids, c.seed, kNoToken, 0), c.expected);
    EXPECT_EQ(draw_token(values, ids, c.seed, kNoToken, 0), c.expected);
  }
  EXPECT_EQ(draw_token({}, {}, 1, kNoToken, 0), kNoToken);
  const std::vector<float> one = {3};
  const std::vector<uint32_t> one_id = {42};
  // One candidate has zero variance, so it is returned even with seed 0 and a proposal absent from
  // the ids.
  EXPECT_EQ(draw_token(one, one_id, 0, 7, 1e-300), 42u);
}

// With values i % 7, each candidate's probability is below 5 percent, so forty fresh-seeded draws
// all landing on one id is practically impossible.
TEST(DrawToken, FixedSeedRepeatsAndSeedZeroVaries) {
  std::vector<float> values;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 64; ++i) {
    values.push_back(static_cast<float>(i % 7));
    ids.push_back(i);
  }
  const uint32_t first = draw_token(values, ids, 7, kNoToken, 0);
  std::set<uint32_t> seeded;
  std::set<uint32_t> fresh;
  for (int i = 0; i < 40; ++i) {
    seeded.insert(draw_token(values, ids, 7, kNoToken, 0));
    fresh.insert(draw_token(values, ids, 0, kNoToken, 0));
  }
  EXPECT_EQ(seeded, std::set<uint32_t>{first});
  EXPECT_GT(fresh.size(), 1u);
}

// k above the count keeps all in rank order, k 0 keeps none, and -0 and +0 tie, falling back to
// position.
TEST(TopKFilter, LargestFirstThenLowestPosition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> values;
    int32_t k;
    std::vector<float> kept;
    std::vector<uint32_t> positions;
  } cases[] = {
      {"two of four", {1, 3, 3, 2}, 2, {3, 3}, {1, 2}},
      {"k above the count keeps all, sorted", {1, 3, 3, 2}, 10, {3, 3, 2, 1}, {1, 2, 3, 0}},
      {"k 1", {5, 7, 7}, 1, {7}, {1}},
      {"k 0 keeps nothing", {5, 7}, 0, {}, {}},
      {"-0 and +0 are equal values", {-0.0f, 0.0f, -1}, 2, {-0.0f, 0.0f}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> kept;
    std::vector<uint32_t> positions;
    top_k_filter(c.values, c.k, &kept, &positions);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(positions, c.positions);
  }
  // NaN ranks below every number, -inf included.
  std::vector<float> kept;
  std::vector<uint32_t> positions;
  const std::vector<float> with_nan = {nan, -std::numeric_limits<float>::infinity(), nan};
  top_k_filter(with_nan, 2, &kept, &positions);
  // Between the two NaNs, the lower position 0 ranks first.
  EXPECT_EQ(positions, (std::vector<uint32_t>{1, 0}));
}

TEST(TopPFilter, NucleusInIncomingOrder) {
  // Values {3, 2, 1} standardise to {1.22, 0, -1.22}: probabilities 0.725, 0.213, 0.063.
  const struct {
    const char* name;
    std::vector<float> values;
    std::vector<uint32_t> ids;
    float p;
    std::vector<uint32_t> kept_ids;
  } cases[] = {
      {"the first alone reaches p", {1, 3, 2}, {10, 11, 12}, 0.6f, {11}},
      {"the second reaches p: it is not kept", {1, 3, 2}, {10, 11, 12}, 0.8f, {11}},
      {"two kept, returned in incoming order", {2, 1, 3}, {12, 10, 11}, 0.95f, {12, 11}},
      {"tiny p keeps the first", {2, 1, 3}, {12, 10, 11}, 1e-9f, {11}},
      {"equal values rank by id", {5, 5, 5, 5}, {9, 3, 7, 1}, 0.5f, {1}},
  };
  // At p 0.8, 0.725 stays below p, and adding 0.213 reaches 0.938, so the second candidate is
  // dropped. At p 0.95 both stay and the third is dropped at 1.0. Kept ids return in incoming
  // order, 12 before 11. Four equal values rank by id, so id 1 alone is kept at p 0.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> kept;
    std::vector<uint32_t> kept_ids;
    top_p_filter(c.values, c.ids, c.p, &kept, &kept_ids);
    EXPECT_EQ(kept_ids, c.kept_ids);
    ASSERT_EQ(kept.size(), kept_ids.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      // Each kept value must be the incoming value of its id.
      const size_t at = std::find(c.ids.begin(), c.ids.end(), kept_ids[i]) - c.ids.begin();
      EXPECT_EQ(kept[i], c.values[at]);
    }
  }
}

// A value of 100 among zeros carries almost all the probability, so p 0.9 keeps it alone. Then p
// 1.5 and 1e9 act as 1 and must give the p 1 result.
TEST(TopPFilter, DominantTokenAloneAndPAboveOneIsOne) {
  std::vector<float> values(1000, 0.0f);
  values[417] = 100.0f;
  std::vector<uint32_t> ids(values.size());
  for (uint32_t i = 0; i < ids.size(); ++i) {
    ids[i] = i;
  }
  std::vector<float> kept;
  std::vector<uint32_t> kept_ids;
  top_p_filter(values, ids, 0.9f, &kept, &kept_ids);
  EXPECT_EQ(kept_ids, std::vector<uint32_t>{417});

  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0, 2);
  for (float& v : values) {
    v = normal(rng);
  }
  std::vector<float> kept_one;
  std::vector<uint32_t> ids_one;
  top_p_filter(values, ids, 1.0f, &kept_one, &ids_one);
  for (float p : {1.5f, 1e9f}) {
    top_p_filter(values, ids, p, &kept, &kept_ids);
    EXPECT_EQ(kept_ids, ids_one);
  }
  // The test expects p 1 to drop at most one candidate on this row.
  EXPECT_GE(ids_one.size(), values.size() - 1);
}

TEST(Softmax, DependsOnlyOnStandardisedValues) {
  // The population standard deviation of {1, 2, 3} is sqrt(2/3), so the ends are ±1 / sqrt(2/3) =
  // ±sqrt(1.5).
  const std::vector<double> z = standardize_logits(std::vector<float>{1, 2, 3});
  ASSERT_EQ(z.size(), 3u);
  EXPECT_NEAR(z[0], -std::sqrt(1.5), 1e-12);
  EXPECT_NEAR(z[1], 0.0, 1e-12);
  EXPECT_NEAR(z[2], std::sqrt(1.5), 1e-12);
  const std::vector<double> base = softmax(std::vector<float>{1, 2, 3});
  double sum = 0;
  for (double p : base) {
    sum += p;
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  // A positive scale (×10) and a shift (+100) leave the standardised values, and so the
  // probabilities, unchanged.
  for (const std::vector<float>& other :
       {std::vector<float>{10, 20, 30}, std::vector<float>{101, 102, 103}}) {
    const std::vector<double> probs = softmax(other);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(probs[i], base[i], 1e-12);
    }
  }
}

// The production sampler against the plain transcription, on random rows with many equal values.
class SamplerMatchesReference : public testing::Test {
 protected:
  // A fixed seed makes every random row reproducible; the trace gives the iteration to replay.
  std::mt19937_64 rng_{20240611};

  template <typename T>
  T pick(std::initializer_list<T> options) {
    return *(options.begin() + rng_() % options.size());
  }

  std::vector<double> random_values(size_t n) {
    std::vector<double> v(n);
    // Picks one of four row shapes; the normal spread is chosen every time but used only by mode
    // 1.
    const int mode = static_cast<int>(rng_() % 4);
    std::normal_distribution<double> normal(0, pick({0.5, 3.0, 40.0}));
    for (size_t i = 0; i < n; ++i) {
      switch (mode) {
        case 0:  // few distinct values: ties everywhere
          v[i] = static_cast<double>(static_cast<int>(rng_() % 7) - 3);
          break;
        case 1:
          v[i] = normal(rng_);
          break;
        case 2:  // one dominant candidate
          v[i] = (i == n / 3) ? 100.0 : static_cast<double>(rng_() % 3);
          break;
        default:  // all equal
          v[i] = 2.0;
      }
    }
    return v;
  }

  GenerationParams random_params(size_t n) {
    GenerationParams p;
    const auto ni = static_cast<int>(n);
    // Covers off (0, twice as likely), a negative k, k 1, 2 and 40, k equal to the count and k
    // beyond it.
    p.top_k = pick({0, 0, -1, 1, 2, 40, ni, ni + 3});
    p.temperature = pick({0.0, 0.7, 1.0, 2.5});
    p.top_p = pick({0.0, 0.0, 0.3, 0.9, 0.99, 1.0, 1.7});
    p.repeat_penalty = pick({0.0, 1.0, 1.3});
    p.repeat_last_n = pick({-1, 0, 1, 2, 3});
    p.ngram_penalty = pick({0, 1, 2});
    p.seed = static_cast<int>(rng_() % 4294967295u) + 1;
    // Seed 0 would make the reference seed from random_device, so the two draws could not be
    // compared.
    if (p.seed == 0) {
      p.seed = 1;
    }
    return p;
  }

  std::vector<uint64_t> random_history(size_t n) {
    std::vector<uint64_t> h(rng_() % 48);
    // An alphabet of min(n, 6) + 2 ids makes n-gram matches frequent, and ids up to n + 1 fall
    // outside the row.
    const uint64_t alphabet = std::min<uint64_t>(n, 6) + 2;  // a few ids beyond the row too
    for (uint64_t& id : h) {
      id = rng_() % alphabet;
    }
    return h;
  }

  template <typename T>
  void check(size_t n, int iterations) {
    for (int it = 0; it < iterations; ++it) {
      const std::vector<double> base = random_values(n);
      std::vector<T> logits(base.begin(), base.end());
      if constexpr (std::is_same_v<T, int32_t>) {
        for (size_t i = 0; i < n; ++i) {
          // Integer rows scale by 100 and truncate, so ties and small gaps survive.
          logits[i] = static_cast<int32_t>(base[i] * 100);
        }
      }
      const GenerationParams params = random_params(n);
      const std::vector<uint64_t> history = random_history(n);
      const std::unordered_set<uint64_t> seen(history.begin(), history.end());
      // The proposal may be n or n + 1, outside the row, where it must be ignored.
      const uint32_t proposed = pick({kNoToken, static_cast<uint32_t>(rng_() % (n + 2))});
      // Only q values that settle the proposal test outright: 1e-300 accepts a found proposal and
      // -1 never does, so the reference's fixed uniform 0.5 agrees with any uniform the production
      // code uses.
      const double q = pick({1e-300, -1.0});
      std::vector<T> expected_logits = logits;
      size_t expected_lines = 0;
      uint32_t expected = 0;
      if constexpr (std::is_same_v<T, int32_t>) {
        expected = reference::sample_token(expected_logits, params, seen, history, proposed, q,
                                           &expected_lines);
      } else {
        expected = reference::sample_token(expected_logits, params, seen, history, &expected_lines);
      }
      uint32_t got = 0;
      const size_t lines = penalty_lines([&] {
        if constexpr (std::is_same_v<T, int32_t>) {
          got = sample_token(logits, params, seen, history, proposed, q);
        } else {
          got = sample_token(logits, params, seen, history);
        }
      });
      SCOPED_TRACE(testing::Message()
                   << "n " << n << " iteration " << it << " top_k " << params.top_k << " top_p "
                   << params.top_p << " temperature " << params.temperature << " seed "
                   << params.seed << " proposal " << proposed << " q " << q);
      ASSERT_EQ(got, expected);
      ASSERT_EQ(lines, expected_lines);
      // Penalised logits must match exactly, doubles included.
      ASSERT_TRUE(logits == expected_logits);
    }
  }
};

TEST_F(SamplerMatchesReference, SmallRows) {
  for (size_t n : {1, 2, 3, 5, 17, 100, 1000, 5000}) {
    check<double>(n, 60);
    check<int32_t>(n, 60);
  }
}

TEST_F(SamplerMatchesReference, VocabularySizedRows) {
  for (size_t n : {32000, 151936}) {
    // Vocabulary-sized rows run only six iterations per type.
    check<double>(n, 6);
    check<int32_t>(n, 6);
  }
}

// Long candidate lists take the estimate-and-check paths; ties, large offsets (cancellation in
// the mean) and narrow spreads are where an estimate could mislead.
TEST_F(SamplerMatchesReference, LongCandidateListsWithoutTopK) {
  for (int it = 0; it < 60; ++it) {
    // Lengths from kFastMinCount up to about 24000 reach the estimate paths.
    const size_t n = sampler_internal::kFastMinCount + rng_() % 20000;
    const int mode = it % 5;
    std::normal_distribution<double> normal(0, 1);
    std::vector<int32_t> logits(n);
    for (size_t i = 0; i < n; ++i) {
      switch (mode) {
        case 0:
          logits[i] = static_cast<int32_t>(rng_() % 9);  // ties everywhere
          break;
        case 1:
          // As floats, values near 1e9 are multiples of 64, so a spread of 50 leaves only a few
          // distinct values and long ties.
          logits[i] = 1000000000 + static_cast<int32_t>(normal(rng_) * 50);  // far from 0
          break;
        case 2:
          logits[i] = static_cast<int32_t>(normal(rng_) * 3000);
          break;
        case 3:
          // One id in 997 sits far above the rest, giving a few dominant candidates.
          logits[i] = (i % 997 == 5) ? 60000 : static_cast<int32_t>(normal(rng_) * 1000);
          break;
        default:
          // All but one equal: the variance is nonzero, but only through a single candidate.
          logits[i] = i == n - 1 ? 2 : 1;  // all but one equal
      }
    }
    GenerationParams params;
    params.top_p = pick({0.0, 0.2, 0.5, 0.9, 0.999, 1.0});
    params.temperature = pick({0.0, 1.0, 0.35});
    // With both at 0 the call would take the greedy shortcut and skip the paths under test.
    if (params.top_p == 0.0 && params.temperature == 0.0) {
      params.temperature = 1.0;
    }
    params.seed = static_cast<int>(rng_() % 1000000) + 1;
    const uint32_t proposed = pick({kNoToken, static_cast<uint32_t>(rng_() % n)});
    const double q = pick({1e-300, -1.0});
    std::vector<int32_t> expected_logits = logits;
    size_t lines = 0;
    const uint32_t expected =
        reference::sample_token(expected_logits, params, {}, {}, proposed, q, &lines);
    SCOPED_TRACE(testing::Message() << "iteration " << it << " n " << n << " mode " << mode
                                    << " top_p " << params.top_p << " temperature "
                                    << params.temperature << " seed " << params.seed);
    // Only the id is compared; this test applies no penalties.
    EXPECT_EQ(sample_token(logits, params, {}, {}, proposed, q), expected);
  }
}

class FastPaths : public testing::Test {
 protected:
  std::mt19937_64 rng_{77};

  std::vector<float> normal_values(size_t n) {
    std::normal_distribution<float> normal(0, 2);
    std::vector<float> v(n);
    for (float& x : v) {
      x = normal(rng_);
    }
    return v;
  }

  static std::vector<uint32_t> iota(size_t n) {
    std::vector<uint32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) {
      ids[i] = i;
    }
    return ids;
  }
};

TEST_F(FastPaths, ExpApproxIsWithinItsBound) {
  // About 102000 points with step 0.0137, spanning the whole stated range.
  for (double x = -700; x <= 700; x += 0.0137) {
    const double exact = std::exp(x);
    ASSERT_LE(std::fabs(sampler_internal::exp_approx(x) - exact),
              exact * sampler_internal::kExpApproxError)
        << x;
  }
}

TEST_F(FastPaths, ExpNearZeroIsWithinItsBound) {
  const double w = sampler_internal::kNearWidth;
  // Runs one percent past kNearWidth on both sides, in steps of w / 5000.
  for (double d = -1.01 * w; d <= 1.01 * w; d += w / 5000) {
    double x = d;
    sampler_internal::exp_near_zero_in_place(x);
    ASSERT_LE(std::fabs(x - std::exp(d)), std::exp(d) * sampler_internal::kNearError) << d;
  }
}

// The estimates settle nearly every case; the exact code is the exception, not the rule.
TEST_F(FastPaths, SettleNearlyEveryRandomCase) {
  int top_p_settled = 0;
  int draw_settled = 0;
  constexpr int kCases = 200;
  for (int it = 0; it < kCases; ++it) {
    const std::vector<float> values = normal_values(8192);
    const std::vector<uint32_t> ids = iota(values.size());
    std::vector<float> kept;
    std::vector<uint32_t> kept_ids;
    const float p = std::uniform_real_distribution<float>(0.05f, 0.95f)(rng_);
    top_p_settled += sampler_internal::fast_top_p(values, ids, p, kept, kept_ids) ? 1 : 0;
    uint32_t chosen = 0;
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // A proposal_index of -1 means no proposal.
    draw_settled += sampler_internal::fast_draw(values, ids, u, -1, 0, 0, &chosen) ? 1 : 0;
  }
  // At least 95 percent of the cases must be settled by the estimate.
  EXPECT_GE(top_p_settled, kCases * 95 / 100);
  EXPECT_GE(draw_settled, kCases * 95 / 100);
}

// Where the estimate settles the cut, its nucleus is the reference's to the candidate: the
// cut falls inside runs of equal values (kept by position), lengths leave partial vectors, and
// -0 and +0 rank as one value.
TEST_F(FastPaths, SettledTopPKeepsExactlyTheReferenceNucleus) {
  int settled = 0;
  int cases = 0;
  for (int it = 0; it < 120; ++it) {
    // Long lists have buckets narrow enough to take exponentials from the bucket's edge.
    const size_t n = it % 3 == 0 ? 60000 + rng_() % 100000 : 4096 + rng_() % 3000;
    std::vector<float> values = normal_values(n);
    const int mode = it % 4;
    for (size_t i = 0; i < n; ++i) {
      if (mode == 1) {
        values[i] = static_cast<float>(rng_() % 9);  // nine runs of equal values
      } else if (mode == 2) {
        values[i] = std::round(values[i] * 4.0f) / 4.0f;  // many short runs
      } else if (mode == 3 && i % 3 == 0) {
        // Every third value becomes a signed zero: -0 when i is also even, +0 when odd.
        values[i] = (i % 2 == 0) ? -0.0f : 0.0f;
      }
    }
    const std::vector<uint32_t> ids = iota(n);
    const float p = std::uniform_real_distribution<float>(0.05f, 0.99f)(rng_);
    std::vector<float> kept;
    std::vector<uint32_t> kept_ids;
    ++cases;
    // An unsettled case is left to the exact code and not compared.
    if (!sampler_internal::fast_top_p(values, ids, p, kept, kept_ids)) {
      continue;
    }
    ++settled;
    std::vector<float> expected;
    std::vector<uint32_t> expected_ids;
    reference::top_p_filter(values, ids, p, expected, expected_ids);
    SCOPED_TRACE(testing::Message() << "iteration " << it << " n " << n << " p " << p);
    ASSERT_EQ(kept_ids, expected_ids);
    ASSERT_EQ(kept.size(), expected.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      // Bit patterns are compared, so -0 and +0 must come back as the input had them.
      ASSERT_EQ(std::bit_cast<uint32_t>(kept[i]), std::bit_cast<uint32_t>(expected[i])) << i;
    }
  }
  // At least three quarters must settle, tie-heavy modes included.
  EXPECT_GE(settled, cases * 3 / 4);
}

// Both ways of packing the kept candidates (whole vectors where the core has them, one at a time
// otherwise) keep exactly those ranked below the bound, in order: ties at the bound are split by
// position, -0 ranks as +0, and the lengths leave partial vectors.
TEST_F(FastPaths, KeptCandidatesArePackedAlikeBothWays) {
  for (int it = 0; it < 40; ++it) {
    const size_t n = 1 + rng_() % 300;
    std::vector<float> values(n);
    for (float& v : values) {
      v = static_cast<float>(static_cast<int>(rng_() % 7) - 3);
      if (v == 0.0f && rng_() % 2 == 0) {
        v = -0.0f;
      }
    }
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) {
      // Ids differ from positions so that a mix-up shows; the rank uses the position.
      ids[i] = static_cast<uint32_t>(1000 + 3 * i);
    }
    const size_t at = rng_() % n;
    const uint64_t bound = sampler_internal::rank_of(sampler_internal::order_key(values[at]),
                                                     static_cast<uint32_t>(at)) +
                           rng_() % 2;
    std::vector<float> expected;
    std::vector<uint32_t> expected_ids;
    for (size_t i = 0; i < n; ++i) {
      if (sampler_internal::rank_of(sampler_internal::order_key(values[i]),
                                    static_cast<uint32_t>(i)) < bound) {
        expected.push_back(values[i]);
        expected_ids.push_back(ids[i]);
      }
    }
    for (bool wide : {false, true}) {
      SCOPED_TRACE(testing::Message() << "iteration " << it << " wide " << wide);
      // The outputs get kCompactSlack extra entries because whole vectors are stored past the last
      // one kept.
      std::vector<float> kept(n + sampler_internal::kCompactSlack);
      std::vector<uint32_t> kept_ids(n + sampler_internal::kCompactSlack);
      const size_t count = sampler_internal::compact_ranked_below(
          values.data(), ids.data(), n, bound, kept.data(), kept_ids.data(), wide);
      kept.resize(count);
      kept_ids.resize(count);
      ASSERT_EQ(kept_ids, expected_ids);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(kept[i]), std::bit_cast<uint32_t>(expected[i])) << i;
      }
    }
  }
}

// With the margin made huge the estimates settle nothing but the all-equal case, and the
// public steps still give the exact results.
TEST_F(FastPaths, UnsettledEstimatesLeaveItToTheExactCode) {
  const std::vector<float> values = normal_values(6000);
  const std::vector<uint32_t> ids = iota(values.size());
  std::vector<float> kept;
  std::vector<uint32_t> kept_ids;
  uint32_t chosen = 0;
  // A margin of 1e12 lets no estimate settle on varied values.
  EXPECT_FALSE(sampler_internal::fast_top_p(values, ids, 0.5f, kept, kept_ids, 1e12));
  EXPECT_FALSE(sampler_internal::fast_draw(values, ids, 0.5, -1, 0, 0, &chosen, 1e12));
  const std::vector<float> equal(6000, 3.0f);
  EXPECT_TRUE(sampler_internal::fast_top_p(equal, ids, 0.5f, kept, kept_ids, 1e12));
  EXPECT_EQ(kept_ids, std::vector<uint32_t>{0});
  // All-equal values settle even so: the first id 0 is chosen and proposal 17 is refused.
  EXPECT_TRUE(sampler_internal::fast_draw(equal, ids, 0.5, 17, 1e-300, 0.9, &chosen, 1e12));
  EXPECT_EQ(chosen, 0u);

  const std::vector<float> values_copy(values.begin(), values.end());
  const std::vector<uint32_t> ids_copy(ids.begin(), ids.end());
  std::vector<float> expected;
  std::vector<uint32_t> expected_ids;
  reference::top_p_filter(values_copy, ids_copy, 0.5f, expected, expected_ids);
  // The public filter must match the reference ids and values, whichever path it takes.
  top_p_filter(values, ids, 0.5f, &kept, &kept_ids);
  EXPECT_EQ(kept_ids, expected_ids);
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace vlt::zeu::llm
