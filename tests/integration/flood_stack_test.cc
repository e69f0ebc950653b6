// Hostile clients against the whole service: a raw client that sends inferences far faster than
// they are answered holds no more than one connection's bound while another client infers through
// the library; connections that send the first byte of a frame with descriptors and never its
// rest are closed after the frame time, and their descriptors given back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_trans_receiver.h"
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
  {
    std::ifstream file(model.path, std::ios::binary);
    const std::vector<uint8_t> blob((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    protocol::proxy_req req =
        protocol::make_request(kFloodLoadId, protocol::PROXY_REQ_MODEL_LOAD, blob.size());
    req.u.model_load.ep_id = 1;
    std::vector<uint8_t> bytes(sizeof req);
    std::memcpy(bytes.data(), &req, sizeof req);
    bytes.insert(bytes.end(), blob.begin(), blob.end());
    ASSERT_TRUE(flooder.write_all(bytes));
    const auto reply = flooder.read_reply(std::chrono::milliseconds(kWaitMs));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->first.status, ZQ_SUCCESS);
  }
  proxy::transporter::reset_taken_peaks();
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
      [] { return proxy::transporter::taken_peaks().most_requests >= kMaxTakenRequests; }, 30s));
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
  const auto peaks = proxy::transporter::taken_peaks();
  EXPECT_EQ(peaks.most_requests, kMaxTakenRequests);
  // Below the byte bound: what was read of the requests and the answers not yet written.
  EXPECT_LE(peaks.most_bytes, kWriteHighWater);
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
  ASSERT_TRUE(eventually([] { return proxy::transporter::unfinished_frame_descriptors() > 0; }));
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  for (auto& socket : half_sent) {
    EXPECT_TRUE(socket.wait_closed(30s));
  }
  EXPECT_TRUE(eventually([] { return proxy::transporter::unfinished_frame_descriptors() == 0; }));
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
