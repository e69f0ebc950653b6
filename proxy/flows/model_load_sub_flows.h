// The device work of a model load on one device: ModelLoadSubFlow for a vision model,
// LLMModelLoadSubFlow for an LLM model. A sub-flow books tensors for the sections, writes and
// checks them, lends a vision model its buffer sets, takes a CP index, writes the model context
// and binds the model to the device; on failure it undoes what it did. Its parent learns the end
// of begin through a promise, and the end of all its device work through wait_until_ended.
// Threads: the parent calls init, run and wait; the device's model task begin and finish; abort
// may come from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "proxy/flows/base_flow.h"

namespace vlt::zeu::proxy::tensor_manager {
class ITensorManager;
}  // namespace vlt::zeu::proxy::tensor_manager

namespace vlt::zeu::proxy::flows {

// Statuses of the load sub-flows.
inline constexpr int kBindingNotAdded = 505;
inline constexpr int kTensorsNotObtained = 545;
inline constexpr int kNoCpIndex = 800;
// The CP index while none is held.
inline constexpr uint64_t kNoCpIndexHeld = 0xFFFF;
// Added to the end of an LLM model's section to give its dummy tensor's end.
inline constexpr uint64_t kLlmDummyTail = 0x3200000;

// The registered model under an id in the device manager's model map, if any.
using RegisteredModelLookup =
    std::function<std::optional<std::shared_ptr<model::IModel>>(uint32_t model_id)>;

// Where the LLM dummy tensor goes: its address and size for a section of `section_size` bytes and
// the model's scratch address. No value when the scratch address leaves no room for it.
struct DummyTensorPlace {
  uint64_t address;
  uint64_t size;
};
[[nodiscard]] std::optional<DummyTensorPlace> llm_dummy_tensor_place(uint64_t section_size,
                                                                     uint64_t scratch_address);

class ModelLoadSubFlowBase : public BaseFlow,
                             public std::enable_shared_from_this<ModelLoadSubFlowBase> {
 public:
  ModelLoadSubFlowBase(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                       PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                       std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
                       std::shared_ptr<device_manager::IDevice> device,
                       std::shared_ptr<model::IModel> model, RegisteredModelLookup registered);
  ~ModelLoadSubFlowBase() override;

  int init() override;
  int run() override;
  int begin() override;
  int finish() override;
  // Aborted state, 702 when no status was set, and the promise fulfilled with FLOW_ABORTED when
  // nothing fulfilled it yet. A sub-flow whose begin has not started counts as ended.
  int abort() override;

  // Waits until the sub-flow's device work is over: its finish ran, or it was aborted before its
  // begin started. A sub-flow never started by its parent must not be waited for.
  void wait_until_ended() EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_cp_index() EXCLUDES(mu_);
  [[nodiscard]] std::shared_ptr<model::IModel> get_model() EXCLUDES(mu_);

 protected:
  [[nodiscard]] bool is_llm() const { return llm_; }
  [[nodiscard]] std::future<FlowState>& future() { return future_; }

 private:
  // Fulfils the promise unless something did already; true when this call did.
  bool fulfil(FlowState state) EXCLUDES(mu_);
  // Sets failure, fulfils the promise with it and stores `status`; returns it.
  int fail(int status);
  int fetch_bin_tensors();
  int write_bins();
  void mark_ended();
  // The chip memory the model's sections took, "0x<first>-0x<end>" (the dummy tensor of an LLM
  // load left out), or "none". On the device's model task.
  [[nodiscard]] std::string sections_span(const model::IModel* model) const;
  // Releases what begin obtained and a binding of its own: the bin tensors, the buffer sets it
  // allocated, the CP index unless a binding (which owns it now) was inserted.
  void undo();

  const bool llm_;
  const logger::LoggerPtr logger_;
  const RegisteredModelLookup registered_;
  std::shared_ptr<tensor_manager::ITensorManager> tensor_manager_;
  std::shared_ptr<device_manager::DeviceTensorList> bin_tensors_;
  std::promise<FlowState> promise_;
  std::future<FlowState> future_;

  Mutex mu_;
  CondVar ended_cv_{&mu_};
  std::shared_ptr<model::IModel> model_ GUARDED_BY(mu_);
  uint64_t cp_index_ GUARDED_BY(mu_) = kNoCpIndexHeld;
  bool fulfilled_ GUARDED_BY(mu_) = false;
  bool reported_success_ GUARDED_BY(mu_) = false;
  bool begin_started_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  // Touched only by the device's model task (begin, then finish).
  uint32_t model_id_ = 0;
  bool ios_allocated_ = false;
  bool binding_inserted_ = false;
};

class ModelLoadSubFlow final : public ModelLoadSubFlowBase {
 public:
  // `timeout_us` bounds the parent's wait for the end of begin.
  ModelLoadSubFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                   PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                   std::shared_ptr<device_manager::IDevice> device,
                   std::shared_ptr<model::IModel> model, RegisteredModelLookup registered,
                   int64_t timeout_us);
  // The status once begin ended in time; else failure and kModelLoadTimedOut.
  int wait() override;

 private:
  const int64_t timeout_us_;
};

class LLMModelLoadSubFlow final : public ModelLoadSubFlowBase {
 public:
  LLMModelLoadSubFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                      PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                      std::shared_ptr<device_manager::IDevice> device,
                      std::shared_ptr<model::IModel> model, RegisteredModelLookup registered);
  // Waits for the end of begin without a bound: the device's own waits bound its work, and an
  // abort fulfils the promise when begin never runs.
  int wait() override;
};

}  // namespace vlt::zeu::proxy::flows
