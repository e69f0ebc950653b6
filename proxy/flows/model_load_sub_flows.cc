/*
 * Loads one model onto one device as a sub-flow of a model load, with a shared base for the vision
 * and LLM variants. run queues the sub-flow on its device. The device's task then calls begin,
 * which allocates section tensors, writes the sections, checks integrity, allocates IO buffers
 * (vision only), takes a CP index, writes the model context and inserts a model-device binding.
 * begin reports to the parent through a promise that is set at most once, and the parent reads it
 * through wait: bounded for vision, unbounded for LLM. finish keeps the work or undoes it, then
 * marks the sub-flow ended so wait_until_ended can hold a rollback until started device work is
 * done. mu_ guards those flags, the CP index and the model pointer.
 */
#include "proxy/flows/model_load_sub_flows.h"

#include <fmt/format.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "client_lib/model/llm_params.h"
#include "common/concurrent/wait_scale.h"
#include "proxy/model/i_model.h"
#include "proxy/model/i_model_bin.h"
#include "proxy/model/model_context.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/tensor_manager/i_tensor_manager.h"

namespace vlt::zeu::proxy::flows {
namespace {
// The page size by which llm_dummy_tensor_place rounds up past the section.
constexpr uint64_t kDevicePage = 4096;

// The scratch address of the model's parameter record. Every LLM file carries it, though only the
// v2 model object answers it: the dummy tensor of a v1 load reaches up to it all the same.
uint64_t record_scratch_address(const model::IModel& model) {
  // Without a metadata context this yields 0, which leaves llm_dummy_tensor_place to decide
  // whether any room remains.
  const auto context = model.get_proxy_model_metadata_ptr();
  return context ? context->read<uint64_t>(offsetof(client_lib::model::llm_params_t, scratch_addr))
                 : 0;
}
}  // namespace

// The dummy tensor starts on the page after the one holding the section's end, and runs to
// kLlmDummyTail past the scratch address. For a 5000-byte section, 5000 / 4096 = 1, so address =
// kLlmModelAddress + 2 × 4096.
std::optional<DummyTensorPlace> llm_dummy_tensor_place(uint64_t section_size,
                                                       uint64_t scratch_address) {
  const uint64_t address = kLlmModelAddress + (section_size / kDevicePage + 1) * kDevicePage;
  const uint64_t end = scratch_address + kLlmDummyTail;
  // A scratch address from the model file that leaves no room would wrap the size around.
  if (scratch_address < kLlmModelAddress || end < scratch_address ||
      end - kLlmModelAddress <= section_size) {
    return std::nullopt;
  }
  // The size is measured from the section's end, not from `address`. For example, with scratch =
  // kLlmModelAddress + 0x10000 and a 5000-byte section, size = 0x10000 + kLlmDummyTail − 5000.
  return DummyTensorPlace{address, end - kLlmModelAddress - section_size};
}

// llm_ is fixed here from the model's type and picks the logger name, the tensor placement, how
// sections are written, whether IO buffers are made and which context is written. A null model
// counts as vision.
ModelLoadSubFlowBase::ModelLoadSubFlowBase(
    std::string instance_name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent_flow,
    uint64_t work_id, int32_t work_type, std::shared_ptr<device_manager::IDevice> device,
    std::shared_ptr<model::IModel> model, RegisteredModelLookup registered)
    : BaseFlow(std::move(instance_name), std::move(request), std::move(payload), std::move(client),
               std::move(parent_flow), work_id, work_type, std::move(device)),
      llm_(model && model::is_llm_type(model->get_model_type())),
      logger_(logger::get_logger(llm_ ? "LLMModelLoadSubFlow" : "ModelLoadSubFlow")),
      registered_(std::move(registered)),
      future_(promise_.get_future()),
      model_(std::move(model)) {}

ModelLoadSubFlowBase::~ModelLoadSubFlowBase() = default;

// Keeps set_value from being called twice, which std::promise would reject. The first outcome
// wins, and only a first FLOW_SUCCESS sets reported_success_, which finish reads to decide whether
// the work must stay.
bool ModelLoadSubFlowBase::fulfil(FlowState state) {
  MutexLock lock(mu_);
  if (fulfilled_) {
    return false;
  }
  fulfilled_ = true;
  reported_success_ = state == FLOW_SUCCESS;
  promise_.set_value(state);
  return true;
}

// The promise may already hold abort's outcome; the status set here is still what the caller gets
// back.
int ModelLoadSubFlowBase::fail(int status) {
  set_state(FLOW_FAILURE);
  (void)fulfil(FLOW_FAILURE);
  set_status(status);
  return status;
}

// Wakes every thread blocked in wait_until_ended; called as finish's last step, after any undo.
void ModelLoadSubFlowBase::mark_ended() {
  MutexLock lock(mu_);
  ended_ = true;
  ended_cv_.signal_all();
}

// Returns once finish has ended the sub-flow, or once abort ran before begin started, since no
// begin or finish will then run to end it.
void ModelLoadSubFlowBase::wait_until_ended() {
  MutexLock lock(mu_);
  while (!ended_) {
    ended_cv_.wait();
  }
}

// Covers only the first min(bins, tensors) tensors, so an LLM load's dummy tensor, which is pushed
// after the sections, is left out.
std::string ModelLoadSubFlowBase::sections_span(const model::IModel* model) const {
  uint64_t first = std::numeric_limits<uint64_t>::max();
  uint64_t end = 0;
  const auto bins = model != nullptr ? model->get_model_bins() : nullptr;
  const std::size_t sections =
      bins && bin_tensors_ ? std::min(bins->size(), bin_tensors_->size()) : 0;
  for (std::size_t i = 0; i < sections; ++i) {
    if (const auto& tensor = (*bin_tensors_)[i]) {
      first = std::min(first, tensor->get_address());
      end = std::max(end, tensor->get_address() + tensor->get_size());
    }
  }
  // end stays 0 when no tensor was counted. For example, tensors at 0x1000 of size 0x800 and at
  // 0x3000 of size 0x100 give "0x1000-0x3100".
  return end == 0 ? std::string("none") : fmt::format("{:#x}-{:#x}", first, end);
}

uint64_t ModelLoadSubFlowBase::get_cp_index() {
  MutexLock lock(mu_);
  return cp_index_;
}

// Taken under mu_ because begin may swap model_ for the registered object while other threads read
// it.
std::shared_ptr<model::IModel> ModelLoadSubFlowBase::get_model() {
  MutexLock lock(mu_);
  return model_;
}

// A fresh, empty tensor list per init; the tensor manager is cached here for fetch, undo and the
// IO buffers.
int ModelLoadSubFlowBase::init() {
  bin_tensors_ = std::make_shared<device_manager::DeviceTensorList>();
  tensor_manager_ = get_device() ? get_device()->get_tensor_manager() : nullptr;
  set_status(0);
  return 0;
}

// The abort also fulfils the promise, so a parent blocked in wait wakes even if the sub-flow never
// runs.
int ModelLoadSubFlowBase::abort() {
  if (mark_aborted()) {
    logger_->debug(get_instance_name(), ": abort is called explicitly");
  }
  (void)fulfil(FLOW_ABORTED);
  {
    MutexLock lock(mu_);
    // Set under the same lock that begin uses to set begin_started_, so exactly one of abort and
    // finish marks the sub-flow ended.
    if (!begin_started_) {
      // Taken from a queue (or never queued): no begin will run for it.
      ended_ = true;
      ended_cv_.signal_all();
    }
  }
  return get_status();
}

// Returns 0 after a successful submit, even if the device's task has already run and failed the
// sub-flow.
int ModelLoadSubFlowBase::run() {
  // Deviation: ": run", ": begin" and ": finish" at debug, not info: a load served writes one
  // line at info, the one that names the model, the chip and where it landed (finish).
  logger_->debug(get_instance_name(), ": run");
  // An aborted or timed-out sub-flow fulfils with its current state so the parent's wait does not
  // stay blocked.
  if (get_state() != FLOW_WORKING) {
    (void)fulfil(get_state());
    logger_->debug(get_instance_name(), ": flow cannot proceed");
    return get_status();
  }
  const auto device = get_device();
  if (!device || device->get_device_state() != device_manager::ENDPOINT_STATE_WORKING) {
    return fail(ZQ_ENDPOINT_NOT_AVAILABLE);
  }
  // The device holds this shared pointer in its queue until its model task runs begin and finish.
  const int submitted = device->submit(shared_from_this());
  if (submitted != 0) {
    return fail(submitted);
  }
  logger_->debug(get_instance_name(), ": flow submitted to device: ", device->get_id());
  // Queued: the device's task owns it now, and may already have failed and finished it. Its status
  // is no reason for the parent to finish it a second time.
  return 0;
}

// Allocates one tensor per model bin, then (LLM only) one dummy tensor, all into bin_tensors_.
int ModelLoadSubFlowBase::fetch_bin_tensors() {
  const auto bins = get_model()->get_model_bins();
  const std::size_t needed = bins ? bins->size() : 0;
  bool ok = tensor_manager_ != nullptr;
  for (std::size_t i = 0; ok && i < needed; ++i) {
    const auto& bin = (*bins)[i];
    std::optional<std::shared_ptr<tensor_manager::ITensor>> tensor;
    // LLM sections are placed at the fixed kLlmModelAddress with the size from the bin's metadata;
    // vision sections go wherever the tensor manager puts a buffer of the data's size.
    if (llm_) {
      const auto meta = bin ? bin->get_bin_meta() : nullptr;
      if (meta) {
        tensor = tensor_manager_->allocate_tensor_at_address(meta->size, kLlmModelAddress);
      }
    } else {
      const auto data = bin ? bin->get_data() : nullptr;
      const uint64_t size = data ? data->size() : 0;
      logger_->trace("i: ", i, ", fetched bin size: ", size);
      if (size > 0) {
        tensor = tensor_manager_->allocate_tensor(size);
      }
    }
    // Tensors allocated before the failure stay in bin_tensors_, where undo frees them.
    if (!tensor) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": number of tensors: ", bin_tensors_->size(),
                       " number of bins required: ", needed);
      ok = false;
      break;
    }
    bin_tensors_->push_back(*tensor);
  }
  // The dummy is placed after the first bin's section, using the scratch address from the model's
  // parameter record.
  if (ok && llm_) {
    const auto& bin = needed > 0 ? (*bins)[0] : nullptr;
    const auto meta = bin ? bin->get_bin_meta() : nullptr;
    const auto place =
        meta ? llm_dummy_tensor_place(meta->size, record_scratch_address(*get_model()))
             : std::nullopt;
    auto dummy = place ? tensor_manager_->allocate_tensor_at_address(place->size, place->address)
                       : std::nullopt;
    if (!dummy) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "could not allocate dummy tensor");
      ok = false;
    } else {
      bin_tensors_->push_back(*dummy);
    }
  }
  if (!ok) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": couldn't fetch tensors for model load");
    return kTensorsNotObtained;
  }
  logger_->debug("Successfully allocated the bin tensors ", needed);
  logger_->debug(get_instance_name(), ": fetched bin tensors for model load");
  return 0;
}

// Pairs bin i with tensor i and stops at the first failure. An LLM bin is written as a whole
// object, while a vision bin must carry non-empty data bytes.
int ModelLoadSubFlowBase::write_bins() {
  const auto device = get_device();
  const auto bins = get_model()->get_model_bins();
  const std::size_t count = bins ? bins->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& bin = (*bins)[i];
    const auto data = bin ? bin->get_data() : nullptr;
    // An LLM bin needs only to exist, since its bytes are written by the device from the bin
    // object.
    if (!bin || (!llm_ && (!data || data->empty()))) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": model bin is empty");
      return ZQ_TENSOR_WRITE_FAILURE;
    }
    const auto& tensor = i < bin_tensors_->size() ? (*bin_tensors_)[i] : nullptr;
    if (!tensor) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": tensor is empty");
      return ZQ_TENSOR_WRITE_FAILURE;
    }
    logger_->debug(get_instance_name(), ": writing bin: ", i);
    const int written = llm_ ? device->write_model_bin_to_tensor(tensor, bin, nullptr)
                             : device->write_to_tensor(tensor, data, nullptr);
    if (written != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": write failed at bin:", i);
      return ZQ_TENSOR_WRITE_FAILURE;
    }
  }
  logger_->debug(get_instance_name(), ": writing model bins to device completed");
  return 0;
}

// Runs on the device's model task. Each failing step calls fail, which fulfils the promise; what
// was obtained so far is freed later by finish through undo.
int ModelLoadSubFlowBase::begin() {
  logger_->debug(get_instance_name(), ": begin");
  {
    MutexLock lock(mu_);
    // Checked under mu_ against abort: a sub-flow aborted, timed out or already failed does no
    // device work.
    if (get_state() != FLOW_WORKING) {
      return get_status();
    }
    begin_started_ = true;
  }
  const auto device = get_device();
  std::shared_ptr<model::IModel> model = get_model();
  if (!device || !model || !bin_tensors_) {
    return fail(ZQ_MODEL_LOAD_FAILURE);
  }
  const uint32_t model_id = model->get_model_id();
  // A binding already present means another load put the model here. This success inserts nothing,
  // so undo will not remove that binding.
  if (device->get_model_device_bind_by_id(model_id)) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                     ": model with crc: ", model_id,
                     " already loaded on this device, id: ", device->get_id());
    set_state(FLOW_SUCCESS);
    (void)fulfil(FLOW_SUCCESS);
    return get_status();
  }
  if (const int fetched = fetch_bin_tensors(); fetched != 0) {
    return fail(fetched);
  }
  if (write_bins() != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": writing bins to device failed");
    return fail(ZQ_TENSOR_WRITE_FAILURE);
  }
  if (!check_model_integrity(model, bin_tensors_, device)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": model bin integrity check failed");
    return fail(kModelIntegrityFailed);
  }
  logger_->debug(get_instance_name(), ": model bin integrity check passed");
  // Only vision models get IO buffers; ios_allocated_ tells undo whether to free them.
  if (!llm_) {
    if (!tensor_manager_->allocate_ios_buffer(model)) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": failed to allocate IOS buffer");
      return fail(kTensorsNotObtained);
    }
    ios_allocated_ = true;
    logger_->debug("IOS buffer allocation successful");
  }
  // Stored under mu_ because finish and get_cp_index read it from other threads.
  const auto cp_index = device->alloc_cp_idx();
  if (!cp_index) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": failed to get the CP index");
    return fail(kNoCpIndex);
  }
  {
    MutexLock lock(mu_);
    cp_index_ = *cp_index;
  }
  logger_->debug(get_instance_name(), ": successfully got the CP index");
  // An LLM writes the context built from its parameter record; a vision load writes a fresh, empty
  // one.
  auto context =
      llm_ ? model->get_proxy_model_metadata_ptr() : std::make_shared<model::model_context>();
  set_status(
      device->prepare_and_write_model_context(context, *cp_index, model, bin_tensors_, nullptr));
  if (get_status() != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": failed to write model context");
    return fail(get_status());
  }
  logger_->debug(get_instance_name(), ": successfully wrote the model context");
  model_id_ = model->get_model_id();
  // Switches to the object the device manager already registered under this id, so the binding
  // refers to the same model the clients share.
  if (registered_) {
    if (auto held = registered_(model_id_); held && *held) {
      model = *held;
      MutexLock lock(mu_);
      model_ = model;
    }
  }
  logger_->debug(get_instance_name(), ": successfully inserted the model in the model map");
  auto binding = std::make_shared<model::ModelDeviceBinding>(model, device, bin_tensors_,
                                                             tensor_manager_, context, *cp_index);
  // A duplicate id in the device's map fails here; binding_inserted_ stays false, so undo removes
  // no other load's binding.
  if (!device->insert_in_model_device_bind_map(model_id_, binding)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": failed to add the model device binding");
    return fail(kBindingNotAdded);
  }
  binding_inserted_ = true;
  set_state(FLOW_SUCCESS);
  (void)fulfil(get_state() == FLOW_SUCCESS ? FLOW_SUCCESS : get_state());
  logger_->debug(get_instance_name(), ": flow completed successfully");
  return get_status();
}

// Frees, in turn, the tensors, this sub-flow's IO buffers, the binding it inserted and its CP
// index, and clears each record of what it holds.
void ModelLoadSubFlowBase::undo() {
  const auto device = get_device();
  const auto model = get_model();
  if (bin_tensors_) {
    for (const auto& tensor : *bin_tensors_) {
      if (tensor_manager_) {
        (void)tensor_manager_->deallocate_tensor(tensor);
      }
    }
    bin_tensors_->clear();
  }
  // Only when this sub-flow allocated them, so a model loaded earlier keeps its buffers.
  if (ios_allocated_ && tensor_manager_ && model) {
    (void)tensor_manager_->deallocate_ios_buffer(model);
    ios_allocated_ = false;
  }
  // Only a binding of this sub-flow's own is removed: another load's stays.
  if (binding_inserted_ && device && !device->remove_from_model_device_bind_map(model_id_)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": failed to remove the model bindings for ",
                     model ? model->get_model_name() : "", " on ", device->get_name());
  }
  binding_inserted_ = false;
  MutexLock lock(mu_);
  // The CP index is freed under mu_ and reset, so a later get_cp_index sees that none is held.
  if (cp_index_ != kNoCpIndexHeld && device) {
    (void)device->free_cp_idx(cp_index_);
  }
  cp_index_ = kNoCpIndexHeld;
}

// The finished_ flag, set under mu_, makes a second call return without undoing anything twice.
// Success that was reported to the parent is kept even if the device went inactive.
int ModelLoadSubFlowBase::finish() {
  logger_->debug(get_instance_name(), ": finish");
  const auto device = get_device();
  bool reported_success = false;
  uint64_t cp_index = kNoCpIndexHeld;
  {
    MutexLock lock(mu_);
    // Its undo frees what begin obtained: a second run would free it again.
    if (finished_) {
      // A repeat call only maps the first call's outcome: nonzero status becomes
      // ZQ_MODEL_LOAD_FAILURE.
      return get_status() != 0 ? ZQ_MODEL_LOAD_FAILURE : 0;
    }
    finished_ = true;
    reported_success = reported_success_;
    cp_index = cp_index_;
  }
  const FlowState state = get_state();
  if (state == FLOW_SUCCESS) {
    const device_manager::ENDPOINT_STATE device_state =
        device ? device->get_device_state() : device_manager::ENDPOINT_STATE_NOT_READY;
    // THERMAL_LEVEL_3 still counts as active, so that success stands.
    if (device_state != device_manager::ENDPOINT_STATE_WORKING &&
        device_state != device_manager::ENDPOINT_STATE_THERMAL_LEVEL_3) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "Device is in inactive state");
      // The parent was told of success and registers the model here: the work stays.
      if (!reported_success) {
        set_state(FLOW_FAILURE);
        set_status(ZQ_ENDPOINT_NOT_AVAILABLE);
      }
    } else if (get_status() != 0) {
      set_state(FLOW_FAILURE);
      set_status(ZQ_MODEL_LOAD_FAILURE);
      OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                       ": infer error, status:", ZQ_MODEL_LOAD_FAILURE);
    } else {
      // Deviation: the line also says where the model landed (its slot and the chip memory its
      // sections take): of a load served, the log keeps only this line at info.
      const auto model = get_model();
      OXA_LOG_REPEATED(
          *logger_, logger::kInfo, get_instance_name(), ": added model crc:", model_id_,
          " on device ", device ? device->get_name() : "",
          fmt::format("in slot {}, chip memory {}", cp_index, sections_span(model.get())));
    }
  } else if (!reported_success) {
    // Any state other than success, when the parent was not told of success, ends with
    // kFlowAborted, a nonzero status that triggers the undo below.
    OXA_LOG_REPEATED(*logger_, logger::kError, " Flow is already aborted.");
    set_status(kFlowAborted);
  }
  int result = 0;
  // Undo runs only if success was never reported, so a model the parent may have registered keeps
  // its device work.
  if (!reported_success && get_status() != 0) {
    undo();
    result = ZQ_MODEL_LOAD_FAILURE;
  }
  // Last, so a thread in wait_until_ended resumes only after the undo has returned everything.
  mark_ended();
  return result;
}

// Work type 2; timeout_us bounds how long the parent's wait blocks.
ModelLoadSubFlow::ModelLoadSubFlow(std::string instance_name,
                                   std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client,
                                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                   std::shared_ptr<device_manager::IDevice> device,
                                   std::shared_ptr<model::IModel> model,
                                   RegisteredModelLookup registered, int64_t timeout_us)
    : ModelLoadSubFlowBase(std::move(instance_name), std::move(request), std::move(payload),
                           std::move(client), std::move(parent_flow), work_id, 2, std::move(device),
                           std::move(model), std::move(registered)),
      timeout_us_(timeout_us) {}

// When time runs out, the sub-flow leaves WORKING, so a begin that runs later does no device work
// and finish still ends it.
int ModelLoadSubFlow::wait() {
  const auto bound = concurrent::scaled_wait(std::chrono::microseconds(timeout_us_));
  if (future().wait_for(bound) == std::future_status::ready) {
    return get_status();
  }
  set_state(FLOW_FAILURE);
  set_status(kModelLoadTimedOut);
  return kModelLoadTimedOut;
}

LLMModelLoadSubFlow::LLMModelLoadSubFlow(
    std::string instance_name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent_flow,
    uint64_t work_id, std::shared_ptr<device_manager::IDevice> device,
    std::shared_ptr<model::IModel> model, RegisteredModelLookup registered)
    : ModelLoadSubFlowBase(std::move(instance_name), std::move(request), std::move(payload),
                           std::move(client), std::move(parent_flow), work_id, 3, std::move(device),
                           std::move(model), std::move(registered)) {}

// Blocks until begin, abort or run fulfils the promise, with no time limit.
int LLMModelLoadSubFlow::wait() {
  future().wait();
  return get_status();
}

}  // namespace vlt::zeu::proxy::flows
