// A loaded model as the rest of the service sees it: the device manager keeps models by id, flows
// ask them for sizes, offsets and sections, the load balancer for their expected latency, the LLM
// flows for their LLM addresses and configuration. Implementations are thread-safe: values fixed
// at construction are read without a lock; latency and the LLM configuration record lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <oxa/zq_api.h>

#include "proxy/model/i_model_bin.h"
#include "proxy/model/model_context.h"

namespace vlt::zeu::proxy::model {

// Model type codes (get_model_type).
inline constexpr int32_t kModelTypeVision = 1;
inline constexpr int32_t kModelTypeLlm = 2;
inline constexpr int32_t kModelTypeLlmDynamic = 3;
inline constexpr int32_t kModelTypeLlmV2 = 4;

// Types 2, 3 and 4 are treated alike as "LLM" (no buffer sets, product "llm_model").
[[nodiscard]] constexpr bool is_llm_type(int32_t type) {
  return type == kModelTypeLlm || type == kModelTypeLlmDynamic || type == kModelTypeLlmV2;
}

// Id of every LLM model and of its one section.
inline constexpr uint32_t kLlmModelId = 12345;

// Endpoint states in which a model's latency is recorded and served (working and the thermal
// levels around it).
inline constexpr int32_t kLatencyStates[] = {4, 5, 6};

using OffsetSizePair = std::pair<uint32_t, uint32_t>;  // (offset, size)
using OffsetSizePairs = std::vector<OffsetSizePair>;
using ByteBuffer = std::vector<uint8_t>;

class IModel {
 public:
  virtual ~IModel() = default;

  [[nodiscard]] virtual std::string get_instance_name() const = 0;
  [[nodiscard]] virtual uint32_t get_model_id() const = 0;
  // {major | minor << 8 | patch << 16 | patch_minor << 24, valid}.
  [[nodiscard]] virtual std::pair<uint32_t, bool> get_model_version() const = 0;
  [[nodiscard]] virtual uint64_t get_ip_size() const = 0;
  [[nodiscard]] virtual uint64_t get_op_size() const = 0;
  [[nodiscard]] virtual int32_t get_num_ip() const = 0;
  [[nodiscard]] virtual int32_t get_num_op() const = 0;
  [[nodiscard]] virtual uint64_t get_scratch_size() const = 0;
  [[nodiscard]] virtual std::string get_model_name() const = 0;
  [[nodiscard]] virtual std::shared_ptr<ByteBuffer> get_model_stream() const = 0;
  [[nodiscard]] virtual std::shared_ptr<ModelBins> get_model_bins() const = 0;
  [[nodiscard]] virtual int32_t get_cycles() const = 0;
  [[nodiscard]] virtual float get_ips() const = 0;
  [[nodiscard]] virtual int32_t get_last_sg_qid() const = 0;
  [[nodiscard]] virtual int32_t get_last_sg_pktid() const = 0;
  [[nodiscard]] virtual int32_t get_last_sg_cmdid() const = 0;
  [[nodiscard]] virtual uint32_t get_model_flag() const = 0;
  [[nodiscard]] virtual int32_t get_model_type() const = 0;
  [[nodiscard]] virtual std::shared_ptr<OffsetSizePairs> get_ip_offset_size_pair_vec() const = 0;
  [[nodiscard]] virtual std::shared_ptr<OffsetSizePairs> get_op_offset_size_pair_vec() const = 0;
  [[nodiscard]] virtual std::shared_ptr<model_context> get_proxy_model_metadata_ptr() const = 0;
  // Mean latency recorded for an endpoint state: {mean, found}.
  [[nodiscard]] virtual std::pair<double, bool> get_latency(int32_t endpoint_state) = 0;
  // Records one latency sample: 0, or 1 for a state in which inferences do not run.
  virtual int update_latency(int32_t endpoint_state, double latency) = 0;
  [[nodiscard]] virtual uint64_t get_ip_addr() const = 0;
  [[nodiscard]] virtual uint64_t get_op_addr() const = 0;
  [[nodiscard]] virtual uint64_t get_scratch_addr() const = 0;
  [[nodiscard]] virtual uint64_t get_ks_addr() const = 0;
  [[nodiscard]] virtual uint64_t get_p_ip_size() const = 0;
  [[nodiscard]] virtual uint64_t get_p_op_size() const = 0;
  [[nodiscard]] virtual uint64_t get_t_ip_size() const = 0;
  [[nodiscard]] virtual uint64_t get_t_op_size() const = 0;
  // Stores the LLM configuration record (LLM v2 models; the others drop it).
  virtual void set_llm_cfg_params(std::shared_ptr<zq_llm_cfg_upd_req_t> params) = 0;
  // Copies the stored record into `out`: 0; 247 when none is stored; 205 for a model that keeps
  // none (out untouched).
  [[nodiscard]] virtual int get_llm_cfg_params(zq_llm_cfg_upd_req_t& out) const = 0;
  // The four target flags of the stored record; false while none is stored.
  [[nodiscard]] virtual bool is_target_prompt_pre_mcp() const = 0;
  [[nodiscard]] virtual bool is_target_prompt_post_mcp() const = 0;
  [[nodiscard]] virtual bool is_target_token_pre_mcp() const = 0;
  [[nodiscard]] virtual bool is_target_token_post_mcp() const = 0;
};

// Status of get_llm_cfg_params on an LLM v2 model before any configuration was stored.
inline constexpr int kLlmParamsNotSet = 247;

}  // namespace vlt::zeu::proxy::model
