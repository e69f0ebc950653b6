// The generation parameters of one LLM runtime object: what the application sets with
// set_params and what generation and the token sampler read. A plain value record.
#pragma once

#include <cstdint>
#include <string>

#include "llm/veltro_llm_export.h"

namespace vlt::zeu::llm {

// Fields in the order the runtime object declares them. The initial values are those that
// api_reset restores; with them the sampler is greedy.
struct VELTRO_LLM_EXPORT GenerationParams {
  static constexpr int kDefaultGenerateMaxTokens = 4096;

  int n_ctx = 0;
  int top_k = 0;                // keep the k largest candidates when >= 1
  double top_p = 0.0;           // nucleus threshold when > 0
  double temperature = 0.0;     // divide the candidates by it when > 0
  double repeat_penalty = 0.0;  // applied when > 1.0
  int repeat_last_n = 0;        // n-gram context length
  int seed = 0;                 // read as unsigned; 0 draws a fresh seed per draw
  std::string log_mask{};
  int generate_max_tokens = kDefaultGenerateMaxTokens;
  int n_vocab = 0;
  int ngram_penalty = 0;  // subtracted from penalised logits; 0 switches the penalty off
  int target_token_post_mcp = 0;
  int target_token_pre_mcp = 0;
  int target_prompt_post_mcp = 0;
  int target_prompt_pre_mcp = 0;
  int is_model_specd = 0;
};

}  // namespace vlt::zeu::llm
