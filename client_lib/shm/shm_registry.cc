/*
 * Keeps shared-memory registrations in a mutex-guarded map keyed by descriptor address, and checks
 * a tensor's place in its buffer against them. find_shm_buffer reads the process-wide registry
 * through find, which returns a copy taken under the lock.
 */
#include "client_lib/shm/shm_registry.h"

#include <limits>

namespace vlt::zeu::client_lib {

void ShmRegistry::add(const zq_shm_desc* desc, const ShmRegistration& registration) {
  MutexLock lock(mutex_);
  // A second add for the same descriptor replaces the first.
  registrations_[desc] = registration;
}

std::optional<ShmRegistration> ShmRegistry::remove(const zq_shm_desc* desc) {
  MutexLock lock(mutex_);
  auto it = registrations_.find(desc);
  if (it == registrations_.end()) {
    return std::nullopt;
  }
  ShmRegistration registration = it->second;
  registrations_.erase(it);
  return registration;
}

std::optional<ShmRegistration> ShmRegistry::find(const zq_shm_desc* desc) const {
  MutexLock lock(mutex_);
  auto it = registrations_.find(desc);
  if (it == registrations_.end()) {
    return std::nullopt;
  }
  return it->second;
}

ShmRegistry& get_shm_registry() {
  static auto* registry = new ShmRegistry();
  return *registry;
}

int find_shm_buffer(const void* desc, const zq_session* session, uint64_t offset, uint64_t size,
                    uint32_t* buf_id) {
  // Looked up by address first, so a stale or foreign pointer is never read.
  const auto registration = get_shm_registry().find(static_cast<const zq_shm_desc*>(desc));
  // offset is checked against the buffer size first, so size - offset cannot wrap. Example: in a
  // 4096-byte buffer at offset 4000, size 100 exceeds 96 and is refused, while size 96 is
  // accepted.
  if (!registration || registration->session != session ||
      offset > std::numeric_limits<uint32_t>::max() || offset > registration->size ||
      size > registration->size - offset) {
    return ZQ_INFER_INVALID_SHM_BUFFERS;
  }
  *buf_id = registration->buf_id;
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib
