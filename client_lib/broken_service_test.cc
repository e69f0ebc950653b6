// The client library against a broken service (the fake service of testing/ playing it): answers
// for ids the client never sent, beside the real answers, cost the client's log a line a second;
// an answer that announces more payload than its call can take ends that call at once, while
// another session of the process is served and the broken session stays in step; one whose
// announced bytes never come ends its connection once nothing has come for a while; a connection
// lost half-way through an answer leaves the records the session handed out readable until the
// caller closes the session.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_lib/endpoint/endpoint_test_support.h"
#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/inference/inference_test_support.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/session_registry.h"
#include "common/concurrent/wait_scale.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
namespace infer_testing = inference::testing;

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

// The answer `action` writes, cut: its header announces the whole payload, half of it comes, then
// the connection ends.
FakeAction cut_half_way(FakeAction action) {
  FakeReply& reply = action.replies.front();
  reply.payload_size = reply.payload.size();
  reply.payload.resize(reply.payload.size() / 2);
  action.close = true;
  return action;
}

// The connection is lost half-way through an answer (an inference's or an endpoint list's), over
// a socket file and TCP. What the session handed out stays readable until the caller closes the
// session: its endpoint list and default group, a group and DRAM statistics made from them, a
// model record and inference requests naming its endpoints. Every call given them on the lost
// session answers 223, making a group of them too, and reads no record before it has found the
// session (a record it would refuse answers 223 there too); closing the session answers 223 and
// lets the records go; from then on the calls answer 223 without reading them (the sanitizer
// build sees any read).
TEST(BrokenService, ALostSessionKeepsWhatItHandedOutUntilItIsClosed) {
  using Kind = FakeProxyServer::Kind;
  const struct {
    const char* what;
    Kind kind;
    uint16_t cut;  // the request type whose answer is cut
    int status;    // what the call waiting for it answers
  } cases[] = {
      {"socket file, an inference's answer", Kind::kSocketFile, protocol::PROXY_REQ_INFER, 561},
      {"socket file, an endpoint list", Kind::kSocketFile, protocol::PROXY_REQ_EP_LIST,
       ZQ_CONNECTION_ERROR},
      {"tcp, an inference's answer", Kind::kTcp, protocol::PROXY_REQ_INFER, 561},
      {"tcp, an endpoint list", Kind::kTcp, protocol::PROXY_REQ_EP_LIST, ZQ_CONNECTION_ERROR},
  };
  const std::vector<protocol::EndpointRecord> records = {
      endpoint_record(0, 1), endpoint_record(1, 1), endpoint_record(2, 2)};
  const auto list_bytes = encode_records(records);
  std::vector<protocol::DramRecord> dram_records(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    dram_records[i].ep_bit = records[i].ep_bit;
    dram_records[i].values[0] = 10 + i;
  }
  std::vector<uint8_t> dram_bytes;
  ASSERT_EQ(protocol::encode_list(std::span<const protocol::DramRecord>(dram_records), &dram_bytes),
            ZQ_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t sets = ZqEndpoint::live_record_sets();
    std::atomic<bool> cutting{false};
    ScriptedService service(c.kind);
    service.on(protocol::PROXY_REQ_EP_LIST, [&](const FakeRequest&) {
      const FakeAction whole = counted_reply(3, list_bytes);
      return cutting && c.cut == protocol::PROXY_REQ_EP_LIST ? cut_half_way(whole) : whole;
    });
    service.on(protocol::PROXY_REQ_EP_DRAM_STATS,
               [&](const FakeRequest&) { return counted_reply(3, dram_bytes); });
    infer_testing::StatsValues ran_on;
    ran_on.ep_id = 2;  // the third endpoint (bit 4) ran it
    service.on(protocol::PROXY_REQ_INFER, [&](const FakeRequest&) {
      const FakeAction whole{
          {infer_testing::infer_reply(infer_testing::infer_payload({8}, 0, ran_on))}, false};
      return cutting && c.cut == protocol::PROXY_REQ_INFER ? cut_half_way(whole) : whole;
    });
    zq_session* session = service.open();
    ASSERT_NE(session, nullptr);

    zq_endpoint* list = nullptr;
    int count = 0;
    ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, 3);
    zq_endpoint* all = nullptr;
    ASSERT_EQ(zq_endpoint_get_default_group(session, 0, &all), ZQ_SUCCESS);
    zq_endpoint* chosen[] = {&list[0], &list[2]};
    zq_endpoint* made = nullptr;
    ASSERT_EQ(zq_endpoint_create_group(session, chosen, 2, &made), ZQ_SUCCESS);
    zq_endpoint_dram_stats* dram = nullptr;
    ASSERT_EQ(zq_endpoint_get_dram_statistics(session, all, &dram, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, 3);
    zq_model_t* model = infer_testing::load_vision_model(session, &list[0], {8}, {8});
    ASSERT_NE(model, nullptr);
    infer_testing::HostTensors in({8}, 1);
    infer_testing::HostTensors out({8}, 0);
    zq_infer_request* answered = nullptr;
    ASSERT_EQ(zq_infer_async(session, &list[1], model, in.data(), out.data(), 0, &answered),
              ZQ_SUCCESS);
    ASSERT_EQ(zq_infer_wait_for_completion(session, &answered, 0, 10000, nullptr), ZQ_SUCCESS);
    ASSERT_EQ(answered->endpoint, &list[2]);

    // The loss: the waiting call fails, and the session itself goes (its clean-up has run).
    const std::weak_ptr<Session> held = get_session_registry().get_session(session);
    cutting = true;
    zq_infer_request* cut = nullptr;
    if (c.cut == protocol::PROXY_REQ_INFER) {
      ASSERT_EQ(zq_infer_async(session, &list[1], model, in.data(), out.data(), 0, &cut),
                ZQ_SUCCESS);
      // 223 when the loss came before the wait began.
      const int waited = zq_infer_wait_for_completion(session, &cut, 0, 10000, nullptr);
      EXPECT_TRUE(waited == c.status || waited == ZQ_SESSION_INVALID_HANDLE) << waited;
    } else {
      zq_endpoint* again = nullptr;
      int again_count = 0;
      EXPECT_EQ(zq_endpoint_get_list(session, &again, &again_count), c.status);
    }
    ASSERT_TRUE(infer_testing::eventually([&] { return held.expired(); }));

    // The requests name endpoints of the list; freed (223), nothing else holds the records.
    EXPECT_EQ(answered->endpoint->ep_mask, 4U);
    EXPECT_EQ(zq_infer_free(answered), ZQ_SESSION_INVALID_HANDLE);
    if (cut != nullptr) {
      EXPECT_NE(cut->state, 2);
      EXPECT_EQ(cut->endpoint->ep_mask, 2U);
      EXPECT_EQ(zq_infer_free(cut), ZQ_SESSION_INVALID_HANDLE);
    }
    EXPECT_EQ(ZqEndpoint::live_record_sets(), sets + 1) << "kept for the lost session's handle";

    // Readable as they were.
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(list[i].ep_mask, records[i].ep_bit);
      EXPECT_STREQ(list[i].details[0]->chip->id, records[i].chip_id.c_str());
      EXPECT_EQ(all->details[i], list[i].details[0]);
      EXPECT_EQ(dram[i].endpoint, &list[i]);
      EXPECT_EQ(dram[i].endpoint->ep_mask, records[i].ep_bit);
    }
    EXPECT_STREQ(made->details[1]->dram->vendor_name, records[2].vendor_name.c_str());
    EXPECT_EQ(model->endpoint->ep_mask, 1U);

    // Given to the calls of the lost session: 223, the records judged only after the session.
    zq_endpoint unmasked = list[0];
    unmasked.ep_mask = 0;  // refused with 202 on a live session
    int status = 0;
    uint8_t busy = 0;
    uint32_t value = 0;
    zq_endpoint* no_list = nullptr;
    zq_endpoint_stats* stats = nullptr;
    zq_endpoint_dram_stats* no_dram = nullptr;
    zq_endpoint_hw_stats* hw = nullptr;
    zq_llm_cfg_upd_req_t config{};
    zq_infer_request* refused = nullptr;
    const auto lost_calls = [&] {
      return std::vector<std::pair<const char*, std::function<int()>>>{
          {"list", [&] { return zq_endpoint_get_list(session, &no_list, &count); }},
          {"default group", [&] { return zq_endpoint_get_default_group(session, 1, &no_list); }},
          {"status", [&] { return zq_endpoint_check_status(session, &list[0], &status); }},
          {"status of a mask 0",
           [&] { return zq_endpoint_check_status(session, &unmasked, &status); }},
          {"busyness", [&] { return zq_get_endpoint_busyness(session, &list[1], &busy); }},
          // A group: refused with 231 on a live session.
          {"busyness of a group", [&] { return zq_get_endpoint_busyness(session, all, &busy); }},
          {"statistics", [&] { return zq_endpoint_get_statistics(session, made, &stats, &count); }},
          {"dram", [&] { return zq_endpoint_get_dram_statistics(session, all, &no_dram, &count); }},
          {"hw", [&] { return zq_endpoint_get_hw_statistics(session, &list[2], &hw, &count); }},
          {"register", [&] { return zq_reg_read(session, &list[0], 0, &value); }},
          {"llm configuration",
           [&] { return zq_model_set_llm_cfg_params(session, &list[0], model, &config); }},
          {"llm configuration of a mask 0",
           [&] { return zq_model_set_llm_cfg_params(session, &unmasked, model, &config); }},
          {"inference",
           [&] {
             return zq_infer_async(session, &list[2], model, in.data(), out.data(), 0, &refused);
           }},
          {"unload", [&] { return zq_model_unload(model); }},
          {"group", [&] { return zq_endpoint_create_group(session, chosen, 2, &no_list); }},
      };
    };
    for (const auto& [what, call] : lost_calls()) {
      SCOPED_TRACE(what);
      EXPECT_EQ(call(), ZQ_SESSION_INVALID_HANDLE);
    }
    EXPECT_EQ(no_list, nullptr) << "no group made";
    // The group the caller made is the caller's to free, session or none.
    EXPECT_EQ(zq_endpoint_free_group(made), ZQ_SUCCESS);
    EXPECT_EQ(zq_endpoint_free_group(all), ZQ_SUCCESS);  // the session's: not freed
    EXPECT_EQ(zq_endpoint_free_dram_statistics(dram), ZQ_SUCCESS);

    // Closed: 223, and the records go with the handle.
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
    EXPECT_EQ(ZqEndpoint::live_record_sets(), sets);
    // From then on the calls answer for the handle and never read what they are given, freed now.
    for (const auto& [what, call] : lost_calls()) {
      SCOPED_TRACE(std::string("closed: ") + what);
      EXPECT_EQ(call(), ZQ_SESSION_INVALID_HANDLE);
    }
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
    EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
  }
}

// A caller that polls and retries on a session that is gone, lost (the service dropped the
// connection, over a socket file and TCP) or closed by the caller: calls that write each line of a
// gone session, in a loop for 3 s. Every call answers 223; each line is written at least once a
// second, and at most once a second more (the rest only counted), so the log stays at a few KB
// where a line a call wrote tens of MB. One state for all the lines would write only one of them
// in each second, so that some line would show at most once or twice.
TEST(BrokenService, CallsOnAGoneSessionCostTheLogALineASecondOfEachKind) {
  using Kind = FakeProxyServer::Kind;
  constexpr auto kRun = milliseconds(3000);
  const struct {
    const char* what;
    Kind kind;
    bool closed;  // by the caller; otherwise lost
  } cases[] = {
      {"lost, socket file", Kind::kSocketFile, false},
      {"lost, tcp", Kind::kTcp, false},
      {"closed, socket file", Kind::kSocketFile, true},
  };
  const char* const lines[] = {"no valid session found", "no valid client found",
                               "invalid session passed"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedService service(c.kind);
    service.on(protocol::PROXY_REQ_EP_LIST, endpoint_list(two_endpoints()));
    zq_session* session = service.open();
    ASSERT_NE(session, nullptr);
    zq_endpoint* list = nullptr;
    int count = 0;
    ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    zq_model_t* model = infer_testing::load_vision_model(session, &list[0], {8}, {8});
    ASSERT_NE(model, nullptr);
    if (c.closed) {
      ASSERT_EQ(zq_session_close(session), ZQ_SUCCESS);
    } else {
      service.server().drop_connections();
      ASSERT_TRUE(
          infer_testing::eventually([&] { return !get_session_registry().get_session(session); }));
    }

    infer_testing::HostTensors in({8}, 1);
    infer_testing::HostTensors out({8}, 0);
    int status = 0;
    uint8_t busy = 0;
    uint32_t value = 0;
    zq_llm_cfg_upd_req_t config{};
    zq_infer_request* request = nullptr;
    // Given the records of the session: those of a closed one are freed, and never read.
    zq_endpoint* const first = &list[0];
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"status", [&] { return zq_endpoint_check_status(session, first, &status); }},
        {"busyness", [&] { return zq_get_endpoint_busyness(session, first, &busy); }},
        {"inference",
         [&] {
           return zq_infer_sync(session, first, model, in.data(), out.data(), 1000, 0, &request);
         }},
        {"register", [&] { return zq_reg_read(session, first, 0, &value); }},
        {"llm configuration",
         [&] { return zq_model_set_llm_cfg_params(session, first, model, &config); }},
        {"unload", [&] { return zq_model_unload(model); }},
    };
    fakes::StderrCapture log;
    int rounds = 0;
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < kRun) {
      for (const auto& [what, call] : calls) {
        const int answered = call();
        if (answered != ZQ_SESSION_INVALID_HANDLE) {
          ADD_FAILURE() << what << " answered " << answered;
        }
      }
      ++rounds;
    }
    const auto took = steady_clock::now() - start;
    const std::string text = log.text();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    for (const char* line : lines) {
      SCOPED_TRACE(line);
      // The line itself, after its prefix.
      const std::size_t written = count_of(text, std::string("] ") + line);
      EXPECT_GE(written + 1, static_cast<std::size_t>(seconds)) << rounds << " rounds";
      EXPECT_LE(written, static_cast<std::size_t>(seconds) + 2) << rounds << " rounds";
    }
    EXPECT_LT(text.size(), 3'000U * static_cast<std::size_t>(seconds + 1)) << rounds << " rounds";
    std::cout << "[ figures  ] " << c.what << ": "
              << std::chrono::duration_cast<milliseconds>(took).count() << " ms, " << rounds
              << " rounds of " << std::size(calls) << " calls, " << text.size()
              << " bytes of log\n";
    EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
    if (!c.closed) {
      EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
    }
  }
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
