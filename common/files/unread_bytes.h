// Whether a read of a socket would take something at once, asked without reading. For a libuv
// loop's timers, which run before its reads: what came while the loop thread was held up (a
// loaded host, a stopped process) is progress the read that follows takes.
#pragma once

#include <poll.h>

namespace vlt::zeu::utils {

// True when bytes wait unread in `fd` (or its peer's end, which the next read reports).
inline bool unread_bytes_wait(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0;
}

}  // namespace vlt::zeu::utils
