#include "llm/host_table.h"

#include <fcntl.h>
#include <oxa/zq_status.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "common/files/memory_mapped_file.h"
#include "llm/console.h"

namespace vlt::zeu::llm {
namespace {

// The file's length, or -1 when it cannot be opened for reading.
int64_t file_length(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat st {};
  const int r = ::fstat(fd, &st);
  ::close(fd);
  if (r != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  return st.st_size;
}

// Maps the whole file and makes the table of [offset, offset + count), which lies inside it.
int map_range(const std::string& path, uint64_t offset, uint64_t count, HostTablePtr* table) {
  auto table_out = std::make_shared<HostTable>();
  if (count > 0) {
    std::shared_ptr<utils::MemoryMappedFile> file;
    try {
      file = utils::create_memory_mapped_file(path, -1, 0, 0, nullptr, 0);
    } catch (const std::exception&) {
      file = nullptr;
    }
    // The file may have shrunk since it was sized: the mapping is what counts.
    if (file == nullptr || offset > file->size() || count > file->size() - offset) {
      print_line(std::cerr, "Failed to open file " + path);
      return ZQ_RESOURCE_NOT_FOUND;
    }
    table_out->data = static_cast<const uint8_t*>(file->data()) + offset;
    table_out->owner = std::move(file);
  }
  table_out->size = count;
  *table = std::move(table_out);
  return ZQ_SUCCESS;
}

}  // namespace

int read_whole_file(const std::string& path, HostTablePtr* table) {
  const int64_t length = file_length(path);
  if (length < 0) {
    print_line(std::cerr, "Failed to open file " + path);
    return ZQ_RESOURCE_NOT_FOUND;
  }
  if (length == 0) {
    print_line(std::cerr, "Error : Provided file : " + path + " is Empty");
    return ZQ_INVALID_VALUE;
  }
  return map_range(path, 0, static_cast<uint64_t>(length), table);
}

int read_file_range(const std::string& path, uint64_t offset, uint64_t count, HostTablePtr* table) {
  const int64_t signed_length = file_length(path);
  if (signed_length < 0) {
    print_line(std::cerr, "Failed to open file " + path);
    return ZQ_RESOURCE_NOT_FOUND;
  }
  const auto length = static_cast<uint64_t>(signed_length);
  if (count == kWholeFile) {
    count = length;
  }
  // Compared without forming offset + count, which could wrap.
  if (offset > length || count > length - offset) {
    print_line(std::cerr, "Error : Provided file : " + path +
                              " doesn't have embedding lookup of size " + std::to_string(count) +
                              " from position " + std::to_string(offset));
    return ZQ_INVALID_VALUE;
  }
  return map_range(path, offset, count, table);
}

}  // namespace vlt::zeu::llm
