#include "client_lib/session/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client_lib/transporter/oxa_payload.h"
#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"

namespace vlt::zeu::client_lib {
namespace {

TEST(Request, MakeFillsTheHeaderAndKeysByTheLowHalfOfTheId) {
  const uint64_t id = (uint64_t{5} << 32) | 77;
  auto request = Request::make(id, protocol::PROXY_REQ_EP_LIST, nullptr, 0, 8304);
  EXPECT_EQ(request->id(), id);
  EXPECT_EQ(request->key(), 77U);
  EXPECT_EQ(request->request_header()->req_id, id);
  EXPECT_EQ(request->request_header()->req_type, protocol::PROXY_REQ_EP_LIST);
  EXPECT_EQ(request->request_header()->vermagic, protocol::kVerMagic);
  EXPECT_EQ(request->max_response_payload(), 8304U);
  EXPECT_FALSE(request->is_ready());
  EXPECT_FALSE(request->wait_for(std::chrono::milliseconds(0)).has_value());
}

// What a response may carry: the registered buffers' total, else the request's bound; the last
// registration counts, and an empty one gives the bound back.
TEST(Request, ResponseCapacityFollowsTheLastRegistration) {
  static const uint64_t kAddresses[] = {0x1000, 0x2000, 0x3000};
  static const uint32_t kSizes[] = {4096, 0, 152};
  struct Case {
    const char* name;
    std::vector<uint32_t> counts;  // pieces of each registration in turn; -1: an empty one
    uint64_t expected;
  };
  const Case cases[] = {
      {"none registered", {}, 8304},
      {"one piece", {1}, 4096},
      {"pieces, an empty one among them", {3}, 4096 + 152},
      {"no pieces", {0}, 0},
      {"a later registration replaces", {1, 3}, 4096 + 152},
      {"an empty registration gives the bound back", {3, static_cast<uint32_t>(-1)}, 8304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request::make(1, protocol::PROXY_REQ_INFER, nullptr, 0, 8304);
    for (const uint32_t count : c.counts) {
      request->set_response_payload(
          count == static_cast<uint32_t>(-1)
              ? nullptr
              : std::make_shared<OxaRawPayload>(kAddresses, kSizes, count));
    }
    EXPECT_EQ(request->response_capacity(), c.expected);
  }
}

TEST(Request, TheFirstCompletionWinsAndNeverChanges) {
  auto response = std::make_shared<protocol::proxy_resp>();
  response->status = 7;
  {
    Request request(1, nullptr, nullptr);
    EXPECT_TRUE(request.complete(response, nullptr));
    EXPECT_FALSE(request.fail());
    EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::optional<bool>(true));
    EXPECT_EQ(request.response_header()->status, 7);
  }
  {
    Request request(2, nullptr, nullptr);
    EXPECT_TRUE(request.fail());
    EXPECT_FALSE(request.complete(response, nullptr));
    EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::optional<bool>(false));
    EXPECT_FALSE(request.response_header()) << "a failed request carries no response";
  }
}

TEST(Request, RacingCompletersAgreeOnOneOutcome) {
  for (int round = 0; round < 200; ++round) {
    auto request = std::make_shared<Request>(round, nullptr, nullptr);
    std::atomic<int> winners{0};
    std::thread responder([&] {
      winners += request->complete(std::make_shared<protocol::proxy_resp>(), nullptr) ? 1 : 0;
    });
    std::thread failer([&] { winners += request->fail() ? 1 : 0; });
    const auto outcome = request->wait_for(std::chrono::seconds(10));
    responder.join();
    failer.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(static_cast<bool>(request->response_header()), *outcome);
  }
}

// A waiter watches first, for no longer than the process's longest watch, then sleeps: either
// way its deadline holds and a completion ends the wait.
TEST(Request, AWatchingWaiterKeepsItsDeadlineAndSeesACompletionAtOnce) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::chrono::microseconds longest;  // the longest watch
    std::chrono::nanoseconds timeout;
    bool completed_meanwhile;
    std::optional<bool> outcome;
  };
  const Case cases[] = {
      {"a zero time-out only checks", seconds(60), seconds(0), false, std::nullopt},
      {"a watch longer than the time-out ends at the time-out", seconds(60), milliseconds(20),
       false, std::nullopt},
      {"a completion ends the watch", seconds(60), seconds(60), true, true},
      {"a completion wakes a waiter past its watch", std::chrono::microseconds(1), seconds(60),
       true, true},
      {"a waiter that never watches still sleeps to its time-out", std::chrono::microseconds(0),
       milliseconds(20), false, std::nullopt},
  };
  const concurrent::ScopedSpareCore spare(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const concurrent::ScopedLongestWatch longest(c.longest);
    auto request = std::make_shared<Request>(1, nullptr, nullptr);
    std::thread completer;
    // A waiter with a short time-out may come and go before the completer runs at all (a busy
    // machine can hold a thread back for longer): the completer then has nobody to wait for.
    std::atomic<bool> returned{false};
    if (c.completed_meanwhile) {
      completer = std::thread([request, &returned] {
        while (request->waiters() == 0 && !returned.load()) {
          std::this_thread::yield();
        }
        (void)request->complete(std::make_shared<protocol::proxy_resp>(), nullptr);
      });
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(request->wait_for(c.timeout), c.outcome);
    const auto took = std::chrono::steady_clock::now() - began;
    returned.store(true);
    if (completer.joinable()) {
      completer.join();
    }
    EXPECT_GE(took, c.outcome ? std::chrono::nanoseconds(0) : c.timeout);
    EXPECT_LT(took, seconds(30)) << "neither the watch nor the time-out was waited out";
  }
}

// A watch yields its core between looks, which on a core busy with other work hands that work
// the rest of its time slice: so a waiter watches only where the policy lets it (watching on, a
// core spare), and sleeps at once otherwise.
TEST(Request, AWaiterWatchesOnlyWhereThePolicyLetsIt) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    bool spare;
    std::chrono::microseconds longest;
    bool watches;
  } cases[] = {
      {"a core is spare", true, seconds(60), true},
      {"no core is spare", false, seconds(60), false},
      {"watching is off", true, std::chrono::microseconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const concurrent::ScopedSpareCore spare(c.spare);
    const concurrent::ScopedLongestWatch longest(c.longest);
    auto request = std::make_shared<Request>(1, nullptr, nullptr);
    int seen_sleeping = -1;
    std::thread completer([&] {
      while (request->waiters() == 0) {
        std::this_thread::yield();
      }
      // A sleeping waiter shows at once; a watching one never does while it watches.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (request->sleepers() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      seen_sleeping = request->sleepers();
      (void)request->complete(std::make_shared<protocol::proxy_resp>(), nullptr);
    });
    EXPECT_EQ(request->wait_for(seconds(60)), std::optional<bool>(true));
    completer.join();
    EXPECT_EQ(seen_sleeping, c.watches ? 0 : 1);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
