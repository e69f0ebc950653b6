// The LLM inference flows: one prompt pass or one token step of an LLM model (requests 105 and 104
// on model type 2 or 3: LLMInferenceFlow) or of an LLM v2 model (107, 108 and 106 on type 4:
// LLMv2InferenceFlow). They take the vision flow's road without buffer sets: the inputs go to the
// fixed device addresses of the model's parameter record, one request 0x112 (prompt) or 0x113
// (token) carries the step, and the output is read from a fixed address. init and run run on the
// client's inference task, begin on the device's inference task, wait and finish on its results
// task, abort on any thread; the latency is guarded by the flow's own mutex, so it leaves the
// device load once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "proxy/flows/base_flow.h"
#include "proxy/flows/inference_flow.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::model {
struct model_context;
}  // namespace vlt::zeu::proxy::model

namespace vlt::zeu::proxy::flows {

// The byte every key/value scale fill writes.
inline constexpr uint8_t kKvScaleFillByte = 0x14;

// Output sizes of the LLM models: 151936 logits of 4 bytes (type 3) or 2 bytes (type 2).
inline constexpr uint64_t kLlmDynamicOutputBytes = 607744;
inline constexpr uint64_t kLlmOutputBytes = 303872;

// What tells the two LLM inference flows apart besides their inputs and outputs.
struct LlmFlowKind {
  const char* class_name;  // also the logger's name
  int32_t work_type;
  int32_t model_types[2];  // the model types served (the same twice when one)
  uint16_t token_request;  // the request type of a token step; the others are prompts
  const char* prompt_text;  // "PROXY_REQ_..." of a prompt and a token step, for init's debug line
  const char* token_text;
};

// What both LLM inference flows share: the barrier, the model and device choice, the checked
// input writes, the request push, the answer's wait and its statistics, the latency and abort.
class LlmInferenceFlowBase : public BaseFlow,
                             public std::enable_shared_from_this<LlmInferenceFlowBase> {
 public:
  // 565 unknown model, 561 a model type the flow does not serve, 232 no device.
  int init() override;
  // 233 device not working, 567 refused by the device.
  int run() override;
  // 233, 565 not bound, 240 a parameter record the step cannot use, a failed input write's
  // status, the push's status.
  int begin() override;
  // 233 (also for a wait the device aborted), 560 no answer, 568 no answer and thermally
  // inactive, 561 the firmware's failure word.
  int wait() override;
  int abort() override;

  int32_t get_cycles() override;
  std::optional<double> get_latency() override EXCLUDES(latency_mu_);
  int set_latency(std::optional<double> latency) override EXCLUDES(latency_mu_);
  int remove_from_active_load() override EXCLUDES(latency_mu_);

  // The inferring device once init chose it.
  [[nodiscard]] std::shared_ptr<device_manager::IDevice> inferring_device() const {
    return device_;
  }

 protected:
  LlmInferenceFlowBase(const LlmFlowKind& kind, std::string name,
                       std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                       std::shared_ptr<client_manager::IConnectedClient> client, uint64_t work_id,
                       IInferenceServices* services);

  [[nodiscard]] bool is_prompt() const;
  // Writes the step's inputs; 0 or the failing status.
  virtual int write_inputs(const model::model_context& params) = 0;
  [[nodiscard]] virtual sysapi::hif_req_t make_request(const model::model_context& params) = 0;
  // Extra work of a wait that got no answer, before the clocks are logged.
  virtual void on_no_answer() {}

  int fail(int status);
  // The status when the flow no longer works; 233, failing the flow, when the device state is
  // not `usable`; nothing when the step may go on.
  std::optional<int> stop_before_step(bool (*usable)(device_manager::ENDPOINT_STATE));
  // Writes payload bytes [offset, offset + size) to `address`, zeros where the payload ends
  // before; nothing for size 0. 0 or the first failing write's status.
  int write_payload(uint64_t address, uint64_t offset, uint64_t size);
  // Fills [begin, end) with kKvScaleFillByte. 240, writing nothing, when the end lies below the
  // begin or the range leaves the model's booked device area ([kLlmModelAddress, scratch address
  // + kLlmDummyTail), what the load books); nothing for an empty range.
  int fill_kv_scales(const model::model_context& params, uint64_t begin, uint64_t end);
  // True when [address, address + size) lies in the model's booked device area.
  [[nodiscard]] bool inside_booked_area(const model::model_context& params, uint64_t address,
                                        uint64_t size) const;
  // Reads `size` bytes at `address` into `out` (nothing for size 0); 0 or the read's status.
  int read_device(uint64_t address, uint8_t* out, uint64_t size);
  // The latency of the answer's cycles, reported to the model's record (not for a zero clock).
  void report_latency();
  // Puts the statistics at `offset` of `answer`, with the reads' time since `start_ms`.
  void finish_stats(std::vector<uint8_t>& answer, uint64_t offset, double start_ms);
  // Sends the answer (no payload unless the status is 0) with `word60` in the header word the
  // LLM v2 flows fill; "llm infer request finish failed, invalid client" without a client.
  void answer(int status, std::vector<uint8_t> bytes, uint32_t word60);

  [[nodiscard]] uint32_t model_id() const;
  [[nodiscard]] uint16_t request_type() const;
  [[nodiscard]] const uint8_t* payload_bytes() const;
  [[nodiscard]] std::shared_ptr<model::model_context> params() const;

  const LlmFlowKind& kind_;
  logger::LoggerPtr logger_;
  IInferenceServices* const services_;
  std::shared_ptr<device_manager::IDevice> device_;
  std::shared_ptr<model::IModel> model_;
  std::shared_ptr<model::ModelDeviceBinding> binding_;
  uint8_t cp_index_ = 0;
  InferStats stats_{};
  std::shared_ptr<hif_handle::HifHandle> hif_;
  std::shared_ptr<sysapi::hif_rsp_t> rsp_;

 private:
  Mutex latency_mu_;
  std::optional<double> latency_ GUARDED_BY(latency_mu_);
};

// Requests 105 (prompt) and 104 (token) on an LLM model of type 2 or 3.
class LLMInferenceFlow final : public LlmInferenceFlowBase {
 public:
  static constexpr int32_t kWorkType = 4;
  LLMInferenceFlow(std::string name, std::shared_ptr<protocol::proxy_req> request,
                   PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                   uint64_t work_id, IInferenceServices* services);
  // The logits (607744 bytes for type 3, 303872 otherwise) and the statistics; failures answered
  // with their status and no payload.
  int finish() override;

 private:
  int write_inputs(const model::model_context& params) override;
  [[nodiscard]] sysapi::hif_req_t make_request(const model::model_context& params) override;
  void on_no_answer() override;
};

// Requests 107 (prompt), 108 (follow-up prompt) and 106 (token) on an LLM v2 model.
class LLMv2InferenceFlow final : public LlmInferenceFlowBase {
 public:
  static constexpr int32_t kWorkType = 5;
  LLMv2InferenceFlow(std::string name, std::shared_ptr<protocol::proxy_req> request,
                     PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                     uint64_t work_id, IInferenceServices* services);
  // The device-sampled ids or the logits (with the twelve-byte auxiliary words of a token step),
  // the statistics, and in header word 60 the count of ids (1 for a prompt). 702 when the flow
  // was aborted, 233 when the device left work.
  int finish() override;

 private:
  int write_inputs(const model::model_context& params) override;
  [[nodiscard]] sysapi::hif_req_t make_request(const model::model_context& params) override;
  // The output read of a successful step into `answer`, and header word 60.
  int read_output(const model::model_context& params, std::vector<uint8_t>& answer,
                  uint32_t& word60);
};

}  // namespace vlt::zeu::proxy::flows
