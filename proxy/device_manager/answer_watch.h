// AnswerWatch: when the device's response task next looks for an answer. It learns, per kind of
// request, when after its push a look finds the answer, and lets the task sleep through the part
// of a request's time on the chip in which no answer has come, then look at the task's usual
// pause on a fixed schedule: from the kind's expected look (a pause before it for one request in
// kLeadEvery), one pause apart. A chip that takes milliseconds per answer then costs about one
// look per request, not one per pause: each look after a sleep through the chip's time is a
// wake-up, which costs the task more than the look itself. Thread-safe: pushes note their
// requests from any thread, the response task asks and notes answers.
//
// The expected look is a planned time (the task's timer wakes it somewhat later): the earliest
// planned look that finds most answers of the kind at once. Each answer found by the expected
// look moves it a little earlier; each one the expected look missed moves it four times as far
// later (past the look that missed, by at most a pause, twice as far with each such answer in a
// row). So it settles where about four answers in five are found by it, and a look lands shortly
// after the answer instead of up to a pause later; one answer held up by the machine does not
// put the looks far behind the next ones. A chip that got faster shows in an answer seen before
// the expected look: that time is expected at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::device_manager {

class AnswerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Kinds remembered; the one used longest ago gives way to a new one.
  static constexpr std::size_t kKinds = 32;
  // Requests followed; beyond them (answers that never came) the oldest is dropped.
  static constexpr std::size_t kFollowed = 1024;
  // Looking starts this many pauses before the expected look for the first request of a kind
  // after its first answer, for one in kLeadEvery after it, and for each one after an answer that
  // such a look found already there: an answer up to a pause sooner than expected is then seen
  // within one pause of its arrival, and a chip that got faster shows within kLeadEvery answers.
  // The others are first looked for at the expected look: the lead look before it seldom finds
  // their answer and costs a wake-up of its own.
  static constexpr int kLeadPauses = 1;
  static constexpr int kLeadEvery = 8;
  // The expected look moves this part of a pause earlier after an answer it found (4 us of a
  // 100 us pause), and four times as far later after one it missed.
  static constexpr int kStepsPerPause = 25;
  static constexpr int kLaterSteps = 4;

  // The kind of a request: its code and the word that names the model's context on the chip
  // (byte 16; 0 where the request has none).
  [[nodiscard]] static uint64_t kind_of(const sysapi::hif_req_t& request);

  // The request `cmd_id` of `kind` was written to the chip at `at`.
  void pushed(uint32_t cmd_id, uint64_t kind, Clock::time_point at) EXCLUDES(mu_);
  // Its answer was seen at `at` by a look planned for `planned` (a look made at once: `at`).
  // `early`: the look was the first after a sleep longer than a pause, so the answer may have
  // come any time before: the expected look moves a pause earlier, twice as far after each
  // further such answer in a row (at most to half the time), so that one answer a little early
  // costs little and a chip that got much faster is looked for sooner after a few answers.
  void answered(uint32_t cmd_id, Clock::time_point at, Clock::time_point planned,
                std::chrono::nanoseconds pause, bool early = false) EXCLUDES(mu_);
  // The request will not be answered (its write failed, or it was aborted).
  void forget(uint32_t cmd_id) EXCLUDES(mu_);
  void forget_all() EXCLUDES(mu_);

  // How long the last answer seen took from its request's push; none before the first.
  [[nodiscard]] std::optional<Clock::duration> last_took() const EXCLUDES(mu_);

  // When to look first for the answer of a request of `kind` written at `at`: at `at` for a kind
  // never answered, else the lead before its expected look or (for a followed request, see
  // kLeadEvery) the expected look itself; not before `at`. A followed request's choice is kept
  // for its answer: found by a first look at the expected time after a long sleep, it moves the
  // expected look a step earlier as any answer the expected look found, not a pause.
  [[nodiscard]] Clock::time_point first_look(uint64_t kind, Clock::time_point at,
                                             std::chrono::nanoseconds pause) EXCLUDES(mu_);

  // When to look next, a look planned for `planned` and made at `looked` having found no answer
  // (noted): `pause` after it for a request of a kind never answered; else the next time after
  // `looked` on the schedule of the earliest followed request (the lead before its expected
  // look, then every pause), so that late wake-ups do not push the looks later and later.
  [[nodiscard]] Clock::time_point next_look(Clock::time_point looked, Clock::time_point planned,
                                            std::chrono::nanoseconds pause) EXCLUDES(mu_);

 private:
  struct Request {
    uint32_t cmd_id = 0;
    uint64_t kind = 0;
    Clock::time_point pushed;
    bool at_expected = false;  // first looked for at its kind's expected look, with no lead
  };
  struct Kind {
    uint64_t kind = 0;
    Clock::duration expected{};  // from the push to the expected look (planned)
    int early_in_row = 0;        // answers found early in a row, up to the last one
    int late_in_row = 0;         // answers the expected look missed in a row, up to the last one
    uint64_t used = 0;           // the use counter's value when it was last noted or asked
    int since_lead = 0;          // first looks since the last one with a lead, up to kLeadEvery
  };

  Kind* find_kind(uint64_t kind) REQUIRES(mu_);
  // The first look of a request of a known kind pushed at `pushed`; marks the kind used.
  Clock::time_point lead_look(Kind& kind, Clock::time_point pushed,
                              std::chrono::nanoseconds pause) REQUIRES(mu_);

  mutable Mutex mu_;
  std::optional<Clock::duration> last_took_ GUARDED_BY(mu_);
  std::vector<Request> followed_ GUARDED_BY(mu_);
  std::vector<Kind> kinds_ GUARDED_BY(mu_);
  uint64_t uses_ GUARDED_BY(mu_) = 0;
  // The last look that found no answer: when it was made, and for when it was planned.
  Clock::time_point last_miss_ GUARDED_BY(mu_);
  Clock::time_point last_miss_planned_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::device_manager
