// The shared-memory buffers that this process registered with the service (zq_shmfd_register)
// and has not unregistered yet, keyed by their zq_shm_desc. Inferences of tensor kind 1 name a
// buffer through its descriptor and must find it here. Thread-safe.
// Tensors of kind 2 pass their descriptors with each inference (request type 103) and are not
// kept here.
#pragma once

#include <oxa/zq_api.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "common/base/mutex.h"

namespace vlt::zeu::client_lib {

// What the service accepted for one descriptor.
struct ShmRegistration {
  zq_session* session = nullptr;
  uint32_t buf_id = 0;  // the id the service gave (below protocol::kShmBufferIds)
  uint64_t size = 0;    // bytes of the registered buffer
};

class ShmRegistry {
 public:
  void add(const zq_shm_desc* desc, const ShmRegistration& registration);
  // The registration of `desc`, forgotten; empty when there was none.
  std::optional<ShmRegistration> remove(const zq_shm_desc* desc);
  [[nodiscard]] std::optional<ShmRegistration> find(const zq_shm_desc* desc) const;

  // For the fork handlers (client_lib/session/process_fork.cc): held across a fork, let go after
  // it in the parent and in the child. The child keeps the parent's registrations: their sessions
  // are unknown there, so unregistering one only frees its descriptor record.
  void lock_for_fork() ACQUIRE(mutex_) { mutex_.lock(); }
  void unlock_after_fork() RELEASE(mutex_) { mutex_.unlock(); }

 private:
  mutable Mutex mutex_;
  std::unordered_map<const zq_shm_desc*, ShmRegistration> registrations_ GUARDED_BY(mutex_);
};

// The process's registry: made on first use, never destroyed.
ShmRegistry& get_shm_registry();

// For one kind-1 tensor (`desc` is the tensor's base): ZQ_SUCCESS and the buffer id when `desc` is
// a live registration made on `session` and the tensor's `offset` and `size` lie inside the
// registered buffer (the offset also fits the 32 bits a shared-memory triple carries);
// otherwise ZQ_INFER_INVALID_SHM_BUFFERS (a null, never registered, unregistered or other
// session's descriptor, or a tensor outside the buffer) and `*buf_id` is not written.
[[nodiscard]] int find_shm_buffer(const void* desc, const zq_session* session, uint64_t offset,
                                  uint64_t size, uint32_t* buf_id);

}  // namespace vlt::zeu::client_lib
