/*
 * Validates the two address forms a session accepts: a TCP IPv4 "<address>:<port>" and a Unix
 * socket path. Each returns a status and writes the socket address only when the whole text is
 * valid.
 */
#include "client_lib/transporter/connection_address.h"

#include <arpa/inet.h>
#include <oxa/zq_status.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace vlt::zeu::client_lib {

// Ties the path limit to sun_path, leaving one byte for the terminating zero.
static_assert(kMaxSocketPathLength + 1 == sizeof(sockaddr_un::sun_path));

int parse_tcp_address(std::string_view text, sockaddr_in* out) {
  // Splitting at the first colon makes an IPv6 text such as "::1:5000" leave an empty host.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return ZQ_SESSION_INVALID_TCP_IPV4_PORT;
  }
  const std::string host(text.substr(0, colon));
  in_addr address{};
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &address) != 1) {
    return ZQ_SESSION_INVALID_TCP_IPV4_ADDR;
  }
  const std::string_view port_text = text.substr(colon + 1);
  // Allowing at most five digits keeps port * 10 far inside uint32 (99999 at most) and refuses
  // "000080".
  if (port_text.empty() || port_text.size() > 5) {
    return ZQ_SESSION_INVALID_TCP_IPV4_PORT;
  }
  uint32_t port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') {
      return ZQ_SESSION_INVALID_TCP_IPV4_PORT;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) {
    return ZQ_SESSION_INVALID_TCP_IPV4_PORT;
  }
  // The output is written only here, after every check has passed.
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  out->sin_addr = address;
  return ZQ_SUCCESS;
}

int check_socket_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxSocketPathLength ||
      path.find('\0') != std::string_view::npos) {
    return ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG;
  }
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib
