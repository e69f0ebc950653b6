/*
 * Tests the endpoint C API against a scripted fake service. Each test registers canned answers per
 * request type with service_.on, opens a session through service_.open, calls the zq_endpoint
 * functions, and checks both the returned codes and the requests the fake server recorded. The
 * helpers at the top build wire records (endpoint, statistics, busy, DRAM, hardware) and encode
 * them, so cases can truncate, extend or patch the bytes. The tests cover argument checks, the
 * session's endpoint cache and default groups, record lifetime after close, malformed or silent
 * answers, and how statistics are converted into the API structures.
 */
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/endpoint/endpoint_conversions.h"
#include "client_lib/endpoint/endpoint_test_support.h"
#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/session_registry.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/repeated_line.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using protocol::EndpointRecord;

// Interface kinds passed to endpoint_record; the listing test reads each one back unchanged from
// details[0]->iface->kind.
constexpr uint32_t kPcie = 1;
constexpr uint32_t kUsb = 2;
// A session pointer that was never opened, so the registry knows nothing of it. The argument test
// uses it to show that null-pointer checks run before the session lookup: with a bad pointer
// argument the code is the pointer error, not the session error.
zq_session* const kUnknown = reinterpret_cast<zq_session*>(0x5E55FFFFFFFFFFFF);

// Builds one record per kind, using the position as the endpoint id. Later tests expect the masks
// to be 1, 2, 4, … by position, so a group of positions 0 and 2 has mask 5.
std::vector<EndpointRecord> endpoints(const std::vector<uint32_t>& kinds) {
  std::vector<EndpointRecord> records;
  for (uint32_t i = 0; i < kinds.size(); ++i) {
    records.push_back(endpoint_record(i, kinds[i]));
  }
  return records;
}

// The encoding failure is checked with EXPECT rather than ASSERT. A failed encode is recorded, but
// the bytes produced so far are still returned, so the caller keeps running.
template <typename Record>
std::vector<uint8_t> encode_all(const std::vector<Record>& records) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(protocol::encode_list(std::span<const Record>(records), &bytes), ZQ_SUCCESS);
  return bytes;
}

// Fills every field with a distinct, checkable value. Several 64-bit fields pack two numbers. For
// example, entry {7, (9<<32)|1024} is expected to come out as values 7, 1024 and 9: the low half
// comes before the high half. sys_clk and the last DRAM value add the id, so records 0 and 1 can
// be told apart.
protocol::EndpointStatsRecord stats_record(uint32_t id, std::size_t models) {
  protocol::EndpointStatsRecord r;
  // The bit for this id is the mask the stats conversion matches against the cached list. Id 0
  // gives 1 and id 1 gives 2.
  r.ep_bit = uint64_t{1} << id;
  r.state = 4;
  r.sys_clk = 800 + id;
  r.value16 = 600;
  r.temp_code0 = 300;
  r.temp_code1 = 600;
  r.entry_count = 1;
  r.entry = {7, (uint64_t{9} << 32) | 1024};
  for (std::size_t m = 0; m < models; ++m) {
    // Each model packs its figures into 64-bit pairs. The conversion test expects values 1, 2, 3
    // and 1000000, input size 4096 and output size 1000. That means the low 32 bits of each pair
    // are used, plus the high half of the first pair. Model ids start at 40, so the handle check
    // can rebuild the id.
    r.models.push_back({static_cast<uint32_t>(40 + m), (uint64_t{2} << 32) | 1, 3,
                        (uint64_t{5} << 32) | 1000000, (uint64_t{1} << 32) | 4096,
                        (uint64_t{1} << 32) | 1000});
  }
  // Mirrors ep_bit so both endpoint pointers in the converted stats resolve to the same cache
  // record.
  r.ep_bit_again = r.ep_bit;
  r.dram = {1, 2, 3, 4, 5, 6 + id};
  r.value5232 = -5;
  r.aux_value = 77;
  return r;
}

// A fresh ScriptedService per test, so answers and recorded requests never carry over between
// TEST_F bodies. Within one test, a later service_.on for the same type replaces the earlier
// answer.
class ZqEndpointApi : public ::testing::Test {
 protected:
  ScriptedService service_;
};

TEST_F(ZqEndpointApi, RequiredPointersFirstThenTheSession) {
  zq_endpoint* list = nullptr;
  int count = 0;
  int status = 0;
  uint8_t busy = 0;
  // A one-endpoint handle bound to the unknown session. Only its pointer matters here, because
  // every call in the table fails before the handle is used.
  zq_endpoint single{1, kUnknown, 1, 0, nullptr};
  zq_endpoint* members[] = {&single};
  zq_endpoint_stats* stats = nullptr;
  zq_endpoint_dram_stats* dram = nullptr;
  zq_endpoint_hw_stats* hw = nullptr;
  const struct {
    const char* name;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"list: no list", [&] { return zq_endpoint_get_list(kUnknown, nullptr, &count); }, 202},
      {"list: no count", [&] { return zq_endpoint_get_list(kUnknown, &list, nullptr); }, 202},
      {"list: null session", [&] { return zq_endpoint_get_list(nullptr, &list, &count); }, 223},
      {"list: unknown session", [&] { return zq_endpoint_get_list(kUnknown, &list, &count); }, 223},
      {"group: no variable", [&] { return zq_endpoint_get_default_group(kUnknown, 0, nullptr); },
       202},
      {"group: unknown session", [&] { return zq_endpoint_get_default_group(kUnknown, 0, &list); },
       223},
      {"create: no session", [&] { return zq_endpoint_create_group(nullptr, members, 1, &list); },
       202},
      {"create: no members", [&] { return zq_endpoint_create_group(kUnknown, nullptr, 1, &list); },
       202},
      {"create: no variable",
       [&] { return zq_endpoint_create_group(kUnknown, members, 1, nullptr); }, 202},
      {"create: no member count",
       [&] { return zq_endpoint_create_group(kUnknown, members, 0, &list); }, 201},
      {"create: negative count",
       [&] { return zq_endpoint_create_group(kUnknown, members, -3, &list); }, 201},
      {"create: unknown session",
       [&] { return zq_endpoint_create_group(kUnknown, members, 1, &list); }, 223},
      {"free group: null", [&] { return zq_endpoint_free_group(nullptr); }, 202},
      {"status: no session", [&] { return zq_endpoint_check_status(nullptr, &single, &status); },
       202},
      {"status: no endpoint", [&] { return zq_endpoint_check_status(kUnknown, nullptr, &status); },
       202},
      {"status: no status", [&] { return zq_endpoint_check_status(kUnknown, &single, nullptr); },
       202},
      {"status: unknown session",
       [&] { return zq_endpoint_check_status(kUnknown, &single, &status); }, 223},
      {"busy: no endpoint", [&] { return zq_get_endpoint_busyness(kUnknown, nullptr, &busy); },
       202},
      {"busy: unknown session", [&] { return zq_get_endpoint_busyness(kUnknown, &single, &busy); },
       223},
      {"stats: no count",
       [&] { return zq_endpoint_get_statistics(kUnknown, nullptr, &stats, nullptr); }, 202},
      {"stats: unknown session",
       [&] { return zq_endpoint_get_statistics(kUnknown, nullptr, &stats, &count); }, 223},
      {"dram: unknown session",
       [&] { return zq_endpoint_get_dram_statistics(kUnknown, nullptr, &dram, &count); }, 223},
      {"hw: unknown session",
       [&] { return zq_endpoint_get_hw_statistics(kUnknown, nullptr, &hw, &count); }, 223},
      {"free stats: null", [&] { return zq_endpoint_free_statistics(nullptr, 1); }, 202},
      {"free hw: null", [&] { return zq_endpoint_free_hw_statistics(nullptr, 1); }, 202},
      {"free dram: null", [&] { return zq_endpoint_free_dram_statistics(nullptr); }, 202},
  };
  // SCOPED_TRACE tags each failure with the case name, so one failing row in the table does not
  // hide which call broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(list, nullptr);
  // No case may reach the wire. All of them are refused on arguments or on the session lookup
  // alone.
  EXPECT_EQ(service_.server().requests().size(), 0U);
}

TEST_F(ZqEndpointApi, ListsAndGroupsOneTwoAndThreeEndpoints) {
  const struct {
    const char* name;
    std::vector<uint32_t> kinds;
    int pcie;
    int usb;
  } cases[] = {
      {"one PCIe", {kPcie}, 1, 0},
      {"PCIe and USB", {kPcie, kUsb}, 1, 1},
      {"three, USB first", {kUsb, kPcie, kPcie}, 2, 1},
  };
  // Each case opens its own session, so every listing starts from an empty cache that is filled by
  // the new PROXY_REQ_EP_LIST answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = endpoints(c.kinds);
    service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(wire));
    zq_session* session = service_.open();
    ASSERT_NE(session, nullptr);
    zq_endpoint* list = nullptr;
    // -1 sentinel: the ASSERT on the next line proves the count was really written.
    int count = -1;
    ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, static_cast<int>(wire.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(list[i].ep_mask, wire[static_cast<std::size_t>(i)].ep_bit);
      // Every listed record points back at the session that fetched it.
      EXPECT_EQ(list[i].session, session);
      EXPECT_STREQ(list[i].details[0]->chip->id, wire[static_cast<std::size_t>(i)].chip_id.c_str());
      EXPECT_EQ(list[i].details[0]->iface->kind, c.kinds[static_cast<std::size_t>(i)]);
    }
    // Group types 0, 1 and 2 map to these expected member counts: all endpoints, then the PCIe
    // ones, then the USB ones. For "three, USB first" that gives {3, 2, 1}.
    const int members[] = {count, c.pcie, c.usb};
    for (int type = 0; type < 3; ++type) {
      SCOPED_TRACE(type);
      zq_endpoint* group = list;  // overwritten either way
      if (members[type] == 0) {
        // A type with no members is reported as not available and clears the output pointer,
        // unlike the out-of-range types below, which leave it untouched.
        EXPECT_EQ(zq_endpoint_get_default_group(session, type, &group), ZQ_ENDPOINT_NOT_AVAILABLE);
        EXPECT_EQ(group, nullptr);
        continue;
      }
      ASSERT_EQ(zq_endpoint_get_default_group(session, type, &group), ZQ_SUCCESS);
      // The group's ep_type is the requested type plus one, so types 0..2 appear as 1..3. Groups
      // made with zq_endpoint_create_group carry 4.
      EXPECT_EQ(group->ep_type, type + 1);
      EXPECT_EQ(group->num_ep, members[type]);
      // The default group belongs to the session: freeing it does nothing.
      EXPECT_EQ(zq_endpoint_free_group(group), ZQ_SUCCESS);
      EXPECT_EQ(group->num_ep, members[type]);
    }
    // A group type outside 0..2 is refused before anything is sent.
    const std::size_t sent = service_.requests_of(protocol::PROXY_REQ_EP_LIST).size();
    for (const int type : {3, -1, 1000}) {
      zq_endpoint* group = list;
      EXPECT_EQ(zq_endpoint_get_default_group(session, type, &group), ZQ_ENDPOINT_GROUP_INVALID);
      // The output still holds the list pointer, so an invalid type leaves the caller's variable
      // untouched.
      EXPECT_EQ(group, list);
    }
    EXPECT_EQ(service_.requests_of(protocol::PROXY_REQ_EP_LIST).size(), sent);
  }
}

// Each session's endpoint records used to be kept until the process ended, so a process that
// reconnects grew by a set of records per session. Closed, a session leaves none behind, and
// nothing else holds the session itself.
TEST_F(ZqEndpointApi, ClosedSessionsLeaveNoEndpointRecordsBehind) {
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(endpoints({kPcie, kPcie, kUsb})));
  // Counted relative to the current total, because records from sessions opened in earlier tests
  // may still be alive in this process.
  const std::size_t before = ZqEndpoint::live_record_sets();
  // Polls until the count returns to its starting value, for at most kTestWait. Records may be
  // released on another thread after zq_session_close returns, so an immediate check could report
  // a false leak.
  const auto settled = [before] {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kTestWait;
    while (ZqEndpoint::live_record_sets() != before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ZqEndpoint::live_record_sets() == before;
  };
  constexpr int kCycles = 50;
  std::vector<std::weak_ptr<Session>> closed;
  for (int i = 0; i < kCycles; ++i) {
    zq_session* session = nullptr;
    ASSERT_EQ(zq_session_create_via_unix_socket(service_.server().path().c_str(), &session),
              ZQ_SUCCESS);
    zq_endpoint* group = nullptr;
    ASSERT_EQ(zq_endpoint_get_default_group(session, 0, &group), ZQ_SUCCESS);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->num_ep, 3);
    // Asking for the default group is what fills the cache, adding exactly one record set for this
    // session.
    EXPECT_EQ(ZqEndpoint::live_record_sets(), before + 1);
    // A weak_ptr lets the test see whether anything still holds the session after close without
    // keeping it alive itself.
    closed.push_back(get_session_registry().get_session(session));
    ASSERT_EQ(zq_session_close(session), ZQ_SUCCESS);
    ASSERT_TRUE(settled()) << "cycle " << i << ": " << ZqEndpoint::live_record_sets() - before
                           << " sets of records left";
  }
  // Every closed session must be gone once the loop ends. An expired weak_ptr proves no owner
  // remains anywhere.
  for (const auto& session : closed) {
    EXPECT_TRUE(session.expired());
  }
}

TEST_F(ZqEndpointApi, RefusesListAnswersWhoseCountAndPayloadDisagree) {
  // Two valid records as the baseline payload; each case below breaks the agreement between header
  // count and bytes in one way.
  const auto two = encode_records(endpoints({kPcie, kUsb}));
  auto longer = two;
  // Appends 8 zero bytes after the two records, so the payload is longer than two records.
  longer.resize(two.size() + 8);
  const struct {
    const char* name;
    FakeAction answer;
    int list_result;
    int group_result;
  } cases[] = {
      {"count above the records", counted_reply(3, two), 231, 231},
      {"short payload", counted_reply(2, std::vector<uint8_t>(two.begin(), two.end() - 100)), 231,
       231},
      {"bytes after the records", counted_reply(2, longer), 231, 231},
      {"records without a count", counted_reply(0, two), 231, 231},
      {"a count without records", counted_reply(1, {}), 231, 231},
      {"no endpoints at all", counted_reply(0, {}), 238, 231},
      {"a failed answer", counted_reply(0, {}, 400), 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeAction answer = c.answer;
    service_.on(protocol::PROXY_REQ_EP_LIST, [answer](const FakeRequest&) { return answer; });
    zq_session* session = service_.open();
    ASSERT_NE(session, nullptr);
    // Sentinel pointer and count: on every refusal, both must still hold these values afterwards.
    zq_endpoint* list = reinterpret_cast<zq_endpoint*>(0x10);
    int count = -7;
    EXPECT_EQ(zq_endpoint_get_list(session, &list, &count), c.list_result);
    EXPECT_EQ(list, reinterpret_cast<zq_endpoint*>(0x10));  // nothing written
    EXPECT_EQ(count, -7);
    zq_endpoint* group = list;
    EXPECT_EQ(zq_endpoint_get_default_group(session, 0, &group), c.group_result);
    // The session stays usable: a sound answer fills the cache.
    service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(endpoints({kPcie, kUsb})));
    ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    EXPECT_EQ(count, 2);
  }
}

// A service whose devices are gone answers the list with a count of 0 and no records: new calls
// see no endpoint, while the records handed out before stay readable for their holders.
TEST_F(ZqEndpointApi, AnEmptyListAfterEndpointsLeavesNoneForNewCalls) {
  // Each case checks its own line, whatever the cases before it wrote.
  const logger::ScopedEveryLineAdmitted every_line;
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(endpoints({kPcie, kUsb})));
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  zq_endpoint* held = nullptr;
  int held_count = 0;
  // Takes the list and the default group while two endpoints exist; these are the records that
  // must survive the empty answer below.
  ASSERT_EQ(zq_endpoint_get_list(session, &held, &held_count), ZQ_SUCCESS);
  ASSERT_EQ(held_count, 2);
  zq_endpoint* held_group = nullptr;
  ASSERT_EQ(zq_endpoint_get_default_group(session, 0, &held_group), ZQ_SUCCESS);
  ASSERT_EQ(held_group->num_ep, 2);

  // The next answer has a count of 0 and no records.
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list({}));
  // Captures stderr so the log line written while refusing the empty list can be checked.
  fakes::StderrCapture capture;
  zq_endpoint* list = held;
  int count = held_count;
  EXPECT_EQ(zq_endpoint_get_list(session, &list, &count), 238);
  EXPECT_EQ(list, held);  // nothing written
  EXPECT_EQ(count, 2);
  zq_endpoint* group = held_group;
  // After an empty answer, the default group call reports invalid parameters and leaves the
  // caller's pointer unchanged.
  EXPECT_EQ(zq_endpoint_get_default_group(session, 0, &group), ZQ_ENDPOINT_INVALID_PARAMS);
  EXPECT_EQ(group, held_group);
  EXPECT_NE(capture.text().find("Couldnt cache endpoints"), std::string::npos);
  // Statistics of the default group find no endpoint to ask about.
  zq_endpoint_stats* stats = nullptr;
  // With no endpoints there is no default group to query. The call fails locally, and no
  // statistics request reaches the service.
  EXPECT_EQ(zq_endpoint_get_statistics(session, nullptr, &stats, &count), ZQ_INVALID_HOST_PTR);
  EXPECT_TRUE(service_.requests_of(protocol::PROXY_REQ_EP_STATS).empty());
  // What was handed out before is unchanged.
  EXPECT_EQ(held[0].ep_mask, 1U);
  EXPECT_EQ(held[1].ep_mask, 2U);
  EXPECT_STREQ(held[1].details[0]->chip->id, endpoints({kPcie, kUsb})[1].chip_id.c_str());
  EXPECT_EQ(held_group->num_ep, 2);
  EXPECT_EQ(held_group->details[1]->iface->kind, kUsb);
}

TEST_F(ZqEndpointApi, ASilentServiceEndsTheWaitWithATimeOut) {
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  // Every endpoint request type gets no reply, so each call below waits until the scaled deadline
  // passes.
  for (const uint16_t type : std::initializer_list<uint16_t>{
           protocol::PROXY_REQ_EP_LIST, protocol::PROXY_REQ_EP_STATUS,
           protocol::PROXY_REQ_EP_BSY_STATS, protocol::PROXY_REQ_EP_STATS,
           protocol::PROXY_REQ_EP_DRAM_STATS, protocol::kReqEpHwStats}) {
    service_.on(type, [](const FakeRequest&) { return silence(); });
  }
  concurrent::ScopedWaitScale quick(0.002);  // 180 s become 360 ms
  // An endpoint with mask 1 on a live session. The statistics, busyness and status calls need no
  // cached list for it.
  zq_endpoint single{1, session, 1, 0, nullptr};
  zq_endpoint* list = nullptr;
  int count = 0;
  int status = 0;
  uint8_t busy = 0;
  zq_endpoint_stats* stats = reinterpret_cast<zq_endpoint_stats*>(0x10);
  zq_endpoint_dram_stats* dram = reinterpret_cast<zq_endpoint_dram_stats*>(0x10);
  zq_endpoint_hw_stats* hw = reinterpret_cast<zq_endpoint_hw_stats*>(0x10);
  EXPECT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_REQUEST_TIMEDOUT);
  EXPECT_EQ(zq_endpoint_get_default_group(session, 0, &list), ZQ_REQUEST_TIMEDOUT);
  EXPECT_EQ(zq_endpoint_check_status(session, &single, &status), ZQ_REQUEST_TIMEDOUT);
  // Busyness, DRAM and hardware statistics report a timeout as 239, while listing, status and
  // general statistics return ZQ_REQUEST_TIMEDOUT.
  EXPECT_EQ(zq_get_endpoint_busyness(session, &single, &busy), 239);
  EXPECT_EQ(zq_endpoint_get_statistics(session, &single, &stats, &count), ZQ_REQUEST_TIMEDOUT);
  // The stats output started as the 0x10 sentinel and is set to null on timeout, unlike a refused
  // answer, which leaves it alone.
  EXPECT_EQ(stats, nullptr);
  EXPECT_EQ(zq_endpoint_get_dram_statistics(session, &single, &dram, &count), 239);
  EXPECT_EQ(dram, nullptr);
  EXPECT_EQ(zq_endpoint_get_hw_statistics(session, &single, &hw, &count), 239);
  EXPECT_EQ(hw, nullptr);
  // The default group call also clears its output on timeout.
  EXPECT_EQ(list, nullptr);
}

TEST_F(ZqEndpointApi, MadeGroupsJoinTheirMembers) {
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(endpoints({kPcie, kUsb, kPcie})));
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  zq_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
  const std::size_t sent = service_.server().requests().size();
  zq_endpoint* members[] = {&list[0], &list[2]};
  zq_endpoint* group = nullptr;
  ASSERT_EQ(zq_endpoint_create_group(session, members, 2, &group), ZQ_SUCCESS);
  // The group mask ORs the members' masks: list[0] has 1 and list[2] has 4, giving 5.
  EXPECT_EQ(group->ep_mask, 5U);
  EXPECT_EQ(group->num_ep, 2);
  EXPECT_EQ(group->ep_type, 4);
  EXPECT_EQ(group->session, session);
  // Members share the cached detail pointers rather than copies, so a made group must not outlive
  // the session's cache.
  EXPECT_EQ(group->details[0], list[0].details[0]);
  EXPECT_EQ(group->details[1], list[2].details[0]);
  EXPECT_EQ(service_.server().requests().size(), sent);  // nothing sent
  EXPECT_EQ(zq_endpoint_free_group(group), ZQ_SUCCESS);  // freed (the sanitizer build checks)
  zq_endpoint* with_null[] = {&list[0], nullptr};
  // A null member anywhere in the array fails the whole creation.
  EXPECT_EQ(zq_endpoint_create_group(session, with_null, 2, &group), ZQ_INVALID_HOST_PTR);
}

TEST_F(ZqEndpointApi, StatusAndBusynessOfOneEndpoint) {
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  zq_endpoint endpoint{4, session, 1, 0, nullptr};
  const struct {
    uint32_t state;
    int status;
  } states[] = {{4, 2}, {8, 5}, {11, 6}, {10, 7}, {0, 0}, {3, 1}};
  for (const auto& s : states) {
    SCOPED_TRACE(s.state);
    const uint32_t state = s.state;
    service_.on(protocol::PROXY_REQ_EP_STATUS, [state](const FakeRequest& r) {
      // The fake echoes the requested endpoint id at offset 0 and places the state at offset 8 of
      // the reply fields.
      return reply_with(0, {}, Fields().set(0, r.header.u.ep.ep_id).set(8, state).bytes());
    });
    int status = -1;
    ASSERT_EQ(zq_endpoint_check_status(session, &endpoint, &status), ZQ_SUCCESS);
    EXPECT_EQ(status, s.status);
    // The request carries the endpoint's mask as ep_id, here 4.
    EXPECT_EQ(
        uint64_t{service_.requests_of(protocol::PROXY_REQ_EP_STATUS).back().header.u.ep.ep_id}, 4U);
  }
  service_.on(protocol::PROXY_REQ_EP_STATUS,
              [](const FakeRequest&) { return reply_with(ZQ_ENDPOINT_INVALID_HANDLE); });
  int status = -1;
  EXPECT_EQ(zq_endpoint_check_status(session, &endpoint, &status), ZQ_ENDPOINT_INVALID_HANDLE);
  // A failed status answer passes its code through and leaves the status output untouched.
  EXPECT_EQ(status, -1);
  zq_endpoint no_mask{0, session, 1, 0, nullptr};
  // A handle with mask 0 is refused as a bad pointer without asking the service.
  EXPECT_EQ(zq_endpoint_check_status(session, &no_mask, &status), ZQ_INVALID_HOST_PTR);

  // Busyness: one endpoint only, one busy record in the answer.
  zq_endpoint pair{3, session, 2, 4, nullptr};
  // 0xEE sentinel: it is reset before each case and must survive every failure.
  uint8_t busy = 0xEE;
  const std::size_t sent = service_.server().requests().size();
  EXPECT_EQ(zq_get_endpoint_busyness(session, &pair, &busy), ZQ_ENDPOINT_INVALID_PARAMS);
  EXPECT_EQ(zq_get_endpoint_busyness(session, &endpoint, nullptr), ZQ_HOST_OUT_OF_MEMORY);
  EXPECT_EQ(service_.server().requests().size(), sent);
  const auto busy_record = [](uint64_t bit, uint8_t value) {
    return encode_all(std::vector<protocol::BusyRecord>{{bit, value}});
  };
  // Two busy records joined back to back, for a count of 2, while busyness accepts exactly one.
  auto twice = busy_record(4, 1);
  const auto second = busy_record(8, 2);
  twice.insert(twice.end(), second.begin(), second.end());
  // Drops the last byte so the single record no longer fits.
  auto short_record = busy_record(4, 3);
  short_record.pop_back();
  const struct {
    const char* name;
    FakeAction answer;
    int result;
    uint8_t busy;
  } cases[] = {
      {"busy", counted_reply(1, busy_record(4, 3)), 0, 3},
      {"idle", counted_reply(1, busy_record(4, 0)), 0, 0},
      {"no payload", counted_reply(1, {}), 605, 0xEE},
      {"two records", counted_reply(2, twice), 231, 0xEE},
      {"count without room", counted_reply(1, short_record), 231, 0xEE},
      {"count of two, one record", counted_reply(2, busy_record(4, 3)), 231, 0xEE},
      {"failed answer", counted_reply(0, {}, ZQ_ENDPOINT_NOT_REACHABLE), 239, 0xEE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeAction answer = c.answer;
    service_.on(protocol::PROXY_REQ_EP_BSY_STATS, [answer](const FakeRequest&) { return answer; });
    busy = 0xEE;
    EXPECT_EQ(zq_get_endpoint_busyness(session, &endpoint, &busy), c.result);
    EXPECT_EQ(busy, c.busy);
    EXPECT_EQ(
        uint64_t{service_.requests_of(protocol::PROXY_REQ_EP_BSY_STATS).back().header.u.ep.ep_id},
        4U);
  }
}

TEST_F(ZqEndpointApi, StatisticsOfTheDefaultGroupAreConverted) {
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(endpoints({kPcie, kUsb})));
  const auto wire =
      std::vector<protocol::EndpointStatsRecord>{stats_record(0, 2), stats_record(1, 0)};
  // Statistics answer with two records in one reply whose count matches the two-endpoint default
  // group.
  service_.on(protocol::PROXY_REQ_EP_STATS,
              [bytes = encode_all(wire)](const FakeRequest&) { return counted_reply(2, bytes); });
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  zq_endpoint_stats* stats = nullptr;
  int count = 0;
  // No group and an empty cache: the list is fetched first, then its group of all endpoints.
  ASSERT_EQ(zq_endpoint_get_statistics(session, nullptr, &stats, &count), ZQ_SUCCESS);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(service_.requests_of(protocol::PROXY_REQ_EP_LIST).size(), 1U);
  // The default group covers masks 1 and 2, so the request carries ep_id 3.
  EXPECT_EQ(uint64_t{service_.requests_of(protocol::PROXY_REQ_EP_STATS).back().header.u.ep.ep_id},
            3U);
  zq_endpoint* list = nullptr;
  int listed = 0;
  ASSERT_EQ(zq_endpoint_get_list(session, &list, &listed), ZQ_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const zq_endpoint_stats& s = stats[i];
    const protocol::EndpointStatsRecord& w = wire[static_cast<std::size_t>(i)];
    // stats_record sets ep_bit to 1 << i, so each converted entry points at the matching record in
    // the session's cached list, not at a copy.
    EXPECT_EQ(s.endpoint, &list[i]);  // the cache's record
    EXPECT_EQ(s.endpoint_again, &list[i]);
    EXPECT_EQ(s.state, 4U);
    EXPECT_EQ(s.clock, w.sys_clk);
    EXPECT_EQ(s.fixed_value, 600U);
    EXPECT_EQ(s.zero, 0U);
    // The reported temperature is expected to equal mean_temperature of the two raw codes, 300 and
    // 600.
    EXPECT_FLOAT_EQ(s.temperature, mean_temperature(300, 600));
    ASSERT_EQ(s.num_entries, 1);
    EXPECT_EQ(s.entries[0].values[0], 7U);
    EXPECT_EQ(s.entries[0].values[1], 1024U);
    // The packed entry (9<<32)|1024 splits into 1024 from the low half and 9 from the high half.
    EXPECT_EQ(s.entries[0].values[2], 9U);
    ASSERT_EQ(s.num_models, static_cast<int32_t>(w.models.size()));
    for (int m = 0; m < s.num_models; ++m) {
      const zq_endpoint_model_stats& e = s.models[m];
      EXPECT_EQ(e.unused0, 0U);  // never left as the allocation held it
      EXPECT_EQ(e.unused1, 0U);
      EXPECT_EQ(e.values[0], 1U);
      EXPECT_EQ(e.values[1], 2U);
      EXPECT_EQ(e.values[2], 3U);
      EXPECT_EQ(e.values[3], 1000000U);
      EXPECT_EQ(e.input_size, 4096U);
      EXPECT_EQ(e.output_size, 1000U);
      ASSERT_NE(e.handle, nullptr);
      zq_model_handle_t loaded{};
      loaded.model_id = static_cast<uint32_t>(40 + m);
      // The model handle is expected to compare equal to one built from model id 40 + m alone.
      EXPECT_TRUE(zq_model_compare_handles(e.handle, &loaded));
    }
    for (int d = 0; d < 6; ++d) {
      EXPECT_EQ(s.dram[d], w.dram[static_cast<std::size_t>(d)]);
    }
    EXPECT_EQ(s.value5232, -5);
    EXPECT_EQ(s.value5236, 77U);
  }
  // Record 1 was built with no models, so its models pointer is null rather than an empty
  // allocation.
  EXPECT_EQ(stats[1].models, nullptr);
  // Freeing takes the same count the call returned.
  EXPECT_EQ(zq_endpoint_free_statistics(stats, count), ZQ_SUCCESS);
}

TEST_F(ZqEndpointApi, StatisticsRefuseAnswersThatDoNotFit) {
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(endpoints({kPcie, kPcie})));
  const auto good = encode_all(
      std::vector<protocol::EndpointStatsRecord>{stats_record(0, 1), stats_record(1, 1)});
  auto too_many_models = good;
  // Overwrites a 32-bit value at byte 52 of the first encoded record; the case using it expects
  // the answer to be refused with 231.
  const uint32_t models = 129;
  std::memcpy(too_many_models.data() + 52, &models, sizeof(models));
  auto two_entries = good;
  const int32_t entries = 2;
  // Writes 2 at byte 36 of the second record, which starts kWireSize bytes in; the case using it
  // also expects 231.
  std::memcpy(two_entries.data() + protocol::EndpointStatsRecord::kWireSize + 36, &entries,
              sizeof(entries));
  const struct {
    const char* name;
    FakeAction answer;
    int result;
  } cases[] = {
      {"count below the group's", counted_reply(1, good), 231},
      {"short payload", counted_reply(2, std::vector<uint8_t>(good.begin(), good.end() - 4)), 231},
      {"no payload", counted_reply(2, {}), 231},
      {"more models than the record holds", counted_reply(2, too_many_models), 231},
      {"more entries than the record holds", counted_reply(2, two_entries), 231},
      {"failed answer", counted_reply(0, {}, ZQ_ENDPOINT_NOT_REACHABLE), 504},
  };
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeAction answer = c.answer;
    service_.on(protocol::PROXY_REQ_EP_STATS, [answer](const FakeRequest&) { return answer; });
    zq_endpoint_stats* stats = reinterpret_cast<zq_endpoint_stats*>(0x10);
    int count = 0;
    EXPECT_EQ(zq_endpoint_get_statistics(session, nullptr, &stats, &count), c.result);
    // Nothing is handed out: left alone on a refused answer, null on a failed wait.
    EXPECT_EQ(stats, c.result == 504 ? nullptr : reinterpret_cast<zq_endpoint_stats*>(0x10));
  }
}

// A count that differs from the group's is written with both counts, in each function's words.
TEST_F(ZqEndpointApi, CountMismatchLinesNameBothCounts) {
  // Each case checks its own line, whatever the cases before it wrote.
  const logger::ScopedEveryLineAdmitted every_line;
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  zq_endpoint endpoint{2, session, 1, 0, nullptr};
  for (const uint16_t type : std::initializer_list<uint16_t>{protocol::PROXY_REQ_EP_STATS,
                                                             protocol::PROXY_REQ_EP_DRAM_STATS,
                                                             protocol::kReqEpHwStats}) {
    // Every statistics type answers with count 2 and 8 zero bytes. The single endpoint's num_ep of
    // 1 makes the count check fail before the payload is read.
    service_.on(type, [](const FakeRequest&) { return counted_reply(2, std::vector<uint8_t>(8)); });
  }
  const struct {
    const char* name;
    std::function<int()> call;
    const char* line;
  } cases[] = {
      {"statistics",
       [&] {
         zq_endpoint_stats* stats = nullptr;
         int count = 0;
         return zq_endpoint_get_statistics(session, &endpoint, &stats, &count);
       },
       "] mismatch in ep value ep->num_ep =  1 , resp->ep_count =  2\n"},
      {"dram",
       [&] {
         zq_endpoint_dram_stats* stats = nullptr;
         int count = 0;
         return zq_endpoint_get_dram_statistics(session, &endpoint, &stats, &count);
       },
       "] mismatch in ep value ep->num_ep =  1  resp->ep_count =  2\n"},
      {"hardware",
       [&] {
         zq_endpoint_hw_stats* stats = nullptr;
         int count = 0;
         return zq_endpoint_get_hw_statistics(session, &endpoint, &stats, &count);
       },
       "] mismatch in ep value ep->num_ep =  1  resp->ep_count=  2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::StderrCapture log;
    // All three functions map the count mismatch to invalid parameters.
    EXPECT_EQ(c.call(), ZQ_ENDPOINT_INVALID_PARAMS);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
}

TEST_F(ZqEndpointApi, DramStatisticsCopyTheSixValues) {
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(endpoints({kPcie, kUsb, kPcie})));
  zq_endpoint* list = nullptr;
  int listed = 0;
  ASSERT_EQ(zq_endpoint_get_list(session, &list, &listed), ZQ_SUCCESS);
  zq_endpoint* members[] = {&list[0], &list[2]};
  zq_endpoint* group = nullptr;
  ASSERT_EQ(zq_endpoint_create_group(session, members, 2, &group), ZQ_SUCCESS);
  // Records for masks 1 and 4, matching list[0] and list[2] of the made group.
  const std::vector<protocol::DramRecord> wire = {{1, {10, 11, 12, 13, 14, 15}},
                                                  {4, {20, 21, 22, 23, 24, 25}}};
  const auto bytes = encode_all(wire);
  const struct {
    const char* name;
    FakeAction answer;
    int result;
  } cases[] = {
      {"two records", counted_reply(2, bytes), 0},
      {"count mismatch", counted_reply(3, bytes), 231},
      {"short payload", counted_reply(2, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)),
       231},
      {"failed answer", counted_reply(0, {}, ZQ_ENDPOINT_NOT_REACHABLE), 239},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeAction answer = c.answer;
    service_.on(protocol::PROXY_REQ_EP_DRAM_STATS, [answer](const FakeRequest&) { return answer; });
    zq_endpoint_dram_stats* stats = reinterpret_cast<zq_endpoint_dram_stats*>(0x10);
    int count = 0;
    EXPECT_EQ(zq_endpoint_get_dram_statistics(session, group, &stats, &count), c.result);
    // The count is written as 2 in every case, even when the answer is refused or failed.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(
        uint64_t{service_.requests_of(protocol::PROXY_REQ_EP_DRAM_STATS).back().header.u.ep.ep_id},
        5U);
    if (c.result != 0) {
      EXPECT_EQ(stats, nullptr);
      continue;
    }
    ASSERT_NE(stats, nullptr);
    // Each DRAM entry resolves its mask to the cached list record: 1 to list[0] and 4 to list[2].
    EXPECT_EQ(stats[0].endpoint, &list[0]);
    EXPECT_EQ(stats[1].endpoint, &list[2]);
    EXPECT_EQ(stats[1].values[0], 20U);
    EXPECT_EQ(stats[1].values[5], 25U);
    EXPECT_EQ(zq_endpoint_free_dram_statistics(stats), ZQ_SUCCESS);
  }
  // The made group is freed only after its last use, since every case above sent it.
  EXPECT_EQ(zq_endpoint_free_group(group), ZQ_SUCCESS);
}

TEST_F(ZqEndpointApi, HardwareStatisticsConvertTheirReadings) {
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  // The list was never fetched on this session, so the cache is empty when the hardware answer for
  // mask 2 arrives.
  zq_endpoint endpoint{2, session, 1, 0, nullptr};
  protocol::HwRecord wire;
  wire.ep_bit = 2;
  wire.values = {-1, 2, 3};
  // The raw readings 0 and 2048 in the first set, and 1000 in the second, are checked below
  // against fixed converted floats.
  wire.first = {0, 2048};
  wire.second = {1000};
  const auto bytes = encode_all(std::vector<protocol::HwRecord>{wire});
  service_.on(protocol::kReqEpHwStats,
              [bytes](const FakeRequest&) { return counted_reply(1, bytes); });
  zq_endpoint_hw_stats* stats = nullptr;
  int count = 0;
  ASSERT_EQ(zq_endpoint_get_hw_statistics(session, &endpoint, &stats, &count), ZQ_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(stats[0].endpoint, nullptr);  // the cache has no record for it
  EXPECT_EQ(stats[0].values[0], -1);
  EXPECT_EQ(stats[0].values[2], 3);
  ASSERT_EQ(stats[0].num_first, 2);
  EXPECT_FLOAT_EQ(stats[0].first[0], 0.6183958F);
  EXPECT_FLOAT_EQ(stats[0].first[1], 1.70915F);
  ASSERT_EQ(stats[0].num_second, 1);
  EXPECT_FLOAT_EQ(stats[0].second[0], 141.17599F);
  EXPECT_EQ(zq_endpoint_free_hw_statistics(stats, count), ZQ_SUCCESS);

  auto three_readings = bytes;
  const int32_t readings = 3;
  // Writes 3 at byte 24 of the record, so the declared number of readings no longer fits; the call
  // fails with invalid parameters and clears the output.
  std::memcpy(three_readings.data() + 24, &readings, sizeof(readings));
  service_.on(protocol::kReqEpHwStats,
              [three_readings](const FakeRequest&) { return counted_reply(1, three_readings); });
  stats = reinterpret_cast<zq_endpoint_hw_stats*>(0x10);
  EXPECT_EQ(zq_endpoint_get_hw_statistics(session, &endpoint, &stats, &count),
            ZQ_ENDPOINT_INVALID_PARAMS);
  EXPECT_EQ(stats, nullptr);
}

TEST_F(ZqEndpointApi, StatisticsWithoutAnyEndpointGive202) {
  // The service lists no endpoints, so the default group cannot be built.
  service_.on(protocol::PROXY_REQ_EP_LIST, endpoint_list({}));
  zq_session* session = service_.open();
  ASSERT_NE(session, nullptr);
  zq_endpoint_stats* stats = reinterpret_cast<zq_endpoint_stats*>(0x10);
  int count = -1;
  EXPECT_EQ(zq_endpoint_get_statistics(session, nullptr, &stats, &count), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(stats, reinterpret_cast<zq_endpoint_stats*>(0x10));
  EXPECT_EQ(count, -1);
  EXPECT_TRUE(service_.requests_of(protocol::PROXY_REQ_EP_STATS).empty());
}

}  // namespace
}  // namespace vlt::zeu::client_lib
