// MappedShmBuffer: a shared-memory buffer of a client, mapped into the service from the descriptor
// the client passed with its registration (docs/shared_memory.md). It owns the mapping and the
// descriptor; both are released when the last holder lets go, so a flow that still holds the
// buffer keeps the memory mapped after the client released it. base() and size() may be called
// from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "proxy/client_manager/i_connected_client.h"
#include "proxy/transporter/unique_fd.h"

namespace vlt::zeu::proxy::client_manager {

class MappedShmBuffer : public ShmBuffer {
 public:
  // Checks the memory behind `fd` and maps the `size` bytes from `offset`. 0 and the buffer, or
  //   ZQ_SHMBUF_NOT_PERMITTED: not sealed against shrinking (memory that shrank later would fault
  //     in the service), or not mappable for reading and writing;
  //   ZQ_INVALID_VALUE: not a regular file (memfd, shared-memory file), size 0, or offset + size
  //     beyond the memory's size;
  //   ZQ_HOST_OUT_OF_MEMORY: no room to map it.
  // `*why` (when given) names the refusal for the log. On failure `fd` is closed with the call.
  [[nodiscard]] static int map(transporter::UniqueFd fd, uint64_t offset, uint64_t size,
                               std::shared_ptr<ShmBuffer>* out, const char** why = nullptr);

  ~MappedShmBuffer() override;
  MappedShmBuffer(const MappedShmBuffer&) = delete;
  MappedShmBuffer& operator=(const MappedShmBuffer&) = delete;

  // The first byte of the registered range (the mapping starts `offset` bytes before it).
  [[nodiscard]] void* base() const override { return static_cast<uint8_t*>(mapping_) + offset_; }
  [[nodiscard]] uint64_t size() const override { return size_; }
  // The kept descriptor's number in this process.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  MappedShmBuffer(transporter::UniqueFd fd, void* mapping, uint64_t mapped, uint64_t offset,
                  uint64_t size);

  transporter::UniqueFd fd_;
  void* const mapping_;
  const uint64_t mapped_;
  const uint64_t offset_;
  const uint64_t size_;
};

}  // namespace vlt::zeu::proxy::client_manager
