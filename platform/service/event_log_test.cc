/*
 * Tests the event log through its sink: one entry keeps its source, type, id and strings, and bad
 * arguments are refused.
 */
#include "platform/service/event_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace vlt::zeu::platform::service {
namespace {

TEST(EventLog, EntriesReachTheSinkWithTheirFields) {
  std::vector<EventRecord> records;
  set_event_sink([&](const EventRecord& r) { records.push_back(r); });
  auto source = RegisterEventSourceA(nullptr, "OxaProxyService");
  ASSERT_TRUE(source);
  const char* strings[] = {"OxaProxyService", "tag - message"};
  EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40020002, nullptr, 2, 0,
                           strings, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
  EXPECT_FALSE(source);
  set_event_sink(nullptr);

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "OxaProxyService");
  EXPECT_EQ(records[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(records[0].event_id, 0x40020002u);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"OxaProxyService", "tag - message"}));
}

TEST(EventLog, RefusedArguments) {
  // A remote server, an empty source name and a null source are each refused.
  EXPECT_FALSE(RegisterEventSourceA("remote", "OxaProxyService"));
  EXPECT_FALSE(RegisterEventSourceA(nullptr, ""));
  EXPECT_FALSE(ReportEventA(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
}

}  // namespace
}  // namespace vlt::zeu::platform::service
