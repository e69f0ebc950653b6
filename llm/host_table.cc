#include "llm/host_table.h"

#include <fcntl.h>
#include <oxa/zq_status.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "common/files/positioned_io.h"
#include "llm/console.h"

namespace vlt::zeu::llm {
namespace {

// The file at `path` opened for reading, with its length; -1 when it cannot be opened or is not
// a regular file.
int open_file(const std::string& path, uint64_t* length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  *length = static_cast<uint64_t>(st.st_size);
  return fd;
}

// The table of [offset, offset + count) of the open file, which lies inside it.
void make_table(int fd, uint64_t offset, uint64_t count, HostTablePtr* table) {
  if (count == 0) {
    ::close(fd);
    *table = std::make_shared<const HostTable>();
    return;
  }
  *table = std::make_shared<const HostTable>(fd, offset, count);
}

}  // namespace

HostTable::~HostTable() {
  if (fd_ >= 0) {
    (void)::close(fd_);
  }
}

int HostTable::read(uint64_t offset, uint64_t length, uint8_t* dest) const {
  if (!holds(offset, length)) {
    return ZQ_INVALID_VALUE;
  }
  // Fewer bytes: the file ends before the table does (cut since the load), or cannot be read.
  return utils::read_at(fd_, dest, length, start_ + offset) == length ? ZQ_SUCCESS
                                                                      : ZQ_RESOURCE_NOT_FOUND;
}

int read_whole_file(const std::string& path, HostTablePtr* table) {
  uint64_t length = 0;
  const int fd = open_file(path, &length);
  if (fd < 0) {
    print_line(std::cerr, "Failed to open file " + path);
    return ZQ_RESOURCE_NOT_FOUND;
  }
  if (length == 0) {
    ::close(fd);
    print_line(std::cerr, "Error : Provided file : " + path + " is Empty");
    return ZQ_INVALID_VALUE;
  }
  make_table(fd, 0, length, table);
  return ZQ_SUCCESS;
}

int read_file_range(const std::string& path, uint64_t offset, uint64_t count, HostTablePtr* table) {
  uint64_t length = 0;
  const int fd = open_file(path, &length);
  if (fd < 0) {
    print_line(std::cerr, "Failed to open file " + path);
    return ZQ_RESOURCE_NOT_FOUND;
  }
  if (count == kWholeFile) {
    count = length;
  }
  // Compared without forming offset + count, which could wrap.
  if (offset > length || count > length - offset) {
    ::close(fd);
    print_line(std::cerr, "Error : Provided file : " + path +
                              " doesn't have embedding lookup of size " + std::to_string(count) +
                              " from position " + std::to_string(offset));
    return ZQ_INVALID_VALUE;
  }
  make_table(fd, offset, count, table);
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::llm
