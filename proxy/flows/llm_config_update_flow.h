// The LLM configuration update flow (request 70): the client's 48-byte configuration record goes to
// the chip firmware in one request 0x114 and, once the firmware accepted it, into the LLM v2 model,
// whose inference flows read the four target flags from it. init and run run on the client's
// endpoint task; begin, wait and finish on the device's device-request task; abort on any thread.
#pragma once

#include <oxa/zq_api.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/logging/logger_facade.h"
#include "proxy/flows/base_flow.h"
#include "proxy/flows/inference_flow.h"

namespace vlt::zeu::proxy::flows {

// Statuses of the flow that the public table does not name.
inline constexpr int kLlmConfigRefused = 247;     // not an LLM v2 model, or the device refused it
inline constexpr int kLlmConfigNotAccepted = 303;  // negative answer, or another command id

class LLMConfigUpdateFlow final : public BaseFlow,
                                  public std::enable_shared_from_this<LLMConfigUpdateFlow> {
 public:
  static constexpr int32_t kWorkType = 6;
  LLMConfigUpdateFlow(std::string name, std::shared_ptr<protocol::proxy_req> request,
                      PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                      IInferenceServices* services);

  // 565 unknown model, 247 not an LLM v2 model, 232 no device holds it for the client.
  int init() override;
  // 233 no device or not working, 247 refused by the device.
  int run() override;
  // 312 for a payload shorter than the record (nothing pushed), the push's status.
  int begin() override;
  // Nothing when begin set a status; 304 no answer, 303 negative answer or another command id.
  int wait() override;
  // Answers every request: status 0 without payload, or the failure's status.
  int finish() override;
  int abort() override;
  int32_t get_cycles() override { return -1; }

 private:
  int fail(int status);
  [[nodiscard]] uint32_t model_id() const;

  logger::LoggerPtr logger_;
  IInferenceServices* const services_;
  std::shared_ptr<model::IModel> model_;
  std::shared_ptr<device_manager::IDevice> device_;
  std::shared_ptr<zq_llm_cfg_upd_req_t> record_;
  std::shared_ptr<hif_handle::HifHandle> hif_;
};

}  // namespace vlt::zeu::proxy::flows
