// The process's first session number and first request id: run in a binary of their own, since
// any earlier session or request of the process would take them.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include "client_lib/session/session_registry.h"
#include "testing/fake_proxy_server.h"

namespace vlt::zeu::client_lib {
namespace {

TEST(FirstIds, SessionsCountFromAllOnesAndRequestIdsFromZero) {
  fakes::FakeProxyServer server(fakes::FakeProxyServer::Kind::kSocketFile, nullptr);
  zq_session* first = nullptr;
  zq_session* second = nullptr;
  ASSERT_EQ(zq_session_create_via_unix_socket(server.path().c_str(), &first), ZQ_SUCCESS);
  ASSERT_EQ(zq_session_create_via_unix_socket(server.path().c_str(), &second), ZQ_SUCCESS);
  auto& registry = get_session_registry();
  auto a = registry.get_session(first);
  auto b = registry.get_session(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->number(), ~uint64_t{0});
  EXPECT_EQ(a->name(), "client_session_18446744073709551615");
  EXPECT_EQ(b->number(), 0U);
  EXPECT_EQ(b->name(), "client_session_0");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].header.req_id, 0U) << "the first validation carries the first id";
  EXPECT_EQ(requests[1].header.req_id, 1U);
  EXPECT_EQ(registry.next_request_id(), 2U);
  EXPECT_EQ(zq_session_close(first), ZQ_SUCCESS);
  EXPECT_EQ(zq_session_close(second), ZQ_SUCCESS);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
