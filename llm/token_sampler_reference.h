// A plain, step-by-step transcription of the sampling rules, without scratch buffers or fast
// paths. Test and benchmark support only: the production sampler must choose the same ids and
// leave the same penalised logits.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "llm/generation_params.h"

namespace vlt::zeu::llm::reference {

// `penalised` receives the number of "penalty applied" lines the call would write. A proposal
// test takes the uniform value 0.5: use probabilities that make it certain (q tiny or negative).
uint32_t sample_token(std::vector<double>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history, size_t* penalised);
uint32_t sample_token(std::vector<int32_t>& logits, const GenerationParams& params,
                      const std::unordered_set<uint64_t>& seen_tokens,
                      const std::vector<uint64_t>& token_history, uint32_t proposed_id,
                      double proposal_probability, size_t* penalised);

// Returns the number of penalised candidates (one "penalty applied" line each).
size_t apply_ngram_penalty(std::vector<double>& logits, const std::vector<uint64_t>& history,
                           int32_t n, float penalty);
size_t apply_ngram_penalty(std::vector<int32_t>& logits, const std::vector<uint64_t>& history,
                           int32_t n, float penalty);

void top_k_filter(const std::vector<float>& values, int32_t k, std::vector<float>& kept_values,
                  std::vector<uint32_t>& positions);
void top_p_filter(const std::vector<float>& values, const std::vector<uint32_t>& ids, float p,
                  std::vector<float>& kept_values, std::vector<uint32_t>& kept_ids);
std::vector<double> softmax(const std::vector<float>& values);
uint32_t draw_token(const std::vector<float>& values, const std::vector<uint32_t>& ids,
                    uint32_t seed, uint32_t proposed_id, double proposal_probability,
                    double proposal_uniform);

// The uniform value in [0, 1) that a draw with this non-zero seed uses.
double seeded_uniform(uint32_t seed);

}  // namespace vlt::zeu::llm::reference
