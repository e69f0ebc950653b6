#include "proxy/transporter/keep_alive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

int socket_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}

// A connection the service accepted, with its keep-alive set, whose peer is live but stopped
// reading (a client paused at a debugger's breakpoint while answers wait for it): the service's
// writes fill the peer's window, which stays shut while the peer's host answers the window probes.
// The connection is kept past the keep-alive times (shortened here), and carries on once the peer
// reads again.
TEST(KeepAlive, APeerThatStopsReadingIsKeptPastTheKeepAliveTimes) {
  const concurrent::ScopedWaitScale short_times(0.01);
  const KeepAliveTimes times = keep_alive_times();
  ASSERT_LE(times.give_up, std::chrono::seconds(10));
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  Fd peer{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const int small = 4096;  // its window shuts after a few KiB
  ASSERT_EQ(::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd service{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
  ASSERT_GE(service.fd, 0) << std::strerror(errno);
  ASSERT_EQ(set_keep_alive(service.fd), 0);
  const std::vector<char> bytes(64 * 1024, 'x');
  std::size_t written = 0;
  while (true) {
    const ssize_t n = ::send(service.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Expected to run out: the connection is still there when it does.
  const auto until = steady_clock::now() + times.give_up + std::chrono::seconds(2);
  int error = 0;
  while (error == 0 && steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    error = socket_error(service.fd);
  }
  EXPECT_EQ(error, 0) << "the service gave up a live peer that stopped reading: "
                      << std::strerror(error);
  // The peer reads again: all that was written comes, and more goes.
  std::vector<char> in(64 * 1024);
  std::size_t read = 0;
  while (read < written + 1 && error == 0) {
    if (pollfd p{service.fd, POLLOUT, 0}; read == written && ::poll(&p, 1, 5000) == 1) {
      ASSERT_EQ(::send(service.fd, "y", 1, MSG_NOSIGNAL), 1);
    }
    pollfd p{peer.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << read << " of " << written << " bytes read";
    const ssize_t n = ::recv(peer.fd, in.data(), in.size(), 0);
    ASSERT_GT(n, 0) << read << " of " << written << " bytes read";
    read += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(read, written + 1);
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
