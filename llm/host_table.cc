#include "llm/host_table.h"

#include <fcntl.h>
#include <oxa/zq_status.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "common/files/positioned_io.h"
#include "llm/console.h"

namespace vlt::zeu::llm {
namespace {

// The file at `path` opened for reading, with its length; none held when it cannot be opened or
// is not a regular file.
utils::UniqueFd open_file(const std::string& path, uint64_t* length) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  *length = static_cast<uint64_t>(st.st_size);
  return fd;
}

// The table of [offset, offset + count) of the open file, which lies inside it.
void make_table(utils::UniqueFd fd, uint64_t offset, uint64_t count, HostTablePtr* table) {
  if (count == 0) {
    *table = std::make_shared<const HostTable>();
    return;
  }
  *table = std::make_shared<const HostTable>(std::move(fd), offset, count);
}

}  // namespace

int HostTable::read(uint64_t offset, uint64_t length, uint8_t* dest) const {
  if (!holds(offset, length)) {
    return ZQ_INVALID_VALUE;
  }
  // Fewer bytes: the file ends before the table does (cut since the load), or cannot be read.
  return utils::read_at(fd_.get(), dest, length, start_ + offset) == length ? ZQ_SUCCESS
                                                                      : ZQ_RESOURCE_NOT_FOUND;
}

int read_whole_file(const std::string& path, HostTablePtr* table) {
  uint64_t length = 0;
  utils::UniqueFd fd = open_file(path, &length);
  if (!fd.valid()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to open file " + path);
    return ZQ_RESOURCE_NOT_FOUND;
  }
  if (length == 0) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Error : Provided file : " + path + " is Empty");
    return ZQ_INVALID_VALUE;
  }
  make_table(std::move(fd), 0, length, table);
  return ZQ_SUCCESS;
}

int read_file_range(const std::string& path, uint64_t offset, uint64_t count, HostTablePtr* table) {
  uint64_t length = 0;
  utils::UniqueFd fd = open_file(path, &length);
  if (!fd.valid()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to open file " + path);
    return ZQ_RESOURCE_NOT_FOUND;
  }
  if (count == kWholeFile) {
    count = length;
  }
  // Compared without forming offset + count, which could wrap.
  if (offset > length || count > length - offset) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(
        std::cerr, "Error : Provided file : " + path + " doesn't have embedding lookup of size " +
                       std::to_string(count) + " from position " + std::to_string(offset));
    return ZQ_INVALID_VALUE;
  }
  make_table(std::move(fd), offset, count, table);
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::llm
