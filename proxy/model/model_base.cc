/*
 * Fallback answers a model inherits: each unsupported call writes a repeated warning through the
 * subclass's logger and returns a neutral value.
 */
#include "proxy/model/model_base.h"

#include <oxa/zq_status.h>

namespace vlt::zeu::proxy::model {

void ModelBase::set_llm_cfg_params(std::shared_ptr<zq_llm_cfg_upd_req_t> /*params*/) {
  OXA_LOG_REPEATED(*log_, logger::kWarning, "not supported");
}

int ModelBase::get_llm_cfg_params(zq_llm_cfg_upd_req_t& /*out*/) const {
  OXA_LOG_REPEATED(*log_, logger::kWarning, "not supported");
  // Callers must check this status, because `out` is left unfilled.
  return ZQ_OPERATION_NOT_SUPPORTED;
}

uint64_t ModelBase::not_implemented() const {
  OXA_LOG_REPEATED(*log_, logger::kWarning, "not implemented");
  return 0;
}

bool ModelBase::not_supported() const {
  OXA_LOG_REPEATED(*log_, logger::kWarning, "not supported");
  return false;
}

}  // namespace vlt::zeu::proxy::model
