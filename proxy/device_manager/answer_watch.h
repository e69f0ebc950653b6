// AnswerWatch: when the device's response task next looks for an answer. It learns, per kind of
// request, how long the chip took to answer the last few, and lets the task sleep through the
// part of a request's time on the chip in which no answer has ever come, then look at the
// task's usual pause. A chip that takes milliseconds per answer then costs a few looks per
// request, not one per pause. Thread-safe: pushes note their requests from any thread, the
// response task asks and notes answers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::device_manager {

class AnswerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Answers of a kind remembered: the shortest of them sets when looking starts.
  static constexpr std::size_t kRemembered = 8;
  // Kinds remembered; the one used longest ago gives way to a new one.
  static constexpr std::size_t kKinds = 32;
  // Requests followed; beyond them (answers that never came) the oldest is dropped.
  static constexpr std::size_t kFollowed = 1024;
  // Looking starts this many pauses before the earliest answer expected: an answer somewhat
  // sooner than the shortest remembered one is still seen within one pause of its arrival.
  static constexpr int kLeadPauses = 2;

  // The kind of a request: its code and the word that names the model's context on the chip
  // (byte 16; 0 where the request has none).
  [[nodiscard]] static uint64_t kind_of(const sysapi::hif_req_t& request);

  // The request `cmd_id` of `kind` was written to the chip at `at`.
  void pushed(uint32_t cmd_id, uint64_t kind, Clock::time_point at) EXCLUDES(mu_);
  // Its answer was seen at `at`: the time between joins what its kind remembers. `early`: it
  // was found by the first look after a sleep longer than a pause, so it may have come any time
  // before; half the time is remembered, so that a chip that got faster is looked for sooner
  // after a few answers (the shortest time would otherwise shrink by only two pauses a request).
  // An answer found later than a look that saw none proves the kind takes at least until that
  // look: remembered times below it (a halving that went too far) give way to this one.
  void answered(uint32_t cmd_id, Clock::time_point at, bool early = false) EXCLUDES(mu_);
  // The request will not be answered (its write failed, or it was aborted).
  void forget(uint32_t cmd_id) EXCLUDES(mu_);
  void forget_all() EXCLUDES(mu_);

  // When to look first for the answer of a request of `kind` written at `at`: at `at` for a kind
  // never answered, else the lead before the shortest remembered answer (not before `at`).
  [[nodiscard]] Clock::time_point first_look(uint64_t kind, Clock::time_point at,
                                             std::chrono::nanoseconds pause) EXCLUDES(mu_);

  // When to look next, `now` being the time of a look that found no answer (noted): after `pause`,
  // or later when every request followed is of a kind that was never answered that soon.
  [[nodiscard]] Clock::time_point next_look(Clock::time_point now, std::chrono::nanoseconds pause)
      EXCLUDES(mu_);

 private:
  struct Request {
    uint32_t cmd_id = 0;
    uint64_t kind = 0;
    Clock::time_point pushed;
  };
  struct Kind {
    uint64_t kind = 0;
    std::array<std::chrono::nanoseconds, kRemembered> recent{};
    std::size_t count = 0;  // answers noted, of which the last kRemembered are kept
    uint64_t used = 0;      // the use counter's value when it was last noted or asked
  };

  Kind* find_kind(uint64_t kind) REQUIRES(mu_);
  // The lead before the shortest answer a known kind remembers, from `pushed`; marks it used.
  Clock::time_point earliest_answer(Kind& kind, Clock::time_point pushed,
                                    std::chrono::nanoseconds pause) REQUIRES(mu_);

  Mutex mu_;
  std::vector<Request> followed_ GUARDED_BY(mu_);
  std::vector<Kind> kinds_ GUARDED_BY(mu_);
  uint64_t uses_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_miss_ GUARDED_BY(mu_);  // the last look that found no answer
};

}  // namespace vlt::zeu::proxy::device_manager
