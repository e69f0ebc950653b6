// The service's LLM models over one memory-mapped LLM model file: LLMModel (load request 63, type 2
// or 3) and LLMv2Model (load request 64, type 4, with the LLM v2 addresses and the client's last
// configuration record). Thread-safe: everything but the v2 configuration record is fixed at
// construction; that record is replaced and read atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/files/memory_mapped_file.h"
#include "common/logging/logger_facade.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_base.h"

namespace vlt::zeu::proxy::model {

// What tells one model file from another without its path text: the file system's identity of
// the file the model maps, with its size and modification time when it was mapped.
struct LlmFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;

  friend bool operator==(const LlmFileIdentity&, const LlmFileIdentity&) = default;
};

// The parts every LLM model is made of; the parsers fill it.
struct LlmModelParts {
  std::shared_ptr<ModelBins> bins;  // the one section "llm_unified_bin" over the mapping
  std::shared_ptr<model_context> context;  // the file's parameter record, zero-padded
  std::shared_ptr<utils::MemoryMappedFile> mapping;
  LlmFileIdentity identity;
};

// What LLMModel and LLMv2Model share. Not made on its own.
class LlmModelBase : public ModelBase {
 public:
  [[nodiscard]] std::string get_instance_name() const override { return instance_name_; }
  [[nodiscard]] uint32_t get_model_id() const override { return kLlmModelId; }
  // The four bytes at offset 4 of the parameter record.
  [[nodiscard]] std::pair<uint32_t, bool> get_model_version() const override;
  [[nodiscard]] uint64_t get_ip_size() const override;
  [[nodiscard]] uint64_t get_op_size() const override;
  [[nodiscard]] int32_t get_num_ip() const override;
  [[nodiscard]] int32_t get_num_op() const override;
  [[nodiscard]] uint64_t get_scratch_size() const override;
  [[nodiscard]] std::string get_model_name() const override { return "llm_model"; }
  [[nodiscard]] std::shared_ptr<ByteBuffer> get_model_stream() const override;
  [[nodiscard]] std::shared_ptr<ModelBins> get_model_bins() const override;
  [[nodiscard]] int32_t get_cycles() const override;
  [[nodiscard]] float get_ips() const override;
  [[nodiscard]] int32_t get_last_sg_qid() const override;
  [[nodiscard]] int32_t get_last_sg_pktid() const override;
  [[nodiscard]] int32_t get_last_sg_cmdid() const override;
  [[nodiscard]] uint32_t get_model_flag() const override { return 1; }
  [[nodiscard]] int32_t get_model_type() const override { return model_type_; }
  [[nodiscard]] std::shared_ptr<OffsetSizePairs> get_ip_offset_size_pair_vec() const override;
  [[nodiscard]] std::shared_ptr<OffsetSizePairs> get_op_offset_size_pair_vec() const override;
  [[nodiscard]] std::shared_ptr<model_context> get_proxy_model_metadata_ptr() const override;
  // {-1.0, found} for every state: LLM steps are not balanced by latency.
  [[nodiscard]] std::pair<double, bool> get_latency(int32_t /*endpoint_state*/) override {
    return {-1.0, true};
  }
  int update_latency(int32_t /*endpoint_state*/, double /*latency*/) override { return 0; }

  [[nodiscard]] const LlmFileIdentity& file_identity() const { return parts_.identity; }
  [[nodiscard]] const std::shared_ptr<model_context>& context() const { return parts_.context; }
  [[nodiscard]] const std::shared_ptr<utils::MemoryMappedFile>& mapping() const {
    return parts_.mapping;
  }

 protected:
  LlmModelBase(std::string instance_name, int32_t model_type, LlmModelParts&& parts,
               logger::LoggerPtr log);

  // "<instance name> <text>" at debug level, then `value`.
  template <typename T>
  T debug_not_implemented(const char* text, T value) const {
    log_->debug(instance_name_, text);
    return value;
  }
  const std::string instance_name_;
  const int32_t model_type_;
  const LlmModelParts parts_;
};

class LLMModel final : public LlmModelBase, public std::enable_shared_from_this<LLMModel> {
 public:
  // Type 3 when the parameter record's is_dynamic word is non-zero, else 2. Lines go to `log`,
  // by default the logger "LLMModel".
  explicit LLMModel(LlmModelParts parts, logger::LoggerPtr log = nullptr);
};

// The seven values the LLM v2 parser reads from the parameter record.
struct LlmV2Values {
  uint64_t p_ip_size = 0;
  uint64_t t_ip_size = 0;
  uint64_t scratch_addr = 0;
  uint64_t ks_addr = 0;
  uint64_t ip_addr = 0;
  uint64_t op_addr = 0;
  uint64_t op_size = 0;
};

class LLMv2Model final : public LlmModelBase, public std::enable_shared_from_this<LLMv2Model> {
 public:
  // Lines go to `log`, by default the logger "LLMv2Model".
  LLMv2Model(LlmModelParts parts, LlmV2Values values, logger::LoggerPtr log = nullptr);

  [[nodiscard]] uint64_t get_op_size() const override { return values_.op_size; }
  [[nodiscard]] uint64_t get_ip_addr() const override { return values_.ip_addr; }
  [[nodiscard]] uint64_t get_op_addr() const override { return values_.op_addr; }
  [[nodiscard]] uint64_t get_scratch_addr() const override { return values_.scratch_addr; }
  [[nodiscard]] uint64_t get_ks_addr() const override { return values_.ks_addr; }
  [[nodiscard]] uint64_t get_p_ip_size() const override;
  [[nodiscard]] uint64_t get_p_op_size() const override;
  [[nodiscard]] uint64_t get_t_ip_size() const override;
  [[nodiscard]] uint64_t get_t_op_size() const override;
  // Keeps a copy of the record (null clears it); readers on other threads see the old or the new
  // record whole.
  void set_llm_cfg_params(std::shared_ptr<zq_llm_cfg_upd_req_t> params) override EXCLUDES(cfg_mu_);
  // 0 with a copy of the stored record; 247 ("llm params were not set") while none is stored.
  [[nodiscard]] int get_llm_cfg_params(zq_llm_cfg_upd_req_t& out) const override EXCLUDES(cfg_mu_);
  [[nodiscard]] bool is_target_prompt_pre_mcp() const override EXCLUDES(cfg_mu_);
  [[nodiscard]] bool is_target_prompt_post_mcp() const override EXCLUDES(cfg_mu_);
  [[nodiscard]] bool is_target_token_pre_mcp() const override EXCLUDES(cfg_mu_);
  [[nodiscard]] bool is_target_token_post_mcp() const override EXCLUDES(cfg_mu_);

  [[nodiscard]] const LlmV2Values& values() const { return values_; }

 private:
  [[nodiscard]] std::shared_ptr<const zq_llm_cfg_upd_req_t> config() const EXCLUDES(cfg_mu_);

  const LlmV2Values values_;
  mutable Mutex cfg_mu_;
  std::shared_ptr<const zq_llm_cfg_upd_req_t> config_ GUARDED_BY(cfg_mu_);
};

// Why `candidate` (just parsed) cannot stand for `registered` (the object registered under the LLM
// id): nullptr when both are LLM models of the same type over the same file (device, inode, size,
// modification time) with the same parameter record; otherwise a short reason for a log line.
// The load flow refuses the load on a reason instead of reusing the registered object.
[[nodiscard]] const char* llm_model_mismatch(const IModel& registered, const IModel& candidate);

// The file identity of an LLM model; empty for any other model.
[[nodiscard]] std::optional<LlmFileIdentity> llm_file_identity(const IModel& model);

}  // namespace vlt::zeu::proxy::model
