/*
 * Tests the TCP address parser case by case, the fields it fills, and the socket-path limit. Each
 * refused TCP case must leave the output's port at the marker value set before the call.
 */
#include "client_lib/transporter/connection_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <string>

namespace vlt::zeu::client_lib {
namespace {

TEST(ConnectionAddress, TcpAddressesAreCheckedWhole) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", ZQ_SUCCESS},
      {"10.1.2.3:1", ZQ_SUCCESS},
      {"127.0.0.1:65535", ZQ_SUCCESS},
      // An unparsable address used to become 0.0.0.0.
      {"localhost:5000", ZQ_SESSION_INVALID_TCP_IPV4_ADDR},
      {"127.0.0:5000", ZQ_SESSION_INVALID_TCP_IPV4_ADDR},
      {"256.0.0.1:5000", ZQ_SESSION_INVALID_TCP_IPV4_ADDR},
      {":5000", ZQ_SESSION_INVALID_TCP_IPV4_ADDR},
      {" 127.0.0.1:5000", ZQ_SESSION_INVALID_TCP_IPV4_ADDR},
      {"::1:5000", ZQ_SESSION_INVALID_TCP_IPV4_ADDR},
      // Port 70000 used to wrap to 4464.
      {"127.0.0.1:70000", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1:65536", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1:0", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1:-1", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1:80x", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1: 80", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1:", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1:000080", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
      {"127.0.0.1", ZQ_SESSION_INVALID_TCP_IPV4_PORT},
  };
  // SCOPED_TRACE names the text under test in each failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_in out{};
    // A marker in the port shows whether the parser wrote the output on refusal.
    out.sin_port = 0xBEEF;
    EXPECT_EQ(parse_tcp_address(c.text, &out), c.expected);
    if (c.expected != ZQ_SUCCESS) {
      EXPECT_EQ(out.sin_port, 0xBEEF) << "nothing is written for a refused address";
    }
  }
}

TEST(ConnectionAddress, TcpAddressFillsFamilyHostAndPort) {
  sockaddr_in out{};
  ASSERT_EQ(parse_tcp_address("10.20.30.40:8081", &out), ZQ_SUCCESS);
  EXPECT_EQ(out.sin_family, AF_INET);
  // The port is stored in network order, so it is read back with ntohs.
  EXPECT_EQ(ntohs(out.sin_port), 8081);
  char text[INET_ADDRSTRLEN] = {};
  // Converting the address back to text checks the bytes that inet_pton stored.
  ASSERT_NE(inet_ntop(AF_INET, &out.sin_addr, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "10.20.30.40");
}

TEST(ConnectionAddress, SocketPathsMustFitWithoutBeingCut) {
  // Exactly kMaxSocketPathLength bytes is the longest path accepted; one more is refused.
  EXPECT_EQ(check_socket_path(std::string(kMaxSocketPathLength, 'a')), ZQ_SUCCESS);
  EXPECT_EQ(check_socket_path("/tmp/x.sock"), ZQ_SUCCESS);
  // A 150-character path used to connect to its 107-character prefix.
  EXPECT_EQ(check_socket_path(std::string(150, 'a')), ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG);
  EXPECT_EQ(check_socket_path(std::string(kMaxSocketPathLength + 1, 'a')),
            ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG);
  EXPECT_EQ(check_socket_path(""), ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG);
  // The explicit length of 8 keeps the embedded zero byte inside the string_view.
  EXPECT_EQ(check_socket_path(std::string("/tmp/a\0b", 8)), ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
