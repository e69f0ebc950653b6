#include "client_lib/session/watch_planner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client_lib/session/request.h"
#include "common/concurrent/spare_core.h"

namespace vlt::zeu::client_lib {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

protocol::proxy_req header_of(uint16_t type, uint32_t model = 0, uint32_t phase = 0) {
  protocol::proxy_req header = protocol::make_request(1, type, 0);
  if (type >= protocol::PROXY_REQ_INFER) {
    header.u.infer.model_id = model;
    header.u.infer.llm_phase = phase;
  }
  return header;
}

TEST(WatchPlanner, AKindIsTheTypeAndForAnInferenceAlsoItsModelAndPhase) {
  using protocol::PROXY_REQ_EP_STATUS;
  using protocol::PROXY_REQ_LLM_TOKEN_GEN;
  const auto status = header_of(PROXY_REQ_EP_STATUS);
  const auto token_m1 = header_of(PROXY_REQ_LLM_TOKEN_GEN, 1, protocol::kLlmPhaseTokenGen);
  const auto prompt_m1 = header_of(PROXY_REQ_LLM_TOKEN_GEN, 1, protocol::kLlmPhasePrompt);
  const auto token_m2 = header_of(PROXY_REQ_LLM_TOKEN_GEN, 2, protocol::kLlmPhaseTokenGen);
  const auto vision_m1 = header_of(protocol::kReqInferShm, 1);
  EXPECT_EQ(WatchPlanner::kind_of(nullptr), 0U);
  EXPECT_EQ(WatchPlanner::kind_of(&status), uint64_t{PROXY_REQ_EP_STATUS});
  const uint64_t kinds[] = {WatchPlanner::kind_of(&status), WatchPlanner::kind_of(&token_m1),
                            WatchPlanner::kind_of(&prompt_m1), WatchPlanner::kind_of(&token_m2),
                            WatchPlanner::kind_of(&vision_m1)};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    for (std::size_t j = i + 1; j < std::size(kinds); ++j) {
      EXPECT_NE(kinds[i], kinds[j]) << i << " and " << j;
    }
  }
  // Fields a kind does not use do not split it.
  auto other_id = status;
  other_id.req_id = 99;
  EXPECT_EQ(WatchPlanner::kind_of(&other_id), kinds[0]);
}

// An LLM session alternates a short status request and a long inference: each is planned from
// its own round trips, so the short one is watched at once and the long one near its time, where
// one average of both would have watched neither.
TEST(WatchPlanner, EachKindIsPlannedFromItsOwnRoundTrips) {
  constexpr uint64_t kStatus = 47;
  constexpr uint64_t kToken = 104 | (uint64_t{1} << 16);
  constexpr uint64_t kEcho = 150;
  WatchPlanner planner;
  for (int i = 0; i < 40; ++i) {
    planner.note_round_trip(kStatus, microseconds(60));
    planner.note_round_trip(kToken, microseconds(2500));
    planner.note_round_trip(kEcho, microseconds(150));
  }
  struct Case {
    const char* name;
    uint64_t kind;
    nanoseconds at_once;
    nanoseconds near;
    nanoseconds near_watch;
  };
  const Case cases[] = {
      {"an unknown kind: a short watch at once", 999, kDefaultWatch, nanoseconds(0),
       nanoseconds(0)},
      {"a short kind: twice its round trip and a margin", kStatus, microseconds(125),
       nanoseconds(0), nanoseconds(0)},
      {"twice the round trip is capped", kEcho, WatchPlanner::kLongestWatch, nanoseconds(0),
       nanoseconds(0)},
      {"a long kind: a watch half a watch before its time", kToken, nanoseconds(0),
       microseconds(2400), WatchPlanner::kLongestWatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WatchPlan plan = planner.plan(c.kind);
    EXPECT_EQ(plan.at_once, c.at_once);
    EXPECT_EQ(plan.near, c.near);
    EXPECT_EQ(plan.near_watch, c.near_watch);
  }
}

TEST(WatchPlanner, TheNearWatchFollowsWhereItFindsTheAnswers) {
  constexpr uint64_t kKind = 104;
  struct Case {
    const char* name;
    NearOutcome outcome;
    int times;
    nanoseconds near;  // after a first round trip of 2 ms, which plans it at 1.9 ms
  };
  const Case cases[] = {
      {"an answer it slept through: earlier", NearOutcome::kBefore, 1, microseconds(1884)},
      {"an answer found by watching: a little later", NearOutcome::kWatched, 1,
       microseconds(1904)},
      {"an answer it missed: later", NearOutcome::kAfter, 1, microseconds(1916)},
      {"never after the kind's average round trip", NearOutcome::kAfter, 100, milliseconds(2)},
      {"never more than the longest lead before it", NearOutcome::kBefore, 1000,
       milliseconds(2) - WatchPlanner::kLongestLead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchPlanner planner;
    planner.note_round_trip(kKind, milliseconds(2));
    ASSERT_EQ(planner.plan(kKind).near, microseconds(1900));
    for (int i = 0; i < c.times; ++i) {
      planner.note_near(kKind, c.outcome);
    }
    EXPECT_EQ(planner.plan(kKind).near, c.near);
  }
  // The lead is bounded from the average as it moves: a chip that got slower moves the watch.
  WatchPlanner planner;
  planner.note_round_trip(kKind, milliseconds(2));
  for (int i = 0; i < 100; ++i) {
    planner.note_round_trip(kKind, milliseconds(10));
  }
  // (the average comes within microseconds of 10 ms)
  EXPECT_GT(planner.plan(kKind).near, milliseconds(10) - WatchPlanner::kLongestLead - microseconds(50));
  // An answer near a kind that gave way meanwhile is ignored.
  planner.note_near(12345, NearOutcome::kBefore);
  EXPECT_EQ(planner.plan(12345).at_once, kDefaultWatch);
}

TEST(WatchPlanner, TheKindUsedLeastRecentlyGivesWay) {
  WatchPlanner planner;
  for (uint64_t kind = 1; kind <= WatchPlanner::kKinds; ++kind) {
    planner.note_round_trip(kind, microseconds(10));
  }
  (void)planner.plan(1);  // used again: kind 2 is now the oldest
  planner.note_round_trip(1000, microseconds(10));
  EXPECT_EQ(planner.plan(1).at_once, microseconds(25));
  EXPECT_EQ(planner.plan(2).at_once, kDefaultWatch);
  EXPECT_EQ(planner.plan(3).at_once, microseconds(25));
  EXPECT_EQ(planner.plan(1000).at_once, microseconds(25));
}

// The near watch of a waiter: it reports where it found the answer, and without a spare core it
// does not watch at all (nothing to report of an answer that did not come while it slept).
TEST(WatchPlanner, AWaiterWatchesNearItsTimeOnlyWhileACoreIsSpare) {
  constexpr uint64_t kKind = 104;
  struct Case {
    const char* name;
    bool spare;
    bool completed_before;  // completed while the waiter sleeps towards a far watch
    nanoseconds moved;      // how the planner's near watch moved
  };
  const Case cases[] = {
      {"a watch that ends without the answer: later", true, false, WatchPlanner::kLater},
      {"no spare core: no watch, nothing learnt", false, false, nanoseconds(0)},
      {"an answer in before the watch: earlier", true, true, -WatchPlanner::kEarlier},
      {"also without a spare core", false, true, -WatchPlanner::kEarlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const concurrent::ScopedSpareCore spare(c.spare);
    auto planner = std::make_shared<WatchPlanner>();
    planner->note_round_trip(kKind, milliseconds(2));
    const nanoseconds before = planner->plan(kKind).near;
    auto request = std::make_shared<Request>(1, nullptr, nullptr);
    WatchPlan plan;
    plan.at_once = nanoseconds(0);
    // Due at once, or far beyond the test for an answer that comes first.
    plan.near = c.completed_before ? std::chrono::seconds(60) : nanoseconds(0);
    plan.near_watch = WatchPlanner::kLongestWatch;
    request->set_watch(plan, planner, kKind);
    std::thread completer;
    if (c.completed_before) {
      completer = std::thread([request] {
        while (request->waiters() == 0) {
          std::this_thread::yield();
        }
        (void)request->complete(std::make_shared<protocol::proxy_resp>(), nullptr);
      });
    }
    const auto outcome = request->wait_for(c.completed_before ? std::chrono::seconds(60)
                                                              : milliseconds(200));
    if (completer.joinable()) {
      completer.join();
    }
    EXPECT_EQ(outcome.has_value(), c.completed_before);
    EXPECT_EQ(planner->plan(kKind).near - before, c.moved);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
