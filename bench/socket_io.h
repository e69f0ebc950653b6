// Blocking whole-buffer socket reads and writes for the benchmarks' stand-in peers and probes.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <oxa/zq_status.h>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::bench {

// The address of the socket file `path` (cut to the address's room).
inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  return address;
}

// False when the peer closed or the call failed before `size` bytes moved.
inline bool read_full(int fd, void* data, std::size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_full(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The byte send_fill sends.
inline constexpr uint8_t kFill = 0x5A;

// Sends `size` bytes of kFill in pieces of 1 MiB, giving up when one piece makes no progress for
// `stall` (the peer stopped reading; the socket's send time-out is set to it) or the connection
// fails; the bytes sent.
inline uint64_t send_fill(int fd, uint64_t size, std::chrono::seconds stall) {
  const timeval timeout{static_cast<time_t>(stall.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  static const std::vector<uint8_t> piece(std::size_t{1} << 20, kFill);
  uint64_t sent = 0;
  while (sent < size) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), size - sent));
    const ssize_t written = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
    if (written <= 0) {
      break;
    }
    sent += static_cast<uint64_t>(written);
  }
  return sent;
}

// Receive and send time-outs of `seconds` on `fd`: a blocking probe never waits for good.
inline void set_timeouts(int fd, int seconds) {
  const timeval timeout{seconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Sends an echo of `size` kFill bytes on the connected `fd` and reads its answer; true when it
// came whole with status 0.
inline bool echo_on(int fd, uint64_t size) {
  const auto req = protocol::make_request(1, protocol::PROXY_REQ_UTILS_ECHO, size);
  const std::vector<uint8_t> payload(size, kFill);
  if (!write_full(fd, &req, sizeof req) || !write_full(fd, payload.data(), size)) {
    return false;
  }
  protocol::proxy_resp reply{};
  if (!read_full(fd, &reply, sizeof reply) || reply.payload_size != size) {
    return false;
  }
  std::vector<uint8_t> back(size);
  return read_full(fd, back.data(), size) && reply.status == ZQ_SUCCESS && back == payload;
}

}  // namespace vlt::zeu::bench
