// The tensor manager's statistics: ten counters, one object per manager, updated in place and
// read by its holders. Only the common pool updates them. Thread-safe: every counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace vlt::zeu::proxy::tensor_manager {

class IStats {
 public:
  virtual ~IStats() = default;
  // Calls of allocate_ios_buffer / deallocate_ios_buffer for vision models.
  [[nodiscard]] virtual uint64_t get_allocation_count() const = 0;
  [[nodiscard]] virtual uint64_t get_deallocation_count() const = 0;
  // Calls of get_ios_buffer / return_ios_buffer.
  [[nodiscard]] virtual uint64_t get_issue_count() const = 0;
  [[nodiscard]] virtual uint64_t get_return_count() const = 0;
  // Calls of allocate_tensor / deallocate_tensor.
  [[nodiscard]] virtual uint64_t get_tensor_allocation_count() const = 0;
  [[nodiscard]] virtual uint64_t get_tensor_deallocation_count() const = 0;
  // Models holding a share of the pool.
  [[nodiscard]] virtual uint64_t get_registered_model_count() const = 0;
  // Sizes of the tensors most recently made for the pool.
  [[nodiscard]] virtual uint64_t get_input_tensor_size() const = 0;
  [[nodiscard]] virtual uint64_t get_output_tensor_size() const = 0;
  [[nodiscard]] virtual uint64_t get_scratch_tensor_size() const = 0;
};

class Stats final : public IStats {
 public:
  [[nodiscard]] uint64_t get_allocation_count() const override { return allocation_count.load(); }
  [[nodiscard]] uint64_t get_deallocation_count() const override {
    return deallocation_count.load();
  }
  [[nodiscard]] uint64_t get_issue_count() const override { return issue_count.load(); }
  [[nodiscard]] uint64_t get_return_count() const override { return return_count.load(); }
  [[nodiscard]] uint64_t get_tensor_allocation_count() const override {
    return tensor_allocation_count.load();
  }
  [[nodiscard]] uint64_t get_tensor_deallocation_count() const override {
    return tensor_deallocation_count.load();
  }
  [[nodiscard]] uint64_t get_registered_model_count() const override {
    return registered_model_count.load();
  }
  [[nodiscard]] uint64_t get_input_tensor_size() const override { return input_tensor_size.load(); }
  [[nodiscard]] uint64_t get_output_tensor_size() const override {
    return output_tensor_size.load();
  }
  [[nodiscard]] uint64_t get_scratch_tensor_size() const override {
    return scratch_tensor_size.load();
  }

  std::atomic<uint64_t> allocation_count{0};
  std::atomic<uint64_t> deallocation_count{0};
  std::atomic<uint64_t> issue_count{0};
  std::atomic<uint64_t> return_count{0};
  std::atomic<uint64_t> tensor_allocation_count{0};
  std::atomic<uint64_t> tensor_deallocation_count{0};
  std::atomic<uint64_t> registered_model_count{0};
  std::atomic<uint64_t> input_tensor_size{0};
  std::atomic<uint64_t> output_tensor_size{0};
  std::atomic<uint64_t> scratch_tensor_size{0};
};

}  // namespace vlt::zeu::proxy::tensor_manager
