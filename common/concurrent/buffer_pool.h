// BufferPool: byte buffers kept for reuse, so that a megabyte buffer taken on every request keeps
// its pages (no fresh heap block, page faults or zero-fill per request).
// Thread-safe: any thread may take a buffer; the last owner of a buffer, on any thread, gives it
// back. Buffers may outlive the pool (they are then freed as usual).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace vlt::zeu::concurrent {

class BufferPool {
 public:
  // Keeps up to `kept` buffers of `min_bytes` to `max_bytes`; buffers outside that range are
  // made and freed as plain vectors. A buffer given back to a full pool takes the place of the
  // one given back longest ago.
  BufferPool(size_t kept, size_t min_bytes, size_t max_bytes);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of `size` bytes whose contents are unspecified (a kept buffer holds what its last
  // owner left): the caller writes every byte it hands on. Never null. Of the kept buffers, the
  // last one given back that has room for `size` bytes (the most likely to be still in the
  // cache), else the last one given back.
  [[nodiscard]] std::shared_ptr<std::vector<uint8_t>> take(size_t size);
  // As take(size) when a kept buffer has room for `size` bytes; else a buffer of
  // min(size, `fresh_limit`) bytes, which its owner grows as it needs: a caller sized by a peer's
  // word commits memory only in proportion to what it receives.
  [[nodiscard]] std::shared_ptr<std::vector<uint8_t>> take(size_t size, size_t fresh_limit);

  // Buffers waiting to be taken again (tests).
  [[nodiscard]] size_t idle() const;

 private:
  struct Shelf {
    mutable Mutex mu;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> idle GUARDED_BY(mu);
  };

  const size_t kept_;
  const size_t min_bytes_;
  const size_t max_bytes_;
  // Shared with the buffers' deleters, which may run after the pool is gone.
  const std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

}  // namespace vlt::zeu::concurrent
