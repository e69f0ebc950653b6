/*
 * Books a tensor's device memory at construction and gives it back once, either by deallocate or
 * by the destructor. Each tensor takes the next id from a process-wide atomic counter. The address
 * is held in a shared pointer guarded by mu_; an empty pointer means no memory is held, which is
 * how both a refused booking and a released tensor appear to callers.
 */
#include "proxy/tensor_manager/tensor.h"

#include <ios>
#include <utility>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::proxy::tensor_manager {
namespace {

const logger::LoggerPtr& tensor_log() {
  static const logger::LoggerPtr log = logger::get_logger("Tensor");
  return log;
}

// Ids are unique across every device of the process; the first tensor has id 0.
std::atomic<uint64_t> next_tensor_id{0};

}  // namespace

Tensor::Tensor(std::shared_ptr<memory_manager::IMemoryManager> memory_manager, uint64_t size,
               uint64_t alignment, uint64_t padding, uint64_t address)
    : memory_manager_(std::move(memory_manager)),
      tensor_id_(next_tensor_id.fetch_add(1)),
      alignment_(alignment),
      padding_(padding),
      size_(size) {
  // With address 0 the memory manager picks the place; any other value asks for that exact
  // address.
  const std::optional<uint64_t> booked =
      address == 0 ? memory_manager_->allocate(size) : memory_manager_->allocate_at(address, size);
  if (!booked) {
    // address_ stays empty while size_ keeps the requested size; callers detect the refusal
    // through get_address_ptr.
    return;
  }
  {
    MutexLock lock(mu_);
    address_ = std::make_shared<uint64_t>(*booked);
  }
  tensor_log()->trace("address:", std::hex, *booked, " size:", size);
}

Tensor::~Tensor() {
  MutexLock lock(mu_);
  (void)release_locked();
}

uint64_t Tensor::get_address() const {
  MutexLock lock(mu_);
  // 0 when no memory is held.
  return address_ ? *address_ : 0;
}

std::shared_ptr<uint64_t> Tensor::get_address_ptr() const {
  MutexLock lock(mu_);
  return address_;
}

uint64_t Tensor::get_size() const {
  MutexLock lock(mu_);
  return size_;
}

bool Tensor::deallocate() {
  MutexLock lock(mu_);
  return release_locked();
}

bool Tensor::release_locked() {
  if (!address_) {
    // Never booked or already released: nothing is freed. A deallocate followed by the destructor
    // therefore frees only once.
    return true;
  }
  const bool freed = memory_manager_->free(*address_);
  // Cleared even when free reports failure, so the tensor never tries to free the same address
  // again.
  size_ = 0;
  address_.reset();
  return freed;
}

}  // namespace vlt::zeu::proxy::tensor_manager
