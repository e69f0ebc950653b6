// Sparse chip memory in 64 KB pages: a page exists only once written; absent pages read as zeros
// and reading never allocates. Thread-safe (its own lock, innermost of the chip's locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/base/mutex.h"

namespace vlt::zeu::platform::oxa2sim {

class SparseMemory {
 public:
  static constexpr uint64_t kPageSize = 64 * 1024;

  // `size` bytes addressed from offset 0; accesses beyond it are the caller's error and are cut.
  SparseMemory(std::string name, uint64_t size);

  void read(uint64_t offset, void* dst, size_t n) const;
  void write(uint64_t offset, const void* src, size_t n);
  // As read(from, buf, n) then write(to, buf, n) for ranges that do not overlap, page to page
  // without the bytes passing through a buffer.
  void copy(uint64_t to, uint64_t from, size_t n);
  // Drops every page (power loss).
  void clear();

  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] size_t page_count() const;

 private:
  // The page, made (zero-filled) on its first write.
  uint8_t* writable_page(uint64_t page) REQUIRES(mu_);
  const std::string name_;
  const uint64_t size_;
  mutable Mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::platform::oxa2sim
