#include "proxy/device_manager/device.h"

#include <fmt/format.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>

#include "common/concurrent/wait_scale.h"
#include "common/concurrent/watch.h"
#include "oxadevice/fw_live_logger.h"
#include "proxy/lb/i_work_item.h"
#include "sysapi/car.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

// The name and texts of one queue's task, by queue kind. Run starts the queue tasks in this
// order and the host-interface response task last; exit stops them in the same order.
struct QueueTexts {
  const char* task_suffix;
  const char* start;
  const char* found;  // null: the task logs no "found" line
  bool logs_popped;
  const char* end;
};

constexpr QueueTexts kQueueTexts[] = {
    {"_infer_flow_processor", ": infer_flow_processor()",
     ": flow found in infer_flow_processing_queue queue", true,
     ": infer_flow_processor task terminated"},
    {"_infer_waitfor_results_processor", ": infer_waitfor_results_processor()",
     ": flow found in infer_waitfor_results_queue queue", true,
     ": infer_waitfor_results_processor task terminated"},
    {"_model_flow_processing_queue_processor", ": model_flow_processing_queue_processor()", nullptr,
     true, ": model_flow_processing_queue_processor task terminated"},
    {"_sondar_flow_processing_queue_processor", " sondar_flow_processing_queue_processor()",
     nullptr, false, ": sondar_flow_processing_queue_processor task terminated"},
    {"_device_req_processing_queue_processor", " device_req_processing_queue_processor()", nullptr,
     false, ": device_req_processing_queue_processor task terminated"},
};

bool in_range(int32_t type, int32_t low, int32_t high) { return type >= low && type <= high; }

}  // namespace

Device::Device(std::string name, uint64_t id, std::shared_ptr<IOxaIO> io,
               bool exit_on_interface_error)
    : logger_(logger::get_logger("Device")),
      name_(std::move(name)),
      id_(id),
      io_(std::move(io)),
      exit_on_interface_error_(exit_on_interface_error),
      available_cp_idx_queue_(concurrent::make_queue<uint8_t>("available_cp_idx_queue")),
      infer_flow_processing_queue_(concurrent::make_queue<FlowPtr>("infer_flow_processing_queue")),
      infer_waitfor_results_queue_(concurrent::make_queue<FlowPtr>("infer_waitfor_results_queue")),
      model_flow_processing_queue_(concurrent::make_queue<FlowPtr>("model_flow_processing_queue")),
      sondar_flow_processing_queue_(
          concurrent::make_queue<FlowPtr>("sondar_flow_processing_queue")),
      device_req_processing_queue_(concurrent::make_queue<FlowPtr>("device_req_processing_queue")),
      device_model_bind_map_(
          concurrent::make_map<uint32_t, std::shared_ptr<model::ModelDeviceBinding>>(
              "device_model_bind_map")),
      hif_handle_map_(concurrent::make_map<uint32_t, HifHandlePtr>("hif_handle_map")) {
  for (int index = 1; index < kCpSlotCount; ++index) {
    available_cp_idx_queue_->push(static_cast<uint8_t>(index));
  }
}

Device::~Device() {
  logger_->trace(name_, ": exit");
  // Running tasks hold the device, so none runs any more; the one that released the last
  // reference may still be on its way out, and is not waited for.
  shut_down(false);
}

// ---- Lifecycle ----

void Device::initialize_task_threads() {
  logger_->trace(name_, ": intializing all task threads");
  MutexLock lock(lifecycle_mutex_);
  if (started_) {
    return;
  }
  tasks_.clear();
  for (std::size_t kind = 0; kind < std::size(kQueueTexts); ++kind) {
    const auto queue = static_cast<QueueKind>(kind);
    tasks_.push_back(concurrent::make_task<std::shared_ptr<Device>>(
        name_ + kQueueTexts[kind].task_suffix,
        [queue](DeviceTask::Ptr task, std::shared_ptr<Device> device) {
          device->process_queue(task, queue);
        }));
  }
  tasks_.push_back(concurrent::make_task<std::shared_ptr<Device>>(
      name_ + "_hif_req_processing_task", [](DeviceTask::Ptr task, std::shared_ptr<Device> device) {
        device->process_hif_responses(task);
      }));
}

int Device::run() {
  const int status = io_->run();
  if (status != 0) {
    logger_->error(name_, ": oxa_io run failed");
    return status;
  }
  MutexLock lock(lifecycle_mutex_);
  if (started_) {
    return 0;
  }
  started_ = true;
  for (const auto& task : tasks_) {
    task->start(shared_from_this());
  }
  return 0;
}

int Device::exit() {
  logger_->trace(name_, ": exit");
  // A task waiting for the chip would hold the join below for as long as the chip is silent.
  end_requests();
  shut_down(true);
  // An ended device serves nothing, and each binding of a model still loaded holds the device:
  // kept, they would keep it (with its tasks and memory) alive for ever.
  std::vector<std::shared_ptr<model::ModelDeviceBinding>> bindings;
  {
    MutexLock lock(bind_map_mutex_);
    bindings = device_model_bind_map_->values();
    device_model_bind_map_->counted_with_lock(true, [](auto& items) { items.clear(); });
  }
  return 0;
}

void Device::shut_down(bool join) {
  std::vector<std::shared_ptr<DeviceTask>> tasks;
  std::shared_ptr<oxadevice::oxa2device::FwLiveLogger> live_logger;
  {
    MutexLock lock(lifecycle_mutex_);
    tasks = tasks_;
    live_logger = live_logger_;
  }
  for (const auto& task : tasks) {
    task->stop();
  }
  // The tasks leave now rather than at their next poll (up to kQueuePoll): the service's stop
  // waits for them.
  for (std::size_t kind = 0; kind < std::size(kQueueTexts); ++kind) {
    queue_of(static_cast<QueueKind>(kind)).wake_waiters();
  }
  look_alarm_.look_by(std::chrono::steady_clock::now());
  (void)io_->exit();
  // Whatever the configuration says: a device whose bring-up stopped early made no logger.
  if (live_logger) {
    live_logger->stop_logging_tasks();
  }
  if (!join) {
    return;
  }
  if (live_logger) {
    live_logger->wait_logging_tasks();
  }
  const auto until =
      std::chrono::steady_clock::now() +
      std::max<std::chrono::nanoseconds>(concurrent::scaled_wait(kTaskEndBound), kMinTaskEndWait);
  for (const auto& task : tasks) {
    try {
      if (!task->join_for(until - std::chrono::steady_clock::now())) {
        logger_->error(name_, ":", task->get_name(),
                       "did not end in time; the device is left to it");
      }
    } catch (const std::exception&) {
      // Never started, already collected, or the calling thread is the task's own.
    }
  }
}

// ---- Work ----

std::optional<std::chrono::microseconds> announced_watch(
    std::optional<std::chrono::steady_clock::duration> last_took) {
  if (!last_took || *last_took > kResponsePoll || !concurrent::watching_allowed()) {
    return std::nullopt;
  }
  return concurrent::longest_watch();
}

std::optional<std::chrono::microseconds> next_submission_watch(
    std::optional<std::chrono::steady_clock::duration> last_took,
    std::optional<std::chrono::steady_clock::duration> followed_answer_by) {
  if (!followed_answer_by || *followed_answer_by > concurrent::longest_watch() ||
      !announced_watch(last_took)) {
    return std::nullopt;
  }
  return concurrent::longest_watch();
}

int Device::submit(std::shared_ptr<lb::IWorkItem> work) {
  logger_->trace(name_, ": submit");
  auto flow = std::dynamic_pointer_cast<flows::IFlow>(work);
  if (!flow) {
    logger_->error(name_, ": submitted an invalid operation ");
    return ZQ_INVALID_OPERATION;
  }
  const int32_t type = work->get_work_type();
  if (type == 0 || type == 4 || type == 5 || type == 26) {
    const std::optional<double> latency = work->get_latency();
    if (!latency) {
      logger_->debug(name_, ": work has not been assigned latency");
    }
    (void)add_to_active_load(latency.value_or(0.0));
    {
      MutexLock lock(follow_mutex_);
      followed_answer_by_.reset();
      if (answered_at_) {
        followed_answer_by_ = std::chrono::steady_clock::now() - *answered_at_;
        answered_at_.reset();
      }
    }
    infer_flow_processing_queue_->push(std::move(flow));
    // Woken now, the response and results tasks are awake by the time the request is written
    // and its answer read, instead of each being woken then, one after the other.
    if (const auto watch = announced_watch(answer_schedule_.last_took())) {
      look_alarm_.expect_push(*watch);
      infer_waitfor_results_queue_->expect_within(*watch);
    }
  } else if (in_range(type, 1, 3) || type == 7 || type == 8 || type == 18 || type == 19) {
    model_flow_processing_queue_->push(std::move(flow));
  } else if (type == 6) {
    device_req_processing_queue_->push(std::move(flow));
  } else if (in_range(type, 20, 25)) {
    sondar_flow_processing_queue_->push(std::move(flow));
  } else {
    logger_->error(name_, ": submitted an invalid operation ", type);
    return ZQ_INVALID_OPERATION;
  }
  return 0;
}

int Device::abort_queued_flows() {
  std::vector<FlowPtr> taken;
  std::vector<bool> owned_by_task;
  {
    MutexLock lock(owner_mutex_);
    for (FlowQueue* queue : {infer_flow_processing_queue_.get(), infer_waitfor_results_queue_.get(),
                             model_flow_processing_queue_.get()}) {
      for (auto& flow : queue->drain()) {
        taken.push_back(std::move(flow));
      }
    }
    for (const auto& flow : taken) {
      owned_by_task.push_back(std::find(taken_on_.begin(), taken_on_.end(), flow) !=
                              taken_on_.end());
    }
  }
  for (const auto& flow : taken) {
    if (flow) {
      (void)flow->abort();
    }
  }
  // No task will step the others any more: their finish answers the abort, once.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i] && !owned_by_task[i]) {
      (void)taken[i]->finish();
    }
  }
  return 0;
}

Device::FlowQueue& Device::queue_of(QueueKind kind) {
  switch (kind) {
    case QueueKind::kInfer:
      return *infer_flow_processing_queue_;
    case QueueKind::kResults:
      return *infer_waitfor_results_queue_;
    case QueueKind::kModel:
      return *model_flow_processing_queue_;
    case QueueKind::kSondar:
      return *sondar_flow_processing_queue_;
    case QueueKind::kDeviceRequest:
      break;
  }
  return *device_req_processing_queue_;
}

void Device::process_queue(const DeviceTask::Ptr& task, QueueKind kind) {
  const QueueTexts& texts = kQueueTexts[static_cast<std::size_t>(kind)];
  FlowQueue& queue = queue_of(kind);
  logger_->trace(name_, texts.start);
  while (true) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    // The flow stays at the front while it is worked on: the queue's size counts it (the busy
    // test of the load relies on that) and the queue is worked strictly in order.
    std::optional<FlowPtr> front =
        queue.wait_front_unless(kQueuePoll, [&task] { return task->stop_requested(); });
    if (!front) {
      continue;
    }
    FlowPtr flow = std::move(*front);
    if (flow && texts.found != nullptr) {
      logger_->debug(name_, texts.found);
    }
    if (!hold_while_not_ready(*task)) {
      break;
    }
    // A drain while the flow was held (host sleep) took it and answered it.
    if (!take_on(kind, flow)) {
      continue;
    }
    FlowQueue* next = nullptr;
    if (flow) {
      if (texts.logs_popped) {
        logger_->debug(name_, ": successfully popped a flow", flow->get_instance_name());
      }
      next = run_steps(kind, flow);
    }
    let_go(kind, flow, next);
    if (next != nullptr) {
      logger_->trace(name_, ": successfully submitted to wait queue", flow->get_instance_name());
    }
  }
  logger_->trace(name_, texts.end);
}

bool Device::take_on(QueueKind kind, const FlowPtr& flow) {
  MutexLock lock(owner_mutex_);
  if (!queue_of(kind).front_is(flow)) {
    return false;
  }
  taken_on_[static_cast<std::size_t>(kind)] = flow;
  return true;
}

void Device::let_go(QueueKind kind, const FlowPtr& flow, FlowQueue* next) {
  {
    MutexLock lock(owner_mutex_);
    // Onto the next queue before it leaves this one, so the device stays busy; a drain sees it
    // in one of the two, with its owner.
    if (next != nullptr) {
      next->push_unwoken(flow);
    }
    // A drain may have put other flows at the front meanwhile: only this flow leaves.
    (void)queue_of(kind).pop_front_if(flow);
    taken_on_[static_cast<std::size_t>(kind)].reset();
  }
  if (next == nullptr) {
    return;
  }
  // The results task's first act is to wait for the flow's answer: woken when that is in, it
  // sleeps once per flow instead of waking now only to sleep again until then. A flow that
  // cannot tell is taken at once.
  // The queue is held weakly: it holds the flow, which holds the request that holds this.
  if (next == infer_waitfor_results_queue_.get() &&
      flow->when_wait_ready([queue = std::weak_ptr(infer_waitfor_results_queue_)] {
        if (const auto held = queue.lock()) {
          held->wake_waiters();
        }
      })) {
    return;
  }
  // The next queue's task is woken once the lock is free: it takes the lock at once to own the
  // flow, and woken under it would mostly find it held and sleep a second time.
  next->wake_waiters();
}

Device::FlowQueue* Device::run_steps(QueueKind kind, const FlowPtr& flow_ptr) {
  flows::IFlow& flow = *flow_ptr;
  switch (kind) {
    case QueueKind::kInfer:
      if (flow.begin() == 0) {
        return infer_waitfor_results_queue_.get();
      }
      OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, ": begin failed",
                       flow.get_instance_name());
      (void)flow.finish();
      logger_->debug(name_, ": flow::begin() failed, started processing  flow::finish of",
                     flow.get_instance_name());
      return nullptr;
    case QueueKind::kResults: {
      (void)flow.wait();
      logger_->debug(name_, ": inference completed for the flow");
      std::optional<std::chrono::steady_clock::duration> followed_answer_by;
      {
        // Noted before the answer goes out: the next submission may follow it at once.
        MutexLock lock(follow_mutex_);
        answered_at_ = std::chrono::steady_clock::now();
        followed_answer_by = followed_answer_by_;
      }
      (void)flow.finish();
      // Woken once the answer is out (its wake-up would delay the answer): the inference task's
      // wake-up then overlaps the next request's way here.
      if (const auto watch = next_submission_watch(answer_schedule_.last_took(), followed_answer_by)) {
        next_submission_watches_.fetch_add(1);
        infer_flow_processing_queue_->expect_within(*watch);
      }
      logger_->debug(name_, ": flow finish successfully completed");
      return nullptr;
    }
    case QueueKind::kModel:
      (void)flow.begin();
      (void)flow.finish();
      logger_->debug(name_, ": flow finish successfully completed");
      return nullptr;
    case QueueKind::kSondar:
      logger_->trace(name_, ": flow: ", static_cast<const void*>(&flow));
      (void)flow.begin();
      (void)flow.finish();
      return nullptr;
    case QueueKind::kDeviceRequest:
      logger_->trace(name_, ": flow: ", static_cast<const void*>(&flow));
      (void)flow.begin();
      (void)flow.wait();
      (void)flow.finish();
      return nullptr;
  }
  return nullptr;
}

bool Device::hold_while_not_ready(const DeviceTask& task) {
  while (get_device_state() == ENDPOINT_STATE_NOT_READY) {
    if (task.stop_requested()) {
      return false;
    }
    std::this_thread::sleep_for(concurrent::scaled_wait(kNotReadyPoll));
  }
  return true;
}

// ---- State and identity ----

ENDPOINT_STATE Device::get_device_state() {
  RecursiveMutexLock lock(state_mutex_);
  return static_cast<ENDPOINT_STATE>(state_.load());
}

int Device::set_device_state(ENDPOINT_STATE state) {
  logger_->trace(name_, ": set_device_state");
  RecursiveMutexLock lock(state_mutex_);
  state_.store(state);
  return 0;
}

bool Device::is_accessible() {
  const ENDPOINT_STATE state = get_device_state();
  return state != ENDPOINT_STATE_NOT_READY && state != ENDPOINT_STATE_REINIT_FAILED;
}

std::string Device::get_chip_name(uint32_t chip_word) {
  return fmt::format("OXA-{:d} ", (chip_word >> 24) + 1);
}

std::string Device::get_chip_revision(uint32_t chip_word) {
  return fmt::format("{:c}{:02d} ", static_cast<char>('A' + ((chip_word >> 8) & 0xFF)),
                     (chip_word & 0xFF) + 1);
}

uint64_t Device::get_id() {
  logger_->trace(name_, ": get_id");
  return id_;
}

uint32_t Device::get_sys_clk() {
  // Deviation: the chip's clocks are read at most once a second, not at every call; a call
  // within a second of the last reading answers that reading's system clock, up to a second old.
  // Each reading prints the chip's whole clock tree (about 20 lines) on standard output, which is
  // the service's log, and every endpoint statistics request, which any client sends at will, asks
  // for the clock.
  constexpr auto kReadingServes = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(sys_clk_mutex_);
  if (!sys_clk_read_at_ || now - *sys_clk_read_at_ >= kReadingServes) {
    uint32_t clocks[sysapi::kCarClockCount] = {};
    (void)sysapi::car_get_clk_freqs(io_, clocks);
    sys_clk_ = clocks[0];
    sys_clk_read_at_ = now;
  }
  return sys_clk_;
}

std::shared_ptr<IOxaIO> Device::get_oxa_io() {
  logger_->trace(name_, ": get_oxa_io");
  return io_;
}

dev_info& Device::get_device_info(dev_info& info) {
  logger_->trace(name_, ": get_device_info");
  if (const auto record = io_->get_device_info()) {
    info = *record;
  }
  return info;
}

std::shared_ptr<tensor_manager::ITensorManager> Device::get_tensor_manager() {
  logger_->trace(name_, ": get_tensor_manager");
  MutexLock lock(lifecycle_mutex_);
  if (!tensor_manager_) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": tensor manager is not initialised");
  }
  return tensor_manager_;
}

void Device::set_managers(std::shared_ptr<tensor_manager::ITensorManager> tensors,
                          std::shared_ptr<memory_manager::IMemoryManager> memory) {
  MutexLock lock(lifecycle_mutex_);
  tensor_manager_ = std::move(tensors);
  memory_manager_ = std::move(memory);
}

std::shared_ptr<memory_manager::IMemoryManager> Device::get_memory_manager() {
  MutexLock lock(lifecycle_mutex_);
  return memory_manager_;
}

// ---- Load ----

std::optional<double> Device::get_worker_load() {
  MutexLock lock(load_mutex_);
  const bool busy =
      infer_flow_processing_queue_->size() != 0 || infer_waitfor_results_queue_->size() != 0;
  if (!busy) {
    return std::nullopt;
  }
  const float load = std::fabs(static_cast<float>(active_load_));
  if (load <= kIdleLoad) {
    active_load_ = 0;
    return 0.0;
  }
  return static_cast<double>(load);
}

int Device::add_to_active_load(double latency) {
  MutexLock lock(load_mutex_);
  active_load_ =
      (std::fabs(static_cast<float>(active_load_)) <= kIdleLoad ? 0 : active_load_) + latency;
  ++inference_counter_;
  logger_->debug(name_, ": total active load: ", active_load_);
  return 0;
}

int Device::remove_from_active_load(double latency) {
  MutexLock lock(load_mutex_);
  active_load_ -= latency;
  --inference_counter_;
  if (std::fabs(static_cast<float>(active_load_)) <= kIdleLoad) {
    active_load_ = 0;
  }
  return 0;
}

uint64_t Device::get_inference_counter() {
  MutexLock lock(load_mutex_);
  logger_->debug(name_, ": inference_counter:", inference_counter_);
  return inference_counter_;
}

// ---- Model slots and bindings ----

std::optional<uint8_t> Device::alloc_cp_idx() {
  MutexLock lock(cp_idx_mutex_);
  std::optional<uint8_t> index = available_cp_idx_queue_->try_pop();
  if (!index) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, "No cp_idx slots are free");
    return std::nullopt;
  }
  logger_->debug(name_, ": received new cp_idx", *index);
  return index;
}

bool Device::free_cp_idx(uint64_t index) {
  MutexLock lock(cp_idx_mutex_);
  logger_->debug(name_, ": freeing cp_idx", index);
  if (index >= static_cast<uint64_t>(kCpSlotCount)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, "Given cp_idx is out of range");
    return false;
  }
  // The next model in the slot answers in its own time, not in the last one's.
  answer_schedule_.forget_slot(static_cast<uint32_t>(index));
  available_cp_idx_queue_->push(static_cast<uint8_t>(index));
  return true;
}

uint32_t Device::next_context_index() {
  // Two's complement keeps the low bits counting on when the counter wraps.
  const int32_t value = context_counter_.fetch_add(1) + 1;
  return static_cast<uint32_t>(value) % kContextIndexCount;
}

uint32_t Device::get_model_count() {
  MutexLock lock(bind_map_mutex_);
  return device_model_bind_map_->size();
}

std::shared_ptr<ModelBindingList> Device::get_models() {
  MutexLock lock(bind_map_mutex_);
  return std::make_shared<ModelBindingList>(device_model_bind_map_->values());
}

std::optional<std::shared_ptr<model::ModelDeviceBinding>> Device::get_model_device_bind_by_id(
    uint32_t model_id) {
  logger_->trace(name_, ": get_model_device_bind_by_id");
  MutexLock lock(bind_map_mutex_);
  auto binding = device_model_bind_map_->get(model_id);
  if (!binding) {
    logger_->trace(name_, ": model doesnt exist");
  }
  return binding;
}

bool Device::insert_in_model_device_bind_map(uint32_t model_id,
                                             std::shared_ptr<model::ModelDeviceBinding> binding) {
  logger_->trace(name_, ": insert_in_model_device_bind_map");
  MutexLock lock(bind_map_mutex_);
  if (device_model_bind_map_->contains(model_id)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": model already exist");
    return false;
  }
  device_model_bind_map_->set(model_id, std::move(binding));
  return true;
}

bool Device::remove_from_model_device_bind_map(uint32_t model_id) {
  logger_->trace(name_, ": remove_from_model_device_bind_map");
  MutexLock lock(bind_map_mutex_);
  if (!device_model_bind_map_->take(model_id)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": model doesnt exist");
    return false;
  }
  return true;
}

}  // namespace vlt::zeu::proxy::device_manager
