// A file read whole into memory of the process's own, seen through the read-only view of a mapped
// file. A finished copy never changes: any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <memory>

#include "common/files/memory_mapped_file.h"

namespace vlt::zeu::utils {

// Copies the first `size` bytes of the file open on `fd` into memory of its own (read-only once
// filled), so that no later use touches the file: a file that another process shrinks or rewrites
// afterwards changes nothing (a shared mapping of it would raise SIGBUS once shrunk). The view's
// size is `size`. Only the file's data is read: the holes of a sparse file take no memory (they
// read as zeros). Null after a log line on "MemoryMappedFile" when `size` is 0, the memory cannot
// be had, a read fails, or the file ends before `size` bytes (it shrank). The descriptor stays the
// caller's; its file offset is moved (the search for data uses it).
std::shared_ptr<MemoryMappedFile> copy_open_file(int fd, uint64_t size, void* user_data = nullptr);

}  // namespace vlt::zeu::utils
