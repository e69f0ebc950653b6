/*
 * Turns a parsed model node into the public zq_model_t record and later tears it down, with every
 * piece coming from calloc, strdup or malloc so that one free path can release it.
 * build_model_record fills the scalar fields, then chooses by model type: vision nodes get input,
 * output and compiler-statistics arrays, LLM nodes get a parameter block, and other types get
 * neither. Each builder returns either a fully filled allocation or null, after freeing what it
 * made. A failed record goes to free_model_record, which releases a partly built record by relying
 * on zeroed fields and null checks. The handle carries a mutex built in place in its lock bytes,
 * and keep_blob takes that mutex to store the model data that free_handle later frees.
 */
#include "client_lib/model_api/model_record.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "client_lib/session/client_call.h"

namespace vlt::zeu::client_lib::model_api {
namespace {

// The handle's lock field is raw storage that make_handle turns into a std::mutex with placement
// new. It must be large enough, and the handle aligned at least as strictly as a mutex, or the
// build stops here.
static_assert(sizeof(std::mutex) <= sizeof(zq_model_handle_t::lock) &&
              alignof(std::mutex) <= alignof(zq_model_handle_t));

// Number of compiler-statistics entries each vision record gets. free_model_record later passes
// this same count to free_compiler_stats.
constexpr int32_t kCompilerStats = 2;
// Length in floats of each scale and mean buffer handed out by copy_vector.
constexpr int32_t kPreprocVector = 5;
// Inputs deeper than this get no scale or mean vectors, so their pointers stay null; for example,
// depth 3 gets both and depth 4 gets neither.
constexpr int32_t kMaxVectorDepth = 3;

template <typename T>
T* alloc_zeroed(std::size_t count = 1) {
  // calloc of zero elements may return null, which callers would read as out of memory, so an
  // empty request still allocates one zeroed element. build_outputs relies on that slot existing
  // when there are no outputs.
  return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

// Null text stays null instead of reaching strdup, so callers cannot tell a missing source text
// from a failed copy; either one makes the builder fail.
char* copy_text(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

std::mutex* handle_mutex(zq_model_handle_t* handle) {
  // std::launder is needed because the mutex was created by placement new inside a byte array, and
  // the array's address alone does not designate that object.
  return std::launder(reinterpret_cast<std::mutex*>(handle->lock));
}

zq_model_handle_t* make_handle() {
  // Zeroed, so blob is empty, model_id is 0 and every other field starts cleared.
  auto* handle = alloc_zeroed<zq_model_handle_t>();
  if (handle != nullptr) {
    // The handle owns whatever blob keep_blob later gives it, so free_handle frees that data.
    handle->owns_blob = 1;
    // Must happen before any keep_blob, and is paired with the explicit destructor call in
    // free_handle.
    new (handle->lock) std::mutex();
  }
  return handle;
}

void free_handle(zq_model_handle_t* handle) {
  if (handle == nullptr) {
    return;
  }
  // When no blob was kept, data is still null from the zeroed allocation, and free of null does
  // nothing.
  if (handle->owns_blob != 0) {
    std::free(handle->blob.data);
  }
  // The mutex is destroyed explicitly because free releases its storage without running its
  // destructor; it must not be locked at this point.
  handle_mutex(handle)->~mutex();
  std::free(handle);
}

// The model file's f32 as an int: out-of-range values and not-a-number give the nearest bound
// or 0 instead of an undefined conversion.
int32_t to_int(float value) {
  // NaN fails every comparison below, so it has to be caught first or it would reach the cast.
  if (std::isnan(value)) {
    return 0;
  }
  // Bounds are compared as floats, and INT32_MAX rounds to 2147483648.0f, so anything at or above
  // it, including +infinity, clamps to INT32_MAX. Worked examples: 2.7 gives 2, -3.5 gives -3 by
  // truncation toward zero, and -1e20 gives INT32_MIN.
  if (value <= static_cast<float>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (value >= static_cast<float>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

// Returns a fresh zeroed buffer of kPreprocVector floats that holds a copy of the source array, or
// null when allocation fails.
float* copy_vector(const float (&values)[model::kVectorLen]) {
  auto* out = alloc_zeroed<float>(kPreprocVector);
  if (out != nullptr) {
    std::memcpy(out, values, sizeof(values));
  }
  return out;
}

void free_inputs(zq_model_input* inputs, int32_t count) {
  if (inputs == nullptr) {
    return;
  }
  // count must not exceed the array's length. Entries that were never filled are zeroed, so
  // freeing their null pointers is harmless, and builders can call this on a half-filled array.
  for (int32_t i = 0; i < count; ++i) {
    zq_model_input& in = inputs[i];
    std::free(in.name);
    std::free(in.blob_name);
    std::free(in.type);
    std::free(in.layout);
    // preproc is null when its own allocation failed, and its scale and mean stay null for deep
    // inputs.
    if (in.preproc != nullptr) {
      std::free(in.preproc->scale);
      std::free(in.preproc->mean);
      std::free(in.preproc);
    }
  }
  std::free(inputs);
}

// Each entry's quant points into one shared array, so that array is freed once, through the first
// entry. With zero outputs, build_outputs parks the array in the spare slot so it is still found.
void free_outputs(zq_model_output* outputs, int32_t count) {
  if (outputs == nullptr) {
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    zq_model_output& out = outputs[i];
    std::free(out.name);
    std::free(out.blob_name);
    std::free(out.fused_parent_name);
    std::free(out.type);
    std::free(out.layout);
  }
  // The quantisation records are one array, allocated with the outputs.
  std::free(outputs[0].quant);
  std::free(outputs);
}

void free_compiler_stats(zq_compiler_stats* stats, int32_t count) {
  if (stats == nullptr) {
    return;
  }
  // Only text is owned here; the other fields of an entry are plain numbers.
  for (int32_t i = 0; i < count; ++i) {
    std::free(stats[i].text);
  }
  std::free(stats);
}

// Returns an array of num_inputs entries, each with copied texts, dimensions and a preproc block,
// or null after freeing everything on the first incomplete entry. With num_inputs 0 it returns one
// zeroed entry, not null.
zq_model_input* build_inputs(const model::modelNode& node) {
  api_logger()->debug("inside function alloc_fill_input_params_mem");
  const int32_t count = node.num_inputs;
  auto* inputs = alloc_zeroed<zq_model_input>(static_cast<std::size_t>(count));
  if (inputs == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), logger::kError, "failed to create memory");
    return nullptr;
  }
  for (int32_t i = 0; i < count; ++i) {
    const model::modelInput& src = node.inputs[i];
    zq_model_input& in = inputs[i];
    in.layer_id = static_cast<uint32_t>(src.layer_id);
    in.blob_id = static_cast<uint32_t>(src.blob_id);
    in.name = copy_text(src.name);
    in.blob_name = copy_text(src.blob_name);
    in.type = copy_text(src.type);
    in.layout = copy_text(src.layout);
    in.size = static_cast<uint32_t>(src.size);
    in.width = static_cast<uint32_t>(src.width);
    in.height = static_cast<uint32_t>(src.height);
    in.nc = static_cast<uint32_t>(src.nc);
    in.depth = static_cast<uint32_t>(src.depth);
    in.bpp = static_cast<uint32_t>(src.bpp);
    in.reserved = 0;
    in.outer_dim = static_cast<uint32_t>(src.outer_dim);
    in.preproc = alloc_zeroed<zq_model_input_preproc>();
    bool complete = in.name && in.blob_name && in.type && in.layout && in.preproc;
    if (in.preproc != nullptr) {
      zq_model_input_preproc& pre = *in.preproc;
      // Float fields of the model go into uint32 fields as their bit patterns, not as converted
      // numbers; a reader must bit_cast back to get, for example, 0.5f.
      pre.inputQn = std::bit_cast<uint32_t>(src.inputQn);
      if (src.depth <= kMaxVectorDepth) {
        pre.scale = copy_vector(src.scale);
        pre.mean = copy_vector(src.mean);
        // Scale and mean are required only when the depth calls for them, so a deep input is
        // complete without them.
        complete = complete && pre.scale && pre.mean;
      }
      pre.aspect_resize = src.aspect_resize;
      pre.mirror = src.mirror;
      pre.center_crop = src.center_crop;
      pre.bgr2rgb = src.bgr2rgb;
      pre.interpolation = to_int(src.interpolation);
      pre.isSigned = src.isSigned;
      pre.bpp = static_cast<uint32_t>(src.bpp);
      pre.outputScale = std::bit_cast<uint32_t>(src.outputScale);
      pre.aspect_resize_scale = std::bit_cast<uint32_t>(src.aspect_resize_scale);
    }
    // On the first incomplete entry the whole array is freed, including this entry's partial
    // copies; entries after it are still zeroed.
    if (!complete) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), logger::kError, "failed to create memory");
      free_inputs(inputs, count);
      return nullptr;
    }
  }
  return inputs;
}

// Outputs and their quantisation records are two parallel arrays of num_outputs entries. Entry i's
// quant points at quant[i], so the pair is released together through outputs[0].quant.
zq_model_output* build_outputs(const model::modelNode& node) {
  api_logger()->debug("inside function alloc_fill_output_params_mem");
  const int32_t count = node.num_outputs;
  auto* outputs = alloc_zeroed<zq_model_output>(static_cast<std::size_t>(count));
  auto* quant = alloc_zeroed<zq_model_output_quant>(static_cast<std::size_t>(count));
  if (outputs == nullptr || quant == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), logger::kError, "failed to create memory");
    std::free(outputs);
    std::free(quant);
    return nullptr;
  }
  // Unlike build_inputs, a failed copy does not stop the loop: every entry is filled, and
  // completeness is checked once afterwards.
  bool complete = true;
  for (int32_t i = 0; i < count; ++i) {
    const model::modelOutput& src = node.outputs[i];
    zq_model_output& out = outputs[i];
    out.quant = &quant[i];
    // These fields take the values directly rather than bit patterns as in build_inputs; the test
    // reads outputQn back as 0.75f.
    out.quant->outputQn = src.outputQn;
    out.quant->isStructFormat = src.isStructFormat;
    out.quant->isOutputFloat = src.isOutputFloat;
    out.quant->isSigned = src.isSigned;
    out.quant->outputScale = src.outputScale;
    out.quant->offset = static_cast<uint32_t>(src.offset);
    out.fused_parent_id = static_cast<uint32_t>(src.fused_parent_id);
    out.blob_id = static_cast<uint32_t>(src.blob_id);
    out.aux_value = static_cast<uint32_t>(src.aux_value);
    out.name = copy_text(src.name);
    out.blob_name = copy_text(src.blob_name);
    out.fused_parent_name = copy_text(src.fused_parent_name);
    out.type = copy_text(src.type);
    out.layout = copy_text(src.layout);
    complete =
        complete && out.name && out.blob_name && out.fused_parent_name && out.type && out.layout;
    out.output_buffer_size = static_cast<uint32_t>(src.output_buffer_size);
    out.width = static_cast<uint32_t>(src.width);
    out.height = static_cast<uint32_t>(src.height);
    out.nc = static_cast<uint32_t>(src.nc);
    out.depth = static_cast<uint32_t>(src.depth);
    out.bpp = static_cast<uint32_t>(src.bpp);
    out.num_classes = static_cast<uint32_t>(src.num_classes);
    out.layer_output_type = static_cast<uint32_t>(src.layer_output_type);
    out.outer_dim = static_cast<uint32_t>(src.outer_dim);
    out.max_dynamic_id = static_cast<uint32_t>(src.max_dynamic_id);
  }
  // With no outputs the loop never stores quant, so it goes into the spare zeroed entry that
  // alloc_zeroed guarantees.
  if (count == 0) {
    outputs[0].quant = quant;  // freed with the outputs
  }
  if (!complete) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), logger::kError, "failed to create memory");
    free_outputs(outputs, count);
    return nullptr;
  }
  return outputs;
}

// Builds two entries whose text is a copy of "NA" and whose other fields stay zero. A failed copy
// frees all entries, relying on the rest still being zeroed.
zq_compiler_stats* build_compiler_stats() {
  api_logger()->debug("in function alloc_fill_compiler_stats");
  auto* stats = alloc_zeroed<zq_compiler_stats>(kCompilerStats);
  if (stats == nullptr) {
    return nullptr;
  }
  for (int32_t i = 0; i < kCompilerStats; ++i) {
    stats[i].text = copy_text("NA");
    if (stats[i].text == nullptr) {
      free_compiler_stats(stats, kCompilerStats);
      return nullptr;
    }
  }
  return stats;
}

zq_llm_params* build_llm_params(const model::modelNode& node) {
  const auto& logger = api_logger();
  logger->debug("inside alloc_fill_llm_params_mem");
  // An LLM node without its parameter header yields null, which makes build_model_record discard
  // the whole record.
  if (!node.llm_params) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "could not fetch llm model params");
    return nullptr;
  }
  // Zeroed, so that the fields a format does not fill read as 0.
  auto* params = alloc_zeroed<zq_llm_params>();
  if (params == nullptr) {
    return nullptr;
  }
  const model::llm_params_t& header = *node.llm_params;
  params->num_inputs = static_cast<uint32_t>(node.num_inputs);
  // Plain LLM models take the fixed constants from the header file plus is_dynamic_v1, and their
  // embedding lookup addresses stay 0. Other LLM types copy every value from the model's header.
  if (node.model_type == model::kModelTypeLlm) {
    logger->debug("filling hardcoaded llm_params from model fields");
    params->vocab_size = kLlmVocabSize;
    params->embedding_size = kLlmEmbeddingSize;
    params->input_precision = kLlmPrecision;
    params->output_precision = kLlmPrecision;
    params->max_num_tokens = kLlmMaxTokens;
    params->is_dynamic = static_cast<uint32_t>(header.is_dynamic_v1);
    params->pad_token_id = kLlmSpecialToken;
    params->eos_token_id = kLlmSpecialToken;
    params->bos_token_id = kLlmSpecialToken;
  } else {
    logger->debug("filling llm_params from model fields");
    params->vocab_size = header.vocab_size;
    params->embedding_size = header.embedding_size;
    params->input_precision = header.input_precision;
    params->output_precision = header.output_precision;
    params->max_num_tokens = header.max_num_tokens;
    params->is_dynamic = static_cast<uint32_t>(header.is_dynamic);
    params->pad_token_id = header.pad_token_id;
    params->eos_token_id = header.eos_token_id;
    params->bos_token_id = header.bos_token_id;
    params->embedding_lookup_addr = header.embedding_lookup_addr;
    params->embedding_lookup_scale_addr = header.embedding_lookup_scale_addr;
  }
  return params;
}

// Both LLM types count here; build_model_record uses this both to set kind and to choose
// build_llm_params.
bool is_llm(const model::modelNode& node) {
  return node.model_type == model::kModelTypeLlm || node.model_type == model::kModelTypeLlmDynV2;
}

}  // namespace

// Scalar fields are filled before any check, so a failure path can hand the partly built record to
// free_model_record, which frees whatever is non-null.
zq_model_t* build_model_record(zq_session* session, zq_endpoint* endpoint,
                               const model::modelNode& node, const char* name, uint32_t value) {
  const auto& logger = api_logger();
  logger->debug("allocating space for zq_model_t");
  auto* record = alloc_zeroed<zq_model_t>();
  if (record == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "couldnt allocate memory");
    return nullptr;
  }
  logger->debug("allocating space for zq_model_handle_t");
  record->handle = make_handle();
  record->session = session;
  record->endpoint = endpoint;
  record->version = node.packed_version();
  record->name = copy_text(name);
  // An LLM type keeps its own model_type value as kind; a vision model gets 1 and anything else
  // gets 0.
  record->kind = is_llm(node) ? static_cast<uint32_t>(node.model_type)
                 : node.model_type == model::kModelTypeVision ? 1U
                                                              : 0U;
  record->model_name = copy_text(node.name);
  record->num_inputs = node.num_inputs;
  record->num_outputs = node.num_outputs;
  record->value = value;
  // Set even for non-vision records, since free_compiler_stats ignores the count when
  // compiler_stats is null.
  record->num_compiler_stats = kCompilerStats;
  record->has_cp_layers = node.has_cp_layers ? 1 : 0;
  // A missing handle or name fails the record for every type; model_name is required only for
  // vision models.
  bool complete = record->handle != nullptr && record->name != nullptr;
  if (complete && node.model_type == model::kModelTypeVision) {
    record->inputs = build_inputs(node);
    record->outputs = build_outputs(node);
    record->compiler_stats = build_compiler_stats();
    complete = record->model_name != nullptr && record->inputs != nullptr &&
               record->outputs != nullptr && record->compiler_stats != nullptr;
  } else if (complete && is_llm(node)) {
    // Types that are neither vision nor LLM run no builder and are complete with a handle and a
    // name alone.
    record->llm_params = build_llm_params(node);
    complete = record->llm_params != nullptr;
  }
  // On failure, all partial allocations go through the ordinary free path, so no half-built record
  // is returned.
  if (!complete) {
    free_model_record(record);
    return nullptr;
  }
  return record;
}

void keep_blob(zq_model_handle_t* handle, const zq_blob& blob) {
  // Takes the handle's mutex so concurrent stores into the same handle do not interleave.
  std::lock_guard<std::mutex> lock(*handle_mutex(handle));
  handle->blob = blob;
}

// The char* that extra points to is freed before extra itself. The counts passed to free_inputs
// and free_outputs must match what the builders allocated, so num_inputs and num_outputs must not
// change on a live record.
void free_model_record(zq_model_t* record) {
  if (record == nullptr) {
    return;
  }
  std::free(record->model_name);
  std::free(record->name);
  free_handle(record->handle);
  if (record->extra != nullptr) {
    std::free(*record->extra);
    std::free(record->extra);
  }
  free_inputs(record->inputs, record->num_inputs);
  free_outputs(record->outputs, record->num_outputs);
  free_compiler_stats(record->compiler_stats, record->num_compiler_stats);
  std::free(record->llm_params);
  std::free(record);
}

}  // namespace vlt::zeu::client_lib::model_api
