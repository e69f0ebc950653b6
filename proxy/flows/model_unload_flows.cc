/*
 * Unloads a model from devices through three layers of flows. A parent flow, either
 * ModelUnloadFlow for a client's request or ClientDisconnectModelUnloadFlow for a client that went
 * away, takes the client's holds from the device manager's master map in run and submits itself to
 * the device manager. In begin it settles each hold and starts one sub-flow per device that still
 * needs the model freed. Each sub-flow queues itself on its device, whose task runs its begin to
 * free the bin tensors, CP index, ios buffers and binding, then tell the firmware; a one-shot
 * promise lets the parent's wait learn the end whichever path produces it. A request unload first
 * pushes a barrier flow onto the device and waits for it, so the freeing is queued only after that
 * wait returns.
 */
#include "proxy/flows/model_unload_flows.h"

#include <oxa/zq_status.h>

#include <algorithm>
#include <utility>

#include "common/concurrent/wait_scale.h"
#include "proxy/client_manager/i_client_model_map.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/device_manager/i_device_manager.h"
#include "proxy/device_manager/master_map.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/tensor_manager/i_tensor_manager.h"

namespace vlt::zeu::proxy::flows {
namespace {

using device_manager::ENDPOINT_STATE;

// Null-tolerant: a missing client yields no map, which makes take_client_models return without
// taking anything.
std::shared_ptr<model_map::IClientModelMap> client_map_of(
    const std::shared_ptr<client_manager::IConnectedClient>& client) {
  return client ? client->get_client_model_map() : nullptr;
}

// 0 stands in for a missing device both in logs and in the failed-device bits built from this id.
uint64_t id_of(const std::shared_ptr<device_manager::IDevice>& device) {
  return device ? device->get_id() : 0;
}

}  // namespace

// ---- Barrier -----------------------------------------------------------------------------------

ModelUnloadBarrierFlow::ModelUnloadBarrierFlow(
    std::string instance_name, std::shared_ptr<client_manager::IConnectedClient> client,
    std::shared_ptr<IFlow> /*parent_flow*/, uint64_t work_id,
    std::shared_ptr<device_manager::IDevice> device)
    : BaseFlow(std::move(instance_name), nullptr, nullptr, std::move(client), nullptr, work_id,
               kModelUnloadBarrierFlowType, std::move(device)),
      logger_(logger::get_logger("ModelUnloadBarrierFlow")),
      future_(promise_.get_future()) {}

// One-shot: the first state passed in is the one the future delivers, and later calls from wait,
// abort or a refused run are ignored. A second set_value on a std::promise would throw.
void ModelUnloadBarrierFlow::fulfil(FlowState state) {
  MutexLock lock(mu_);
  if (!fulfilled_) {
    fulfilled_ = true;
    promise_.set_value(state);
  }
}

// Has no setup of its own and hands back whatever status construction left.
int ModelUnloadBarrierFlow::init() {
  logger_->debug(get_instance_name(), ": modelUnloadBarrierFlow::init");
  return get_status();
}

// Puts the barrier on its device behind the work already queued there. Its future becomes ready
// when the device's task calls its wait, when the barrier is drained by abort, or at once when the
// device refuses it.
int ModelUnloadBarrierFlow::run() {
  logger_->debug(get_instance_name(), ": modelUnloadBarrierFlow::run");
  const auto device = get_device();
  {
    // Counted before the device may already hand the barrier to its tasks.
    MutexLock lock(mu_);
    in_device_load_ = device != nullptr;
  }
  // A null device yields ZQ_ENDPOINT_NOT_FOUND, which is handled exactly like a refusal below.
  const int submitted = device ? device->submit(shared_from_this()) : ZQ_ENDPOINT_NOT_FOUND;
  if (submitted != 0) {
    // Nobody would ever reach it: the unload must not wait for it, nor free what inferences use.
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": barrier refused by the device: ", submitted);
    {
      // A refused barrier was never counted by the device, so the flag is cleared and the later
      // removal in finish, abort or wait_for_completion does not decrement the device's load.
      MutexLock lock(mu_);
      in_device_load_ = false;
    }
    set_status(submitted);
    // Fulfilled as failed so the sub-flow blocked in wait_for_completion is released rather than
    // blocking forever.
    fulfil(FLOW_FAILURE);
  }
  return get_status();
}

// Nothing to do at begin; the barrier only marks a position in the device's queue.
int ModelUnloadBarrierFlow::begin() {
  logger_->debug(get_instance_name(), ": modelUnloadBarrierFlow::begin");
  return get_status();
}

int ModelUnloadBarrierFlow::wait() {
  logger_->debug(get_instance_name(), ": modelUnloadBarrierFlow::wait()");
  // Reached by the device's results step; releases the waiting unload with success.
  fulfil(FLOW_SUCCESS);
  return get_status();
}

// Gives back the load item counted at run; it is a no-op if abort or wait_for_completion already
// gave it back.
int ModelUnloadBarrierFlow::finish() {
  logger_->debug(get_instance_name(), ": modelUnloadBarrierFlow::finish()");
  (void)remove_from_active_load();
  return get_status();
}

int ModelUnloadBarrierFlow::abort() {
  if (mark_aborted()) {
    logger_->debug(get_instance_name(), ": abort is called explicitly");
  }
  // A drained barrier is never reached: the waiting unload goes on and finds the device's state.
  (void)remove_from_active_load();
  // Runs after the load removal, so a caller woken by the future already sees the device's load
  // reduced.
  fulfil(FLOW_ABORTED);
  return get_status();
}

// Called by the sub-flow on its own thread. It gives back the load item before blocking, which
// turns the device side's later finish into a no-op. There is no timeout, so a barrier the device
// neither reaches nor drains keeps the unload waiting.
int ModelUnloadBarrierFlow::wait_for_completion() {
  (void)remove_from_active_load();
  future_.wait();
  logger_->debug(get_instance_name(), ": modelUnloadBarrierFlow::wait_for_completion()");
  return get_status();
}

// Guarded by mu_, the same lock under which remove_from_active_load reads the latency it passes to
// the device.
std::optional<double> ModelUnloadBarrierFlow::get_latency() {
  MutexLock lock(mu_);
  return latency_;
}

int ModelUnloadBarrierFlow::set_latency(std::optional<double> latency) {
  MutexLock lock(mu_);
  latency_ = latency;
  return 0;
}

// Shared by finish, abort and wait_for_completion, whichever comes first. With no latency set, the
// device is given 0.0.
int ModelUnloadBarrierFlow::remove_from_active_load() {
  MutexLock lock(mu_);
  // The device counts one item per submission: a second removal would uncount another's.
  if (in_device_load_ && get_device()) {
    (void)get_device()->remove_from_active_load(latency_.value_or(0.0));
  }
  // Cleared even when there was no device, so every later call is a no-op.
  in_device_load_ = false;
  return 0;
}

// ---- Sub-flows ---------------------------------------------------------------------------------

ModelUnloadSubFlowBase::ModelUnloadSubFlowBase(
    std::string instance_name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent_flow,
    uint64_t work_id, std::shared_ptr<device_manager::IDevice> device,
    std::shared_ptr<model::IModel> model, bool disconnect)
    : BaseFlow(std::move(instance_name), std::move(request), std::move(payload), std::move(client),
               std::move(parent_flow), work_id, kModelUnloadSubFlowType, std::move(device)),
      logger_(logger::get_logger("ModelUnloadSubFlow")),
      model_(std::move(model)),
      disconnect_(disconnect),
      future_(promise_.get_future()) {}

// Same one-shot rule as the barrier: the first end reported is the one wait_for_end wakes on, and
// later ones are dropped.
void ModelUnloadSubFlowBase::fulfil(FlowState state) {
  MutexLock lock(mu_);
  if (!fulfilled_) {
    fulfilled_ = true;
    promise_.set_value(state);
  }
}

// Every failure path of begin ends here, marking the state failed and waking the waiting parent.
// It returns the status so begin can return fail(...) directly.
int ModelUnloadSubFlowBase::fail(int status) {
  set_state(FLOW_FAILURE);
  fulfil(FLOW_FAILURE);
  set_status(status);
  return status;
}

// Resets the status and picks up the device's tensor manager. With no device the manager stays
// null, and begin then fails at the binding lookup before any freeing.
int ModelUnloadSubFlowBase::init() {
  logger_->debug(get_instance_name(), ": init()");
  set_status(0);
  bin_tensors_ = std::make_shared<device_manager::DeviceTensorList>();
  tensor_manager_ = get_device() ? get_device()->get_tensor_manager() : nullptr;
  return 0;
}

// Two cases, decided under mu_. Once begin has set begin_started_, the abort does nothing and
// begin's own end is what gets reported. Before that, the flow is marked aborted and its waiter is
// woken with FLOW_ABORTED.
int ModelUnloadSubFlowBase::abort() {
  {
    // Under the lock begin starts under: either begin sees the abort, or the abort sees begin.
    MutexLock lock(mu_);
    if (begin_started_) {
      // Drained while its device's task runs it: begin frees the model whatever comes, and how
      // it ended is what the parent must hear (told "aborted", it would keep the client's hold
      // of a model no longer on the device).
      logger_->debug(get_instance_name(), ": abort left to the running begin");
      return get_status();
    }
    if (mark_aborted()) {
      logger_->debug(get_instance_name(), ": abort is called explicitly");
    }
  }
  // Drained from the model queue, its begin never runs: the waiting parent must still learn it.
  fulfil(FLOW_ABORTED);
  return get_status();
}

// Ends the flow as unavailable without queuing it, so the parent's wait returns at once with
// ZQ_ENDPOINT_NOT_AVAILABLE.
int ModelUnloadSubFlowBase::refuse_inactive_device() {
  logger_->debug(get_instance_name(), ": flow cannot proceed. device: ", id_of(get_device()),
                 " state inactive");
  fulfil(FLOW_FAILURE);
  set_status(ZQ_ENDPOINT_NOT_AVAILABLE);
  return ZQ_ENDPOINT_NOT_AVAILABLE;
}

// Set in run before submit and read once by begin under the same lock. It makes begin free the
// host-side resources but skip the firmware message and end with ZQ_ENDPOINT_NOT_AVAILABLE.
void ModelUnloadSubFlowBase::keep_firmware_untold() {
  MutexLock lock(mu_);
  firmware_untold_ = true;
}

// The caller must already have checked that the device is non-null; both run methods do so before
// calling this.
int ModelUnloadSubFlowBase::submit_to_device() {
  if (const int submitted = get_device()->submit(shared_from_this()); submitted != 0) {
    // Never queued: nothing would end it.
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": refused by the device: ", submitted);
    fulfil(FLOW_FAILURE);
    set_status(submitted);
    return submitted;
  }
  // Queued: the device's task owns it now, and may already have ended it with its own status.
  return 0;
}

// Unbounded wait, used by the disconnect sub-flow and by the bounded wait once it finds begin
// already running.
int ModelUnloadSubFlowBase::wait_for_end() {
  future_.wait();
  return get_status();
}

// Bounded wait for a request unload. If the bound passes before begin starts, given_up_ makes any
// later begin return at once, so nothing is freed and the parent sees kModelLoadTimedOut. If begin
// has started, the wait goes on until begin's fulfil.
int ModelUnloadSubFlowBase::wait_for_end(std::chrono::nanoseconds bound) {
  if (future_.wait_for(bound) == std::future_status::ready) {
    return get_status();
  }
  bool gave_up = false;
  {
    MutexLock lock(mu_);
    // Checked under the lock that begin sets begin_started_ under, so exactly one of the two
    // happens: either the wait gives up, or begin frees.
    if (!begin_started_) {
      given_up_ = true;
      gave_up = true;
    }
  }
  if (gave_up) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": no end on the device in time");
    set_state(FLOW_FAILURE);
    set_status(kModelLoadTimedOut);
    return kModelLoadTimedOut;
  }
  // The device is freeing the model: its remaining steps are quick and bounded.
  return wait_for_end();
}

// Runs on the device's model task. Resources are freed in a fixed order: bin tensors, CP index,
// ios buffers, binding, then the firmware message. A failure returns at its step, leaving
// everything later still held and the binding in the device's map.
int ModelUnloadSubFlowBase::begin() {
  logger_->debug(get_instance_name(), ": begin");
  bool firmware_untold = false;
  {
    MutexLock lock(mu_);
    // A flow given up by its waiter, or no longer in the working state, frees nothing.
    if (given_up_ || get_state() != FLOW_WORKING) {
      return get_status();
    }
    // From here on, abort and the bounded wait leave the end of the flow to this method.
    begin_started_ = true;
    firmware_untold = firmware_untold_;
  }
  const auto device = get_device();
  const uint32_t model_id = model_ ? model_->get_model_id() : 0;
  // No device or no model means no binding, which ends the flow with kUnloadNoBinding below.
  const auto binding = device && model_ ? device->get_model_device_bind_by_id(model_id)
                                        : std::nullopt;
  if (!binding || !*binding) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": model: ", model_id,
                     " model device binding doesn't exist in the device model map");
    return fail(kUnloadNoBinding);
  }
  // Compared by object address, not by id. A request unload (disconnect_ false) frees whatever
  // object is bound under the id.
  if (disconnect_ && (*binding)->get_model().get() != model_.get()) {
    // The device holds another model object under this id: loaded by another client after the
    // gone client's model had left the device. Not the gone client's to free.
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": model: ", model_id,
                     " the device holds another model under this id; left in place");
    // Counts as success, so the disconnect parent neither sets this device's failed bit nor logs
    // an error for it.
    set_state(FLOW_SUCCESS);
    fulfil(FLOW_SUCCESS);
    return get_status();
  }
  bin_tensors_ = (*binding)->get_bin_tensors();
  // Starts false when there is no tensor manager, so a null manager always reaches the
  // kUnloadNotFreed failure and is never dereferenced further down. A null bin tensor list with a
  // manager counts as freed.
  bool freed = tensor_manager_ != nullptr;
  if (bin_tensors_) {
    // Keeps going after a refused tensor so that every tensor gets its deallocation attempt. For
    // example, with three tensors and the second refused, the first and third are still freed, and
    // the flow fails with kUnloadNotFreed before the CP index is touched.
    for (const auto& tensor : *bin_tensors_) {
      if (!tensor_manager_ || !tensor_manager_->deallocate_tensor(tensor)) {
        OXA_LOG_REPEATED(
            *logger_, logger::kError, get_instance_name(),
            ": failed to deallocate the tensor: ", tensor ? tensor->get_tensor_id() : 0);
        freed = false;
      }
    }
  }
  if (!freed) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": model: ", model_id,
                     " Failed to de-allocated the model bin tensors");
    return fail(kUnloadNotFreed);
  }
  if (disconnect_) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": model: ", model_id,
                     " Successfully de-allocated the model bin tensors");
  } else {
    logger_->debug(get_instance_name(), ": model: ", model_id,
                   " Successfully de-allocated the model bin tensors");
  }
  // The CP index kept in the binding is freed before the ios buffers, and is passed narrowed to 32
  // bits to the firmware message. device is non-null here because a binding was found through it.
  const uint64_t cp_index = (*binding)->get_cp_index();
  if (!device->free_cp_idx(cp_index)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": model: ", model_id,
                     " unable to free the CP index for this model");
    return fail(kModelLoadTimedOut);
  }
  // tensor_manager_ is non-null here, because the freed check above returns on a null manager.
  if (!tensor_manager_->deallocate_ios_buffer(model_)) {
    OXA_LOG_REPEATED(
        *logger_, logger::kError, get_instance_name(), ": model: ", model_id,
        disconnect_ ? " failed to free the ios buffers" : " Failed to free the ios buffers");
    return fail(kUnloadNotFreed);
  }
  if (disconnect_) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": model: ", model_id,
                     " successfully free the ios buffers");
  } else {
    logger_->debug(get_instance_name(), ": model: ", model_id,
                   " successfully free the ios buffers");
  }
  // The binding goes last among the host steps, so any earlier failure leaves it in the device's
  // map.
  if (!device->remove_from_model_device_bind_map(model_id)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": model: ", model_id,
                     " doesn't exist in device model_map");
    return fail(kUnloadNoBinding);
  }
  if (firmware_untold) {
    // The chip keeps its slot; the host's pages, CP index and binding are free again.
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": model: ", model_id,
                     " freed on the host only, the device is out of service");
    return fail(ZQ_ENDPOINT_NOT_AVAILABLE);
  }
  // The parent is woken before the firmware message is sent, so the unload's wait does not depend
  // on the firmware's answer.
  set_state(FLOW_SUCCESS);
  fulfil(FLOW_SUCCESS);
  // The slot is free on the host side whatever the firmware answers; its answer is only logged.
  (void)send_model_unload(model_, static_cast<uint32_t>(cp_index));
  return get_status();
}

// Also runs after begin, in which case begin has already fulfilled and this fulfil is ignored.
int ModelUnloadSubFlowBase::finish() {
  logger_->debug(get_instance_name(), ": finish");
  // A sub-flow that never reached begin (refused, or finished by its parent) ends its wait too.
  fulfil(get_state() == FLOW_SUCCESS ? FLOW_SUCCESS : FLOW_FAILURE);
  return get_status();
}

ModelUnloadSubFlow::ModelUnloadSubFlow(std::string instance_name,
                                       std::shared_ptr<protocol::proxy_req> request,
                                       PayloadPtr payload,
                                       std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                       std::shared_ptr<device_manager::IDevice> device,
                                       std::shared_ptr<model::IModel> model,
                                       IFlowFactory* flow_factory)
    : ModelUnloadSubFlowBase(std::move(instance_name), std::move(request), std::move(payload),
                             std::move(client), std::move(parent_flow), work_id, std::move(device),
                             std::move(model), false),
      flow_factory_(flow_factory) {}

// Request sub-flow: first a barrier through the device, then a check of the device state, then
// queuing of the unload itself.
int ModelUnloadSubFlow::run() {
  logger_->trace(get_instance_name(), ": run()");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  const auto device = get_device();
  if (!device) {
    return refuse_inactive_device();
  }
  std::optional<std::shared_ptr<IFlow>> barrier;
  // Without a factory, or when the factory yields no flow, the barrier is skipped and the unload
  // is queued directly.
  if (flow_factory_ != nullptr) {
    flow_factory_->create(barrier, kModelUnloadBarrierFlowType, nullptr, nullptr, nullptr,
                          client(), shared_from_this(), device, nullptr, nullptr);
  }
  if (barrier && *barrier) {
    IFlow& flow = **barrier;
    // A failed init or run of the barrier finishes the barrier and ends this flow as failed with
    // the barrier's status, before anything is queued.
    set_status(flow.init());
    if (get_status() != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": barrier flow init failed:", flow.get_instance_name());
      (void)flow.finish();
      fulfil(FLOW_FAILURE);
      return get_status();
    }
    logger_->debug(get_instance_name(),
                   ": barrier flow successfully initiated :", flow.get_instance_name());
    set_status(flow.run());
    if (get_status() != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": barrier flow run failed:", flow.get_instance_name());
      (void)flow.finish();
      fulfil(FLOW_FAILURE);
      return get_status();
    }
    logger_->debug(get_instance_name(),
                   ": barrier flow  run successful:", flow.get_instance_name());
    (void)flow.wait_for_completion();
  }
  // Checked after the barrier's wait, which may have been long: a device that stopped working in
  // the meantime refuses the unload.
  if (device->get_device_state() != device_manager::ENDPOINT_STATE_WORKING) {
    return refuse_inactive_device();
  }
  return submit_to_device();
}

int ModelUnloadSubFlow::wait() {
  logger_->debug(get_instance_name(), ": wait");
  // Bounded by kUnloadSubFlowWait scaled through concurrent::scaled_wait. A timed-out flow that
  // begin has not yet reached frees nothing.
  return wait_for_end(concurrent::scaled_wait(kUnloadSubFlowWait));
}

ClientDisconnectModelUnloadSubFlow::ClientDisconnectModelUnloadSubFlow(
    std::string instance_name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent_flow,
    uint64_t work_id, std::shared_ptr<device_manager::IDevice> device,
    std::shared_ptr<model::IModel> model)
    : ModelUnloadSubFlowBase(std::move(instance_name), std::move(request), std::move(payload),
                             std::move(client), std::move(parent_flow), work_id, std::move(device),
                             std::move(model), true) {}

// Disconnect sub-flow: there is no barrier, and the flow is queued even on a device outside the
// three listed states, which is then only told to skip the firmware message.
int ClientDisconnectModelUnloadSubFlow::run() {
  logger_->trace(get_instance_name(), ": run()");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  const auto device = get_device();
  if (!device) {
    return refuse_inactive_device();
  }
  // WORKING, THERMAL_INACTIVE and NOT_READY still get the firmware message; every other state gets
  // host-only freeing.
  const ENDPOINT_STATE state = device->get_device_state();
  if (state != device_manager::ENDPOINT_STATE_WORKING &&
      state != device_manager::ENDPOINT_STATE_THERMAL_INACTIVE &&
      state != device_manager::ENDPOINT_STATE_NOT_READY) {
    // Nobody else will free what the host booked for this client's model on that device.
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": device: ", device->get_id(),
                     " state ", static_cast<int>(state),
                     ": the firmware is not told of the unload");
    keep_firmware_untold();
  }
  return submit_to_device();
}

int ClientDisconnectModelUnloadSubFlow::wait() {
  logger_->debug(get_instance_name(), ": wait");
  // No bound here, unlike the request sub-flow, so the disconnect waits until begin or a drain
  // ends the flow.
  return wait_for_end();
}

// ---- Parents -----------------------------------------------------------------------------------

ModelUnloadParentFlow::ModelUnloadParentFlow(
    std::string instance_name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent_flow,
    uint64_t work_id, int32_t work_type, std::shared_ptr<device_manager::IDevice> device,
    std::shared_ptr<device_manager::IDeviceManager> device_manager, IFlowFactory* flow_factory,
    logger::LoggerPtr logger)
    : BaseFlow(std::move(instance_name), std::move(request), std::move(payload), std::move(client),
               std::move(parent_flow), work_id, work_type, std::move(device)),
      logger_(std::move(logger)),
      device_manager_(std::move(device_manager)),
      flow_factory_(flow_factory) {}

// On acceptance, the device manager's task calls the remaining steps later, and this returns 0 at
// once. A refusal, or a missing device manager, fails the flow with kUnloadNotQueued.
int ModelUnloadParentFlow::submit_to_device_manager(const std::shared_ptr<IFlow>& self) {
  if (!device_manager_ || !device_manager_->submit_flow(self)) {
    set_state(FLOW_FAILURE);
    set_status(kUnloadNotQueued);
    return get_status();
  }
  logger_->debug(get_instance_name(), ": flow submitted to device");
  // The device manager's task owns the remaining steps from here: a status its begin sets
  // meanwhile must not make this task finish the flow a second time.
  return 0;
}

// Only marks the flow aborted; sub-flows already started are not aborted here and are still
// awaited by wait.
int ModelUnloadParentFlow::abort() {
  if (mark_aborted()) {
    logger_->debug(get_instance_name(), ": abort is called explicitly");
  }
  return get_status();
}

// The return value tells the caller whether the hold stays in play. It is false for a null device
// or a refused settle (another client still has the model there), and true when a sub-flow was
// made or its creation failed. A creation failure records the device's bit and
// kSubflowsPartlyFailed, so start_sub_flows fails the whole unload.
bool ModelUnloadParentFlow::settle_and_add_sub_flow(int32_t type,
                                                    model_map::MasterMap::Release& release,
                                                    const std::shared_ptr<IFlow>& self) {
  const auto& model = release.model();
  const auto& device = release.device();
  const uint32_t model_id = model ? model->get_model_id() : 0;
  if (!device) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": null device received for model: ", model_id);
    return false;
  }
  if (!release.settle()) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                     ": not creating model unload subflow for device_id: ", device->get_id(),
                     " as some other client has also loaded the model: ", model_id,
                     " on the device");
    return false;
  }
  logger_->debug(get_instance_name(), ": device_id: ", device->get_id(),
                 " state: ", static_cast<int>(device->get_device_state()),
                 " payload size: ", get_payload_size());
  std::optional<std::shared_ptr<IFlow>> flow;
  if (flow_factory_ != nullptr) {
    flow_factory_->create(flow, type, get_request(), payload(), nullptr, client(), self, device,
                          model, nullptr);
  }
  if (!flow || !*flow) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                     ": couldn't create subflow for device: ", device->get_id());
    failed_bits_ |= epid_bit(device->get_id());
    set_status(kSubflowsPartlyFailed);
    return true;
  }
  subflows()->push_back(*flow);
  return true;
}

// All or nothing on creation: any bit already set drops every sub-flow unstarted. Otherwise each
// sub-flow is initialised and run, and one that fails is finished at once (waking its waiter), has
// its device's bit set, and the loop moves on. For example, with devices 2 and 5 and 5's run
// refused, 2 is queued, 5 is finished, and 5's bit is set.
int ModelUnloadParentFlow::start_sub_flows() {
  if (failed_bits_ != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     subflows()->empty() ? ": no subflows are created. failed_epids: "
                                         : ": some subflows are not created. failed_epids: ",
                     failed_bits_);
    // The sub-flows made are never started, and each holds this flow: kept, the pair (and the
    // client and model they hold) would never be released.
    subflows()->clear();
    set_state(FLOW_FAILURE);
    set_status(kSubflowsPartlyFailed);
    return get_status();
  }
  for (const auto& flow : *subflows()) {
    const uint64_t device_id = id_of(flow->get_device());
    set_status(flow->init());
    if (get_status() != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": subflow init failed for device: ", device_id);
    } else {
      set_status(flow->run());
      if (get_status() != 0) {
        OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                         ": flow couldn't be submitted to device: ", device_id);
      }
    }
    // A single check covers both a failed init and a failed run.
    if (get_status() != 0) {
      (void)flow->finish();
      failed_bits_ |= epid_bit(device_id);
      set_status(kSubflowsPartlyFailed);
      continue;
    }
    logger_->debug(get_instance_name(), ": successfully submitted subflow to device: ", device_id);
  }
  return get_status();
}

// Waits on each sub-flow in turn, then judges it by state, not status, so a flow that was given
// up, aborted or failed sets its device's bit.
void ModelUnloadParentFlow::wait_sub_flows() {
  for (const auto& flow : *subflows()) {
    (void)flow->wait();
  }
  logger_->debug(get_instance_name(), ": wait of all flows are complete");
  for (const auto& flow : *subflows()) {
    if (flow->get_state() != FLOW_SUCCESS) {
      failed_bits_ |= epid_bit(id_of(flow->get_device()));
    }
  }
}

// A missing device list becomes an empty one, so run releases nothing and begin has nothing to
// settle.
ModelUnloadFlow::ModelUnloadFlow(std::string instance_name,
                                 std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                                 std::shared_ptr<client_manager::IConnectedClient> client,
                                 std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                 std::shared_ptr<DeviceList> devices,
                                 std::shared_ptr<model::IModel> model,
                                 std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                 IFlowFactory* flow_factory)
    : ModelUnloadParentFlow(std::move(instance_name), std::move(request), std::move(payload),
                            std::move(client), std::move(parent_flow), work_id,
                            kModelUnloadFlowType, nullptr, std::move(device_manager), flow_factory,
                            logger::get_logger("ModelUnloadFlow")),
      devices_(devices ? std::move(devices) : std::make_shared<DeviceList>()),
      model_(std::move(model)) {}

int ModelUnloadFlow::init() {
  logger_->debug(get_instance_name(), ": init");
  set_status(0);
  return 0;
}

int ModelUnloadFlow::run() {
  logger_->debug(get_instance_name(), ": run");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  // The client's inferences no longer find the model on these devices from here on; the holds
  // still count for every other client's load and unload until begin settles them.
  master_ = device_manager_ ? device_manager_->get_master_map() : nullptr;
  // Each device's hold is released now; a device the master map returns nothing for is skipped and
  // never gets a sub-flow. The releases are kept until finish decides which ones to restore.
  if (master_ && model_) {
    for (const auto& device : *devices_) {
      auto release = master_->release(client(), model_, device);
      if (!release) {
        continue;
      }
      releases_.push_back(std::move(*release));
      logger_->debug(get_instance_name(), ": removed  device_id: ", id_of(device),
                     " from loaded_device_set");
    }
  }
  return submit_to_device_manager(shared_from_this());
}

// Runs on the device manager's task after run has queued the flow.
int ModelUnloadFlow::begin() {
  logger_->trace(get_instance_name(), ": begin");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  for (auto& release : releases_) {
    if (!settle_and_add_sub_flow(kModelUnloadSubFlowType, release, shared_from_this())) {
      // Devices with no sub-flow to run (a null device, or the model still held by another client)
      // count as done, so finish does not restore this client's hold there.
      done_.insert(release.device());
    }
  }
  // With nothing settled and nothing failed there is nothing to start, and the status stays as run
  // left it.
  if (subflows()->empty() && failed_bits_ == 0) {
    return get_status();
  }
  return start_sub_flows();
}

int ModelUnloadFlow::wait() {
  logger_->debug(get_instance_name(), ": wait");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  wait_sub_flows();
  for (const auto& flow : *subflows()) {
    const auto device = flow->get_device();
    // Only devices whose sub-flow succeeded join done_; the others get the client's hold back at
    // finish.
    if (flow->get_state() == FLOW_SUCCESS) {
      done_.insert(device);
      OXA_LOG_REPEATED(*logger_, logger::kInfo, flow->get_instance_name(), " model unload for ",
                       model_->get_model_name(), "(crc: ", model_->get_model_id(),
                       ")successful on device: ", id_of(device));
    }
  }
  // The device manager's model entry goes only when no device failed and the master map shows no
  // hold of the model left.
  if (failed_bits_ != 0) {
    set_status(kSubflowsPartlyFailed);
  } else if (master_ && !master_->is_model_loaded(model_)) {
    (void)device_manager_->remove_from_model_map(model_->get_model_id());
    logger_->debug(get_instance_name(),
                   ": removed entry from device manager model map crc:", model_->get_model_id());
  }
  // Clearing drops the sub-flows, each of which was given this flow as its parent.
  subflows()->clear();
  return get_status();
}

int ModelUnloadFlow::finish() {
  logger_->debug(get_instance_name(), ": finish");
  // The client keeps its hold of a model that failed to leave a device (or was never settled),
  // so that it can unload it again and its disconnect frees it.
  for (auto& release : releases_) {
    // For example, with releases for devices 1 and 2 where only device 1's sub-flow succeeded,
    // device 2's hold is restored.
    if (done_.count(release.device()) == 0) {
      release.restore();
    }
  }
  releases_.clear();
  const int status = get_status();
  // The response carries the final status, such as 0 or kSubflowsPartlyFailed, and is sent only
  // when a client is attached.
  if (client()) {
    (void)send_response(status, nullptr);
  }
  return status;
}

ClientDisconnectModelUnloadFlow::ClientDisconnectModelUnloadFlow(
    std::string instance_name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent_flow,
    uint64_t work_id, std::shared_ptr<device_manager::IDeviceManager> device_manager,
    IFlowFactory* flow_factory)
    : ModelUnloadParentFlow(std::move(instance_name), std::move(request), std::move(payload),
                            std::move(client), std::move(parent_flow), work_id, 18, nullptr,
                            std::move(device_manager), flow_factory,
                            logger::get_logger("ClientDisconnectModelUnloadFlow")) {
  logger_->trace(get_instance_name(), ": constructor called");
}

int ClientDisconnectModelUnloadFlow::init() {
  logger_->debug("instance name={} init", get_instance_name());
  set_status(0);
  return 0;
}

// Moves the client's holds into releases_. Models held on no device are dropped from the client
// map directly; the others are released device by device. models_ keeps each model once for wait's
// cleanup.
void ClientDisconnectModelUnloadFlow::take_client_models() {
  const auto map = client_map_of(client());
  // Needs both the client's map and the master map, which run and begin set before calling this.
  if (!map || !master_) {
    return;
  }
  for (const auto& model : map->get_models()) {
    const auto devices = map->get_devices(model);
    const uint32_t model_id = model ? model->get_model_id() : 0;
    logger_->debug("remove_devices_from_client_map, instance: ", get_instance_name(),
                   ": model_id: ", model_id, " device_list_size: ", devices ? devices->size() : 0);
    if (std::find(models_.begin(), models_.end(), model) == models_.end()) {
      models_.push_back(model);
    }
    if (!devices || devices->empty()) {
      map->remove(model);  // held on no device: nothing to unload
      continue;
    }
    for (const auto& device : *devices) {
      if (auto release = master_->release(client(), model, device)) {
        releases_.push_back(std::move(*release));
      }
    }
  }
}

int ClientDisconnectModelUnloadFlow::run() {
  logger_->debug(get_instance_name(), ": run");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  master_ = device_manager_ ? device_manager_->get_master_map() : nullptr;
  take_client_models();
  return submit_to_device_manager(shared_from_this());
}

int ClientDisconnectModelUnloadFlow::begin() {
  logger_->trace(get_instance_name(), ": begin");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  // Taken again on the device manager's task, so holds the client map shows by then are released
  // as well.
  take_client_models();
  for (auto& release : releases_) {
    // Ids are shared between clients: another client may hold the model's id on the device, as
    // another object loaded after this client's had left; settling counts every hold of the id.
    (void)settle_and_add_sub_flow(kDisconnectUnloadSubFlowType, release, shared_from_this());
  }
  if (subflows()->empty() && failed_bits_ == 0) {
    return get_status();
  }
  return start_sub_flows();
}

int ClientDisconnectModelUnloadFlow::wait() {
  logger_->trace(get_instance_name(), ": wait");
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  wait_sub_flows();
  for (const auto& flow : *subflows()) {
    const uint64_t device_id = id_of(flow->get_device());
    if (flow->get_state() == FLOW_SUCCESS) {
      OXA_LOG_REPEATED(*logger_, logger::kInfo, flow->get_instance_name(),
                       " model unload successful on device: ", device_id);
    } else {
      OXA_LOG_REPEATED(*logger_, logger::kError, flow->get_instance_name(),
                       " model unload failed on device: ", device_id,
                       " status: ", flow->get_status());
    }
  }
  for (const auto& model : models_) {
    // The device manager's entry goes with the last client, whatever the devices answered; but
    // only the entry of this very object, and only when no client holds the id (another object
    // registered under it since belongs to the client that loaded it).
    const uint32_t model_id = model ? model->get_model_id() : 0;
    const auto registered = model ? device_manager_->get_model_by_id(model_id) : std::nullopt;
    // Identity check: a different object registered under the same id is left alone.
    const bool same_object = registered && *registered && registered->get() == model.get();
    if (same_object && master_ && !master_->is_model_loaded(model) &&
        !master_->is_model_id_loaded(model_id)) {
      (void)device_manager_->remove_from_model_map(model->get_model_id());
      OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(),
                       ": removed entry from device manager model map crc:", model->get_model_id());
    }
  }
  // The releases are dropped without being restored, unlike in the request flow's finish.
  subflows()->clear();
  models_.clear();
  releases_.clear();
  return get_status();
}

// Sends no response, unlike the request flow; returns the status as wait left it.
int ClientDisconnectModelUnloadFlow::finish() {
  logger_->debug(get_instance_name(), ": finish");
  return get_status();
}

}  // namespace vlt::zeu::proxy::flows
