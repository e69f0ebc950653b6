#include "platform/oxa2sim/memory.h"

#include <algorithm>
#include <cstring>

namespace vlt::zeu::platform::oxa2sim {

namespace {

// Calls fn(page, offset in page, offset in the caller's buffer, length) for each page touched.
template <typename Fn>
void for_each_page(uint64_t offset, size_t n, Fn fn) {
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const uint64_t in_page = at % SparseMemory::kPageSize;
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(n - done, SparseMemory::kPageSize - in_page));
    fn(at / SparseMemory::kPageSize, in_page, done, piece);
    done += piece;
  }
}

}  // namespace

SparseMemory::SparseMemory(std::string name, uint64_t size) : name_(std::move(name)), size_(size) {}

void SparseMemory::read(uint64_t offset, void* dst, size_t n) const {
  auto* out = static_cast<uint8_t*>(dst);
  if (offset >= size_) {
    std::memset(out, 0, n);
    return;
  }
  const size_t usable = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  std::memset(out + usable, 0, n - usable);
  MutexLock lock(mu_);
  for_each_page(offset, usable, [&](uint64_t page, uint64_t in_page, size_t at, size_t piece) {
    mu_.assert_held();  // for_each_page runs this under the lock above
    auto it = pages_.find(page);
    if (it == pages_.end()) {
      std::memset(out + at, 0, piece);
    } else {
      std::memcpy(out + at, it->second.get() + in_page, piece);
    }
  });
}

uint8_t* SparseMemory::writable_page(uint64_t page) {
  auto& slot = pages_[page];
  if (!slot) {
    slot = std::make_unique<uint8_t[]>(kPageSize);  // zero-filled
  }
  return slot.get();
}

void SparseMemory::write(uint64_t offset, const void* src, size_t n) {
  if (offset >= size_) {
    return;
  }
  const auto* in = static_cast<const uint8_t*>(src);
  const size_t usable = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  MutexLock lock(mu_);
  for_each_page(offset, usable, [&](uint64_t page, uint64_t in_page, size_t at, size_t piece) {
    mu_.assert_held();  // for_each_page runs this under the lock above
    std::memcpy(writable_page(page) + in_page, in + at, piece);
  });
}

void SparseMemory::copy(uint64_t to, uint64_t from, size_t n) {
  if (to >= size_) {
    return;
  }
  // Bytes beyond the end read as zero; only the destination's usable part is written.
  const size_t usable = static_cast<size_t>(std::min<uint64_t>(n, size_ - to));
  MutexLock lock(mu_);
  for_each_page(to, usable, [&](uint64_t page, uint64_t in_page, size_t at, size_t piece) {
    mu_.assert_held();  // for_each_page runs this under the lock above
    uint8_t* out = writable_page(page) + in_page;
    // The source run of this piece may span two of its own pages.
    for (size_t done = 0; done < piece;) {
      const uint64_t source = from + at + done;
      const uint64_t source_in_page = source % kPageSize;
      const size_t run = std::min<size_t>(piece - done, kPageSize - source_in_page);
      const auto it = source < size_ ? pages_.find(source / kPageSize) : pages_.end();
      if (it == pages_.end()) {
        std::memset(out + done, 0, run);
      } else {
        std::memcpy(out + done, it->second.get() + source_in_page, run);
      }
      done += run;
    }
  });
}

void SparseMemory::clear() {
  MutexLock lock(mu_);
  pages_.clear();
}

size_t SparseMemory::page_count() const {
  MutexLock lock(mu_);
  return pages_.size();
}

}  // namespace vlt::zeu::platform::oxa2sim
