#include "common/files/positioned_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vlt::zeu::utils {
namespace {

// One call moves at most this much (the kernel's own limit is a little under 2 GiB).
constexpr uint64_t kMaxStep = uint64_t{1} << 30;

// Runs `step(done, count)` (a pread or a pwrite of `count` bytes after the first `done`) until
// `length` bytes are moved, a call fails, or one moves nothing.
template <typename Step>
uint64_t move_all(uint64_t length, Step step) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = step(done, std::min(length - done, kMaxStep));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = 0;
      }
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  return done;
}

}  // namespace

uint64_t read_at(int fd, void* dest, uint64_t length, uint64_t offset) {
  auto* to = static_cast<uint8_t*>(dest);
  return move_all(length, [&](uint64_t done, uint64_t count) {
    return ::pread(fd, to + done, count, static_cast<off_t>(offset + done));
  });
}

uint64_t write_at(int fd, const void* src, uint64_t length, uint64_t offset) {
  const auto* from = static_cast<const uint8_t*>(src);
  return move_all(length, [&](uint64_t done, uint64_t count) {
    return ::pwrite(fd, from + done, count, static_cast<off_t>(offset + done));
  });
}

}  // namespace vlt::zeu::utils
