#include "common/concurrent/buffer_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vlt::zeu::concurrent {

BufferPool::BufferPool(size_t kept, size_t min_bytes, size_t max_bytes)
    : kept_(kept), min_bytes_(min_bytes), max_bytes_(max_bytes) {}

std::shared_ptr<std::vector<uint8_t>> BufferPool::take(size_t size) { return take(size, size); }

std::shared_ptr<std::vector<uint8_t>> BufferPool::take(size_t size, size_t fresh_limit) {
  if (size < min_bytes_ || size > max_bytes_) {
    return std::make_shared<std::vector<uint8_t>>(std::min(size, fresh_limit));
  }
  std::unique_ptr<std::vector<uint8_t>> buffer;
  {
    MutexLock lock(shelf_->mu);
    auto& idle = shelf_->idle;
    // The last one given back is the most likely to be still in the cache; one that must grow
    // is taken only when none has the room.
    auto chosen = std::find_if(idle.rbegin(), idle.rend(),
                               [size](const auto& kept) { return kept->capacity() >= size; });
    if (chosen == idle.rend() && !idle.empty()) {
      chosen = idle.rbegin();
    }
    if (chosen != idle.rend()) {
      buffer = std::move(*chosen);
      idle.erase(std::next(chosen).base());
    }
  }
  if (!buffer) {
    buffer = std::make_unique<std::vector<uint8_t>>();
  }
  // Only bytes beyond the buffer's last size are zeroed; a buffer of the same size keeps all.
  buffer->resize(buffer->capacity() >= size ? size : std::min(size, fresh_limit));
  std::weak_ptr<Shelf> shelf = shelf_;
  return {buffer.release(),
          [shelf = std::move(shelf), kept = kept_, min_bytes = min_bytes_,
           max_bytes = max_bytes_](std::vector<uint8_t>* released) {
            std::unique_ptr<std::vector<uint8_t>> owned(released);
            // An owner may have grown or cut it meanwhile.
            if (owned->size() < min_bytes || owned->capacity() > max_bytes || kept == 0) {
              return;
            }
            if (const auto live = shelf.lock()) {
              MutexLock lock(live->mu);
              auto& idle = live->idle;
              if (idle.size() >= kept) {
                // The coldest goes (freed after the lock, with `owned`'s old value).
                std::swap(owned, idle.front());
                std::rotate(idle.begin(), idle.begin() + 1, idle.end());
              } else {
                idle.push_back(std::move(owned));
              }
            }
          }};
}

size_t BufferPool::idle() const {
  MutexLock lock(shelf_->mu);
  return shelf_->idle.size();
}

}  // namespace vlt::zeu::concurrent
