// The token sampler: chooses the next token id from one row of logits (repeat penalty, n-gram
// penalty, greedy shortcut, top-k, temperature, top-p, then a seeded draw that may first test a
// token proposed by the device). Keeps no state between calls; any thread may call it (each
// thread has its own scratch buffers).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "llm/generation_params.h"

namespace vlt::zeu::llm {

// The id with all 32 bits set: "no proposal", and the result when there is nothing to choose
// from (empty logits). The generation step treats it as an invalid token.
inline constexpr uint32_t kNoToken = 0xFFFFFFFFu;

// Samples from double logits (the position is the token id); the penalties change `logits` in
// place. `seen_tokens` and `token_history` are the tokens generated so far. Reads top_k, top_p,
// temperature, repeat_penalty, repeat_last_n, ngram_penalty and seed of `params`.
uint32_t sample_token(std::vector<double>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history);

// As above for integer logits, with an optional device proposal (`proposed_id` kNoToken for
// none) and its proposal probability.
uint32_t sample_token(std::vector<int32_t>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history, uint32_t proposed_id,
                      double proposal_probability);

// True when sample_token returns the first largest logit of the row as given: no repeat penalty,
// no n-gram penalty for a history of `history_length` tokens, and the greedy shortcut. Any strictly
// increasing map of such a row's logits then gives the same id.
bool samples_first_largest(const GenerationParams& params, size_t history_length);

// The steps, each usable on its own.

// Subtracts `penalty` once from every candidate c for which the last `n` ids of `history`
// followed by c occur in `history`, and writes "penalty applied" to standard output for each.
// Nothing happens when n (sign-extended, as unsigned) is at least the history length or the
// penalty is 0. Integer logits subtract the penalty truncated; results saturate at the int32
// range.
void apply_ngram_penalty(std::span<double> logits, std::span<const uint64_t> history, int32_t n,
                         float penalty);
void apply_ngram_penalty(std::span<int32_t> logits, std::span<const uint64_t> history, int32_t n,
                         float penalty);

// The min(k, count) largest values, value descending and then position ascending (NaN ranks
// below every number), with their positions. k < 1 keeps nothing.
void top_k_filter(std::span<const float> values, int32_t k, std::vector<float>* kept_values,
                  std::vector<uint32_t>* positions);

// The nucleus of the candidates for min(p, 1): in the order value descending, then id ascending,
// the candidates before the one at which the running softmax sum first reaches p (the first one
// always stays). Returned in their incoming order. `ids` has one entry per value.
void top_p_filter(std::span<const float> values, std::span<const uint32_t> ids, float p,
                  std::vector<float>* kept_values, std::vector<uint32_t>* kept_ids);

// (x - mean) / standard deviation for each value (population variance), in double.
std::vector<double> standardize_logits(std::span<const float> values);

// exp of the standardised values, normalised to sum 1.
std::vector<double> softmax(std::span<const float> values);

// Draws one of `ids` by the softmax of `values`. Seed 0 takes a fresh seed from the system random
// device; any other seed makes every draw over the same probabilities give the same id. A
// proposal (not kNoToken) among the ids is accepted with probability min(1, p / q). When the
// values are all equal (or not numbers) the first id is returned and no proposal is accepted.
// Empty input gives kNoToken.
uint32_t draw_token(std::span<const float> values, std::span<const uint32_t> ids, uint32_t seed,
                    uint32_t proposed_id, double proposal_probability);

}  // namespace vlt::zeu::llm
