/*
 * Checks select_request_type against a table of infer-type and model-kind pairs: other infer types
 * give a plain inference on any model, types 2 to 4 map to prompt or token-generation requests on
 * model kinds 2 and 3, and any other kind refuses them.
 */
#include "client_lib/inference/infer_submit.h"

#include <gtest/gtest.h>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::client_lib::inference {
namespace {

TEST(RequestTypeSelection, FollowsTheInferTypeAndTheModelKind) {
  constexpr uint16_t kNone = 0;
  // Each case gives the expected verdict, request type and LLM phase; a refused case expects type
  // 0, the default of a fresh RequestChoice.
  const struct {
    int32_t infer_type;
    uint32_t model_kind;
    bool ok;
    uint16_t type;
    uint32_t phase;
  } cases[] = {
      // Any other infer type is a plain inference, whatever the model.
      {0, 1, true, protocol::PROXY_REQ_INFER, 0},
      {1, 0, true, protocol::PROXY_REQ_INFER, 0},
      {5, 3, true, protocol::PROXY_REQ_INFER, 0},
      {-1, 2, true, protocol::PROXY_REQ_INFER, 0},
      // LLM model kind 2.
      {2, 2, true, protocol::PROXY_REQ_LLM_PROMPT_PROCESSING, protocol::kLlmPhasePrompt},
      {3, 2, true, protocol::PROXY_REQ_LLM_PROMPT_PROCESSING, protocol::kLlmPhasePrompt},
      {4, 2, true, protocol::PROXY_REQ_LLM_TOKEN_GEN, protocol::kLlmPhaseTokenGen},
      // LLM model kind 3.
      {2, 3, true, protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING, protocol::kLlmPhasePrompt},
      {3, 3, true, protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING,
       protocol::kLlmPhasePrompt},
      {4, 3, true, protocol::PROXY_REQ_LLM_V2_TOKEN_GEN, protocol::kLlmPhaseTokenGen},
      // An LLM inference on any other model kind has no request.
      {2, 0, false, kNone, 0},
      {3, 1, false, kNone, 0},
      {4, 4, false, kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "infer_type " << c.infer_type << " model kind " << c.model_kind);
    RequestChoice choice;
    // A wrong verdict ends the test here, since the other checks would then compare meaningless
    // fields.
    ASSERT_EQ(select_request_type(c.infer_type, c.model_kind, &choice), c.ok);
    EXPECT_EQ(choice.type, c.type);
    // The LLM flag and phase are compared only on success; on refusal only the type is checked,
    // and it must still be 0.
    if (c.ok) {
      EXPECT_EQ(choice.llm, is_llm_infer_type(c.infer_type));
      EXPECT_EQ(choice.llm_phase, c.phase);
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib::inference
