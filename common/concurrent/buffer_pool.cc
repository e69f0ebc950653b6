#include "common/concurrent/buffer_pool.h"

#include <utility>

namespace vlt::zeu::concurrent {

BufferPool::BufferPool(size_t kept, size_t min_bytes, size_t max_bytes)
    : kept_(kept), min_bytes_(min_bytes), max_bytes_(max_bytes) {}

std::shared_ptr<std::vector<uint8_t>> BufferPool::take(size_t size) {
  if (size < min_bytes_ || size > max_bytes_) {
    return std::make_shared<std::vector<uint8_t>>(size);
  }
  std::unique_ptr<std::vector<uint8_t>> buffer;
  {
    MutexLock lock(shelf_->mu);
    auto& idle = shelf_->idle;
    if (!idle.empty()) {
      // The last one given back: the most likely to be still in the cache.
      buffer = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (!buffer) {
    buffer = std::make_unique<std::vector<uint8_t>>();
  }
  // Only bytes beyond the buffer's last size are zeroed; a buffer of the same size keeps all.
  buffer->resize(size);
  std::weak_ptr<Shelf> shelf = shelf_;
  return {buffer.release(),
          [shelf = std::move(shelf), kept = kept_, min_bytes = min_bytes_,
           max_bytes = max_bytes_](std::vector<uint8_t>* released) {
            std::unique_ptr<std::vector<uint8_t>> owned(released);
            // An owner may have grown or cut it meanwhile.
            if (owned->size() < min_bytes || owned->capacity() > max_bytes) {
              return;
            }
            if (const auto live = shelf.lock()) {
              MutexLock lock(live->mu);
              if (live->idle.size() < kept) {
                live->idle.push_back(std::move(owned));
              }
            }
          }};
}

size_t BufferPool::idle() const {
  MutexLock lock(shelf_->mu);
  return shelf_->idle.size();
}

}  // namespace vlt::zeu::concurrent
