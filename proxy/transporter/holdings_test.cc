#include "proxy/transporter/holdings.h"

#include <gtest/gtest.h>

#include <memory>

namespace vlt::zeu::proxy::transporter {
namespace {

// A closed connection no longer counts among its user's connections, but what its requests hold
// counts until it is dropped: another connection of the user going away meanwhile must not drop
// the user's record (the closed connection's counts pointed into it, and were lost with it).
TEST(Holdings, AClosedConnectionKeepsItsUsersRecordUntilItIsDropped) {
  auto holdings = std::make_shared<Holdings>(Budgets{});
  auto closed = holdings->open("uid 7");
  auto other = holdings->open("uid 7");
  ASSERT_TRUE(closed && other);
  closed->take(1, 4096, 0, 0);
  closed->close();
  EXPECT_EQ(holdings->user("uid 7").connections, 1u);
  other.reset();
  EXPECT_EQ(holdings->user("uid 7").connections, 0u);
  EXPECT_EQ(holdings->user("uid 7").requests, 1u) << "the closed connection's request was lost";
  EXPECT_EQ(holdings->user("uid 7").bytes, 4096u);
  EXPECT_TRUE(closed->answer(1));
  EXPECT_EQ(holdings->user("uid 7").requests, 0u);
  closed.reset();
  EXPECT_EQ(holdings->total().requests, 0u);
  EXPECT_EQ(holdings->total().connections, 0u);
  // A new connection of the user starts from nothing.
  auto again = holdings->open("uid 7");
  ASSERT_TRUE(again);
  EXPECT_EQ(holdings->user("uid 7").requests, 0u);
  EXPECT_EQ(holdings->user("uid 7").connections, 1u);
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
