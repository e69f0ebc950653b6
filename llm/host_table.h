// Read-only tables an LLM generation reads (token embeddings, their scales, image embeddings),
// taken from files. A table keeps its file open and reads the bytes asked for when they are used
// (pread): the file's bytes are never mapped, so a file cut or rewritten after the load makes a read
// fail instead of killing the application, and a table of a large sparse file holds no memory. A
// finished table never changes, so any number of threads may read it; it stays valid while a
// shared pointer to it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/files/unique_fd.h"

namespace vlt::zeu::llm {

class HostTable {
 public:
  // An empty table.
  HostTable() = default;
  // The `size` bytes of the file open as `fd` from `start`.
  HostTable(utils::UniqueFd fd, uint64_t start, uint64_t size)
      : fd_(std::move(fd)), start_(start), size_(size) {}
  HostTable(const HostTable&) = delete;
  HostTable& operator=(const HostTable&) = delete;

  [[nodiscard]] uint64_t size() const { return size_; }
  // Whether the `length` bytes at `offset` lie inside the table.
  [[nodiscard]] bool holds(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // Whole rows of `row_bytes` the table holds.
  [[nodiscard]] uint64_t rows(uint64_t row_bytes) const {
    return row_bytes == 0 ? 0 : size_ / row_bytes;
  }
  // Copies the `length` bytes at `offset` to `dest`. 0, or ZQ_INVALID_VALUE when they lie outside
  // the table, or ZQ_RESOURCE_NOT_FOUND when the file no longer holds them (cut since the load) or
  // cannot be read.
  [[nodiscard]] int read(uint64_t offset, uint64_t length, uint8_t* dest) const;

 private:
  utils::UniqueFd fd_;
  uint64_t start_ = 0;  // of the table in the file
  uint64_t size_ = 0;
};
using HostTablePtr = std::shared_ptr<const HostTable>;

// `count` of read_file_range that takes the whole file from `offset`.
inline constexpr uint64_t kWholeFile = ~uint64_t{0};

// The whole file at `path`. 0, or ZQ_RESOURCE_NOT_FOUND after "Failed to open file <path>", or
// ZQ_INVALID_VALUE after "Error : Provided file : <path> is Empty" (standard error).
[[nodiscard]] int read_whole_file(const std::string& path, HostTablePtr* table);

// The `count` bytes of the file from `offset` (kWholeFile: the file's length; an empty file then
// gives an empty table). 0, or ZQ_RESOURCE_NOT_FOUND after "Failed to open file <path>", or
// ZQ_INVALID_VALUE after "Error : Provided file : <path> doesn't have embedding lookup of size
// <count> from position <offset>" when the range does not lie inside the file.
[[nodiscard]] int read_file_range(const std::string& path, uint64_t offset, uint64_t count,
                                  HostTablePtr* table);

}  // namespace vlt::zeu::llm
