// How the library finds out that the service's host behind a TCP connection vanished without a
// word (it crashed, lost its link, or its address went), while a live service that is slow, idle
// or keeps its receive window shut is waited for. Any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

namespace vlt::zeu::client_lib {

// The kernel probes a connection that brought nothing for kKeepAliveIdle, then every
// kKeepAliveInterval; data sent that stays unacknowledged for kUnacknowledged gives the connection
// up (TCP_USER_TIMEOUT), which the kernel also applies to the probes: a service that answers
// nothing is given up kUnacknowledged after its last word, whether it vanished before
// acknowledging a request or after. kUnacknowledged is under the inference calls' 100 s wait.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::seconds kUnacknowledged{60};
// How often the connection's loop looks whether the service's window is shut (see
// user_timeout_wanted).
inline constexpr std::chrono::seconds kWindowCheck{5};

struct TcpLivenessTimes {
  std::chrono::seconds idle{};
  std::chrono::seconds interval{};
  int probes = 0;
  std::chrono::milliseconds unacknowledged{};
  std::chrono::milliseconds window_check{};
};

// The times at the wait scale (common/concurrent/wait_scale.h); the keep-alive times are whole
// seconds, at least one, as the kernel counts them.
[[nodiscard]] TcpLivenessTimes tcp_liveness_times();

// Sets the keep-alive and the user time-out of tcp_liveness_times() on the TCP socket `fd`: 0, or
// the errno of the first option the kernel refused, whose name ("TCP_KEEPIDLE") goes to
// `*refused`; the options after it are not tried.
[[nodiscard]] int set_tcp_liveness(int fd, const char** refused);

// What the kernel holds of what was written on a connection.
struct SendQueue {
  uint32_t unacknowledged = 0;  // segments sent and not acknowledged
  uint32_t unsent = 0;          // bytes not sent yet
};

// Whether the user time-out belongs on a connection in the state `queue`. Not while nothing is in
// flight and bytes wait unsent: the service keeps its window shut (it holds a request unread, at
// its bounds or waiting for room), and the kernel would give it up at the user time-out counted
// from its window's first probe, even while it answers every probe.
[[nodiscard]] bool user_timeout_wanted(const SendQueue& queue);

// Reads the send queue of the TCP socket `fd` and sets or clears its user time-out as
// user_timeout_wanted says; `*on` is whether it is set, kept between calls (true after
// set_tcp_liveness). 0, or the errno of the call that failed.
[[nodiscard]] int follow_window(int fd, bool* on);

// The call that sets a socket option here, shaped as setsockopt(2): ::setsockopt, unless a test
// puts another in its place for one scope to see the kernel refuse an option.
using SocketOptionCall = int (*)(int fd, int level, int name, const void* value, socklen_t length);

class ScopedSocketOptionCall {
 public:
  explicit ScopedSocketOptionCall(SocketOptionCall call);
  ~ScopedSocketOptionCall();
  ScopedSocketOptionCall(const ScopedSocketOptionCall&) = delete;
  ScopedSocketOptionCall& operator=(const ScopedSocketOptionCall&) = delete;

 private:
  SocketOptionCall previous_;
};

}  // namespace vlt::zeu::client_lib
