#include "proxy/client_manager/descriptor_shm_buffer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <oxa/zq_status.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>

#include "common/files/positioned_io.h"

namespace vlt::zeu::proxy::client_manager {
int DescriptorShmBuffer::open(transporter::UniqueFd fd, uint64_t offset, uint64_t size, ShmUse use,
                              std::shared_ptr<ShmBuffer>* out, const char** why) {
  const auto refuse = [why](int status, const char* reason) {
    if (why != nullptr) {
      *why = reason;
    }
    return status;
  };
  // Seals first: once shrinking is sealed the size read next can only grow.
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    return refuse(ZQ_SHMBUF_NOT_PERMITTED, "memory not sealed against shrinking");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(ZQ_INVALID_VALUE, "descriptor is not of shared memory");
  }
  // Plain shared memory only: a hole punched in huge-page memory cannot be filled again once the
  // pool is taken, and other file systems have rules of their own.
  struct statfs fs {};
  if (::fstatfs(fd.get(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    return refuse(ZQ_INVALID_VALUE, "memory is not plain shared memory");
  }
  const auto memory_size = static_cast<uint64_t>(st.st_size);
  if (size == 0 || offset > memory_size || size > memory_size - offset) {
    return refuse(ZQ_INVALID_VALUE, "offset and size do not lie inside the memory");
  }
  const int mode = ::fcntl(fd.get(), F_GETFL);
  const int access = mode < 0 ? -1 : (mode & O_ACCMODE);
  if (access != O_RDONLY && access != O_RDWR) {
    return refuse(ZQ_SHMBUF_NOT_PERMITTED, "memory not open for reading");
  }
  if (use == ShmUse::kReadWrite &&
      (access != O_RDWR || (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0)) {
    return refuse(ZQ_SHMBUF_NOT_PERMITTED, "memory cannot be written");
  }
  out->reset(new DescriptorShmBuffer(std::move(fd), offset, size));
  return ZQ_SUCCESS;
}

DescriptorShmBuffer::DescriptorShmBuffer(transporter::UniqueFd fd, uint64_t offset, uint64_t size)
    : fd_(std::move(fd)), offset_(offset), size_(size) {}

int DescriptorShmBuffer::read(uint64_t offset, void* dest, uint64_t length) const {
  if (!holds(offset, length)) {
    return ZQ_INFER_INVALID_SHM_BUFFERS;
  }
  return utils::read_at(fd_.get(), dest, length, offset_ + offset) == length
             ? ZQ_SUCCESS
             : ZQ_INFER_INVALID_SHM_BUFFERS;
}

int DescriptorShmBuffer::write(uint64_t offset, const void* src, uint64_t length) {
  if (!holds(offset, length)) {
    return ZQ_INFER_INVALID_SHM_BUFFERS;
  }
  // The open file is shared with the client: with O_APPEND set on it, Linux's pwrite would add
  // the bytes at the memory's end instead of at the offset.
  const int mode = ::fcntl(fd_.get(), F_GETFL);
  if (mode < 0 || (mode & O_APPEND) != 0) {
    return ZQ_INFER_INVALID_SHM_BUFFERS;
  }
  return utils::write_at(fd_.get(), src, length, offset_ + offset) == length
             ? ZQ_SUCCESS
             : ZQ_INFER_INVALID_SHM_BUFFERS;
}

}  // namespace vlt::zeu::proxy::client_manager
