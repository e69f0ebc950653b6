// Submission of an inference: the checks of the caller's arguments, the request built from the
// tensors by their kind, and its registration in the session. Any caller thread.
#pragma once

#include <oxa/zq_api.h>

#include <cstdint>

namespace vlt::zeu::client_lib::inference {

// The request of an inference of kind-0 tensors.
struct RequestChoice {
  uint16_t type = 0;
  bool llm = false;
  uint32_t llm_phase = 0;  // LLM types: 0 prompt processing, 2 token generation
};

// infer_type 2, 3 and 4 are LLM inferences.
[[nodiscard]] bool is_llm_infer_type(int32_t infer_type);

// The request type of a kind-0 inference: 100 for a plain inference; for an LLM inference by the
// model record's kind: kind 2 gives 105 (prompt, follow-up prompt) or 104 (token generation),
// kind 3 gives 107, 108 or 106. False when an LLM inference meets a model of another kind.
[[nodiscard]] bool select_request_type(int32_t infer_type, uint32_t model_kind, RequestChoice* out);

// Builds, sends and registers one inference; writes it to `*request` (null on failure).
// 202 a required pointer (or a host tensor's base) is null; 223 unknown session; 205 mixed tensor
// kinds, or kind-2 tensors more than one request can pass (253); 201 a tensor kind outside 0-2,
// an LLM tensor size beyond 32 bits, or a kind-2 handle text that names no open descriptor; 203
// kind-2 tensors on a TCP session; 241 the session holds no such model; 240 a buffer smaller than
// the model needs (plain inference), or an LLM inference on a model that is no LLM; 250 a kind-1
// tensor outside any shared-memory buffer registered on the session; 400 no memory. Nothing is
// sent on any of these. Kind-2 tensors send type 103 whatever the inference type, as kind 1
// sends 102.
int submit_inference(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                     zq_tensor_buffer* inputs, zq_tensor_buffer* outputs,
                     zq_infer_request** request, const zq_infer_options* options);

}  // namespace vlt::zeu::client_lib::inference
