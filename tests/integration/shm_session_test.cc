// Shared-memory buffers end to end: client-library sessions register memfd memory with the
// service's transport and client objects (on a loop thread of their own) over a socket file; the
// service maps it, reads what the client wrote, and closes every descriptor it received when the
// buffer is released, the connection ends, or the registration is refused. Raw frames with
// descriptors attached reach the cases the library never sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/monitor.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/descriptor_shm_buffer.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/flows/inference_flow.h"
#include "proxy/transporter/oxa_payload.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "testing/process_descriptors.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu {
namespace {

using namespace std::chrono_literals;
using conf_mgmnt::proxy::InterfaceConfig;
using proxy::client_manager::ConnectedClient;
using proxy::client_manager::kShmBufferCount;
using proxy::client_manager::DescriptorShmBuffer;
using proxy::transporter::testing::eventually;
using proxy::transporter::testing::registration_frame;
using proxy::transporter::testing::Service;
using proxy::transporter::testing::TestSocket;
namespace service_testing = proxy::transporter::testing;

constexpr auto kTimeout = 20s;

// Mappable memory of `size` bytes, sealed against shrinking unless told otherwise.
class Memory {
 public:
  explicit Memory(off_t size, bool sealed = true)
      : fd_(::memfd_create("oxa_shm_session", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::ftruncate(fd_, size), 0);
    if (sealed) {
      EXPECT_EQ(::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    }
  }
  ~Memory() { ::close(fd_); }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  void write(off_t at, const std::string& text) const {
    EXPECT_EQ(::pwrite(fd_, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  }
  [[nodiscard]] std::string read(off_t at, std::size_t size) const {
    std::string text(size, '\0');
    EXPECT_EQ(::pread(fd_, text.data(), size, at), static_cast<ssize_t>(size));
    return text;
  }
  // Descriptors of this process open on the memory besides the test's own: the service's.
  [[nodiscard]] std::size_t copies() const { return fakes::descriptors_open_on(fd_) - 1; }
  // Whether `fd` is open on this memory.
  [[nodiscard]] bool is_behind(int fd) const {
    struct stat mine {
    }, other{};
    return ::fstat(fd_, &mine) == 0 && ::fstat(fd, &other) == 0 && mine.st_ino == other.st_ino &&
           mine.st_dev == other.st_dev;
  }

 private:
  int fd_;
};

class ShmSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sessions validate the library's version first.
    auto devices = proxy::device_manager::get_device_manager();
    saved_supported_ = devices->get_supported_versions();
    devices->get_supported_versions() = {{"client_lib", {{1, 0, 0, 0}}}};
    service_ = std::make_unique<Service>(std::vector<std::shared_ptr<InterfaceConfig>>{
        service_testing::socket_file(socket_path_), service_testing::tcp("127.0.0.1")});
  }

  void TearDown() override {
    for (zq_session* session : sessions_) {
      (void)zq_session_close(session);
    }
    service_.reset();
    wait_for_cleanups();
    proxy::device_manager::get_device_manager()->get_supported_versions() = saved_supported_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  zq_session* open_session() {
    zq_session* session = nullptr;
    EXPECT_EQ(zq_session_create_via_unix_socket(socket_path_.c_str(), &session), ZQ_SUCCESS);
    sessions_.push_back(session);
    return session;
  }
  void close_session(zq_session* session) {
    std::erase(sessions_, session);
    EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
  }

  // The service's object of the one connection that is open.
  std::shared_ptr<ConnectedClient> service_client() {
    std::shared_ptr<ConnectedClient> found;
    EXPECT_TRUE(eventually(
        [&] {
          for (uint64_t id = 1; id <= last_client_id_ + 4 && !found; ++id) {
            found = std::dynamic_pointer_cast<ConnectedClient>(service_->manager().get_client(id));
            if (found) {
              last_client_id_ = std::max(last_client_id_, id);
            }
          }
          return found != nullptr;
        },
        kTimeout));
    return found;
  }
  // The descriptor the service keeps for buffer `id` of `client`.
  static int kept_descriptor(const std::shared_ptr<ConnectedClient>& client, uint32_t id) {
    const auto buffer = std::dynamic_pointer_cast<DescriptorShmBuffer>(client->get_shm_buffer(id));
    return buffer ? buffer->fd() : -1;
  }

  // A disconnected client's clean-up task stays with the Monitor until a check finds it done.
  void wait_for_cleanups() {
    EXPECT_TRUE(integration::release_cleanup_tasks(last_client_id_ + 4, kTimeout))
        << "a client clean-up did not end";
  }

  // Sends `bytes` (with `fds` on their first byte, and `later_fds` on the rest) and reads the
  // reply.
  static protocol::proxy_resp ask(TestSocket& socket, const std::vector<uint8_t>& bytes,
                                  const std::vector<int>& fds = {},
                                  const std::vector<int>& later_fds = {}) {
    if (later_fds.empty()) {
      EXPECT_TRUE(fds.empty() ? socket.write_all(bytes) : socket.write_with_fds(bytes, fds));
    } else {
      EXPECT_TRUE(socket.write_with_fds({bytes.begin(), bytes.begin() + 1}, fds));
      EXPECT_TRUE(socket.write_with_fds({bytes.begin() + 1, bytes.end()}, later_fds));
    }
    const auto reply = socket.read_reply(kTimeout);
    EXPECT_TRUE(reply.has_value());
    return reply ? reply->first : protocol::proxy_resp{};
  }

  logger::testing::LogFileCapture capture_;
  const std::filesystem::path dir_ = logger::testing::make_temp_dir();
  const std::string socket_path_ = (dir_ / "oxa.sock").string();
  std::unique_ptr<Service> service_;
  std::vector<zq_session*> sessions_;
  uint64_t last_client_id_ = 1;

 private:
  utils::VersionTable saved_supported_;
};

TEST_F(ShmSessionTest, RegisteredMemoryIsReadByTheServiceAndReleasedOnUnregister) {
  zq_session* session = open_session();
  const auto client = service_client();
  ASSERT_TRUE(client);
  Memory memory(3 * 4096);
  memory.write(5000, "written by the client");

  zq_shm_desc* desc = nullptr;
  ASSERT_EQ(zq_shmfd_register(session, memory.fd(), 4096, 4990, 0, &desc), ZQ_SUCCESS);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->buf_id, 127u);
  EXPECT_EQ(memory.copies(), 1u);  // the service keeps one descriptor of its own
  const int kept = kept_descriptor(client, 127);
  EXPECT_NE(kept, memory.fd());
  EXPECT_TRUE(memory.is_behind(kept));
  EXPECT_NE(::fcntl(memory.fd(), F_GETFD), -1);  // the caller's stays open

  {
    // The service sees the registered range, and later writes of either side reach the other.
    const auto buffer = client->get_shm_buffer(127);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), 4096u);
    const auto read = [&](uint64_t offset, std::size_t size) {
      std::string text(size, '\0');
      EXPECT_EQ(buffer->read(offset, text.data(), size), ZQ_SUCCESS);
      return text;
    };
    EXPECT_EQ(read(10, 21), "written by the client");
    memory.write(4990 + 4000, "later");
    EXPECT_EQ(read(4000, 5), "later");
    ASSERT_EQ(buffer->write(100, "output", 6), ZQ_SUCCESS);
    EXPECT_EQ(memory.read(4990 + 100, 6), "output");

    // A kind-1 inference names the buffer by its id: its inputs come out of the memory.
    auto header = std::make_shared<protocol::proxy_req>(
        protocol::make_request(900, protocol::kReqInferShm, 24));
    const uint32_t triples[] = {127, 10, 21, 127, 100, 6};
    auto bytes = std::make_shared<proxy::transporter::PayloadBytes>(sizeof triples);
    std::memcpy(bytes->data(), triples, sizeof triples);
    auto payload = proxy::transporter::make_raw_payload(header, bytes, client);
    const auto inputs = payload->get_inputs(1);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(std::string(inputs->begin(), inputs->end()), "written by the client");
    const auto outputs = payload->get_outputs(1);
    ASSERT_TRUE(outputs && outputs->size() == 1);
    EXPECT_EQ(outputs->at(0)->offset, 100u);
  }

  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
  EXPECT_FALSE(client->get_shm_buffer(127));
  EXPECT_FALSE(memory.is_behind(kept));
  EXPECT_EQ(memory.copies(), 0u);

  // The id is free again.
  ASSERT_EQ(zq_shmfd_register(session, memory.fd(), 64, 0, 0, &desc), ZQ_SUCCESS);
  EXPECT_EQ(desc->buf_id, 127u);
  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
}

TEST_F(ShmSessionTest, AClientThatGoesAwayHasItsBuffersReleased) {
  Memory memory(4096);
  auto socket = TestSocket::connect_unix(socket_path_, kTimeout);
  ASSERT_TRUE(socket.valid());
  const auto client = service_client();
  ASSERT_TRUE(client);
  std::vector<int> kept;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(ask(socket, registration_frame(i + 1, i * 1024, 1024), {memory.fd()}).status,
              ZQ_SUCCESS);
    kept.push_back(kept_descriptor(client, 127 - i));
    EXPECT_TRUE(memory.is_behind(kept.back()));
  }
  // Through the table's lock the loop thread's later closing follows the looks above.
  ASSERT_TRUE(client->get_shm_buffer(127));
  socket.close_now();  // as a client process that ends without unregistering
  // The loop thread releases them when it sees the end of the stream, before the clean-up.
  ASSERT_TRUE(client->wait_until_cleaned_up(kTimeout));
  EXPECT_FALSE(client->get_shm_buffer(127));
  for (const int fd : kept) {
    EXPECT_FALSE(memory.is_behind(fd));
  }
  EXPECT_TRUE(eventually([&] { return memory.copies() == 0; }, kTimeout))
      << "the service holds " << memory.copies() << " descriptors of the memory";
}

TEST_F(ShmSessionTest, ASessionTheServiceDropsHasItsBuffersReleased) {
  zq_session* session = open_session();
  const auto client = service_client();
  ASSERT_TRUE(client);
  Memory memory(4096);
  std::vector<zq_shm_desc*> descs(3, nullptr);
  std::vector<int> kept;
  for (uint32_t i = 0; i < descs.size(); ++i) {
    ASSERT_EQ(
        zq_shmfd_register(session, memory.fd(), 1024, static_cast<int>(i) * 1024, 0, &descs[i]),
        ZQ_SUCCESS);
    kept.push_back(kept_descriptor(client, descs[i]->buf_id));
    EXPECT_TRUE(memory.is_behind(kept.back()));
  }
  service_.reset();  // ends every connection from the service's side
  EXPECT_TRUE(client->is_disconnected());
  for (const int fd : kept) {
    EXPECT_FALSE(memory.is_behind(fd));
  }
  // The session is lost: each unregister answers so (223, or 301 while the library is still
  // learning of the lost connection) and frees the library's record, which a second unregister no
  // longer finds.
  for (zq_shm_desc* desc : descs) {
    const int status = zq_shmfd_unregister(desc);
    EXPECT_TRUE(status == ZQ_SESSION_INVALID_HANDLE || status == ZQ_CONNECTION_ERROR) << status;
    EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_INVALID_HOST_PTR);
  }
}

TEST_F(ShmSessionTest, RegistrationOverTcpIsRefused) {
  Memory memory(4096);
  zq_session* session = nullptr;
  ASSERT_EQ(zq_session_create_via_tcp_ipv4_socket("127.0.0.1", service_->port(), &session),
            ZQ_SUCCESS);
  sessions_.push_back(session);
  zq_shm_desc* desc = nullptr;
  EXPECT_EQ(zq_shmfd_register(session, memory.fd(), 4096, 0, 0, &desc), ZQ_INVALID_OPERATION);
  EXPECT_EQ(desc, nullptr);

  // A registration frame that reaches the service over TCP brings no descriptor.
  auto socket = TestSocket::connect_tcp(service_->port(), kTimeout);
  ASSERT_TRUE(socket.valid());
  const auto reply = ask(socket, registration_frame(7, 0, 4096));
  EXPECT_EQ(reply.status, ZQ_INVALID_OPERATION);
  EXPECT_EQ(reply.u.regshm.buf_id, kShmBufferCount);
}

TEST_F(ShmSessionTest, MemoryThatCouldShrinkOrIsTooSmallIsRefused) {
  zq_session* session = open_session();
  const auto client = service_client();
  ASSERT_TRUE(client);
  Memory sealed(4096);
  Memory unsealed(4096, false);
  const struct {
    const char* label;
    const Memory* memory;
    int size;
    int offset;
    int status;
  } kCases[] = {
      {"not sealed against shrinking", &unsealed, 4096, 0, ZQ_SHMBUF_NOT_PERMITTED},
      {"size beyond the memory", &sealed, 4097, 0, ZQ_INVALID_VALUE},
      {"range beyond the memory", &sealed, 200, 4000, ZQ_INVALID_VALUE},
      {"offset beyond the memory", &sealed, 1, 8192, ZQ_INVALID_VALUE},
      {"size 0", &sealed, 0, 0, ZQ_INVALID_VALUE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    zq_shm_desc* desc = nullptr;
    EXPECT_EQ(zq_shmfd_register(session, c.memory->fd(), c.size, c.offset, 0, &desc), c.status);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(c.memory->copies(), 0u);  // the received descriptor is closed again
  }
  EXPECT_FALSE(client->get_shm_buffer(127));  // no id was used up
}

TEST_F(ShmSessionTest, DescriptorsThatAreNotKeptAreClosed) {
  auto socket = TestSocket::connect_unix(socket_path_, kTimeout);
  ASSERT_TRUE(socket.valid());
  const auto client = service_client();
  ASSERT_TRUE(client);
  Memory memory(4096);
  const int m = memory.fd();
  const auto frame_with_handles = [](uint16_t type, uint64_t id, uint8_t count,
                                     std::vector<uint8_t> payload) {
    auto bytes = service_testing::frame(type, id, payload);
    bytes[28] = count;
    return bytes;
  };
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    int32_t status;
    std::vector<int> later_fds;  // on the frame's second byte
  } kCases[] = {
      {"two descriptors for one", registration_frame(1, 0, 4096), {m, m}, ZQ_INVALID_VALUE, {}},
      {"no descriptor", registration_frame(2, 0, 4096), {}, ZQ_INVALID_VALUE, {}},
      {"more than a frame may bring", registration_frame(3, 0, 4096),
       std::vector<int>(proxy::transporter::kMaxFrameDescriptors, m), ZQ_INVALID_VALUE,
       std::vector<int>(4, m)},
      {"a record that differs from the header",
       [] {
         auto bytes = registration_frame(4, 0, 4096);
         bytes[64 + 8] = 0x10;  // the record's size: 4112
         return bytes;
       }(),
       {m},
       ZQ_INVALID_VALUE,
       {}},
      {"a frame announcing none",
       service_testing::frame(protocol::PROXY_REQ_UTILS_ECHO, 5, {1}),
       {m},
       ZQ_SUCCESS,
       {}},
      {"an inference on passed handles for a model the service does not hold",
       [&] {
         // 16 zero payload bytes, then the handle's {offset, size} record.
         auto bytes = frame_with_handles(protocol::kReqInferFd, 6, 1, std::vector<uint8_t>(16));
         const uint64_t record[2] = {0, 4096};
         const auto* p = reinterpret_cast<const uint8_t*>(record);
         bytes.insert(bytes.end(), p, p + sizeof record);
         return bytes;
       }(),
       {m},
       proxy::flows::kInferNoModel,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ask(socket, c.bytes, c.fds, c.later_fds).status, c.status);
    EXPECT_EQ(memory.copies(), 0u);
  }
  EXPECT_FALSE(client->get_shm_buffer(127));

  // Releases of ids this connection was not handed.
  for (const uint64_t id : {uint64_t{5}, uint64_t{127}, uint64_t{128}}) {
    SCOPED_TRACE(id);
    auto bytes = service_testing::frame(protocol::kReqShmUnregister, 10 + id, {}, id);
    EXPECT_EQ(ask(socket, bytes).status, ZQ_SHMBUF_NOT_PERMITTED);
  }

  // A full pool refuses with id 128 and closes what it cannot keep.
  for (uint64_t i = 0; i < kShmBufferCount; ++i) {
    ASSERT_EQ(ask(socket, registration_frame(100 + i, 0, 64), {m}).status, ZQ_SUCCESS);
  }
  EXPECT_EQ(memory.copies(), kShmBufferCount);
  const auto full = ask(socket, registration_frame(300, 0, 64), {m});
  EXPECT_EQ(full.status, ZQ_SHMBUF_NOT_PERMITTED);
  EXPECT_EQ(full.u.regshm.buf_id, kShmBufferCount);
  EXPECT_EQ(memory.copies(), kShmBufferCount);
  // A release answers 0 once and frees one id.
  auto release = service_testing::frame(protocol::kReqShmUnregister, 400, {}, 64);
  EXPECT_EQ(ask(socket, release).status, ZQ_SUCCESS);
  EXPECT_EQ(ask(socket, release).status, ZQ_SHMBUF_NOT_PERMITTED);
  EXPECT_EQ(memory.copies(), kShmBufferCount - 1);
}

}  // namespace
}  // namespace vlt::zeu
