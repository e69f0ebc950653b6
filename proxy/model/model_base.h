// What every model class shares: the logger and the answers of a model that serves neither the
// LLM v2 addresses and sizes nor the LLM configuration record. Thread-safe like its subclasses.
#pragma once

#include <cstdint>
#include <memory>

#include "common/logging/logger_facade.h"
#include "proxy/model/i_model.h"

namespace vlt::zeu::proxy::model {

class ModelBase : public IModel {
 public:
  // "not implemented" (warning), 0.
  [[nodiscard]] uint64_t get_ip_addr() const override { return not_implemented(); }
  [[nodiscard]] uint64_t get_op_addr() const override { return not_implemented(); }
  [[nodiscard]] uint64_t get_scratch_addr() const override { return not_implemented(); }
  [[nodiscard]] uint64_t get_ks_addr() const override { return not_implemented(); }
  [[nodiscard]] uint64_t get_p_ip_size() const override { return not_implemented(); }
  [[nodiscard]] uint64_t get_p_op_size() const override { return not_implemented(); }
  [[nodiscard]] uint64_t get_t_ip_size() const override { return not_implemented(); }
  [[nodiscard]] uint64_t get_t_op_size() const override { return not_implemented(); }
  // "not supported" (warning); the record is dropped.
  void set_llm_cfg_params(std::shared_ptr<zq_llm_cfg_upd_req_t> params) override;
  // "not supported" (warning), 205: no record is kept, `out` stays as it is.
  [[nodiscard]] int get_llm_cfg_params(zq_llm_cfg_upd_req_t& out) const override;
  // "not supported" (warning), false.
  [[nodiscard]] bool is_target_prompt_pre_mcp() const override { return not_supported(); }
  [[nodiscard]] bool is_target_prompt_post_mcp() const override { return not_supported(); }
  [[nodiscard]] bool is_target_token_pre_mcp() const override { return not_supported(); }
  [[nodiscard]] bool is_target_token_post_mcp() const override { return not_supported(); }

 protected:
  explicit ModelBase(logger::LoggerPtr log) : log_(std::move(log)) {}

  uint64_t not_implemented() const;
  bool not_supported() const;

  const logger::LoggerPtr log_;
};

}  // namespace vlt::zeu::proxy::model
