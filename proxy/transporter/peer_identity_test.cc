#include "proxy/transporter/peer_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <oxa/zq_status.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/monitor.h"
#include "common/concurrent/wait_scale.h"
#include "common/files/file_user_test_util.h"
#include "common/logging/log_capture.h"
#include "common/utils/log_capture_test_util.h"
#include "proxy/transporter/keep_alive.h"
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

// Whom a TCP peer counts as, from what the kernel answered of its socket: the owner wherever the
// peer connects from; the socket table only for a peer the addresses place on this host when the
// kernel did not answer; without an owner, the unknown peer on this host and its address elsewhere.
TEST(PeerIdentityTest, ATcpPeerIsItsSocketsOwnerWhateverItsAddress) {
  const uint32_t self = ::geteuid();
  const std::string self_user = "uid " + std::to_string(self);
  const SocketOwner owned{SocketOwner::Answer::kOwner, self};
  const SocketOwner none{SocketOwner::Answer::kNoSuchSocket, 0};
  const SocketOwner silent{SocketOwner::Answer::kNotAnswered, 0};
  const struct Case {
    const char* what;
    SocketEnd peer;
    SocketEnd local;
    SocketOwner asked;
    std::optional<uint32_t> in_table;
    std::string user;
    bool table_read;
  } cases[] = {
      {"loopback, owned", v4("127.0.0.1", 5), v4("127.0.0.1", 80), owned, std::nullopt, self_user,
       false},
      {"another of the host's addresses, owned", v4("10.9.0.2", 5), v4("10.9.0.1", 80), owned,
       std::nullopt, self_user, false},
      {"an IPv6 address, owned", v6("fe80::1", 5), v6("fe80::2", 80), owned, std::nullopt,
       self_user, false},
      {"loopback, no socket", v4("127.0.0.1", 5), v4("127.0.0.1", 80), none, self, kUnknownPeer,
       false},
      {"the connection's own address, no socket", v4("192.168.1.7", 5), v4("192.168.1.7", 80), none,
       self, kUnknownPeer, false},
      {"another host", v4("192.168.1.8", 5), v4("192.168.1.7", 80), none, self,
       "tcp ::ffff:192.168.1.8", false},
      {"another IPv6 host", v6("fe80::1", 5), v6("fe80::2", 80), none, self, "tcp fe80::1", false},
      {"loopback, no diagnostics, in the table", v4("127.0.0.1", 5), v4("127.0.0.1", 80), silent,
       self, self_user, true},
      {"loopback, no diagnostics, not in the table", v4("127.0.0.1", 5), v4("127.0.0.1", 80),
       silent, std::nullopt, kUnknownPeer, true},
      {"another host, no diagnostics", v4("192.168.1.8", 5), v4("192.168.1.7", 80), silent, self,
       "tcp ::ffff:192.168.1.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int reads = 0;
    const PeerIdentity peer = tcp_peer_identity(c.peer, c.local, c.asked, [&] {
      ++reads;
      return c.in_table;
    });
    EXPECT_EQ(peer.user, c.user);
    // Only a peer counted by its address is another host's; only one counted under its uid has it
    // named.
    EXPECT_EQ(peer.other_host, c.user.rfind("tcp ", 0) == 0);
    EXPECT_EQ(peer.uid, c.user == self_user ? std::optional<uint32_t>(self) : std::nullopt);
    EXPECT_EQ(reads, c.table_read ? 1 : 0);
    const FileUser files =
        c.user == self_user ? FileUser::from_user_database(self) : FileUser::nobody();
    EXPECT_EQ(peer.files.uid, files.uid);
    EXPECT_EQ(peer.files.gid, files.gid);
    EXPECT_EQ(peer.files.groups, files.groups);
  }
}

// Only a peer whose uid is named and listed is privileged; the service's own list is root and its
// user. A peer on another host, or one that cannot be told, never is, whatever its files open as.
TEST(PeerIdentityTest, APeerIsPrivilegedOnlyAsRootOrTheServicesUser) {
  const uint32_t service = 4242;
  const std::vector<uint32_t> privileged = {0, service};
  const auto of = [](uint32_t uid) {
    return PeerIdentity{FileUser::of(uid, uid, {}), "uid " + std::to_string(uid), false, uid};
  };
  PeerIdentity other_host = of(0);
  other_host.user = "tcp ::ffff:192.168.1.8";
  other_host.other_host = true;
  const PeerIdentity unknown{FileUser::nobody(), kUnknownPeer};
  const struct Case {
    const char* what;
    PeerIdentity peer;
    bool privileged;
  } cases[] = {
      {"root", of(0), true},
      {"the service's user", of(service), true},
      {"another user", of(1000), false},
      {"nobody", of(FileUser::nobody().uid), false},
      {"a peer that cannot be told", unknown, false},
      {"a peer on another host, even with a uid", other_host, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_privileged(c.peer, privileged), c.privileged);
  }
  const std::vector<uint32_t> own = privileged_uids();
  EXPECT_TRUE(is_privileged(of(0), own));
  EXPECT_TRUE(is_privileged(of(::geteuid()), own));
  if (::geteuid() != 1000) {
    EXPECT_FALSE(is_privileged(of(1000), own));
  }
}

// The capture backend keeps a facade's lines in memory. It is also the logger of a forked child,
// which must not take the registry's locks: another thread may have held them at the fork.
using utils::testing::CaptureBackend;

// Clients that connect and close at once, each gone before the service looks: every one is the
// unknown peer, and the log says so a line a period, not a line a connection.
TEST(PeerIdentityTest, PeersGoneBeforeTheLookUpAreNotALineEach) {
  auto backend = std::make_shared<CaptureBackend>();
  logger::LoggerFacade log(backend, "", "PeerIdentityTest");
  log.set_level(logger::kWarning);
  const LoopbackListener made = listen_on_loopback(4);
  ASSERT_GE(made.fd, 0);
  constexpr int kPeers = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPeers; ++i) {
    auto client = TestSocket::connect_tcp(made.port);
    ASSERT_TRUE(client.valid());
    const int accepted = ::accept4(made.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    client.close_now();
    EXPECT_EQ(identify_peer(accepted, true, log).user, kUnknownPeer);
    ::close(accepted);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(made.fd);
  // A line a period at most (the first period may have begun before, with another test).
  EXPECT_LE(backend->lines.size(),
            1u + static_cast<std::size_t>(took / logger::RepeatedLine::kPeriod));
  for (const auto& line : backend->lines) {
    EXPECT_NE(line.text.find("not in the socket table"), std::string::npos) << line.text;
  }
}

// What a forked child exits with when it could not make a network namespace of its own, and when
// the kernel offers no socket diagnostics.
constexpr int kNoNamespace = 77;
constexpr int kNoDiagnostics = 78;

// Writes all of `text` to `fd`; false when it cannot.
bool write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string with_errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Makes the calling process a network namespace of its own (a new one takes only the calling
// thread: call it in a forked child) and puts 10.9.0.1 and 10.9.0.2 on its loopback beside
// 127.0.0.1; nothing sent to them leaves the namespace. Returns "" when done, else why not;
// `made` tells whether the namespace itself was made.
std::string enter_private_network(bool& made) {
  made = false;
  const uid_t uid = ::geteuid();
  if (::unshare(CLONE_NEWNET) != 0) {
    const int first = errno;
    // Without the right to make one, a user namespace of the test's own gives it, where the host
    // allows those; the test's uid is itself in it.
    if (first != EPERM || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("this process may not make a network namespace (") + std::strerror(first) +
             ")";
    }
    const std::string map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    const int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
    const bool mapped = fd >= 0 && write_whole(fd, map);
    if (fd >= 0) {
      ::close(fd);
    }
    if (!mapped) {
      return with_errno("a user namespace was made, but its uid map cannot be written");
    }
  }
  made = true;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return with_errno("socket");
  }
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) {
    why = with_errno("the flags of lo");
  } else {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) {
      why = with_errno("bringing lo up");
    }
  }
  // Labelled addresses of lo, each beside the others.
  const struct {
    const char* label;
    const char* address;
  } added[] = {{"lo:1", "10.9.0.1"}, {"lo:2", "10.9.0.2"}};
  for (const auto& a : added) {
    if (!why.empty()) {
      break;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, a.label, IFNAMSIZ - 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    (void)::inet_pton(AF_INET, a.address, &address.sin_addr);
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    if (::ioctl(s, SIOCSIFADDR, &request) != 0) {
      why = with_errno(a.address);
    }
  }
  ::close(s);
  return why;
}

// A TCP connection made in the private network above: its service end, or -1 with `why` set. The
// client is bound to `from`; when `gone`, it has closed before the service end is returned.
int accepted_connection(const char* to, const char* from, bool gone, std::string& why) {
  const auto at = [](const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    (void)::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
  };
  sockaddr_in listening = at(to);
  const sockaddr_in client_end = at(from);
  socklen_t length = sizeof listening;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int accepted = -1;
  if (listener < 0 || client < 0) {
    why = with_errno("socket");
  } else if (::bind(listener, reinterpret_cast<const sockaddr*>(&listening), sizeof listening) !=
                 0 ||
             ::listen(listener, 1) != 0 ||
             ::getsockname(listener, reinterpret_cast<sockaddr*>(&listening), &length) != 0) {
    why = with_errno("listening");
  } else if (::bind(client, reinterpret_cast<const sockaddr*>(&client_end), sizeof client_end) !=
                 0 ||
             ::connect(client, reinterpret_cast<const sockaddr*>(&listening), sizeof listening) !=
                 0) {
    why = with_errno("connecting");
  } else if (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); accepted < 0) {
    why = with_errno("accepting");
  }
  if (client >= 0 && (gone || accepted < 0)) {
    ::close(client);
  }
  // A client kept open stays open until the child exits.
  if (listener >= 0) {
    ::close(listener);
  }
  return accepted;
}

// On a host with two addresses besides loopback, a local user connecting from the one that is
// not the connection's own is its uid; a peer from there whose socket is gone is counted by its
// address, and one from the connection's own address is the unknown peer.
TEST(PeerIdentityTest, ALocalUserIsItsUidFromAnyOfTheHostsAddresses) {
  const std::string self = "uid " + std::to_string(::geteuid());
  const struct Case {
    const char* what;
    const char* to;
    const char* from;
    bool gone;
    std::string user;
  } cases[] = {
      {"to one address from the other", "10.9.0.1", "10.9.0.2", false, self},
      {"to loopback from another address", "127.0.0.1", "10.9.0.2", false, self},
      {"to one address from the other, gone", "10.9.0.1", "10.9.0.2", true, "tcp ::ffff:10.9.0.2"},
      {"from the connection's own address, gone", "10.9.0.1", "10.9.0.1", true, kUnknownPeer},
  };
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // The child reports a line a case, or why it could not, and never returns into the test.
    ::close(report[0]);
    int code = 0;
    try {
      bool made = false;
      std::string why = enter_private_network(made);
      if (!why.empty()) {
        (void)write_whole(report[1], why + "\n");
        ::_exit(made ? 2 : kNoNamespace);
      }
      auto backend = std::make_shared<CaptureBackend>();
      logger::LoggerFacade log(backend, "", "PeerIdentityTest");
      for (const Case& c : cases) {
        const int fd = accepted_connection(c.to, c.from, c.gone, why);
        if (fd < 0) {
          (void)write_whole(report[1], why + "\n");
          ::_exit(2);
        }
        const auto own = local_end(fd);
        const auto far = peer_end(fd);
        if (own && far &&
            ask_socket_owner(*far, *own).answer == SocketOwner::Answer::kNotAnswered) {
          (void)write_whole(report[1], "this kernel offers no socket diagnostics\n");
          ::_exit(kNoDiagnostics);
        }
        if (!write_whole(report[1], identify_peer(fd, true, log).user + "\n")) {
          code = 2;
        }
      }
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  ::close(report[1]);
  std::string lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{report[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the child did not finish within 10 s";
      ::kill(child, SIGKILL);
      break;
    }
    char buffer[256];
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    lines.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal; it wrote: " << lines;
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "the test's addresses live in a network namespace of its own, and "
                 << lines.substr(0, lines.find('\n'));
  }
  if (WEXITSTATUS(status) == kNoDiagnostics) {
    GTEST_SKIP() << "without socket diagnostics a peer from another of the host's addresses is "
                    "counted by its address, and "
                 << lines.substr(0, lines.find('\n'));
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child wrote: " << lines;
  std::istringstream users(lines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string user;
    ASSERT_TRUE(std::getline(users, user));
    EXPECT_EQ(user, c.user);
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
    // Only a peer counted under its uid has it named.
    EXPECT_EQ(peer.uid,
              c.user == kUnknownPeer ? std::nullopt : std::optional<uint32_t>(::geteuid()));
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

// Runs `command` (an `ip` command line) in the calling thread's network namespace; true when it
// succeeded.
bool ip(const std::string& command) {
  return std::system(("ip " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// A TCP connect from `from` to `to`:`port`, made in the calling thread's network namespace; -1
// when it failed.
int connect_from(const std::string& from, const char* to, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  (void)::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(port);
  (void)::inet_pton(AF_INET, to, &far.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

// Runs `serve` on a thread of its own, in a new network namespace (the service's, with the address
// 10.9.0.1/16 on one end of a veth pair) whose pair's other end (oxp89) lies in a second new one
// (the peers', the descriptor `serve` gets; see enter_peers). Empty, or why the namespaces could
// not be made.
std::string with_another_host(const std::function<void(int peers)>& serve) {
  std::string skipped;
  std::thread body([&] {
    const int peers = [] {
      return ::unshare(CLONE_NEWNET) == 0 ? ::open("/proc/thread-self/ns/net", O_RDONLY) : -1;
    }();
    if (peers < 0 || ::unshare(CLONE_NEWNET) != 0) {
      skipped =
          std::string("this thread may not make a network namespace: ") + std::strerror(errno);
      if (peers >= 0) {
        ::close(peers);
      }
      return;
    }
    // Now in the service's namespace; the peers' end of the pair goes to theirs.
    if (!ip("link set lo up") ||
        !ip("link add oxs89 type veth peer name oxp89 netns /proc/self/fd/" +
            std::to_string(peers)) ||
        !ip("addr add 10.9.0.1/16 dev oxs89") || !ip("link set oxs89 up")) {
      skipped = "no veth pair could be made between two network namespaces (no ip command?)";
      ::close(peers);
      return;
    }
    serve(peers);
  });
  body.join();
  return skipped;
}

// Takes the calling thread (with_another_host's, once the service listens) into the peers'
// namespace `peers` (closed) and brings its links up; false after a failure.
bool enter_peers(int peers) {
  if (::setns(peers, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "back into the peers' namespace: " << std::strerror(errno);
    ::close(peers);
    return false;
  }
  ::close(peers);
  return ip("link set lo up") && ip("link set oxp89 up");
}

// How many of `fds` the service has closed (their reads see the end).
std::size_t closed_by_service(const std::vector<int>& fds) {
  std::size_t closed = 0;
  for (const int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) {
      ++closed;
    }
  }
  return closed;
}

// Threads of this process whose names begin with one of `prefixes` (the kernel keeps the first 15
// bytes of a name).
std::size_t threads_named(const std::vector<std::string>& prefixes) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += std::any_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
  }
  return count;
}

// Peers on another host (another network namespace joined by a veth pair) flood the service: its
// connections never exceed the whole service's bound set by its key, nor other hosts' theirs,
// whose room each address shares while keeping its own per-user bound; the local user finds the
// room left. Runs on a thread of its own, whose network namespaces change (the service's loop
// thread is made in the service's).
TEST_F(PeerConnectionTest, OtherHostsAndTheWholeServiceHaveBoundedConnections) {
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  constexpr std::size_t kWhole = 1000;
  constexpr std::size_t kOtherHosts = 900;
  constexpr int kAddresses = 12;
  constexpr int kEach = 100;  // under the per-user bound of 128
  // The service takes and sorts more than a thousand connections: a busy machine (a sanitizer's
  // build at that) needs tens of seconds for that.
  constexpr auto kTaken = 120s;
  const std::string path = (dir_ / "proxy.sock").string();
  const std::string skipped = with_another_host([&](int peers) {
    conf_mgmnt::proxy::Transporter config;
    config.max_connections = kWhole;
    config.max_other_host_connections = kOtherHosts;
    std::vector<int> flood;
    std::vector<TestSocket> local;
    {
      Service service(config, {socket_file(path), tcp("10.9.0.1")}, conf_mgmnt::proxy::ClientManagerType::MOCK);
      EXPECT_EQ(service.holdings().budgets().connections, kWhole);
      EXPECT_EQ(service.holdings().budgets().other_host_connections, kOtherHosts);
      const auto within_bounds = [&] {
        EXPECT_LE(service.holdings().total().connections, kWhole);
        EXPECT_LE(service.holdings().other_host_connections(), kOtherHosts);
      };
      bool made = enter_peers(peers);
      for (int a = 1; a <= kAddresses && made; ++a) {
        made = ip("addr add 10.9.1." + std::to_string(a) + "/16 dev oxp89");
      }
      ASSERT_TRUE(made) << "the peers' addresses";
      for (int a = 1; a <= kAddresses; ++a) {
        for (int i = 0; i < kEach; ++i) {
          const int fd = connect_from("10.9.1." + std::to_string(a), "10.9.0.1", service.port());
          ASSERT_GE(fd, 0) << std::strerror(errno);
          flood.push_back(fd);
        }
        within_bounds();
      }
      // Every flood connection past other hosts' room is closed; those kept are theirs.
      const std::size_t refused = flood.size() - kOtherHosts;
      EXPECT_TRUE(testing::eventually([&] { return closed_by_service(flood) == refused; }, kTaken))
          << closed_by_service(flood) << " of " << flood.size() << " closed";
      within_bounds();
      EXPECT_EQ(service.holdings().other_host_connections(), kOtherHosts);
      // The local user has the room left, up to the whole service's bound.
      for (int i = 0; i < 128; ++i) {
        local.push_back(TestSocket::connect_unix(path));
        ASSERT_TRUE(local.back().valid());
      }
      EXPECT_TRUE(testing::eventually(
          [&] { return service.holdings().total().connections == kWhole; }, kTaken))
          << service.holdings().total().connections << " connections";
      within_bounds();
      EXPECT_EQ(service.holdings().user("uid 0").connections, kWhole - kOtherHosts);
      // Those past the whole service's bound are closed once their connect has been handled (the
      // accepted ones may be counted before that).
      std::vector<int> local_fds;
      for (const TestSocket& s : local) {
        local_fds.push_back(s.fd());
      }
      const std::size_t past = local.size() - (kWhole - kOtherHosts);
      EXPECT_TRUE(testing::eventually([&] { return closed_by_service(local_fds) == past; }, 10s))
          << closed_by_service(local_fds) << " of " << past << " closed";
      // They were closed before their peer was looked up, and each refusal is said (a line a
      // second).
      const auto looked_up = [&] {
        const std::string log = capture_.contents();
        std::size_t n = 0;
        for (auto at = log.find("counts as  uid 0 ;"); at != std::string::npos;
             at = log.find("counts as  uid 0 ;", at + 1)) {
          ++n;
        }
        return n;
      };
      EXPECT_TRUE(testing::eventually([&] { return looked_up() >= kWhole - kOtherHosts; }, kTaken));
      EXPECT_EQ(looked_up(), kWhole - kOtherHosts)
          << "a connection past the whole service's bound had its peer looked up";
      const std::string log = capture_.contents();
      EXPECT_NE(log.find("the service has  1000  connections, as many as it may"), std::string::npos);
      EXPECT_NE(log.find("other hosts have  900  connections, as many as they may together"),
                std::string::npos);
      for (const int fd : flood) {
        ::close(fd);
      }
      local.clear();
    }
    // The mock clients' request threads (three a client) see their stop within a second: they
    // end before the process does, whose leak check would find those still on their way out.
    EXPECT_TRUE(testing::eventually(
        [] {
          return threads_named({"task_infer_requ", "task_model_load", "task_model_unlo"}) == 0;
        },
        kTaken));
  });
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

// A peer on another host that vanishes without a word (its address goes from its host, so that
// nothing there answers for its connection, nor says it has ended) is let go within the keep-alive
// times, shortened here: its connection is closed and cleaned up like any other, so that its
// address's room comes back. Runs on a thread of its own, as above.
TEST_F(PeerConnectionTest, APeerThatVanishesIsLetGoWithinTheKeepAliveTimes) {
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const concurrent::ScopedWaitScale short_times(0.01);
  const KeepAliveTimes times = keep_alive_times();
  ASSERT_LE(times.give_up, std::chrono::seconds(10));
  const std::string skipped = with_another_host([&](int peers) {
    Service service({tcp("10.9.0.1")});
    ASSERT_TRUE(enter_peers(peers) && ip("addr add 10.9.1.1/16 dev oxp89")) << "the peer's address";
    const int fd = connect_from("10.9.1.1", "10.9.0.1", service.port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_it{fd};
    ASSERT_TRUE(testing::eventually([&] { return service.manager().client_count() == 1; },
                                    std::chrono::seconds(30)));
    ASSERT_TRUE(ip("addr del 10.9.1.1/16 dev oxp89"));
    // The kernel gives the connection up at give_up; the loop and the clean-up follow at once (the
    // Monitor's checks, which release an ended clean-up, are run here: it makes one a second).
    EXPECT_TRUE(testing::eventually(
        [&] {
          concurrent::Monitor::instance()->check();
          return service.holdings().total().connections == 0;
        },
        times.give_up + std::chrono::seconds(10)))
        << "the vanished peer's connection is still held";
    EXPECT_EQ(service.holdings().other_host_connections(), 0u);
    EXPECT_EQ(service.manager().client_count(), 0u);
  });
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

// A peer on another host is never privileged, whoever runs it: its debug accesses are answered
// 204 with no data, and its connection goes on serving.
TEST_F(PeerConnectionTest, APeerOnAnotherHostIsRefusedTheDebugAccesses) {
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string skipped = with_another_host([&](int peers) {
    // Every uid privileged: only where the peer is decides.
    Service service(conf_mgmnt::proxy::Transporter{}, {tcp("10.9.0.1")},
                    conf_mgmnt::proxy::ClientManagerType::NORMAL, {0, ::geteuid(), 65534});
    ASSERT_TRUE(enter_peers(peers) && ip("addr add 10.9.1.1/16 dev oxp89")) << "the peer's address";
    TestSocket peer(connect_from("10.9.1.1", "10.9.0.1", service.port()));
    ASSERT_TRUE(peer.valid()) << std::strerror(errno);
    protocol::proxy_req req = protocol::make_request(1, protocol::PROXY_REQ_SONDAR_BLKREAD, 0);
    req.u.blk.ep_id = 1;
    req.u.blk.addr = 0x80400000;
    req.u.blk.size = 64;
    ASSERT_TRUE(peer.write_all(&req, sizeof req));
    const auto refused = peer.read_reply(10s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->first.resp_type, protocol::PROXY_REQ_SONDAR_BLKREAD);
    EXPECT_EQ(refused->first.status, ZQ_OPERATION_NOT_PERMITTED);
    EXPECT_EQ(refused->first.payload_size, 0u);
    ASSERT_TRUE(peer.write_all(testing::frame(protocol::PROXY_REQ_UTILS_ECHO, 2, {}, 77)));
    const auto echo = peer.read_reply(10s);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->first.u.echo.msg, 77u);
  });
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
