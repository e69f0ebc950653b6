// The public model record (zq_model_t) and its handle, built from a parsed model and freed with
// everything they own. All memory comes from the C allocator. A record belongs to one caller at
// a time; the functions keep no state and may run on any thread.
#pragma once

#include <oxa/zq_api.h>

#include <cstdint>

#include "client_lib/model/model_node.h"

namespace vlt::zeu::client_lib::model_api {

// The LLM parameters of a kind-2 model, fixed for that format.
inline constexpr uint32_t kLlmVocabSize = 151936;
inline constexpr uint32_t kLlmEmbeddingSize = 4096;
inline constexpr uint32_t kLlmPrecision = 1;
inline constexpr uint32_t kLlmMaxTokens = 4096;
inline constexpr uint32_t kLlmSpecialToken = 151643;

// A record for `node`: session, endpoint, a copy of `name`, `value`, and the parsed model's
// version, kind, counts, inputs and outputs (vision models) or LLM parameters (LLM models); a
// handle without a blob. Null when memory runs out, or when an LLM model has no parameter header.
[[nodiscard]] zq_model_t* build_model_record(zq_session* session, zq_endpoint* endpoint,
                                             const model::modelNode& node, const char* name,
                                             uint32_t value);

// The handle takes over `blob`: its data is freed with the handle.
void keep_blob(zq_model_handle_t* handle, const zq_blob& blob);

// Frees the record and everything it owns (the handle with its blob, texts, inputs, outputs,
// statistics, LLM parameters, the extra text). Null is ignored; the endpoint is not touched.
void free_model_record(zq_model_t* record);

}  // namespace vlt::zeu::client_lib::model_api
