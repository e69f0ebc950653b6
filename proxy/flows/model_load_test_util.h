// Test support of the model flows: a device that keeps written bytes, CP indices and model
// bindings, with the real memory and tensor managers under it; its model, inference and results
// tasks are run by the test (run_model_task, run_infer_task, run_results_task) or by a thread of
// the test's own. Faults are set through public knobs.
// Thread-safe (one lock); the hooks run without it.
#pragma once

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "conf_mgmnt/device_manager_config.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/flows/i_flow.h"
#include "proxy/memory_manager/memory_manager.h"
#include "proxy/model/i_model_bin.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/stats.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::flows::testing {

class LoadDevice : public device_manager::testing::FakeDevice {
 public:
  explicit LoadDevice(uint64_t id, uint32_t cp_count = 127)
      : FakeDevice(id), memory_(std::make_shared<memory_manager::MemoryManager>("MemoryManager")) {
    (void)memory_->init(conf_mgmnt::proxy::MemoryManager{});
    tensors_ =
        tensor_manager::make_tensor_manager("TensorManager", conf_mgmnt::proxy::TensorManager{},
                                            memory_, std::make_shared<tensor_manager::Stats>());
    for (uint32_t i = 1; i <= cp_count; ++i) {
      free_cp_.insert(static_cast<uint8_t>(i));
    }
    (void)set_device_state(device_manager::ENDPOINT_STATE_WORKING);
  }

  // ---- Knobs ----
  int context_status = 0;       // what the model-context write answers
  bool corrupt_writes = false;  // the first byte of every tensor write arrives flipped
  bool refuse_binding = false;  // the bind map refuses inserts
  int refuse_submit = 0;        // what submit answers instead of queueing (0: it queues)
  int push_status = 0;          // the unload request's push and wait results
  int wait_status = 0;
  uint32_t unload_answer = 0xFAB0FAB0;
  std::function<void()> on_context_write;  // runs inside the context write, before it answers
  std::function<void(lb::IWorkItem&)> on_submit;  // runs first in submit
  // Runs last in a submit that queued, outside the lock: the device's task taking the flow before
  // submit has returned to its caller.
  std::function<void()> on_queued;
  // Runs after each removal of a binding, outside the lock. Set before the device is used.
  std::function<void()> on_unbind;

  [[nodiscard]] const std::shared_ptr<memory_manager::MemoryManager>& memory() { return memory_; }
  [[nodiscard]] uint64_t free_memory() { return memory_->get_stats()->snapshot().free_mem; }
  [[nodiscard]] std::size_t free_cp_count() {
    std::lock_guard lock(mu_);
    return free_cp_.size();
  }
  [[nodiscard]] std::vector<std::pair<uint64_t, uint64_t>> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  [[nodiscard]] std::shared_ptr<sysapi::hif_req_t> last_request() {
    std::lock_guard lock(mu_);
    return last_request_;
  }
  [[nodiscard]] int context_writes() {
    std::lock_guard lock(mu_);
    return context_writes_;
  }
  [[nodiscard]] std::size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  // Flows on the inference queue, and inference-queue items the device counts in its load.
  [[nodiscard]] std::size_t infer_queued() {
    std::lock_guard lock(mu_);
    return infer_queue_.size();
  }
  [[nodiscard]] int load_items() {
    std::lock_guard lock(mu_);
    return load_items_;
  }
  // True once the model (or inference) queue holds at least `count` flows; false after `timeout`.
  bool wait_for_queued(std::size_t count, std::chrono::milliseconds timeout) {
    return wait_for_size(queue_, count, timeout);
  }
  bool wait_for_infer_queued(std::size_t count, std::chrono::milliseconds timeout) {
    return wait_for_size(infer_queue_, count, timeout);
  }
  // Runs the next queued flow as the device's model task does: begin, then finish. False when
  // nothing is queued.
  bool run_model_task() {
    const auto flow = take(queue_);
    if (!flow) {
      return false;
    }
    (void)flow->begin();
    (void)flow->finish();
    return true;
  }
  // The inference task: begin, then the results queue, or finish at once when begin failed.
  bool run_infer_task() {
    const auto flow = take(infer_queue_);
    if (!flow) {
      return false;
    }
    if (flow->begin() != 0) {
      (void)flow->finish();
      return true;
    }
    std::lock_guard lock(mu_);
    results_queue_.push_back(flow);
    return true;
  }
  // The results task: wait, then finish.
  bool run_results_task() {
    const auto flow = take(results_queue_);
    if (!flow) {
      return false;
    }
    {
      std::lock_guard lock(mu_);
      ++results_reached_;
    }
    (void)flow->wait();
    (void)flow->finish();
    return true;
  }
  // Flows the results task has taken.
  [[nodiscard]] int results_reached() {
    std::lock_guard lock(mu_);
    return results_reached_;
  }
  // True once a queue the device's tasks serve holds a flow (the model queue only when
  // `model_queue`); false after `timeout`.
  bool wait_for_work(bool model_queue, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return queued_cv_.wait_for(lock, timeout, [&] {
      return !infer_queue_.empty() || !results_queue_.empty() || (model_queue && !queue_.empty());
    });
  }
  // Writes bytes straight into the device memory the fake keeps.
  void poke(uint64_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mu_);
    blocks_[address] = bytes;
  }

  // ---- The device interface ----
  int submit(std::shared_ptr<lb::IWorkItem> work) override {
    const int queued = enqueue(std::move(work));
    if (queued == 0 && on_queued) {
      on_queued();
    }
    return queued;
  }

  int add_to_active_load(double) override {
    std::lock_guard lock(mu_);
    ++load_items_;
    return 0;
  }
  int remove_from_active_load(double) override {
    std::lock_guard lock(mu_);
    --load_items_;
    return 0;
  }
  int abort_queued_flows() override {
    std::deque<std::shared_ptr<IFlow>> taken;
    {
      std::lock_guard lock(mu_);
      for (auto* queue : {&infer_queue_, &results_queue_, &queue_}) {
        taken.insert(taken.end(), queue->begin(), queue->end());
        queue->clear();
      }
    }
    for (const auto& flow : taken) {
      (void)flow->abort();
    }
    return FakeDevice::abort_queued_flows();
  }
  // An ended device serves nothing: the flows still queued and the model bindings, which hold
  // the device, are let go (outside the lock: their ends may call back).
  int exit() override {
    std::deque<std::shared_ptr<IFlow>> flows;
    std::map<uint32_t, std::shared_ptr<model::ModelDeviceBinding>> bindings;
    {
      std::lock_guard lock(mu_);
      for (auto* queue : {&infer_queue_, &results_queue_, &queue_}) {
        flows.insert(flows.end(), queue->begin(), queue->end());
        queue->clear();
      }
      bindings.swap(bindings_);
    }
    return FakeDevice::exit();
  }
  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override { return tensors_; }
  int buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr) override {
    std::lock_guard lock(mu_);
    reads_.emplace_back(address, size);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, size);
    for (const auto& [start, bytes] : blocks_) {
      const uint64_t end = start + bytes.size();
      const uint64_t from = std::max(start, address);
      const uint64_t to = std::min(end, address + size);
      if (from < to) {
        std::memcpy(out + (from - address), bytes.data() + (from - start), to - from);
      }
    }
    return 0;
  }
  int write_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                      std::shared_ptr<ByteVector> data, std::shared_ptr<IOxaIO>) override {
    if (!tensor || !data || data->size() > tensor->get_size()) {
      return ZQ_INVALID_VALUE;
    }
    store(tensor->get_address(), data->data(), data->size());
    return 0;
  }
  int write_model_bin_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                                std::shared_ptr<model::IModelBin> bin,
                                std::shared_ptr<IOxaIO>) override {
    const auto meta = bin ? bin->get_bin_meta() : nullptr;
    if (!tensor || !meta || meta->size > tensor->get_size()) {
      return ZQ_INVALID_VALUE;
    }
    store(tensor->get_address(), reinterpret_cast<const uint8_t*>(meta->host_address), meta->size);
    return 0;
  }
  std::optional<uint8_t> alloc_cp_idx() override {
    std::lock_guard lock(mu_);
    if (free_cp_.empty()) {
      return std::nullopt;
    }
    const uint8_t index = *free_cp_.begin();
    free_cp_.erase(free_cp_.begin());
    return index;
  }
  // Like the device, a second free of one index is not refused; the set shows it as one free
  // index, so the test counts frees to see it.
  bool free_cp_idx(uint64_t index) override {
    std::lock_guard lock(mu_);
    if (index < 1 || index > 127) {
      return false;
    }
    ++cp_frees_[index];
    free_cp_.insert(static_cast<uint8_t>(index));
    return true;
  }
  [[nodiscard]] int cp_frees(uint64_t index) {
    std::lock_guard lock(mu_);
    return cp_frees_[index];
  }
  int prepare_and_write_model_context(std::shared_ptr<model::model_context>, uint32_t,
                                      std::shared_ptr<model::IModel>,
                                      std::shared_ptr<device_manager::DeviceTensorList>,
                                      std::shared_ptr<IOxaIO>) override {
    if (on_context_write) {
      on_context_write();
    }
    std::lock_guard lock(mu_);
    ++context_writes_;
    return context_status;
  }
  std::optional<std::shared_ptr<model::ModelDeviceBinding>> get_model_device_bind_by_id(
      uint32_t model_id) override {
    std::lock_guard lock(mu_);
    auto it = bindings_.find(model_id);
    if (it == bindings_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  bool insert_in_model_device_bind_map(
      uint32_t model_id, std::shared_ptr<model::ModelDeviceBinding> binding) override {
    std::lock_guard lock(mu_);
    if (refuse_binding) {
      return false;
    }
    return bindings_.emplace(model_id, std::move(binding)).second;
  }
  bool remove_from_model_device_bind_map(uint32_t model_id) override {
    bool removed = false;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++unbind_calls_;
      removed = bindings_.erase(model_id) > 0;
      hook = on_unbind;
    }
    if (hook) {
      hook();
    }
    return removed;
  }
  // Calls of remove_from_model_device_bind_map, whatever they found.
  [[nodiscard]] int unbind_calls() {
    std::lock_guard lock(mu_);
    return unbind_calls_;
  }
  std::shared_ptr<device_manager::ModelBindingList> get_models() override {
    std::lock_guard lock(mu_);
    auto list = std::make_shared<device_manager::ModelBindingList>();
    for (const auto& [id, binding] : bindings_) {
      list->push_back(binding);
    }
    return list;
  }
  uint32_t get_model_count() override {
    std::lock_guard lock(mu_);
    return static_cast<uint32_t>(bindings_.size());
  }
  int push_hif_req(std::shared_ptr<hif_handle::HifHandle> handle) override {
    std::lock_guard lock(mu_);
    last_request_ = handle->get_req();
    return push_status;
  }
  int wait_for_hif_resp(std::shared_ptr<hif_handle::HifHandle> handle, uint32_t) override {
    auto response = std::make_shared<sysapi::hif_rsp_t>();
    response->set_u32(40, unload_answer);
    handle->set_rsp(std::move(response));
    return wait_status;
  }

 private:
  using FlowQueue = std::deque<std::shared_ptr<IFlow>>;
  // Queues a flow by the device's rule; what submit answers.
  int enqueue(std::shared_ptr<lb::IWorkItem> work) {
    auto flow = std::dynamic_pointer_cast<IFlow>(work);
    if (!flow) {
      return ZQ_INVALID_OPERATION;
    }
    if (on_submit) {
      on_submit(*work);
    }
    std::lock_guard lock(mu_);
    if (refuse_submit != 0) {
      return refuse_submit;
    }
    // The device's rule: inferences and the unload barrier on the inference queue, counted in
    // its load; model work on the model queue.
    const int32_t type = work->get_work_type();
    if (type == 0 || type == 4 || type == 5 || type == 26) {
      ++load_items_;
      infer_queue_.push_back(std::move(flow));
    } else {
      queue_.push_back(std::move(flow));
    }
    queued_cv_.notify_all();
    return 0;
  }  std::shared_ptr<IFlow> take(FlowQueue& queue) {
    std::lock_guard lock(mu_);
    if (queue.empty()) {
      return nullptr;
    }
    auto flow = queue.front();
    queue.pop_front();
    return flow;
  }
  bool wait_for_size(const FlowQueue& queue, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return queued_cv_.wait_for(lock, timeout, [&] { return queue.size() >= count; });
  }
  void store(uint64_t address, const uint8_t* bytes, uint64_t size) {
    std::vector<uint8_t> copy(bytes, bytes + size);
    if (corrupt_writes && !copy.empty()) {
      copy[0] ^= 0xFF;
    }
    std::lock_guard lock(mu_);
    blocks_[address] = std::move(copy);
  }

  std::mutex mu_;
  std::shared_ptr<memory_manager::MemoryManager> memory_;
  std::shared_ptr<tensor_manager::ITensorManager> tensors_;
  std::map<uint64_t, std::vector<uint8_t>> blocks_;
  std::vector<std::pair<uint64_t, uint64_t>> reads_;
  std::set<uint8_t> free_cp_;
  std::map<uint64_t, int> cp_frees_;
  int unbind_calls_ = 0;
  std::map<uint32_t, std::shared_ptr<model::ModelDeviceBinding>> bindings_;
  std::condition_variable queued_cv_;
  FlowQueue queue_;
  FlowQueue infer_queue_;
  FlowQueue results_queue_;
  int load_items_ = 0;
  int results_reached_ = 0;
  std::shared_ptr<sysapi::hif_req_t> last_request_;
  int context_writes_ = 0;
};

// What a failed load must have given back on a device: its free DRAM and CP indices as they were
// before, no binding and no buffer sets of the model.
struct DeviceMark {
  uint64_t memory;
  std::size_t cp;
  explicit DeviceMark(LoadDevice& d) : memory(d.free_memory()), cp(d.free_cp_count()) {}
  void expect_back(LoadDevice& d, const std::shared_ptr<model::IModel>& model) const {
    EXPECT_EQ(d.free_memory(), memory);
    EXPECT_EQ(d.free_cp_count(), cp);
    EXPECT_FALSE(d.get_model_device_bind_by_id(model->get_model_id()).has_value());
    EXPECT_EQ(d.get_tensor_manager()->get_ios_buffers(model), nullptr);
  }
};

}  // namespace vlt::zeu::proxy::flows::testing
