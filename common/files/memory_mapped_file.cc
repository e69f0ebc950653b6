#include "common/files/memory_mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/files/copied_file.h"
#include "common/files/positioned_io.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::utils {
namespace {

logger::LoggerFacade& mmap_log() {
  static const logger::LoggerPtr log = logger::get_logger("MemoryMappedFile");
  return *log;
}

// A mapped region of its own: a file's pages (the mapping keeps the file open on its own, so no
// descriptor is held) or anonymous pages filled from a file and then made read-only.
class MmapMemoryMappedFile final : public MemoryMappedFile {
 public:
  MmapMemoryMappedFile(void* base, uint64_t size, void* user_data)
      : base_(base), size_(size), user_data_(user_data) {}
  ~MmapMemoryMappedFile() override {
    if (base_ != nullptr) {
      ::munmap(base_, static_cast<size_t>(size_));
    }
  }
  MmapMemoryMappedFile(const MmapMemoryMappedFile&) = delete;
  MmapMemoryMappedFile& operator=(const MmapMemoryMappedFile&) = delete;

  [[nodiscard]] const void* data() const override { return base_; }
  [[nodiscard]] uint64_t size() const override { return size_; }
  [[nodiscard]] void* user_data() const override { return user_data_; }

 private:
  void* const base_;
  const uint64_t size_;
  void* const user_data_;
};

uint64_t page_size() {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The next range of data in the file open on `fd` at or after offset `at`: its first offset and
// the offset past it. A file system that cannot tell holes from data gives [at, size); nothing
// when only holes follow up to the file's end (or `at` is past its end).
std::optional<std::pair<uint64_t, uint64_t>> next_data(int fd, uint64_t at, uint64_t size) {
  const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) {
      return std::nullopt;
    }
    return std::make_pair(at, size);  // read all of it: a failing read says why
  }
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  return std::make_pair(static_cast<uint64_t>(data),
                        hole < 0 ? size : static_cast<uint64_t>(hole));
}

}  // namespace

std::shared_ptr<MemoryMappedFile> create_memory_mapped_file(const std::filesystem::path& path,
                                                            int64_t /*length*/, int64_t /*offset*/,
                                                            uint32_t /*access*/, void* user_data,
                                                            uint32_t /*options*/) {
  if (!std::filesystem::exists(path)) {  // throws when the query itself fails
    mmap_log().warning("mmap failed, given filepath=", path, " doesnot exist");
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    mmap_log().error("CreateFile failed with error %d\n", errno);
    return nullptr;
  }
  auto mapping = map_open_file(fd, user_data);
  ::close(fd);
  return mapping;
}

std::shared_ptr<MemoryMappedFile> map_open_file(int fd, void* user_data) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    mmap_log().error("GetFileSize failed with error %d\n", errno);
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    mmap_log().error("File is empty\n");
    return nullptr;
  }
  // One call makes both the mapping and the view on Linux.
  void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    mmap_log().error("MapViewOfFile failed with error %d\n", errno);
    return nullptr;
  }
  return std::make_shared<MmapMemoryMappedFile>(base, size, user_data);
}

std::shared_ptr<MemoryMappedFile> copy_open_file(int fd, uint64_t size, void* user_data) {
  if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX)) {
    mmap_log().error("cannot copy a file of ", size, " bytes");
    return nullptr;
  }
  // Anonymous pages rather than the heap: they go back to the system whole when the copy goes.
  void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    mmap_log().error("no memory for a copy of ", size, " bytes, error ", errno);
    return nullptr;
  }
  auto copy = std::make_shared<MmapMemoryMappedFile>(base, size, user_data);
  auto* bytes = static_cast<uint8_t*>(base);
  // Only the file's data is read: a hole of a sparse file stays untouched memory, which reads as
  // zeros and costs no page, so that naming a large sparse file costs the service nothing.
  const uint64_t page = page_size();
  for (uint64_t at = 0; at < size;) {
    const auto data = next_data(fd, at, size);
    if (!data || data->first >= size) {
      break;  // holes to the end, or the file shrank: told apart below
    }
    const uint64_t begin = data->first;
    const uint64_t end = std::min(data->second, size);
    if (end > begin) {
      // Every page of the data is written below: huge pages where the system gives them, and all
      // pages made in one call rather than one fault each (faults dominate the copy's cost, most
      // of all in a virtual machine). Both are only advice: a kernel that refuses them faults the
      // pages in.
      const uint64_t first = begin / page * page;
      const uint64_t last = (end + page - 1) / page * page;  // within the mapping's last page
      (void)::madvise(bytes + first, static_cast<size_t>(last - first), MADV_HUGEPAGE);
      (void)::madvise(bytes + first, static_cast<size_t>(last - first), MADV_POPULATE_WRITE);
      const uint64_t got = read_at(fd, bytes + begin, end - begin, begin);
      if (got < end - begin) {
        if (errno != 0) {
          mmap_log().error("reading the file failed at offset ", begin + got, ", error ", errno);
        } else {
          mmap_log().error("the file ended at ", begin + got, " bytes while ", size,
                           " were being read: it shrank");
        }
        return nullptr;
      }
    }
    at = std::max(end, begin + 1);  // onwards, even where the data turned into a hole meanwhile
  }
  // Holes read as zeros only up to the file's end: a file now shorter did not hold the bytes.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
    mmap_log().error("the file ended at ", st.st_size, " bytes while ", size,
                     " were being read: it shrank");
    return nullptr;
  }
  if (::mprotect(base, static_cast<size_t>(size), PROT_READ) != 0) {
    mmap_log().error("cannot make the copy read-only, error ", errno);
    return nullptr;
  }
  return copy;
}

}  // namespace vlt::zeu::utils
