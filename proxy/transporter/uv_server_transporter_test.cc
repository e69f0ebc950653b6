#include "proxy/transporter/uv_server_transporter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "conf_mgmnt/wide_text.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "tests/integration/cleanup_wait.h"

// g++ names an AddressSanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define OXA_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXA_ADDRESS_SANITIZER
#endif
#endif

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
  concurrent::ScopedWaitScale fast_{0.01};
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
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      const auto echo = s.read_reply(kGenerous);
      ASSERT_TRUE(echo);
      EXPECT_EQ(echo->first.resp_id, i + 1);
      EXPECT_EQ(echo->second.size(), payloads[i].size());
      EXPECT_TRUE(echo->second == payloads[i]);
    }
    writer.join();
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
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// With every descriptor taken, a new connection is closed at once and the service says why;
// once descriptors are free again, connections are served as before.
TEST_F(TransportTest, RunningOutOfDescriptorsAtAcceptIsLoggedAndRecovers) {
  Service service({socket_file(path("proxy.sock"))});
  const std::size_t idle = open_fd_count();
  std::shared_ptr<client_manager::ConnectedClient> client;
  {
    auto s = TestSocket::connect_unix(path("proxy.sock"));
    ASSERT_TRUE(eventually([&] { return service.manager().client_count() == 1; }));
    client = std::dynamic_pointer_cast<client_manager::ConnectedClient>(
        service.manager().get_client(1));
    ASSERT_TRUE(client);
    converse(s);
  }
  // The service holds no descriptor of that connection any more (its clean-up, which follows
  // the connection's close, has ended): none is freed meanwhile.
  ASSERT_TRUE(client->wait_until_cleaned_up(kGenerous));
  client.reset();
  ASSERT_TRUE(eventually([&] { return open_fd_count() == idle; }, kGenerous));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Twice: the descriptor the listener gives up to refuse a connection is taken again for the
  // next time (without it, the next refusal could take no connection, and the listener would be
  // woken for the waiting one again and again while it waits).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<UniqueFd> taken;
    {
      rlimit low = before;
      low.rlim_cur = static_cast<rlim_t>(highest_open_fd()) + 64;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      struct Restore {
        rlimit limit;
        ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &limit); }
      } restore{before};
      while (true) {
        UniqueFd fd(::dup(0));
        if (!fd.valid()) {
          ASSERT_EQ(errno, EMFILE);
          break;
        }
        taken.push_back(std::move(fd));
      }
      taken.pop_back();  // one for the client's own socket
      auto refused = TestSocket::connect_unix(path("proxy.sock"));
      ASSERT_TRUE(refused.valid());
      EXPECT_TRUE(refused.wait_closed(kGenerous));
      refused.close_now();
      taken.clear();
    }
    // Read once descriptors are free: the capture opens its file.
    EXPECT_TRUE(eventually([&] {
      return capture_.contents().find("out of descriptors at accept") != std::string::npos;
    }));
    auto s = TestSocket::connect_unix(path("proxy.sock"));
    converse(s);
    EXPECT_NE(capture_.contents().find("accepting connections again"), std::string::npos);
  }
}

// One user's connections past its bound are closed at once, and no client is made for them;
// another user (over TCP: one address) is served meanwhile, and a connection that closes makes
// room for the next.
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
  EXPECT_EQ(service.manager().client_count(), 3u);
  EXPECT_TRUE(eventually([&] { return contains(capture_, "as many as one user may"); }));

  auto other = TestSocket::connect_tcp(service.port(), kGenerous);
  converse(other);

  held.front().close_now();
  ASSERT_TRUE(eventually([&] { return service.holdings().user(user).connections == 2; }));
  auto again = TestSocket::connect_unix(path("proxy.sock"), kGenerous);
  converse(again);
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
// closed and its client leaves the manager, rather than staying open and never read.
TEST_F(TransportTest, ConnectionWhoseReadsCannotStartIsClosed) {
#if defined(OXA_ADDRESS_SANITIZER)
  // The undefined-behaviour runtime checks the dynamic type of a call the first time it meets
  // it by writing the object's memory into a pipe of its own: with every descriptor taken the
  // pipe cannot be made and the check reports falsely. The connection's failure path meets types
  // (its clean-up's) that nothing before it can make the runtime meet.
  GTEST_SKIP() << "takes every descriptor, which the sanitizer runtime needs";
#endif
  Service service({socket_file(path("proxy.sock"))});
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number below the lowered limit is taken except two: the test's socket and
  // the accepted connection get them, the receiver's copy of the connection gets none.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) {
      highest = fd;
    }
  }
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd = fcntl(0, F_DUPFD_CLOEXEC, 0); fd >= 0; fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) {
    fillers.push_back(fd);
  }
  ASSERT_GE(fillers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    close(fillers.back());
    fillers.pop_back();
  }
  auto s = TestSocket::connect_unix(path("proxy.sock"));
  const bool closed = s.valid() && s.wait_closed(2s);
  const bool left = eventually([&] { return service.manager().client_count() == 0; });
  for (const int fd : fillers) {
    close(fd);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(s.valid());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(left);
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

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
