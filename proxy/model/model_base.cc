#include "proxy/model/model_base.h"

#include <oxa/zq_status.h>

namespace vlt::zeu::proxy::model {

void ModelBase::set_llm_cfg_params(std::shared_ptr<zq_llm_cfg_upd_req_t> /*params*/) {
  log_->warning("not supported");
}

int ModelBase::get_llm_cfg_params(zq_llm_cfg_upd_req_t& /*out*/) const {
  log_->warning("not supported");
  return ZQ_OPERATION_NOT_SUPPORTED;
}

uint64_t ModelBase::not_implemented() const {
  log_->warning("not implemented");
  return 0;
}

bool ModelBase::not_supported() const {
  log_->warning("not supported");
  return false;
}

}  // namespace vlt::zeu::proxy::model
