/*
 * Keeps one group of slots_ buffer sets that every registered non-LLM model shares, each kind
 * sized to the largest size any registered model needs; the multisets record every registration's
 * sizes so that the largest can be found again after an unregistration. allocate_ios_buffer grows
 * and deallocate_ios_buffer shrinks through resize_pool, which makes new tensors, wraps them per
 * slot in build_group and swaps them in with replace_available_ios_buffers, all under pool_mu_.
 * get_ios_buffer reads the model's gone mark under pool_mu_ and then waits on the available queue
 * without it. return_ios_buffer lets the set's take_back decide between requeueing it and
 * releasing it. LLM models skip the pool entirely.
 */
#include "proxy/tensor_manager/common_ios_buffer_tensor_manager.h"

#include <atomic>
#include <utility>

namespace vlt::zeu::proxy::tensor_manager {
namespace {

// A function-local static, so the logger is created on first use and only once, even when several
// threads get there together.
const logger::LoggerPtr& pool_log() {
  static const logger::LoggerPtr log = logger::get_logger("CommonIOSTensorManager");
  return log;
}

// Numbers the buffer sets of every pool of the process; the first set ends in 1.
std::atomic<uint64_t> group_counter{0};

// A multiset keeps its keys in ascending order, so rbegin is the largest: {4096, 8192, 8192} gives
// 8192. An empty set gives 0, which resize_pool takes as no tensors of that kind.
uint64_t largest(const std::multiset<uint64_t>& sizes) {
  pool_log()->trace("CommonIOSBufferTensorManager::find_max_size");
  return sizes.empty() ? 0 : *sizes.rbegin();
}

}  // namespace

CommonIOSBufferTensorManager::CommonIOSBufferTensorManager(
    std::string name, const conf_mgmnt::proxy::TensorManager& settings,
    std::shared_ptr<memory_manager::IMemoryManager> memory_manager, std::shared_ptr<Stats> stats)
    : TensorManagerBase(std::move(name), settings, std::move(memory_manager), std::move(stats)) {
  // Sized here as well as in init, so that a registration before init cannot index past them.
  MutexLock lock(pool_mu_);
  slot_inputs_.resize(slots_);
  slot_outputs_.resize(slots_);
}

void CommonIOSBufferTensorManager::init() {
  pool_log()->trace("CommonIOSBufferTensorManager::init");
  MutexLock lock(pool_mu_);
  // Resizing to the count the list already has keeps its entries, so init after a registration
  // drops no tensors.
  slot_inputs_.resize(slots_);
  slot_outputs_.resize(slots_);
}

void CommonIOSBufferTensorManager::run() { pool_log()->trace("CommonIOSBufferTensorManager::run"); }

void CommonIOSBufferTensorManager::exit() {
  pool_log()->trace("CommonIOSBufferTensorManager::exit");
  // The mark is stored before the waiters are woken, so a woken waiter already sees it.
  ended_.store(true);
  available_.wake_waiters();
}

bool CommonIOSBufferTensorManager::allocate_ios_buffer(
    const std::shared_ptr<model::IModel>& model) {
  pool_log()->trace("CommonIOSBufferTensorManager::allocate_ios_buffer");
  if (model::is_llm_type(model->get_model_type())) {
    pool_log()->info("llm model doesnot require ios buffer allocation");
    return true;
  }
  // Counted for every non-LLM call, duplicates and failures included.
  stats_->allocation_count.fetch_add(1);
  MutexLock lock(pool_mu_);
  // A second registration of the same model changes nothing, so a single deallocate_ios_buffer
  // removes it entirely.
  if (registered_.count(model) != 0) {
    pool_log()->debug("IOS buffers are already allocated for this model: ",
                      model->get_instance_name());
    return true;
  }
  const Sizes sizes{model->get_ip_size(), model->get_op_size(), model->get_scratch_size()};
  // Grows before anything is recorded, so on failure registered_ and the multisets stay as they
  // were. With current {1024, 512, 0} and a model of {2048, 256, 64}, input and scratch grow and
  // output stays at 512.
  if (!resize_pool(sizes, true)) {
    return false;
  }
  input_sizes_.insert(sizes.input);
  output_sizes_.insert(sizes.output);
  scratch_sizes_.insert(sizes.scratch);
  // The mark is shared, so a borrower still holds it after the registration is erased.
  registered_.emplace(model, Registration{sizes, std::make_shared<std::atomic<bool>>(false)});
  stats_->registered_model_count.fetch_add(1);
  pool_log()->debug("allocate_ios_buffer: allocated ios buffers ", sizes.input, sizes.output,
                    sizes.scratch, " for", model->get_instance_name());
  return true;
}

bool CommonIOSBufferTensorManager::deallocate_ios_buffer(
    const std::shared_ptr<model::IModel>& model) {
  if (model::is_llm_type(model->get_model_type())) {
    // Deviation: at debug, not info: every unload of an LLM passes here, and a client that
    // loads and unloads in a loop would write it each time.
    pool_log()->debug("llm model doesnot have ios buffer deallocation");
    return true;
  }
  stats_->deallocation_count.fetch_add(1);
  MutexLock lock(pool_mu_);
  pool_log()->trace("CommonIOSBufferTensorManager::deallocate_ios_buffer");
  const auto it = registered_.find(model);
  if (it == registered_.end()) {
    pool_log()->error("model is not found: ", model->get_instance_name());
    // An unknown model is only logged; the caller still gets true.
    return true;
  }
  // The sizes it was registered with, which are certainly in the multisets.
  const Sizes sizes = it->second.sizes;
  // Erasing through find removes one copy only: two models registered with input 1024 leave one
  // 1024 behind when one of them goes.
  input_sizes_.erase(input_sizes_.find(sizes.input));
  output_sizes_.erase(output_sizes_.find(sizes.output));
  scratch_sizes_.erase(scratch_sizes_.find(sizes.scratch));
  // With remaining inputs {1024} and no outputs left, this gives input 1024 and output 0, and the
  // output lists are replaced by empty entries.
  const Sizes maxima{largest(input_sizes_), largest(output_sizes_), largest(scratch_sizes_)};
  // An inference of the model waiting for a set ends: the pool may be left with empty entries
  // only, or with sets too small for the model.
  it->second.gone->store(true);
  registered_.erase(it);
  stats_->registered_model_count.fetch_sub(1);
  // The model is already unregistered here, whatever the resize returns.
  const bool resized = resize_pool(maxima, false);
  // Woken after the mark is set and the group is replaced, so this model's waiters end and the
  // others can see the new sets.
  available_.wake_waiters();
  return resized;
}

bool CommonIOSBufferTensorManager::resize_pool(const Sizes& requested, bool grow) {
  pool_log()->trace(grow ? "CommonIOSBufferTensorManager::expand_ios_buffers"
                         : "CommonIOSBufferTensorManager::shrink_ios_buffers");
  // Equal sizes never count as a change, so a request with the current sizes leaves the group
  // alone.
  const auto changes = [grow](uint64_t current, uint64_t wanted) {
    return grow ? current < wanted : wanted < current;
  };
  // Holds references to the current per-slot list and its stats counter, so one loop handles
  // inputs and outputs alike.
  struct ListKind {
    const char* grow_trace;
    const char* shrink_trace;
    const char* failure;
    uint64_t current;
    uint64_t wanted;
    const TensorList& slots;
    std::atomic<uint64_t>& size_counter;
  };
  const ListKind kinds[] = {
      {"CommonIOSBufferTensorManager::increase_input_tensors_size",
       "CommonIOSBufferTensorManager::decrease_input_tensors_size",
       "Failed to create input tensors no_of_slots: ", current_.input, requested.input,
       slot_inputs_, stats_->input_tensor_size},
      {"CommonIOSBufferTensorManager::increase_output_tensors_size",
       "CommonIOSBufferTensorManager::decrease_output_tensors_size",
       "Failed to create output tensors no_of_slots: ", current_.output, requested.output,
       slot_outputs_, stats_->output_tensor_size},
  };
  // New lists collect here and members change only after every allocation has succeeded.
  TensorList lists[2];
  bool changed[3] = {false, false, false};
  for (size_t k = 0; k < 2; ++k) {
    const ListKind& kind = kinds[k];
    pool_log()->trace(grow ? kind.grow_trace : kind.shrink_trace);
    if (!changes(kind.current, kind.wanted)) {
      // An unchanged kind reuses the current tensors, so the new sets share them with the old
      // ones.
      lists[k] = kind.slots;
      continue;
    }
    changed[k] = true;
    if (kind.wanted == 0) {
      // slots_ empty pointers; build_group gives those sets no tensor of this kind.
      lists[k] = TensorList(slots_);
      continue;
    }
    std::optional<TensorList> made = allocate_tensors(slots_, kind.wanted);
    if (!made) {
      pool_log()->error(kind.failure, slots_, " size: ", kind.wanted);
      return false;
    }
    lists[k] = std::move(*made);
    kind.size_counter.store(kind.wanted);
  }

  pool_log()->trace(grow ? "CommonIOSBufferTensorManager::increase_scratch_tensor_size"
                         : "CommonIOSBufferTensorManager::decrease_scratch_tensor_size");
  // A single scratch tensor is shared by every slot.
  std::shared_ptr<ITensor> scratch = scratch_;
  if (changes(current_.scratch, requested.scratch)) {
    changed[2] = true;
    scratch.reset();
    if (requested.scratch > 0) {
      std::optional<std::shared_ptr<ITensor>> made = allocate_tensor(requested.scratch);
      if (!made) {
        pool_log()->error("Failed to create scratch tensor size: ", requested.scratch);
        return false;
      }
      scratch = std::move(*made);
      stats_->scratch_tensor_size.store(requested.scratch);
    }
  }

  // Nothing changed, so no sets are expired and the queue stays as it is.
  if (!changed[0] && !changed[1] && !changed[2]) {
    return true;
  }
  // A kind the rebuild keeps stays at its current size, so the new sets still fit every
  // registered model, not only the one that caused the rebuild.
  const Sizes sizes{changed[0] ? requested.input : current_.input,
                    changed[1] ? requested.output : current_.output,
                    changed[2] ? requested.scratch : current_.scratch};
  // Growing {1024, 512, 0} with {2048, 256, 64} builds {2048, 512, 64}.
  replace_available_ios_buffers(build_group(lists[0], lists[1], scratch, sizes));
  current_ = sizes;
  return true;
}

std::optional<CommonIOSBufferTensorManager::TensorList>
CommonIOSBufferTensorManager::allocate_tensors(uint32_t count, uint64_t size) {
  pool_log()->trace("CommonIOSBufferTensorManager::allocate_tensors");
  TensorList made;
  for (uint32_t i = 0; i < count; ++i) {
    std::optional<std::shared_ptr<ITensor>> tensor = allocate_tensor(size);
    if (!tensor) {
      pool_log()->debug("Failed to create a tensor of count: ", count, " and size: ", size);
      for (const auto& t : made) {
        deallocate_tensor(t);
      }
      return std::nullopt;
    }
    made.push_back(std::move(*tensor));
  }
  return made;
}

CommonIOSBufferTensorManager::Group CommonIOSBufferTensorManager::build_group(
    const TensorList& inputs, const TensorList& outputs, const std::shared_ptr<ITensor>& scratch,
    const Sizes& sizes) const {
  Group group(slots_);
  for (uint32_t i = 0; i < slots_; ++i) {
    // The counter advances for every slot, even in an all-zero group: at 4 with two slots, the
    // sets are named ios_buffers_5 and ios_buffers_6.
    const uint64_t k = group_counter.fetch_add(1) + 1;
    if (sizes.input == 0 && sizes.output == 0 && sizes.scratch == 0) {
      continue;
    }
    group[i] = std::make_shared<IOSBuffer>(
        "ios_buffers_" + std::to_string(k), sizes.input != 0 ? inputs[i] : nullptr,
        sizes.output != 0 ? outputs[i] : nullptr, sizes.scratch != 0 ? scratch : nullptr,
        static_cast<int32_t>(i));
  }
  return group;
}

// Expires the current sets first, so those still lent are released when they come back, then
// installs the new group slot by slot.
void CommonIOSBufferTensorManager::replace_available_ios_buffers(const Group& group) {
  pool_log()->trace("CommonIOSBufferTensorManager::replace_available_ios_buffers");
  for (uint32_t i = 0; i < slots_; ++i) {
    const auto slot = static_cast<int32_t>(i);
    if (const auto it = index_map_.find(slot); it != index_map_.end() && it->second) {
      it->second->expire();
    }
  }
  for (uint32_t i = 0; i < slots_; ++i) {
    const std::shared_ptr<IOSBuffer>& set = group[i];
    index_map_[static_cast<int32_t>(i)] = set;
    available_.push(set);
    // Recorded per slot so that the next rebuild can keep a kind it does not change.
    slot_inputs_[i] = set ? set->get_input_tensor() : nullptr;
    slot_outputs_[i] = set ? set->get_output_tensor() : nullptr;
    // Every set holds the same scratch tensor, so the last slot's is the group's.
    scratch_ = set ? set->get_scratch_tensor() : nullptr;
  }
  // Expired sets ahead of the new ones leave the queue now; the rest are skipped when taken.
  for (uint32_t j = 0; j < available_.size(); ++j) {
    std::optional<std::shared_ptr<IOSBuffer>> head = available_.try_pop();
    // Empty entries, pushed for an all-zero group, are also left out when popped.
    if (head && *head && !(*head)->is_expired()) {
      available_.push(std::move(*head));
    }
  }
}

std::optional<std::shared_ptr<ITensor>> CommonIOSBufferTensorManager::allocate_tensor(
    uint64_t size) {
  pool_log()->trace("CommonIOSBufferTensorManager::allocate_tensor");
  stats_->tensor_allocation_count.fetch_add(1);
  // Address 0 is passed, unlike allocate_tensor_at_address, which passes the caller's address.
  return make_tensor(*pool_log(), size, 0);
}

std::optional<std::shared_ptr<ITensor>> CommonIOSBufferTensorManager::allocate_tensor_at_address(
    uint64_t size, uint64_t address) {
  pool_log()->trace("CommonIOSBufferTensorManager::allocate_tensor_at_address");
  return make_tensor(*pool_log(), size, address);
}

bool CommonIOSBufferTensorManager::deallocate_tensor(const std::shared_ptr<ITensor>& tensor) {
  stats_->tensor_deallocation_count.fetch_add(1);
  return TensorManagerBase::deallocate_tensor(tensor);
}

std::optional<std::shared_ptr<IOSBufferEnvelope>> CommonIOSBufferTensorManager::get_ios_buffer(
    const std::shared_ptr<model::IModel>& model) {
  pool_log()->trace("CommonIOSBufferTensorManager::get_ios_buffer");
  stats_->issue_count.fetch_add(1);
  // Read under pool_mu_ and then released, so the wait below does not block registrations or
  // rebuilds.
  std::shared_ptr<const std::atomic<bool>> gone;
  {
    MutexLock lock(pool_mu_);
    if (const auto it = registered_.find(model); it != registered_.end()) {
      gone = it->second.gone;
    }
  }
  const std::shared_ptr<IOSBuffer> set =
      !gone ? nullptr
            : take_lendable(
                  available_, [&gone] { return gone->load(); },
                  [&](const std::shared_ptr<IOSBuffer>& expired) {
                    pool_log()->warning(
                        "get_ios_buffer: Encountered an expired ios buffer in the current IOS "
                        "buffers queue: ",
                        model->get_instance_name(), expired->get_instance_name(),
                        expired->get_generation());
                  });
  if (!set) {
    pool_log()->error("get_ios_buffer: failed to  get the IOS Buffer: ",
                      model->get_instance_name());
    return std::nullopt;
  }
  auto envelope = set->lend();
  pool_log()->debug("get_ios_buffer: issued: ", model->get_instance_name(),
                    set->get_instance_name(), envelope->generation);
  return envelope;
}

std::shared_ptr<IOSBufferList> CommonIOSBufferTensorManager::get_ios_buffers(
    const std::shared_ptr<model::IModel>&) {
  pool_log()->trace("not implemented for CommonIOSBufferTensorManager");
  return nullptr;
}

void CommonIOSBufferTensorManager::return_ios_buffer(
    const std::shared_ptr<model::IModel>& model,
    const std::shared_ptr<IOSBufferEnvelope>& envelope) {
  stats_->return_count.fetch_add(1);
  // Counted even when there is nothing to return.
  if (!envelope || !envelope->ios_buffer) {
    return;
  }
  const std::shared_ptr<IOSBuffer>& set = envelope->ios_buffer;
  const std::string model_name = model->get_instance_name();
  pool_log()->trace("CommonIOSBufferTensorManager::return_ios_buffer ", model_name,
                    set->get_instance_name(), envelope->generation);
  const char* text = nullptr;
  // take_back requeues through the callback only when it reports kRequeued.
  switch (set->take_back(*envelope, [&] { available_.push(set); })) {
    case ReturnOutcome::kRequeued:
      pool_log()->debug("return_ios_buffer ios_buffer is queued for reuse ", model_name,
                        set->get_instance_name(), envelope->generation);
      return;
    case ReturnOutcome::kExpired:
      pool_log()->debug("return_ios_buffer ios_buffer is expired ", model_name,
                        set->get_instance_name(), envelope->generation);
      // The set belongs to a replaced group, so its tensors are released instead of being queued.
      set->release_tensors();
      return;
    case ReturnOutcome::kStale:
      text = "return_ios_buffer ios_buffer is currupted ";
      break;
    case ReturnOutcome::kAlreadyReturned:
      text = "return_ios_buffer ios_buffer is already returned ";
      break;
  }
  // Only the stale and already-returned cases reach this line.
  pool_log()->error(text, model_name, set->get_instance_name(), envelope->generation);
}

CommonIOSBufferTensorManager::Sizes CommonIOSBufferTensorManager::current_sizes() const {
  MutexLock lock(pool_mu_);
  return current_;
}

std::vector<std::shared_ptr<IOSBuffer>> CommonIOSBufferTensorManager::current_group() const {
  MutexLock lock(pool_mu_);
  std::vector<std::shared_ptr<IOSBuffer>> out;
  // index_map_ is ordered by slot, so the result follows slot order.
  for (const auto& [slot, set] : index_map_) {
    out.push_back(set);
  }
  return out;
}

}  // namespace vlt::zeu::proxy::tensor_manager
