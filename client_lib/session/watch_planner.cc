/*
 * Learns how long each kind of request takes and turns that into a WatchPlan. kind_of maps a
 * header to a key, note_round_trip keeps a running average per key, and note_near shifts where a
 * near watch begins. Entries sit in a vector of at most kKinds, searched linearly under mutex_.
 * Each find stamps an entry with a rising use count, and when the vector is full a new kind
 * replaces the entry with the smallest stamp.
 */
#include "client_lib/session/watch_planner.h"

#include <algorithm>

namespace vlt::zeu::client_lib {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t ns(std::chrono::microseconds us) { return nanoseconds(us).count(); }

}  // namespace

uint64_t WatchPlanner::kind_of(const protocol::proxy_req* header) {
  if (header == nullptr) {
    return 0;
  }
  const uint64_t type = header->req_type;
  // A type outside this range is keyed by the type alone, and a null header by 0.
  if (type < protocol::PROXY_REQ_INFER || type > protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING) {
    return type;
  }
  // An inference's time is its model's, and an LLM's prompt takes longer than a token step.
  return type | (uint64_t{header->u.infer.model_id} << 16) |
         (uint64_t{header->u.infer.llm_phase & 0xFFFFU} << 48);
}

WatchPlanner::Kind* WatchPlanner::find(uint64_t key) {
  for (Kind& kind : kinds_) {
    if (kind.key == key) {
      kind.used = ++uses_;
      return &kind;
    }
  }
  return nullptr;
}

void WatchPlanner::bound_near(Kind& kind) {
  // Limits near_ns to between the round trip minus 1000 µs (but not below zero) and the round trip
  // itself: a 2 ms round trip allows 1 to 2 ms.
  kind.near_ns = std::clamp(kind.near_ns, std::max<int64_t>(0, kind.round_trip_ns - ns(kLongestLead)),
                            kind.round_trip_ns);
}

WatchPlan WatchPlanner::plan(uint64_t kind) {
  int64_t round_trip_ns = 0;
  int64_t near_ns = 0;
  {
    MutexLock lock(mutex_);
    if (const Kind* found = find(kind)) {
      round_trip_ns = found->round_trip_ns;
      near_ns = found->near_ns;
    }
  }
  WatchPlan plan;
  // A zero here means the kind was not found, because note_round_trip stores at least 1 ns.
  if (round_trip_ns == 0) {
    // the default: a short watch at once
  } else if (round_trip_ns <= ns(kLongestWatch)) {
    // For example, a 60 µs round trip gives 2 × 60 + 5 = 125 µs, and a 150 µs one gives 305 µs,
    // which is capped at 200 µs.
    plan.at_once = std::min<nanoseconds>(2 * nanoseconds(round_trip_ns) + kWatchMargin, kLongestWatch);
  } else {
    plan.at_once = nanoseconds(0);
    plan.near = nanoseconds(near_ns);
    plan.near_watch = kLongestWatch;
  }
  return plan;
}

void WatchPlanner::note_round_trip(uint64_t kind, nanoseconds took) {
  // At least 1 ns, so a stored kind never reads as unknown in plan.
  const int64_t took_ns = std::max<int64_t>(took.count(), 1);
  MutexLock lock(mutex_);
  Kind* found = find(kind);
  if (found == nullptr) {
    if (kinds_.size() < kKinds) {
      found = &kinds_.emplace_back();
    } else {
      found = &*std::min_element(kinds_.begin(), kinds_.end(),
                                 [](const Kind& a, const Kind& b) { return a.used < b.used; });
    }
    *found = Kind{kind, took_ns, 0, ++uses_};
    // A first near watch begins half a watch before the answer's expected time.
    found->near_ns = took_ns - ns(kLongestWatch) / 2;
  } else {
    // Moves one eighth of the way to the sample, truncating: from an average of 2 ms, a 10 ms
    // answer gives 3 ms.
    found->round_trip_ns += (took_ns - found->round_trip_ns) / 8;
  }
  bound_near(*found);
}

void WatchPlanner::note_near(uint64_t kind, NearOutcome outcome) {
  MutexLock lock(mutex_);
  Kind* found = find(kind);
  if (found == nullptr) {
    return;  // given way to another kind meanwhile
  }
  switch (outcome) {
    case NearOutcome::kBefore:
      found->near_ns -= ns(kEarlier);
      break;
    case NearOutcome::kWatched:
      found->near_ns += ns(kCloser);
      break;
    case NearOutcome::kAfter:
      found->near_ns += ns(kLater);
      break;
  }
  bound_near(*found);
}

}  // namespace vlt::zeu::client_lib
