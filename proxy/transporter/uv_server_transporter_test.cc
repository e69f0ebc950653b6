#include "proxy/transporter/uv_server_transporter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/wait_scale.h"
#include "common/files/file_user_test_util.h"
#include "common/logging/log_capture.h"
#include "common/logging/logger_factory.h"
#include "conf_mgmnt/wide_text.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/transporter/keep_alive.h"
#include "proxy/transporter/peer_identity.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "testing/fake_connected_client.h"
#include "testing/process_descriptors.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using namespace std::chrono_literals;
using conf_mgmnt::proxy::ClientManagerType;
using conf_mgmnt::proxy::InterfaceConfig;
using conf_mgmnt::proxy::Transporter;
using conf_mgmnt::proxy::TransporterType;
using testing::eventually;
using testing::frame;
using testing::open_fd_count;
using testing::Service;
using testing::socket_file;
using testing::tcp;
using testing::TestSocket;

// Large frames on a loaded machine.
constexpr auto kGenerous = std::chrono::seconds(60);

bool contains(const logger::testing::LogFileCapture& capture, const std::string& text) {
  return capture.contents().find(text) != std::string::npos;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : dir_(logger::testing::make_temp_dir()) {}
  ~TransportTest() override { std::filesystem::remove_all(dir_); }
  // The disconnected clients' clean-up tasks end before the process does.
  void TearDown() override { EXPECT_TRUE(integration::release_cleanup_tasks(1024, 20s)); }
  [[nodiscard]] std::string path(const char* name) const { return (dir_ / name).string(); }

  struct Connector {
    const char* name;
    std::function<TestSocket()> connect;
  };
  // One per kind of listener of a service on socket file "proxy.sock" and TCP.
  std::vector<Connector> connectors(const Service& service) const {
    return {
        {"socket file", [this] { return TestSocket::connect_unix(path("proxy.sock"), kGenerous); }},
        {"tcp", [&service] { return TestSocket::connect_tcp(service.port(), kGenerous); }},
    };
  }

  logger::testing::LogFileCapture capture_;
  std::filesystem::path dir_;
};

// Register, echo with a payload, close.
void converse(TestSocket& s) {
  ASSERT_TRUE(s.valid());
  ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_CLIENT_REGISTER, 1, {}, 0xABCDEF)));
  auto reg = s.read_reply();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->first.vermagic, protocol::kVerMagic);
  EXPECT_EQ(reg->first.resp_id, 1u);
  EXPECT_EQ(reg->first.resp_type, protocol::PROXY_REQ_CLIENT_REGISTER);
  EXPECT_EQ(reg->first.status, 0);
  EXPECT_EQ(reg->first.u.echo.msg, 0xABCDEFu);

  std::vector<uint8_t> payload(4096);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(i * 7);
  }
  ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 2, payload, 42)));
  auto echo = s.read_reply();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first.resp_id, 2u);
  EXPECT_EQ(echo->first.status, 0);
  EXPECT_EQ(echo->first.u.echo.msg, 42u);
  EXPECT_EQ(echo->second, payload);

  ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_CLIENT_CLOSE, 3, {})));
  EXPECT_TRUE(s.wait_closed());
}

// The socket of this process whose ends are those of `client` the other way round (the end the
// service accepted); -1 when there is none.
int accepted_end_of(int client) {
  const auto near = local_end(client);
  const auto far = peer_end(client);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    const auto local = local_end(fd);
    const auto peer = peer_end(fd);
    if (fd != client && near && far && local == far && peer == near) {
      return fd;
    }
  }
  return -1;
}

// Every TCP connection the service accepts is kept alive, so that a peer whose host vanished
// without a word is let go: probed after 5 min idle, every 30 s after that, and given up after four
// probes unanswered; the times at the wait scale. No user time-out, which would give up a live
// peer that keeps its window shut (keep_alive_test.cc).
TEST_F(TransportTest, AcceptedTcpConnectionsAreKeptAlive) {
  const struct Case {
    double scale;
    int idle;
    int interval;
  } kCases[] = {{1.0, 300, 30}, {0.01, 3, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scale);
    const concurrent::ScopedWaitScale scaled(c.scale);
    Service service({tcp("127.0.0.1")});
    auto s = TestSocket::connect_tcp(service.port());
    ASSERT_TRUE(s.valid());
    // Its client is made once its options are set.
    ASSERT_TRUE(eventually([&] { return service.manager().client_count() == 1; }));
    const int accepted = accepted_end_of(s.fd());
    ASSERT_GE(accepted, 0);
    const auto option = [&](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      EXPECT_EQ(::getsockopt(accepted, level, name, &value, &length), 0) << std::strerror(errno);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
    // The client's own end is left as it was.
    int own = -1;
    socklen_t length = sizeof own;
    ASSERT_EQ(::getsockopt(s.fd(), SOL_SOCKET, SO_KEEPALIVE, &own, &length), 0);
    EXPECT_EQ(own, 0);
  }
}

TEST_F(TransportTest, RegisterEchoAndCloseOverSocketFileAndTcp) {
  Service service({socket_file(path("proxy.sock")), tcp("127.0.0.1")});
  {
    SCOPED_TRACE("socket file");
    auto s = TestSocket::connect_unix(path("proxy.sock"));
    converse(s);
  }
  {
    SCOPED_TRACE("tcp");
    auto s = TestSocket::connect_tcp(service.port());
    converse(s);
  }
  EXPECT_TRUE(eventually([&] { return service.manager().client_count() == 0; }));
  // Every local user may reach the socket file.
  struct stat st {};
  ASSERT_EQ(stat(path("proxy.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0666, 0666u);
}

// A payload buffer starts at 1 MiB and grows as bytes arrive: payloads of several MiB with an odd
// tail (blobs, bulk writes, inference inputs) come through whole, by recvmsg on a socket file and
// by plain reads on TCP.
TEST_F(TransportTest, FramesLargerThanTheFirstBufferRoundTripOverSocketFileAndTcp) {
  Service service({socket_file(path("proxy.sock")), tcp("127.0.0.1")});
  std::vector<uint8_t> payload((std::size_t{3} << 20) + 333);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(i * 13 + (i >> 20));
  }
  for (const auto& c : connectors(service)) {
    SCOPED_TRACE(c.name);
    auto s = c.connect();
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_CLIENT_REGISTER, 1, {})));
    ASSERT_TRUE(s.read_reply(kGenerous));
    // Two in a row: the second frame starts where the first one's odd tail ends.
    for (const uint64_t id : {2, 3}) {
      ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, id, payload, id)));
      const auto echo = s.read_reply(kGenerous);
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->first.resp_id, id);
      EXPECT_EQ(echo->first.status, 0);
      EXPECT_EQ(echo->second.size(), payload.size());
      EXPECT_TRUE(echo->second == payload);
    }
  }
}

// Echoes of every size class sent ahead of their answers, twice over: frames that share a read,
// payloads that outgrow the first read, the connection's payload buffer taken again for smaller
// and larger frames, answers the socket takes only in part. Each answer is its request's bytes,
// in the order sent.
TEST_F(TransportTest, EchoesOfMixedSizesSentAheadComeBackWholeAndInOrder) {
  const concurrent::ScopedSpareCore polling(true);  // the loop polls after its turns
  Service service({socket_file(path("proxy.sock")), tcp("127.0.0.1")});
  const std::size_t kSizes[] = {0,      100,       4096,      (std::size_t{16} << 10) + 1,
                                1 << 20, 3,       (std::size_t{5} << 20) + 1, 4096,
                                1 << 20, 70000};
  std::vector<std::vector<uint8_t>> payloads;
  for (int round = 0; round < 2; ++round) {
    for (const std::size_t size : kSizes) {
      std::vector<uint8_t> bytes(size);
      for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + payloads.size() * 31 + (i >> 12));
      }
      payloads.push_back(std::move(bytes));
    }
  }
  for (const auto& c : connectors(service)) {
    SCOPED_TRACE(c.name);
    auto s = c.connect();
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_CLIENT_REGISTER, 100, {})));
    ASSERT_TRUE(s.read_reply(kGenerous));
    std::thread writer([&] {
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (!s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, i + 1, payloads[i]))) {
          return;  // the reads below fail then
        }
      }
    });
    struct Joined {
      std::thread& thread;
      int fd;
      ~Joined() {
        ::shutdown(fd, SHUT_RDWR);  // a failed read leaves the writer blocked
        thread.join();
      }
    } joined{writer, s.fd()};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      const auto echo = s.read_reply(kGenerous);
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->first.resp_id, i + 1);
      EXPECT_EQ(echo->second.size(), payloads[i].size());
      EXPECT_TRUE(echo->second == payloads[i]);
    }
  }
}

// Request buffers are shared by the connections: one connection's long payload, once answered,
// may hold the next, shorter request of another. Two connections take turns with payloads that
// shrink and grow by one byte and by halves, each filled with its own pattern: every answer is
// exactly its request's bytes, nothing of an earlier, longer request after them.
TEST_F(TransportTest, ConnectionsTakingTurnsGetOnlyTheirOwnBytesBack) {
  Service service({socket_file(path("proxy.sock")), tcp("127.0.0.1")});
  const auto kinds = connectors(service);
  std::vector<TestSocket> sockets;
  for (const auto& kind : kinds) {
    sockets.push_back(kind.connect());
    ASSERT_TRUE(sockets.back().valid());
    ASSERT_TRUE(sockets.back().write_all(frame(protocol::PROXY_REQ_CLIENT_REGISTER, 1, {})));
    ASSERT_TRUE(sockets.back().read_reply(kGenerous));
  }
  const std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t kSizes[] = {kMiB + 1, kMiB, kMiB - 1, kMiB / 2, (std::size_t{64} << 10) + 1,
                                kMiB - 1, std::size_t{4} << 20, kMiB + 1, 100000};
  uint64_t id = 2;
  for (const std::size_t size : kSizes) {
    for (std::size_t k = 0; k < sockets.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << kinds[k].name << " size " << size);
      std::vector<uint8_t> payload(size);
      for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<uint8_t>(i * 11 + id * 29 + 1);
      }
      ASSERT_TRUE(sockets[k].write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, id, payload)));
      const auto echo = sockets[k].read_reply(kGenerous);
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->first.resp_id, id);
      EXPECT_EQ(echo->first.payload_size, size);
      EXPECT_EQ(echo->second.size(), size);
      EXPECT_TRUE(echo->second == payload);
      ++id;
    }
  }
}

// Many connections, each with its own thread echoing one request at a time, over both kinds of
// listener, the loop sleeping between its turns and polling after each while a core is spare:
// every connection is served, each answer is its own request's bytes, and the loop ends.
TEST_F(TransportTest, ManyConnectionsEchoingAtOnceAreEachServedInOrder) {
  for (const bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "polling" : "sleeping");
    const concurrent::ScopedSpareCore polling(spare);
    Service service({socket_file(path("proxy.sock")), tcp("127.0.0.1")});
    const auto kinds = connectors(service);
    constexpr int kConnections = 8;
    constexpr int kEchoes = 150;
    std::vector<std::thread> talkers;
    for (int c = 0; c < kConnections; ++c) {
      talkers.emplace_back([&, c] {
        auto s = kinds[c % kinds.size()].connect();
        ASSERT_TRUE(s.valid());
        ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_CLIENT_REGISTER, 1, {})));
        ASSERT_TRUE(s.read_reply(kGenerous));
        for (int i = 0; i < kEchoes; ++i) {
          const std::vector<uint8_t> payload(static_cast<std::size_t>(i * 37 % 5000),
                                             static_cast<uint8_t>(c * 16 + i));
          const uint64_t id = 2 + static_cast<uint64_t>(i);
          ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, id, payload)));
          const auto echo = s.read_reply(kGenerous);
          ASSERT_TRUE(echo) << "connection " << c << ", echo " << i;
          ASSERT_EQ(echo->first.resp_id, id);
          ASSERT_TRUE(echo->second == payload) << "connection " << c << ", echo " << i;
        }
      });
    }
    for (auto& talker : talkers) {
      talker.join();
    }
  }
}

TEST_F(TransportTest, ClientsGetIdsOneTwoThree) {
  Service service({tcp("127.0.0.1")});
  std::vector<TestSocket> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(TestSocket::connect_tcp(service.port()));
    ASSERT_TRUE(sockets.back().write_all(frame(protocol::PROXY_REQ_CLIENT_REGISTER, 1, {})));
    ASSERT_TRUE(sockets.back().read_reply());  // accepted and served in order
  }
  for (uint64_t id = 1; id <= 3; ++id) {
    const auto client = service.manager().get_client(id);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->get_instance_name(), "ConnectedClient_" + std::to_string(id));
  }
  sockets.clear();  // the service sees the connections end
  EXPECT_TRUE(eventually([&] { return service.manager().client_count() == 0; }));
}

TEST_F(TransportTest, BadHeadersCloseOnlyTheirOwnConnection) {
  Service service({socket_file(path("proxy.sock"))}, ClientManagerType::NORMAL, 1 << 20);
  auto good = TestSocket::connect_unix(path("proxy.sock"));
  auto garbage = TestSocket::connect_unix(path("proxy.sock"));
  auto oversized = TestSocket::connect_unix(path("proxy.sock"));
  ASSERT_TRUE(good.valid() && garbage.valid() && oversized.valid());

  ASSERT_TRUE(garbage.write_all(std::vector<uint8_t>(64, 0xEE)));
  auto big = frame(protocol::PROXY_REQ_UTILS_ECHO, 9, {});
  const uint64_t announced = (1 << 20) + 1;
  std::memcpy(big.data() + 20, &announced, sizeof announced);
  ASSERT_TRUE(oversized.write_all(big));
  EXPECT_TRUE(garbage.wait_closed());
  EXPECT_TRUE(oversized.wait_closed());
  EXPECT_TRUE(contains(capture_, "request with a wrong magic number"));
  EXPECT_TRUE(contains(capture_, "is above the limit  1048576"));

  ASSERT_TRUE(good.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 5, {1, 2, 3})));
  const auto echo = good.read_reply();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->second, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(eventually([&] { return service.manager().client_count() == 1; }));
}

TEST_F(TransportTest, ClientLeavingMidRequestIsCleanedUp) {
  Service service({socket_file(path("proxy.sock"))});
  std::shared_ptr<client_manager::ConnectedClient> client;
  {
    auto s = TestSocket::connect_unix(path("proxy.sock"));
    const auto bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 1, std::vector<uint8_t>(1000));
    ASSERT_TRUE(s.write_all(bytes.data(), 100));  // header and part of the payload
    ASSERT_TRUE(eventually([&] { return service.manager().client_count() == 1; }));
    client = std::dynamic_pointer_cast<client_manager::ConnectedClient>(
        service.manager().get_client(1));
    ASSERT_TRUE(client);
  }
  ASSERT_TRUE(client->wait_until_cleaned_up(5s));
  EXPECT_TRUE(client->is_disconnected());
  EXPECT_EQ(service.manager().client_count(), 0u);
  // Nothing else holds the client any more: receiver, tasks and registry let go of it.
  const std::weak_ptr<client_manager::ConnectedClient> weak = client;
  client.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// A client that goes while the loop still writes its long answer: the loop's write meets a peer
// that has gone (EPIPE, the service ignoring SIGPIPE), the connection is cleaned up once and the
// next client is served.
TEST_F(TransportTest, ClientLeavingWhileItsAnswerIsWrittenIsCleanedUp) {
  Service service({socket_file(path("proxy.sock"))});
  std::shared_ptr<client_manager::ConnectedClient> client;
  {
    auto s = TestSocket::connect_unix(path("proxy.sock"));
    ASSERT_TRUE(s.valid());
    // Far more than the socket takes at once: the loop writes the rest as the peer reads.
    const std::vector<uint8_t> payload(std::size_t{4} << 20, 0x3C);
    ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 1, payload)));
    protocol::proxy_resp header{};
    ASSERT_TRUE(s.read_exact(&header, sizeof header, kGenerous));  // the answer has begun
    EXPECT_EQ(header.payload_size, payload.size());
    client = std::dynamic_pointer_cast<client_manager::ConnectedClient>(
        service.manager().get_client(1));
    ASSERT_TRUE(client);
  }
  ASSERT_TRUE(client->wait_until_cleaned_up(kGenerous));
  EXPECT_TRUE(client->is_disconnected());
  auto next = TestSocket::connect_unix(path("proxy.sock"));
  converse(next);
}

TEST_F(TransportTest, MockClientReadsAndDrops) {
  Service service({socket_file(path("proxy.sock"))}, ClientManagerType::MOCK);
  auto s = TestSocket::connect_unix(path("proxy.sock"));
  ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 1, {1, 2})));
  ASSERT_TRUE(s.write_all(frame(protocol::PROXY_REQ_MODEL_LOAD, 2, {3})));
  EXPECT_FALSE(s.read_reply(100ms));
  // The accept may not have made the client yet on a loaded machine: wait for it.
  ASSERT_TRUE(eventually([&] { return service.manager().get_client(1) != nullptr; }));
  EXPECT_EQ(service.manager().get_client(1)->get_instance_name(), "MockConnectedClient_1");
}

// The highest descriptor number this process has open.
int highest_open_fd() {
  int highest = 0;
  for (const int fd : fakes::open_descriptors()) {
    highest = std::max(highest, fd);
  }
  return highest;
}

// Bytes waiting to be read on socket `fd`.
std::size_t unread_bytes(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0 ? static_cast<std::size_t>(pending)
                                                               : 0;
}

// Whether the peer of socket `fd` has closed the connection (bytes not read yet are skipped).
bool peer_closed(int fd) {
  uint8_t sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return true;
    }
    if (n < 0) {
      return false;
    }
  }
}

// Turns `loop` on this thread until `done` holds; false when `bound` passed first.
bool turn_loop_until(uv_loop_t& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    (void)uv_run(&loop, UV_RUN_NOWAIT);
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Until the loop has something to do, or a little while for what `done` looks at.
    pollfd p{uv_backend_fd(&loop), POLLIN, 0};
    (void)::poll(&p, 1, 10);
  }
}

// Holds the thread that starts a transport's clients inside a client's run while `held`: parked
// in a job of the test's, that thread holds no lock of its own queue.
struct StarterHold {
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;    // guarded by mu
  bool parked = false;  // guarded by mu

  // True once the starter is parked (within `bound`).
  bool wait_parked(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, bound, [this] { return parked; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    changed.notify_all();
  }
};

// A client that answers each request at once, on the loop thread, with the request's echo field:
// a connection is served without a thread of its own. Its run parks the starter while `hold` is
// held.
class EchoClient final : public fakes::FakeConnectedClient {
 public:
  EchoClient(uint64_t id, StarterHold* hold) : FakeConnectedClient(id), hold_(hold) {}
  int run() override {
    std::unique_lock lock(hold_->mu);
    if (hold_->held && !hold_->parked) {
      hold_->parked = true;
      hold_->changed.notify_all();
      hold_->changed.wait(lock, [this] { return !hold_->held; });
    }
    return 0;
  }
  int set_transreceiver(std::shared_ptr<ITransReceiver> receiver) override {
    receiver_ = receiver;
    return 0;
  }
  int on_request(std::shared_ptr<protocol::proxy_req> header,
                 std::shared_ptr<IOxaPayload> /*payload*/) override {
    auto reply = std::make_shared<protocol::proxy_resp>();
    reply->vermagic = protocol::kVerMagic;
    reply->resp_id = header->req_id;
    reply->resp_type = header->req_type;
    reply->u.echo.msg = header->u.echo.msg;
    if (const auto receiver = receiver_.lock()) {
      receiver->send(std::move(reply), nullptr);
    }
    return 0;
  }
  int disconnect() override {
    disconnected = true;
    return 0;
  }

  bool disconnected = false;

 private:
  StarterHold* const hold_;
  std::weak_ptr<ITransReceiver> receiver_;
};

// The clients of a transport that runs on one thread with no thread of its clients.
class EchoClients final : public client_manager::IConnectedClientManager {
 public:
  std::string get_instance_name() override { return "EchoClients"; }
  std::optional<std::shared_ptr<client_manager::IConnectedClient>> create_client() override {
    made.push_back(std::make_shared<EchoClient>(made.size() + 1, &hold));
    return made.back();
  }
  std::shared_ptr<client_manager::IConnectedClient> get_client(uint64_t id) override {
    return id >= 1 && id <= made.size() ? made[id - 1] : nullptr;
  }
  void remove_client(uint64_t /*id*/) override {}
  void init(std::shared_ptr<conf_mgmnt::proxy::ClientType> /*config*/) override {}
  void run() override {}
  void exit() override {}
  void start_cleanup(std::string /*name*/,
                     std::function<void(client_manager::CleanupToken)> /*run*/) override {}

  StarterHold hold;
  std::vector<std::shared_ptr<EchoClient>> made;
};

// Tests that take every descriptor of the process the transport runs in. The transport is made
// here and listens, but once it has served one connection here its loop is turned by a child
// process of this one, on the child's only thread, and the descriptors are taken there: a
// sanitizer build checks a type the first time a thread meets it by writing the object into a
// pipe it makes for that, so any thread that met a new type while every descriptor was taken (a
// client's clean-up, a thread starting late on a loaded machine) would be reported as undefined
// behaviour. The child has no other thread, makes none (a forked copy of a process with threads
// may not), and reports what it found. It inherits no lock another thread holds at the fork: the
// client starter is parked in the first client's run, the log flusher sleeps, and the watchdog
// holds its locks across a fork.
class ExhaustedTransport {
 public:
  explicit ExhaustedTransport(const std::string& socket_path) {
    logger::LoggerFactory::instance().set_flush_interval(std::chrono::hours(1));
    socket_path_ = socket_path;
    config_.interfaces = {socket_file(socket_path)};
    uv_loop_init(&loop_);
    transporter_ = std::make_shared<UVServerTransporter>("UVServerTransporter", config_, &loop_,
                                                         &clients_);
    listening_ = transporter_->init() == 0;
  }
  ~ExhaustedTransport() {
    clients_.hold.release();
    logger::LoggerFactory::instance().set_flush_interval(std::chrono::seconds(1));
    transporter_->exit();
    transporter_->run();
    transporter_.reset();
    EXPECT_EQ(uv_loop_close(&loop_), 0);  // every handle was closed
  }
  ExhaustedTransport(const ExhaustedTransport&) = delete;
  ExhaustedTransport& operator=(const ExhaustedTransport&) = delete;

  [[nodiscard]] bool listening() const { return listening_; }

  // Serves a connection here (which also has the process meet the types of the accept path,
  // as a served connection would before any work: the runtime checks a type only the first
  // time), then runs `check` in a child process, which turns the loop; what it returns is its
  // report ("" when all held). The child has `bound` to report.
  std::string in_child(const std::function<std::string(ExhaustedTransport&)>& check,
                       std::chrono::seconds bound = std::chrono::seconds(60)) {
    {
      std::lock_guard lock(clients_.hold.mu);
      clients_.hold.held = true;
    }
    if (const std::string served = serve(socket_path_); !served.empty()) {
      return "before the child: " + served;
    }
    if (!clients_.hold.wait_parked(std::chrono::seconds(10))) {
      return "the client starter did not run the first client";
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      return "no pipe for the child's report";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::alarm(static_cast<unsigned>(bound.count()));  // whatever happens, the child ends
      const std::string said = check(*this) + kEnd;
      (void)::write(report[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      return "no child";
    }
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{report[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        (void)::kill(pid, SIGKILL);
        break;
      }
      const ssize_t n = ::read(report[0], chunk, sizeof chunk);
      if (n <= 0) {
        break;
      }
      said.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    if (said.size() < kEnd.size() || said.compare(said.size() - kEnd.size(), kEnd.size(), kEnd)) {
      return said + "(the child ended without its report, status " + std::to_string(status) + ")";
    }
    return said.substr(0, said.size() - kEnd.size());
  }

  // Turns the loop on this thread until `done` holds; false when `bound` passed first. Each step
  // waited for is done at the loop's next turn: one that has not come within the bound will not
  // come, and the test fails in seconds.
  bool turn_until(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return turn_loop_until(loop_, done, bound);
  }

  // In the child: every descriptor number below the limit taken but `spare` (the limit lowered to
  // a little above the highest number open) while it lives.
  class Taken {
   public:
    explicit Taken(std::size_t spare) {
      ok_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
      rlimit low = before_;
      low.rlim_cur = static_cast<rlim_t>(highest_open_fd()) + 64;
      ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
      for (UniqueFd fd(::dup(0)); ok_ && fd.valid(); fd = UniqueFd(::dup(0))) {
        taken_.push_back(std::move(fd));
      }
      ok_ = ok_ && errno == EMFILE && taken_.size() >= spare;
      taken_.resize(taken_.size() - std::min(spare, taken_.size()));
    }
    ~Taken() {
      taken_.clear();
      (void)::setrlimit(RLIMIT_NOFILE, &before_);
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

   private:
    rlimit before_{};
    std::vector<UniqueFd> taken_;
    bool ok_ = false;
  };

  // Turning the loop: a connection is accepted, its request answered, and it is gone again
  // (nothing of it is left to be freed later); "" when all of that held, else what did not.
  std::string serve(const std::string& socket_path) {
    auto s = TestSocket::connect_unix(socket_path);
    if (!s.valid() || !s.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 7, {1, 2, 3}, 42)) ||
        !turn_until([&] { return unread_bytes(s.fd()) >= sizeof(protocol::proxy_resp); })) {
      return "a connection was not served\n";
    }
    const auto reply = s.read_reply();
    if (!reply || reply->first.resp_id != 7 || reply->first.u.echo.msg != 42) {
      return "a connection was answered wrongly\n";
    }
    s.close_now();
    if (!turn_until([&] { return connections() == 0; })) {
      return "a served connection was not closed\n";
    }
    return "";
  }

  EchoClients& clients() { return clients_; }
  [[nodiscard]] uint64_t connections() const { return transporter_->holdings().total().connections; }

 private:
  static inline const std::string kEnd = "(end of the child's report)";

  testing::IgnoredPipeSignal pipe_signal_;
  std::string socket_path_;
  Transporter config_;
  EchoClients clients_;
  uv_loop_t loop_{};
  std::shared_ptr<UVServerTransporter> transporter_;
  bool listening_ = false;
};

// With every descriptor taken, a new connection is closed at once and the service says why;
// once descriptors are free again, connections are served as before.
TEST_F(TransportTest, RunningOutOfDescriptorsAtAcceptIsLoggedAndRecovers) {
  const std::string socket_path = path("proxy.sock");
  ExhaustedTransport transport(socket_path);
  ASSERT_TRUE(transport.listening());
  const std::string report = transport.in_child([&](ExhaustedTransport& t) {
    std::string failed;
    // Twice: the descriptor the listener gives up to refuse a connection is taken again for the
    // next time (without it, the next refusal could take no connection, and the listener would
    // be woken for the waiting one again and again while it waits).
    for (int round = 0; round < 2; ++round) {
      const std::string in_round = "round " + std::to_string(round) + ": ";
      {
        const ExhaustedTransport::Taken taken(1);  // one for the client's own socket
        if (!taken.ok()) {
          return in_round + "the descriptors could not be taken\n";
        }
        auto refused = TestSocket::connect_unix(socket_path);
        if (!refused.valid()) {
          return in_round + "no connection\n";
        }
        if (!t.turn_until([&] { return peer_closed(refused.fd()); })) {
          failed += in_round + "the connection made while out of descriptors was not closed\n";
        }
      }
      // Read once descriptors are free: the capture opens its file.
      if (!contains(capture_, "out of descriptors at accept")) {
        failed += in_round + "no line says the service is out of descriptors\n";
      }
      if (const std::string served = t.serve(socket_path); !served.empty()) {
        return failed + in_round + served;
      }
      if (!contains(capture_, "accepting connections again")) {
        failed += in_round + "no line says the service accepts connections again\n";
      }
    }
    return failed;
  });
  EXPECT_EQ(report, "");
}

// One user's connections past its bound are closed at once, over the socket file and TCP alike
// (one uid is one user), and no client is made for them; a connection that closes makes room for
// the next once its client's clean-up has ended, and another user is served meanwhile.
TEST_F(TransportTest, AUsersConnectionsPastItsBoundAreClosedWhileOthersAreServed) {
  Transporter config;
  config.max_connections_per_user = 3;
  Service service(config, {socket_file(path("proxy.sock")), tcp("127.0.0.1")});
  const std::string user = "uid " + std::to_string(::geteuid());
  std::vector<TestSocket> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(TestSocket::connect_unix(path("proxy.sock"), kGenerous));
    ASSERT_TRUE(held.back().write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 1, {1, 2, 3})));
    ASSERT_TRUE(held.back().read_reply());
  }
  ASSERT_TRUE(eventually([&] { return service.manager().client_count() == 3; }));
  EXPECT_EQ(service.holdings().user(user).connections, 3u);
  auto refused = TestSocket::connect_unix(path("proxy.sock"), kGenerous);
  EXPECT_TRUE(refused.wait_closed(kGenerous));
  auto refused_tcp = TestSocket::connect_tcp(service.port(), kGenerous);
  EXPECT_TRUE(refused_tcp.wait_closed(kGenerous));
  EXPECT_EQ(service.manager().client_count(), 3u);
  EXPECT_TRUE(eventually([&] { return contains(capture_, "as many as one user may"); }));

  held.front().close_now();
  ASSERT_TRUE(eventually([&] { return service.holdings().user(user).connections == 2; }));
  auto again = TestSocket::connect_tcp(service.port(), kGenerous);
  converse(again);

  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << "another user: " << why;
  }
  // Other users reach the socket file through the folder.
  std::filesystem::permissions(dir_, std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  held.push_back(TestSocket::connect_unix(path("proxy.sock"), kGenerous));
  ASSERT_TRUE(eventually([&] { return service.holdings().user(user).connections == 3; }));
  for (const bool over_tcp : {false, true}) {
    SCOPED_TRACE(over_tcp ? "another user over TCP" : "another user over the socket file");
    std::optional<TestSocket> other;
    {
      utils::testing::ScopedThreadUser as(utils::FileUser::nobody());
      ASSERT_TRUE(as.ok());
      other.emplace(over_tcp ? TestSocket::connect_tcp(service.port(), kGenerous)
                             : TestSocket::connect_unix(path("proxy.sock"), kGenerous));
    }
    converse(*other);
  }
}

// A user at its bound that keeps closing a connection and opening two has one refused each time:
// the refusal's warning goes through the repeated-line rule, at most one a second (with the count
// of those not written), however many connections come and go.
TEST_F(TransportTest, RefusalsAtAUsersBoundWriteAtMostOneWarningASecond) {
  Transporter config;
  config.max_connections_per_user = 1;
  Service service(config, {socket_file(path("proxy.sock"))});
  const std::string user = "uid " + std::to_string(::geteuid());
  const auto warnings = [&] {
    const std::string log = capture_.contents();
    std::size_t count = 0;
    for (std::size_t at = log.find("refusing its new ones"); at != std::string::npos;
         at = log.find("refusing its new ones", at + 1)) {
      count += log.compare(log.rfind('\n', at) + 1, 2, "[W") == 0;
    }
    return count;
  };
  constexpr int kRounds = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return service.holdings().user(user).connections == 0; }));
    auto taken = TestSocket::connect_unix(path("proxy.sock"), kGenerous);
    ASSERT_TRUE(taken.write_all(frame(protocol::PROXY_REQ_UTILS_ECHO, 1, {1, 2, 3})));
    ASSERT_TRUE(taken.read_reply());
    auto refused = TestSocket::connect_unix(path("proxy.sock"), kGenerous);
    ASSERT_TRUE(refused.wait_closed(kGenerous));
    taken.close_now();
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(warnings(), 1u);
  EXPECT_LE(warnings(), 1u + static_cast<std::size_t>(seconds.count()) + 1)
      << kRounds << " refusals in " << seconds.count() << " s";
}

TEST_F(TransportTest, StaleSocketFileIsReplaced) {
  const std::string stale = path("stale.sock");
  {
    // Bound but never listening: what a crashed service leaves behind.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  Service service({socket_file(stale)});
  auto s = TestSocket::connect_unix(stale);
  converse(s);
  EXPECT_TRUE(contains(capture_, "removing the socket file of an earlier run"));
}

TEST_F(TransportTest, RegularFilesAndLiveSocketsAreLeftAlone) {
  const std::string file = path("not_a_socket");
  std::ofstream(file) << "keep me";
  const std::string live = path("live.sock");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, live.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  {
    Service service({socket_file(file), socket_file(live), tcp("127.0.0.1")});
    auto s = TestSocket::connect_tcp(service.port());
    converse(s);  // the other listeners serve
  }
  EXPECT_EQ(logger::testing::read_text(file), "keep me");
  auto other = TestSocket::connect_unix(live, 1s);
  EXPECT_TRUE(other.valid());  // still the other program's socket
  close(listener);
  EXPECT_TRUE(contains(
      capture_, "could not bind " + file + ": a file that is not a socket is in its place (-98)"));
  EXPECT_TRUE(
      contains(capture_, "could not bind " + live + ": another program listens on it (-98)"));
}

// The second listener on one file used to remove the first one's file as left by an earlier run.
TEST_F(TransportTest, ASocketFileConfiguredTwiceIsListenedOnOnce) {
  const std::string file = path("proxy.sock");
  Service service({socket_file(file), socket_file(path(".") + "/proxy.sock")});
  auto s = TestSocket::connect_unix(file);
  converse(s);
  EXPECT_TRUE(contains(capture_, "socket file " + path(".") +
                                     "/proxy.sock is configured more than once; only its first "
                                     "entry is used"));
}

TEST_F(TransportTest, AddressThatDoesNotParseRefusesItsListener) {
  Service service({tcp("localhost"), tcp("10.0.0.256"), tcp("127.0.0.1")});
  EXPECT_EQ(service.port(0), 0);
  EXPECT_EQ(service.port(1), 0);
  ASSERT_NE(service.port(2), 0);
  auto s = TestSocket::connect_tcp(service.port(2));
  converse(s);
  EXPECT_TRUE(contains(capture_, "ip_addr:  localhost  is not an IPv4 address"));
}

TEST(TransporterFactory, OnlyTheUvTypeMakesATransporter) {
  logger::testing::LogFileCapture capture;
  Transporter config;
  config.type = TransporterType::UV_LOOPBACK_TRANSPORTER;
  EXPECT_EQ(TransporterFactory::get_transporter(config), nullptr);
  EXPECT_FALSE(contains(capture, "get_transporter"));

  config.type = TransporterType::UV_TRANSPORTER;
  const auto transporter = TransporterFactory::get_transporter(config);
  ASSERT_TRUE(transporter);
  EXPECT_EQ(transporter->get_instance_name(), "UVServerTransporter");
  EXPECT_TRUE(contains(capture,
                       "[TransporterFactory] TransporterFactory::get_transporter UV_TRANSPORTER "
                       "is created"));
}

// A connection whose reads cannot start (here: no descriptor left for the receiver's reader) is
// closed and its client told, rather than staying open and never read.
TEST_F(TransportTest, ConnectionWhoseReadsCannotStartIsClosed) {
  const std::string socket_path = path("proxy.sock");
  ExhaustedTransport transport(socket_path);
  ASSERT_TRUE(transport.listening());
  const std::string report = transport.in_child([&](ExhaustedTransport& t) -> std::string {
    // Two left: the test's socket and the accepted connection get them, the receiver's copy of
    // the connection gets none.
    const ExhaustedTransport::Taken taken(2);
    if (!taken.ok()) {
      return "the descriptors could not be taken\n";
    }
    auto s = TestSocket::connect_unix(socket_path);
    if (!s.valid()) {
      return "no connection\n";
    }
    std::string failed;
    if (!t.turn_until([&] { return peer_closed(s.fd()); })) {
      failed += "the connection was not closed\n";
    }
    if (t.clients().made.empty() || !t.clients().made.back()->disconnected) {
      failed += "its client was not disconnected\n";
    }
    return failed;
  });
  EXPECT_EQ(report, "");
}

TEST(UVServerTransporter, ExitEndsRunFromAnyThreadAndBeforeRun) {
  // The loop sleeping between its turns, and polling after each while a core is spare.
  for (const bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "polling" : "sleeping");
    const concurrent::ScopedSpareCore polling(spare);
    logger::testing::LogFileCapture capture;
    Transporter config;
    uv_loop_t loop;
    uv_loop_init(&loop);
    {
      auto transporter =
          std::make_shared<UVServerTransporter>("UVServerTransporter", config, &loop);
      EXPECT_EQ(transporter->init(), ZQ_CONNECTION_ERROR);  // no listener configured
      auto running = std::async(std::launch::async, [&] { transporter->run(); });
      EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout);  // the loop stays up
      transporter->exit();
      ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
      transporter->exit();  // after the end: nothing happens
    }
    {
      auto transporter =
          std::make_shared<UVServerTransporter>("UVServerTransporter", config, &loop);
      EXPECT_EQ(transporter->init(), ZQ_CONNECTION_ERROR);  // no listener configured
      transporter->exit();
      auto running = std::async(std::launch::async, [&] { transporter->run(); });
      EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    }
    {
      UVServerTransporter transporter("UVServerTransporter", config, &loop);
      (void)transporter.init();  // initialised but never run: releases its handle
    }
    EXPECT_EQ(uv_loop_close(&loop), 0);
    EXPECT_TRUE(contains(capture, "UVServerTransporter : uv_run exited with ret:  0"));
  }
}

// A connection a listener takes from its backlog after exit() was called (from another thread,
// while the loop still runs the listener's accepts) is closed at once: no client, no receiver, no
// count under its user, so the stop that follows meets nothing made since it was asked for.
// Through a listener the stop and the accept race in an order the test cannot choose: the
// listener's call is made here, with one end of a socket pair.
TEST(UVServerTransporter, AConnectionAcceptedAfterExitIsClosedWithNoClient) {
  logger::testing::LogFileCapture capture;
  Transporter config;  // no listener: the test plays the listener's accept
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  uv_pipe_t listening{};  // stands for the listening handle the connection came through
  ASSERT_EQ(uv_pipe_init(&loop, &listening, 0), 0);
  {
    EchoClients clients;
    auto transporter =
        std::make_shared<UVServerTransporter>("UVServerTransporter", config, &loop, &clients);
    EXPECT_EQ(transporter->init(), ZQ_CONNECTION_ERROR);  // no listener configured
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const UniqueFd peer(ends[1]);
    transporter->exit();
    auto info = std::make_shared<UVConnectionInfo>();
    info->server = reinterpret_cast<uv_stream_t*>(&listening);
    info->kind = kPipeConnection;
    info->fd = ends[0];
    EXPECT_EQ(transporter->on_connect(std::move(info)), ZQ_CONNECTION_ERROR);
    EXPECT_TRUE(clients.made.empty()) << "a client was made after the stop was asked for";
    EXPECT_EQ(transporter->holdings().total().connections, 0u);
    // Closed within the call: nothing left for the loop to do.
    EXPECT_TRUE(peer_closed(peer.get())) << "the connection was left open";
    transporter->run();  // the stop asked for ends it
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&listening), nullptr);
  (void)uv_run(&loop, UV_RUN_DEFAULT);  // only the closing handle is left: returns at once
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

// A non-blocking connect to the socket file at `path`: the connection's descriptor, or -1 with
// errno set.
int connect_nonblocking(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A transport over one socket file whose loop the test turns on its own thread, with clients that
// answer at once on the loop thread.
class TurnedTransport {
 public:
  // Listens on the socket file `path`, and over TCP on a port of the system's choice.
  explicit TurnedTransport(const std::string& path) {
    config_.interfaces = {testing::socket_file(path), tcp("127.0.0.1")};
    EXPECT_EQ(uv_loop_init(&loop_), 0);
    transporter_ =
        std::make_shared<UVServerTransporter>("UVServerTransporter", config_, &loop_, &clients_);
    listening_ = transporter_->init() == ZQ_SUCCESS;
    if (listening_) {
      port_ = std::static_pointer_cast<UVIPV4Interface>(transporter_->get_listeners().at(1))
                  ->bound_port();
    }
  }
  ~TurnedTransport() {
    transporter_->exit();
    transporter_->run();
    transporter_.reset();
    EXPECT_EQ(uv_loop_close(&loop_), 0);  // every handle was closed
  }
  TurnedTransport(const TurnedTransport&) = delete;
  TurnedTransport& operator=(const TurnedTransport&) = delete;

  [[nodiscard]] bool listening() const { return listening_ && port_ != 0; }
  [[nodiscard]] uint16_t port() const { return port_; }
  // Turns the loop until `done` holds; false when `bound` passed first.
  bool turn_until(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return turn_loop_until(loop_, done, bound);
  }
  EchoClients& clients() { return clients_; }

 private:
  testing::IgnoredPipeSignal pipe_signal_;
  Transporter config_;
  EchoClients clients_;
  uv_loop_t loop_{};
  std::shared_ptr<UVServerTransporter> transporter_;
  bool listening_ = false;
  uint16_t port_ = 0;
};

// The socket file's backlog holds the connects that come while the loop is busy elsewhere (a flood
// on another listener): a burst of several local users' non-blocking connects (hundreds) is not
// refused with EAGAIN. And no more: a user that connects and closes in a loop keeps the queue full,
// and every other user's connect waits behind all of it, so a deeper queue is a longer wait.
TEST(UVServerTransporter, ASocketFilesBacklogHoldsEightAcceptBatchesAndNoMore) {
  logger::testing::LogFileCapture capture;
  const auto dir = logger::testing::make_temp_dir();
  const std::string path = (dir / "proxy.sock").string();
  std::size_t most = 512;
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  if (std::size_t system_most = 0; somaxconn >> system_most) {
    most = std::min(most, system_most);  // the system lowers a deeper backlog to its own most
  }
  {
    TurnedTransport transport(path);
    ASSERT_TRUE(transport.listening());
    // The loop does not turn: nothing is accepted, every connect waits in the backlog until one
    // is refused.
    std::vector<UniqueFd> connects;
    int error = 0;
    while (connects.size() < 5000) {
      UniqueFd fd(connect_nonblocking(path));
      if (!fd.valid()) {
        error = errno;
        break;
      }
      connects.push_back(std::move(fd));
    }
    EXPECT_EQ(error, EAGAIN) << std::strerror(error);
    // The kernel lets a full queue take one more.
    EXPECT_GE(connects.size(), most) << "a burst of connects was refused";
    EXPECT_LE(connects.size(), most + 1) << "a churn can queue more ahead of another user";
  }
  std::filesystem::remove_all(dir);
}

// A user that connects and closes in a loop fills a listener's queue ahead of other users'
// connects: the connections whose peer is gone with nothing sent are closed as the loop comes to
// them, before their peer is looked up and before any client, task or clean-up is made for them,
// so the loop reaches the next user's connection through them at the cost of an accept. A
// connection that sent something before it closed, or is open with nothing sent yet, is served as
// any other. Over the socket file and TCP alike.
TEST(UVServerTransporter, ConnectionsGoneWithNothingSentCostNoClientAndOthersBehindAreServed) {
  logger::testing::LogFileCapture capture;
  const auto dir = logger::testing::make_temp_dir();
  const std::string path = (dir / "proxy.sock").string();
  for (const bool over_tcp : {false, true}) {
    SCOPED_TRACE(over_tcp ? "tcp" : "socket file");
    TurnedTransport transport(path);
    ASSERT_TRUE(transport.listening());
    // Blocking connects: the system completes each while the loop does not turn.
    const auto connect = [&] {
      return over_tcp ? TestSocket::connect_tcp(transport.port(), 10s)
                      : TestSocket::connect_unix(path, 10s);
    };
    // Queued in this order while the loop does not turn.
    constexpr int kGone = 300;
    for (int i = 0; i < kGone; ++i) {
      ASSERT_TRUE(connect().valid()) << i;  // closed at once
    }
    const auto request = frame(protocol::PROXY_REQ_UTILS_ECHO, 7, {1, 2, 3}, 42);
    {
      TestSocket said_a_byte = connect();
      ASSERT_TRUE(said_a_byte.write_all(request.data(), 1));
    }
    TestSocket idle = connect();
    ASSERT_TRUE(idle.valid());
    TestSocket served = connect();
    ASSERT_TRUE(served.write_all(request));

    ASSERT_TRUE(transport.turn_until([&] { return unread_bytes(served.fd()) > 0; }))
        << "the connection behind the gone ones was not answered";
    const auto reply = served.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first.resp_id, 7u);
    EXPECT_EQ(reply->first.u.echo.msg, 42u);
    // One client each for the connection that sent a byte, the idle one and the one served; none
    // for the gone ones.
    const auto& made = transport.clients().made;
    ASSERT_EQ(made.size(), 3u);
    EXPECT_TRUE(transport.turn_until([&] { return made[0]->disconnected; }))
        << "the connection that sent a byte and closed was not ended";
    EXPECT_FALSE(made[1]->disconnected) << "the idle connection was ended";
    EXPECT_FALSE(made[2]->disconnected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
