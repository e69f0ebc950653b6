#include "proxy/client_manager/connected_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/wait_scale.h"
#include "common/concurrent/watch.h"
#include "common/logging/log_capture.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/flows/inference_flow.h"
#include "proxy/transporter/oxa_payload.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu::proxy::client_manager {
namespace {

using namespace std::chrono_literals;
using protocol::proxy_req;
using testing::FakeDeviceServices;
using testing::FakeFlowFactory;
using testing::FakeModel;
using testing::HeapShmBuffer;
using testing::RecordingReceiver;
using FakeDevice = device_manager::testing::FakeDevice;

bool contains(const logger::testing::LogFileCapture& capture, const std::string& text) {
  return capture.contents().find(text) != std::string::npos;
}

// Polls `done` every millisecond for up to 10 s (a loaded machine may take long); its last answer.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class ConnectedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.init(std::make_shared<conf_mgmnt::proxy::ClientType>());
    auto made = manager_.create_client();
    ASSERT_TRUE(made && *made);
    client_ = std::dynamic_pointer_cast<ConnectedClient>(*made);
    ASSERT_TRUE(client_);
    (void)client_->set_transreceiver(receiver_);
    ASSERT_EQ(client_->init(), 0);
    ASSERT_EQ(client_->run(), 0);
  }
  void TearDown() override {
    if (client_) {
      (void)client_->disconnect();
      EXPECT_TRUE(client_->wait_until_cleaned_up(10s));  // before the fakes go
      // Its clean-up task's thread is joined before the process ends.
      EXPECT_TRUE(integration::release_cleanup_tasks(client_->get_id(), 10s));
    }
  }

  static std::shared_ptr<proxy_req> request(uint16_t type, uint64_t id = 7,
                                            uint64_t payload_size = 0) {
    return std::make_shared<proxy_req>(protocol::make_request(id, type, payload_size));
  }
  int send(std::shared_ptr<proxy_req> req, std::vector<uint8_t> bytes = {}) {
    auto payload = bytes.empty() ? nullptr
                                 : std::make_shared<transporter::PayloadBytes>(std::move(bytes));
    req->payload_size = payload ? payload->size() : 0;
    auto object = transporter::make_raw_payload(req, payload, client_);
    return client_->on_request(req, object);
  }
  // Registers `bytes` as a shared-memory buffer; its id.
  uint32_t register_buffer(std::vector<uint8_t> bytes) {
    uint32_t id = 0;
    EXPECT_EQ(client_->register_shm_buffer(std::make_shared<HeapShmBuffer>(std::move(bytes)), &id),
              0);
    return id;
  }

  logger::testing::LogFileCapture capture_;
  concurrent::ScopedWaitScale fast_{0.01};
  FakeDeviceServices services_;
  FakeFlowFactory factory_;
  ConnectedClientManager manager_{"test_manager", ClientServices{&services_, &factory_}};
  std::shared_ptr<RecordingReceiver> receiver_ = std::make_shared<RecordingReceiver>();
  std::shared_ptr<ConnectedClient> client_;
};

TEST_F(ConnectedClientTest, AnswersAtOnce) {
  auto reg = request(protocol::PROXY_REQ_CLIENT_REGISTER, 1);
  reg->u.echo.msg = 0x1122334455667788ULL;
  EXPECT_EQ(send(reg), 0);
  auto echo = request(protocol::PROXY_REQ_UTILS_ECHO, 2);
  echo->u.echo.msg = 99;
  EXPECT_EQ(send(echo, {1, 2, 3, 4, 5}), 0);
  auto refcnt = request(protocol::PROXY_REQ_MODEL_REFCNT, 3);
  refcnt->u.refcnt.model_id = 5;
  EXPECT_EQ(send(refcnt), 0);

  const auto replies = receiver_->replies();
  ASSERT_EQ(replies.size(), 3u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].header.vermagic, protocol::kVerMagic);
    EXPECT_EQ(replies[i].header.resp_id, i + 1);
    EXPECT_EQ(replies[i].header.resp_ret_type, protocol::kRetType);
    EXPECT_EQ(replies[i].header.marker, protocol::kClientMarker);
    EXPECT_EQ(replies[i].header.status, 0);
  }
  EXPECT_EQ(replies[0].header.resp_type, protocol::PROXY_REQ_CLIENT_REGISTER);
  EXPECT_EQ(replies[0].header.payload_size, 0u);
  EXPECT_EQ(replies[0].header.u.echo.msg, 0x1122334455667788ULL);
  EXPECT_FALSE(replies[0].payload);
  EXPECT_EQ(replies[1].header.payload_size, 5u);
  EXPECT_EQ(replies[1].header.u.echo.msg, 99u);
  ASSERT_TRUE(replies[1].payload);
  EXPECT_EQ(*replies[1].payload, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(replies[2].header.u.refcnt.ref_count, 1u);
}

TEST_F(ConnectedClientTest, UnknownTypesAreNotAnswered) {
  for (const uint16_t type : {uint16_t{45}, uint16_t{101}, uint16_t{999}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(send(request(type)), kRequestNotImplemented);
  }
  EXPECT_TRUE(receiver_->replies().empty());
  EXPECT_TRUE(contains(capture_, "ConnectedClient_1 : req_type  45 is not implemented"));
}

TEST_F(ConnectedClientTest, SharedMemoryIdsComeFromTheTopAndGoBackOnce) {
  EXPECT_EQ(register_buffer({1}), 127u);
  EXPECT_EQ(register_buffer({2}), 126u);
  auto release = request(protocol::kReqShmUnregister);
  release->u.unregshm.buf_id = 127;
  EXPECT_EQ(send(release), 0);
  EXPECT_EQ(send(release), 0);  // a second release is refused and does not pool the id again
  EXPECT_FALSE(client_->get_shm_buffer(127));
  EXPECT_EQ(register_buffer({3}), 127u);
  EXPECT_EQ(register_buffer({4}), 125u);  // not 127 a second time

  auto invalid = request(protocol::kReqShmUnregister);
  invalid->u.unregshm.buf_id = 128;
  EXPECT_EQ(send(invalid), 0);
  invalid->u.unregshm.buf_id = (uint64_t{1} << 32) | 5;  // not id 5
  EXPECT_EQ(send(invalid), 0);
  EXPECT_TRUE(client_->get_shm_buffer(5) == nullptr);
  const auto replies = receiver_->replies();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].header.status, 0);
  EXPECT_EQ(replies[1].header.status, ZQ_SHMBUF_NOT_PERMITTED);
  EXPECT_EQ(replies[2].header.status, ZQ_SHMBUF_NOT_PERMITTED);
  EXPECT_EQ(replies[3].header.status, ZQ_SHMBUF_NOT_PERMITTED);

  EXPECT_FALSE(client_->get_shm_buffer(128));
  EXPECT_TRUE(contains(capture_, "shm buffer index out of bounds"));
}

TEST_F(ConnectedClientTest, SharedMemoryPoolRunsOut) {
  for (uint32_t i = 0; i < kShmBufferCount; ++i) {
    (void)register_buffer({1});
  }
  uint32_t id = 0;
  EXPECT_EQ(client_->register_shm_buffer(std::make_shared<HeapShmBuffer>(std::vector<uint8_t>{1}),
                                         &id),
            ZQ_SHMBUF_NOT_PERMITTED);
  EXPECT_EQ(id, kShmBufferCount);
}

// Memory as the client library's callers register it: a memfd of `size` bytes, sealed against
// shrinking unless told otherwise.
transporter::UniqueFd make_memory(off_t size, bool sealed = true) {
  transporter::UniqueFd fd(::memfd_create("oxa_client_test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::ftruncate(fd.get(), size), 0);
  if (sealed) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  }
  return fd;
}

// Whether `fd` is open and refers to the same file as `memory`.
bool same_file(int fd, int memory) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstat(memory, &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// The file `fd` refers to (device and inode), or nothing when it is not open. A passed descriptor
// is closed when its number no longer refers to its file: another thread of this process may take
// the number again at once.
std::optional<std::pair<dev_t, ino_t>> file_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return std::pair{st.st_dev, st.st_ino};
}

// A descriptor of the same file as `fd`, as the receiver takes it from the socket.
std::vector<transporter::UniqueFd> dup_of(const transporter::UniqueFd& fd) {
  std::vector<transporter::UniqueFd> fds;
  fds.emplace_back(::dup(fd.get()));
  return fds;
}

// A registration request as the receiver delivers it from a socket file: header offset and size,
// one piece per descriptor (its number here), and the descriptors themselves.
struct Registration {
  std::shared_ptr<proxy_req> header;
  std::shared_ptr<transporter::IOxaPayload> payload;
};
Registration registration(uint64_t id, uint64_t offset, uint64_t size,
                          std::vector<transporter::UniqueFd> fds, bool can_pass = true) {
  auto req = std::make_shared<proxy_req>(
      protocol::make_request(id, protocol::PROXY_REQ_CLIENT_REGSHM, 16));
  req->handle_count = 1;
  req->u.regshm.size = size;
  req->u.regshm.offset = static_cast<uint32_t>(offset);
  auto handles = std::make_shared<std::vector<int32_t>>();
  for (const auto& fd : fds) {
    handles->push_back(fd.get());
  }
  auto offsets = std::make_shared<std::vector<uint64_t>>(handles->size(), offset);
  auto sizes = std::make_shared<std::vector<uint64_t>>(handles->size(), size);
  return {req, transporter::make_sfd_payload(handles, offsets, sizes, std::move(fds), can_pass)};
}

TEST_F(ConnectedClientTest, RegistrationMapsSealedMemoryAndReleasesItOnce) {
  const auto memory = make_memory(8192);
  ASSERT_EQ(::pwrite(memory.get(), "hello", 5, 5000), 5);
  auto reg = registration(9, 5000, 1000, dup_of(memory));
  const int kept = reg.payload->get_fd_attributes()->at(0)->handle;
  EXPECT_EQ(client_->on_request(reg.header, reg.payload), 0);
  ASSERT_EQ(receiver_->replies().size(), 1u);
  EXPECT_EQ(receiver_->replies()[0].header.status, 0);
  EXPECT_EQ(receiver_->replies()[0].header.u.regshm.buf_id, 127u);

  // The service sees the memory from the offset on, and writes into it reach the client's file.
  const auto buffer = client_->get_shm_buffer(127);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 1000u);
  char seen[5] = {};
  ASSERT_EQ(buffer->read(0, seen, 5), 0);
  EXPECT_EQ(std::memcmp(seen, "hello", 5), 0);
  ASSERT_EQ(buffer->write(10, "out", 3), 0);
  char back[3] = {};
  ASSERT_EQ(::pread(memory.get(), back, 3, 5010), 3);
  EXPECT_EQ(std::memcmp(back, "out", 3), 0);
  EXPECT_TRUE(same_file(kept, memory.get()));

  // A flow that still holds the buffer keeps it open; the descriptor goes with the last holder.
  auto release = request(protocol::kReqShmUnregister, 10);
  release->u.unregshm.buf_id = 127;
  EXPECT_EQ(send(release), 0);
  EXPECT_EQ(receiver_->replies().back().header.status, 0);
  EXPECT_FALSE(client_->get_shm_buffer(127));
  EXPECT_TRUE(same_file(kept, memory.get()));
  ASSERT_EQ(buffer->read(0, seen, 5), 0);
  EXPECT_EQ(std::memcmp(seen, "hello", 5), 0);
}

// A descriptor of `fd`'s file opened anew with `flags` (O_RDONLY, O_WRONLY).
transporter::UniqueFd reopen(const transporter::UniqueFd& fd, int flags) {
  transporter::UniqueFd made(
      ::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), flags | O_CLOEXEC));
  EXPECT_TRUE(made.valid());
  return made;
}

// Sealed memfd memory whose writes are sealed too (written first with `bytes` at `offset`).
transporter::UniqueFd make_write_sealed_memory(off_t size, const std::string& bytes, off_t offset) {
  auto fd = make_memory(size);
  EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), offset),
            static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE), 0);
  return fd;
}

TEST_F(ConnectedClientTest, RegistrationsOfUnfitMemoryAreRefusedAndClosed) {
  const auto sealed = make_memory(4096);
  const auto unsealed = make_memory(4096, false);
  const auto write_sealed = make_write_sealed_memory(4096, "x", 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const transporter::UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  const auto read_only = reopen(sealed, O_RDONLY);
  const auto two = [&] {
    auto fds = dup_of(sealed);
    fds.emplace_back(::dup(sealed.get()));
    return fds;
  };
  struct Case {
    const char* label;
    Registration reg;
    int32_t status;
  };
  Case cases[] = {
      {"not sealed against shrinking", registration(1, 0, 4096, dup_of(unsealed)),
       ZQ_SHMBUF_NOT_PERMITTED},
      {"not memory", registration(2, 0, 1, dup_of(pipe_read)), ZQ_SHMBUF_NOT_PERMITTED},
      {"not writable", registration(3, 0, 4096, dup_of(read_only)), ZQ_SHMBUF_NOT_PERMITTED},
      {"sealed against writes", registration(13, 0, 4096, dup_of(write_sealed)),
       ZQ_SHMBUF_NOT_PERMITTED},
      {"size beyond the memory", registration(4, 0, 4097, dup_of(sealed)), ZQ_INVALID_VALUE},
      {"offset beyond the memory", registration(5, 4000, 200, dup_of(sealed)), ZQ_INVALID_VALUE},
      {"offset and size overflow", registration(6, 16, ~uint64_t{0} - 8, dup_of(sealed)),
       ZQ_INVALID_VALUE},
      {"size 0", registration(7, 0, 0, dup_of(sealed)), ZQ_INVALID_VALUE},
      {"no descriptor", registration(8, 0, 4096, {}), ZQ_INVALID_VALUE},
      {"two descriptors", registration(9, 0, 4096, two()), ZQ_INVALID_VALUE},
      {"a connection that cannot pass descriptors", registration(10, 0, 4096, {}, false),
       ZQ_INVALID_OPERATION},
      {"a frame without descriptors announced",
       {request(protocol::PROXY_REQ_CLIENT_REGSHM, 11),
        transporter::make_raw_payload(request(protocol::PROXY_REQ_CLIENT_REGSHM, 11), nullptr,
                                      client_)},
       ZQ_INVALID_VALUE},
  };
  // The record disagrees with the header.
  Case mismatch{"record and header disagree", registration(12, 0, 4096, dup_of(sealed)),
                ZQ_INVALID_VALUE};
  mismatch.reg.header->u.regshm.size = 2048;
  std::size_t answered = 0;
  for (auto* c : {&cases[0], &cases[1], &cases[2], &cases[3], &cases[4], &cases[5], &cases[6],
                  &cases[7], &cases[8], &cases[9], &cases[10], &cases[11], &mismatch}) {
    SCOPED_TRACE(c->label);
    std::vector<std::pair<int, std::optional<std::pair<dev_t, ino_t>>>> passed;
    if (const auto pieces = c->reg.payload->get_fd_attributes()) {
      for (const auto& piece : *pieces) {
        passed.emplace_back(piece->handle, file_of(piece->handle));
      }
    }
    EXPECT_EQ(client_->on_request(c->reg.header, c->reg.payload), 0);
    ASSERT_EQ(receiver_->replies().size(), ++answered);
    EXPECT_EQ(receiver_->replies().back().header.status, c->status);
    EXPECT_EQ(receiver_->replies().back().header.u.regshm.buf_id, kShmBufferCount);
    for (const auto& [fd, file] : passed) {
      EXPECT_NE(file_of(fd), file) << "descriptor " << fd << " left open";
    }
  }
  EXPECT_EQ(register_buffer({1}), 127u);  // no id was used up
}

TEST_F(ConnectedClientTest, APoolWithoutRoomClosesTheDescriptor) {
  for (uint32_t i = 0; i < kShmBufferCount; ++i) {
    (void)register_buffer({1});
  }
  const auto memory = make_memory(4096);
  auto reg = registration(9, 0, 4096, dup_of(memory));
  const int passed = reg.payload->get_fd_attributes()->at(0)->handle;
  const auto passed_file = file_of(passed);
  EXPECT_EQ(client_->on_request(reg.header, reg.payload), 0);
  ASSERT_EQ(receiver_->replies().size(), 1u);
  EXPECT_EQ(receiver_->replies()[0].header.status, ZQ_SHMBUF_NOT_PERMITTED);
  EXPECT_EQ(receiver_->replies()[0].header.u.regshm.buf_id, kShmBufferCount);
  EXPECT_NE(file_of(passed), passed_file);
  EXPECT_TRUE(contains(capture_, "reached maximum limit of shm registration"));
}

TEST_F(ConnectedClientTest, DisconnectReleasesEveryRegisteredBuffer) {
  const auto memory = make_memory(4096);
  std::vector<int> kept;
  for (uint64_t id = 1; id <= 2; ++id) {
    auto reg = registration(id, 0, 4096, dup_of(memory));
    kept.push_back(reg.payload->get_fd_attributes()->at(0)->handle);
    EXPECT_EQ(client_->on_request(reg.header, reg.payload), 0);
  }
  ASSERT_TRUE(client_->get_shm_buffer(126));
  EXPECT_EQ(client_->disconnect(), 0);
  EXPECT_FALSE(client_->get_shm_buffer(127));
  EXPECT_FALSE(client_->get_shm_buffer(126));
  for (const int fd : kept) {
    EXPECT_FALSE(same_file(fd, memory.get()));
  }
  // Nothing registers on a disconnected client.
  uint32_t id = 0;
  EXPECT_EQ(client_->register_shm_buffer(std::make_shared<HeapShmBuffer>(std::vector<uint8_t>{1}),
                                         &id),
            ZQ_INTERNAL_ERROR);
  EXPECT_EQ(id, kShmBufferCount);
}

// An inference on passed handles as the receiver delivers it from a socket file: one piece per
// record (the descriptor's number here) and the descriptors themselves.
Registration passed_handles(uint64_t id, uint32_t model_id, uint8_t handle_count,
                            const std::vector<std::pair<uint64_t, uint64_t>>& records,
                            std::vector<transporter::UniqueFd> fds, bool can_pass = true) {
  auto req = std::make_shared<proxy_req>(protocol::make_request(id, protocol::kReqInferFd, 16));
  req->handle_count = handle_count;
  req->u.infer.model_id = model_id;
  auto handles = std::make_shared<std::vector<int32_t>>();
  auto offsets = std::make_shared<std::vector<uint64_t>>();
  auto sizes = std::make_shared<std::vector<uint64_t>>();
  for (std::size_t i = 0; i < records.size(); ++i) {
    handles->push_back(i < fds.size() ? fds[i].get() : -1);
    offsets->push_back(records[i].first);
    sizes->push_back(records[i].second);
  }
  return {req, transporter::make_sfd_payload(handles, offsets, sizes, std::move(fds), can_pass)};
}

// The client's inference task takes each passed descriptor: the inputs are copied out of theirs
// in order, the output's buffer goes to the flow (writes through it reach the client's memory).
// An input needs only be readable: memory sealed against writes, opened for reading, serves.
TEST_F(ConnectedClientTest, PassedHandlesServeTheInference) {
  services_.add_model(std::make_shared<FakeModel>(12, 2, 5));
  const auto memory = make_memory(8192);
  const auto other = make_write_sealed_memory(4096, "de", 200);
  ASSERT_EQ(::pwrite(memory.get(), "abc", 3, 100), 3);
  std::vector<transporter::UniqueFd> fds;
  fds.emplace_back(::dup(memory.get()));
  fds.emplace_back(reopen(other, O_RDONLY));
  fds.emplace_back(::dup(memory.get()));
  std::vector<int> passed;
  for (const auto& fd : fds) {
    passed.push_back(fd.get());
  }
  auto req = passed_handles(30, 12, 3, {{100, 3}, {200, 2}, {4096, 8}}, std::move(fds));
  EXPECT_EQ(client_->on_request(req.header, req.payload), 0);
  ASSERT_TRUE(factory_.wait_for(1));
  const auto flow = factory_.made().at(0);
  EXPECT_EQ(flow.type, 0);
  ASSERT_TRUE(flow.payload);
  EXPECT_EQ(*flow.payload, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  // The inputs' descriptors are closed once copied; the output's stays with its buffer.
  EXPECT_FALSE(same_file(passed[0], memory.get()));
  EXPECT_FALSE(same_file(passed[1], other.get()));
  ASSERT_TRUE(flow.outputs);
  ASSERT_EQ(flow.outputs->size(), 1u);
  const auto& piece = *flow.outputs->at(0);
  ASSERT_TRUE(piece.memory);
  EXPECT_EQ(piece.offset, 0u);
  EXPECT_EQ(piece.size, 8u);
  EXPECT_EQ(piece.memory->size(), 8u);
  ASSERT_EQ(piece.memory->write(0, "outputs!", 8), 0);
  char back[8] = {};
  ASSERT_EQ(::pread(memory.get(), back, 8, 4096), 8);
  EXPECT_EQ(std::memcmp(back, "outputs!", 8), 0);
  EXPECT_TRUE(receiver_->replies().empty());  // the flow answers
}

// Frames whose handles do not fit the model, or whose memory cannot be used, are refused before
// any flow is made, and every descriptor they brought is closed before the answer.
TEST_F(ConnectedClientTest, PassedHandlesThatDoNotFitAreRefusedAndClosed) {
  services_.add_model(std::make_shared<FakeModel>(13, 1, 4));
  const auto sealed = make_memory(4096);
  const auto unsealed = make_memory(4096, false);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const transporter::UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  const auto fds = [](std::vector<int> of) {
    std::vector<transporter::UniqueFd> made;
    for (const int fd : of) {
      made.emplace_back(::dup(fd));
    }
    return made;
  };
  const auto write_sealed = make_write_sealed_memory(4096, "x", 0);
  const auto read_only = reopen(sealed, O_RDONLY);
  const auto write_only = reopen(sealed, O_WRONLY);
  const int s = sealed.get();
  using Records = std::vector<std::pair<uint64_t, uint64_t>>;
  const struct {
    const char* label;
    uint8_t handle_count;
    Records records;
    std::vector<int> passed;
    bool can_pass;
    int32_t status;
  } kCases[] = {
      {"too few handles for the model", 1, {{0, 4}}, {s}, true, ZQ_INFER_INVALID_SHM_BUFFERS},
      {"too many handles for the model", 3, {{0, 4}, {8, 4}, {16, 4}}, {s, s, s}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"fewer descriptors than records", 2, {{0, 4}, {8, 4}}, {s}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"an input beyond its memory", 2, {{4094, 4}, {8, 4}}, {s, s}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"an output beyond its memory", 2, {{0, 4}, {4096, 1}}, {s, s}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"an offset that wraps", 2, {{0, 4}, {~uint64_t{0}, 2}}, {s, s}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"memory that could shrink", 2, {{0, 4}, {8, 4}}, {s, unsealed.get()}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"an output sealed against writes", 2, {{0, 4}, {8, 4}}, {s, write_sealed.get()}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"an output open for reading only", 2, {{0, 4}, {8, 4}}, {s, read_only.get()}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"an input open for writing only", 2, {{0, 4}, {8, 4}}, {write_only.get(), s}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"not memory", 2, {{0, 4}, {0, 4}}, {s, pipe_read.get()}, true,
       ZQ_INFER_INVALID_SHM_BUFFERS},
      {"inputs that are not the model's input size", 2, {{0, 3}, {8, 4}}, {s, s}, true,
       flows::kInferBadPayload},
      {"a connection that passes no descriptors", 2, {{0, 4}, {8, 4}}, {}, false,
       ZQ_INVALID_OPERATION},
  };
  uint64_t id = 40;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto made = fds(c.passed);
    std::vector<int> numbers;
    for (const auto& fd : made) {
      numbers.push_back(fd.get());
    }
    auto req = passed_handles(++id, 13, c.handle_count, c.records, std::move(made), c.can_pass);
    const std::size_t before = receiver_->replies().size();
    EXPECT_EQ(client_->on_request(req.header, req.payload), 0);
    ASSERT_TRUE(receiver_->wait_for(before + 1));
    EXPECT_EQ(receiver_->replies().back().header.status, c.status);
    EXPECT_EQ(receiver_->replies().back().header.resp_id, id);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_FALSE(same_file(numbers[i], c.passed[i])) << "descriptor " << i;
    }
  }
  EXPECT_TRUE(factory_.made().empty());
}

// Huge-page memory is refused before the service touches it: a hole punched in it cannot be
// filled again once another mapping has taken the pool's pages. Needs no pool: the memory is only
// sized, never faulted in.
TEST_F(ConnectedClientTest, HugePageMemoryIsRefusedAsRegistrationAndAsPassedHandle) {
  transporter::UniqueFd huge(
      ::memfd_create("oxa_client_test_huge", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
  if (!huge.valid()) {
    GTEST_SKIP() << "this kernel makes no huge-page memfd (errno " << errno << ")";
  }
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(huge.get(), &fs), 0);
  const auto page = static_cast<off_t>(fs.f_bsize);
  ASSERT_EQ(::ftruncate(huge.get(), page), 0);
  ASSERT_EQ(::fcntl(huge.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);

  auto reg = registration(1, 0, 4096, dup_of(huge));
  const int passed = reg.payload->get_fd_attributes()->at(0)->handle;
  const auto passed_file = file_of(passed);
  EXPECT_EQ(client_->on_request(reg.header, reg.payload), 0);
  ASSERT_EQ(receiver_->replies().size(), 1u);
  EXPECT_EQ(receiver_->replies()[0].header.status, ZQ_INVALID_VALUE);
  EXPECT_EQ(receiver_->replies()[0].header.u.regshm.buf_id, kShmBufferCount);
  EXPECT_NE(file_of(passed), passed_file);
  EXPECT_TRUE(contains(capture_, "memory is not plain shared memory"));

  services_.add_model(std::make_shared<FakeModel>(13, 1, 4));
  const auto plain = make_memory(4096);
  const struct {
    const char* label;
    const transporter::UniqueFd& input;
    const transporter::UniqueFd& output;
  } kCases[] = {{"a huge-page input", huge, plain}, {"a huge-page output", plain, huge}};
  uint64_t id = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<transporter::UniqueFd> fds;
    fds.emplace_back(::dup(c.input.get()));
    fds.emplace_back(::dup(c.output.get()));
    auto req = passed_handles(++id, 13, 2, {{0, 4}, {8, 4}}, std::move(fds));
    const std::size_t before = receiver_->replies().size();
    EXPECT_EQ(client_->on_request(req.header, req.payload), 0);
    ASSERT_TRUE(receiver_->wait_for(before + 1));
    EXPECT_EQ(receiver_->replies().back().header.status, ZQ_INFER_INVALID_SHM_BUFFERS);
    EXPECT_EQ(receiver_->replies().back().header.resp_id, id);
  }
  EXPECT_TRUE(factory_.made().empty());
}

TEST_F(ConnectedClientTest, VersionRequestsRunInline) {
  const struct {
    uint16_t req_type;
    int32_t flow_type;
  } kCases[] = {{10, 29}, {11, 28}, {26, 27}};
  std::size_t made = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.req_type);
    EXPECT_EQ(send(request(c.req_type), {1, 0, 1, 1}), 0);
    const auto flows = factory_.made();
    ASSERT_EQ(flows.size(), ++made);  // made before on_request returned
    EXPECT_EQ(flows.back().type, c.flow_type);
    ASSERT_TRUE(flows.back().payload);
    EXPECT_EQ(flows.back().payload->size(), 4u);
    EXPECT_EQ(flows.back().flow->steps(),
              (std::vector<std::string>{"init", "run", "begin", "wait", "finish"}));
  }
  EXPECT_EQ(client_->flows_map()->size(), 0u);
  EXPECT_EQ(receiver_->replies().size(), 3u);
}

TEST_F(ConnectedClientTest, QueuedRequestsBecomeFlowsOfTheirType) {
  const struct {
    uint16_t req_type;
    int32_t flow_type;
  } kCases[] = {{60, 1},  {63, 1},  {64, 1},  {100, 0}, {104, 4},  {105, 4},  {106, 5},
                {107, 5}, {108, 5}, {40, 9},  {41, 10}, {43, 14}, {44, 13},  {46, 12},
                {48, 17}, {70, 6},  {120, 20}, {122, 21}, {121, 22}, {123, 23}, {124, 24},
                {125, 25}};
  client_->set_privileged(true);  // for the debug accesses
  std::size_t made = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.req_type);
    EXPECT_EQ(send(request(c.req_type, 1000 + c.req_type), {9}), 0);
    ASSERT_TRUE(factory_.wait_for(++made));
    const auto flow = factory_.made().back();
    EXPECT_EQ(flow.type, c.flow_type);
    EXPECT_EQ(flow.request->req_id, 1000u + c.req_type);
    ASSERT_TRUE(flow.payload);
    EXPECT_EQ(*flow.payload, std::vector<uint8_t>{9});
    EXPECT_EQ(flow.flow->steps(2), (std::vector<std::string>{"init", "run"}));
  }
  EXPECT_EQ(client_->flows_map()->size(), made);
}

TEST_F(ConnectedClientTest, EndpointStatusRunsToItsEndWithTheFirstDevice) {
  auto device = std::make_shared<FakeDevice>(2);
  services_.add_good(device);
  auto req = request(protocol::PROXY_REQ_EP_STATUS);
  req->u.ep.ep_id = 0x4;
  EXPECT_EQ(send(req), 0);
  ASSERT_TRUE(receiver_->wait_for(1));
  const auto flow = factory_.made().at(0);
  EXPECT_EQ(flow.type, 16);
  EXPECT_EQ(flow.device, device);
  EXPECT_EQ(flow.flow->steps(5),
            (std::vector<std::string>{"init", "run", "begin", "wait", "finish"}));
}

// Which inference answers make the client's inference task watch for the next request: only
// where the watching policy would let it watch now.
TEST(NextInferenceWatch, OnlyAfterAnAnswerThatCameAtOnceToAClientThatAsksAgainAtOnce) {
  constexpr auto kLongest = 500us;
  const struct {
    const char* what;
    bool follows;
    uint32_t in_service;
    std::chrono::steady_clock::duration took;
    bool on;  // watching on
    bool spare;
    bool watches;
  } cases[] = {
      {"asks again at once, answered at once", true, 0, 150us, true, true, true},
      {"answered at the longest watch", true, 0, kLongest, true, true, true},
      {"answered just after it", true, 0, kLongest + 1us, true, true, false},
      {"a 2 ms chip", true, 0, 2100us, true, true, false},
      {"asked something else first", false, 0, 150us, true, true, false},
      {"another inference still in the service", true, 1, 150us, true, true, false},
      {"watching off", true, 0, 150us, false, true, false},
      {"no spare core", true, 0, 150us, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const concurrent::ScopedLongestWatch longest(c.on ? kLongest : 0us);
    const concurrent::ScopedSpareCore spare(c.spare);
    const auto watch = next_inference_watch(c.follows, c.in_service, c.took);
    EXPECT_EQ(watch.has_value(), c.watches);
    if (watch) {
      EXPECT_EQ(*watch, kLongest);
    }
  }
}

// The client's order of requests decides: an inference asked first after an answer makes the
// next answer announce one, while none of its inferences is left in the service and watching is
// on.
TEST_F(ConnectedClientTest, AnInferenceAskedFirstAfterEachAnswerIsWatchedForWhileWatchingIsOn) {
  constexpr auto kLongest = 500us;
  std::size_t made = 0;
  uint64_t id = 1000;
  // Asked and answered at once, before its flow is made: the answer's time from the request's
  // read is the client object's own. A machine that holds this thread up past the bound makes the
  // watch it would start a maybe: `sure` counts the watches due in any case, `maybe` those too.
  uint64_t sure = 0;
  uint64_t maybe = 0;
  std::vector<std::chrono::steady_clock::time_point> asked_at;
  const auto ask = [&](uint16_t type) {
    asked_at.push_back(std::chrono::steady_clock::now());
    EXPECT_EQ(send(request(type, ++id)), 0);
    ++made;
    return asked_at.size() - 1;
  };
  const auto answer = [&](std::size_t asked, bool watch_due) {
    auto reply = std::make_shared<protocol::proxy_resp>();
    reply->resp_type = protocol::PROXY_REQ_INFER;
    reply->resp_id = 1001 + asked;
    EXPECT_EQ(client_->send_response(std::move(reply), nullptr), 0);
    if (watch_due) {
      sure += std::chrono::steady_clock::now() - asked_at[asked] <= kLongest ? 1 : 0;
      ++maybe;
    }
  };
  const auto expect_watches = [&](uint64_t before, bool spare) {
    const uint64_t watched = client_->next_inference_watches() - before;
    EXPECT_GE(watched, spare ? sure : 0);
    EXPECT_LE(watched, spare ? maybe : 0);
  };
  const concurrent::ScopedSpareCore spare_core(true);
  for (const bool spare : {true, false}) {
    SCOPED_TRACE(spare ? "watching on" : "watching off");
    const concurrent::ScopedLongestWatch longest(spare ? kLongest : 0us);
    const uint64_t before = client_->next_inference_watches();
    sure = maybe = 0;
    answer(ask(protocol::PROXY_REQ_INFER), false);
    answer(ask(protocol::PROXY_REQ_INFER), true);  // the pattern, seen now
    expect_watches(before, spare);
    // Two in flight: the first answer leaves one in the service, the second none.
    const std::size_t first = ask(protocol::PROXY_REQ_INFER);
    const std::size_t second = ask(protocol::kReqInferShm);
    answer(first, false);
    expect_watches(before, spare);
    answer(second, true);
    expect_watches(before, spare);
    // Something else asked first after an answer: the pattern ends.
    (void)ask(protocol::PROXY_REQ_EP_LIST);
    answer(ask(protocol::PROXY_REQ_INFER), false);
    expect_watches(before, spare);
    EXPECT_TRUE(factory_.wait_for(made));  // every flow made before the next round
  }
}

TEST_F(ConnectedClientTest, DebugRequestsWithoutAFlowAreLoggedOnly) {
  client_->set_privileged(true);
  // Never answered: the transport is told at once that no answer comes (it stops counting them).
  EXPECT_EQ(send(request(protocol::PROXY_REQ_SONDAR_L1_READ)), kRequestNotImplemented);
  EXPECT_EQ(send(request(protocol::PROXY_REQ_SONDAR_L1_WRITE, 7)), kRequestNotImplemented);
  EXPECT_EQ(send(request(protocol::PROXY_REQ_SONDAR_REGREAD, 8)), 0);
  ASSERT_TRUE(factory_.wait_for(1));  // the request behind 126 and 127 was served
  EXPECT_EQ(factory_.made().size(), 1u);
  EXPECT_TRUE(contains(capture_, "req_type does not belong to sondar flow"));
}

// A client is refused the debug accesses until the transport names its peer privileged: each is
// answered 204 at once, with no value, time or data, and makes no flow; 126 and 127 stay
// unanswered whoever sends them.
TEST_F(ConnectedClientTest, DebugAccessesOfAPeerNotPrivilegedAreRefusedAtOnce) {
  const uint16_t types[] = {
      protocol::PROXY_REQ_SONDAR_REGREAD,  protocol::PROXY_REQ_SONDAR_MEMREAD,
      protocol::PROXY_REQ_SONDAR_REGWRITE, protocol::PROXY_REQ_SONDAR_MEMWRITE,
      protocol::PROXY_REQ_SONDAR_BLKREAD,  protocol::PROXY_REQ_SONDAR_BLKWRITE};
  uint64_t id = 0;
  for (const uint16_t type : types) {
    SCOPED_TRACE(type);
    auto req = request(type, ++id);
    req->u.blk.ep_id = 1;
    req->u.blk.size = 16;
    EXPECT_EQ(send(req, type == protocol::PROXY_REQ_SONDAR_BLKWRITE ? std::vector<uint8_t>(16, 7)
                                                                    : std::vector<uint8_t>{}),
              0);
    const auto replies = receiver_->replies();
    ASSERT_EQ(replies.size(), id);
    const auto& reply = replies.back();
    EXPECT_EQ(reply.header.resp_id, id);
    EXPECT_EQ(reply.header.resp_type, type);
    EXPECT_EQ(reply.header.status, ZQ_OPERATION_NOT_PERMITTED);
    EXPECT_EQ(reply.header.payload_size, 0u);
    EXPECT_FALSE(reply.payload);
    EXPECT_EQ(reply.header.u.read.value, 0u);
  }
  EXPECT_TRUE(contains(capture_, "refused: the peer is neither root nor the service's own user"));
  EXPECT_EQ(send(request(protocol::PROXY_REQ_SONDAR_L1_WRITE, ++id)), kRequestNotImplemented);
  // Named privileged, the client's access makes its flow: the task took every request before it.
  client_->set_privileged(true);
  EXPECT_EQ(send(request(protocol::PROXY_REQ_SONDAR_REGREAD, ++id)), 0);
  ASSERT_TRUE(factory_.wait_for(1));
  const auto made = factory_.made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].request->req_id, id);
  EXPECT_EQ(receiver_->replies().size(), std::size(types));
}

class ModelUnloadTest : public ConnectedClientTest {
 protected:
  void SetUp() override {
    ConnectedClientTest::SetUp();
    services_.add_good(device0_);
    services_.add_good(device1_);
    services_.add_model(model_);
    services_.add_model(other_model_);
    client_->get_client_model_map()->add_device(model_, device0_);
  }
  std::shared_ptr<FakeDevice> device0_ = std::make_shared<FakeDevice>(0);
  std::shared_ptr<FakeDevice> device1_ = std::make_shared<FakeDevice>(1);
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>(77, 1);
  std::shared_ptr<FakeModel> other_model_ = std::make_shared<FakeModel>(78, 1);
};

TEST_F(ModelUnloadTest, FailedChecksAreAnsweredByTheClient) {
  const struct {
    const char* label;
    uint64_t mask;
    uint32_t model_id;
    int32_t status;
  } kCases[] = {
      {"no good endpoint in the mask", 0x8, 77, ZQ_ENDPOINT_INVALID_PARAMS},
      {"endpoint does not hold the model", 0x2, 77, ZQ_ENDPOINT_INVALID_PARAMS},
      {"one of the endpoints does not hold it", 0x3, 77, ZQ_ENDPOINT_INVALID_PARAMS},
      {"unknown model", 0x1, 5, ZQ_MODEL_INVALID_HANDLE},
      {"model of no concern to this client", 0x1, 78, ZQ_MODEL_INVALID_HANDLE},
  };
  std::size_t answered = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto req = request(protocol::PROXY_REQ_MODEL_REMOVE, 500 + answered);
    req->u.model.ep_id = c.mask;
    req->u.model.model_id = c.model_id;
    EXPECT_EQ(send(req), 0);
    ASSERT_TRUE(receiver_->wait_for(++answered));
    const auto reply = receiver_->replies().back().header;
    EXPECT_EQ(reply.resp_id, req->req_id);
    EXPECT_EQ(reply.resp_type, protocol::PROXY_REQ_MODEL_REMOVE);
    EXPECT_EQ(reply.status, c.status);
  }
  EXPECT_TRUE(factory_.made().empty());
}

TEST_F(ModelUnloadTest, ValidUnloadStartsTheFlowWithModelAndDevices) {
  auto req = request(protocol::PROXY_REQ_MODEL_REMOVE, 600);
  req->u.model.ep_id = 0x1;
  req->u.model.model_id = 77;
  EXPECT_EQ(send(req), 0);
  ASSERT_TRUE(factory_.wait_for(1));
  const auto flow = factory_.made().at(0);
  EXPECT_EQ(flow.type, 7);
  EXPECT_EQ(flow.model, model_);
  ASSERT_TRUE(flow.devices);
  EXPECT_EQ(*flow.devices, (flows::DeviceList{device0_}));
}

TEST_F(ConnectedClientTest, SharedMemoryInferenceWithBadBuffersIsRefused) {
  services_.add_model(std::make_shared<FakeModel>(11, 2));
  const uint32_t a = register_buffer({10, 11, 12, 13});
  const uint32_t b = register_buffer({20, 21, 22, 23});
  const uint32_t out = register_buffer(std::vector<uint8_t>(8));
  const auto triples = [](std::vector<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  };
  const struct {
    const char* label;
    std::vector<uint32_t> values;
  } kRefused[] = {
      {"fewer pieces than inputs", {a, 0, 4}},
      {"an input names no registered buffer", {a, 0, 4, 5, 0, 4, out, 0, 8}},
      {"an output names no registered buffer", {a, 0, 4, b, 0, 4, 6, 0, 8}},
      {"a negative buffer id", {a, 0, 4, 0xFFFFFFFF, 0, 4, out, 0, 8}},
      {"an input beyond its buffer", {a, 2, 4, b, 0, 4, out, 0, 8}},
      {"an output beyond its buffer", {a, 0, 4, b, 0, 4, out, 4, 8}},
      {"an output whose offset wraps", {a, 0, 4, b, 0, 4, out, 0xFFFFFFFF, 2}},
  };
  std::size_t answered = 0;
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.label);
    auto req = request(protocol::kReqInferShm, 700 + answered);
    req->u.infer.model_id = 11;
    EXPECT_EQ(send(req, triples(c.values)), 0);
    ASSERT_TRUE(receiver_->wait_for(++answered));
    EXPECT_EQ(receiver_->replies().back().header.status, ZQ_INFER_INVALID_SHM_BUFFERS);
  }
  EXPECT_TRUE(factory_.made().empty());

  auto req = request(protocol::kReqInferShm, 800);
  req->u.infer.model_id = 11;
  EXPECT_EQ(send(req, triples({a, 1, 3, b, 0, 2, out, 0, 8})), 0);
  ASSERT_TRUE(factory_.wait_for(1));
  const auto flow = factory_.made().at(0);
  EXPECT_EQ(flow.type, 0);
  ASSERT_TRUE(flow.payload);
  EXPECT_EQ(*flow.payload, (std::vector<uint8_t>{11, 12, 13, 20, 21}));
  ASSERT_TRUE(flow.outputs);
  ASSERT_EQ(flow.outputs->size(), 1u);
  EXPECT_EQ(flow.outputs->at(0)->handle, static_cast<int32_t>(out));
}

TEST_F(ConnectedClientTest, DisconnectCleansUpOnce) {
  // A flow in progress when the client goes.
  EXPECT_EQ(send(request(protocol::PROXY_REQ_EP_LIST, 41)), 0);
  ASSERT_TRUE(factory_.wait_for(1));
  const auto in_progress = factory_.made().at(0).flow;
  ASSERT_EQ(in_progress->steps(2).size(), 2u);  // started
  EXPECT_EQ(services_.master_entries(), 1u);

  EXPECT_EQ(send(request(protocol::PROXY_REQ_CLIENT_CLOSE)), 0);
  EXPECT_EQ(client_->disconnect(), 0);  // a second disconnect does nothing
  EXPECT_TRUE(client_->is_disconnected());
  EXPECT_EQ(receiver_->exits(), 1);
  EXPECT_EQ(services_.master_entries(), 0u);
  EXPECT_EQ(services_.erases(), 1);
  EXPECT_EQ(manager_.client_count(), 0u);

  ASSERT_TRUE(factory_.wait_for(2));  // the clean-up's unload of the client's models
  const auto made = factory_.made();
  EXPECT_EQ(made.at(1).type, 18);
  EXPECT_FALSE(made.at(1).request);
  EXPECT_EQ(made.at(1).flow->steps(2), (std::vector<std::string>{"init", "run"}));
  EXPECT_EQ(in_progress->steps(), (std::vector<std::string>{"init", "run", "abort"}));

  // Answers after the disconnect are refused and nothing more is queued to the receiver.
  EXPECT_EQ(client_->send_response(std::make_shared<protocol::proxy_resp>(), nullptr),
            ZQ_INTERNAL_ERROR);
  EXPECT_EQ(send(request(protocol::PROXY_REQ_UTILS_ECHO)), ZQ_INTERNAL_ERROR);
  EXPECT_TRUE(receiver_->replies().empty());
  EXPECT_EQ(factory_.made().size(), 2u);
}

TEST_F(ConnectedClientTest, DisconnectAbortsALoadItsTaskStartedMeanwhile) {
  // The model task is starting a load when the client goes: the clean-up waits for the task
  // before it aborts the client's flows, so the load cannot run on unaborted after the unload.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  factory_.init_hooks[1] = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  EXPECT_EQ(send(request(protocol::PROXY_REQ_MODEL_LOAD, 60), {9}), 0);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(client_->disconnect(), 0);
  release.set_value();
  ASSERT_TRUE(client_->wait_until_cleaned_up(10s));
  const auto made = factory_.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.at(0).flow->steps(), (std::vector<std::string>{"init", "run", "abort"}));
  EXPECT_EQ(made.at(1).type, 18);
  EXPECT_EQ(made.at(1).flow->steps(2), (std::vector<std::string>{"init", "run"}));
}

TEST_F(ConnectedClientTest, DisconnectUnloadsOnlyOnceItsAbortedFlowsHaveEnded) {
  // An aborted flow may still be on a device (a load about to register its model): the client's
  // models are unloaded only once each flow has ended, its answer refused.
  concurrent::ScopedWaitScale full{1.0};  // the clean-up's wait for the flows must not run out
  std::shared_ptr<testing::RecordingFlow> load;
  std::vector<std::string> steps_at_unload;
  factory_.init_hooks[18] = [&load, &steps_at_unload] { steps_at_unload = load->steps(); };
  EXPECT_EQ(send(request(protocol::PROXY_REQ_MODEL_LOAD, 60), {9}), 0);
  ASSERT_TRUE(factory_.wait_for(1));
  load = factory_.made().at(0).flow;
  ASSERT_EQ(load->steps(2), (std::vector<std::string>{"init", "run"}));
  EXPECT_EQ(client_->disconnect(), 0);
  EXPECT_EQ(load->steps(3), (std::vector<std::string>{"init", "run", "abort"}));
  EXPECT_FALSE(client_->wait_until_cleaned_up(100ms));
  EXPECT_EQ(factory_.made().size(), 1u) << "no unload while the load has not ended";
  // The closed connection still counts against its user while the clean-up waits.
  EXPECT_TRUE(receiver_->connection_held());
  (void)load->finish();
  EXPECT_TRUE(receiver_->replies().empty()) << "the gone client's answer is refused";
  ASSERT_TRUE(client_->wait_until_cleaned_up(10s));
  const auto made = factory_.made();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.at(1).type, 18);
  EXPECT_EQ(steps_at_unload, (std::vector<std::string>{"init", "run", "abort", "finish"}));
  EXPECT_TRUE(eventually([&] { return !receiver_->connection_held(); }))
      << "the connection still counts after the clean-up";
}

// A gone client's tasks leave at its disconnect, not at their next look at it: its clean-up waits
// for them, and its connection counts against its user until then.
TEST_F(ConnectedClientTest, ItsTasksLeaveAtTheDisconnectNotAtTheirNextPoll) {
  // The fixture's client goes first, while its tasks' polls are short.
  (void)client_->disconnect();
  ASSERT_TRUE(client_->wait_until_cleaned_up(10s));
  ASSERT_TRUE(integration::release_cleanup_tasks(client_->get_id(), 10s));
  client_.reset();
  concurrent::ScopedWaitScale slow{20.0};  // the tasks' polls: 20 s
  auto made = manager_.create_client();
  ASSERT_TRUE(made && *made);
  const auto client = std::dynamic_pointer_cast<ConnectedClient>(*made);
  ASSERT_TRUE(client);
  const auto receiver = std::make_shared<RecordingReceiver>();
  (void)client->set_transreceiver(receiver);
  ASSERT_EQ(client->init(), 0);
  ASSERT_EQ(client->run(), 0);
  ASSERT_TRUE(eventually([&] { return client->tasks_waiting() == 4; }));
  EXPECT_EQ(client->disconnect(), 0);
  ASSERT_TRUE(client->wait_until_cleaned_up(5s));
  EXPECT_EQ(client->tasks_waiting(), 0u);
  EXPECT_TRUE(eventually([&] { return !receiver->connection_held(); }));
  EXPECT_TRUE(integration::release_cleanup_tasks(client->get_id(), client->get_id(), 10s));
}

TEST(ConnectedClient, RunBeforeInitStartsNothing) {
  FakeDeviceServices services;
  FakeFlowFactory factory;
  ConnectedClientManager manager("m", ClientServices{&services, &factory});
  auto client = std::make_shared<ConnectedClient>("ConnectedClient_1", 1, &services, &factory,
                                                  &manager);
  EXPECT_EQ(client->run(), ZQ_INTERNAL_ERROR);
}

}  // namespace
}  // namespace vlt::zeu::proxy::client_manager
