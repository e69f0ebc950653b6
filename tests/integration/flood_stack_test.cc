// Hostile clients against the whole service: a raw client that sends inferences far faster than
// they are answered holds no more than one connection's bound while another client infers through
// the library; connections that send the first byte of a frame with descriptors and never its
// rest are closed after the frame time, and their descriptors given back; one user at every bound
// of a user at once leaves another user served.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_trans_receiver.h"
#include "testing/process_descriptors.h"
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
  struct Joined {
    std::thread& thread;
    int fd;
    ~Joined() {
      if (thread.joinable()) {
        ::shutdown(fd, SHUT_RDWR);
        thread.join();
      }
    }
  } joined{writer, flooder.fd()};
  // The flooder has filled its share before the other client asks.
  ASSERT_TRUE(eventually(
      [&] { return stack.service().holdings().peaks().requests >= kMaxTakenRequests; }, 30s));
  for (uint8_t seed = 0; seed < 5; ++seed) {
    SCOPED_TRACE(static_cast<int>(seed));
    VisionTensors tensors(model, seed);
    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_sync(session, endpoints, loaded, tensors.inputs.data(),
                            tensors.output_buffers.data(), kWaitMs, 0, &request),
              ZQ_SUCCESS);
    EXPECT_TRUE(vision_outputs_match(model, tensors));
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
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

}  // namespace
}  // namespace vlt::zeu::integration

namespace vlt::zeu::integration {
namespace {

// Connects to the socket file as user `uid`, as another local user's process would: the kernel
// records the connecting thread's effective uid as the peer's, so only this thread takes it, for
// the connect only (the raw call changes one thread; the C library's would change every one). The
// file system uid stays this process's, so that the test's own folder is reached.
TestSocket connect_as(uid_t uid, const std::string& path) {
  const uid_t own = ::geteuid();
  if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
    return TestSocket();
  }
  (void)::syscall(SYS_setfsuid, own);
  auto socket = TestSocket::connect_unix(path);
  EXPECT_EQ(::syscall(SYS_setresuid, -1, own, -1), 0);
  return socket;
}

// One user (uid nobody) at every bound at once over the socket file: as many connections as a
// user may have (the next is closed at once), as much registered memory (the next registration
// is refused), unfinished frames holding its share of descriptors and of bytes, and connections
// flooding 1 MiB inferences without reading their answers (its requests and bytes). Meanwhile
// another user (this process's) opens sessions over the socket file and TCP, registers memory,
// infers on passed memory and on its own, and the first user holds no more than its bounds.
TEST_F(FloodStackTest, OneUserAtEveryBoundLeavesAnotherUserServed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as a second user needs root";
  }
  constexpr uid_t kNobody = 65534;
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
  // Frames' times of 60 s: the half-sent frames below outlast the other user's work.
  const concurrent::ScopedWaitScale slow(6.0);
  ServiceStack stack(options);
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
  const auto connect = [&] {
    sockets.push_back(connect_as(kNobody, stack.socket_path()));
    EXPECT_TRUE(sockets.back().valid());
    return &sockets.back();
  };
  sockets.reserve(kConnections + 1);

  // Registered memory: 4 connections of 128, then a fifth connection's registration is refused.
  const int memory = fakes::sealed_memory_file("attacker", 4096);
  ASSERT_GE(memory, 0);
  uint64_t id = 1;
  for (int c = 0; c < 5; ++c) {
    TestSocket* socket = connect();
    for (int r = 0; r < (c < 4 ? 128 : 1); ++r, ++id) {
      ASSERT_TRUE(socket->write_with_fds(
          proxy::transporter::testing::registration_frame(id, 0, 4096), {memory}));
      const auto reply = socket->read_reply(std::chrono::milliseconds(kWaitMs));
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(reply->first.status, c < 4 ? ZQ_SUCCESS : ZQ_SHMBUF_NOT_PERMITTED) << c << " " << r;
    }
  }
  EXPECT_EQ(holdings.user(attacker).registered, 512u);
  // Requests and bytes: six connections write 1 MiB inferences and read no answer (before the
  // frames below take the user's share of frames' bytes, which these frames need too).
  for (int c = 0; c < 6; ++c) {
    TestSocket* socket = connect();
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
  // Unfinished frames' descriptors: two connections each send a byte and 253 descriptors.
  const std::vector<int> fds(kMaxFrameDescriptors, memory);
  for (int c = 0; c < 2; ++c) {
    const auto bytes = proxy::transporter::testing::registration_frame(1, 0, 4096);
    ASSERT_TRUE(connect()->write_with_fds({bytes.front()}, fds));
  }
  ASSERT_TRUE(eventually([&] {
    return holdings.user(attacker).frame_descriptors == budgets.user_frame_descriptors;
  }));
  ::close(memory);
  // Unfinished frames' bytes: three connections each send 12 MiB of a 30 MiB frame.
  for (int c = 0; c < 3; ++c) {
    TestSocket* socket = connect();
    writers.emplace_back([socket] {
      protocol::proxy_req req =
          protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, uint64_t{30} << 20);
      std::vector<uint8_t> bytes(sizeof req + (std::size_t{12} << 20), 1);
      std::memcpy(bytes.data(), &req, sizeof req);
      (void)socket->write_all(bytes);
    });
  }
  ASSERT_TRUE(eventually(
      [&] { return holdings.user(attacker).frame_bytes >= budgets.user_frame_bytes - (2u << 20); },
      30s));
  // Connections: the next one is closed at once, and the service says why.
  ASSERT_EQ(sockets.size(), kConnections);
  TestSocket* refused = connect();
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
      VisionTensors tensors(model, seed);
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_sync(s, all_endpoints(s), loaded, tensors.inputs.data(),
                              tensors.output_buffers.data(), kWaitMs, 0, &request),
                ZQ_SUCCESS);
      EXPECT_TRUE(vision_outputs_match(model, tensors));
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
      look();
    }
    if (s == session) {
      // On passed memory (kind 2): its descriptors pass while the first user's frames hold theirs.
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
  EXPECT_LE(most.frame_bytes, budgets.user_frame_bytes + kConnections * (64u << 10));
  EXPECT_LE(most.frame_descriptors, budgets.user_frame_descriptors);
  stack.close_session(session);
  stack.close_session(tcp_session);
}

}  // namespace
}  // namespace vlt::zeu::integration
