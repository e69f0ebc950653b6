// Read-only view of a whole file mapped into memory. A finished view never changes: any number
// of threads may read it at once; it stays valid while a shared pointer to it is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace vlt::zeu::utils {

class MemoryMappedFile {
 public:
  virtual ~MemoryMappedFile() = default;
  // First byte of the view (read-only memory).
  [[nodiscard]] virtual const void* data() const = 0;
  // The file's size in bytes.
  [[nodiscard]] virtual uint64_t size() const = 0;
  // The pointer given when the view was created.
  [[nodiscard]] virtual void* user_data() const = 0;
};

// Maps the whole file at `path` read-only (so read-only files map too). Only `path` and
// `user_data` are read: callers pass -1, 0, 0, nullptr, 0 for the rest. Returns null after a log
// line on "MemoryMappedFile" when the file is missing (warning), cannot be opened or sized, is
// empty, or cannot be mapped (errors with errno). Throws std::filesystem::filesystem_error when
// the existence query itself fails.
std::shared_ptr<MemoryMappedFile> create_memory_mapped_file(const std::filesystem::path& path,
                                                            int64_t length = -1, int64_t offset = 0,
                                                            uint32_t access = 0,
                                                            void* user_data = nullptr,
                                                            uint32_t options = 0);

// Maps the whole file open on `fd` read-only, as above; the descriptor stays the caller's.
std::shared_ptr<MemoryMappedFile> map_open_file(int fd, void* user_data = nullptr);

}  // namespace vlt::zeu::utils
