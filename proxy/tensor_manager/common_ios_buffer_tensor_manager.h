// CommonIOSBufferTensorManager: one group of N buffer sets that every vision model of the device
// borrows from, its inputs as large as the largest registered input, its outputs as the largest
// output, one shared scratch as the largest scratch. A registration that needs more, or an
// unregistration that lowers a largest size, rebuilds the group; the replaced sets are expired and
// released as they come back. Thread-safe: registrations and rebuilds run under the pool mutex;
// lending and returns use the available queue's lock and each set's lending mutex only (a borrower
// looks the model's registration up under the pool mutex before it waits), so they go on while a
// rebuild runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "proxy/tensor_manager/tensor_manager_base.h"

namespace vlt::zeu::proxy::tensor_manager {

class CommonIOSBufferTensorManager final : public TensorManagerBase {
 public:
  // The sizes of the current group (0 for a kind no registered model needs).
  struct Sizes {
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t scratch = 0;

    friend bool operator==(const Sizes&, const Sizes&) = default;
  };

  CommonIOSBufferTensorManager(std::string name, const conf_mgmnt::proxy::TensorManager& settings,
                               std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                               std::shared_ptr<Stats> stats);

  // Registers the model, growing the pool when one of its sizes exceeds the current one. False
  // (nothing registered, pool unchanged) when the larger tensors cannot be made.
  [[nodiscard]] bool allocate_ios_buffer(const std::shared_ptr<model::IModel>& model) override
      EXCLUDES(pool_mu_);
  [[nodiscard]] std::optional<std::shared_ptr<ITensor>> allocate_tensor(uint64_t size) override;
  [[nodiscard]] std::optional<std::shared_ptr<ITensor>> allocate_tensor_at_address(
      uint64_t size, uint64_t address) override;
  bool deallocate_tensor(const std::shared_ptr<ITensor>& tensor) override;
  // A registered model may borrow any set; waits while all are lent (max_trail_count attempts).
  // Nothing at once for a model that is not registered, and as soon as the model is unregistered
  // or the manager ends.
  [[nodiscard]] std::optional<std::shared_ptr<IOSBufferEnvelope>> get_ios_buffer(
      const std::shared_ptr<model::IModel>& model) override;
  // Not served by the pool: an empty pointer.
  [[nodiscard]] std::shared_ptr<IOSBufferList> get_ios_buffers(
      const std::shared_ptr<model::IModel>& model) override;
  // Requeues a lent set of the current group with the envelope of its current generation; a lent
  // set of a replaced group is released instead.
  void return_ios_buffer(const std::shared_ptr<model::IModel>& model,
                         const std::shared_ptr<IOSBufferEnvelope>& envelope) override;
  // Unregisters the model, shrinking the pool when a largest size falls. True for a model that
  // was not registered.
  bool deallocate_ios_buffer(const std::shared_ptr<model::IModel>& model) override
      EXCLUDES(pool_mu_);
  void init() override EXCLUDES(pool_mu_);
  void run() override;
  // Ends every wait for a set, now and later (the device stops).
  void exit() override;

  // For inspection: the sizes of the current group, and its sets by slot (empty entries for an
  // empty group).
  [[nodiscard]] Sizes current_sizes() const EXCLUDES(pool_mu_);
  [[nodiscard]] std::vector<std::shared_ptr<IOSBuffer>> current_group() const EXCLUDES(pool_mu_);

 private:
  using TensorList = std::vector<std::shared_ptr<ITensor>>;
  using Group = std::vector<std::shared_ptr<IOSBuffer>>;

  // Rebuilds the pool for the requested sizes: growing takes each kind whose size is larger than
  // the current one, shrinking each kind whose size is smaller. False, with the pool unchanged,
  // when a tensor cannot be made.
  bool resize_pool(const Sizes& requested, bool grow) REQUIRES(pool_mu_);
  // `count` tensors of `size` bytes, or nothing (and none kept) when one cannot be made.
  std::optional<TensorList> allocate_tensors(uint32_t count, uint64_t size);
  Group build_group(const TensorList& inputs, const TensorList& outputs,
                    const std::shared_ptr<ITensor>& scratch, const Sizes& sizes) const;
  void replace_available_ios_buffers(const Group& group) REQUIRES(pool_mu_);

  mutable Mutex pool_mu_;
  // A registered model: the sizes it was registered with, and the mark its unregistration sets
  // (read without the pool mutex by the model's borrowers waiting for a set).
  struct Registration {
    Sizes sizes;
    std::shared_ptr<std::atomic<bool>> gone;
  };
  std::map<std::shared_ptr<model::IModel>, Registration> registered_ GUARDED_BY(pool_mu_);
  std::multiset<uint64_t> input_sizes_ GUARDED_BY(pool_mu_);
  std::multiset<uint64_t> output_sizes_ GUARDED_BY(pool_mu_);
  std::multiset<uint64_t> scratch_sizes_ GUARDED_BY(pool_mu_);
  Sizes current_ GUARDED_BY(pool_mu_);
  TensorList slot_inputs_ GUARDED_BY(pool_mu_);
  TensorList slot_outputs_ GUARDED_BY(pool_mu_);
  std::shared_ptr<ITensor> scratch_ GUARDED_BY(pool_mu_);
  std::map<int32_t, std::shared_ptr<IOSBuffer>> index_map_ GUARDED_BY(pool_mu_);
  IOSBufferQueue available_;
};

}  // namespace vlt::zeu::proxy::tensor_manager
