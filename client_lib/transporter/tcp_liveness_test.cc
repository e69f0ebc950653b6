#include "client_lib/transporter/tcp_liveness.h"

#include <gtest/gtest.h>

namespace vlt::zeu::client_lib {
namespace {

// The user time-out is off only while the kernel probes a shut window: nothing in flight, bytes
// waiting.
TEST(TcpLiveness, TheUserTimeOutIsOffOnlyWhileTheServiceKeepsItsWindowShut) {
  const struct {
    const char* name;
    SendQueue queue;
    bool wanted;
  } kCases[] = {
      {"idle: keep-alive probes count against it", {0, 0}, true},
      {"a request in flight", {3, 0}, true},
      {"a request in flight and more waiting behind it", {3, 70000}, true},
      {"a shut window: nothing in flight, bytes waiting", {0, 70000}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_timeout_wanted(c.queue), c.wanted);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
