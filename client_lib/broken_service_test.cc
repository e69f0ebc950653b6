// The client library against a broken service (the fake service of testing/ playing it): answers
// for ids the client never sent, beside the real answers, cost the client's log a line a second;
// an answer that announces more payload than its call can take ends that call at once, while
// another session of the process is served and the broken session stays in step; one whose
// announced bytes never come ends its connection once nothing has come for a while.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/endpoint/endpoint_test_support.h"
#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kUnknownLine[] = "could not find request with specified id";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::vector<protocol::EndpointRecord> two_endpoints() {
  return {endpoint_record(0, 1), endpoint_record(1, 1)};
}

// Each endpoint list is answered after `strays` answers for ids the client never sent (every
// other one carrying the list's records as its payload), then the real answer.
Answer list_with_strays(int strays) {
  const auto records = two_endpoints();
  const auto bytes = encode_records(records);
  return [bytes, strays](const FakeRequest& request) {
    FakeAction action = counted_reply(2, bytes);
    std::vector<FakeReply> replies;
    for (int i = 0; i < strays; ++i) {
      FakeReply stray = action.replies.front();
      stray.resp_id = request.header.req_id + 1'000'000'000ULL + static_cast<uint64_t>(i);
      if (i % 2 == 1) {
        stray.payload.clear();
        stray.fields = Fields().set<uint16_t>(0, 0).bytes();
      }
      replies.push_back(stray);
    }
    replies.push_back(action.replies.front());
    return FakeAction{replies, false};
  };
}

// Endpoint-list calls for a while beside answers for ids never sent, over a socket file and TCP:
// every call succeeds, and the line of each stray answer is written at most once a second (with
// the count of those not written), so the client's log stays small however many arrive.
TEST(BrokenService, AnswersForIdsNeverSentCostTheLogALineASecond) {
  constexpr auto kRun = milliseconds(1500);
  for (const auto kind : {FakeProxyServer::Kind::kSocketFile, FakeProxyServer::Kind::kTcp}) {
    SCOPED_TRACE(kind == FakeProxyServer::Kind::kTcp ? "tcp" : "socket file");
    ScriptedService service(kind);
    service.on(protocol::PROXY_REQ_EP_LIST, list_with_strays(20));
    zq_session* session = service.open();
    ASSERT_NE(session, nullptr);
    fakes::StderrCapture log;
    int calls = 0;
    int failed = 0;
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < kRun) {
      zq_endpoint* list = nullptr;
      int count = 0;
      if (zq_endpoint_get_list(session, &list, &count) != ZQ_SUCCESS || count != 2) {
        ++failed;
      }
      ++calls;
    }
    const auto took = steady_clock::now() - start;
    const std::string text = log.text();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_EQ(failed, 0) << "of " << calls << " calls";
    EXPECT_GE(calls, 2);
    // The first line, then at most one a second; each later one counts those not written.
    EXPECT_GE(count_of(text, kUnknownLine), 1U);
    EXPECT_LE(count_of(text, kUnknownLine), static_cast<std::size_t>(seconds) + 2)
        << calls * 20 << " stray answers";
    EXPECT_LT(text.size(), 10'000U) << calls * 20 << " stray answers";
    std::cout << "[ figures  ] "
              << std::chrono::duration_cast<milliseconds>(took).count() << " ms, " << calls
              << " calls, " << calls * 20 << " stray answers, " << text.size()
              << " bytes of log, " << count_of(text, kUnknownLine) << " stray lines\n";
    if (took > milliseconds(1100)) {
      EXPECT_NE(text.find("more like it not written]"), std::string::npos);
    }
  }
}

// The answer to an endpoint list announces 64 MiB more than the list it carries, then nothing
// more comes: the call ends with 561 at once; another session of the process is served
// meanwhile; once the announced bytes have come (and been dropped) the broken session's next call
// succeeds.
TEST(BrokenService, AnAnswerAnnouncingMoreThanItsCallCanTakeFailsTheCallAtOnce) {
  constexpr uint64_t kMore = uint64_t{64} << 20;
  const auto bytes = encode_records(two_endpoints());
  std::atomic<bool> broken{true};
  ScriptedService service;
  service.on(protocol::PROXY_REQ_EP_LIST, [&](const FakeRequest& request) {
    FakeAction action = counted_reply(2, bytes);
    if (request.connection == 0 && broken.exchange(false)) {
      action.replies.front().payload_size = bytes.size() + kMore;
    }
    return action;
  });
  zq_session* first = service.open();
  zq_session* second = service.open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  const auto start = steady_clock::now();
  auto call = std::async(std::launch::async, [first] {
    zq_endpoint* list = nullptr;
    int count = 0;
    return zq_endpoint_get_list(first, &list, &count);
  });
  if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits for the announced bytes";
    service.server().drop_connections();  // ends it
  }
  const int status = call.get();
  const auto failed_after = steady_clock::now() - start;
  EXPECT_EQ(status, 561);
  EXPECT_LT(failed_after, std::chrono::seconds(1));

  // Another session of the process is served at once.
  zq_endpoint* list = nullptr;
  int count = 0;
  const auto other = steady_clock::now();
  EXPECT_EQ(zq_endpoint_get_list(second, &list, &count), ZQ_SUCCESS);
  EXPECT_EQ(count, 2);
  const auto served_after = steady_clock::now() - other;
  EXPECT_LT(served_after, std::chrono::seconds(1));
  std::cout << "[ figures  ] the broken call failed after "
            << std::chrono::duration_cast<std::chrono::microseconds>(failed_after).count()
            << " us, the other session served in "
            << std::chrono::duration_cast<std::chrono::microseconds>(served_after).count()
            << " us\n";

  // The announced bytes come after all: dropped, and the broken session goes on in step.
  service.server().send_raw(std::vector<uint8_t>(kMore, 0xAB), 0);
  list = nullptr;
  count = 0;
  EXPECT_EQ(zq_endpoint_get_list(first, &list, &count), ZQ_SUCCESS);
  EXPECT_EQ(count, 2);
}

// The answer to an endpoint list announces 64 MiB more than the list, and nothing more comes. The
// call ends with 561 at once; once nothing has come for the stall bound the library takes the
// connection as lost, so the session's next call, made 40 s (scaled) later, answers 223 within
// 5 s instead of waiting its whole time-out (180 s, scaled) behind bytes that never come.
TEST(BrokenService, AStalledAnswerEndsItsConnectionSoTheNextCallAnswersAtOnce) {
  constexpr double kScale = 0.1;  // the stall bound 3 s, the 40 s 4 s, a list's time-out 18 s
  constexpr uint64_t kMore = uint64_t{64} << 20;
  const auto bytes = encode_records(two_endpoints());
  for (const auto kind : {FakeProxyServer::Kind::kSocketFile, FakeProxyServer::Kind::kTcp}) {
    SCOPED_TRACE(kind == FakeProxyServer::Kind::kTcp ? "tcp" : "socket file");
    std::atomic<bool> broken{true};
    ScriptedService service(kind);
    service.on(protocol::PROXY_REQ_EP_LIST, [&](const FakeRequest&) {
      FakeAction action = counted_reply(2, bytes);
      if (broken.exchange(false)) {
        action.replies.front().payload_size = bytes.size() + kMore;
      }
      return action;
    });
    zq_session* session = service.open();
    ASSERT_NE(session, nullptr);
    concurrent::ScopedWaitScale scale(kScale);
    const auto list_call = [session] {
      return std::async(std::launch::async, [session] {
        zq_endpoint* list = nullptr;
        int count = 0;
        return zq_endpoint_get_list(session, &list, &count);
      });
    };
    const auto start = steady_clock::now();
    auto first = list_call();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.get(), 561);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(1));

    std::this_thread::sleep_until(start + concurrent::scaled_wait(std::chrono::seconds(40)));
    const auto later = steady_clock::now();
    auto next = list_call();
    if (next.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the next call waits behind the stalled answer";
      service.server().drop_connections();  // ends it
    }
    const int status = next.get();
    const auto took = steady_clock::now() - later;
    EXPECT_EQ(status, ZQ_SESSION_INVALID_HANDLE);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(service.server().wait_for_client_close(milliseconds(10000)));
    std::cout << "[ figures  ] the next call, " << kScale * 40
              << " s after the stalled answer began, ended after "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
              << " us with " << status << "\n";
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
