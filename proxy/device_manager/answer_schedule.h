// AnswerSchedule: when the device's response task next looks for an answer. A chip that takes
// milliseconds per answer would cost a look per pause, and each look after a sleep is a wake-up
// of the task; so the task sleeps through the part of a request's time on the chip in which its
// kind's answers were known not to have come, and looks at every pause from then on.
//
// What it learns is a time at which a look found the answer not yet there: the start of the last
// look of a request's own schedule that missed its answer, counted from its push (or, for an
// answer found by its first look made by that time, a pause before that look). The next request
// of the kind is first looked for a pause before the earliest of its kind's last kSamples such
// times, and every pause after: one answer held up (the chip's or the machine's hiccup) does not
// move the looks past the next ones. That first look ends a long sleep, and the task's wake-ups
// from it may come late: it is planned earlier by the least lateness of the last kSamples such
// looks, so that a task that always wakes late still makes it in time and one late wake-up moves
// nothing.
// An answer found by a request's first look made by its kind's learnt time came sooner than the
// kind's answers were known not there: the chip's own time varies a little, or it fell, and one
// look cannot tell which. The kind is kept, its next first look is a pause before that one, and
// its next requests, also those already written, check for a fall: at every pause from their push
// for kFallLooks pauses, then at doubling times until their first look. A fall to a few
// milliseconds is seen within a pause, a fall to longer by twice its new time, and a chip whose
// time only varies costs a few dozen looks, not one per pause through its whole time. An answer
// found by such a check shows the fall: the kind is forgotten, and its next requests, also those
// already written, are looked for at every pause from their push. An answer found by a first
// look made later than the learnt time, with no miss of its own schedule before, tells nothing of
// when it came (the look woke late): the kind is kept, and its next request is also looked for at
// an eighth of the learnt time, so that a fall hidden by late wake-ups is seen at the next
// request, without looking every pause for a whole chip time. A kind is the request's code and
// the word that names the model's slot on the chip; a slot's kinds are forgotten when it is freed
// or its model unloaded, so no model inherits another one's timing.
// Thread-safe: pushes note their requests from any thread, the response task asks and notes
// answers.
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

class AnswerSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // Kinds remembered; the one used longest ago gives way to a new one.
  static constexpr std::size_t kKinds = 32;
  // Requests followed; beyond them (answers that never came) the oldest is dropped.
  static constexpr std::size_t kFollowed = 1024;
  // The answers of a kind whose times count, and the first looks whose lateness counts.
  static constexpr std::size_t kSamples = 4;
  // A request checking for a fall is looked for at every pause for this many pauses from its
  // push (a fall to a few milliseconds is seen within a pause), then at doubling times.
  static constexpr int kFallLooks = 32;

  // The kind of a request: its code and the word that names the model's slot on the chip
  // (byte 16; 0 where the request has none).
  [[nodiscard]] static uint64_t kind_of(const sysapi::hif_req_t& request);
  // The slot word of a kind.
  [[nodiscard]] static uint32_t slot_of(uint64_t kind) { return static_cast<uint32_t>(kind); }

  // The request `cmd_id` of `kind` was written to the chip at `at`. When to look first for its
  // answer: at `at` for a kind not known, else `pause` before its kind's learnt time after `at`.
  [[nodiscard]] Clock::time_point pushed(uint32_t cmd_id, uint64_t kind, Clock::time_point at,
                                         std::chrono::nanoseconds pause) EXCLUDES(mu_);
  // A look planned for `planned` that started at `looked` found no answer. When to look next:
  // `pause` after it for a request due to be looked for, else the earliest look planned.
  [[nodiscard]] Clock::time_point missed(Clock::time_point planned, Clock::time_point looked,
                                         std::chrono::nanoseconds pause) EXCLUDES(mu_);
  // The answer of `cmd_id` was found by a look planned for `planned` that started at `looked`.
  void answered(uint32_t cmd_id, Clock::time_point planned, Clock::time_point looked)
      EXCLUDES(mu_);
  // The request will not be answered (its write failed, or it was aborted).
  void forget(uint32_t cmd_id) EXCLUDES(mu_);
  void forget_all() EXCLUDES(mu_);
  // The model of a slot was unloaded or the slot freed: what its kinds took says nothing of the
  // next model's.
  void forget_slot(uint32_t slot) EXCLUDES(mu_);

  // How long the last answer seen took from its request's push; none before the first.
  [[nodiscard]] std::optional<Clock::duration> last_took() const EXCLUDES(mu_);

 private:
  struct Request {
    uint32_t cmd_id = 0;
    uint64_t kind = 0;
    Clock::time_point pushed;
    // From when it is looked for at every pause; before that, the checks still to come of a kind
    // in doubt, the earliest first.
    Clock::time_point first_look;
    std::vector<Clock::time_point> checks;
    // The start of the last look from its first look on that missed its answer.
    std::optional<Clock::time_point> absent_at;
    std::chrono::nanoseconds pause{};  // the pause between looks asked at its push
  };
  // Why a kind's next request checks before its first look.
  enum class Doubt {
    kNone,
    kFoundLate,   // an answer found by a first look made late, with no miss before
    kFoundEarly,  // an answer found by a first look made by the kind's learnt time
  };
  struct Kind {
    uint64_t kind = 0;
    // From their pushes, the kind's last answers were known not there yet; the oldest first.
    std::vector<Clock::duration> absent_for;
    Doubt doubt = Doubt::kNone;
    uint64_t used = 0;  // the use counter's value when it was last noted or asked
  };

  Kind* find_kind(uint64_t kind) REQUIRES(mu_);
  // A look planned for `planned` started at `looked`: how late, when it was a known kind's first
  // look (the end of a sleep through a request's time on the chip).
  void note_lateness(Clock::time_point planned, Clock::time_point looked) REQUIRES(mu_);
  // The checks for a fall of a request pushed at `pushed`, before its first look.
  [[nodiscard]] static std::vector<Clock::time_point> fall_checks(Clock::time_point pushed,
                                                                  Clock::time_point first_look,
                                                                  std::chrono::nanoseconds pause);
  static void note_absent(Kind& kind, Clock::duration absent_for);
  // The kind's answers were known not there this long after their push, the least of them.
  [[nodiscard]] static Clock::duration learnt(const Kind& kind);

  mutable Mutex mu_;
  std::optional<Clock::duration> last_took_ GUARDED_BY(mu_);
  std::vector<Request> followed_ GUARDED_BY(mu_);
  std::vector<Kind> kinds_ GUARDED_BY(mu_);
  uint64_t uses_ GUARDED_BY(mu_) = 0;
  // How late the last looks that ended a sleep through a request's time came; the oldest first.
  std::vector<Clock::duration> lateness_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::device_manager
