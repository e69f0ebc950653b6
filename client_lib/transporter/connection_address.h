// Checks of the addresses a session is opened with, made before any connect so that nothing is
// cut, wrapped or defaulted on the way to the socket. Pure functions, any thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string_view>

namespace vlt::zeu::client_lib {

// Longest socket-file path that fits a Unix socket address with its terminating zero.
inline constexpr std::size_t kMaxSocketPathLength = 107;

// "<address>:<port>" split at the first ':': the address must be a dotted IPv4 address (four
// decimal parts) and the port a decimal number from 1 to 65535 with nothing around it.
// ZQ_SUCCESS with `*out` filled, ZQ_SESSION_INVALID_TCP_IPV4_ADDR or
// ZQ_SESSION_INVALID_TCP_IPV4_PORT (nothing written).
[[nodiscard]] int parse_tcp_address(std::string_view text, sockaddr_in* out);

// ZQ_SUCCESS for a path of 1 to kMaxSocketPathLength bytes without a zero byte, else
// ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG (an empty path included).
[[nodiscard]] int check_socket_path(std::string_view path);

}  // namespace vlt::zeu::client_lib
