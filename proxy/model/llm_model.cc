/*
 * Builds the two LLM model kinds from parts the parser fills. The base answers vision-style
 * queries with fixed defaults after a debug line, reads the version word from the parameter
 * record, and hands out the mapped section and the record. LLMModel takes its type from the
 * record's is_dynamic word. LLMv2Model serves values read at parse time and keeps the client's
 * configuration record behind a mutex; readers take a shared pointer to it through config(). The
 * free functions compare a freshly parsed LLM model with a registered one.
 */
#include "proxy/model/llm_model.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "client_lib/model/llm_params.h"
#include "common/utils/bounded_copy.h"

namespace vlt::zeu::proxy::model {
namespace {

using client_lib::model::kLlmParamsSize;
using client_lib::model::llm_params_t;

// Created on the first call and shared afterwards; C++ initialises a function-local static once
// even when threads race to reach it.
logger::LoggerPtr llm_logger() {
  static const logger::LoggerPtr log = logger::get_logger("LLMModel");
  return log;
}

logger::LoggerPtr llm_v2_logger() {
  static const logger::LoggerPtr log = logger::get_logger("LLMv2Model");
  return log;
}

// With no context the model counts as type 2; otherwise the 32-bit word at is_dynamic's offset
// decides, e.g. 0 gives type 2 and 1 gives type 3.
int32_t llm_type_of(const LlmModelParts& parts) {
  const bool dynamic =
      parts.context && parts.context->read<uint32_t>(offsetof(llm_params_t, is_dynamic)) != 0;
  return dynamic ? kModelTypeLlmDynamic : kModelTypeLlm;
}

}  // namespace

LlmModelBase::LlmModelBase(std::string instance_name, int32_t model_type, LlmModelParts&& parts,
                           logger::LoggerPtr log)
    : ModelBase(std::move(log)),
      instance_name_(std::move(instance_name)),
      model_type_(model_type),
      parts_(std::move(parts)) {}

std::pair<uint32_t, bool> LlmModelBase::get_model_version() const {
  uint32_t version = 0;
  // A null context is turned into kCopyNullPointer so that both failures share the log-and-return
  // path; otherwise the copy is bounded by what remains of the context after the version field's
  // offset.
  const int rc = parts_.context == nullptr
                     ? utils::kCopyNullPointer
                     : utils::vlt_memcpy(&version, sizeof(version),
                                         parts_.context->data() + offsetof(llm_params_t, version),
                                         parts_.context->size() - offsetof(llm_params_t, version),
                                         sizeof(version));
  if (rc != utils::kCopyOk) {
    OXA_LOG_REPEATED(*log_, logger::kError,
                     "vlt_memcpy failed coping llm_version zq_status_code: ", rc);
    return {0, false};
  }
  return {version, true};
}

// The defaults come from debug_not_implemented, which writes one debug line per call: sizes report
// 0, num_ip and num_op report 1.
uint64_t LlmModelBase::get_ip_size() const {
  return debug_not_implemented("get_ip_size not implemented", uint64_t{0});
}
uint64_t LlmModelBase::get_op_size() const {
  return debug_not_implemented("get_op_size not implemented", uint64_t{0});
}
int32_t LlmModelBase::get_num_ip() const {
  return debug_not_implemented("get_num_ip not implemented", int32_t{1});
}
int32_t LlmModelBase::get_num_op() const {
  return debug_not_implemented(" get_num_op not implemented", int32_t{1});
}
uint64_t LlmModelBase::get_scratch_size() const {
  return debug_not_implemented("get_scratch_size not implemented", uint64_t{0});
}
std::shared_ptr<ByteBuffer> LlmModelBase::get_model_stream() const {
  return debug_not_implemented(" get_model_stream not implemented",
                               std::shared_ptr<ByteBuffer>{});
}
// Unlike the empty defaults around it, this returns the parts' shared section list, so callers
// still reach the one mapped section.
std::shared_ptr<ModelBins> LlmModelBase::get_model_bins() const {
  return debug_not_implemented("get_model_bins not implemented", parts_.bins);
}
int32_t LlmModelBase::get_cycles() const {
  return debug_not_implemented("get_cycles not implemented", int32_t{0});
}
float LlmModelBase::get_ips() const {
  return debug_not_implemented("get_ips not implemented", 0.0F);
}
int32_t LlmModelBase::get_last_sg_qid() const {
  return debug_not_implemented("get_last_sg_qid not implemented", int32_t{0});
}
int32_t LlmModelBase::get_last_sg_pktid() const {
  return debug_not_implemented("get_last_sg_pktid not implemented", int32_t{0});
}
int32_t LlmModelBase::get_last_sg_cmdid() const {
  return debug_not_implemented("get_last_sg_cmdid not implemented", int32_t{0});
}
std::shared_ptr<OffsetSizePairs> LlmModelBase::get_ip_offset_size_pair_vec() const {
  return debug_not_implemented("get_ip_offset_size_pair_vec not implemented",
                               std::shared_ptr<OffsetSizePairs>{});
}
std::shared_ptr<OffsetSizePairs> LlmModelBase::get_op_offset_size_pair_vec() const {
  return debug_not_implemented("get_op_offset_size_pair_vec not implemented",
                               std::shared_ptr<OffsetSizePairs>{});
}
std::shared_ptr<model_context> LlmModelBase::get_proxy_model_metadata_ptr() const {
  return debug_not_implemented("get_proxy_model_metadata_ptr not implemented", parts_.context);
}

// The base takes parts by rvalue reference, so std::move here only casts; the move happens in the
// base's initialiser, after llm_type_of has read the record.
LLMModel::LLMModel(LlmModelParts parts, logger::LoggerPtr log)
    : LlmModelBase("LLMModel_instance", llm_type_of(parts), std::move(parts),
                   log ? std::move(log) : llm_logger()) {}

LLMv2Model::LLMv2Model(LlmModelParts parts, LlmV2Values values, logger::LoggerPtr log)
    : LlmModelBase("LLMv2Model_instance", kModelTypeLlmV2, std::move(parts),
                   log ? std::move(log) : llm_v2_logger()),
      values_(values) {}

// Prompt and token input sizes come from the values read at parse time; both output sizes are
// reported as 0.
uint64_t LLMv2Model::get_p_ip_size() const {
  return debug_not_implemented("get_ip_size not implemented", values_.p_ip_size);
}
uint64_t LLMv2Model::get_p_op_size() const {
  return debug_not_implemented("get_op_size not implemented", uint64_t{0});
}
uint64_t LLMv2Model::get_t_ip_size() const {
  return debug_not_implemented("get_ip_size not implemented", values_.t_ip_size);
}
uint64_t LLMv2Model::get_t_op_size() const {
  return debug_not_implemented("get_op_size not implemented", uint64_t{0});
}

void LLMv2Model::set_llm_cfg_params(std::shared_ptr<zq_llm_cfg_upd_req_t> params) {
  // A private copy: the caller may go on changing its record while inference flows read ours.
  std::shared_ptr<const zq_llm_cfg_upd_req_t> copy =
      params ? std::make_shared<const zq_llm_cfg_upd_req_t>(*params) : nullptr;
  {
    MutexLock lock(cfg_mu_);
    config_.swap(copy);
  }
  // The previous record (now in `copy`) is released here, outside the lock.
}

int LLMv2Model::get_llm_cfg_params(zq_llm_cfg_upd_req_t& out) const {
  // Works on a snapshot taken under the lock, so a concurrent set_llm_cfg_params cannot free the
  // record while it is copied; on 247, out is left untouched.
  const auto cfg = config();
  if (!cfg) {
    OXA_LOG_REPEATED(*log_, logger::kWarning, "llm params were not set");
    return kLlmParamsNotSet;
  }
  out = *cfg;
  return 0;
}

std::shared_ptr<const zq_llm_cfg_upd_req_t> LLMv2Model::config() const {
  // The lock covers only the pointer copy; callers read the record through their own reference
  // without it.
  MutexLock lock(cfg_mu_);
  return config_;
}

bool LLMv2Model::is_target_prompt_pre_mcp() const {
  // Each flag call takes its own snapshot, so two flag calls may read different records if one is
  // stored between them.
  const auto cfg = config();
  return cfg && cfg->target_prompt_pre_mcp != 0;
}
bool LLMv2Model::is_target_prompt_post_mcp() const {
  const auto cfg = config();
  return cfg && cfg->target_prompt_post_mcp != 0;
}
bool LLMv2Model::is_target_token_pre_mcp() const {
  const auto cfg = config();
  return cfg && cfg->target_token_pre_mcp != 0;
}
bool LLMv2Model::is_target_token_post_mcp() const {
  const auto cfg = config();
  return cfg && cfg->target_token_post_mcp != 0;
}

std::optional<LlmFileIdentity> llm_file_identity(const IModel& model) {
  // The cast to the base matches both LLM kinds; any other model gives an empty result.
  if (const auto* llm = dynamic_cast<const LlmModelBase*>(&model)) {
    return llm->file_identity();
  }
  return std::nullopt;
}

const char* llm_model_mismatch(const IModel& registered, const IModel& candidate) {
  const auto* a = dynamic_cast<const LlmModelBase*>(&registered);
  const auto* b = dynamic_cast<const LlmModelBase*>(&candidate);
  if (a == nullptr || b == nullptr) {
    return "not an llm model";
  }
  // Checks go from cheapest to costliest: type, then the four identity fields, then the parameter
  // records.
  if (a->get_model_type() != b->get_model_type()) {
    return "llm model type differs";
  }
  if (!(a->file_identity() == b->file_identity())) {
    return "llm model file differs";
  }
  const auto& ca = a->context();
  const auto& cb = b->context();
  // Only the first kLlmParamsSize bytes are compared, the part the parser copies from the file; a
  // missing context on either side counts as a difference.
  if (!ca || !cb || std::memcmp(ca->data(), cb->data(), kLlmParamsSize) != 0) {
    return "llm model header differs";
  }
  return nullptr;
}

}  // namespace vlt::zeu::proxy::model
