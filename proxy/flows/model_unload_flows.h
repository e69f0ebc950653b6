// The model unload flows. ModelUnloadFlow answers a client's model remove request (61): it
// releases the client's hold of the model on the listed devices (taken out of its model map, parked
// in the master map), settles each release on the device manager's task, starts a
// ModelUnloadSubFlow on each device where its release was the last hold, and answers. A sub-flow
// first queues a
// ModelUnloadBarrierFlow behind the inferences already queued on its device and waits until the
// device's results task reaches it, then, on the device's model task, frees the model's tensors,
// CP index, buffer sets and binding and tells the firmware. ClientDisconnectModelUnloadFlow does
// the same for every model of a client whose connection ended, without barrier and unanswered.
// Settling on the one task where the loads decide too, exactly one of several clients giving up a
// model together unloads it, and never one that a load has taken up meanwhile.
// Threads: the parents' init and run on the creator's thread, begin, wait and finish on the device
// manager's task; a sub-flow's init, run and wait on the device manager's task, its begin and
// finish on the device's model task; the barrier's begin on the device's inference task, its wait
// and finish on the results task; abort from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "proxy/device_manager/master_map.h"
#include "proxy/flows/base_flow.h"

namespace vlt::zeu::proxy::device_manager {
class IDeviceManager;
}  // namespace vlt::zeu::proxy::device_manager

namespace vlt::zeu::proxy::flows {

// Statuses of the unload flows.
inline constexpr int kUnloadNoBinding = 505;   // no binding, or the binding would not go
inline constexpr int kUnloadNotFreed = 506;    // a section tensor or the buffer sets not freed
inline constexpr int kUnloadNotQueued = 701;   // the device manager refused the flow

inline constexpr int32_t kModelUnloadFlowType = 7;
inline constexpr int32_t kModelUnloadSubFlowType = 8;
inline constexpr int32_t kDisconnectUnloadSubFlowType = 19;
inline constexpr int32_t kModelUnloadBarrierFlowType = 26;

// How long an unload waits for a device's sub-flow to end (times the wait scale).
inline constexpr std::chrono::seconds kUnloadSubFlowWait{50};

// Queued like an inference on its device; tells the waiting unload that every inference queued
// before it has been finished. Its promise is fulfilled once: by wait, by an abort (a drain of the
// device's queues) or by a refused submission.
class ModelUnloadBarrierFlow final : public BaseFlow,
                                     public std::enable_shared_from_this<ModelUnloadBarrierFlow> {
 public:
  // `parent_flow` is not kept.
  ModelUnloadBarrierFlow(std::string instance_name,
                         std::shared_ptr<client_manager::IConnectedClient> client,
                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                         std::shared_ptr<device_manager::IDevice> device);

  int init() override;
  // Queues the barrier on its device; a refusal fulfils the promise and gives the device's status.
  int run() override;
  int begin() override;
  int wait() override;
  int finish() override;
  int abort() override;
  // Takes the barrier's latency off the device's load and blocks until the promise is fulfilled.
  int wait_for_completion() override;

  std::optional<double> get_latency() override EXCLUDES(mu_);
  int set_latency(std::optional<double> latency) override EXCLUDES(mu_);
  // Gives the latency the device added at the submission back once, whoever comes first.
  int remove_from_active_load() override EXCLUDES(mu_);

 private:
  void fulfil(FlowState state) EXCLUDES(mu_);

  const logger::LoggerPtr logger_;
  std::promise<FlowState> promise_;
  std::future<FlowState> future_;
  Mutex mu_;
  bool fulfilled_ GUARDED_BY(mu_) = false;
  std::optional<double> latency_ GUARDED_BY(mu_) = 0.0;
  bool in_device_load_ GUARDED_BY(mu_) = false;
};

// One model on one device: the steps both unload sub-flows share (begin's freeing, the promise
// fulfilled once, abort). A sub-flow whose begin never runs is fulfilled by its abort or finish.
class ModelUnloadSubFlowBase : public BaseFlow,
                               public std::enable_shared_from_this<ModelUnloadSubFlowBase> {
 public:
  ModelUnloadSubFlowBase(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                         PayloadPtr payload,
                         std::shared_ptr<client_manager::IConnectedClient> client,
                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                         std::shared_ptr<device_manager::IDevice> device,
                         std::shared_ptr<model::IModel> model, bool disconnect);

  int init() override;
  // 505 no binding or binding not removed, 506 a tensor or the buffer sets not freed, 522 CP
  // index not freed; otherwise success, then the firmware is told (its answer is only logged).
  // After keep_firmware_untold: the same freeing, then failure and 233 instead of the request.
  int begin() override;
  int finish() override;
  // Aborted state, 702 when no status was set; fulfils the promise with FLOW_ABORTED when
  // nothing has. Once begin has started, nothing: begin ends the flow as it would have.
  int abort() override;

  [[nodiscard]] const std::shared_ptr<model::IModel>& get_model() const { return model_; }

 protected:
  // Fulfils the promise unless something did already.
  void fulfil(FlowState state) EXCLUDES(mu_);
  // The device's state refuses the unload: 233, promise FLOW_FAILURE.
  int refuse_inactive_device();
  // The chip cannot be told (its device is out of service): begin frees only what the host
  // booked for the model. Called before the sub-flow is submitted.
  void keep_firmware_untold() EXCLUDES(mu_);
  // Hands the sub-flow to its device's model queue; the status.
  int submit_to_device();
  // Blocks until the promise is fulfilled; the status.
  int wait_for_end();
  // As wait_for_end for at most `bound`. Not ended in time and begin not started: begin will do
  // nothing, failure and 522. Begin already started: its last steps are waited for.
  int wait_for_end(std::chrono::nanoseconds bound) EXCLUDES(mu_);

  const logger::LoggerPtr logger_;

 private:
  int fail(int status);

  const std::shared_ptr<model::IModel> model_;
  const bool disconnect_;
  std::shared_ptr<tensor_manager::ITensorManager> tensor_manager_;
  std::shared_ptr<device_manager::DeviceTensorList> bin_tensors_;
  std::promise<FlowState> promise_;
  std::future<FlowState> future_;
  Mutex mu_;
  bool fulfilled_ GUARDED_BY(mu_) = false;
  bool begin_started_ GUARDED_BY(mu_) = false;
  bool given_up_ GUARDED_BY(mu_) = false;
  bool firmware_untold_ GUARDED_BY(mu_) = false;
};

// The sub-flow of a client's unload request: barrier first, then the device's model queue while
// the device is working (state 4); its parent waits at most kUnloadSubFlowWait.
class ModelUnloadSubFlow final : public ModelUnloadSubFlowBase {
 public:
  ModelUnloadSubFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                     PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                     std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                     std::shared_ptr<device_manager::IDevice> device,
                     std::shared_ptr<model::IModel> model, IFlowFactory* flow_factory);

  // Returns after the barrier has passed; 233 when the device is not working then, the barrier's
  // status when it could not be started.
  int run() override;
  int wait() override;

 private:
  IFlowFactory* const flow_factory_;
};

// The sub-flow of a client's disconnect: straight to the device's model queue while the device is
// working, thermally inactive or not ready; its parent waits for it without limit. On a device in
// any other state (out of service after a chip fault) the chip cannot be told: the sub-flow still
// goes to the model queue, frees what the host booked for the model and ends with 233.
class ClientDisconnectModelUnloadSubFlow final : public ModelUnloadSubFlowBase {
 public:
  ClientDisconnectModelUnloadSubFlow(std::string instance_name,
                                     std::shared_ptr<protocol::proxy_req> request,
                                     PayloadPtr payload,
                                     std::shared_ptr<client_manager::IConnectedClient> client,
                                     std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                     std::shared_ptr<device_manager::IDevice> device,
                                     std::shared_ptr<model::IModel> model);

  int run() override;
  int wait() override;
};

// What both parents share: the client's holds released, a sub-flow per device where a release was
// the last hold, their start on the device manager's task and the wait for them.
class ModelUnloadParentFlow : public BaseFlow {
 public:
  // Aborted state, 702 when no status was set.
  int abort() override;
  [[nodiscard]] uint32_t get_failed_bits() const { return failed_bits_; }

 protected:
  ModelUnloadParentFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                        PayloadPtr payload,
                        std::shared_ptr<client_manager::IConnectedClient> client,
                        std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
                        std::shared_ptr<device_manager::IDevice> device,
                        std::shared_ptr<device_manager::IDeviceManager> device_manager,
                        IFlowFactory* flow_factory, logger::LoggerPtr logger);

  // Settles the release (on the device manager's task) and, when it was the last hold of the
  // model on its device, makes the sub-flow of `type` that unloads it there; false when another
  // hold is left (nothing to do on the device). A sub-flow not made sets the device's failure bit
  // and 523.
  bool settle_and_add_sub_flow(int32_t type, model_map::MasterMap::Release& release,
                               const std::shared_ptr<IFlow>& self);
  // Hands `self` to the device manager's task: 0, or failure and kUnloadNotQueued when refused.
  int submit_to_device_manager(const std::shared_ptr<IFlow>& self);
  // Starts the sub-flows made, or none when some could not be made (failure, 523).
  int start_sub_flows();
  // Waits for every sub-flow; the failure bit of each device whose sub-flow did not succeed.
  void wait_sub_flows();

  const logger::LoggerPtr logger_;
  const std::shared_ptr<device_manager::IDeviceManager> device_manager_;
  IFlowFactory* const flow_factory_;
  std::shared_ptr<model_map::MasterMap> master_;
  // Touched by one thread at a time: the creator's, then the device manager's task.
  uint32_t failed_bits_ = 0;
};

class ModelUnloadFlow final : public ModelUnloadParentFlow,
                              public std::enable_shared_from_this<ModelUnloadFlow> {
 public:
  ModelUnloadFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                  PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                  std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                  std::shared_ptr<DeviceList> devices, std::shared_ptr<model::IModel> model,
                  std::shared_ptr<device_manager::IDeviceManager> device_manager,
                  IFlowFactory* flow_factory);

  int init() override;
  // Releases the client's hold of the model on the listed devices (out of its model map, parked in
  // the master map) and queues the flow; 701 refused.
  int run() override;
  int begin() override;
  // 523 when some device was not unloaded; the device manager's model entry goes when no client
  // holds the model any more.
  int wait() override;
  // Puts every listed device that still holds the model back into the client's model map, then
  // answers.
  int finish() override;

 private:
  const std::shared_ptr<DeviceList> devices_;
  const std::shared_ptr<model::IModel> model_;
  // The client's holds run released, one per device, and the devices the model has left (or that
  // another client holds it on, which the client gave up).
  std::vector<model_map::MasterMap::Release> releases_;
  std::set<std::shared_ptr<device_manager::IDevice>> done_;
};

class ClientDisconnectModelUnloadFlow final
    : public ModelUnloadParentFlow,
      public std::enable_shared_from_this<ClientDisconnectModelUnloadFlow> {
 public:
  ClientDisconnectModelUnloadFlow(std::string instance_name,
                                  std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                                  std::shared_ptr<client_manager::IConnectedClient> client,
                                  std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                  std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                  IFlowFactory* flow_factory);

  int init() override;
  // Releases every hold of the client's model map and queues the flow; 701 refused.
  int run() override;
  // Also releases what entered the client's map since run (an unload that ended meanwhile put its
  // devices back), then settles each release and makes a sub-flow per model and device where it
  // was the last hold.
  int begin() override;
  // Removes the device manager's entry of every model no client holds any more.
  int wait() override;
  int finish() override;

 private:
  void take_client_models();

  // The client's models, each once, and its holds released.
  std::vector<std::shared_ptr<model::IModel>> models_;
  std::vector<model_map::MasterMap::Release> releases_;
};

}  // namespace vlt::zeu::proxy::flows
