// DescriptorShmBuffer: a shared-memory buffer of a client, reached through the descriptor the
// client passed with its registration or its inference (docs/shared_memory.md). The service never
// maps the memory: it copies with pread and pwrite on the descriptor, which answer an error where a
// mapping would fault (a hole punched in memory whose pages cannot come back, a file system that is
// full), so nothing the client does to its memory can stop the service. The buffer owns the
// descriptor, closed when the last holder lets go: a flow that still holds the buffer can finish
// after the client released it. Any thread may call any member.
#pragma once

#include <cstdint>
#include <memory>

#include "common/files/unique_fd.h"
#include "proxy/client_manager/i_connected_client.h"

namespace vlt::zeu::proxy::client_manager {

// What the service does with the memory: inputs passed with an inference are only read; outputs
// and registered buffers (which serve both) are written as well.
enum class ShmUse { kRead, kReadWrite };

class DescriptorShmBuffer : public ShmBuffer {
 public:
  // Checks the memory behind `fd` for `use` and makes the buffer of the `size` bytes from
  // `offset`. 0 and the buffer, or
  //   ZQ_SHMBUF_NOT_PERMITTED: not sealed against shrinking (memory that shrank later would no
  //     longer hold the buffer), or not open for `use`, or sealed against writes when it is to be
  //     written;
  //   ZQ_INVALID_VALUE: not plain shared memory (a memfd or a file of a tmpfs; huge-page memory is
  //     refused: a hole in it may not be filled again), size 0, or offset + size beyond the
  //     memory's size.
  // `*why` (when given) names the refusal for the log. On failure `fd` is closed with the call.
  [[nodiscard]] static int open(transporter::UniqueFd fd, uint64_t offset, uint64_t size, ShmUse use,
                                std::shared_ptr<ShmBuffer>* out, const char** why = nullptr);

  DescriptorShmBuffer(const DescriptorShmBuffer&) = delete;
  DescriptorShmBuffer& operator=(const DescriptorShmBuffer&) = delete;
  ~DescriptorShmBuffer() override = default;

  [[nodiscard]] uint64_t size() const override { return size_; }
  [[nodiscard]] int read(uint64_t offset, void* dest, uint64_t length) const override;
  [[nodiscard]] int write(uint64_t offset, const void* src, uint64_t length) override;
  // The kept descriptor's number in this process.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  DescriptorShmBuffer(transporter::UniqueFd fd, uint64_t offset, uint64_t size);

  const transporter::UniqueFd fd_;
  const uint64_t offset_;  // of the buffer in the memory
  const uint64_t size_;
};

}  // namespace vlt::zeu::proxy::client_manager
