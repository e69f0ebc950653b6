#include "proxy/transporter/uv_trans_receiver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/transporter/oxa_payload.h"
#include "proxy/transporter/transporter_test_util.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::LoopThread;
using testing::TestSocket;

// Records what the receiver delivers; its disconnect ends the receiver, as a client's does.
class RecordingClient : public client_manager::IConnectedClient {
 public:
  struct Delivered {
    protocol::proxy_req header{};
    int32_t kind = -1;
    std::shared_ptr<PayloadBytes> bytes;
  };

  int on_request(std::shared_ptr<protocol::proxy_req> header,
                 std::shared_ptr<IOxaPayload> payload) override {
    std::lock_guard lock(mu_);
    delivered_.push_back(Delivered{*header, payload->get_type(), payload->get_payload()});
    cv_.notify_all();
    return 0;
  }
  int on_request_bytes(std::shared_ptr<protocol::proxy_req>, std::shared_ptr<PayloadBytes>) override {
    return 0;
  }
  int on_request_bytes_ex(std::shared_ptr<protocol::proxy_req>, std::shared_ptr<PayloadBytes>,
                          std::shared_ptr<void>) override {
    return 0;
  }
  int send_response(std::shared_ptr<protocol::proxy_resp>, std::shared_ptr<PayloadBytes>) override {
    return 0;
  }
  int set_transreceiver(std::shared_ptr<ITransReceiver> receiver) override {
    std::lock_guard lock(mu_);
    receiver_ = std::move(receiver);
    return 0;
  }
  std::shared_ptr<model_map::IClientModelMap> get_client_model_map() override { return nullptr; }
  std::string get_instance_name() override { return "RecordingClient"; }
  int disconnect() override {
    std::shared_ptr<ITransReceiver> receiver;
    {
      std::lock_guard lock(mu_);
      ++disconnects_;
      receiver = std::move(receiver_);
      cv_.notify_all();
    }
    if (receiver) {
      receiver->exit();
    }
    return 0;
  }
  uint64_t get_id() override { return 3; }
  int init() override { return 0; }
  int run() override { return 0; }
  int remove_from_master_map() override { return 0; }
  std::shared_ptr<client_manager::ShmBuffer> get_shm_buffer(uint32_t) override { return nullptr; }

  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
  }
  bool wait_disconnected(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return disconnects_ > 0; });
  }
  std::vector<Delivered> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  int disconnects() {
    std::lock_guard lock(mu_);
    return disconnects_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> delivered_;
  std::shared_ptr<ITransReceiver> receiver_;
  int disconnects_ = 0;
};

// One receiver on one end of a socket pair; the test writes and reads the other end.
class ReceiverTest : public ::testing::Test {
 protected:
  void start(uint64_t max_payload = uint64_t{1} << 32) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = std::make_unique<TestSocket>(fds[1]);
    loop_.post([&, fd = fds[0], max_payload] {
      auto handle = std::make_unique<StreamHandle>();
      std::memset(handle.get(), 0, sizeof(StreamHandle));
      uv_pipe_init(loop_.loop(), &handle->pipe, 0);
      uv_pipe_open(&handle->pipe, fd);
      receiver_ = std::make_shared<UVTransReceiver>("UVTransReceiver", std::move(handle), nullptr,
                                                    client_, max_payload);
      (void)client_->set_transreceiver(receiver_);
      receiver_->init();
      (void)receiver_->run();
    });
  }
  void TearDown() override {
    loop_.post([&] {
      if (receiver_ && !receiver_->exited()) {
        receiver_->exit();
      }
      receiver_.reset();
    });
    loop_.post([] {});  // the close callbacks have run
  }

  logger::testing::LogFileCapture capture_;
  LoopThread loop_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::shared_ptr<UVTransReceiver> receiver_;
  std::unique_ptr<TestSocket> peer_;
};

TEST_F(ReceiverTest, FramesArriveInAnyPieces) {
  start();
  const std::vector<uint8_t> payload(1000, 0x5A);
  const auto first = frame(protocol::PROXY_REQ_UTILS_ECHO, 1, payload);
  // Header in 10 and 54 bytes, the payload in three pieces.
  const std::size_t cuts[] = {10, 64, 300, 700, first.size()};
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    ASSERT_TRUE(peer_->write_all(first.data() + at, cut - at));
    at = cut;
    if (cut != first.size()) {
      EXPECT_FALSE(client_->wait_for(1, 20ms)) << "delivered after " << cut << " bytes";
    }
  }
  ASSERT_TRUE(client_->wait_for(1));
  // Two frames in one write, the second without a payload.
  auto both = frame(protocol::PROXY_REQ_UTILS_ECHO, 2, {1, 2, 3});
  const auto second = frame(protocol::PROXY_REQ_CLIENT_REGISTER, 3, {});
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(peer_->write_all(both));
  ASSERT_TRUE(client_->wait_for(3));

  const auto got = client_->delivered();
  EXPECT_EQ(got[0].header.req_id, 1u);
  ASSERT_TRUE(got[0].bytes);
  EXPECT_EQ(*got[0].bytes, payload);
  EXPECT_EQ(got[1].header.req_id, 2u);
  EXPECT_EQ(*got[1].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(got[2].header.req_id, 3u);
  EXPECT_EQ(got[2].kind, kRawPayload);
  EXPECT_FALSE(got[2].bytes);  // no payload, no vector
  EXPECT_NE(capture_.contents().find("did not get full data exp:  64  got:  10"), std::string::npos);
  EXPECT_NE(capture_.contents().find("did not get full data exp:  1064  got:  "),
            std::string::npos);
}

TEST_F(ReceiverTest, TrailingRecordsMakeADescriptorPayload) {
  start();
  auto bytes = frame(protocol::PROXY_REQ_CLIENT_REGSHM, 4, std::vector<uint8_t>(16, 1));
  bytes[28] = 2;  // two 96-byte records follow the payload
  ASSERT_TRUE(peer_->write_all(bytes));
  EXPECT_FALSE(client_->wait_for(1, 20ms));
  ASSERT_TRUE(peer_->write_all(std::vector<uint8_t>(2 * kRecordSize, 0)));
  ASSERT_TRUE(client_->wait_for(1));
  EXPECT_EQ(client_->delivered()[0].kind, kSfdPayload);
}

TEST_F(ReceiverTest, BadHeadersCloseTheConnection) {
  const struct {
    const char* label;
    uint64_t magic;
    uint64_t payload_size;
    const char* line;
  } kCases[] = {
      {"wrong magic", 0x1234, 0, "request with a wrong magic number"},
      {"payload above the bound", protocol::kVerMagic, 4097, "is above the limit  4096"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TearDown();
    client_ = std::make_shared<RecordingClient>();
    start(4096);
    auto bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 5, {});
    std::memcpy(bytes.data(), &c.magic, 8);
    std::memcpy(bytes.data() + 20, &c.payload_size, 8);
    ASSERT_TRUE(peer_->write_all(bytes));
    EXPECT_TRUE(peer_->wait_closed());
    EXPECT_EQ(client_->disconnects(), 1);
    EXPECT_TRUE(client_->delivered().empty());
    EXPECT_NE(capture_.contents().find(c.line), std::string::npos);
  }
}

TEST_F(ReceiverTest, RepliesWriteWhatTheyHoldInOrder) {
  start();
  // From another thread: a reply announcing more than it holds, then a header-only one.
  auto long_claim = std::make_shared<protocol::proxy_resp>();
  long_claim->resp_id = 1;
  long_claim->payload_size = 100;
  auto header_only = std::make_shared<protocol::proxy_resp>();
  header_only->resp_id = 2;
  header_only->payload_size = 100;
  std::thread([&] {
    receiver_->send(long_claim, std::make_shared<PayloadBytes>(10, 7));
    receiver_->send(header_only, std::make_shared<PayloadBytes>());
  }).join();
  // From the loop thread: a full reply.
  loop_.post([&] {
    auto full = std::make_shared<protocol::proxy_resp>();
    full->resp_id = 3;
    full->payload_size = 4;
    receiver_->send(full, std::make_shared<PayloadBytes>(4, 9));
  });
  const uint64_t want_sizes[] = {10, 0, 4};
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto reply = peer_->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first.resp_id, i + 1);
    EXPECT_EQ(reply->first.payload_size, want_sizes[i]);
    EXPECT_EQ(reply->second.size(), want_sizes[i]);
  }
  EXPECT_EQ(long_claim->payload_size, 100u);  // the sender's header is left as it was
}

TEST_F(ReceiverTest, EndOfStreamDisconnectsOnceAndLaterRepliesAreDropped) {
  start();
  ASSERT_TRUE(peer_->write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 6, {1, 2}).data(), 65));
  peer_->close_now();  // in the middle of a request
  ASSERT_TRUE(client_->wait_disconnected());
  EXPECT_EQ(client_->disconnects(), 1);
  EXPECT_TRUE(client_->delivered().empty());
  std::thread([&] {
    receiver_->send(std::make_shared<protocol::proxy_resp>(), nullptr);  // dropped, no crash
  }).join();
  loop_.post([&] { EXPECT_TRUE(receiver_->exited()); });
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
