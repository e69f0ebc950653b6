// AnswerSchedule: when the device's response task looks for the answers of the requests it wrote,
// sleeping through the time its kind's answers were known not there. Thread-safe.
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
  // The answers of a kind whose times count.
  static constexpr std::size_t kSamples = 4;
  // The task's first looks whose lateness counts.
  static constexpr std::size_t kWakeUps = 8;
  // A request checking for a fall is looked for at every pause for this many pauses from its
  // push (a fall to a few milliseconds is seen within a pause), then at doubling times.
  static constexpr int kFallLooks = 32;

  // The kind of a request: its code and the word that names the model's slot on the chip
  // (byte 16; 0 where the request has none).
  [[nodiscard]] static uint64_t kind_of(const sysapi::hif_req_t& request);
  // The slot word of a kind.
  [[nodiscard]] static uint32_t slot_of(uint64_t kind) { return static_cast<uint32_t>(kind); }

  // The request `cmd_id` of `kind` was written to the chip at `at` (any thread). When to look
  // first for its answer.
  [[nodiscard]] Clock::time_point pushed(uint32_t cmd_id, uint64_t kind, Clock::time_point at,
                                         std::chrono::nanoseconds pause) EXCLUDES(mu_);
  // A look planned for `planned` that started at `looked` found no answer. When to look next:
  // `pause` after it for a request due to be looked for, else the earliest look planned.
  [[nodiscard]] Clock::time_point missed(Clock::time_point planned, Clock::time_point looked,
                                         std::chrono::nanoseconds pause) EXCLUDES(mu_);
  // The answer of `cmd_id` was found by a look planned for `planned` that started at `looked`.
  void answered(uint32_t cmd_id, Clock::time_point planned, Clock::time_point looked) EXCLUDES(mu_);
  // The request will not be answered (its write failed, or it was aborted).
  void forget(uint32_t cmd_id) EXCLUDES(mu_);
  void forget_all() EXCLUDES(mu_);
  // The model of a slot was unloaded or the slot freed: what its kinds took says nothing of the
  // next model's.
  void forget_slot(uint32_t slot) EXCLUDES(mu_);

  // How long the last answer seen took from its request's push; none before the first.
  [[nodiscard]] std::optional<Clock::duration> last_took() const EXCLUDES(mu_);

 private:
  // A kind is a request's code and its model's slot. Its learnt time is the earliest of its last
  // kSamples times at which a look of a request's own schedule found the answer not yet there
  // (from the push). A request's first look is planned a pause before it, earlier by the least
  // lateness of the task's last kWakeUps first looks; every look after the first is a pause after
  // the last. A kind is in one of these states:
  //
  //   state      | its next requests are looked for            | after its last answer was found
  //   -----------|---------------------------------------------|----------------------------------
  //   not known  | at every pause from their push              | by a check (the chip fell: those
  //              |                                             | written already too), or none yet
  //   kNone      | from their first look                       | after a miss of its request's own
  //              |                                             | looks (that miss's time learnt)
  //   kOnce      | also once, at an eighth of the learnt time  | by a first look made after the
  //              |                                             | learnt time by a task that wakes
  //              |                                             | unevenly
  //   kForAFall  | also at every pause for kFallLooks pauses   | by a first look made by the learnt
  //              | from their push, then at doubling times     | time (a pause before it learnt),
  //              | (those written already too)                 | or after it by a steady task
  //
  // A first look that finds the answer cannot tell a fall of the chip's time from its jitter, nor,
  // made late, from its own lateness. The checks for a fall see one to a few milliseconds within a
  // pause and a longer one by twice its new time, for a few dozen looks. A task is steady while
  // most of its last kWakeUps first looks were late by at most a pause more than the least of
  // them; one that wakes unevenly finds many answers so, and pays one look for each instead.
  enum class Check { kNone, kOnce, kForAFall };
  struct Kind {
    uint64_t kind = 0;
    // From their pushes, the kind's last answers were known not there yet; the oldest first.
    std::vector<Clock::duration> absent_for;
    Check check = Check::kNone;
    uint64_t used = 0;  // the use counter's value when it was last noted or asked
  };
  struct Request {
    uint32_t cmd_id = 0;
    uint64_t kind = 0;
    Clock::time_point pushed;
    // From when it is looked for at every pause; before that, the checks still to come, the
    // earliest first.
    Clock::time_point first_look;
    std::vector<Clock::time_point> checks;
    // The start of the last look from its first look on that missed its answer.
    std::optional<Clock::time_point> absent_at;
    std::chrono::nanoseconds pause{};  // the pause between looks asked at its push
  };

  Kind* find_kind(uint64_t kind) REQUIRES(mu_);
  // An answer of `kind` was known not there `absent_for` after its push.
  void learn(uint64_t kind, Clock::duration absent_for) REQUIRES(mu_);
  // An answer found by its request's first look, or by a check before it, with no miss before.
  // `steady`: whether the task woke steadily before that look.
  void found_at_once(Kind& kind, const Request& request, Clock::time_point looked, bool steady)
      REQUIRES(mu_);
  // The kind's requests, also those written already, check for a fall before their first look.
  void check_for_a_fall(Kind& kind) REQUIRES(mu_);
  // The requests of the kinds `forgotten` names are looked for at every pause from their push.
  template <typename Forgotten>
  void look_from_push(Forgotten forgotten) REQUIRES(mu_);
  // A look planned for `planned` started at `looked`: how late, when it was a known kind's first
  // look (the end of a sleep through a request's time on the chip).
  void note_lateness(Clock::time_point planned, Clock::time_point looked) REQUIRES(mu_);
  // The least lateness of the task's last first looks.
  [[nodiscard]] Clock::duration lead() const REQUIRES(mu_);
  // Whether most of them were late by at most `pause` more than the least.
  [[nodiscard]] bool wakes_steadily(std::chrono::nanoseconds pause) const REQUIRES(mu_);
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
