// How a caller waits for its request's answer: watching the completion (its core busy) where an
// answer is due within microseconds, sleeping elsewhere, so that the answer needs no wake-up of a
// sleeping core on its way. A session keeps one planner; it learns each kind of request apart
// (a kind is the request's type, and for an inference also its model), because one session often
// alternates kinds whose round trips differ a hundredfold: the LLM library's status request before
// each token step (~0.1 ms) and the step's inference (the chip's milliseconds). Thread-safe: callers
// plan and report their watches, the loop thread notes round trips.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/base/mutex.h"

namespace vlt::zeu::client_lib {

// How long a waiter watches for a completion before it sleeps, unless its session planned the
// watch from the round trips of the request's kind.
inline constexpr std::chrono::microseconds kDefaultWatch{20};

// How a waiter watches for one request's completion.
struct WatchPlan {
  // Watched at once, before the waiter first sleeps, while a core is spare (zero: none).
  std::chrono::nanoseconds at_once{kDefaultWatch};
  // For an answer that takes long and comes steadily: the waiter sleeps until `near` after the
  // request was made, then watches for at most `near_watch` (zero: no such watch), only while a
  // core is spare; an answer that is later still is slept for as before.
  std::chrono::nanoseconds near{0};
  std::chrono::nanoseconds near_watch{0};
};

// Where a near watch found the answer.
enum class NearOutcome {
  kBefore,   // in before the watch began: the waiter slept through its arrival
  kWatched,  // during the watch
  kAfter,    // not by the watch's end
};

class WatchPlanner {
 public:
  // The longest watch. An answer due later than this is slept for, and watched for only near
  // its expected time.
  static constexpr std::chrono::microseconds kLongestWatch{200};
  // Added to a watch at once, so that an answer a little slower than the last ones is still seen.
  static constexpr std::chrono::microseconds kWatchMargin{5};
  // How a near watch's start follows the answers: an answer it slept through moves it this much
  // earlier, one it missed this much later, and one it found by watching a little later (its
  // watch was longer than needed). So it settles where most answers are found by a short watch.
  static constexpr std::chrono::microseconds kEarlier{16};
  static constexpr std::chrono::microseconds kLater{16};
  static constexpr std::chrono::microseconds kCloser{4};
  // A near watch never begins more than this before the kind's average round trip, nor after it.
  static constexpr std::chrono::microseconds kLongestLead{1000};
  // Kinds remembered; the one used least recently gives way to a new one.
  static constexpr std::size_t kKinds = 16;

  // The kind of a request: its type, and for an inference its model too.
  [[nodiscard]] static uint64_t kind_of(const protocol::proxy_req* header);

  // How a waiter of a request of `kind` watches. Unknown kinds: a short watch at once.
  [[nodiscard]] WatchPlan plan(uint64_t kind);
  // Loop thread: a request of `kind` was answered `took` after it was made.
  void note_round_trip(uint64_t kind, std::chrono::nanoseconds took);
  // A waiter's near watch for a request of `kind` ended so.
  void note_near(uint64_t kind, NearOutcome outcome);

 private:
  struct Kind {
    uint64_t key = 0;
    int64_t round_trip_ns = 0;  // running average, 1/8 weight
    int64_t near_ns = 0;        // where a near watch begins after the request is made
    uint64_t used = 0;          // when last planned or noted, for the replacement
  };
  Kind* find(uint64_t key) REQUIRES(mutex_);
  // Keeps `kind.near_ns` within kLongestLead before its average round trip and not after it.
  static void bound_near(Kind& kind);

  Mutex mutex_;
  std::vector<Kind> kinds_ GUARDED_BY(mutex_);
  uint64_t uses_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vlt::zeu::client_lib
