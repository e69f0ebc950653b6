#include "proxy/transporter/uv_trans_receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
    std::vector<fd_attributes> pieces;
    std::shared_ptr<std::vector<UniqueFd>> descriptors;  // taken from the payload
    bool can_pass = false;
  };

  int on_request(std::shared_ptr<protocol::proxy_req> header,
                 std::shared_ptr<IOxaPayload> payload) override {
    Delivered got;
    got.header = *header;
    got.kind = payload->get_type();
    got.bytes = payload->get_payload();
    if (const auto pieces = payload->get_fd_attributes()) {
      for (const auto& piece : *pieces) {
        got.pieces.push_back(*piece);
      }
    }
    got.descriptors = std::make_shared<std::vector<UniqueFd>>(payload->take_descriptors());
    got.can_pass = payload->can_pass_descriptors();
    EXPECT_TRUE(payload->take_descriptors().empty());  // handed out once
    std::lock_guard lock(mu_);
    delivered_.push_back(std::move(got));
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
      // Each piece is read on its own before the next one is sent.
      const std::string line = "did not get full data exp:  " +
                               std::to_string(cut < protocol::kHeaderSize ? protocol::kHeaderSize
                                                                          : first.size()) +
                               "  got:  " + std::to_string(cut);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (capture_.contents().find(line) == std::string::npos &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_NE(capture_.contents().find(line), std::string::npos) << line;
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
}

// Memory as a client registers it, and the identity of the file behind a descriptor.
UniqueFd make_memory() { return UniqueFd(::memfd_create("oxa_receiver_test", MFD_CLOEXEC)); }
ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST_F(ReceiverTest, ADescriptorOnAFrameBelongsToThatFrame) {
  start();
  const UniqueFd memory = make_memory();
  ASSERT_TRUE(memory.valid());
  // A plain frame, then a registration whose descriptor rides on its first byte, sent in pieces:
  // the header with the descriptor, later the record.
  ASSERT_TRUE(peer_->write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 1, {7})));
  const auto registration = testing::registration_frame(2, 4096, 512);
  const std::vector<uint8_t> head(registration.begin(), registration.begin() + 40);
  ASSERT_TRUE(peer_->write_with_fds(head, {memory.get()}));
  EXPECT_FALSE(client_->wait_for(2, 20ms));
  ASSERT_TRUE(peer_->write_all(registration.data() + 40, registration.size() - 40));
  // And a plain frame after it.
  ASSERT_TRUE(peer_->write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 3, {})));
  ASSERT_TRUE(client_->wait_for(3));

  const auto got = client_->delivered();
  EXPECT_EQ(got[0].kind, kRawPayload);
  EXPECT_TRUE(got[0].descriptors->empty());
  EXPECT_TRUE(got[2].descriptors->empty());
  const auto& reg = got[1];
  EXPECT_EQ(reg.kind, kSfdPayload);
  EXPECT_TRUE(reg.can_pass);
  ASSERT_EQ(reg.pieces.size(), 1u);
  ASSERT_EQ(reg.descriptors->size(), 1u);
  const int received = reg.descriptors->front().get();
  EXPECT_NE(received, memory.get());  // a descriptor of its own...
  EXPECT_EQ(inode_of(received), inode_of(memory.get()));  // ...of the same memory
  EXPECT_EQ(reg.pieces[0].handle, received);
  EXPECT_EQ(reg.pieces[0].offset, 4096u);
  EXPECT_EQ(reg.pieces[0].size, 512u);
  EXPECT_NE(::fcntl(received, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(ReceiverTest, DescriptorsThatDoNotFitTheirFrameAreClosed) {
  start();
  std::vector<UniqueFd> memories;
  for (std::size_t i = 0; i < kMaxFrameDescriptors + 1; ++i) {
    memories.push_back(make_memory());
  }
  const auto fds = [&](std::size_t n) {
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(memories[i].get());
    }
    return out;
  };
  const auto short_record = [] {
    auto bytes = testing::registration_frame(0, 0, 64);
    bytes.erase(bytes.end() - 8, bytes.end());
    bytes[20] = 8;  // payload_size 8
    return bytes;
  }();
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    int32_t kind;
  } kCases[] = {
      {"descriptors on a frame that announces none", frame(protocol::PROXY_REQ_UTILS_ECHO, 0, {1}),
       fds(2), kRawPayload},
      {"two descriptors for one", testing::registration_frame(0, 0, 64), fds(2), kSfdPayload},
      {"a record too short", short_record, fds(1), kSfdPayload},
      {"more than a frame may bring", testing::registration_frame(0, 0, 64),
       fds(kMaxFrameDescriptors + 1), kSfdPayload},
      {"no descriptor", testing::registration_frame(0, 0, 64), {}, kSfdPayload},
  };
  const std::size_t baseline = testing::open_fd_count();
  std::size_t delivered = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.fds.empty() ? peer_->write_all(c.bytes) : peer_->write_with_fds(c.bytes, c.fds));
    ASSERT_TRUE(client_->wait_for(++delivered));
    const auto got = client_->delivered().back();
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_TRUE(got.pieces.empty());
    EXPECT_TRUE(got.descriptors->empty());
    EXPECT_EQ(testing::open_fd_count(), baseline);
  }
  EXPECT_EQ(client_->disconnects(), 0);  // the connection stays in step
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
