// PerModelIOSBufferTensorManager: every vision model loaded on the device gets its own group of N
// buffer sets sized to it (N inputs, N outputs, one scratch shared by the group); LLM models get
// none. The manager every device builds. Thread-safe: its two maps and each model's queue lock
// themselves; loads and unloads of one model come one at a time (the device's model task), lending
// and returns from any thread (the device's inference and results tasks), exit from the thread
// that stops the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/concurrent/map.h"
#include "proxy/tensor_manager/tensor_manager_base.h"

namespace vlt::zeu::proxy::tensor_manager {

class PerModelIOSBufferTensorManager final : public TensorManagerBase {
 public:
  PerModelIOSBufferTensorManager(std::string name, const conf_mgmnt::proxy::TensorManager& settings,
                                 std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                                 std::shared_ptr<Stats> stats);

  // Builds the model's group, all sets named "ios_buffer_0_" + model id, indices 0 to N - 1. A
  // zero-sized area gets no tensor (the sets hold an empty pointer for it). False, with nothing
  // kept, when fewer than N sets could be made. A model that has a group keeps it (true).
  [[nodiscard]] bool allocate_ios_buffer(const std::shared_ptr<model::IModel>& model) override;
  [[nodiscard]] std::optional<std::shared_ptr<ITensor>> allocate_tensor(uint64_t size) override;
  [[nodiscard]] std::optional<std::shared_ptr<ITensor>> allocate_tensor_at_address(
      uint64_t size, uint64_t address) override;
  // Waits while all sets of the model are lent (max_trail_count attempts); nothing at once for a
  // model without a group, and as soon as the model's group is removed or the manager ends.
  [[nodiscard]] std::optional<std::shared_ptr<IOSBufferEnvelope>> get_ios_buffer(
      const std::shared_ptr<model::IModel>& model) override;
  [[nodiscard]] std::shared_ptr<IOSBufferList> get_ios_buffers(
      const std::shared_ptr<model::IModel>& model) override;
  // Requeues only a lent set with the envelope of its current generation, and only while the
  // model still has its group; a set of a removed group is released.
  void return_ios_buffer(const std::shared_ptr<model::IModel>& model,
                         const std::shared_ptr<IOSBufferEnvelope>& envelope) override;
  // Expires the model's sets and takes the model out of both maps, ends the waits for its sets,
  // then releases the tensors of the sets in its queue; lent sets are released as they come
  // back. True (also for a model without a group).
  bool deallocate_ios_buffer(const std::shared_ptr<model::IModel>& model) override;
  void init() override;
  void run() override;
  // Ends every wait for a set, now and later (the device stops).
  void exit() override;

  // For tests: how many borrowers wait for a set of `model` now.
  [[nodiscard]] uint32_t borrowers_waiting(const std::shared_ptr<model::IModel>& model);

 private:
  using ModelKey = std::shared_ptr<model::IModel>;

  // One model's sets: those that may be lent, all of them, and whether they were removed.
  struct ModelSets {
    IOSBufferQueue available;
    std::vector<std::shared_ptr<IOSBuffer>> members;
    std::atomic<bool> removed{false};
  };

  // A tensor of `size` bytes into `out`, or an empty pointer for size 0; false when refused.
  bool make_area(uint64_t size, std::shared_ptr<ITensor>& out);

  concurrent::Map<ModelKey, std::shared_ptr<ModelSets>> model_sets_;
  concurrent::Map<ModelKey, std::shared_ptr<IOSBufferList>> model_groups_;
};

}  // namespace vlt::zeu::proxy::tensor_manager
