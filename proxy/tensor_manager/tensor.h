// Tensor: device memory booked at construction through the device's memory manager and given back
// by deallocate or by the destructor, whichever comes first. Ids come from one process-wide
// counter. Thread-safe: deallocate and destruction run under the tensor's mutex; the getters of
// the address and size take it too, the others read values fixed at construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "proxy/memory_manager/i_memory_manager.h"
#include "proxy/tensor_manager/i_tensor.h"

namespace vlt::zeu::proxy::tensor_manager {

class Tensor final : public ITensor, public std::enable_shared_from_this<Tensor> {
 public:
  // Books `size` bytes: anywhere with `address` 0 (allocate), else exactly at `address`
  // (allocate_at). Never fails: a refused booking leaves get_address_ptr empty. `alignment` and
  // `padding` (the manager's settings) are kept but shape nothing: the memory manager is asked
  // for `size` exactly and rounds up to whole pages itself.
  Tensor(std::shared_ptr<memory_manager::IMemoryManager> memory_manager, uint64_t size,
         uint64_t alignment, uint64_t padding, uint64_t address = 0);
  ~Tensor() override;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  [[nodiscard]] uint64_t get_address() const override EXCLUDES(mu_);
  [[nodiscard]] std::shared_ptr<uint64_t> get_address_ptr() const override EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_size() const override EXCLUDES(mu_);
  [[nodiscard]] std::string get_name() const override { return name_; }
  [[nodiscard]] std::string get_owner() const override { return owner_; }
  [[nodiscard]] uint64_t get_tensor_id() const override { return tensor_id_; }
  [[nodiscard]] bool is_flagged() const override { return flag_.load(); }
  void set_flag() override { flag_.store(true); }
  bool deallocate() override EXCLUDES(mu_);
  // The settings the tensor was made with.
  [[nodiscard]] uint64_t get_alignment() const { return alignment_; }
  [[nodiscard]] uint64_t get_padding() const { return padding_; }

 private:
  // free's result; true when no memory is held.
  bool release_locked() REQUIRES(mu_);

  const std::shared_ptr<memory_manager::IMemoryManager> memory_manager_;
  const std::string name_;
  const std::string owner_;
  const uint64_t tensor_id_;
  const uint64_t alignment_;
  const uint64_t padding_;
  std::atomic<bool> flag_{false};

  mutable Mutex mu_;
  std::shared_ptr<uint64_t> address_ GUARDED_BY(mu_);
  uint64_t size_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::tensor_manager
