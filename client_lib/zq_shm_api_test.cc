#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "client_lib/endpoint/endpoint_test_support.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/connection_test_support.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/shm/shm_registry.h"
#include "client_lib/transporter/oxa_payload.h"
#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using Kind = FakeProxyServer::Kind;

constexpr uint16_t kRegister = protocol::PROXY_REQ_CLIENT_REGSHM;
constexpr uint16_t kUnregister = protocol::kReqShmUnregister;
zq_shm_desc* const kUntouched = reinterpret_cast<zq_shm_desc*>(0x10);

// Mappable memory holding `bytes` at `offset`, sealed against shrinking when `sealed`.
class Memfd {
 public:
  Memfd(std::size_t size, std::size_t offset, const std::vector<uint8_t>& bytes, bool sealed = true)
      : fd_(::memfd_create("oxa_shm_test", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0);
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    if (sealed) {
      EXPECT_EQ(::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    }
  }
  ~Memfd() { ::close(fd_); }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool open() const { return ::fcntl(fd_, F_GETFD) != -1; }

 private:
  int fd_;
};

// What the service side saw of a registration, read through the descriptor it received.
struct Seen {
  std::size_t descriptors = 0;
  ino_t inode = 0;
  bool sealed = false;
  protocol::HandleRecord record;
  std::vector<uint8_t> bytes;
};

// Answers registrations as the service would, after reading the shared memory through the
// descriptor that came with the request.
Answer registering(std::promise<Seen>* seen, uint32_t buf_id) {
  return [seen, buf_id](const FakeRequest& request) {
    Seen s;
    s.descriptors = request.fds.size();
    if (protocol::decode(request.payload, &s.record) == ZQ_SUCCESS && s.descriptors == 1) {
      const int fd = request.fds[0];
      struct stat st {};
      (void)::fstat(fd, &st);
      s.inode = st.st_ino;
      s.sealed = (::fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK) != 0;
      s.bytes.resize(s.record.size);
      (void)::pread(fd, s.bytes.data(), s.bytes.size(), static_cast<off_t>(s.record.offset));
    }
    seen->set_value(s);
    return reply_with(0, {}, Fields().set<uint32_t>(0, buf_id).bytes());
  };
}

ino_t inode_of(int fd) {
  struct stat st {};
  (void)::fstat(fd, &st);
  return st.st_ino;
}

// The library's waits keep their full length; a test that expects one to run out shortens it
// around that wait alone.
class ZqShmApi : public ::testing::Test {};

TEST_F(ZqShmApi, ARegisteredBufferIsReadableThroughTheService) {
  ScriptedService service;
  zq_session* session = service.open();
  ASSERT_NE(session, nullptr);
  const auto bytes = pattern(1000, 42);
  Memfd memory(8192, 4096, bytes);
  std::promise<Seen> seen;
  service.on(kRegister, registering(&seen, 7));
  zq_shm_desc* desc = nullptr;
  ASSERT_EQ(zq_shmfd_register(session, memory.fd(), 1000, 4096, 0x100000005ULL, &desc), ZQ_SUCCESS);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->buf_id, 7U);
  EXPECT_EQ(desc->session, session);
  EXPECT_EQ(desc->fd, static_cast<uint32_t>(memory.fd()));
  EXPECT_EQ(desc->size, 1000U);
  EXPECT_EQ(desc->offset, 4096U);
  EXPECT_EQ(desc->value, 5U);  // the low 32 bits

  const Seen s = seen.get_future().get();
  EXPECT_EQ(s.descriptors, 1U);
  EXPECT_EQ(s.inode, inode_of(memory.fd()));  // the caller's memory, not a copy
  EXPECT_TRUE(s.sealed);
  EXPECT_EQ(s.record.offset, 4096U);
  EXPECT_EQ(s.record.size, 1000U);
  EXPECT_EQ(s.bytes, bytes);
  const protocol::proxy_req h = service.requests_of(kRegister).at(0).header;
  EXPECT_EQ(uint64_t{h.payload_size}, 16U);
  EXPECT_EQ(h.handle_count, 1);
  EXPECT_EQ(uint64_t{h.u.regshm.size}, 1000U);
  EXPECT_EQ(uint32_t{h.u.regshm.offset}, 4096U);
  EXPECT_TRUE(memory.open());  // the library never closes the caller's descriptor

  // Kind-1 tensors find the registration of their own session only, inside the buffer.
  uint32_t buf_id = 0;
  EXPECT_EQ(find_shm_buffer(desc, session, 0, 1000, &buf_id), ZQ_SUCCESS);
  EXPECT_EQ(buf_id, 7U);
  const struct {
    const char* name;
    const void* desc;
    const zq_session* session;
    uint64_t offset;
    uint64_t size;
  } refused[] = {
      {"null descriptor", nullptr, session, 0, 10},
      {"never registered", &buf_id, session, 0, 10},
      {"other session", desc, reinterpret_cast<zq_session*>(0x99), 0, 10},
      {"past the end", desc, session, 1, 1000},
      {"offset past the end", desc, session, 1001, 0},
      {"offset beyond 32 bits", desc, session, uint64_t{1} << 32, 0},
      {"size wraps around", desc, session, 8, ~uint64_t{0}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    buf_id = 99;
    EXPECT_EQ(find_shm_buffer(r.desc, r.session, r.offset, r.size, &buf_id),
              ZQ_INFER_INVALID_SHM_BUFFERS);
    EXPECT_EQ(buf_id, 99U);
  }

  ASSERT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
  const auto released = service.requests_of(kUnregister);
  ASSERT_EQ(released.size(), 1U);
  EXPECT_EQ(uint64_t{released[0].header.u.unregshm.buf_id}, 7U);
  EXPECT_EQ(find_shm_buffer(desc, session, 0, 1, &buf_id), ZQ_INFER_INVALID_SHM_BUFFERS);
  // A descriptor that was released is not read again: it is simply unknown.
  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(service.requests_of(kUnregister).size(), 1U);
  EXPECT_TRUE(memory.open());
}

TEST_F(ZqShmApi, RefusedArgumentsAndTcpSessionsSendNothing) {
  ScriptedService tcp(Kind::kTcp);
  zq_session* tcp_session = tcp.open();
  ASSERT_NE(tcp_session, nullptr);
  ScriptedService pipe;
  zq_session* session = pipe.open();
  ASSERT_NE(session, nullptr);
  Memfd memory(4096, 0, pattern(16, 1));
  zq_shm_desc* desc = kUntouched;
  const struct {
    const char* name;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"tcp session", [&] { return zq_shmfd_register(tcp_session, memory.fd(), 16, 0, 0, &desc); },
       ZQ_INVALID_OPERATION},
      {"no session", [&] { return zq_shmfd_register(nullptr, memory.fd(), 16, 0, 0, &desc); },
       ZQ_INVALID_HOST_PTR},
      {"no variable", [&] { return zq_shmfd_register(session, memory.fd(), 16, 0, 0, nullptr); },
       ZQ_INVALID_HOST_PTR},
      {"unknown session",
       [&] {
         return zq_shmfd_register(reinterpret_cast<zq_session*>(0x5E55FFFFFFFFFFFF), memory.fd(),
                                  16, 0, 0, &desc);
       },
       ZQ_SESSION_INVALID_HANDLE},
      {"negative size", [&] { return zq_shmfd_register(session, memory.fd(), -1, 0, 0, &desc); },
       ZQ_INVALID_VALUE},
      {"negative offset",
       [&] { return zq_shmfd_register(session, memory.fd(), 16, -4096, 0, &desc); },
       ZQ_INVALID_VALUE},
      {"negative descriptor", [&] { return zq_shmfd_register(session, -1, 16, 0, 0, &desc); },
       ZQ_INVALID_VALUE},
      {"descriptor not open", [&] { return zq_shmfd_register(session, 1000000, 16, 0, 0, &desc); },
       ZQ_INVALID_VALUE},
      {"unregister null", [&] { return zq_shmfd_unregister(nullptr); }, ZQ_INVALID_HOST_PTR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(desc, kUntouched);
  }
  EXPECT_TRUE(tcp.requests_of(kRegister).empty());
  EXPECT_TRUE(pipe.requests_of(kRegister).empty());
}

TEST_F(ZqShmApi, ARefusedRegistrationLeavesNoDescriptor) {
  ScriptedService service;
  zq_session* session = service.open();
  ASSERT_NE(session, nullptr);
  Memfd memory(4096, 0, pattern(16, 1));
  const struct {
    const char* name;
    FakeAction answer;
    int result;
  } cases[] = {
      {"no id free",
       reply_with(ZQ_SHMBUF_NOT_PERMITTED, {}, Fields().set<uint32_t>(0, 128).bytes()),
       ZQ_SHMBUF_NOT_PERMITTED},
      {"refused buffer", reply_with(ZQ_INVALID_VALUE), ZQ_INVALID_VALUE},
      {"an id out of range", reply_with(0, {}, Fields().set<uint32_t>(0, 128).bytes()),
       ZQ_INTERNAL_ERROR},
      {"silence", silence(), ZQ_REQUEST_TIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 180 s become 360 ms only where the time-out is the expected end.
    concurrent::ScopedWaitScale scale(c.result == ZQ_REQUEST_TIMEDOUT ? 0.002 : 1.0);
    const FakeAction answer = c.answer;
    service.on(kRegister, [answer](const FakeRequest&) { return answer; });
    zq_shm_desc* desc = kUntouched;
    EXPECT_EQ(zq_shmfd_register(session, memory.fd(), 16, 0, 0, &desc), c.result);
    EXPECT_EQ(desc, nullptr);  // never a descriptor that names another registration's memory
  }
  EXPECT_TRUE(memory.open());
}

TEST_F(ZqShmApi, UnregisterFreesTheDescriptorWhateverTheAnswer) {
  ScriptedService service;
  zq_session* session = service.open();
  ASSERT_NE(session, nullptr);
  Memfd memory(4096, 0, pattern(16, 1));
  service.on(kRegister, [](const FakeRequest&) {
    return reply_with(0, {}, Fields().set<uint32_t>(0, 3).bytes());
  });
  service.on(kUnregister, [](const FakeRequest&) { return reply_with(ZQ_SHMBUF_NOT_PERMITTED); });
  zq_shm_desc* desc = nullptr;
  ASSERT_EQ(zq_shmfd_register(session, memory.fd(), 16, 0, 0, &desc), ZQ_SUCCESS);
  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SHMBUF_NOT_PERMITTED);
  uint32_t buf_id = 0;
  EXPECT_EQ(find_shm_buffer(desc, session, 0, 1, &buf_id), ZQ_INFER_INVALID_SHM_BUFFERS);

  // A descriptor whose session is gone: the service released the buffer with the connection, so
  // the library forgets and frees its record too; a second unregister finds nothing.
  ASSERT_EQ(zq_shmfd_register(session, memory.fd(), 16, 0, 0, &desc), ZQ_SUCCESS);
  ASSERT_EQ(zq_session_close(session), ZQ_SUCCESS);
  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SESSION_INVALID_HANDLE);
  EXPECT_EQ(find_shm_buffer(desc, session, 0, 1, &buf_id), ZQ_INFER_INVALID_SHM_BUFFERS);
  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_INVALID_HOST_PTR);
  EXPECT_TRUE(memory.open());
}

// Holds the fake service's reading until the test opens it (a busy service).
class Gate {
 public:
  void wait() const { (void)opened_.wait_for(kTestWait); }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// A service that holds every answer behind a register write until the gate opens, so that the
// frames sent after one pile up in the connection.
fakes::FakeScript stalled_by_register_writes(Gate* gate) {
  return [gate](const FakeRequest& request) {
    if (request.header.req_type == protocol::PROXY_REQ_SONDAR_REGWRITE) {
      gate->wait();
    }
    return fakes::default_action(request);
  };
}

// Far more descriptor frames than one socket buffer holds.
constexpr std::size_t kFrames = 600;

// Sends `count` registrations of the memory whose descriptor number is `fd_text` (which must
// outlive them), entry i at offset i, with ids from `id_base`.
std::vector<RequestPtr> send_registrations(Session& session, const std::string& fd_text,
                                           std::size_t count, uint64_t id_base) {
  std::vector<RequestPtr> registrations;
  for (std::size_t i = 0; i < count; ++i) {
    auto payload = std::make_shared<OxaSfdPayload>(
        std::make_shared<std::vector<char*>>(1, const_cast<char*>(fd_text.c_str())),
        std::make_shared<std::vector<uint64_t>>(1, i),
        std::make_shared<std::vector<uint64_t>>(1, 8));
    auto request = Request::make(id_base + (uint64_t{1} << 20) + i, kRegister, payload, 16);
    request->request_header()->handle_count = 1;
    EXPECT_EQ(session.send_request(request), ZQ_SUCCESS);
    registrations.push_back(request);
  }
  return registrations;
}

// Waits up to the test bound for `condition`.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A registration queued behind a large write that the service is slow to read: its descriptor
// waits until every earlier byte is out and then travels with the registration's own frame.
TEST_F(ZqShmApi, DescriptorsStayWithTheirFrameBehindALargeWrite) {
  Gate gate;  // outlives the service that waits on it
  ScriptedService service;
  zq_session* session = service.open();
  ASSERT_NE(session, nullptr);
  service.on(protocol::PROXY_REQ_SONDAR_REGWRITE, [&gate](const FakeRequest&) {
    gate.wait();
    return reply_with(0);
  });
  auto block = pattern(8 << 20, 5);
  const auto bytes = pattern(512, 7);
  Memfd memory(4096, 0, bytes);
  std::promise<Seen> seen;
  service.on(kRegister, registering(&seen, 11));
  zq_endpoint endpoint{1, session, 1, 0, nullptr};
  auto found = get_session_registry().get_session(session);
  ASSERT_NE(found, nullptr);

  auto stall =
      std::async(std::launch::async, [&] { return zq_reg_write(session, &endpoint, 0, 1); });
  ASSERT_TRUE(service.server().wait_for_requests(2, kTestWait));  // validation and the write
  auto bulk = std::async(std::launch::async, [&] {
    void* source = block.data();
    return zq_bulk_write(session, &endpoint, 0, static_cast<uint32_t>(block.size()), &source, 0,
                         nullptr);
  });
  // The large write is on its way (its first bytes wait in the service's socket) before the
  // registration is made: a request already waiting for its answer may not be written yet.
  ASSERT_TRUE(eventually([&] { return service.server().unread_bytes() > 0; }));
  zq_shm_desc* desc = nullptr;
  auto registration = std::async(std::launch::async, [&] {
    return zq_shmfd_register(session, memory.fd(), 512, 0, 0, &desc);
  });
  ASSERT_TRUE(eventually([&] { return found->pending_count() >= 3; }));
  gate.open();
  ASSERT_EQ(registration.get(), ZQ_SUCCESS);
  EXPECT_EQ(stall.get(), ZQ_SUCCESS);
  EXPECT_EQ(bulk.get(), ZQ_SUCCESS);

  const auto requests = service.server().requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[1].header.req_type, protocol::PROXY_REQ_SONDAR_REGWRITE);
  EXPECT_EQ(requests[2].header.req_type, protocol::PROXY_REQ_SONDAR_BLKWRITE);
  EXPECT_EQ(requests[2].payload, block);
  EXPECT_TRUE(requests[2].fds.empty());
  EXPECT_EQ(requests[3].header.req_type, kRegister);
  EXPECT_EQ(requests[3].fds.size(), 1U);
  const Seen s = seen.get_future().get();
  EXPECT_EQ(s.bytes, bytes);
  EXPECT_EQ(desc->buf_id, 11U);
  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
}

// More descriptor frames than the connection has room for while the service is busy: the
// transport waits for room and each descriptor still arrives with its own frame, in order.
TEST_F(ZqShmApi, DescriptorFramesWaitForRoomAndArriveInOrder) {
  Gate gate;
  FakeProxyServer server(Kind::kSocketFile, stalled_by_register_writes(&gate));
  LiveTransporter transporter;
  auto session = open_session(*transporter, server);
  ASSERT_NE(session, nullptr);
  auto stall = make_test_request(protocol::PROXY_REQ_SONDAR_REGWRITE);
  ASSERT_EQ(session->send_request(stall), ZQ_SUCCESS);
  ASSERT_TRUE(server.wait_for_requests(1, kTestWait));
  Memfd memory(4096, 0, pattern(16, 1));
  const std::string text = std::to_string(memory.fd());
  const auto registrations = send_registrations(*session, text, kFrames, uint64_t{1} << 42);
  gate.open();
  for (const auto& request : registrations) {
    ASSERT_EQ(session->wait_for_response(request, 180000), ZQ_SUCCESS);
  }
  EXPECT_EQ(session->wait_for_response(stall, 180000), ZQ_SUCCESS);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), kFrames + 1);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const FakeRequest& r = requests[i + 1];
    ASSERT_EQ(uint64_t{r.header.req_id}, registrations[i]->id());
    ASSERT_EQ(r.fds.size(), 1U) << i;
    protocol::HandleRecord record;
    ASSERT_EQ(protocol::decode(r.payload, &record), ZQ_SUCCESS);
    EXPECT_EQ(record.offset, i);
  }
  session->close();
}

// Registrations from one thread while other threads write plain requests themselves: each
// descriptor arrives with its own frame, no plain frame carries one, and every thread's frames
// arrive in the order it sent them.
TEST_F(ZqShmApi, DescriptorFramesKeepTheirPlaceBetweenDirectWrites) {
  FakeProxyServer server(Kind::kSocketFile, nullptr);
  LiveTransporter transporter;
  auto session = open_session(*transporter, server);
  ASSERT_NE(session, nullptr);
  Memfd memory(4096, 0, pattern(16, 1));
  const std::string text = std::to_string(memory.fd());
  constexpr std::size_t kPlainThreads = 3;
  constexpr std::size_t kEach = 60;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> answered{0};
  const auto wait_all = [&](const std::vector<RequestPtr>& requests) {
    for (const auto& request : requests) {
      answered += session->wait_for_response(request, 180000) == ZQ_SUCCESS ? 1 : 0;
    }
  };
  for (std::size_t t = 0; t < kPlainThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<RequestPtr> sent;
      for (std::size_t i = 0; i < kEach; ++i) {
        auto request = make_test_request(protocol::PROXY_REQ_UTILS_ECHO, 0,
                                         pattern(i % 10 == 0 ? 300 * 1024 : 40, 9));
        request->request_header()->u.echo.msg = (t << 32) | i;
        EXPECT_EQ(session->send_request(request), ZQ_SUCCESS);
        sent.push_back(request);
      }
      wait_all(sent);
    });
  }
  threads.emplace_back([&] { wait_all(send_registrations(*session, text, kEach, 1ULL << 45)); });
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(answered.load(), (kPlainThreads + 1) * kEach);
  std::vector<std::size_t> next(kPlainThreads + 1, 0);
  for (const FakeRequest& r : server.requests()) {
    if (r.header.req_type == kRegister) {
      ASSERT_EQ(r.fds.size(), 1U);
      protocol::HandleRecord record;
      ASSERT_EQ(protocol::decode(r.payload, &record), ZQ_SUCCESS);
      ASSERT_EQ(record.offset, next[kPlainThreads]++);
      continue;
    }
    ASSERT_TRUE(r.fds.empty());
    const uint64_t thread = r.header.u.echo.msg >> 32;
    ASSERT_LT(thread, kPlainThreads);
    ASSERT_EQ(r.header.u.echo.msg & 0xFFFFFFFFU, next[thread]++);
  }
  EXPECT_EQ(next, std::vector<std::size_t>(kPlainThreads + 1, kEach));
  session->close();
}

// A registration whose caller gave up while it waited for room is never sent: the descriptor
// number it names may by then belong to another file.
TEST_F(ZqShmApi, HeldDescriptorFramesNobodyWaitsForAreNotSent) {
  Gate gate;
  FakeProxyServer server(Kind::kSocketFile, stalled_by_register_writes(&gate));
  LiveTransporter transporter;
  auto session = open_session(*transporter, server);
  ASSERT_NE(session, nullptr);
  auto stall = make_test_request(protocol::PROXY_REQ_SONDAR_REGWRITE);
  ASSERT_EQ(session->send_request(stall), ZQ_SUCCESS);
  ASSERT_TRUE(server.wait_for_requests(1, kTestWait));
  Memfd memory(4096, 0, pattern(16, 1));
  const std::string text = std::to_string(memory.fd());
  const auto registrations = send_registrations(*session, text, kFrames, uint64_t{1} << 44);
  // The callers of the second half give up while their frames are still held.
  for (std::size_t i = kFrames / 2; i < kFrames; ++i) {
    session->forget_request(registrations[i], true);
  }
  gate.open();
  for (std::size_t i = 0; i < kFrames / 2; ++i) {
    ASSERT_EQ(session->wait_for_response(registrations[i], 180000), ZQ_SUCCESS);
  }
  EXPECT_EQ(session->wait_for_response(stall, 180000), ZQ_SUCCESS);
  // A request after them all: once it is answered, everything sent before it has arrived.
  auto last = make_test_request(protocol::PROXY_REQ_SONDAR_REGREAD);
  ASSERT_EQ(session->send_request(last), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(last, 180000), ZQ_SUCCESS);
  const auto requests = server.requests();
  EXPECT_LT(requests.size(), kFrames + 2);
  EXPECT_EQ(requests.back().header.req_type, protocol::PROXY_REQ_SONDAR_REGREAD);
  EXPECT_NE(uint64_t{requests[requests.size() - 2].header.req_id}, registrations.back()->id());
  session->close();
}

// A descriptor that cannot be passed fails its own request alone; the connection goes on.
TEST_F(ZqShmApi, ADescriptorThatCannotBePassedFailsOnlyItsRequest) {
  FakeProxyServer server(Kind::kSocketFile, nullptr);
  LiveTransporter transporter;
  auto session = open_session(*transporter, server);
  ASSERT_NE(session, nullptr);
  std::vector<char> text(20, '\0');
  std::snprintf(text.data(), text.size(), "%d", 1000000);  // not an open descriptor
  auto payload =
      std::make_shared<OxaSfdPayload>(std::make_shared<std::vector<char*>>(1, text.data()),
                                      std::make_shared<std::vector<uint64_t>>(1, 0),
                                      std::make_shared<std::vector<uint64_t>>(1, 16));
  auto registration = Request::make((uint64_t{1} << 43) + 1, kRegister, payload, 16);
  registration->request_header()->handle_count = 1;
  ASSERT_EQ(session->send_request(registration), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(registration, 180000), ZQ_CONNECTION_ERROR);
  auto next = make_test_request(protocol::PROXY_REQ_SONDAR_REGREAD);
  ASSERT_EQ(session->send_request(next), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(next, 180000), ZQ_SUCCESS);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header.req_type, protocol::PROXY_REQ_SONDAR_REGREAD);
  session->close();
}

// The transport itself never lets a descriptor-carrying request onto a TCP connection, and the
// stream stays in step for the requests after it.
TEST_F(ZqShmApi, TcpConnectionsRefuseDescriptorFramesAlone) {
  FakeProxyServer server(Kind::kTcp, nullptr);
  LiveTransporter transporter;
  auto session = open_session(*transporter, server);
  ASSERT_NE(session, nullptr);
  Memfd memory(4096, 0, pattern(16, 1));
  auto text = std::make_shared<std::vector<char>>(20, '\0');
  std::snprintf(text->data(), text->size(), "%d", memory.fd());
  auto payload =
      std::make_shared<OxaSfdPayload>(std::make_shared<std::vector<char*>>(1, text->data()),
                                      std::make_shared<std::vector<uint64_t>>(1, 0),
                                      std::make_shared<std::vector<uint64_t>>(1, 16));
  auto registration = Request::make(1ULL << 41, kRegister, payload, 16);
  registration->request_header()->handle_count = 1;
  ASSERT_EQ(session->send_request(registration), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(registration, 180000), ZQ_CONNECTION_ERROR);
  auto echo = make_test_request(protocol::PROXY_REQ_SONDAR_REGREAD);
  ASSERT_EQ(session->send_request(echo), ZQ_SUCCESS);
  EXPECT_EQ(session->wait_for_response(echo, 180000), ZQ_SUCCESS);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header.req_type, protocol::PROXY_REQ_SONDAR_REGREAD);
  session->close();
}

}  // namespace
}  // namespace vlt::zeu::client_lib
