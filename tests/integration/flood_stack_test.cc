// Hostile clients against the whole service: a raw client that sends inferences far faster than
// they are answered holds no more than one connection's bound while another client infers through
// the library; connections that send the first byte of a frame with descriptors and never its
// rest are closed after the frame time, and their descriptors given back; a frame waiting for the
// unfinished frames' room over TCP goes on once the room is freed; one user at every bound of a
// user at once leaves another user served; a user announcing frames again and again cannot keep
// another user's large frame out of the room.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_trans_receiver.h"
#include "testing/process_descriptors.h"
#include "tests/integration/cleanup_wait.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using proxy::transporter::kMaxFrameDescriptors;
using proxy::transporter::kMaxTakenRequests;
using proxy::transporter::kWriteHighWater;
using proxy::transporter::testing::eventually;
using proxy::transporter::testing::open_fd_count;
using proxy::transporter::testing::TestSocket;
using namespace std::chrono_literals;

constexpr int kWaitMs = 30000;
constexpr uint64_t kFloodLoadId = 1000000;

class FloodStackTest : public VisionModelTest {
 protected:
  static zq_model_t* load(zq_session* session, const SimVisionModel& model) {
    zq_model_t* loaded = nullptr;
    EXPECT_EQ(zq_model_load_from_file(session, all_endpoints(session), model.path.c_str(),
                                      "flood", 0, &loaded),
              ZQ_SUCCESS);
    return loaded;
  }
  // One inference of `model` through the library with the input of `seed`: answered 0, with the
  // chip's reference.
  static void expect_inference(zq_session* session, zq_endpoint* endpoints, zq_model_t* loaded,
                               const SimVisionModel& model, uint8_t seed) {
    VisionTensors tensors(model, seed);
    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_sync(session, endpoints, loaded, tensors.inputs.data(),
                            tensors.output_buffers.data(), kWaitMs, 0, &request),
              ZQ_SUCCESS);
    EXPECT_TRUE(vision_outputs_match(model, tensors));
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
  // A plain inference frame on the model, with `input` as its payload.
  static std::vector<uint8_t> inference_frame(uint64_t id, const SimVisionModel& model,
                                              const std::vector<uint8_t>& input) {
    protocol::proxy_req req = protocol::make_request(id, protocol::PROXY_REQ_INFER, input.size());
    req.u.infer.ep_id = 1;
    req.u.infer.model_id = static_cast<uint32_t>(model.crc);
    std::vector<uint8_t> bytes(sizeof req + input.size());
    std::memcpy(bytes.data(), &req, sizeof req);
    std::memcpy(bytes.data() + sizeof req, input.data(), input.size());
    return bytes;
  }
};

// Loads `model` over the raw connection `socket` (request id kFloodLoadId).
void raw_load(TestSocket& socket, const SimVisionModel& model) {
  std::ifstream file(model.path, std::ios::binary);
  const std::vector<uint8_t> blob((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  protocol::proxy_req req =
      protocol::make_request(kFloodLoadId, protocol::PROXY_REQ_MODEL_LOAD, blob.size());
  req.u.model_load.ep_id = 1;
  std::vector<uint8_t> bytes(sizeof req);
  std::memcpy(bytes.data(), &req, sizeof req);
  bytes.insert(bytes.end(), blob.begin(), blob.end());
  ASSERT_TRUE(socket.write_all(bytes));
  const auto reply = socket.read_reply(std::chrono::milliseconds(kWaitMs));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->first.status, ZQ_SUCCESS);
}

// Joins a thread writing to the socket `fd` however its test leaves (unless the test joined it):
// the socket's shutdown ends a write the service does not take.
struct JoinedWriter {
  std::thread& thread;
  int fd;
  ~JoinedWriter() {
    if (thread.joinable()) {
      ::shutdown(fd, SHUT_RDWR);
      thread.join();
    }
  }
};

// A raw client writes 4 KiB inferences back to back and reads no answer until the other client
// is done: the service takes at most the request bound of it, the other client's inferences are
// answered with the chip's reference, and every one of the flood's answers comes once it reads.
TEST_F(FloodStackTest, AFloodingClientHoldsAtMostItsBoundWhileAnotherClientInfers) {
  const SimVisionModel model = write_vision_model(dir_, 0x5900, kEchoKind, {4096}, {4096});
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::WARNING;  // thousands of requests
  ServiceStack stack(options);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_model_t* loaded = load(session, model);
  ASSERT_NE(loaded, nullptr);
  zq_endpoint* endpoints = all_endpoints(session);

  // The flooder loads the model itself: inferences run on the devices their own client loaded.
  auto flooder = TestSocket::connect_unix(stack.socket_path());
  ASSERT_TRUE(flooder.valid());
  raw_load(flooder, model);
  stack.service().holdings().reset_peaks();
  constexpr uint64_t kFlood = 2000;
  std::thread writer([&] {
    const auto input = vision_input_bytes(model.input_size, 5);
    for (uint64_t i = 0; i < kFlood; ++i) {
      if (!flooder.write_all(inference_frame(i, model, input))) {
        return;  // the test fails on the answers below
      }
    }
  });
  const JoinedWriter joined{writer, flooder.fd()};
  // The flooder has filled its share before the other client asks.
  ASSERT_TRUE(eventually(
      [&] { return stack.service().holdings().peaks().requests >= kMaxTakenRequests; }, 30s));
  for (uint8_t seed = 0; seed < 5; ++seed) {
    SCOPED_TRACE(static_cast<int>(seed));
    ASSERT_NO_FATAL_FAILURE(expect_inference(session, endpoints, loaded, model, seed));
  }
  for (uint64_t i = 0; i < kFlood; ++i) {
    const auto reply = flooder.read_reply(std::chrono::milliseconds(kWaitMs));
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(reply->first.resp_id, i);
    ASSERT_EQ(reply->first.status, ZQ_SUCCESS) << i;
  }
  writer.join();
  const auto peaks = stack.service().holdings().peaks();
  EXPECT_EQ(peaks.requests, kMaxTakenRequests);
  // Below the byte bound: what was read of the requests and the answers not yet written.
  EXPECT_LE(peaks.bytes, kWriteHighWater);
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
}

// Four connections each send one byte of a frame with the most descriptors a frame may bring and
// nothing more: after the frame time each is closed and every descriptor is given back; sessions
// open meanwhile and after.
TEST_F(FloodStackTest, HalfSentFramesAreClosedAfterTheFrameTimeAndGiveTheirDescriptorsBack) {
  const concurrent::ScopedWaitScale quick(0.01);  // the shortest frame time
  ServiceStack stack(1);
  // What a session leaves open in the client library (its loop) counts as idle.
  stack.close_session(stack.open_session());
  ASSERT_TRUE(eventually([&] { return stack.service().manager().client_count() == 0; }, 30s));
  const std::size_t idle = open_fd_count();
  const int memory = ::memfd_create("flood", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  const std::vector<int> fds(kMaxFrameDescriptors, memory);
  std::vector<TestSocket> half_sent;
  for (int i = 0; i < 4; ++i) {
    half_sent.push_back(TestSocket::connect_unix(stack.socket_path()));
    const auto bytes = proxy::transporter::testing::registration_frame(1, 0, 4096);
    ASSERT_TRUE(half_sent.back().write_with_fds({bytes.front()}, fds));
  }
  // Each holds its descriptors for a while: the service goes on serving.
  ASSERT_TRUE(eventually([&] { return stack.service().holdings().total().frame_descriptors > 0; }));
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  for (auto& socket : half_sent) {
    EXPECT_TRUE(socket.wait_closed(30s));
  }
  EXPECT_TRUE(eventually([&] { return stack.service().holdings().total().frame_descriptors == 0; }));
  ::close(memory);
  half_sent.clear();
  stack.close_session(session);
  EXPECT_TRUE(eventually([&] { return open_fd_count() <= idle; }, 30s))
      << open_fd_count() << " open, " << idle << " before";
  EXPECT_NE(stack.log().contents().find("but not its rest in time"), std::string::npos);
  EXPECT_NE(stack.open_session(), nullptr);
}

// Many connections each stopping its frame after a byte are closed at their frame time, and
// their line goes through the repeated-line rule: at most one a second, whatever the count.
TEST_F(FloodStackTest, StalledFramesOfManyConnectionsWriteTheirLineAtMostOnceASecond) {
  const concurrent::ScopedWaitScale quick(0.01);  // the shortest frame time
  constexpr int kConnections = 32;
  ServiceStack stack(1);
  const auto frame = proxy::transporter::testing::registration_frame(1, 0, 4096);
  std::vector<TestSocket> stalled;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    stalled.push_back(TestSocket::connect_unix(stack.socket_path()));
    ASSERT_TRUE(stalled.back().valid()) << i;
    ASSERT_TRUE(stalled.back().write_all({frame.front()})) << i;
  }
  for (auto& socket : stalled) {
    EXPECT_TRUE(socket.wait_closed(30s));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  const auto log = logger::testing::split_lines(stack.log().contents());
  const auto lines =
      static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const auto& line) {
        // Those not written at their own level are written at debug, which the stack's log keeps.
        return line.starts_with("[W") && line.find("but not its rest in time") != std::string::npos;
      }));
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds)) << stack.log().contents();
}

// An echo frame (type 150) with `size` payload bytes of a pattern of its own.
std::vector<uint8_t> echo_frame(uint64_t id, std::size_t size) {
  std::vector<uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<uint8_t>(i * 13 + id);
  }
  return proxy::transporter::testing::frame(protocol::PROXY_REQ_UTILS_ECHO, id, payload);
}

// The echo of `frame` on `socket`: its id and its payload.
void expect_echo(TestSocket& socket, const std::vector<uint8_t>& frame) {
  const auto reply = socket.read_reply(std::chrono::milliseconds(kWaitMs));
  ASSERT_TRUE(reply.has_value());
  protocol::proxy_req req{};
  std::memcpy(&req, frame.data(), sizeof req);
  EXPECT_EQ(reply->first.resp_id, req.req_id);
  EXPECT_EQ(reply->first.status, ZQ_SUCCESS);
  EXPECT_TRUE(std::equal(reply->second.begin(), reply->second.end(), frame.begin() + sizeof req,
                         frame.end()) &&
              reply->second.size() == frame.size() - sizeof req);
}

// Over TCP, where libuv asks for each read's buffer, a frame that may not enter the frames' room
// waits as over the socket file: one connection's frame, half sent, holds its user's part and
// most of the shared room, a second connection's frame waits; a small echo on a third is answered
// meanwhile; when the first frame's rest comes, both frames are answered whole.
TEST_F(FloodStackTest, AFrameWaitingForRoomOverTcpGoesOnWhenTheRoomIsFreed) {
  StackOptions options;
  options.configure = [](conf_mgmnt::proxy::Proxy& config) {
    config.transporter.max_unfinished_bytes = uint64_t{8} << 20;  // frames of 4 MiB at most
  };
  const concurrent::ScopedWaitScale slow(3.0);  // frame times of 30 s: the frame waits its room
  ServiceStack stack(options);
  auto& holdings = stack.service().holdings();
  ASSERT_EQ(holdings.budgets().frame_size, uint64_t{4} << 20);
  constexpr std::size_t kFrame = std::size_t{3} << 20;

  TestSocket first = TestSocket::connect_tcp(stack.port());
  TestSocket second = TestSocket::connect_tcp(stack.port());
  ASSERT_TRUE(first.valid() && second.valid());
  const auto first_frame = echo_frame(1, kFrame);
  const std::size_t first_part = sizeof(protocol::proxy_req) + kFrame - (std::size_t{1} << 19);
  ASSERT_TRUE(first.write_all(first_frame.data(), first_part));
  ASSERT_TRUE(eventually([&] { return holdings.total().frame_bytes == kFrame; }, 30s));
  const auto second_frame = echo_frame(2, kFrame);
  std::thread writer([&] { (void)second.write_all(second_frame); });
  const JoinedWriter joined{writer, second.fd()};
  // The first frame holds its whole size in the room; the second, which needs more of the shared
  // room than is left, holds its first bytes and waits (its bytes beyond them come).
  ASSERT_TRUE(eventually(
      [&] { return stack.log().contents().find("waits its turn") != std::string::npos; }, 30s));
  const uint64_t held = kFrame + proxy::transporter::kAlwaysGrantedFrameBytes;
  EXPECT_EQ(holdings.total().frame_bytes, held);
  EXPECT_EQ(holdings.total().frame_room, kFrame);

  TestSocket third = TestSocket::connect_tcp(stack.port());
  ASSERT_TRUE(third.valid());
  const auto small = echo_frame(3, 4096);
  ASSERT_TRUE(third.write_all(small));
  expect_echo(third, small);
  EXPECT_EQ(holdings.total().frame_bytes, held) << "the waiting frame went on without room";

  ASSERT_TRUE(first.write_all(first_frame.data() + first_part, first_frame.size() - first_part));
  expect_echo(first, first_frame);
  expect_echo(second, second_frame);
  EXPECT_TRUE(eventually([&] { return holdings.total().frame_bytes == 0; }));
  zq_session* session = stack.open_tcp_session();
  EXPECT_NE(session, nullptr);
  stack.close_session(session);
}

}  // namespace
}  // namespace vlt::zeu::integration

namespace vlt::zeu::integration {
namespace {

using proxy::transporter::testing::Service;

constexpr uid_t kNobody = 65534;

// A child process that drops to user nobody and holds `count` loopback TCP connections to `port`
// open until end() (or the object's end) kills it. Between its fork and its end the child makes
// raw system calls only: this process has other threads, whose locks (the C library's, a
// sanitizer's) may be held at the fork.
class NobodysConnections {
 public:
  NobodysConnections(uint16_t port, uint32_t count) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The service's descriptors are not the child's to hold open.
      const int out = ready[1];
      (void)::syscall(SYS_close_range, 3, out - 1, 0);
      (void)::syscall(SYS_close_range, out + 1, ~0U, 0);
      uint32_t made = 0;
      if (::syscall(SYS_setgroups, 0, nullptr) == 0 &&
          ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) == 0 &&
          ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) == 0) {
        for (; made < count; ++made) {
          const long fd = ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
          if (fd < 0 || ::syscall(SYS_connect, fd, &addr, sizeof addr) != 0) {
            break;
          }
        }
      }
      (void)::syscall(SYS_write, out, &made, sizeof made);
      for (;;) {
        (void)::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);  // until killed
      }
    }
    ::close(ready[1]);
    if (pid_ > 0) {
      pollfd wait{ready[0], POLLIN, 0};
      if (::poll(&wait, 1, 30000) == 1 && ::read(ready[0], &made_, sizeof made_) != sizeof made_) {
        made_ = 0;
      }
    }
    ::close(ready[0]);
  }
  ~NobodysConnections() { end(); }
  NobodysConnections(const NobodysConnections&) = delete;
  NobodysConnections& operator=(const NobodysConnections&) = delete;

  // The connections the child made (0 when it did not say in time).
  [[nodiscard]] uint32_t made() const { return made_; }
  // Kills the child: its connections close.
  void end() {
    if (pid_ > 0) {
      (void)::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  uint32_t made_ = 0;
};

// Another local user (nobody, in a process of its own) holds as many loopback TCP connections
// open as one user may: this user's TCP session still opens and infers, as over TCP from this
// host users are told apart by uid, and that user's next connection is refused over TCP and over
// the socket file alike (one uid is one user whichever transport it uses).
TEST_F(FloodStackTest, AnotherLocalUsersTcpConnectionsLeaveThisUsersTcpSessionServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as a second user needs root";
  }
  const SimVisionModel model = write_vision_model(dir_, 0x5A02, kEchoKind, {4096}, {4096});
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::WARNING;
  ServiceStack stack(options);
  const uint32_t bound = static_cast<uint32_t>(stack.service().holdings().budgets().user_connections);
  ASSERT_EQ(bound, conf_mgmnt::proxy::kDefaultMaxConnectionsPerUser);
  NobodysConnections nobody(stack.port(), bound);
  struct End {
    ServiceStack& stack;
    NobodysConnections& nobody;
    ~End() {
      nobody.end();
      // Their clients' clean-up ends before the stack's end, which waits for fewer clients.
      EXPECT_TRUE(
          eventually([&] { return stack.service().manager().client_count() <= 1; }, 30s));
      EXPECT_TRUE(release_cleanup_tasks(Service::kClientIdBound, 30s));
    }
  } end{stack, nobody};
  ASSERT_EQ(nobody.made(), bound);
  ASSERT_TRUE(eventually(
      [&] { return stack.service().holdings().total().connections == bound; }, 30s));

  zq_session* session = stack.open_tcp_session();
  ASSERT_NE(session, nullptr) << "another local user's TCP connections closed this user's";
  zq_model_t* loaded = load(session, model);
  ASSERT_NE(loaded, nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_inference(session, all_endpoints(session), loaded, model, 3));
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
  stack.close_session(session);

  EXPECT_EQ(stack.service().holdings().user("uid " + std::to_string(kNobody)).connections, bound);
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "over TCP" : "over the socket file");
    auto refused = connect_as(kNobody, stack, tcp);
    ASSERT_TRUE(refused.valid());
    EXPECT_TRUE(refused.wait_closed(10s));
  }
}

// One user (uid nobody) at every bound at once, over the socket file and then over TCP: as many
// connections as a user may have (the next is closed at once), unfinished frames holding its
// share of bytes (the last of them waiting for room), and connections flooding 1 MiB inferences
// without reading their answers (its requests and bytes); over the socket file also as much
// registered memory (the next registration is refused) and unfinished frames holding its share of
// descriptors, which pass over the socket file only. Meanwhile another user (this process's)
// opens sessions over the socket file and TCP, registers memory, infers on passed memory and on
// its own, and the first user holds no more than its bounds.
TEST_F(FloodStackTest, OneUserAtEveryBoundLeavesAnotherUserServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as a second user needs root";
  }
  const std::string attacker = "uid " + std::to_string(kNobody);
  const SimVisionModel flood_model =
      write_vision_model(dir_, 0x5A00, kEchoKind, {1 << 20}, {1 << 20});
  const SimVisionModel model = write_vision_model(dir_, 0x5A01, kEchoKind, {4096}, {4096});
  // Budgets follow the descriptor limit at the transport's start: 512 registrations a user, an
  // unfinished frames' pool of 1,024 descriptors (256 a user).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(saved.rlim_max, 4096u);
  rlimit lowered = saved;
  lowered.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  constexpr std::size_t kConnections = 16;
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::WARNING;
  options.configure = [](conf_mgmnt::proxy::Proxy& config) {
    config.transporter.max_connections_per_user = kConnections;
    config.transporter.max_unfinished_bytes = uint64_t{64} << 20;  // 32 MiB a user
  };

  const auto attack = [&](bool tcp) {
    ServiceStack stack(options);
    // Frames' times of 60 s: the half-sent frames below outlast the other user's work. (The
    // stack's own waits at its end are not scaled: it ends after this.)
    const concurrent::ScopedWaitScale slow(6.0);
    auto& holdings = stack.service().holdings();
    const auto budgets = holdings.budgets();
    ASSERT_EQ(budgets.user_registered_descriptors, 512u);

    std::vector<TestSocket> sockets;
    std::vector<std::thread> writers;
    struct Stop {
      std::vector<TestSocket>& sockets;
      std::vector<std::thread>& writers;
      ~Stop() {
        for (auto& socket : sockets) {
          ::shutdown(socket.fd(), SHUT_RDWR);  // ends the writers
        }
        for (auto& writer : writers) {
          writer.join();
        }
      }
    } stop{sockets, writers};
    const auto connect = [&](bool over_tcp) {
      sockets.push_back(connect_as(kNobody, stack, over_tcp));
      EXPECT_TRUE(sockets.back().valid());
      return &sockets.back();
    };
    sockets.reserve(kConnections + 1);

    const int memory = fakes::sealed_memory_file("attacker", 4096);
    ASSERT_GE(memory, 0);
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_memory{memory};
    if (!tcp) {
      // Registered memory: 4 connections of 128, then a fifth connection's registration is
      // refused.
      uint64_t id = 1;
      for (int c = 0; c < 5; ++c) {
        TestSocket* socket = connect(false);
        for (int r = 0; r < (c < 4 ? 128 : 1); ++r, ++id) {
          ASSERT_TRUE(socket->write_with_fds(
              proxy::transporter::testing::registration_frame(id, 0, 4096), {memory}));
          const auto reply = socket->read_reply(std::chrono::milliseconds(kWaitMs));
          ASSERT_TRUE(reply.has_value());
          ASSERT_EQ(reply->first.status, c < 4 ? ZQ_SUCCESS : ZQ_SHMBUF_NOT_PERMITTED)
              << c << " " << r;
        }
      }
      EXPECT_EQ(holdings.user(attacker).registered, 512u);
    }
    // Requests and bytes: six connections write 1 MiB inferences and read no answer (before the
    // frames below take the user's share of frames' bytes, which these frames need too).
    for (int c = 0; c < 6; ++c) {
      TestSocket* socket = connect(tcp);
      raw_load(*socket, flood_model);
      writers.emplace_back([socket, &flood_model] {
        const auto input = vision_input_bytes(flood_model.input_size, 9);
        for (uint64_t i = 0;; ++i) {
          if (!socket->write_all(inference_frame(i, flood_model, input))) {
            return;  // shut down at the end
          }
        }
      });
    }
    ASSERT_TRUE(eventually(
        [&] { return holdings.user(attacker).bytes >= budgets.user_bytes / 2; }, 60s));
    if (!tcp) {
      // Unfinished frames' descriptors: two connections each send a byte and 253 descriptors.
      const std::vector<int> fds(kMaxFrameDescriptors, memory);
      for (int c = 0; c < 2; ++c) {
        const auto bytes = proxy::transporter::testing::registration_frame(1, 0, 4096);
        ASSERT_TRUE(connect(false)->write_with_fds({bytes.front()}, fds));
      }
      ASSERT_TRUE(eventually([&] {
        return holdings.user(attacker).frame_descriptors == budgets.user_frame_descriptors;
      }));
    }
    // Unfinished frames' bytes: three connections each send 12 MiB of a 24 MiB frame, which
    // take the user's part and the shared room beyond it.
    for (int c = 0; c < 3; ++c) {
      TestSocket* socket = connect(tcp);
      writers.emplace_back([socket] {
        protocol::proxy_req req =
            protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, uint64_t{24} << 20);
        std::vector<uint8_t> bytes(sizeof req + (std::size_t{12} << 20), 1);
        std::memcpy(bytes.data(), &req, sizeof req);
        (void)socket->write_all(bytes);
      });
    }
    ASSERT_TRUE(eventually(
        [&] {
          return holdings.user(attacker).frame_room >= (uint64_t{24} << 20);
        },
        30s));
    // Connections: the rest of the user's bound idle, then the next one is closed at once, and
    // the service says why.
    while (sockets.size() < kConnections) {
      connect(tcp);
    }
    TestSocket* refused = connect(tcp);
    EXPECT_TRUE(refused->wait_closed(30s));
    EXPECT_TRUE(eventually([&] {
      return stack.log().contents().find("as many as one user may") != std::string::npos;
    }));

    // The other user meanwhile.
    proxy::transporter::Held most;
    const auto look = [&] {
      const proxy::transporter::Held now = holdings.user(attacker);
      most.requests = std::max(most.requests, now.requests);
      most.bytes = std::max(most.bytes, now.bytes);
      most.frame_bytes = std::max(most.frame_bytes, now.frame_bytes);
      most.frame_room = std::max(most.frame_room, now.frame_room);
      most.frame_descriptors = std::max(most.frame_descriptors, now.frame_descriptors);
      most.connections = std::max(most.connections, now.connections);
    };
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_session* tcp_session = stack.open_tcp_session();
    ASSERT_NE(tcp_session, nullptr);
    look();
    {
      const int own = fakes::sealed_memory_file("other", 4096);
      ASSERT_GE(own, 0);
      zq_shm_desc* desc = nullptr;
      EXPECT_EQ(zq_shmfd_register(session, own, 4096, 0, 0, &desc), ZQ_SUCCESS);
      if (desc != nullptr) {
        EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
      }
      ::close(own);
    }
    look();
    for (zq_session* s : {session, tcp_session}) {
      zq_model_t* loaded = load(s, model);
      ASSERT_NE(loaded, nullptr);
      for (uint8_t seed = 0; seed < 5; ++seed) {
        SCOPED_TRACE(static_cast<int>(seed));
        ASSERT_NO_FATAL_FAILURE(expect_inference(s, all_endpoints(s), loaded, model, seed));
        look();
      }
      if (s == session) {
        // On passed memory (kind 2): its descriptors pass while the first user's frames hold
        // theirs.
        const int in = fakes::sealed_memory_file("other_in", 4096);
        const int out = fakes::sealed_memory_file("other_out", 4096);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        std::string in_text = std::to_string(::dup(in));  // zq_infer_free closes the input's
        std::string out_text = std::to_string(out);
        zq_tensor_buffer inputs[] = {{in_text.data(), 0, model.input_size, 2}};
        zq_tensor_buffer outputs[] = {{out_text.data(), 0, model.output_sizes[0], 2}};
        zq_infer_request* request = nullptr;
        EXPECT_EQ(zq_infer_sync(s, all_endpoints(s), loaded, inputs, outputs, kWaitMs, 0, &request),
                  ZQ_SUCCESS);
        if (request != nullptr) {
          EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
        }
        ::close(in);
        ::close(out);
      }
      EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
    }
    look();
    EXPECT_LE(most.connections, kConnections);
    EXPECT_LE(most.requests, budgets.user_requests + kMaxTakenRequests);
    // A connection's last request may take it past the bound by one request and its answer.
    EXPECT_LE(most.bytes, budgets.user_bytes + (uint64_t{2} << 20) * kConnections);
    EXPECT_LE(most.frame_room, budgets.user_frame_bytes + budgets.shared_frame_bytes);
    EXPECT_LE(most.frame_bytes, most.frame_room + kConnections * (64u << 10));
    EXPECT_LE(most.frame_descriptors, budgets.user_frame_descriptors);
    stack.close_session(session);
    stack.close_session(tcp_session);
  };
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "the first user over TCP" : "the first user over the socket file");
    attack(tcp);
    if (HasFatalFailure()) {
      return;
    }
  }
}


// Three other local users each announce a frame of the largest size and send 65 KiB of it, two
// over loopback TCP and one over the socket file, and hold it: one is let into the room (its
// user's part and the shared room), the others wait before they hold any, and none costs another
// user its part: this user's 1 MiB echo over the socket file and 16 MiB echo over TCP, and a
// fourth user's 1 MiB echo, are read and answered at once.
TEST_F(FloodStackTest, FramesAnnouncedButNotSentLeaveOtherUsersTheirRoom) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as other users needs root";
  }
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::WARNING;
  ServiceStack stack(options);
  auto& holdings = stack.service().holdings();
  const uint64_t share = holdings.budgets().frame_size;
  ASSERT_EQ(share, holdings.budgets().user_frame_bytes + holdings.budgets().shared_frame_bytes);

  constexpr std::size_t kSent = std::size_t{65} << 10;
  protocol::proxy_req req = protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, share);
  std::vector<uint8_t> announced(sizeof req + kSent, 7);
  std::memcpy(announced.data(), &req, sizeof req);
  std::vector<TestSocket> others;
  const struct Other {
    uid_t uid;
    bool tcp;
  } kOthers[] = {{kNobody, true}, {kNobody - 1, true}, {kNobody - 2, false}};
  for (const Other& other : kOthers) {
    others.push_back(connect_as(other.uid, stack, other.tcp));
    ASSERT_TRUE(others.back().valid());
    ASSERT_TRUE(others.back().write_all(announced));
  }
  for (const Other& other : kOthers) {
    ASSERT_TRUE(eventually([&] {
      return holdings.user("uid " + std::to_string(other.uid)).frame_bytes >=
             proxy::transporter::kAlwaysGrantedFrameBytes;
    }));
  }
  // One holds its whole size in the room, the others wait with their first bytes.
  EXPECT_TRUE(eventually([&] { return holdings.total().frame_room == share; }));
  EXPECT_EQ(holdings.total().frames, 1u);
  EXPECT_LE(holdings.total().frame_bytes,
            2 * proxy::transporter::kAlwaysGrantedFrameBytes + proxy::transporter::kFramePiece);

  TestSocket local = TestSocket::connect_unix(stack.socket_path());
  TestSocket tcp = TestSocket::connect_tcp(stack.port());
  ASSERT_TRUE(local.valid() && tcp.valid());
  const auto small = echo_frame(1, std::size_t{1} << 20);
  const auto large = echo_frame(2, std::size_t{16} << 20);
  ASSERT_TRUE(local.write_all(small));
  expect_echo(local, small);
  std::thread writer([&] { (void)tcp.write_all(large); });
  const JoinedWriter joined{writer, tcp.fd()};
  expect_echo(tcp, large);
  TestSocket fourth = connect_as(kNobody - 3, stack, true);
  ASSERT_TRUE(fourth.valid());
  ASSERT_TRUE(fourth.write_all(small));
  expect_echo(fourth, small);
  for (auto& other : others) {
    EXPECT_FALSE(other.wait_closed(0ms)) << "an announced frame was closed before its time";
  }
}

// Writes `bytes` to `socket` at `bytes_per_second` until `hurry` is set, then the rest at once;
// false when a write failed. 
bool write_at_until(TestSocket& socket, const std::vector<uint8_t>& bytes,
                    double bytes_per_second, const std::atomic<bool>& hurry) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < bytes.size();) {
    const std::size_t n = hurry ? bytes.size() - sent : std::min(kPiece, bytes.size() - sent);
    if (!socket.write_all(bytes.data() + sent, n)) {
      return false;
    }
    sent += n;
    const auto next = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(sent) /
                                                                bytes_per_second));
    while (!hurry && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          10ms, next - std::chrono::steady_clock::now()));
    }
  }
  return true;
}

// Writes `bytes` to `socket` at `bytes_per_second`, 64 KiB at a time on the sender's own rhythm
// (a link that brings no more); false when a write failed.
bool write_at(TestSocket& socket, const std::vector<uint8_t>& bytes, double bytes_per_second) {
  const std::atomic<bool> never{false};
  return write_at_until(socket, bytes, bytes_per_second, never);
}

// Honest slow senders over TCP: a 16 MiB echo at 1 MB/s and a 64 MiB echo at 3 MB/s, each longer
// than a frame time, come whole and are answered, while a frame announcing 16 MiB that stalls
// after 1 MiB is closed within 60 s. Every time and rate at half (frame times of 5 s, a floor of
// 128 KiB/s): the senders at twice the rates (8.4 s and 11.2 s); a frame's time fixed by its size
// (5 s and 1 s per 8 MiB) would have closed the first after 7 s.
TEST_F(FloodStackTest, SlowSteadyFramesAreReadWholeWhileAStalledFrameIsClosed) {
  constexpr double kScale = 0.5;
  const concurrent::ScopedWaitScale half(kScale);
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::WARNING;
  ServiceStack stack(options);
  TestSocket stalled = TestSocket::connect_tcp(stack.port());
  ASSERT_TRUE(stalled.valid());
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto announced = echo_frame(3, 16 * kMiB);
  const struct Echo {
    uint64_t id;
    std::size_t size;
    double bytes_per_second;
  } kEchoes[] = {{1, 16 * kMiB, 1e6 / kScale}, {2, 64 * kMiB, 3e6 / kScale}};
  // Every frame is made before the stalled frame's time starts: making 80 MiB of them takes
  // seconds of this thread under a sanitizer, tens of seconds on a loaded machine, time in which
  // the stalled frame's close would go unseen.
  std::vector<TestSocket> sockets;
  std::vector<std::vector<uint8_t>> frames;
  for (const Echo& echo : kEchoes) {
    sockets.push_back(TestSocket::connect_tcp(stack.port()));
    ASSERT_TRUE(sockets.back().valid());
    frames.push_back(echo_frame(echo.id, echo.size));
  }
  const auto stalled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.write_all(announced.data(), sizeof(protocol::proxy_req) + kMiB));

  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < std::size(kEchoes); ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(write_at(sockets[i], frames[i], kEchoes[i].bytes_per_second))
          << "echo " << kEchoes[i].id << " was closed while it came";
    });
  }
  const JoinedWriter joined_first{writers[0], sockets[0].fd()};
  const JoinedWriter joined_second{writers[1], sockets[1].fd()};
  constexpr auto kStalledWithin = std::chrono::milliseconds(static_cast<int64_t>(60000 * kScale));
  EXPECT_TRUE(stalled.wait_closed(kStalledWithin)) << "the stalled frame was not closed";
  const auto seconds_since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled_at).count();
  };
  std::cout << "[ frames  ] the stalled frame closed after " << seconds_since() << " s"
            << std::endl;
  EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, kStalledWithin);
  for (std::size_t i = 0; i < std::size(kEchoes); ++i) {
    SCOPED_TRACE("echo " + std::to_string(kEchoes[i].id));
    expect_echo(sockets[i], frames[i]);
    std::cout << "[ frames  ] echo " << kEchoes[i].id << " answered after " << seconds_since()
              << " s" << std::endl;
  }
  EXPECT_NE(stack.log().contents().find("but not its rest in time"), std::string::npos);
}

// Three other local users each keep connections sending frames a little above the floor over
// loopback TCP, together half as much again as the room: those let in come at their senders' pace
// while the rest wait to enter, and none is closed by its time. This user's 1 MiB echo over the
// socket file and 2 MiB echo over TCP, and a fourth user's 1 MiB echo, sent once the others'
// frames hold all of the room they may, wait for none of them to end: the others' last bytes are
// sent only once all are answered (or once their frames' time would run out, on a machine too
// busy to answer within it). Times and rates at a quarter (frame times of 2.5 s, a floor of
// 256 KiB/s), the room at a 32nd (32 MiB: parts of 2 MiB, 14 MiB shared), the users' frames at a
// quarter of their 4 MiB and the echoes at an eighth of 16 MiB (a part).
TEST_F(FloodStackTest, UsersSlowFramesFillingTheRoomAreAllReadWholeAndAnotherUserIsServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as other users needs root";
  }
  constexpr double kScale = 0.25;
  const concurrent::ScopedWaitScale quarter(kScale);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kRoom = 32 * kMiB;
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::WARNING;
  options.configure = [](conf_mgmnt::proxy::Proxy& config) {
    config.transporter.max_unfinished_bytes = kRoom;
  };
  ServiceStack stack(options);
  auto& holdings = stack.service().holdings();
  constexpr std::size_t kFrame = kMiB;
  constexpr std::size_t kEach = 16;
  const double rate =
      70.0 / 64 * static_cast<double>(proxy::transporter::kFrameFloorBytesPerSecond) / kScale;
  const uid_t kUsers[] = {kNobody, kNobody - 1, kNobody - 2};
  std::vector<TestSocket> sockets;
  std::vector<std::vector<uint8_t>> frames;
  for (const uid_t uid : kUsers) {
    for (std::size_t i = 0; i < kEach; ++i) {
      sockets.push_back(connect_as(uid, stack, true));
      ASSERT_TRUE(sockets.back().valid());
      frames.push_back(echo_frame(sockets.size(), kFrame));
    }
  }
  // The others' last bytes wait until this user is served, but no longer than a frame may stall
  // by the service's frame times, both at the wait scale: a frame that came at its pace from its
  // first byte is closed once it falls kFrameTime behind the floor, and a loaded machine may hold
  // its writer up to kMinFrameTime. (A fixed wait here outlasts those times under load: the
  // frames closed, their echoes never came.)
  const auto stall = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      concurrent::scaled_wait(proxy::transporter::kFrameTime) +
      concurrent::scaled_wait(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(
              static_cast<double>(kFrame) /
              static_cast<double>(proxy::transporter::kFrameFloorBytesPerSecond)))) -
      proxy::transporter::kMinFrameTime);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::once_flag released_once;
  const auto release_last_bytes = [&] {
    std::call_once(released_once, [&] { release.set_value(); });
  };
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    senders.emplace_back([&, i] {
      const std::vector<uint8_t> head(frames[i].begin(), frames[i].end() - 1);
      const auto began = std::chrono::steady_clock::now();
      EXPECT_TRUE(write_at(sockets[i], head, rate)) << "frame " << i << " was closed";
      (void)released.wait_until(began + stall);
      EXPECT_TRUE(sockets[i].write_all(&frames[i].back(), 1)) << "frame " << i << " was closed";
      expect_echo(sockets[i], frames[i]);
    });
  }
  struct Join {
    std::vector<std::thread>& threads;
    std::vector<TestSocket>& sockets;
    ~Join() {
      for (std::size_t i = 0; i < threads.size(); ++i) {
        if (threads[i].joinable()) {
          ::shutdown(sockets[i].fd(), SHUT_RDWR);  // ends a write the service does not take
          threads[i].join();
        }
      }
    }
  } joined{senders, sockets};
  struct Release {
    const std::function<void()> release;
    ~Release() { release(); }
  } const release_at_the_end{release_last_bytes};
  // The others' frames hold all of the room they may, their parts and the shared room: their
  // later frames wait for it.
  const auto& budgets = holdings.budgets();
  const uint64_t others_may = 3 * budgets.user_frame_bytes + budgets.shared_frame_bytes;
  ASSERT_EQ(others_may, 20 * kMiB);
  EXPECT_TRUE(eventually([&] { return holdings.total().frame_room == others_may; }, 30s));

  TestSocket local = TestSocket::connect_unix(stack.socket_path());
  TestSocket tcp = TestSocket::connect_tcp(stack.port());
  TestSocket fourth = connect_as(kNobody - 3, stack, true);
  ASSERT_TRUE(local.valid() && tcp.valid() && fourth.valid());
  const auto small = echo_frame(1001, kMiB);
  const auto large = echo_frame(1002, 2 * kMiB);
  ASSERT_TRUE(fourth.write_all(small));
  ASSERT_TRUE(local.write_all(small));
  expect_echo(local, small);
  std::thread writer([&] { (void)tcp.write_all(large); });
  const JoinedWriter joined_writer{writer, tcp.fd()};
  expect_echo(tcp, large);
  expect_echo(fourth, small);
  release_last_bytes();
  for (auto& sender : senders) {
    sender.join();
  }
  EXPECT_EQ(stack.log().contents().find("but not its rest in time"), std::string::npos);
}

// A user keeps two connections announcing frames of the largest size, each sending 200,000 bytes
// and then nothing until the service closes it, and announcing again on a new connection. Another
// user, holding its part with a slow frame, sends an echo past its part at full speed: it waits in
// line behind the first user's frames then there, and is answered while the first user goes on
// (not once it stops) and while its own slow frame still comes. Times and rates at a quarter
// (frame times of 2.5 s, a floor of 256 KiB/s: an announced frame is closed about 3.3 s after
// its first bytes), the room at an eighth (128 MiB: parts of 8 MiB, 56 MiB shared).
TEST_F(FloodStackTest, AUserAnnouncingFramesAgainAndAgainLeavesAnotherUsersLargeFrameItsTurn) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as other users needs root";
  }
  constexpr double kScale = 0.25;
  const concurrent::ScopedWaitScale quarter(kScale);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::WARNING;
  options.configure = [](conf_mgmnt::proxy::Proxy& config) {
    config.transporter.max_unfinished_bytes = 128 * kMiB;
  };
  ServiceStack stack(options);
  auto& holdings = stack.service().holdings();
  const auto& budgets = holdings.budgets();
  ASSERT_EQ(budgets.user_frame_bytes, 8 * kMiB);
  const uid_t kAnnouncer = kNobody;
  const uid_t kHonest = kNobody - 1;

  // The announcer's two loops, until told to stop (bounded, so that a failing run ends).
  std::atomic<bool> stop{false};
  std::atomic<int> announced{0};
  protocol::proxy_req req =
      protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, budgets.frame_size);
  std::vector<uint8_t> head(sizeof req + 200000, 7);
  std::memcpy(head.data(), &req, sizeof req);
  const auto announcer_until = std::chrono::steady_clock::now() + 40s;
  std::vector<std::thread> announcers;
  for (int i = 0; i < 2; ++i) {
    announcers.emplace_back([&] {
      while (!stop && std::chrono::steady_clock::now() < announcer_until) {
        TestSocket socket = connect_as(kAnnouncer, stack, true);
        if (!socket.valid() || !socket.write_all(head)) {
          continue;
        }
        ++announced;
        while (!stop && !socket.wait_closed(100ms)) {
        }
      }
    });
  }
  struct Stop {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Stop() {
      stop = true;
      for (auto& thread : threads) {
        thread.join();
      }
    }
  } stop_announcers{stop, announcers};
  const std::string announcer_key = "uid " + std::to_string(kAnnouncer);
  ASSERT_TRUE(
      eventually([&] { return holdings.user(announcer_key).frame_room == budgets.frame_size; }));

  // The honest user's part, held by a frame a little above the floor for about 29 s.
  TestSocket slow = connect_as(kHonest, stack, true);
  TestSocket fast = connect_as(kHonest, stack, true);
  ASSERT_TRUE(slow.valid() && fast.valid());
  const auto slow_frame = echo_frame(1, budgets.user_frame_bytes);
  const auto large = echo_frame(2, 16 * kMiB);
  std::atomic<bool> slow_sent{false};
  std::thread slow_sender([&] {
    const double rate =
        70.0 / 64 * static_cast<double>(proxy::transporter::kFrameFloorBytesPerSecond) / kScale;
    (void)write_at(slow, slow_frame, rate);
    slow_sent = true;
  });
  const JoinedWriter joined_slow{slow_sender, slow.fd()};
  const std::string honest_key = "uid " + std::to_string(kHonest);
  ASSERT_TRUE(eventually(
      [&] { return holdings.user(honest_key).frame_room == budgets.user_frame_bytes; }));

  const auto sent_at = std::chrono::steady_clock::now();
  std::thread writer([&] { (void)fast.write_all(large); });
  const JoinedWriter joined_fast{writer, fast.fd()};
  expect_echo(fast, large);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count();
  std::cout << "[ line    ] the 16 MiB echo answered after " << waited << " s, "
            << announced.load() << " frames announced" << std::endl;
  EXPECT_FALSE(slow_sent) << "the echo was answered only once its user's slow frame had come";
  EXPECT_LT(std::chrono::steady_clock::now(), announcer_until)
      << "the echo was answered only once the announcer stopped";
}

}  // namespace
}  // namespace vlt::zeu::integration

namespace vlt::zeu::integration {
namespace {

using proxy::transporter::testing::eventually;
using proxy::transporter::testing::TestSocket;
using namespace std::chrono_literals;

// A user sends a frame within its part slowly on one connection, and on a second one a frame of
// the largest size, which heads the line: what its own user holds keeps it out of even the whole
// shared room. Another user's echo and root's, both past their parts with the shared room free,
// pass it and are answered while the first user's frame still comes; once that frame has come
// whole, the large frame is let in and answered. Times and rates at a quarter (frame times of
// 2.5 s, a floor of 256 KiB/s), the room at an eighth (128 MiB: parts of 8 MiB, 56 MiB shared,
// frames of 64 MiB at most).
TEST_F(FloodStackTest, AHeadItsOwnUsersFrameKeepsOutHoldsNoOtherUsersFrame) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as other users needs root";
  }
  constexpr double kScale = 0.25;
  const concurrent::ScopedWaitScale quarter(kScale);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  StackOptions options;
  options.configure = [](conf_mgmnt::proxy::Proxy& config) {
    config.transporter.max_unfinished_bytes = 128 * kMiB;
  };
  ServiceStack stack(options);
  auto& holdings = stack.service().holdings();
  const auto& budgets = holdings.budgets();
  ASSERT_EQ(budgets.frame_size, 64 * kMiB);
  const uid_t kUser = kNobody;
  const uid_t kOther = kNobody - 1;
  const std::string user_key = "uid " + std::to_string(kUser);

  // The user's frame within its part, at a little above the floor (about 27 s) until hurried.
  TestSocket slow = connect_as(kUser, stack, true);
  TestSocket large = connect_as(kUser, stack, true);
  TestSocket other = connect_as(kOther, stack, true);
  TestSocket root = TestSocket::connect_tcp(stack.port());
  ASSERT_TRUE(slow.valid() && large.valid() && other.valid() && root.valid());
  const auto slow_frame = echo_frame(1, budgets.user_frame_bytes - kMiB / 2);
  const auto large_frame = echo_frame(2, budgets.frame_size);
  const auto other_frame = echo_frame(3, 16 * kMiB);
  const auto root_frame = echo_frame(4, 32 * kMiB);
  std::atomic<bool> hurry{false};
  std::atomic<bool> slow_sent{false};
  std::thread slow_sender([&] {
    const double rate =
        70.0 / 64 * static_cast<double>(proxy::transporter::kFrameFloorBytesPerSecond) / kScale;
    EXPECT_TRUE(write_at_until(slow, slow_frame, rate, hurry)) << "the slow frame was closed";
    slow_sent = true;
  });
  const JoinedWriter joined_slow{slow_sender, slow.fd()};
  ASSERT_TRUE(eventually([&] { return holdings.user(user_key).frames == 1; }, 30s));

  // The largest frame heads the line: the user holds most of its part.
  std::thread large_writer([&] { (void)large.write_all(large_frame); });
  const JoinedWriter joined_large{large_writer, large.fd()};
  ASSERT_TRUE(eventually(
      [&] { return stack.log().contents().find("waits its turn") != std::string::npos; }, 30s));

  std::thread other_writer([&] { (void)other.write_all(other_frame); });
  const JoinedWriter joined_other{other_writer, other.fd()};
  std::thread root_writer([&] { (void)root.write_all(root_frame); });
  const JoinedWriter joined_root{root_writer, root.fd()};
  {
    SCOPED_TRACE("another user's echo");
    expect_echo(other, other_frame);
  }
  {
    SCOPED_TRACE("root's echo");
    expect_echo(root, root_frame);
  }
  EXPECT_FALSE(slow_sent) << "the echoes were answered only once the head's own user's frame came";
  EXPECT_EQ(holdings.user(user_key).frame_room, slow_frame.size() - sizeof(protocol::proxy_req))
      << "the large frame entered while its user's frame came";

  hurry = true;
  {
    SCOPED_TRACE("the user's slow frame");
    expect_echo(slow, slow_frame);
  }
  {
    SCOPED_TRACE("the largest frame, once its user's other frame ended");
    expect_echo(large, large_frame);
  }
  EXPECT_EQ(stack.log().contents().find("but not its rest in time"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::integration
