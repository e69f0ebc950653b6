// Read-only host copies of the tables an LLM generation reads (token embeddings, their scales,
// image embeddings), taken from files by mapping them. A finished table never changes, so any
// number of threads may read it; it stays valid while a shared pointer to it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vlt::zeu::llm {

struct HostTable {
  std::shared_ptr<const void> owner;  // keeps `data` mapped
  const uint8_t* data = nullptr;
  uint64_t size = 0;  // bytes

  // The `length` bytes at `offset`, or null when any of them lies outside the table.
  [[nodiscard]] const uint8_t* bytes_at(uint64_t offset, uint64_t length) const {
    if (offset > size || length > size - offset) {
      return nullptr;
    }
    return data + offset;
  }
  // Whole rows of `row_bytes` the table holds.
  [[nodiscard]] uint64_t rows(uint64_t row_bytes) const {
    return row_bytes == 0 ? 0 : size / row_bytes;
  }
};
using HostTablePtr = std::shared_ptr<const HostTable>;

// `count` of read_file_range that takes the whole file from `offset`.
inline constexpr uint64_t kWholeFile = ~uint64_t{0};

// Maps the file at `path` whole. 0, or ZQ_RESOURCE_NOT_FOUND after "Failed to open file <path>",
// or ZQ_INVALID_VALUE after "Error : Provided file : <path> is Empty" (standard error).
[[nodiscard]] int read_whole_file(const std::string& path, HostTablePtr* table);

// The `count` bytes of the file from `offset` (kWholeFile: the file's length; an empty file then
// gives an empty table). 0, or ZQ_RESOURCE_NOT_FOUND after "Failed to open file <path>", or
// ZQ_INVALID_VALUE after "Error : Provided file : <path> doesn't have embedding lookup of size
// <count> from position <offset>" when the range does not lie inside the file.
[[nodiscard]] int read_file_range(const std::string& path, uint64_t offset, uint64_t count,
                                  HostTablePtr* table);

}  // namespace vlt::zeu::llm
