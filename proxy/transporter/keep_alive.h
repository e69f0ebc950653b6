// Keep-alive of the TCP connections the service accepts: a peer whose host vanished without a
// word (it crashed, lost its link, or its network namespace went) is found out by the kernel, and
// its connection ends as any other does, with its clean-up. Any thread.
#pragma once

#include <chrono>

namespace vlt::zeu::proxy::transporter {

// An idle connection is probed after kKeepAliveIdle, and again every kKeepAliveInterval; one whose
// peer answers none of kKeepAliveProbes probes is given up, 7 minutes after the peer's last word.
// Data the peer leaves unacknowledged is given up by the kernel's retransmissions (tcp_retries2:
// about 15 minutes at its default), as are window probes it leaves unanswered (those grow up to 2
// minutes apart while the window stays shut, answered or not: about 25 minutes). No user time-out
// (TCP_USER_TIMEOUT): the kernel counts it from a shut window's first probe, answered or not, so
// it would give up a live client that stopped reading while an answer waits (one paused at a
// debugger's breakpoint).
inline constexpr std::chrono::seconds kKeepAliveIdle{300};
inline constexpr std::chrono::seconds kKeepAliveInterval{30};
inline constexpr int kKeepAliveProbes = 4;

struct KeepAliveTimes {
  std::chrono::seconds idle{};
  std::chrono::seconds interval{};
  int probes = 0;
  std::chrono::milliseconds give_up{};  // idle + probes intervals
};

// The times at the wait scale (common/concurrent/wait_scale.h), each at least a second, as the
// kernel counts them.
[[nodiscard]] KeepAliveTimes keep_alive_times();

// Sets keep_alive_times() on the TCP socket `fd`: 0, or the errno of the first option refused.
[[nodiscard]] int set_keep_alive(int fd);

}  // namespace vlt::zeu::proxy::transporter
