/*
 * Gives each model its own group of slots_ buffer sets, stored in model_sets_ and model_groups_.
 * model_sets_ holds the lending queue, the member list and a removed flag; model_groups_ holds the
 * sets in index order. Allocation books every set's input and output and one scratch shared by all
 * of them. Lending takes a live set from the model's queue and raises its generation. Returns go
 * through take_back, which requeues only into the entry found for the model. Unloading expires the
 * sets, erases the entries, wakes waiters and releases the sets still queued. Lent sets are
 * released later, as they come back.
 */
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"

#include <utility>

namespace vlt::zeu::proxy::tensor_manager {
namespace {

const logger::LoggerPtr& pm_log() {
  static const logger::LoggerPtr log = logger::get_logger("PMIOSBTensorManager");
  return log;
}

}  // namespace

PerModelIOSBufferTensorManager::PerModelIOSBufferTensorManager(
    std::string name, const conf_mgmnt::proxy::TensorManager& settings,
    std::shared_ptr<memory_manager::IMemoryManager> memory_manager, std::shared_ptr<Stats> stats)
    : TensorManagerBase(std::move(name), settings, std::move(memory_manager), std::move(stats)) {}

bool PerModelIOSBufferTensorManager::make_area(uint64_t size, std::shared_ptr<ITensor>& out) {
  // Cleared first, so a zero size or a failed booking both leave `out` empty.
  out.reset();
  if (size == 0) {
    return true;  // a zero-sized booking would share its address with the next tensor
  }
  auto tensor = allocate_tensor(size);
  if (!tensor) {
    return false;
  }
  out = std::move(*tensor);
  return true;
}

bool PerModelIOSBufferTensorManager::allocate_ios_buffer(
    const std::shared_ptr<model::IModel>& model) {
  if (model::is_llm_type(model->get_model_type())) {
    pm_log()->info("llm model doesnot require ios buffer allocation");
    return true;
  }
  // A second group would take back the first group's lent sets under the same indices.
  if (model_sets_.contains(model)) {
    pm_log()->debug("IOS buffers are already allocated for this model: ",
                    model->get_instance_name());
    return true;
  }
  auto sets = std::make_shared<ModelSets>();
  auto group = std::make_shared<IOSBufferList>();
  // Every set of the model gets this same name, built from the model id.
  const std::string set_name = "ios_buffer_0_" + std::to_string(model->get_model_id());

  std::shared_ptr<ITensor> input;
  std::shared_ptr<ITensor> output;
  std::shared_ptr<ITensor> scratch;
  if (!make_area(model->get_ip_size(), input)) {
    return false;
  }
  if (!make_area(model->get_op_size(), output)) {
    deallocate_tensor(input);
    return false;
  }
  if (!make_area(model->get_scratch_size(), scratch)) {
    deallocate_tensor(input);
    deallocate_tensor(output);
    return false;
  }
  // Only the first set books a scratch; each later set reuses the same scratch tensor.
  auto first = std::make_shared<IOSBuffer>(set_name, input, output, scratch, 0);
  sets->available.push(first);
  sets->members.push_back(first);
  group->push_back(first);

  // Each round replaces `input` and `output` with fresh tensors; a failure stops the loop, leaving
  // fewer members than slots_.
  for (uint32_t i = 1; i < slots_; ++i) {
    if (!make_area(model->get_ip_size(), input)) {
      break;
    }
    if (!make_area(model->get_op_size(), output)) {
      deallocate_tensor(input);
      break;
    }
    auto set =
        std::make_shared<IOSBuffer>(set_name, input, output, scratch, static_cast<int32_t>(i));
    sets->available.push(set);
    sets->members.push_back(set);
    group->push_back(set);
  }

  // E.g. with slots_ 3 and the third output failing, 2 members remain; nothing is stored, so the
  // model counts as not loaded.
  if (sets->members.size() != slots_) {
    pm_log()->error("Failed to create ios buffers for model:", model->get_instance_name());
    return false;
  }
  pm_log()->debug("allocate_ios_buffers:  buffers are allocated for the model: ",
                  model->get_model_id());
  // The entries are stored only once every set was built, so a lookup never sees a partial group.
  model_sets_.set(model, sets);
  model_groups_.set(model, group);
  return true;
}

std::optional<std::shared_ptr<ITensor>> PerModelIOSBufferTensorManager::allocate_tensor(
    uint64_t size) {
  pm_log()->trace("PerModelIOSBufferTensorManager::allocate_tensor");
  return make_tensor(*pm_log(), size, 0);
}

std::optional<std::shared_ptr<ITensor>> PerModelIOSBufferTensorManager::allocate_tensor_at_address(
    uint64_t size, uint64_t address) {
  pm_log()->trace("PerModelIOSBufferTensorManager::allocate_tensor");
  return make_tensor(*pm_log(), size, address);
}

std::optional<std::shared_ptr<IOSBufferEnvelope>> PerModelIOSBufferTensorManager::get_ios_buffer(
    const std::shared_ptr<model::IModel>& model) {
  pm_log()->trace("PerModelIOSBufferTensorManager::get_ios_buffer");
  const std::optional<std::shared_ptr<ModelSets>> sets = model_sets_.get(model);
  std::shared_ptr<IOSBuffer> set;
  if (!sets) {
    pm_log()->debug("get_ios_buffer: ios buffers are not created for this model: ",
                    model->get_instance_name());
  } else {
    // All sets lent while the model is unloaded: none of them comes back to this queue.
    const ModelSets& mine = **sets;
    set = take_lendable((*sets)->available, [&mine] { return mine.removed.load(); },
                        [](const std::shared_ptr<IOSBuffer>&) {});
  }
  if (!set) {
    pm_log()->error("get_ios_buffer: failed to get the ios buffer for model_id: ",
                    model->get_model_id());
    return std::nullopt;
  }
  // Lent only after leaving the queue, so a set is never in the queue and lent at once.
  auto envelope = set->lend();
  pm_log()->debug("get_ios_buffer: issued: ", model->get_instance_name(), set->get_instance_name(),
                  envelope->generation);
  return envelope;
}

std::shared_ptr<IOSBufferList> PerModelIOSBufferTensorManager::get_ios_buffers(
    const std::shared_ptr<model::IModel>& model) {
  return model_groups_.get(model).value_or(nullptr);
}

void PerModelIOSBufferTensorManager::return_ios_buffer(
    const std::shared_ptr<model::IModel>& model,
    const std::shared_ptr<IOSBufferEnvelope>& envelope) {
  constexpr const char* kReturn = "PerModelIOSBufferTensorManager::return_ios_buffer: ";
  pm_log()->trace(kReturn, model->get_instance_name());
  // An empty envelope or one without a set is ignored before any lookup.
  if (!envelope || !envelope->ios_buffer) {
    return;
  }
  const std::shared_ptr<IOSBuffer>& set = envelope->ios_buffer;
  pm_log()->trace(kReturn, set->get_instance_name(), envelope->generation);
  const std::optional<std::shared_ptr<ModelSets>> sets = model_sets_.get(model);
  if (!sets) {
    pm_log()->debug("return_ios_buffer: ios buffers are not created for this model: ",
                    model->get_instance_name());
  }
  // The model's sets are expired before its entry leaves the map: a set found without its entry
  // is expired, and one whose entry was found is either queued before the removal drains the
  // queue or expired.
  const ReturnOutcome outcome = set->take_back(*envelope, [&] {
    if (sets) {
      (*sets)->available.push(set);
    }
  });
  // Stale and repeated returns both land in the error branch; their set is not requeued.
  if (outcome == ReturnOutcome::kRequeued) {
    pm_log()->debug("return_ios_buffer ios_buffer is queued for reuse: ",
                    model->get_instance_name(), set->get_instance_name(), envelope->generation);
  } else if (outcome == ReturnOutcome::kExpired) {
    // Expired means the model was unloaded while this set was lent; its tensors are released here,
    // as nothing else will reach it.
    set->release_tensors();
  } else {
    pm_log()->error("return_ios_buffer: ios_buffer is currupted and discarded: ",
                    model->get_instance_name(), set->get_instance_name(), envelope->generation);
  }
}

bool PerModelIOSBufferTensorManager::deallocate_ios_buffer(
    const std::shared_ptr<model::IModel>& model) {
  if (model::is_llm_type(model->get_model_type())) {
    // Deviation: at debug, not info: every unload of an LLM passes here, and a client that
    // loads and unloads in a loop would write it each time.
    pm_log()->debug("llm model doesnot have ios buffer deallocation");
    return true;
  }
  const std::optional<std::shared_ptr<ModelSets>> sets = model_sets_.get(model);
  if (sets) {
    // A set lent now is never requeued: its return releases it.
    for (const auto& set : (*sets)->members) {
      set->expire();
    }
    (*sets)->removed.store(true);
  }
  // Both entries go whether or not the model was found; an unknown model still returns true.
  model_groups_.erase(model);
  model_sets_.erase(model);
  if (!sets) {
    pm_log()->error("model is not found model: ", model->get_model_id());
    return true;
  }
  // An inference waiting for a set of this model would wait for ever: its sets lent now are
  // released when they come back, never queued again.
  (*sets)->available.wake_waiters();
  // Only sets still in the queue and available are released here; empty entries are skipped.
  for (const auto& set : (*sets)->available.drain()) {
    if (set && set->is_available()) {
      set->release_tensors();
    }
  }
  pm_log()->debug("deallocate_ios_buffers: ios buffers are removed for model: ",
                  model->get_model_id());
  return true;
}

// The number of borrowers waiting on the model's queue; 0 for an unknown model.
uint32_t PerModelIOSBufferTensorManager::borrowers_waiting(
    const std::shared_ptr<model::IModel>& model) {
  const std::optional<std::shared_ptr<ModelSets>> sets = model_sets_.get(model);
  return sets ? (*sets)->available.waiting() : 0;
}

void PerModelIOSBufferTensorManager::init() { pm_log()->trace("init"); }
void PerModelIOSBufferTensorManager::run() { pm_log()->trace("run"); }
void PerModelIOSBufferTensorManager::exit() {
  pm_log()->trace("TensorManager::exit");
  // Stored before the waiters are woken; only models registered at this moment have their queues
  // woken.
  ended_.store(true);
  for (const auto& sets : model_sets_.values()) {
    sets->available.wake_waiters();
  }
}

}  // namespace vlt::zeu::proxy::tensor_manager
