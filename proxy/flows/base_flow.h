// What every flow shares: its identity (instance name, work id, work type), the request it
// carries, its client, parent, sub-flows and device, its state with the transition rule, and its
// status. Concrete flows derive from BaseFlow and from enable_shared_from_this of themselves.
// Thread-safe where the flow engine needs it: creators, runners and aborting threads may call
// get_state, set_state, get_status and the status setters at once; the members set by the
// constructor never change (the sub-flow vector's contents only through the flow's own steps).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/flows/i_flow.h"
#include "proxy/flows/i_flow_factory.h"
#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::proxy::model {
class IModel;
}  // namespace vlt::zeu::proxy::model

namespace vlt::zeu::proxy::flows {

// The status of a flow aborted before any other status was set.
inline constexpr int kFlowAborted = 702;
// Statuses the model flows share.
inline constexpr int kModelLoadTimedOut = 522;     // no answer in time; negative unload answer
inline constexpr int kModelIntegrityFailed = 546;  // a section differs from its host copy
// The piece of a section read back and compared at a time: 100 MiB.
inline constexpr uint64_t kIntegrityChunk = 104857600;
// The firmware's positive answer to a model unload request (u32 at byte 40).
inline constexpr uint32_t kModelUnloadAck = 0xFAB0FAB0;
// Where the device keeps an LLM model's file.
inline constexpr uint64_t kLlmModelAddress = 0x90000000;

using FlowList = std::vector<std::shared_ptr<IFlow>>;

class BaseFlow : public IFlow, public lb::IWorkItem {
 public:
  // The state starts FLOW_WORKING, the status 0, the sub-flow vector empty.
  BaseFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
           PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
           std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
           std::shared_ptr<device_manager::IDevice> device);
  ~BaseFlow() override;
  BaseFlow(const BaseFlow&) = delete;
  BaseFlow& operator=(const BaseFlow&) = delete;

  const std::string& get_instance_name() override { return instance_name_; }
  // The steps a concrete flow does not replace log "method not implemented" and return 205.
  int run() override;
  int begin() override;
  int wait() override;
  // False: a flow that waits for one request's answer says so.
  bool when_wait_ready(std::function<void()> /*ready*/) override { return false; }
  int finish() override;
  int abort() override;
  int init() override;
  // Logs "BaseFlow::wait_for_completion() method not implemented"; 205.
  int wait_for_completion() override;
  FlowState get_state() override EXCLUDES(mutex_);
  int get_status() override { return status_.load(); }
  // Applies is_flow_state_transition_allowed; a refused request changes nothing and is logged
  // at debug level with both states as numbers.
  void set_state(FlowState state) override EXCLUDES(mutex_);
  // Always engaged; holds an empty pointer for a top-level flow.
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override { return parent_flow_; }
  // Empty while the vector holds no flow.
  std::optional<std::shared_ptr<FlowList>> get_subflows() override;
  std::shared_ptr<device_manager::IDevice> get_device() override { return device_; }

  uint64_t get_work_id() override { return work_id_; }
  int32_t get_work_type() override { return work_type_; }
  // Logs "method not implemented"; 205 as the cycle figure.
  int32_t get_cycles() override;
  // Logs "method not implemented"; 0.0.
  std::optional<double> get_latency() override;
  // Log "method not implemented"; 205.
  int set_latency(std::optional<double> latency) override;
  int remove_from_active_load() override;

  // The u32 with only bit (epid mod 32) set: a fan-out flow's mark for a failed endpoint.
  [[nodiscard]] static uint32_t epid_bit(uint64_t epid) { return uint32_t{1} << (epid % 32); }
  // The payload's length in bytes; 0 without a payload.
  [[nodiscard]] uint64_t get_payload_size() const { return payload_ ? payload_->size() : 0; }
  [[nodiscard]] std::shared_ptr<protocol::proxy_req> get_request() const { return request_; }

  // Reads each section of `model` back from the tensor that holds it on `device` (the flow's own
  // device when empty) and compares it with its host copy, in kIntegrityChunk pieces. A
  // difference sets the status kModelIntegrityFailed; sections of size 0 are skipped. False when
  // the status is kModelIntegrityFailed afterwards, and, reading nothing, when there is no device
  // or fewer tensors than sections.
  [[nodiscard]] bool check_model_integrity(
      const std::shared_ptr<model::IModel>& model,
      const std::shared_ptr<device_manager::DeviceTensorList>& bin_tensors,
      std::shared_ptr<device_manager::IDevice> device = nullptr);
  // Tells the firmware of the flow's device that the model's slot is free (0x101 with the slot, or
  // 0x111 for an LLM model). A refused push or a failed wait goes into the status and gives 0; a
  // negative answer gives kModelLoadTimedOut and leaves the status.
  [[nodiscard]] int send_model_unload(const std::shared_ptr<model::IModel>& model,
                                      uint32_t cp_index);
  // The same request to `device`'s chip, the flow's status untouched: the refused push's or the
  // failed wait's status, kModelLoadTimedOut for a negative answer, 0 when the chip acknowledged.
  [[nodiscard]] int tell_chip_of_unload(device_manager::IDevice& device,
                                        const std::shared_ptr<model::IModel>& model,
                                        uint32_t cp_index);

  // The one logger "BaseFlow" of every flow's shared lines (refused state changes, operations
  // not implemented).
  static logger::LoggerFacade& base_logger();

 protected:
  // Stores the status from the thread that runs a step.
  void set_status(int status) { status_.store(status); }
  // Stores `status` only while no status is set yet (0), as one atomic step, so an abort from
  // another thread never overwrites the status a step has stored, nor the reverse. True when
  // stored.
  bool set_status_if_unset(int status) {
    int expected = 0;
    return status_.compare_exchange_strong(expected, status);
  }
  // An abort: kFlowAborted while no status is set yet, then the aborted state, in that order, so
  // a step on another thread that sees the state also sees a failing status. True when the
  // status was stored.
  bool mark_aborted() {
    const bool stored = set_status_if_unset(kFlowAborted);
    set_state(FLOW_ABORTED);
    return stored;
  }
  // Answers the flow's request through its client: a response header with `status` and the
  // payload's size, then the payload (may be empty). Returns what the client's send_response
  // gave, or 205 when the flow has no client or no request to answer.
  int send_response(int32_t status, PayloadPtr payload);

  [[nodiscard]] const PayloadPtr& payload() const { return payload_; }
  // Lets go of the request's bytes once nothing will read them again. The connection that read
  // them takes its buffer back when the last user lets go, so the next request of a client that
  // waits for each answer is read into the same buffer rather than a fresh one (zero-filled and
  // faulted in, a megabyte pass for a megabyte request). Only on the thread that steps the flow,
  // after the steps that read the payload.
  void drop_payload() { payload_.reset(); }
  [[nodiscard]] const std::shared_ptr<client_manager::IConnectedClient>& client() const {
    return client_;
  }
  [[nodiscard]] const std::shared_ptr<FlowList>& subflows() const { return subflows_; }

 private:
  // Logs "method not implemented"; 205.
  int not_implemented();

  Mutex mutex_;
  FlowState state_ GUARDED_BY(mutex_) = FLOW_WORKING;
  std::atomic<int32_t> status_{0};
  const std::shared_ptr<IFlow> parent_flow_;
  const std::shared_ptr<FlowList> subflows_;
  const std::shared_ptr<device_manager::IDevice> device_;
  const std::shared_ptr<protocol::proxy_req> request_;
  PayloadPtr payload_;  // set at construction; drop_payload() is the only change
  const std::shared_ptr<client_manager::IConnectedClient> client_;
  const std::string instance_name_;
  const uint64_t work_id_;
  const int32_t work_type_;
};

}  // namespace vlt::zeu::proxy::flows
