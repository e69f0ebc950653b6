/*
 * Carries a client's LLM configuration record to the device firmware and, once the firmware
 * accepts it, stores it in the model. init finds the model from the request's model id, requires
 * an LLM v2 model and takes the first device that the client's model map lists for it. run checks
 * that device is working and submits the flow to it. begin copies the payload into a fixed-size
 * record and pushes one host-interface request built from it. wait checks the answer's status word
 * and command id, and finish sets the final state and answers the client; model_, device_, record_
 * and hif_ carry data between these steps.
 */
#include "proxy/flows/llm_config_update_flow.h"

#include <oxa/zq_status.h>

#include <utility>

#include "common/utils/bounded_copy.h"
#include "proxy/client_manager/i_client_model_map.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/model/i_model.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::flows {

namespace {
// The word of the configuration update's answer that holds the firmware's status.
constexpr std::size_t kConfigRspStatusWord = 16;
}  // namespace

LLMConfigUpdateFlow::LLMConfigUpdateFlow(std::string name,
                                         std::shared_ptr<protocol::proxy_req> request,
                                         PayloadPtr payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                         IInferenceServices* services)
    : BaseFlow(std::move(name), std::move(request), std::move(payload), std::move(client),
               std::move(parent_flow), work_id, kWorkType, nullptr),
      logger_(logger::get_logger("LLMConfigUpdateFlow")),
      services_(services) {}

uint32_t LLMConfigUpdateFlow::model_id() const { return get_request()->u.model.model_id; }

// Moves the flow to FLOW_FAILURE as well as storing the status, so that run, begin and wait skip
// their work and finish answers with this status. It returns the status so that each check can end
// with `return fail(...)`.
int LLMConfigUpdateFlow::fail(int status) {
  set_status(status);
  set_state(FLOW_FAILURE);
  return status;
}

int LLMConfigUpdateFlow::init() {
  logger_->debug(get_instance_name(), ": init");
  model_ = services_->get_model_by_id(model_id());
  if (!model_) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": no model object found corresponding to requested model_id : ", model_id());
    return fail(kInferNoModel);
  }
  if (model_->get_model_type() != model::kModelTypeLlmV2) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": not a valid model to do LLM config");
    return fail(kLlmConfigRefused);
  }
  // A missing client, a missing map and an empty device list are only logged here. Each of them
  // leaves device_ null, and the single check below fails them all with ZQ_ENDPOINT_NOT_FOUND.
  const auto map = client() ? client()->get_client_model_map() : nullptr;
  if (!map) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": no client map");
  } else if (const auto devices = map->get_devices(model_); !devices || devices->empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                     ": returning null. passing empty worker list");
  } else {
    // Only the first element in the set's iteration order is used, even when several devices hold
    // the model.
    device_ = *devices->begin();
  }
  if (!device_) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": failed to get a device with specified id");
    return fail(ZQ_ENDPOINT_NOT_FOUND);
  }
  // None of the checks above changed the status on this path, so init hands back whatever status
  // the flow already had.
  return get_status();
}

int LLMConfigUpdateFlow::run() {
  logger_->debug(get_instance_name(), ": run");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  if (!device_) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": device is not valid");
    set_status(ZQ_ENDPOINT_NOT_AVAILABLE);
    return ZQ_ENDPOINT_NOT_AVAILABLE;
  }
  if (device_->get_device_state() != device_manager::ENDPOINT_STATE_WORKING) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": device is not in active state ", device_->get_name());
    return fail(ZQ_ENDPOINT_NOT_AVAILABLE);
  }
  // submit receives a shared pointer to this flow, so the flow must already be owned by a
  // std::shared_ptr. Any nonzero result is reported to the client as kLlmConfigRefused.
  if (device_->submit(shared_from_this()) != 0) {
    logger_->debug(get_instance_name(), ": Failed to submmit config update to the device ",
                   device_->get_name());
    return fail(kLlmConfigRefused);
  }
  logger_->debug(get_instance_name(), ": submmitted llm config update to the device");
  return 0;
}

int LLMConfigUpdateFlow::begin() {
  logger_->debug(get_instance_name(), ": begin");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  // The payload is first copied into a fresh record and is kept in record_ only if the copy
  // succeeds.
  auto record = std::make_shared<zq_llm_cfg_upd_req_t>();
  // The destination and the count are both the record size, so a payload of 48 or 49 bytes copies
  // the first 48. The test expects a 47-byte payload to fail with utils::kCopySourceTooSmall. That
  // code becomes the flow's status and nothing is pushed.
  const int copied = utils::vlt_memcpy(record.get(), sizeof(*record),
                                       payload() ? payload()->data() : nullptr, get_payload_size(),
                                       sizeof(*record));
  if (copied != utils::kCopyOk) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": vlt_memcpy failed zq_status_code: ", copied);
    return fail(copied);
  }
  record_ = std::move(record);
  // The request goes on the service queue and is built from the stored record. The test expects
  // the record at bytes 16 to 63 of the request and zeros from byte 64 on.
  hif_ = std::make_shared<hif_handle::HifHandle>(
      sysapi::kHifServiceQueue,
      std::make_shared<sysapi::hif_req_t>(sysapi::hif_req_llm_config(*record_)),
      hif_handle::now_us());
  // The push's result becomes the status but the state stays FLOW_WORKING. A nonzero result makes
  // wait return at once and finish answer with it, as in the test's refused push (233, no wait).
  const int status = device_->push_hif_req(hif_);
  set_status(status);
  return status;
}

int LLMConfigUpdateFlow::wait() {
  logger_->debug(get_instance_name(), ": wait");
  // A refused push sent nothing to wait for.
  if (get_state() != FLOW_WORKING || get_status() != 0 || !hif_) {
    return get_status();
  }
  // Any nonzero result, including an aborted wait, is reported as kHifWaitTimedOut. The config
  // test expects exactly that for both cases.
  if (device_->wait_for_hif_resp(hif_, kWaitTimeoutUs) != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(), ": infer timedout");
    set_status(hif_handle::kHifWaitTimedOut);
    return hif_handle::kHifWaitTimedOut;
  }
  const auto rsp = hif_->get_rsp();
  // A missing response reads as command id 0 and status word 0.
  const uint32_t id = rsp ? rsp->cmd_id() : 0;
  const uint32_t word = rsp ? rsp->u32(kConfigRspStatusWord) : 0;
  logger_->trace(get_instance_name(), ": [HIF_RSP] id=", std::hex, id);
  // The status word is checked before the command id, so a negative answer is logged as such
  // whatever its id. Both failures end with kLlmConfigNotAccepted.
  if (word != sysapi::kHifStatusOk) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": [HIF_RSP] Received negative response for inference: 0x", std::hex, word);
  } else if (id != hif_->get_cmd_id()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": request and response cmd_id not matching");
  } else {
    logger_->trace(get_instance_name(), ": Received positive response");
    // The model's record is replaced only here, after a positive answer with the matching id.
    // Every failing path leaves the model's previous record untouched.
    model_->set_llm_cfg_params(record_);
    return 0;
  }
  // The state is left at FLOW_WORKING. finish turns the nonzero status into FLOW_FAILURE.
  set_status(kLlmConfigNotAccepted);
  return kLlmConfigNotAccepted;
}

int LLMConfigUpdateFlow::finish() {
  logger_->debug(get_instance_name(), ": finish");
  const int status = get_status();
  if (status == 0) {
    set_state(FLOW_SUCCESS);
  } else {
    set_state(FLOW_FAILURE);
  }
  // The client's request waits for an answer whatever the outcome.
  if (client()) {
    (void)send_response(status, nullptr);
  }
  return status;
}

int LLMConfigUpdateFlow::abort() {
  // The log line appears only when mark_aborted returns true. The status is returned either way.
  if (mark_aborted()) {
    logger_->debug(get_instance_name(), ": abort is called explicitly");
  }
  return get_status();
}

}  // namespace vlt::zeu::proxy::flows
