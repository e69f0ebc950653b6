#include "proxy/transporter/peer_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/files/file_user_test_util.h"
#include "common/logging/log_capture.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using testing::listen_on_loopback;
using testing::LoopbackListener;
using testing::Service;
using testing::socket_file;
using testing::tcp;
using testing::TestSocket;
using utils::FileUser;

SocketEnd v4(const char* address, uint16_t port) {
  SocketEnd end;
  end.address[10] = 0xFF;
  end.address[11] = 0xFF;
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, address, &a), 1);
  std::memcpy(end.address.data() + 12, &a, 4);
  end.port = port;
  return end;
}

SocketEnd v6(const char* address, uint16_t port) {
  SocketEnd end;
  EXPECT_EQ(inet_pton(AF_INET6, address, end.address.data()), 1);
  end.port = port;
  return end;
}

// Rows as the kernel writes them on a little-endian host (addresses as the host's 32-bit words).
constexpr const char* kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1001 1 0000000000000000 100 0 0 10 0\n"
    // a closed earlier connection on the same ends: no socket behind it, shown as uid 0
    "   1: 0100007F:D431 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "2002 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
    "2003 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0A00000A:9C40 0A00000A:1F90 01 00000000:00000000 00:00000000 00000000  1234        0 "
    "2004 1 0000000000000000 20 4 30 10 -1\n"
    "   5: garbage row\n";

constexpr const char* kTcp6Table =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000  4321        0 3003 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:C351 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  5555        0 3004 1 0000000000000000 20 4 30 10 -1\n";

TEST(PeerIdentityTest, TheOwnerOfThePeersSocketIsFoundInTheTable) {
  struct Case {
    const char* what;
    const char* table;
    SocketEnd own;
    SocketEnd far;
    std::optional<uint32_t> owner;
  };
  const Case cases[] = {
      {"the client's socket, not the closed one before it nor the service's", kTcpTable,
       v4("127.0.0.1", 0xD431), v4("127.0.0.1", 0x1F90), 1000u},
      {"the service's side of the same connection", kTcpTable, v4("127.0.0.1", 0x1F90),
       v4("127.0.0.1", 0xD431), 0u},
      {"another address of this host", kTcpTable, v4("10.0.0.10", 0x9C40),
       v4("10.0.0.10", 0x1F90), 1234u},
      {"no such socket", kTcpTable, v4("127.0.0.1", 0xD432), v4("127.0.0.1", 0x1F90),
       std::nullopt},
      {"a socket with the ends swapped does not match", kTcpTable, v4("10.0.0.10", 0x1F90),
       v4("10.0.0.10", 0x9C40), std::nullopt},
      {"an IPv6 socket reaching an IPv4 listener", kTcp6Table, v4("127.0.0.1", 0xC350),
       v4("127.0.0.1", 0x1F90), 4321u},
      {"an IPv6 socket", kTcp6Table, v6("::1", 0xC351), v6("::1", 0x1F90), 5555u},
      {"an empty table", "", v4("127.0.0.1", 0xD431), v4("127.0.0.1", 0x1F90), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream table(c.table);
    EXPECT_EQ(find_socket_owner(table, c.own, c.far), c.owner);
  }
}

TEST(PeerIdentityTest, OnlyLoopbackAndTheConnectionsOwnAddressAreThisHost) {
  struct Case {
    const char* what;
    SocketEnd peer;
    SocketEnd local;
    bool local_peer;
  };
  const Case cases[] = {
      {"127.0.0.1", v4("127.0.0.1", 5), v4("127.0.0.1", 80), true},
      {"elsewhere in 127/8", v4("127.3.2.1", 5), v4("127.0.0.1", 80), true},
      {"the address the connection came in on", v4("192.168.1.7", 5), v4("192.168.1.7", 80),
       true},
      {"another host", v4("192.168.1.8", 5), v4("192.168.1.7", 80), false},
      {"IPv6 loopback", v6("::1", 5), v6("::1", 80), true},
      {"another IPv6 host", v6("fe80::1", 5), v6("fe80::2", 80), false},
      {"128.0.0.1 is not loopback", v4("128.0.0.1", 5), v4("127.0.0.1", 80), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_on_this_host(c.peer, c.local), c.local_peer);
  }
}

// The owner of one TCP socket asked of the kernel by the socket's ends: the connecting socket is
// this process's user's; ends no socket has, and the ends of a connection that was closed, name
// none.
TEST(PeerIdentityTest, TheKernelNamesTheOwnerOfOneSocketByItsEnds) {
  const LoopbackListener made = listen_on_loopback(4);
  ASSERT_GE(made.fd, 0);
  const int listener = made.fd;
  auto client = TestSocket::connect_tcp(made.port);
  ASSERT_TRUE(client.valid());
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const auto own = local_end(client.fd());
  const auto far = peer_end(client.fd());
  ASSERT_TRUE(own && far);
  const SocketOwner asked = ask_socket_owner(*own, *far);
  if (asked.answer == SocketOwner::Answer::kNotAnswered) {
    ::close(accepted);
    ::close(listener);
    GTEST_SKIP() << "this kernel offers no socket diagnostics; the socket table is read instead";
  }
  EXPECT_EQ(asked.answer, SocketOwner::Answer::kOwner);
  EXPECT_EQ(asked.uid, ::geteuid());
  // The accepted end is a socket of its own, of the same owner.
  EXPECT_EQ(ask_socket_owner(*far, *own).answer, SocketOwner::Answer::kOwner);

  SocketEnd elsewhere = *far;
  elsewhere.port = static_cast<uint16_t>(far->port + 1);
  EXPECT_EQ(ask_socket_owner(*own, elsewhere).answer, SocketOwner::Answer::kNoSuchSocket);
  // The side that closes first keeps its ends without a socket while the close runs out.
  client.close_now();
  ::close(accepted);
  EXPECT_EQ(ask_socket_owner(*own, *far).answer, SocketOwner::Answer::kNoSuchSocket);
  ::close(listener);
}

// One uid is one user over either transport; a peer that cannot be told counts as the one
// unknown peer, whose files open as nobody.
TEST(PeerIdentityTest, AConnectionIsItsPeersUserOverEitherTransport) {
  logger::testing::LogFileCapture capture;
  auto log = logger::get_logger("PeerIdentityTest");
  const std::string self = "uid " + std::to_string(::geteuid());
  const LoopbackListener made = listen_on_loopback(4);
  ASSERT_GE(made.fd, 0);
  std::vector<int> opened;
  struct Closed {
    std::vector<int>& fds;
    int listener;
    ~Closed() {
      for (const int fd : fds) {
        ::close(fd);
      }
      ::close(listener);
    }
  } closed{opened, made.fd};
  // The accepted end of a loopback TCP connection; the client's end is closed first when
  // `client_gone`.
  const auto accepted_tcp = [&](bool client_gone) {
    auto client = TestSocket::connect_tcp(made.port);
    EXPECT_TRUE(client.valid());
    const int accepted = ::accept4(made.fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    opened.push_back(accepted);
    if (!client_gone) {
      opened.push_back(::dup(client.fd()));
    }
    return accepted;
  };
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  opened.insert(opened.end(), {pair[0], pair[1]});
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  opened.push_back(unconnected);

  const struct Case {
    const char* what;
    int fd;
    bool tcp;
    std::string user;
    FileUser files;
  } cases[] = {
      {"socket file", pair[0], false, self, FileUser::of(::geteuid(), ::getegid(), {})},
      {"loopback TCP", accepted_tcp(false), true, self, FileUser::from_user_database(::geteuid())},
      {"loopback TCP whose client has gone", accepted_tcp(true), true, kUnknownPeer,
       FileUser::nobody()},
      {"TCP without a peer", unconnected, true, kUnknownPeer, FileUser::nobody()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PeerIdentity peer = identify_peer(c.fd, c.tcp, *log);
    EXPECT_EQ(peer.user, c.user);
    EXPECT_EQ(peer.files.uid, c.files.uid);
    EXPECT_EQ(peer.files.gid, c.files.gid);
    if (c.tcp) {
      EXPECT_EQ(peer.files.groups, c.files.groups);
    }
  }
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  PeerConnectionTest() : dir_(logger::testing::make_temp_dir()) {
    // Other users reach the socket file through the directory.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::others_exec);
  }
  ~PeerConnectionTest() override { std::filesystem::remove_all(dir_); }
  // The clients' clean-up threads end before the test does.
  void TearDown() override {
    EXPECT_TRUE(integration::release_cleanup_tasks(8, std::chrono::seconds(20)));
  }

  // The user the service took for the `n`th connection (1 = first). The client is listed before
  // the loop thread gives it its user (which it does before reading any request).
  FileUser user_of(Service& service, uint64_t n) {
    FileUser user;
    EXPECT_TRUE(testing::eventually([&] {
      auto client = service.manager().get_client(n);
      user = client ? client->get_file_user() : FileUser::service();
      return !user.own_rights;
    }));
    return user;
  }

  logger::testing::LogFileCapture capture_;
  std::filesystem::path dir_;
};

// A connection is the user that made it: over a socket file the connecting process's ids and
// groups, over loopback TCP the owner of the client's socket with its groups from the user
// database; its connections count under that uid whichever transport they use.
TEST_F(PeerConnectionTest, TheServiceTakesTheConnectingUser) {
  const std::string path = (dir_ / "proxy.sock").string();
  Service service({socket_file(path), tcp("127.0.0.1")});
  const FileUser self = FileUser::of(::geteuid(), ::getegid(), {});
  const auto connections_of = [&](uint32_t uid) {
    return service.holdings().user("uid " + std::to_string(uid)).connections;
  };
  {
    auto s = TestSocket::connect_unix(path);
    ASSERT_TRUE(s.valid());
    const FileUser seen = user_of(service, 1);
    EXPECT_FALSE(seen.own_rights);
    EXPECT_EQ(seen.uid, self.uid);
    EXPECT_EQ(seen.gid, self.gid);
    auto t = TestSocket::connect_tcp(service.port());
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(user_of(service, 2), FileUser::from_user_database(self.uid));
    EXPECT_TRUE(testing::eventually([&] { return connections_of(self.uid) == 2; }))
        << connections_of(self.uid) << " connections counted for the user";
  }
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  FileUser client = FileUser::nobody();
  client.groups = {utils::testing::kTestGroup, client.gid};
  std::sort(client.groups.begin(), client.groups.end());
  {
    std::optional<TestSocket> s;
    {
      utils::testing::ScopedThreadUser as(client);
      ASSERT_TRUE(as.ok());
      s.emplace(TestSocket::connect_unix(path));
    }
    ASSERT_TRUE(s->valid());
    FileUser seen = user_of(service, 3);
    std::sort(seen.groups.begin(), seen.groups.end());
    EXPECT_EQ(seen, client);
    EXPECT_EQ(connections_of(client.uid), 1u);
  }
  {
    std::optional<TestSocket> s;
    {
      utils::testing::ScopedThreadUser as(client);
      ASSERT_TRUE(as.ok());
      s.emplace(TestSocket::connect_tcp(service.port()));
    }
    ASSERT_TRUE(s->valid());
    // Over TCP the groups are the user database's, not those the process carried.
    EXPECT_EQ(user_of(service, 4), FileUser::from_user_database(client.uid));
    EXPECT_TRUE(testing::eventually([&] { return connections_of(client.uid) == 1; }))
        << connections_of(client.uid) << " connections counted for the user";
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
