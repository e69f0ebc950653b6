// Inferences on passed handles end to end: the caller names memfd memory by descriptor number
// (tensors of kind 2), the client library passes the descriptors with the request over the socket
// file, the service maps them on the client's inference task, the flow runs the model on a
// simulated chip and writes the outputs into the passed memory; the answer carries the statistics
// only, and by the time it arrives the service holds no descriptor or mapping of that memory.
// Raw frames reach the refusals the library never sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "platform/oxa2sim/fw/vision.h"
#include "proxy/transporter/transporter_test_util.h"
#include "testing/process_descriptors.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

namespace sim = platform::oxa2sim;
using proxy::transporter::testing::TestSocket;

constexpr int kWaitMs = 30000;
constexpr uint8_t kUntouched = 0xEE;

// Sealed memfd memory of `size` bytes filled with kUntouched, mapped for the test.
class Memory {
 public:
  explicit Memory(std::size_t size)
      : size_(size), fd_(fakes::sealed_memory_file("passed_handles", size)) {
    EXPECT_GE(fd_, 0);
    base_ = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    EXPECT_NE(base_, MAP_FAILED);
    std::memset(base_, kUntouched, size);
  }
  ~Memory() {
    ::munmap(base_, size_);
    ::close(fd_);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] uint8_t* at(uint64_t offset) const { return base_ + offset; }
  [[nodiscard]] std::vector<uint8_t> bytes(uint64_t offset, std::size_t size) const {
    return {base_ + offset, base_ + offset + size};
  }
  // Descriptors of this process open on the memory, and mappings of it.
  [[nodiscard]] std::size_t descriptors() const { return fakes::descriptors_open_on(fd_); }
  [[nodiscard]] std::size_t mappings() const { return fakes::mappings_of(fd_); }

 private:
  std::size_t size_;
  int fd_;
  uint8_t* base_ = nullptr;
};

// A handle text as callers pass it: the descriptor's number in decimal.
struct HandleText {
  explicit HandleText(int fd) : text(std::to_string(fd)) {}
  std::string text;
  void* base() { return text.data(); }
};

class PassedHandlesStackTest : public VisionModelTest {
 protected:
  static zq_model_t* load(zq_session* session, const SimVisionModel& model) {
    zq_model_t* loaded = nullptr;
    EXPECT_EQ(zq_model_load_from_file(session, first_endpoint(session), model.path.c_str(),
                                      "passed", 0, &loaded),
              ZQ_SUCCESS);
    return loaded;
  }
};

// One input and two outputs, all in one memfd or each in a memfd of its own: the outputs are the
// chip's reference bytes at their offsets and nothing around them is written; right after each
// answer the service holds no descriptor or mapping of the memory; zq_infer_free closes the
// input's handle and leaves the outputs' open.
TEST_F(PassedHandlesStackTest, OutputsLandInThePassedMemoryWhetherSharedOrSeparate) {
  const SimVisionModel model =
      write_vision_model(dir_, 0x5600, kPatternKind, {400}, {120, 36}, 0, 3);
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_model_t* loaded = load(session, model);
  ASSERT_NE(loaded, nullptr);

  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one memfd" : "a memfd each");
    std::vector<std::unique_ptr<Memory>> memory;
    memory.push_back(std::make_unique<Memory>(16384));
    if (!shared) {
      memory.push_back(std::make_unique<Memory>(4096));
      memory.push_back(std::make_unique<Memory>(4096));
    }
    Memory& in_memory = *memory[0];
    Memory& out0_memory = shared ? *memory[0] : *memory[1];
    Memory& out1_memory = shared ? *memory[0] : *memory[2];
    const uint64_t input_at = 64;
    const uint64_t output_at[] = {shared ? 4096U : 0U, shared ? 8192U + 4 : 100U};
    const auto input = vision_input_bytes(model.input_size, shared ? 21 : 22);
    std::memcpy(in_memory.at(input_at), input.data(), input.size());

    // zq_infer_free closes the input's handle: the caller passes one of its own for it.
    HandleText in(::dup(in_memory.fd()));
    HandleText out0(out0_memory.fd());
    HandleText out1(out1_memory.fd());
    zq_tensor_buffer inputs[] = {{in.base(), input_at, model.input_size, 2}};
    zq_tensor_buffer outputs[] = {{out0.base(), output_at[0], model.output_sizes[0], 2},
                                  {out1.base(), output_at[1], model.output_sizes[1], 2}};
    std::vector<std::size_t> idle;
    for (const auto& m : memory) {
      idle.push_back(m->descriptors());
    }

    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_sync(session, first_endpoint(session), loaded, inputs, outputs, kWaitMs, 0,
                            &request),
              ZQ_SUCCESS);
    for (std::size_t k = 0; k < memory.size(); ++k) {
      SCOPED_TRACE("memfd " + std::to_string(k));
      EXPECT_EQ(memory[k]->descriptors(), idle[k]);
      EXPECT_EQ(memory[k]->mappings(), 1U);  // the test's own
    }
    const auto expected = sim::ref::vision_outputs(model.computed, input);
    ASSERT_EQ(expected.size(), 2U);
    Memory* out_memory[] = {&out0_memory, &out1_memory};
    for (std::size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE("output " + std::to_string(k));
      EXPECT_EQ(out_memory[k]->bytes(output_at[k], expected[k].size()), expected[k]);
      EXPECT_EQ(*out_memory[k]->at(output_at[k] + expected[k].size()), kUntouched);
      if (output_at[k] > 0) {
        EXPECT_EQ(*out_memory[k]->at(output_at[k] - 1), kUntouched);
      }
    }
    EXPECT_EQ(in_memory.bytes(input_at, input.size()), input);  // inputs are only read
    ASSERT_NE(request->stats, nullptr);
    EXPECT_EQ(request->stats->hw_total_cycles, sim::ref::vision_cycles(model.computed));

    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    EXPECT_EQ(::fcntl(std::stoi(in.text), F_GETFD), -1);  // the input's handle was closed
    EXPECT_NE(::fcntl(out0_memory.fd(), F_GETFD), -1);
    EXPECT_NE(::fcntl(out1_memory.fd(), F_GETFD), -1);
  }
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
  EXPECT_EQ(stack.chip(0)->stats().errors(), 0U);
}

// Two inputs in one memory named by one descriptor: zq_infer_free closes that descriptor once,
// since a second close could meet the number already given to another file of the process.
TEST_F(PassedHandlesStackTest, InputsSharingOneHandleHaveItClosedOnce) {
  const SimVisionModel model =
      write_vision_model(dir_, 0x5900, kPatternKind, {64, 64}, {64}, 0, 5);
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_model_t* loaded = load(session, model);
  ASSERT_NE(loaded, nullptr);
  Memory memory(4096);
  const auto input = vision_input_bytes(model.input_size, 23);
  std::memcpy(memory.at(0), input.data(), input.size());

  HandleText in(::dup(memory.fd()));
  HandleText out(memory.fd());
  zq_tensor_buffer inputs[] = {{in.base(), 0, 64, 2}, {in.base(), 64, 64, 2}};
  zq_tensor_buffer outputs[] = {{out.base(), 1024, 64, 2}};
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_sync(session, first_endpoint(session), loaded, inputs, outputs, kWaitMs, 0,
                          &request),
            ZQ_SUCCESS);
  const auto expected = sim::ref::vision_outputs(model.computed, input);
  ASSERT_EQ(expected.size(), 1U);
  EXPECT_EQ(memory.bytes(1024, expected[0].size()), expected[0]);

  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  EXPECT_EQ(::fcntl(std::stoi(in.text), F_GETFD), -1);
  EXPECT_NE(::fcntl(memory.fd(), F_GETFD), -1);
  std::size_t closes = 0;
  for (const std::string& line : stack.log().texts()) {
    closes += line.find("closing the fd in zq_infer_free") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(closes, 1U) << stack.log().contents();
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
}

// The library checks the handles before anything is sent: a descriptor the caller has closed
// (or a text that is no descriptor number) is refused with 201, and so is every kind-2 inference
// on a TCP session, with 203.
TEST_F(PassedHandlesStackTest, HandlesThatCannotBePassedAreRefusedByTheLibrary) {
  const SimVisionModel model = write_vision_model(dir_, 0x5700, kEchoKind, {64}, {64});
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  zq_session* tcp = stack.open_tcp_session();
  ASSERT_TRUE(session && tcp);
  zq_model_t* loaded = load(session, model);
  zq_model_t* tcp_loaded = load(tcp, model);
  ASSERT_TRUE(loaded && tcp_loaded);
  Memory memory(4096);

  // A high number: no other thread of the process is handed it meanwhile.
  const int closed = ::fcntl(memory.fd(), F_DUPFD_CLOEXEC, 10000);
  ASSERT_GE(closed, 10000);
  ASSERT_EQ(::close(closed), 0);
  HandleText open_handle(memory.fd());
  const struct {
    const char* label;
    zq_session* session;
    zq_model_t* model;
    std::string input_text;
    int status;
  } kCases[] = {
      {"a closed descriptor", session, loaded, std::to_string(closed), ZQ_INVALID_VALUE},
      {"not a number", session, loaded, "12x", ZQ_INVALID_VALUE},
      {"a negative number", session, loaded, "-1", ZQ_INVALID_VALUE},
      {"a TCP session", tcp, tcp_loaded, open_handle.text, ZQ_INVALID_OPERATION},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string text = c.input_text;
    zq_tensor_buffer inputs[] = {{text.data(), 0, 64, 2}};
    zq_tensor_buffer outputs[] = {{open_handle.base(), 1024, 64, 2}};
    zq_infer_request* request = reinterpret_cast<zq_infer_request*>(0x1);
    EXPECT_EQ(zq_infer_async(c.session, first_endpoint(c.session), c.model, inputs, outputs, 0,
                             &request),
              c.status);
    int inflight = -1;
    EXPECT_EQ(zq_infer_get_inflight_count(c.session, &inflight), ZQ_SUCCESS);
    EXPECT_EQ(inflight, 0);
  }
  EXPECT_EQ(memory.bytes(1024, 64), std::vector<uint8_t>(64, kUntouched));
  EXPECT_EQ(memory.descriptors(), 1U);
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_free_parameters(tcp_loaded), ZQ_SUCCESS);
}

// Frames the library never sends, written straight to the socket file: a record outside its
// memory, fewer handles than the model has inputs and outputs, fewer descriptors than the header
// announces. Each is refused with 250, writes nothing, and the service has closed and unmapped
// every descriptor the frame brought by the time the answer arrives.
TEST_F(PassedHandlesStackTest, RawFramesThatDoNotFitTheModelAreRefusedAndClosed) {
  const SimVisionModel model = write_vision_model(dir_, 0x5800, kEchoKind, {64}, {64});
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_model_t* loaded = load(session, model);
  ASSERT_NE(loaded, nullptr);
  Memory memory(4096);
  const int m = memory.fd();
  auto socket = TestSocket::connect_unix(stack.socket_path());
  ASSERT_TRUE(socket.valid());

  // 16 zero payload bytes, then one {offset, size} record per handle.
  const auto frame = [&](uint64_t id, uint8_t handle_count,
                         const std::vector<protocol::HandleRecord>& records) {
    protocol::proxy_req req = protocol::make_request(id, protocol::kReqInferFd, 16);
    req.handle_count = handle_count;
    req.u.infer.model_id = static_cast<uint32_t>(model.crc);
    std::vector<uint8_t> bytes(sizeof req + 16 + 16 * records.size());
    std::memcpy(bytes.data(), &req, sizeof req);
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::memcpy(bytes.data() + sizeof req + 16 + 16 * i, &records[i].offset, 8);
      std::memcpy(bytes.data() + sizeof req + 24 + 16 * i, &records[i].size, 8);
    }
    return bytes;
  };
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
  } kCases[] = {
      {"an output offset beyond the memory", frame(1, 2, {{0, 64}, {4090, 64}}), {m, m}},
      {"an input offset beyond the memory", frame(2, 2, {{8192, 64}, {1024, 64}}), {m, m}},
      {"too few handles", frame(3, 1, {{0, 64}}), {m}},
      {"fewer descriptors than handles", frame(4, 2, {{0, 64}, {1024, 64}}), {m}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(socket.write_with_fds(c.bytes, c.fds));
    const auto reply = socket.read_reply(std::chrono::milliseconds(kWaitMs));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first.status, ZQ_INFER_INVALID_SHM_BUFFERS);
    EXPECT_EQ(reply->first.resp_type, protocol::kReqInferFd);
    EXPECT_TRUE(reply->second.empty());
    EXPECT_EQ(memory.descriptors(), 1U);  // the test's own
    EXPECT_EQ(memory.mappings(), 1U);
    EXPECT_EQ(memory.bytes(0, 4096), std::vector<uint8_t>(4096, kUntouched));
  }
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
}

}  // namespace
}  // namespace vlt::zeu::integration
