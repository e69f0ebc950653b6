/*
 * Checks a client's shared-memory descriptor and maps it for the service. `map` rejects memory
 * that can still shrink, is not a regular file, or is too small for the requested range. Otherwise
 * it maps everything from byte 0 through offset + size, shared and read/write, and wraps the
 * mapping in a MappedShmBuffer that owns both the mapping and the descriptor. The destructor
 * unmaps that whole length.
 */
#include "proxy/client_manager/mapped_shm_buffer.h"

#include <fcntl.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace vlt::zeu::proxy::client_manager {

int MappedShmBuffer::map(transporter::UniqueFd fd, uint64_t offset, uint64_t size,
                         std::shared_ptr<ShmBuffer>* out, const char** why) {
  // Sets `*why` only when the caller asked for a reason, then returns the status unchanged, so
  // each check can return through it.
  const auto refuse = [why](int status, const char* reason) {
    if (why != nullptr) {
      *why = reason;
    }
    return status;
  };
  // Seals first: once shrinking is sealed the size read next can only grow.
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  // A failed seal query is refused the same way as memory without the shrink seal.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    return refuse(ZQ_SHMBUF_NOT_PERMITTED, "memory not sealed against shrinking");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(ZQ_INVALID_VALUE, "descriptor is not of mappable memory");
  }
  const auto memory_size = static_cast<uint64_t>(st.st_size);
  // Written as a subtraction so offset + size cannot overflow; the offset test runs first so the
  // subtraction cannot wrap. Example: memory 4096, offset 4000, size 200 is refused because 200 >
  // 96.
  if (size == 0 || offset > memory_size || size > memory_size - offset) {
    return refuse(ZQ_INVALID_VALUE, "offset and size do not lie inside the memory");
  }
  // mmap offsets are page multiples: map from 0 and step over the offset.
  const uint64_t mapped = offset + size;
  // Example: offset 4000 and size 96 map 4096 bytes, and base() is mapping + 4000.
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    // errno is read straight after the failed mmap, before any other call can change it.
    if (errno == ENOMEM) {
      return refuse(ZQ_HOST_OUT_OF_MEMORY, "no room to map the memory");
    }
    return refuse(ZQ_SHMBUF_NOT_PERMITTED, "memory cannot be mapped for reading and writing");
  }
  // On every refusal above, `fd` is closed as the call returns; only here does it move into the
  // buffer.
  std::unique_ptr<MappedShmBuffer> made(
      new MappedShmBuffer(std::move(fd), mapping, mapped, offset, size));
  *out = std::move(made);
  return ZQ_SUCCESS;
}

MappedShmBuffer::MappedShmBuffer(transporter::UniqueFd fd, void* mapping, uint64_t mapped,
                                 uint64_t offset, uint64_t size)
    : fd_(std::move(fd)), mapping_(mapping), mapped_(mapped), offset_(offset), size_(size) {}

// Unmaps the full mapped length, not just size_; fd_ closes afterwards with its member.
MappedShmBuffer::~MappedShmBuffer() { (void)::munmap(mapping_, mapped_); }

}  // namespace vlt::zeu::proxy::client_manager
