#include "proxy/transporter/uv_trans_receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/wait_scale.h"
#include "common/concurrent/watch.h"
#include "common/logging/log_capture.h"
#include "proxy/transporter/oxa_payload.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"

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
    std::shared_ptr<ITransReceiver> receiver;
    {
      std::lock_guard lock(mu_);
      delivered_.push_back(std::move(got));
      cv_.notify_all();
      if (no_replies_) {
        return client_manager::kRequestNotImplemented;
      }
      if (answers_) {
        receiver = receiver_;
      }
    }
    if (receiver) {
      receiver->send(std::make_shared<protocol::proxy_resp>(protocol::make_response(*header, 0, 0)),
                     nullptr);
    }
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

  // True once `count` requests are delivered; false after `timeout`, or at once when the
  // connection has ended without them (nothing is delivered after its end).
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return delivered_.size() >= count || disconnects_ > 0; });
    return delivered_.size() >= count;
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
  // From now on each request is answered as it is delivered.
  void answer_each() {
    std::lock_guard lock(mu_);
    answers_ = true;
  }
  // The payloads delivered so far are let go (their buffers go back to be kept for reuse).
  void forget_payloads() {
    std::lock_guard lock(mu_);
    for (auto& got : delivered_) {
      got.bytes.reset();
    }
  }
  // From now on each request is one the client answers with no reply (an unknown type).
  void reply_to_none() {
    std::lock_guard lock(mu_);
    no_replies_ = true;
  }
  // Answers the delivered requests [from, to) (any thread).
  void answer(std::size_t from, std::size_t to) {
    std::shared_ptr<ITransReceiver> receiver;
    std::vector<protocol::proxy_req> headers;
    {
      std::lock_guard lock(mu_);
      receiver = receiver_;
      for (std::size_t i = from; i < to && i < delivered_.size(); ++i) {
        headers.push_back(delivered_[i].header);
      }
    }
    for (const auto& header : headers) {
      receiver->send(std::make_shared<protocol::proxy_resp>(protocol::make_response(header, 0, 0)),
                     nullptr);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> delivered_;
  std::shared_ptr<ITransReceiver> receiver_;
  int disconnects_ = 0;
  bool answers_ = false;
  bool no_replies_ = false;
};

// The two kinds of connection: a socket file (read with recvmsg) and TCP (read by libuv).
enum class Transport { kSocketFile, kTcp };
constexpr Transport kTransports[] = {Transport::kSocketFile, Transport::kTcp};
const char* name_of(Transport transport) {
  return transport == Transport::kTcp ? "TCP" : "socket file";
}

// The two ends of a loopback TCP connection: {the service's, the peer's}; -1 on failure.
std::pair<int, int> tcp_pair() {
  const testing::LoopbackListener listener = testing::listen_on_loopback(1);
  if (listener.fd < 0) {
    return {-1, -1};
  }
  TestSocket peer = TestSocket::connect_tcp(listener.port);
  const int accepted = peer.valid() ? ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener.fd);
  if (accepted < 0) {
    return {-1, -1};
  }
  const int fd = ::dup(peer.fd());  // the TestSocket closes its own
  return {accepted, fd};
}

// One receiver on one end of a socket pair (or of a loopback TCP connection); the test writes and
// reads the other end.
class ReceiverTest : public ::testing::Test {
 protected:
  // The service's budgets with `frame_bytes` in unfinished frames and frames of at most
  // `max_payload` bytes.
  static Budgets budgets(uint64_t frame_bytes = uint64_t{1} << 30,
                         uint64_t max_payload = uint64_t{1} << 32) {
    return service_budgets(std::size_t{1} << 16, 128, frame_bytes, max_payload);
  }
  void start(Transport transport = Transport::kSocketFile) {
    connect(transport, client_, receiver_, peer_);
  }
  // A second connection of the same user, with its own client and peer.
  void start_second(Transport transport) {
    connect(transport, second_client_, second_receiver_, second_peer_);
  }
  void connect(Transport transport, const std::shared_ptr<RecordingClient>& client,
               std::shared_ptr<UVTransReceiver>& receiver, std::unique_ptr<TestSocket>& peer) {
    int fds[2];
    if (transport == Transport::kTcp) {
      std::tie(fds[0], fds[1]) = tcp_pair();
      ASSERT_GE(fds[0], 0);
      ASSERT_GE(fds[1], 0);
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    }
    peer = std::make_unique<TestSocket>(fds[1]);
    loop_.post([&, fd = fds[0], transport] {
      auto handle = std::make_unique<StreamHandle>();
      std::memset(handle.get(), 0, sizeof(StreamHandle));
      if (transport == Transport::kTcp) {
        uv_tcp_init(loop_.loop(), &handle->tcp);
        uv_tcp_open(&handle->tcp, fd);
      } else {
        uv_pipe_init(loop_.loop(), &handle->pipe, 0);
        uv_pipe_open(&handle->pipe, fd);
      }
      receiver = std::make_shared<UVTransReceiver>("UVTransReceiver", std::move(handle), nullptr,
                                                   client, holdings_->open("test"));
      (void)client->set_transreceiver(receiver);
      receiver->init();
      (void)receiver->run();
    });
  }
  // A table's or a transport's next case: the connection of the one before ends and the next
  // has a client of its own (start makes its connection).
  void next_case() {
    TearDown();
    client_ = std::make_shared<RecordingClient>();
  }
  void TearDown() override {
    loop_.post([&] {
      for (auto* receiver : {&receiver_, &second_receiver_}) {
        if (*receiver && !(*receiver)->exited()) {
          (*receiver)->exit();
        }
        receiver->reset();
      }
    });
    loop_.post([] {});  // the close callbacks have run
  }

  // As in the service program: the loop's writes to a peer that has gone fail with EPIPE.
  const testing::IgnoredPipeSignal pipe_signal_;
  logger::testing::LogFileCapture capture_;
  LoopThread loop_;
  std::shared_ptr<Holdings> holdings_ = std::make_shared<Holdings>(budgets());
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::shared_ptr<UVTransReceiver> receiver_;
  std::unique_ptr<TestSocket> peer_;
  std::shared_ptr<RecordingClient> second_client_ = std::make_shared<RecordingClient>();
  std::shared_ptr<UVTransReceiver> second_receiver_;
  std::unique_ptr<TestSocket> second_peer_;
};

// Threads working on the peer's socket or answering it, joined at the end of their scope. Before
// that the peer's socket is shut, which ends a write or a wait for room that a failed test left
// waiting, so that the test ends in seconds.
class PeerThreads {
 public:
  explicit PeerThreads(const TestSocket& peer) : fd_(peer.fd()) {}
  ~PeerThreads() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  PeerThreads(const PeerThreads&) = delete;
  PeerThreads& operator=(const PeerThreads&) = delete;

  void run(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  // A thread writing `bytes` to `peer`.
  void write(TestSocket& peer, std::vector<uint8_t> bytes) {
    run([&peer, bytes = std::move(bytes)] { (void)peer.write_all(bytes); });
  }

 private:
  const int fd_;
  std::vector<std::thread> threads_;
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
  // Each passing of one memory's descriptor arrives as a descriptor of its own.
  const UniqueFd memory = make_memory();
  const auto fds = [&](std::size_t n) { return std::vector<int>(n, memory.get()); };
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
    std::vector<int> later_fds;  // on the frame's second byte (one message passes at most 253)
  } kCases[] = {
      {"descriptors on a frame that announces none", frame(protocol::PROXY_REQ_UTILS_ECHO, 0, {1}),
       fds(2), kRawPayload, {}},
      {"two descriptors for one", testing::registration_frame(0, 0, 64), fds(2), kSfdPayload, {}},
      {"a record too short", short_record, fds(1), kSfdPayload, {}},
      {"more than a frame may bring", testing::registration_frame(0, 0, 64),
       fds(kMaxFrameDescriptors), kSfdPayload, fds(1)},
      {"no descriptor", testing::registration_frame(0, 0, 64), {}, kSfdPayload, {}},
      {"an inference whose records are its payload",
       [] {
         // payload_size 32 holding the records, and the 32 record bytes the frame owes after it.
         auto bytes = frame(protocol::kReqInferFd, 0, std::vector<uint8_t>(64));
         bytes[20] = 32;
         bytes[28] = 2;
         return bytes;
       }(),
       fds(2), kSfdPayload, {}},
  };

  std::size_t delivered = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (!c.later_fds.empty()) {
      ASSERT_TRUE(peer_->write_with_fds({c.bytes.begin(), c.bytes.begin() + 1}, c.fds));
      ASSERT_TRUE(peer_->write_with_fds({c.bytes.begin() + 1, c.bytes.end()}, c.later_fds));
    } else {
      ASSERT_TRUE(c.fds.empty() ? peer_->write_all(c.bytes)
                                : peer_->write_with_fds(c.bytes, c.fds));
    }
    ASSERT_TRUE(client_->wait_for(++delivered));
    const auto got = client_->delivered().back();
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_TRUE(got.pieces.empty());
    EXPECT_TRUE(got.descriptors->empty());
    EXPECT_EQ(fakes::descriptors_open_on(memory.get()), 1u);  // the test's own
  }
  EXPECT_EQ(client_->disconnects(), 0);  // the connection stays in step
}

// An inference on passed handles: its payload is 16 zero bytes and one {offset, size} record per
// descriptor follows it; the frame after it is read as a frame of its own.
TEST_F(ReceiverTest, AnInferenceOnPassedHandlesHasItsRecordsAfterItsPayload) {
  start();
  const UniqueFd a = make_memory();
  const UniqueFd b = make_memory();
  auto bytes = frame(protocol::kReqInferFd, 5, std::vector<uint8_t>(16));
  bytes[28] = 2;
  for (const uint64_t value : {uint64_t{64}, uint64_t{300}, uint64_t{4096}, uint64_t{140}}) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  }
  const auto echo = frame(protocol::PROXY_REQ_UTILS_ECHO, 6, {9});
  bytes.insert(bytes.end(), echo.begin(), echo.end());
  // Cut inside the records: the rest comes later.
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 90);
  ASSERT_TRUE(peer_->write_with_fds(head, {a.get(), b.get()}));
  EXPECT_FALSE(client_->wait_for(1, 20ms));
  ASSERT_TRUE(peer_->write_all(bytes.data() + head.size(), bytes.size() - head.size()));
  ASSERT_TRUE(client_->wait_for(2));

  const auto got = client_->delivered();
  EXPECT_EQ(got[0].header.req_id, 5u);
  EXPECT_EQ(got[0].kind, kSfdPayload);
  ASSERT_EQ(got[0].pieces.size(), 2u);
  ASSERT_EQ(got[0].descriptors->size(), 2u);
  EXPECT_EQ(inode_of(got[0].descriptors->at(0).get()), inode_of(a.get()));
  EXPECT_EQ(inode_of(got[0].descriptors->at(1).get()), inode_of(b.get()));
  EXPECT_EQ(got[0].pieces[0].offset, 64u);
  EXPECT_EQ(got[0].pieces[0].size, 300u);
  EXPECT_EQ(got[0].pieces[1].offset, 4096u);
  EXPECT_EQ(got[0].pieces[1].size, 140u);
  EXPECT_EQ(got[1].header.req_id, 6u);
  ASSERT_TRUE(got[1].bytes);
  EXPECT_EQ(*got[1].bytes, (std::vector<uint8_t>{9}));
  EXPECT_EQ(client_->disconnects(), 0);
}

TEST_F(ReceiverTest, BadHeadersCloseTheConnection) {
  const struct {
    const char* label;
    uint64_t magic;
    uint16_t type;
    uint64_t payload_size;
    uint8_t records;
    const char* line;
  } kCases[] = {
      {"wrong magic", 0x1234, protocol::PROXY_REQ_UTILS_ECHO, 0, 0,
       "request with a wrong magic number"},
      {"payload above the bound", protocol::kVerMagic, protocol::PROXY_REQ_UTILS_ECHO, 4097, 0,
       "is above the limit  4096"},
      {"payload within it, its records above", protocol::kVerMagic, protocol::kReqInferFd,
       4096 - protocol::HandleRecord::kWireSize, 2, "is above the limit  4096"},
      {"the largest payload a header holds", protocol::kVerMagic, protocol::kReqInferFd,
       UINT64_MAX, 1, "is above the limit  4096"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    next_case();
    holdings_ = std::make_shared<Holdings>(budgets(uint64_t{1} << 30, 4096));
    start();
    auto bytes = frame(c.type, 5, {});
    std::memcpy(bytes.data(), &c.magic, 8);
    std::memcpy(bytes.data() + 20, &c.payload_size, 8);
    bytes[28] = c.records;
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

// The header of an answer with `size` payload bytes.
std::shared_ptr<protocol::proxy_resp> answer_header(uint64_t id, std::size_t size) {
  auto header = std::make_shared<protocol::proxy_resp>();
  header->vermagic = protocol::kVerMagic;
  header->resp_id = id;
  header->payload_size = size;
  return header;
}

// Threads answering at once, some answers larger than the socket takes: each is written by its
// thread while the connection is idle, else queued behind the one the loop finishes. The peer,
// reading all along, gets every answer whole and each thread's answers in its order.
TEST_F(ReceiverTest, AnswersFromManyThreadsKeepEachThreadsOrderAndArriveWhole) {
  // The loop sleeping between its turns, and polling after each while a core is spare.
  for (const bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "polling" : "sleeping");
    const concurrent::ScopedSpareCore polling(spare);
    next_case();
    start();
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    const auto size_of = [](int i) {
      return i % 10 == 9 ? (std::size_t{5} << 20) + 3 : static_cast<std::size_t>(i * 97);
    };
    PeerThreads senders(*peer_);
    for (int t = 0; t < kThreads; ++t) {
      senders.run([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const auto fill = static_cast<uint8_t>(t * 50 + i);
          receiver_->send(answer_header(t * 1000 + i, size_of(i)),
                          std::make_shared<PayloadBytes>(size_of(i), fill));
        }
      });
    }
    // And the loop thread's own answers between them.
    for (int i = 0; i < kEach; ++i) {
      loop_.post([&, i] {
        receiver_->send(
            answer_header(kThreads * 1000 + i, 10),
            std::make_shared<PayloadBytes>(10, static_cast<uint8_t>(kThreads * 50 + i)));
      });
    }
    std::vector<int> next(kThreads + 1, 0);
    for (int n = 0; n < (kThreads + 1) * kEach; ++n) {
      const auto reply = peer_->read_reply(60s);
      ASSERT_TRUE(reply) << "after " << n << " answers";
      const auto t = static_cast<int>(reply->first.resp_id / 1000);
      const auto i = static_cast<int>(reply->first.resp_id % 1000);
      ASSERT_LE(t, kThreads);
      EXPECT_EQ(i, next[t]++) << "thread " << t;
      const std::size_t want = t == kThreads ? 10 : size_of(i);
      ASSERT_EQ(reply->second.size(), want);
      EXPECT_TRUE(std::all_of(reply->second.begin(), reply->second.end(),
                              [&](uint8_t b) { return b == static_cast<uint8_t>(t * 50 + i); }))
          << "answer " << reply->first.resp_id;
    }
    EXPECT_EQ(client_->disconnects(), 0);
  }
}

// The peer reads nothing: an answer larger than the socket takes is written in part by its thread
// and finished by the loop thread; answers after it, from other threads and from the loop, wait
// behind it and follow it whole.
TEST_F(ReceiverTest, APartWrittenAnswerIsFinishedBeforeTheAnswersAfterIt) {
  const concurrent::ScopedSpareCore polling(true);  // the loop polls after its turns
  start();
  const std::size_t kLarge = std::size_t{16} << 20;
  std::thread([&] {
    receiver_->send(answer_header(1, kLarge), std::make_shared<PayloadBytes>(kLarge, 0xA1));
  }).join();
  std::thread([&] {
    receiver_->send(answer_header(2, 5), std::make_shared<PayloadBytes>(5, 2));
  }).join();
  loop_.post([&] { receiver_->send(answer_header(3, 0), nullptr); });
  std::thread([&] {
    receiver_->send(answer_header(4, 70000), std::make_shared<PayloadBytes>(70000, 4));
  }).join();
  const std::size_t want_sizes[] = {kLarge, 5, 0, 70000};
  const uint8_t want_fill[] = {0xA1, 2, 0, 4};
  for (uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto reply = peer_->read_reply(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first.resp_id, i + 1);
    ASSERT_EQ(reply->second.size(), want_sizes[i]);
    EXPECT_TRUE(std::all_of(reply->second.begin(), reply->second.end(),
                            [&](uint8_t b) { return b == want_fill[i]; }));
  }
}

// A thread writing a large answer to a peer that does not read yet waits for room without any
// lock the loop thread needs: meanwhile the loop reads and hands on the peer's next request, and
// another thread's answer is taken at once and follows the large one whole, in the order sent.
TEST_F(ReceiverTest, TheLoopServesTheConnectionWhileAWriterWaitsForRoom) {
  const concurrent::ScopedSpareCore spare(true);
  // Longer than any wait of the test: the writer waits for room until the peer reads.
  const concurrent::ScopedLongestWatch longest(std::chrono::microseconds(120'000'000));
  start();
  constexpr std::size_t kLarge = std::size_t{16} << 20;  // far beyond the socket's buffer
  std::atomic<bool> large_sent{false};
  PeerThreads writer(*peer_);
  writer.run([&] {
    receiver_->send(answer_header(1, kLarge), std::make_shared<PayloadBytes>(kLarge, 0x5A));
    large_sent = true;
  });
  // The writer has begun: the peer has bytes to read. It has filled the socket and waits for
  // room (it cannot have written it all).
  pollfd readable{peer_->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 60000), 1);
  ASSERT_TRUE(peer_->write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 7, {1, 2, 3})));
  ASSERT_TRUE(client_->wait_for(1, 60s)) << "the loop thread did not serve the request";
  EXPECT_EQ(client_->delivered()[0].header.req_id, 7u);
  EXPECT_FALSE(large_sent.load()) << "the writer gave up waiting for room";
  std::thread other([&] {
    receiver_->send(answer_header(2, 10), std::make_shared<PayloadBytes>(10, 0x11));
  });
  other.join();  // returns at once: queued behind the large answer
  EXPECT_FALSE(large_sent.load());
  const auto first = peer_->read_reply(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.resp_id, 1u);
  ASSERT_EQ(first->second.size(), kLarge);
  EXPECT_TRUE(std::all_of(first->second.begin(), first->second.end(),
                          [](uint8_t b) { return b == 0x5A; }));
  const auto second = peer_->read_reply(60s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.resp_id, 2u);
  EXPECT_EQ(second->second.size(), 10u);
  EXPECT_TRUE(testing::eventually([&] { return large_sent.load(); }));
  EXPECT_EQ(client_->disconnects(), 0);
}

// Threads answering to a connection that is gone: a peer that has stopped taking answers (its
// receiving side shut: the threads' own writes fail, the connection stays readable) or one that
// closes while they write, the threads waiting for room (a core spare) or leaving the rest to the
// loop. The connection is closed once, answers after that are dropped, and no thread writes to a
// closed descriptor (the sanitizer builds watch).
TEST_F(ReceiverTest, AConnectionLostWhileThreadsAnswerIsClosedOnce) {
  const struct {
    const char* label;
    std::function<void(TestSocket&)> lose;
    bool before_answers;
  } kCases[] = {
      {"peer stopped taking answers", [](TestSocket& peer) { ::shutdown(peer.fd(), SHUT_RD); },
       true},
      {"peer closes", [](TestSocket& peer) { peer.close_now(); }, false},
  };
  // As in the service program: the loop thread's own writes to a peer that has gone fail with
  // EPIPE instead of ending the process.
  const auto previous_pipe_action = std::signal(SIGPIPE, SIG_IGN);
  for (const bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "writers wait for room" : "the loop writes the rest");
    const concurrent::ScopedSpareCore waiting(spare);
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.label);
      next_case();
      start();
      if (c.before_answers) {
        c.lose(*peer_);
      }
      std::atomic<bool> stop{false};
      std::vector<std::thread> senders;
      for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
          for (int i = 0; i < 20000 && !stop; ++i) {
            receiver_->send(answer_header(t * 100000 + i, 512),
                            std::make_shared<PayloadBytes>(512, 1));
          }
        });
      }
      if (!c.before_answers) {
        EXPECT_TRUE(peer_->read_reply());  // the threads are writing
        c.lose(*peer_);
      }
      EXPECT_TRUE(client_->wait_disconnected(20s));
      stop = true;
      for (auto& sender : senders) {
        sender.join();
      }
      EXPECT_EQ(client_->disconnects(), 1);
      loop_.post([&] { EXPECT_TRUE(receiver_->exited()); });
    }
  }
  (void)std::signal(SIGPIPE, previous_pipe_action);
}

// Plain frames and registrations, each registration's descriptor sent with its own first byte,
// written back to back while the receiver reads: whatever frames a read takes together, each
// registration gets its own descriptor and no plain frame gets one.
TEST_F(ReceiverTest, DescriptorsStayWithTheirFramesWhenReadsTakeSeveralFrames) {
  const concurrent::ScopedSpareCore polling(true);  // reads while the loop polls, too
  client_->answer_each();
  start();
  constexpr int kRounds = 40;
  std::vector<UniqueFd> memories;
  for (int r = 0; r < kRounds; ++r) {
    memories.push_back(make_memory());
    ASSERT_TRUE(memories.back().valid());
    ASSERT_TRUE(peer_->write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 3 * r, {1, 2, 3})));
    ASSERT_TRUE(peer_->write_with_fds(testing::registration_frame(3 * r + 1, 4096, 512),
                                      {memories.back().get()}));
    ASSERT_TRUE(peer_->write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 3 * r + 2, {})));
  }
  ASSERT_TRUE(client_->wait_for(3 * kRounds));
  const auto got = client_->delivered();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].header.req_id, i);
    if (i % 3 != 1) {
      EXPECT_EQ(got[i].kind, kRawPayload);
      EXPECT_TRUE(got[i].descriptors->empty());
      continue;
    }
    EXPECT_EQ(got[i].kind, kSfdPayload);
    ASSERT_EQ(got[i].descriptors->size(), 1u);
    EXPECT_EQ(inode_of(got[i].descriptors->front().get()), inode_of(memories[i / 3].get()));
    ASSERT_EQ(got[i].pieces.size(), 1u);
    EXPECT_EQ(got[i].pieces[0].size, 512u);
  }
  EXPECT_EQ(client_->disconnects(), 0);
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

namespace vlt::zeu::proxy::transporter {
namespace {

// What the loop thread's receiver holds, read on the loop thread, with the most it held.
struct Load {
  Held now;
  Held most;
};
Load load_of(LoopThread& loop, const std::shared_ptr<UVTransReceiver>& receiver) {
  Load load;
  loop.post([&] {
    load.now = receiver->holdings().connection();
    load.most = receiver->holdings().most();
  });
  return load;
}

// A client that sends far more than it is answered: reading pauses at the connection's bound, in
// requests or in bytes, whichever comes first, and goes on as the answers go out; nothing is lost.
TEST_F(ReceiverTest, ReadingPausesAtTheBoundOfRequestsOrBytesTakenAndGoesOnWhenAnswered) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t bound;  // requests delivered before the first answer
  };
  const Case cases[] = {
      {"small requests: the request bound", 64, kMaxTakenRequests},
      {"4 MiB requests: the byte bound", std::size_t{4} << 20, kWriteHighWater / (std::size_t{4} << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<RecordingClient>();
    start();
    const std::size_t total = 3 * c.bound + 5;
    std::thread writer;
    struct Joined {
      std::thread& thread;
      int fd;
      ~Joined() {
        if (thread.joinable()) {
          ::shutdown(fd, SHUT_RDWR);  // a failed case leaves the writer blocked
          thread.join();
        }
      }
    } joined{writer, peer_->fd()};
    writer = std::thread([&] {
      const auto bytes = frame(protocol::PROXY_REQ_INFER, 0, std::vector<uint8_t>(c.payload, 7));
      for (std::size_t i = 0; i < total; ++i) {
        auto one = bytes;
        protocol::proxy_req header;
        std::memcpy(&header, one.data(), sizeof header);
        header.req_id = i;
        std::memcpy(one.data(), &header, sizeof header);
        if (!peer_->write_all(one)) {
          return;  // the test failed below
        }
      }
    });
    ASSERT_TRUE(client_->wait_for(c.bound, 60s));
    EXPECT_FALSE(client_->wait_for(c.bound + 1, 200ms));
    auto load = load_of(loop_, receiver_);
    EXPECT_EQ(load.now.requests, c.bound);
    EXPECT_EQ(load.now.bytes, c.bound * c.payload);
    // Answers down to half the requests (and below the lower byte level) let reading go on.
    std::size_t answered = 0;
    while (answered < total) {
      const std::size_t delivered = client_->delivered().size();
      client_->answer(answered, delivered);
      answered = delivered;
      if (answered < total) {
        ASSERT_TRUE(client_->wait_for(answered + 1, 60s)) << answered;
      }
    }
    writer.join();
    load = load_of(loop_, receiver_);
    EXPECT_EQ(load.now.requests, 0u);
    EXPECT_EQ(load.now.bytes, 0u);
    EXPECT_EQ(load.most.requests, c.bound);
    const auto got = client_->delivered();
    ASSERT_EQ(got.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
      EXPECT_EQ(got[i].header.req_id, i);
    }
    for (std::size_t i = 0; i < total; ++i) {
      ASSERT_TRUE(peer_->read_reply(60s)) << i;  // every answer arrives
    }
    TearDown();
  }
}

// A frame whose rest does not come closes its connection after the (scaled) frame time, and the
// descriptors it brought are closed; frames that come whole, however slowly, are served.
TEST_F(ReceiverTest, AFrameWhoseRestDoesNotComeClosesTheConnectionAndItsDescriptors) {
  const concurrent::ScopedWaitScale quick(0.01);  // the shortest frame time instead of 10 s
  start();
  const UniqueFd memory = make_memory();
  ASSERT_TRUE(memory.valid());
  const auto registration = testing::registration_frame(2, 4096, 512);
  const std::vector<uint8_t> first(registration.begin(), registration.begin() + 1);
  ASSERT_TRUE(peer_->write_with_fds(first, {memory.get(), memory.get(), memory.get()}));
  ASSERT_TRUE(testing::eventually([&] { return holdings_->total().frame_descriptors == 3; }));
  ASSERT_TRUE(client_->wait_disconnected(10s));
  EXPECT_TRUE(peer_->wait_closed());
  EXPECT_TRUE(client_->delivered().empty());
  EXPECT_TRUE(testing::eventually([&] { return holdings_->total().frame_descriptors == 0; }));
  EXPECT_TRUE(capture_.contents().find("but not its rest in time") != std::string::npos);
}

// The rest of a frame that came in time, while the loop was held up past the frame's time (a
// loaded host), is read rather than the frame closed: the loop runs its timers before its reads.
// Over a socket file as over TCP.
TEST_F(ReceiverTest, AFrameWhoseRestCameWhileTheLoopWasHeldUpIsServed) {
  const concurrent::ScopedWaitScale quick(0.01);  // the shortest frame time, 2 s
  for (const Transport transport : kTransports) {
    SCOPED_TRACE(name_of(transport));
    next_case();
    start(transport);
    const auto bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 9, std::vector<uint8_t>(64, 1));
    ASSERT_TRUE(peer_->write_all(bytes.data(), 1));
    std::this_thread::sleep_for(300ms);  // the loop reads the first byte and times the frame
    loop_.post([&] {
      (void)peer_->write_all(bytes.data() + 1, bytes.size() - 1);
      std::this_thread::sleep_for(3s);  // past the frame's time
    });
    ASSERT_TRUE(client_->wait_for(1));
    EXPECT_EQ(client_->disconnects(), 0);
  }
}

// A frame that comes in pieces is served when it is whole within its time, however slowly the
// pieces come.
TEST_F(ReceiverTest, AFrameWhoseRestComesBitByBitWithinItsTimeIsServed) {
  const concurrent::ScopedWaitScale quick(0.5);  // a frame time of 5 s
  start();
  const auto bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 9, std::vector<uint8_t>(64, 1));
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    ASSERT_TRUE(peer_->write_all(bytes.data() + i, std::min<std::size_t>(16, bytes.size() - i)));
    EXPECT_FALSE(client_->wait_for(1, 100ms) && i + 16 < bytes.size());
  }
  ASSERT_TRUE(client_->wait_for(1));
  EXPECT_EQ(client_->disconnects(), 0);
}

// A frame has its whole time from its first bytes: one that trickles a byte at a time, each
// well within the frame time of the one before, is closed all the same.
TEST_F(ReceiverTest, AFrameThatTricklesIsClosedWhenItsWholeTimeIsOver) {
  const concurrent::ScopedWaitScale quick(0.01);  // the shortest frame time, 2 s
  start();
  const auto bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 9, std::vector<uint8_t>(4096, 1));
  const auto start_time = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  // A byte every 200 ms would keep a frame whose time restarts with each read open for 14 min.
  while (sent < bytes.size() && !client_->wait_disconnected(200ms)) {
    if (!peer_->write_all(bytes.data() + sent, 1)) {
      break;  // closed meanwhile
    }
    ++sent;
    ASSERT_LT(std::chrono::steady_clock::now() - start_time, 60s) << "never closed";
  }
  EXPECT_TRUE(client_->wait_disconnected(10s));
  EXPECT_LT(sent, bytes.size());
  EXPECT_TRUE(client_->delivered().empty());
  EXPECT_TRUE(capture_.contents().find("but not its rest in time") != std::string::npos);
}

// The service's budgets with a frames' room of `bytes`: a user's part a 16th of it, a frame at
// most half of it.
Budgets frame_room_of(uint64_t bytes) {
  return service_budgets(std::size_t{1} << 16, 128, bytes, uint64_t{1} << 32);
}

// A frame that waits to enter the frames' room is not charged the wait: the service keeps it
// waiting, not its client. It waits past its frame time and goes on, whole, once the room is
// freed; the frame holding the room would end by its own time were its client to stall. Over a
// socket file as over TCP, where libuv asks for each read's buffer.
TEST_F(ReceiverTest, AFrameWaitingForRoomIsNotChargedTheWaitAndGoesOnOnceLetIn) {
  const concurrent::ScopedWaitScale quick(0.01);  // the shortest frame time, 2 s
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  for (const Transport transport : kTransports) {
    SCOPED_TRACE(name_of(transport));
    next_case();
    client_->answer_each();
    holdings_ = std::make_shared<Holdings>(frame_room_of(32 * kMiB));
    // Another user's frame holds the shared room until the test lets it go.
    const auto other = holdings_->open("x");
    ASSERT_TRUE(other->grow_frame(kMiB, 16 * kMiB));
    start(transport);
    std::vector<uint8_t> payload(4 * kMiB);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<uint8_t>(i * 7);
    }
    PeerThreads writer(*peer_);
    writer.write(*peer_, frame(protocol::PROXY_REQ_UTILS_ECHO, 1, payload));
    ASSERT_TRUE(testing::eventually(
        [&] { return receiver_->holdings().reading() == Reading::kWaitingForRoom; }, 10s));
    // Its first bytes are read; it holds none of the room.
    EXPECT_EQ(receiver_->holdings().connection().frame_bytes, kAlwaysGrantedFrameBytes);
    EXPECT_EQ(receiver_->holdings().connection().frame_room, 0u);
    // Past its frame time (expected to run out).
    EXPECT_FALSE(client_->wait_disconnected(3s)) << "the wait for room was charged to the frame";
    other->set_frame(0, 0);  // the room is freed
    ASSERT_TRUE(client_->wait_for(1, 10s)) << "the frame did not go on";
    ASSERT_TRUE(client_->delivered()[0].bytes);
    EXPECT_TRUE(*client_->delivered()[0].bytes == payload);
    const auto reply = peer_->read_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first.resp_id, 1u);
    EXPECT_EQ(client_->disconnects(), 0);
    EXPECT_TRUE(capture_.contents().find("but not its rest in time") == std::string::npos);
  }
}

// Two large frames of one user on two connections at once, together more than its part and the
// shared room: one is let in and comes whole, the other waits for it and follows. Had each held
// some of the room, both would wait for room only the other frees. Each peer first sends a little less than half the
// share and waits until both frames have come as far as the room lets them, so that neither can
// end first by chance. The frames have their whole time, which a busy machine may need: a failure
// shows as a closed connection, which ends the waits.
TEST_F(ReceiverTest, TwoLargeFramesOfOneUserAtOnceAreBothDelivered) {
  const uint64_t share = uint64_t{10} << 20;
  for (const Transport transport : kTransports) {
    SCOPED_TRACE(name_of(transport));
    next_case();
    second_client_ = std::make_shared<RecordingClient>();
    holdings_ = std::make_shared<Holdings>(frame_room_of(2 * share));
    start(transport);
    start_second(transport);
    std::vector<uint8_t> payload(share * 3 / 5);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<uint8_t>(i * 13);
    }
    const std::vector<uint8_t> bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 1, payload);
    const std::size_t first_part = protocol::kHeaderSize + share / 2 - kFramePiece / 2;
    std::atomic<bool> go{false};
    PeerThreads writers(*peer_);
    PeerThreads second_writers(*second_peer_);
    for (auto [threads, peer] : {std::pair{&writers, peer_.get()},
                                 std::pair{&second_writers, second_peer_.get()}}) {
      threads->run([&, peer = peer] {
        if (!peer->write_all(bytes.data(), first_part)) {
          return;
        }
        go.wait(false);
        (void)peer->write_all(bytes.data() + first_part, bytes.size() - first_part);
      });
    }
    // Each frame holds half the share, or waits for room.
    const auto as_far_as_it_may = [&](const UVTransReceiver& receiver) {
      return receiver.holdings().connection().frame_bytes >= share / 2 ||
             receiver.holdings().reading() == Reading::kWaitingForRoom;
    };
    const auto closed = [&] {
      return client_->disconnects() != 0 || second_client_->disconnects() != 0;
    };
    const bool started = testing::eventually(
        [&] {
          return (as_far_as_it_may(*receiver_) && as_far_as_it_may(*second_receiver_)) ||
                 closed();
        },
        60s);
    go.store(true);
    go.notify_all();
    ASSERT_TRUE(started && !closed());
    ASSERT_TRUE(client_->wait_for(1, 60s)) << "the first connection's frame was not delivered";
    ASSERT_TRUE(second_client_->wait_for(1, 60s)) << "the second's was not";
    for (const auto& client : {client_, second_client_}) {
      ASSERT_TRUE(client->delivered()[0].bytes);
      EXPECT_TRUE(*client->delivered()[0].bytes == payload);
      EXPECT_EQ(client->disconnects(), 0);
    }
    EXPECT_TRUE(testing::eventually([&] { return holdings_->total().frame_bytes == 0; }));
  }
}

// Frames of two other users in the room, and this connection's, which does not fit beside them:
// it waits before it holds any room, while they grow to their whole sizes without waiting (they
// hold room for them); as they come whole and end, it is let in and comes whole too.
TEST_F(ReceiverTest, FramesInTheRoomNeverWaitAndTheFrameWaitingBesideThemFollows) {
  const concurrent::ScopedWaitScale slow(3.0);  // frame times of 30 s: nothing here may close it
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  for (const Transport transport : kTransports) {
    SCOPED_TRACE(name_of(transport));
    next_case();
    client_->answer_each();
    holdings_ = std::make_shared<Holdings>(frame_room_of(20 * kMiB));
    // Two other users' frames came first and hold 5 MiB each of the room.
    const auto x = holdings_->open("x");
    const auto y = holdings_->open("y");
    ASSERT_TRUE(x->grow_frame(kMiB, 5 * kMiB) && y->grow_frame(kMiB, 5 * kMiB));
    start(transport);
    PeerThreads writer(*peer_);
    writer.write(*peer_, frame(protocol::PROXY_REQ_UTILS_ECHO, 1,
                               std::vector<uint8_t>(6 * kMiB, 1)));
    ASSERT_TRUE(testing::eventually(
        [&] { return receiver_->holdings().reading() == Reading::kWaitingForRoom; }, 10s));
    EXPECT_EQ(receiver_->holdings().connection().frame_room, 0u);
    for (const auto& other : {x, y}) {
      EXPECT_TRUE(other->grow_frame_or_wait(5 * kMiB, 5 * kMiB)) << "a frame in the room waits";
      other->set_frame(0, 0);
    }
    ASSERT_TRUE(client_->wait_for(1, 10s)) << "the frame did not go on";
    EXPECT_TRUE(peer_->read_reply(10s));
    EXPECT_EQ(client_->disconnects(), 0);
  }
}

// Writes `count` frames of `type` with ids from `first` on, each with `payload` bytes.
void write_frames(TestSocket& peer, uint16_t type, uint64_t first, std::size_t count,
                  std::size_t payload = 16) {
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(peer.write_all(frame(type, first + i, std::vector<uint8_t>(payload, 3))));
  }
}

// Paused at its bound of requests, a connection is read again only once half of them are
// answered: not while one answer after another brings it just under the bound.
TEST_F(ReceiverTest, ReadingGoesOnOnlyOnceHalfTheRequestsTakenAreAnswered) {
  start();
  write_frames(*peer_, protocol::PROXY_REQ_INFER, 0, 2 * kMaxTakenRequests);
  ASSERT_TRUE(client_->wait_for(kMaxTakenRequests, 30s));
  EXPECT_FALSE(client_->wait_for(kMaxTakenRequests + 1, 200ms));
  // Down to one under the bound, and then to one above half of it: still paused.
  std::size_t answered = 0;
  for (const std::size_t left : {kMaxTakenRequests - 1, kMaxTakenRequests / 2 + 1}) {
    SCOPED_TRACE(left);
    client_->answer(answered, kMaxTakenRequests - left);
    answered = kMaxTakenRequests - left;
    EXPECT_FALSE(client_->wait_for(kMaxTakenRequests + 1, 200ms));
  }
  client_->answer(answered, kMaxTakenRequests / 2);  // half are left: reading goes on
  EXPECT_TRUE(client_->wait_for(kMaxTakenRequests + 1, 30s));
}

// Requests the client answers with no reply (types it does not know) never count toward the
// bound: a client sending only those is read on and on.
TEST_F(ReceiverTest, RequestsAnsweredWithNoReplyDoNotCount) {
  client_->reply_to_none();
  start();
  write_frames(*peer_, 0x7FFF, 0, 3 * kMaxTakenRequests);
  EXPECT_TRUE(client_->wait_for(3 * kMaxTakenRequests, 30s));
  loop_.post([&] { EXPECT_EQ(receiver_->holdings().connection().requests, 0u); });
}

// The peer reads no answer: an answer that must wait behind a large one counts for the user from
// the moment its request stops counting, even while the loop thread, busy elsewhere, has not
// measured what waits. Were it counted only then, the user's other connections could read into
// the room the answer still takes.
TEST_F(ReceiverTest, AQueuedAnswerCountsForItsUserFromTheMomentItsRequestStops) {
  start();
  constexpr std::size_t kPayload = std::size_t{1} << 20;
  ASSERT_TRUE(peer_->write_all(
      frame(protocol::PROXY_REQ_UTILS_ECHO, 1, std::vector<uint8_t>(kPayload, 1))));
  ASSERT_TRUE(client_->wait_for(1, 30s));
  // A large answer fills the socket; the loop thread holds the rest.
  constexpr std::size_t kLarge = std::size_t{16} << 20;
  loop_.post([&] {
    receiver_->send(answer_header(100, kLarge), std::make_shared<PayloadBytes>(kLarge, 0xA1));
  });
  const auto bytes = [&] { return holdings_->user("test").bytes; };
  const uint64_t before = bytes();
  ASSERT_GE(before, kPayload);

  // The loop thread busy: nothing measures meanwhile.
  std::promise<void> busy;
  std::promise<void> release;
  std::thread holder([&] {
    loop_.post([&] {
      busy.set_value();
      release.get_future().wait();
    });
  });
  busy.get_future().wait();
  std::thread([&] {
    receiver_->send(answer_header(1, kPayload), std::make_shared<PayloadBytes>(kPayload, 2));
  }).join();
  const uint64_t answered = bytes();
  release.set_value();
  holder.join();
  EXPECT_GE(answered, before) << "the request stopped counting before its answer did";
  // Measured by the loop thread, the answer counts once.
  EXPECT_TRUE(testing::eventually([&] { return bytes() <= answered; }));
}

// A registration frame of `count` descriptors, each with its {offset, size} record.
std::vector<uint8_t> registrations_frame(uint64_t id, std::size_t count) {
  std::vector<uint8_t> records;
  for (std::size_t i = 0; i < count; ++i) {
    const uint64_t offset = 0;
    const uint64_t size = 512;
    records.insert(records.end(), reinterpret_cast<const uint8_t*>(&offset),
                   reinterpret_cast<const uint8_t*>(&offset) + sizeof offset);
    records.insert(records.end(), reinterpret_cast<const uint8_t*>(&size),
                   reinterpret_cast<const uint8_t*>(&size) + sizeof size);
  }
  auto bytes = frame(protocol::PROXY_REQ_CLIENT_REGSHM, id, records);
  protocol::proxy_req req{};
  std::memcpy(&req, bytes.data(), sizeof req);
  req.handle_count = static_cast<uint8_t>(count);
  std::memcpy(bytes.data(), &req, sizeof req);
  return bytes;
}

// Requests not yet answered hold the descriptors they brought: reading pauses once they hold
// as many as one frame may bring, however few the requests, and goes on once they hold half.
TEST_F(ReceiverTest, ReadingPausesAtTheDescriptorsUnansweredRequestsHold) {
  start();
  const UniqueFd memory = make_memory();
  ASSERT_TRUE(memory.valid());
  constexpr std::size_t kEach = 100;  // three hold more than one frame may bring
  const std::vector<int> fds(kEach, memory.get());
  for (uint64_t id = 0; id < 3; ++id) {
    ASSERT_TRUE(peer_->write_with_fds(registrations_frame(id, kEach), fds));
  }
  write_frames(*peer_, protocol::PROXY_REQ_UTILS_ECHO, 3, 1);
  ASSERT_TRUE(client_->wait_for(3, 30s));
  loop_.post([&] { EXPECT_EQ(receiver_->holdings().connection().descriptors, 3 * kEach); });
  EXPECT_FALSE(client_->wait_for(4, 200ms));
  client_->answer(0, 1);  // 200 held: still paused
  EXPECT_FALSE(client_->wait_for(4, 200ms));
  client_->answer(1, 2);  // 100 held, under half the bound
  EXPECT_TRUE(client_->wait_for(4, 30s));
}

// A payload buffer kept from an earlier frame, large enough for the whole of the next, counts as a
// fresh one would: its first piece, not its whole size, until the bytes fill it (the frames' room
// holds the frame's whole size either way).
TEST_F(ReceiverTest, AKeptPayloadBufferCountsItsFirstPieceAsAFreshOne) {
  client_->answer_each();
  start();
  constexpr std::size_t kSize = std::size_t{3} << 20;
  ASSERT_TRUE(peer_->write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 1,
                                     std::vector<uint8_t>(kSize, 1))));
  ASSERT_TRUE(client_->wait_for(1, 10s));
  ASSERT_TRUE(peer_->read_reply(10s));
  client_->forget_payloads();  // its buffer is kept for the next frame
  protocol::proxy_req req = protocol::make_request(2, protocol::PROXY_REQ_UTILS_ECHO, kSize);
  std::vector<uint8_t> part(sizeof req + (std::size_t{100} << 10), 2);
  std::memcpy(part.data(), &req, sizeof req);
  ASSERT_TRUE(peer_->write_all(part));
  ASSERT_TRUE(testing::eventually([&] { return holdings_->total().frame_bytes != 0; }, 10s));
  EXPECT_EQ(holdings_->total().frame_bytes, kFramePiece);
  EXPECT_EQ(holdings_->total().frame_room, kSize);
}

// Small answers a client does not read cost the service more than their bytes: each its write
// request, its header's allocation, its place in the queue. They count so, beside their bytes, and
// the user's bound holds them: with a 1 MiB bound, a client sending 8,000 requests answered by a
// 64-byte header alone, reading none, is held back with fewer than 3,000 answers unwritten (their
// bytes alone, 512 KB, would never reach it). When its connection closes, its failed (or
// cancelled) writes make one line with their count, not a line each.
TEST_F(ReceiverTest, SmallUnreadAnswersCountWhatTheyCostAndTheirFailedWritesMakeOneLine) {
  Budgets bound = budgets();
  bound.user_bytes = uint64_t{1} << 20;
  const struct Ending {
    const char* label;
    bool by_peer;  // else the service closes the connection
    const char* cause;
  } kEndings[] = {{"the service closes the connection", false, "operation canceled"},
                  {"the peer closes its end", true, "broken pipe"}};
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.label);
    next_case();
    holdings_ = std::make_shared<Holdings>(bound);
    client_->answer_each();
    start();
    constexpr std::size_t kRequests = 8000;
    std::vector<uint8_t> requests;
    for (std::size_t i = 0; i < kRequests; ++i) {
      const auto one = frame(protocol::PROXY_REQ_UTILS_ECHO, i + 1, {});
      requests.insert(requests.end(), one.begin(), one.end());
    }
    PeerThreads writer(*peer_);
    writer.write(*peer_, std::move(requests));
    // The answers the service holds: those answered less those in the peer's socket (a header
    // partly written counts whole).
    const auto unwritten = [&] {
      int in_socket = 0;
      EXPECT_EQ(::ioctl(peer_->fd(), FIONREAD, &in_socket), 0);
      return client_->delivered().size() -
             static_cast<std::size_t>(in_socket) / protocol::kHeaderSize;
    };
    const uint64_t kCost = protocol::kHeaderSize + kReplyRecordBytes;
    ASSERT_TRUE(testing::eventually(
        [&] { return receiver_->holdings().reading() == Reading::kHeldBack; }, 10s))
        << "the user's bound never held the small answers back";
    std::size_t held = 0;
    EXPECT_TRUE(testing::eventually([&] {
      held = unwritten();
      const uint64_t counted = holdings_->user("test").bytes;
      return counted <= held * kCost && counted + protocol::kHeaderSize >= held * kCost;
    })) << held << " answers unwritten, " << holdings_->user("test").bytes << " bytes counted";
    EXPECT_LT(held, bound.user_bytes / kCost + kMaxTakenRequests);
    EXPECT_LT(client_->delivered().size(), kRequests);

    const std::size_t log_before = capture_.contents().size();
    if (ending.by_peer) {
      ::shutdown(peer_->fd(), SHUT_RDWR);  // the service's writes fail; its reading waits
      ASSERT_TRUE(client_->wait_disconnected(10s)) << "a failed write left the connection open";
    } else {
      loop_.post([&] { receiver_->exit(); });
    }
    loop_.post([] {});  // the close callbacks have run
    const std::string log = capture_.contents().substr(log_before);
    EXPECT_EQ(log.find("write failed for token"), std::string::npos);
    const std::string line = "write failed for " + std::to_string(held) +
                             " replies to client 3 cause: " + ending.cause;
    EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("write failed for", log.find(line) + 1), std::string::npos);
  }
}

// A frame's buffer grows with the bytes that come, a piece at a time: it never holds much more
// than what was sent (a buffer that doubled would hold 8 MiB for 5 MiB).
TEST_F(ReceiverTest, AnUnfinishedFrameHoldsAboutTheBytesSent) {
  start();
  protocol::proxy_req req = protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, 8u << 20);
  std::vector<uint8_t> bytes(sizeof req + (std::size_t{5} << 20), 1);
  std::memcpy(bytes.data(), &req, sizeof req);
  {
    PeerThreads writer(*peer_);
    writer.write(*peer_, std::move(bytes));
    ASSERT_TRUE(testing::eventually(
        [&] { return holdings_->total().frame_bytes >= (uint64_t{5} << 20); }, 30s));
    EXPECT_LE(holdings_->total().frame_bytes, (uint64_t{6} << 20));
  }  // the peer's socket is shut
  ASSERT_TRUE(client_->wait_disconnected());
  EXPECT_TRUE(testing::eventually([&] { return holdings_->total().frame_bytes == 0; }));
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
