// The in-process service on simulated chips answers a client-library session: every chip
// brought up is listed, in id order, as a PCIe endpoint in service.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <string>

#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

TEST(ServiceStack, ListsEveryChipItBroughtUp) {
  for (const int chips : {1, 3}) {
    SCOPED_TRACE(chips);
    ServiceStack stack(chips);
    EXPECT_NE(stack.init_output().find("Found " + std::to_string(chips) + " Oxa2 PCIe devices"),
              std::string::npos);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_endpoint* list = nullptr;
    int count = 0;
    ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, chips);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(list[i].ep_mask, uint64_t{1} << i);
      EXPECT_EQ(list[i].ep_type, 0);
      ASSERT_EQ(list[i].num_ep, 1);
      ASSERT_NE(list[i].details[0]->iface, nullptr);
      EXPECT_EQ(list[i].details[0]->iface->kind, 1u);  // PCIe
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::integration
