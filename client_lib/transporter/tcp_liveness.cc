/*
 * Applies the liveness times of tcp_liveness.h to sockets. The times are scaled and rounded to the
 * units the kernel takes, and set_tcp_liveness sets five options in turn through a replaceable
 * setter. follow_window, called repeatedly on one socket, reads the kernel's send queue and turns
 * the user time-out on or off, keeping its state in the caller's flag.
 */
#include "client_lib/transporter/tcp_liveness.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::client_lib {
namespace {

// Truncates the scaled time to whole seconds and raises anything under one second to 1, so a small
// wait scale never asks the kernel for 0 s.
std::chrono::seconds whole_seconds(std::chrono::seconds time) {
  return std::max(std::chrono::seconds(1),
                  std::chrono::duration_cast<std::chrono::seconds>(concurrent::scaled_wait(time)));
}

std::chrono::milliseconds milliseconds(std::chrono::seconds time) {
  return std::max(
      std::chrono::milliseconds(1),
      std::chrono::duration_cast<std::chrono::milliseconds>(concurrent::scaled_wait(time)));
}

// A function-local static is initialised once even under concurrent first calls, and the atomic
// lets a test swap the call while other threads set options.
std::atomic<SocketOptionCall>& option_call() {
  static std::atomic<SocketOptionCall> call{&::setsockopt};
  return call;
}

int set_option(int fd, int level, int name, int value) {
  // errno is read right after the failed call, before anything else can change it.
  return option_call().load()(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

int set_user_timeout(int fd, std::chrono::milliseconds time) {
  return set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(time.count()));
}

}  // namespace

TcpLivenessTimes tcp_liveness_times() {
  TcpLivenessTimes times;
  times.idle = whole_seconds(kKeepAliveIdle);
  times.interval = whole_seconds(kKeepAliveInterval);
  times.probes = kKeepAliveProbes;
  times.unacknowledged = milliseconds(kUnacknowledged);
  times.window_check = milliseconds(kWindowCheck);
  return times;
}

int set_tcp_liveness(int fd, const char** refused) {
  const TcpLivenessTimes times = tcp_liveness_times();
  const struct Option {
    const char* text;
    int level;
    int name;
    int value;
  } kOptions[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(times.idle.count())},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(times.interval.count())},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, times.probes},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT,
       static_cast<int>(times.unacknowledged.count())},
  };
  for (const Option& o : kOptions) {
    if (const int error = set_option(fd, o.level, o.name, o.value); error != 0) {
      *refused = o.text;
      return error;
    }
  }
  return 0;
}

bool user_timeout_wanted(const SendQueue& queue) {
  return queue.unacknowledged != 0 || queue.unsent == 0;
}

int follow_window(int fd, bool* on) {
  tcp_info info{};
  socklen_t length = sizeof info;
  int unsent = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      ::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) {
    return errno;
  }
  const bool wanted =
      user_timeout_wanted({info.tcpi_unacked, static_cast<uint32_t>(std::max(unsent, 0))});
  if (wanted == *on) {
    return 0;
  }
  const int error = set_user_timeout(
      fd, wanted ? tcp_liveness_times().unacknowledged : std::chrono::milliseconds(0));
  // *on changes only when the kernel accepted the change, so a failed call is tried again at the
  // next check.
  if (error == 0) {
    *on = wanted;
  }
  return error;
}

ScopedSocketOptionCall::ScopedSocketOptionCall(SocketOptionCall call)
    : previous_(option_call().exchange(call)) {}

ScopedSocketOptionCall::~ScopedSocketOptionCall() { option_call().store(previous_); }

}  // namespace vlt::zeu::client_lib
