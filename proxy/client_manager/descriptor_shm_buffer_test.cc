#include "proxy/client_manager/descriptor_shm_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <oxa/zq_status.h>

namespace vlt::zeu::proxy::client_manager {
namespace {

// The client's end of a memory it shares: a sealed memfd of `size` bytes.
transporter::UniqueFd shared_memory(off_t size) {
  transporter::UniqueFd fd(::memfd_create("oxa_shm_buffer_test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ::ftruncate(fd.get(), size) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    return {};
  }
  return fd;
}

off_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// The service's descriptor shares its open file with the client's: a client that sets O_APPEND on
// it after the service checked the memory would make every write land at the memory's end (and
// grow it). Writes then fail, and the memory is left as it was.
TEST(DescriptorShmBuffer, WritesAreRefusedOnceTheClientSetsAppendOnItsMemory) {
  const transporter::UniqueFd client = shared_memory(8192);
  ASSERT_TRUE(client.valid());
  std::shared_ptr<ShmBuffer> buffer;
  ASSERT_EQ(DescriptorShmBuffer::open(transporter::UniqueFd(::fcntl(client.get(), F_DUPFD_CLOEXEC, 0)),
                                      4096, 512, ShmUse::kReadWrite, &buffer),
            ZQ_SUCCESS);
  const std::vector<uint8_t> bytes(512, 0x5A);
  ASSERT_EQ(buffer->write(0, bytes.data(), bytes.size()), ZQ_SUCCESS);

  const int flags = ::fcntl(client.get(), F_GETFL);
  ASSERT_EQ(::fcntl(client.get(), F_SETFL, flags | O_APPEND), 0);
  const std::vector<uint8_t> other(512, 0xA5);
  EXPECT_EQ(buffer->write(0, other.data(), other.size()), ZQ_INFER_INVALID_SHM_BUFFERS);
  EXPECT_EQ(size_of(client.get()), 8192);
  std::vector<uint8_t> seen(512);
  ASSERT_EQ(::pread(client.get(), seen.data(), seen.size(), 4096), 512);
  EXPECT_EQ(seen, bytes);
  // Reads are not affected.
  EXPECT_EQ(buffer->read(0, seen.data(), seen.size()), ZQ_SUCCESS);
}

}  // namespace
}  // namespace vlt::zeu::proxy::client_manager
