// When the response task looks for answers: at every pause for requests of a kind never
// answered; otherwise from a pause before the kind's expected look, on a fixed schedule, the
// expected look following where the looks find the answers.
#include "proxy/device_manager/answer_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vlt::zeu::proxy::device_manager {
namespace {

using std::chrono::microseconds;
using Clock = AnswerWatch::Clock;

constexpr microseconds kPause{100};
constexpr microseconds kEarlier = kPause / AnswerWatch::kStepsPerPause;  // 4 us
constexpr microseconds kLater = AnswerWatch::kLaterSteps * kEarlier;     // 16 us
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1000));

sysapi::hif_req_t request(uint16_t code, uint32_t context) {
  sysapi::hif_req_t r{};
  r.set_code(code);
  r.set_u32(16, context);
  return r;
}

// Pushes `cmd_id` at `pushed` and sees its answer `took` later, by a look planned then (a kind's
// first answer sets its expected look so).
void answer(AnswerWatch& watch, uint32_t cmd_id, uint64_t kind, Clock::time_point pushed,
            microseconds took) {
  watch.pushed(cmd_id, kind, pushed);
  watch.answered(cmd_id, pushed + took, pushed + took, kPause);
}

TEST(AnswerWatch, KindIsTheCodeAndTheContextWord) {
  EXPECT_EQ(AnswerWatch::kind_of(request(0x102, 7)), (uint64_t{0x102} << 32) | 7);
  EXPECT_NE(AnswerWatch::kind_of(request(0x102, 7)), AnswerWatch::kind_of(request(0x102, 8)));
  EXPECT_NE(AnswerWatch::kind_of(request(0x112, 0)), AnswerWatch::kind_of(request(0x113, 0)));
}

// The device's last answer, of whatever kind, tells how soon its next one may come; an answer
// nobody followed (forgotten, unknown) tells nothing.
TEST(AnswerWatch, LastTookIsTheLastFollowedAnswersTime) {
  AnswerWatch watch;
  const auto t0 = Clock::now();
  EXPECT_FALSE(watch.last_took().has_value());
  answer(watch, 1, 10, t0, microseconds(2000));
  EXPECT_EQ(watch.last_took(), Clock::duration(microseconds(2000)));
  answer(watch, 2, 11, t0 + microseconds(5000), microseconds(0));
  EXPECT_EQ(watch.last_took(), Clock::duration::zero());
  watch.answered(99, t0 + microseconds(9000), t0 + microseconds(9000), kPause);
  EXPECT_EQ(watch.last_took(), Clock::duration::zero());
}

TEST(AnswerWatch, AKindNeverAnsweredIsLookedForAtEveryPause) {
  AnswerWatch watch;
  EXPECT_EQ(watch.next_look(t0, t0, kPause), t0 + kPause);  // nothing followed
  watch.pushed(1, 5, t0);
  const auto at = [](int us) { return t0 + microseconds(us); };
  EXPECT_EQ(watch.next_look(at(10), at(0), kPause), at(110));
  EXPECT_EQ(watch.next_look(at(5000), at(4950), kPause), at(5100));
  // Its first answer, found by a look planned 2000 us after the push and made 60 us late, sets
  // the kind's expected look at 2000 us: the first look of the next one is a pause before.
  watch.answered(1, at(2060), at(2000), kPause);
  EXPECT_EQ(watch.first_look(5, at(10000), kPause), at(11900));
  EXPECT_EQ(watch.first_look(7, at(10000), kPause), at(10000));  // another kind: at once
}

TEST(AnswerWatch, LooksKeepTheirScheduleWhateverTheWakeUpsLateness) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(2000));
  const Clock::time_point pushed = t0 + microseconds(10000);
  const auto at = [pushed](int us) { return pushed + microseconds(us); };
  watch.pushed(2, 5, pushed);
  EXPECT_EQ(watch.first_look(5, pushed, kPause), at(1900));
  // A look before the first planned one (a push asked for it) waits for the schedule.
  EXPECT_EQ(watch.next_look(at(40), at(40), kPause), at(1900));
  // Made 30 us late, the looks do not drift: the next is still a pause after the planned one;
  // a look made more than a pause late is followed by the next one on the schedule.
  EXPECT_EQ(watch.next_look(at(1930), at(1900), kPause), at(2000));
  EXPECT_EQ(watch.next_look(at(2030), at(2000), kPause), at(2100));
  EXPECT_EQ(watch.next_look(at(2250), at(2100), kPause), at(2300));
  // A chip faster than the pause is looked for at once, then every pause on its schedule.
  answer(watch, 5, 6, t0, microseconds(50));
  EXPECT_EQ(watch.first_look(6, pushed, kPause), pushed);
  watch.forget(2);
  watch.pushed(6, 6, pushed);
  EXPECT_EQ(watch.next_look(at(0), at(0), kPause), at(50));
  EXPECT_EQ(watch.next_look(at(80), at(50), kPause), at(150));
}

// How one answer moves its kind's expected look (2000 us after the push before it).
TEST(AnswerWatch, TheExpectedLookFollowsWhereTheLooksFindTheAnswers) {
  struct Case {
    const char* name;
    int last_miss_us;     // the planned time of the last look that found nothing (-1: none)
    int planned_us;       // the look that found the answer: planned,
    int seen_us;          // and made
    bool early;           // the first look after a long sleep
    int expected_us;      // the expected look after it
  };
  const int e = 2000;
  const int earlier = static_cast<int>(kEarlier.count());
  const int later = static_cast<int>(kLater.count());
  const Case cases[] = {
      {"found by the expected look after a miss: a little earlier", 1900, 2000, 2040, false,
       e - earlier},
      {"found by the expected look made late: the same", 1900, 2000, 2095, false, e - earlier},
      {"the expected look missed: later, past it", 2000, 2100, 2130, false, e + later},
      {"missed much later (held up once): a pause later at most", 2600, 2700, 2720, false,
       e + 100 + later},
      {"seen before the expected look was due: that soon", 1900, 1900, 1960, false, 1960},
      {"found by the first look, late, not early: nothing learned", -1, 1900, 2150, false, e},
      {"found by the first look after a long sleep: a pause earlier", -1, 1900, 1930, true,
       1930 - 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWatch watch;
    answer(watch, 1, 5, t0, microseconds(e));
    const Clock::time_point pushed = t0 + microseconds(10000);
    const auto at = [pushed](int us) { return pushed + microseconds(us); };
    watch.pushed(2, 5, pushed);
    if (c.last_miss_us >= 0) {
      (void)watch.next_look(at(c.last_miss_us + 10), at(c.last_miss_us), kPause);
    }
    watch.answered(2, at(c.seen_us), at(c.planned_us), kPause, c.early);
    EXPECT_EQ(watch.first_look(5, at(100000), kPause), at(100000 + c.expected_us - 100));
  }
}

// A chip that now answers 30 ms after the push instead of 2 ms: the looks catch up within a few
// answers, each found by the look after the last one that missed.
TEST(AnswerWatch, AChipThatGotSlowerIsFollowedWithinAFewAnswers) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(2000));
  Clock::time_point pushed = t0 + std::chrono::seconds(1);
  int missed_answers = 0;
  for (uint32_t cmd = 100; missed_answers < 40; ++cmd) {
    watch.pushed(cmd, 5, pushed);
    const Clock::time_point first = watch.first_look(5, pushed, kPause);
    if (first + 2 * kPause >= pushed + std::chrono::milliseconds(30)) {
      break;  // the looks from the expected one on find it, as with any steady chip
    }
    // The looks up to 30 ms miss; the one on the schedule after it finds the answer.
    const Clock::time_point missed = first + ((pushed + std::chrono::milliseconds(30) - first) /
                                              kPause) * kPause;
    (void)watch.next_look(missed, missed, kPause);
    watch.answered(cmd, missed + kPause, missed + kPause, kPause);
    ++missed_answers;
    pushed += std::chrono::seconds(1);
  }
  // 28 ms in steps of 0.1, 0.2, 0.4 ... ms.
  EXPECT_LE(missed_answers, 10);
}

TEST(AnswerWatch, TheEarliestFollowedRequestAndAnyUnknownOneSetTheLook) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(3000));
  answer(watch, 2, 6, t0, microseconds(1000));
  const Clock::time_point pushed = t0 + microseconds(10000);
  watch.pushed(3, 5, pushed);
  watch.pushed(4, 6, pushed + microseconds(500));
  EXPECT_EQ(watch.next_look(pushed, pushed, kPause), pushed + microseconds(1400));
  watch.forget(4);
  EXPECT_EQ(watch.next_look(pushed, pushed, kPause), pushed + microseconds(2900));
  watch.pushed(5, 7, pushed);  // a kind not seen yet
  EXPECT_EQ(watch.next_look(pushed, pushed, kPause), pushed + kPause);
  watch.forget_all();
  EXPECT_EQ(watch.next_look(pushed, pushed, kPause), pushed + kPause);
}

TEST(AnswerWatch, AChipThatGotFasterIsLookedForSoonAfterAFewAnswers) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(400000));
  // The chip now answers in 1 ms: each answer is already there at the first look after the long
  // sleep, which moves the expected look earlier by a pause, twice as far each time, until the
  // looks come before the answer again.
  Clock::time_point pushed = t0 + std::chrono::seconds(1);
  int early_answers = 0;
  for (uint32_t cmd = 100;; ++cmd) {
    watch.pushed(cmd, 5, pushed);
    const Clock::time_point look = watch.first_look(5, pushed, kPause);
    if (look <= pushed + microseconds(1000)) {
      break;
    }
    watch.answered(cmd, look, look, kPause, true);
    ++early_answers;
    pushed += std::chrono::seconds(1);
  }
  // 400 ms down to 1 ms: steps of 0.1, 0.2, 0.4 ... ms, then halves.
  EXPECT_LE(early_answers, 20);
}

// Which first look a followed request of a known kind gets: the lead look a pause before the
// expected one for the first after the kind's first answer, for one in kLeadEvery after it and
// after an answer such a look found already there; the expected look itself for the others. An
// answer that a first look at the expected time found after a long sleep moves the expected look
// a step earlier, as one found by the expected look after a miss; one the lead look found there
// already moves it a pause earlier.
TEST(AnswerWatch, MostRequestsOfASteadyKindAreFirstLookedForAtTheExpectedLook) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(2000));
  // The kind's expected look, from the first look of a request not followed (always the lead).
  const Clock::time_point unfollowed = t0 + std::chrono::hours(1);
  const auto expected = [&] { return watch.first_look(5, unfollowed, kPause) + kPause - unfollowed; };
  Clock::time_point pushed = t0 + std::chrono::seconds(1);
  std::vector<bool> leads;
  for (uint32_t cmd = 10; cmd < 10 + 2 * AnswerWatch::kLeadEvery; ++cmd) {
    SCOPED_TRACE(cmd);
    const Clock::duration before = expected();
    watch.pushed(cmd, 5, pushed);
    const Clock::time_point look = watch.first_look(5, pushed, kPause);
    const bool lead = look == pushed + before - kPause;
    EXPECT_TRUE(lead || look == pushed + before);
    leads.push_back(lead);
    if (lead) {
      // The lead look finds nothing; the expected look a pause later finds the answer.
      (void)watch.next_look(look + microseconds(20), look, kPause);
      watch.answered(cmd, look + kPause + microseconds(20), look + kPause, kPause);
    } else {
      // The first look, at the expected time after the long sleep, finds it.
      watch.answered(cmd, look + microseconds(20), look, kPause, true);
    }
    EXPECT_EQ(expected(), before - kEarlier);
    pushed += std::chrono::seconds(1);
  }
  std::vector<bool> want(leads.size(), false);
  for (std::size_t i = 0; i < want.size(); i += AnswerWatch::kLeadEvery) {
    want[i] = true;
  }
  EXPECT_EQ(leads, want);
  // An answer the lead look found already there moves the expected look a pause earlier, and the
  // next request leads too.
  const Clock::duration before = expected();
  watch.pushed(100, 5, pushed);
  Clock::time_point look = watch.first_look(5, pushed, kPause);
  EXPECT_EQ(look, pushed + before - kPause);
  watch.answered(100, look + microseconds(20), look, kPause, true);
  EXPECT_EQ(expected(), before - kPause + microseconds(20) - kPause);
  pushed += std::chrono::seconds(1);
  watch.pushed(101, 5, pushed);
  EXPECT_EQ(watch.first_look(5, pushed, kPause), pushed + expected() - kPause);
}

// A chip that answers 2,030 us after the push and a task whose looks come 15-75 us after their
// planned time: after a few answers the looks find most answers at once, within half a pause on
// average, with about one look per answer (each look after the long sleep is a wake-up).
TEST(AnswerWatch, LooksSettleShortlyAfterASteadyChipsAnswers) {
  AnswerWatch watch;
  const microseconds answer_at{2030};
  const std::vector<int> late_us = {15, 40, 75, 30, 55, 20, 65, 45};
  Clock::time_point pushed = t0;
  int lateness = 0;
  int looks = 0;
  microseconds delay{0};
  constexpr int kRequests = 400;
  constexpr int kSettled = 100;  // answers before the figures count
  for (uint32_t cmd = 1; cmd <= kRequests; ++cmd) {
    watch.pushed(cmd, 5, pushed);
    Clock::time_point planned = watch.first_look(5, pushed, kPause);
    bool first = true;
    for (;;) {
      const Clock::time_point seen =
          planned + microseconds(late_us[lateness++ % late_us.size()]);
      if (cmd > kSettled) {
        ++looks;
      }
      if (seen >= pushed + answer_at) {
        // A first look after a sleep longer than a pause that ended within a pause.
        const bool early = first && planned - pushed > kPause;
        watch.answered(cmd, seen, planned, kPause, early);
        if (cmd > kSettled) {
          delay += std::chrono::duration_cast<microseconds>(seen - (pushed + answer_at));
        }
        break;
      }
      planned = watch.next_look(seen, planned, kPause);
      first = false;
    }
    pushed += std::chrono::milliseconds(3);
  }
  const int counted = kRequests - kSettled;
  EXPECT_LE(looks, 3 * counted / 2);
  EXPECT_LT(delay / counted, microseconds(50));
}

TEST(AnswerWatch, AnswersOfRequestsNotFollowedAndOldKindsAreDropped) {
  AnswerWatch watch;
  watch.answered(42, t0, t0, kPause);  // never pushed: nothing learned
  watch.pushed(1, 5, t0);
  EXPECT_EQ(watch.next_look(t0, t0, kPause), t0 + kPause);
  watch.answered(1, t0 + microseconds(3000), t0 + microseconds(3000), kPause);
  // Kinds beyond the bound push out the one used longest ago.
  for (uint64_t kind = 100; kind < 100 + AnswerWatch::kKinds; ++kind) {
    answer(watch, static_cast<uint32_t>(kind), kind, t0, microseconds(3000));
  }
  watch.pushed(2, 5, t0);
  EXPECT_EQ(watch.next_look(t0, t0, kPause), t0 + kPause);
  watch.forget(2);
  watch.pushed(3, 131, t0);
  EXPECT_EQ(watch.next_look(t0, t0, kPause), t0 + microseconds(2900));
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
