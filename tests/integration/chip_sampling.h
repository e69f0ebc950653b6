// The LLM sampling record that has the chip pick every token (top-k 1 after its own prompt and
// token steps), for end-to-end tests that step an LLM model through the client library.
#pragma once

#include <oxa/zq_api.h>

namespace vlt::zeu::integration {

inline zq_llm_cfg_upd_req_t chip_sampling_record() {
  zq_llm_cfg_upd_req_t record{};
  record.top_k = 1;
  record.top_p = 1.0F;
  record.temperature = 1.0F;
  record.repeat_penalty = 1.0F;
  record.target_token_post_mcp = 1;
  record.target_token_pre_mcp = 1;
  record.target_prompt_post_mcp = 1;
  record.target_prompt_pre_mcp = 1;
  return record;
}

}  // namespace vlt::zeu::integration
