/*
 * Scales the header's keep-alive constants by the wait scale and sets them on an accepted TCP
 * socket as four socket options, in order, stopping at the first one refused.
 */
#include "proxy/transporter/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::proxy::transporter {
namespace {

// The kernel counts these in whole seconds, so a scaled time is truncated and then raised to at
// least one second: a scaled 300 ms becomes 0 s, then 1 s.
std::chrono::seconds scaled_seconds(std::chrono::seconds time) {
  return std::max(std::chrono::seconds(1),
                  std::chrono::duration_cast<std::chrono::seconds>(concurrent::scaled_wait(time)));
}

}  // namespace

KeepAliveTimes keep_alive_times() {
  KeepAliveTimes times;
  times.idle = scaled_seconds(kKeepAliveIdle);
  times.interval = scaled_seconds(kKeepAliveInterval);
  // Unscaled, 300 s idle plus 4 probes of 30 s gives a give_up of 420 s, the header's 7 minutes.
  times.probes = kKeepAliveProbes;
  // The kernel gives a probed connection up once the last probe went unanswered.
  times.give_up = times.idle + times.probes * times.interval;
  return times;
}

int set_keep_alive(int fd) {
  const KeepAliveTimes times = keep_alive_times();
  const struct Option {
    int level;
    int name;
    int value;
  } kOptions[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(times.idle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(times.interval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, times.probes},
  };
  // SO_KEEPALIVE goes first; on a refusal its errno is returned and the options after it stay
  // unset.
  for (const Option& o : kOptions) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      return errno;
    }
  }
  return 0;
}

}  // namespace vlt::zeu::proxy::transporter
