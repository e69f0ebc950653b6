// Whole transfers at a position of an open file: pread and pwrite repeated until every byte is
// moved, as one call may move fewer. The file's offset is neither used nor moved. Any thread.
#pragma once

#include <cstdint>

namespace vlt::zeu::utils {

// Reads `length` bytes of the file open on `fd` from `offset` into `dest`. The bytes read: all of
// them, or fewer when the file ends first (errno is then 0) or a read fails (errno says why).
[[nodiscard]] uint64_t read_at(int fd, void* dest, uint64_t length, uint64_t offset);

// Writes `length` bytes of `src` to the file open on `fd` at `offset`, as read_at: the bytes
// written, fewer when a write fails or writes nothing (errno then 0 or why).
[[nodiscard]] uint64_t write_at(int fd, const void* src, uint64_t length, uint64_t offset);

}  // namespace vlt::zeu::utils
