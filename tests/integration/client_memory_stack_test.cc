// Memory a client registers (tensors of kind 1) or passes (kind 2) and then changes under the
// service, end to end: holes punched in it, huge pages whose pool another mapping takes, memory
// sealed against writes. The service never faults on it: each inference either runs or is refused
// with its status, and the session goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/oxa2sim/fw/vision.h"
#include "testing/process_descriptors.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

namespace sim = platform::oxa2sim;

constexpr int kWaitMs = 30000;
constexpr uint64_t kInputAt = 64;
constexpr uint64_t kOutputAt[] = {8192, 12288 + 4};

// Sealed memory of `size` bytes (-1 when the kernel makes none).
int sealed_memfd(uint64_t size, unsigned int flags = 0) {
  return fakes::sealed_memory_file("client_memory", size, flags);
}

std::vector<uint8_t> read_at(int fd, uint64_t offset, std::size_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(::pread(fd, bytes.data(), size, static_cast<off_t>(offset)),
            static_cast<ssize_t>(size));
  return bytes;
}

// A number from /proc/meminfo ("HugePages_Free" and the like), 0 when absent.
uint64_t meminfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  for (std::string name; in >> name;) {
    uint64_t value = 0;
    in >> value;
    if (name == key + ":") {
      return value;
    }
    in.ignore(256, '\n');
  }
  return 0;
}

class ClientMemoryStackTest : public VisionModelTest {
 protected:
  // Starts the service, opens a session and loads the model.
  void start() {
    model_ = write_vision_model(dir_, 0x6100, kPatternKind, {400}, {120, 36}, 0, 3);
    stack_ = std::make_unique<ServiceStack>(1);
    session_ = stack_->open_session();
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(zq_model_load_from_file(session_, first_endpoint(session_), model_.path.c_str(),
                                      "memory", 0, &loaded_),
              ZQ_SUCCESS);
  }
  void TearDown() override {
    if (loaded_ != nullptr) {
      EXPECT_EQ(zq_model_free_parameters(loaded_), ZQ_SUCCESS);
    }
    VisionModelTest::TearDown();
  }

  // One inference on tensors of `kind` (1: `memory` is the descriptor of a registration; 2: the
  // decimal texts of descriptors, the input's first), input and outputs at kInputAt and kOutputAt.
  int infer(int kind, void* input, void* output0, void* output1) {
    zq_tensor_buffer inputs[] = {{input, kInputAt, model_.input_size, kind}};
    zq_tensor_buffer outputs[] = {{output0, kOutputAt[0], model_.output_sizes[0], kind},
                                  {output1, kOutputAt[1], model_.output_sizes[1], kind}};
    zq_infer_request* request = nullptr;
    const int status = zq_infer_sync(session_, first_endpoint(session_), loaded_, inputs, outputs,
                                     kWaitMs, 0, &request);
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    return status;
  }
  // Kind 2 with the input in `input_fd` (the library closes a copy of it) and both outputs in
  // `output_fd`.
  int infer_passed(int input_fd, int output_fd) {
    std::string in = std::to_string(::dup(input_fd));
    std::string out = std::to_string(output_fd);
    return infer(2, in.data(), out.data(), out.data());
  }
  // The outputs the chip computes for `input`, as they lie in `fd`, and nothing after them.
  void expect_outputs(int fd, const std::vector<uint8_t>& input) {
    const auto expected = sim::ref::vision_outputs(model_.computed, input);
    ASSERT_EQ(expected.size(), 2U);
    for (std::size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE("output " + std::to_string(k));
      EXPECT_EQ(read_at(fd, kOutputAt[k], expected[k].size()), expected[k]);
    }
  }
  // A plain inference (kind 0) that runs: the session went on.
  void expect_session_goes_on() {
    VisionTensors tensors(model_, 77);
    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_sync(session_, first_endpoint(session_), loaded_, tensors.inputs.data(),
                            tensors.output_buffers.data(), kWaitMs, 0, &request),
              ZQ_SUCCESS);
    expect_vision_reference(model_, tensors, request);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }

  std::unique_ptr<ServiceStack> stack_;
  SimVisionModel model_;
  zq_session* session_ = nullptr;
  zq_model_t* loaded_ = nullptr;
};

// A hole punched over plain memory, input and outputs alike, after registration or before the
// pass: the input reads as zeros, the outputs are written into the hole, and the next inference
// on the same memory, written again, gets its own outputs.
TEST_F(ClientMemoryStackTest, HolesPunchedInPlainMemoryReadAsZerosAndTakeTheOutputs) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint64_t kSize = 1 << 16;
  const auto input = vision_input_bytes(model_.input_size, 31);
  const std::vector<uint8_t> zeros(model_.input_size, 0);
  for (const int kind : {1, 2}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const int fd = sealed_memfd(kSize);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, input.data(), input.size(), kInputAt),
              static_cast<ssize_t>(input.size()));
    zq_shm_desc* desc = nullptr;
    if (kind == 1) {
      ASSERT_EQ(zq_shmfd_register(session_, fd, kSize, 0, 0, &desc), ZQ_SUCCESS);
    }
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kSize), 0);
    EXPECT_EQ(kind == 1 ? infer(1, desc, desc, desc) : infer_passed(fd, fd), ZQ_SUCCESS);
    expect_outputs(fd, zeros);

    ASSERT_EQ(::pwrite(fd, input.data(), input.size(), kInputAt),
              static_cast<ssize_t>(input.size()));
    EXPECT_EQ(kind == 1 ? infer(1, desc, desc, desc) : infer_passed(fd, fd), ZQ_SUCCESS);
    expect_outputs(fd, input);
    if (desc != nullptr) {
      EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
    }
    ::close(fd);
  }
  expect_session_goes_on();
}

// An input sealed against writes, passed as a descriptor opened for reading only, is read like
// any other; its outputs go to writable memory of their own.
TEST_F(ClientMemoryStackTest, AnInputSealedAgainstWritesIsRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint64_t kSize = 1 << 16;
  const auto input = vision_input_bytes(model_.input_size, 41);
  const int in = sealed_memfd(kSize);
  const int out = sealed_memfd(kSize);
  ASSERT_TRUE(in >= 0 && out >= 0);
  ASSERT_EQ(::pwrite(in, input.data(), input.size(), kInputAt), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(::fcntl(in, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW), 0);
  const int read_only = ::open(("/proc/self/fd/" + std::to_string(in)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  for (const int fd : {in, read_only}) {
    SCOPED_TRACE(fd == in ? "open for reading and writing" : "open for reading");
    EXPECT_EQ(infer_passed(fd, out), ZQ_SUCCESS);
    expect_outputs(out, input);
  }
  // As an output the same memory cannot serve.
  EXPECT_EQ(infer_passed(out, in), ZQ_INFER_INVALID_SHM_BUFFERS);
  ::close(read_only);
  ::close(in);
  ::close(out);
  expect_session_goes_on();
}

// Huge-page memory filled by the client, registered or passed, then a hole punched over it while
// another mapping takes the pool's free pages: a page the service touched there could not be
// filled again. The service refuses such memory (201 for a registration, 250 for an inference) and
// the session goes on. Needs a huge-page pool with a free page.
TEST_F(ClientMemoryStackTest, HugePageMemoryIsRefusedAndTheSessionGoesOn) {
  if (meminfo("HugePages_Free") == 0) {
    GTEST_SKIP() << "no free huge page on this machine (vm.nr_hugepages "
                 << meminfo("HugePages_Total") << ")";
  }
  const int probe = sealed_memfd(0, MFD_HUGETLB);
  if (probe < 0) {
    GTEST_SKIP() << "this kernel makes no huge-page memfd";
  }
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(probe, &fs), 0);
  ::close(probe);
  const auto page = static_cast<uint64_t>(fs.f_bsize);
  ASSERT_NO_FATAL_FAILURE(start());
  const int fd = sealed_memfd(page, MFD_HUGETLB);
  ASSERT_GE(fd, 0);
  const auto input = vision_input_bytes(model_.input_size, 51);
  void* filled = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(filled, MAP_FAILED) << "the free huge page was taken meanwhile";
  std::memcpy(static_cast<uint8_t*>(filled) + kInputAt, input.data(), input.size());
  ASSERT_EQ(::munmap(filled, page), 0);

  zq_shm_desc* desc = nullptr;
  EXPECT_EQ(zq_shmfd_register(session_, fd, static_cast<int>(page), 0, 0, &desc),
            ZQ_INVALID_VALUE);
  EXPECT_EQ(desc, nullptr);

  ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                        static_cast<off_t>(page)),
            0);
  const uint64_t free_pages = meminfo("HugePages_Free");
  void* taken = MAP_FAILED;
  if (free_pages > 0) {
    taken = ::mmap(nullptr, free_pages * page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
  }
  if (desc != nullptr) {
    // Registered all the same: an inference on it must still not fault the service.
    EXPECT_NE(infer(1, desc, desc, desc), ZQ_SUCCESS);
    EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
  }
  const int plain = sealed_memfd(1 << 16);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(infer_passed(fd, plain), ZQ_INFER_INVALID_SHM_BUFFERS);
  EXPECT_EQ(infer_passed(plain, fd), ZQ_INFER_INVALID_SHM_BUFFERS);
  if (taken != MAP_FAILED) {
    ::munmap(taken, free_pages * page);
  }
  ::close(plain);
  ::close(fd);
  expect_session_goes_on();
}

}  // namespace
}  // namespace vlt::zeu::integration
