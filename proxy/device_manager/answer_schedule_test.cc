// When the response task looks for answers: at every pause for requests of a kind not known;
// for a known kind from a pause before the time its answers were last known not to be there, at
// every pause from then on. On a virtual clock: the response task's loop, a chip whose time
// changes, and a task whose timer wakes late.
#include "proxy/device_manager/answer_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace vlt::zeu::proxy::device_manager {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = AnswerSchedule::Clock;

constexpr microseconds kPause{100};
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1000));

microseconds us(int n) { return microseconds(n); }
Clock::time_point at(int n) { return t0 + us(n); }

sysapi::hif_req_t request(uint16_t code, uint32_t slot) {
  sysapi::hif_req_t r{};
  r.set_code(code);
  r.set_u32(16, slot);
  return r;
}

TEST(AnswerSchedule, KindIsTheCodeAndTheSlotWord) {
  EXPECT_EQ(AnswerSchedule::kind_of(request(0x102, 7)), (uint64_t{0x102} << 32) | 7);
  EXPECT_EQ(AnswerSchedule::slot_of(AnswerSchedule::kind_of(request(0x102, 7))), 7U);
  EXPECT_NE(AnswerSchedule::kind_of(request(0x102, 7)), AnswerSchedule::kind_of(request(0x102, 8)));
  EXPECT_NE(AnswerSchedule::kind_of(request(0x112, 0)), AnswerSchedule::kind_of(request(0x113, 0)));
}

// The response task of one device on a virtual clock: requests of one kind one after the other
// (each pushed 50 us after the last answer was seen), the chip answering each `chip(i)` after
// its push; a look for answer `i` made `late(i, n)` after it was planned, where `n` counts its
// looks that ended a sleep longer than a pause (the first, 0, is the sleep through the push).
struct Answer {
  Clock::duration planned_after;  // the look that found it was planned this long after it came
  Clock::duration seen_after;     // and made this long after
  int looks = 0;                  // looks made for it
};

using Lateness = std::function<microseconds(int answer, int long_sleep)>;

// Every look late by `late`.
Lateness always(microseconds late) {
  return [late](int, int) { return late; };
}

class Task {
 public:
  explicit Task(uint64_t kind = 5) : kind_(kind) {}

  std::vector<Answer> run(int count, const std::function<microseconds(int)>& chip,
                          const Lateness& late) {
    std::vector<Answer> answers;
    for (int i = 0; i < count; ++i) {
      const Clock::time_point pushed = now_;
      const uint32_t cmd_id = next_cmd_id_++;
      Clock::time_point planned = schedule.pushed(cmd_id, kind_, pushed, kPause);
      const Clock::time_point arrival = pushed + chip(i);
      Answer answer;
      Clock::time_point last_look = pushed;
      int long_sleeps = 0;
      while (true) {
        const bool short_sleep = answer.looks > 0 && planned - last_look <= kPause;
        const Clock::time_point looked = planned + late(i, short_sleep ? -1 : long_sleeps++);
        last_look = looked;
        ++answer.looks;
        if (looked >= arrival) {
          schedule.answered(cmd_id, planned, looked);
          answer.planned_after = planned - arrival;
          answer.seen_after = looked - arrival;
          now_ = looked + us(50);
          break;
        }
        const Clock::time_point next = schedule.missed(planned, looked, kPause);
        EXPECT_GT(next, looked);
        planned = next;
      }
      answers.push_back(answer);
    }
    return answers;
  }

  AnswerSchedule schedule;

 private:
  const uint64_t kind_;
  Clock::time_point now_ = t0;
  uint32_t next_cmd_id_ = 1;
};

// A chip whose time changes after 12 answers: at most the first answer after the change is
// found by a look planned more than a pause after it came; on time, every later one is seen
// within a pause of its arrival, and a task woken late sees it late by its own lateness only,
// also where the first look after the change alone wakes late. Before the change, a chip of
// milliseconds costs a few looks per answer, not one per pause.
TEST(AnswerSchedule, AfterTheChipsTimeChangesOnlyTheFirstAnswerIsLookedForLate) {
  struct Case {
    const char* what;
    microseconds before;
    microseconds after;
  };
  const Case cases[] = {
      {"2 ms -> 1 ms", milliseconds(2), milliseconds(1)},
      {"200 ms -> 2 ms", milliseconds(200), milliseconds(2)},
      {"2 s -> 2 ms", milliseconds(2000), milliseconds(2)},
      {"2 ms -> 50 us", milliseconds(2), us(50)},
      {"2 ms -> 200 ms (slower)", milliseconds(2), milliseconds(200)},
      {"2 ms -> 2.05 ms (a little slower)", milliseconds(2), us(2050)},
  };
  constexpr int kBefore = 12;
  constexpr int kAfter = 12;
  // Every look late by `late`, and the first look after the change (the end of the sleep through
  // the push) by `first_after` more: a late look that finds the answer cannot tell a fall from
  // its own lateness.
  const struct {
    microseconds late;
    microseconds first_after;
  } wake_ups[] = {{us(0), us(0)},   {us(30), us(0)},   {us(350), us(0)},
                  {us(0), us(150)}, {us(0), us(1000)}, {us(350), us(1000)}};
  for (const auto& w : wake_ups) {
    const Lateness late = [&w](int answer, int long_sleep) {
      return w.late + (answer == kBefore && long_sleep == 0 ? w.first_after : us(0));
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", wake-ups late by " + std::to_string(w.late.count()) +
                   " us, the first look after the change by " +
                   std::to_string(w.first_after.count()) + " us more");
      Task task;
      const auto answers = task.run(
          kBefore + kAfter, [&c](int i) { return i < kBefore ? c.before : c.after; }, late);
      for (int i = 0; i < kBefore + kAfter; ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        const Answer& a = answers[static_cast<std::size_t>(i)];
        if (i != kBefore) {
          EXPECT_LE(a.planned_after, kPause);
          EXPECT_LE(a.seen_after, kPause + w.late);
        }
        // Steady on a punctual task: a lead look that misses, one at the last miss's time,
        // the one that finds it.
        if (w.late == us(0) && (i >= 2 && i < kBefore)) {
          EXPECT_LE(a.looks, 3);
        }
      }
    }
  }
}

// A steady chip costs a few looks per answer at any chip time, however late the task's
// wake-ups come: a look that wakes late and finds the answer says nothing of when it came, and
// is no reason to look at every pause through the next request's whole time on the chip.
TEST(AnswerSchedule, ASteadyChipCostsAtMostThreeLooksPerAnswerHoweverLateTheTaskWakes) {
  // A wake-up's lateness that varies from one to the next, from 0 to 1 ms.
  const auto varying = [](int n) { return us((n * 379 + 101) % 1001); };
  const auto after_long_sleeps = [](microseconds late) {
    return [late](int, int long_sleep) { return long_sleep >= 0 ? late : us(0); };
  };
  const struct {
    const char* what;
    Lateness late;
  } wake_ups[] = {
      {"punctual", always(us(0))},
      {"wake-ups from long sleeps late by 60 us", after_long_sleeps(us(60))},
      {"wake-ups from long sleeps late by 150 us", after_long_sleeps(us(150))},
      {"wake-ups from long sleeps late by 1 ms", after_long_sleeps(us(1000))},
      {"every wake-up late by 150 us", always(us(150))},
      {"every wake-up late by 1 ms", always(us(1000))},
      {"wake-ups from long sleeps late by 0-1 ms",
       [varying](int answer, int long_sleep) {
         return long_sleep >= 0 ? varying(answer * 3 + long_sleep) : us(0);
       }},
      {"every wake-up late by 0-1 ms",
       [varying](int answer, int long_sleep) { return varying(answer * 7 + long_sleep + 3); }},
  };
  constexpr int kLearning = 8;  // answers before the count: the first is looked for every pause
  constexpr int kCounted = 40;
  for (const microseconds chip : {us(50), us(200), us(2000), us(20000), us(200000), us(2000000)}) {
    for (const auto& wake_up : wake_ups) {
      SCOPED_TRACE("chip " + std::to_string(chip.count()) + " us, " + wake_up.what);
      Task task;
      const auto answers =
          task.run(kLearning + kCounted, [chip](int) { return chip; }, wake_up.late);
      int looks = 0;
      for (int i = kLearning; i < kLearning + kCounted; ++i) {
        looks += answers[static_cast<std::size_t>(i)].looks;
      }
      EXPECT_LE(looks, 3 * kCounted);
    }
  }
}

// A chip whose own time varies a little (a busy machine's chip answers a millisecond or two late
// now and then) finds some answers at their first look, made by the time the kind's answers were
// known not there. That is no reason to look at every pause through the next request's whole time
// on the chip: it checks for a fall with a few dozen looks. No answer waits longer than the
// chip's own spread, and the looks cost one per pause of the spread at most.
TEST(AnswerSchedule, AChipWhoseTimeVariesALittleCostsNoLookPerPauseOfItsWholeTime) {
  // From -1 to 1, differing from one answer to the next.
  const auto jitter = [](int i) {
    return static_cast<double>((static_cast<uint32_t>(i + 1) * 2654435761U >> 8) % 2001) / 1000 - 1;
  };
  const struct {
    const char* what;
    std::function<microseconds(int)> chip;
    microseconds spread;
  } chips[] = {
      {"200 ms +-1%",
       [jitter](int i) { return us(200000 + static_cast<int>(2000 * jitter(i))); }, us(4000)},
      {"200 ms, late by 0-2 ms",
       [jitter](int i) { return us(201000 + static_cast<int>(1000 * jitter(i))); }, us(2000)},
      {"2 ms +-0.5 ms",
       [jitter](int i) { return us(2000 + static_cast<int>(500 * jitter(i))); }, us(1000)},
      {"2 ms +-1%", [jitter](int i) { return us(2000 + static_cast<int>(20 * jitter(i))); },
       us(40)},
  };
  constexpr int kLearning = 8;
  constexpr int kCounted = 60;
  for (const auto& chip : chips) {
    for (const microseconds late : {us(0), us(150)}) {
      SCOPED_TRACE(std::string(chip.what) + ", wake-ups late by " + std::to_string(late.count()) +
                   " us");
      Task task;
      const auto answers = task.run(kLearning + kCounted, chip.chip, always(late));
      int looks = 0;
      for (int i = kLearning; i < kLearning + kCounted; ++i) {
        const Answer& a = answers[static_cast<std::size_t>(i)];
        looks += a.looks;
        EXPECT_LE(a.planned_after, chip.spread + kPause) << "answer " << i;
      }
      // Seen within a pause wherever it comes in the spread: a look per pause of it, at most,
      // and the few more of a steady chip and of the checks for a fall.
      const int per_answer = 4 + static_cast<int>(chip.spread / kPause);
      EXPECT_LE(looks, per_answer * kCounted);
    }
  }
}

// An answer that comes late once (the chip or the machine held it up) does not move the first
// look of the next ones past their answers.
TEST(AnswerSchedule, OneAnswerHeldUpDoesNotDelayTheNextOnes) {
  Task task;
  const auto answers = task.run(
      12, [](int i) { return i == 6 ? milliseconds(30) : milliseconds(2); }, always(us(0)));
  for (std::size_t i = 7; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(answers[i].seen_after, kPause);
    EXPECT_LE(answers[i].looks, 3);
  }
}

// Looks for a kind never answered start at the push, one every pause; a known kind's first look
// is a pause before the time its last answer was known not there; while no request is due, the
// next look is the earliest first look.
TEST(AnswerSchedule, TheLooksStartAtThePushOrAPauseBeforeTheLearntTime) {
  AnswerSchedule schedule;
  EXPECT_EQ(schedule.missed(at(0), at(0), kPause), at(100));  // nothing followed
  EXPECT_EQ(schedule.pushed(1, 5, at(0), kPause), at(0));
  EXPECT_EQ(schedule.missed(at(10), at(10), kPause), at(110));
  EXPECT_EQ(schedule.missed(at(1990), at(1990), kPause), at(2090));
  schedule.answered(1, at(2095), at(2095));
  EXPECT_EQ(schedule.last_took(), Clock::duration(us(2095)));
  // Absent 1990 us after its push: the next one's first look is at 1890 us.
  EXPECT_EQ(schedule.pushed(2, 5, at(10000), kPause), at(11890));
  EXPECT_EQ(schedule.pushed(3, 6, at(10000), kPause), at(10000));  // another kind: at once
  EXPECT_EQ(schedule.missed(at(10005), at(10005), kPause), at(10105));        // kind 6 is due
  schedule.answered(3, at(10105), at(10105));                                 // after a miss: learnt
  // Only kind 5's request is left, not due yet: the next look is its first.
  EXPECT_EQ(schedule.missed(at(10200), at(10200), kPause), at(11890));
  EXPECT_EQ(schedule.missed(at(11890), at(11890), kPause), at(11990));
}

// An answer found by a first look made by its kind's learnt time came sooner than the kind's
// answers were known not there: the requests of that kind already written check for a fall
// from their push, and so does the next one.
TEST(AnswerSchedule, AnAnswerFoundBeforeItsKindsTimeChecksTheNextRequestsForAFall) {
  AnswerSchedule schedule;
  (void)schedule.pushed(1, 5, at(0), kPause);
  (void)schedule.missed(at(1000), at(1000), kPause);
  schedule.answered(1, at(1100), at(1100));
  EXPECT_EQ(schedule.pushed(2, 5, at(5000), kPause), at(5900));
  EXPECT_EQ(schedule.pushed(3, 5, at(5010), kPause), at(5910));
  schedule.answered(2, at(5900), at(5900));                          // no miss since its push
  EXPECT_EQ(schedule.missed(at(5920), at(5920), kPause), at(6020));  // request 3 is due now
  EXPECT_EQ(schedule.pushed(4, 5, at(7000), kPause), at(7000));
}

// After an answer found by its first look made by its kind's learnt time, the next request is
// looked for at every pause from its push for a while, then at doubling times, then from a pause
// before the first look's time: a fall is seen within a pause, or by twice its new time, and a
// chip whose time only varies costs a few dozen looks, not one per pause through its whole time.
// An answer found by one of those checks shows the fall: the kind is forgotten. One found by the
// first look again keeps it, its next first look a pause earlier.
TEST(AnswerSchedule, AFallIsCheckedAtEveryPauseThenAtDoublingTimes) {
  enum class Then { kFoundByACheck, kFoundByItsFirstLook, kMissedByItsFirstLook };
  for (const Then then :
       {Then::kFoundByACheck, Then::kFoundByItsFirstLook, Then::kMissedByItsFirstLook}) {
    SCOPED_TRACE(static_cast<int>(then));
    AnswerSchedule schedule;
    (void)schedule.pushed(1, 5, at(0), kPause);
    (void)schedule.missed(at(200000), at(200000), kPause);
    schedule.answered(1, at(200100), at(200100));  // learnt: absent 200 ms after the push
    EXPECT_EQ(schedule.pushed(2, 5, at(300000), kPause), at(499900));
    schedule.answered(2, at(499900), at(499900));  // found by its punctual first look
    EXPECT_EQ(schedule.pushed(3, 5, at(600000), kPause), at(600000));
    Clock::time_point next = at(600000);
    for (int i = 0; i < AnswerSchedule::kFallLooks; ++i) {
      next = schedule.missed(next, next, kPause);
      EXPECT_EQ(next, at(600000 + (i + 1) * 100));
    }
    for (const int after : {6400, 12800, 25600, 51200, 102400}) {
      next = schedule.missed(next, next, kPause);
      EXPECT_EQ(next, at(600000 + after));
      if (then == Then::kFoundByACheck && after == 12800) {
        break;
      }
    }
    if (then == Then::kFoundByACheck) {
      schedule.answered(3, next, next);
      EXPECT_EQ(schedule.pushed(4, 5, at(700000), kPause), at(700000));
      EXPECT_EQ(schedule.missed(at(700000), at(700000), kPause), at(700100));
      continue;
    }
    // The first look: a pause before the one that found answer 2.
    next = schedule.missed(next, next, kPause);
    EXPECT_EQ(next, at(799700));
    if (then == Then::kFoundByItsFirstLook) {
      schedule.answered(3, next, next);
      // The checks again, and the first look a pause before this one.
      EXPECT_EQ(schedule.pushed(4, 5, at(900000), kPause), at(900000));
      EXPECT_EQ(schedule.missed(at(1000000), at(1000000), kPause), at(1002400));
      EXPECT_EQ(schedule.missed(at(1002400), at(1002400), kPause), at(1099500));
      continue;
    }
    EXPECT_EQ(schedule.missed(next, next, kPause), at(799800));
    schedule.answered(3, at(799800), at(799800));  // a miss of its own: learnt, no doubt left
    EXPECT_EQ(schedule.pushed(4, 5, at(900000), kPause), at(1099600));
  }
}

// An answer found by a look made after its kind's learnt time, with no miss before, may have come
// at the old time or long before. Where the task's earlier first looks were about as late as each
// other (within a pause), this one's lateness was its own and hid the answer's time: the next
// request checks for a fall from its push. Where they vary by more, answers are often found so:
// the next request is looked for once more, at an eighth of the learnt time. A check that finds
// the answer shows the fall.
TEST(AnswerSchedule, AnAnswerFoundLateChecksTheNextRequestForAFallAsTheTasksWakeUpsAllow) {
  for (const bool steady : {true, false}) {
    for (const bool fell : {false, true}) {
      SCOPED_TRACE(std::string(steady ? "steady" : "uneven") + " wake-ups, " +
                   (fell ? "the chip's time fell" : "the chip's time is the same"));
      AnswerSchedule schedule;
      (void)schedule.pushed(1, 5, at(0), kPause);
      (void)schedule.missed(at(8000), at(8000), kPause);
      schedule.answered(1, at(8100), at(8100));  // learnt: absent 8 ms after the push
      // Two first looks miss their answers, late by 100 us and by 200 (steady) or 400 us.
      EXPECT_EQ(schedule.pushed(2, 5, at(10000), kPause), at(17900));
      (void)schedule.missed(at(17900), at(18000), kPause);
      schedule.answered(2, at(18100), at(18100));
      EXPECT_EQ(schedule.pushed(3, 5, at(20000), kPause), at(27800));  // earlier by the least
      const int second_late = steady ? 200 : 400;
      (void)schedule.missed(at(27800), at(27800 + second_late), kPause);
      schedule.answered(3, at(27900 + second_late), at(27900 + second_late));
      EXPECT_EQ(schedule.pushed(4, 5, at(30000), kPause), at(37800));
      schedule.answered(4, at(37800), at(38300));  // woke 500 us late and found it
      // The next one checks from its push (steady), or once at 1 ms; its first look at 47800.
      EXPECT_EQ(schedule.pushed(5, 5, at(40000), kPause), at(steady ? 40000 : 41000));
      if (fell) {
        schedule.answered(5, at(41000), at(41000));
        EXPECT_EQ(schedule.pushed(6, 5, at(50000), kPause), at(50000));
        continue;
      }
      EXPECT_EQ(schedule.missed(at(46400), at(46400), kPause), at(47800));
      EXPECT_EQ(schedule.missed(at(47800), at(47800), kPause), at(47900));
      schedule.answered(5, at(47900), at(47900));  // a miss of its own: learnt, no doubt left
      EXPECT_EQ(schedule.pushed(6, 5, at(50000), kPause), at(57700));
    }
  }
}

// A freed slot or an unloaded model: what its kinds took is forgotten, another slot's is kept,
// and a request of the slot already written is looked for from its push.
TEST(AnswerSchedule, ASlotsKindsAreForgottenWhenItIsFreed) {
  AnswerSchedule schedule;
  const uint64_t slot3 = AnswerSchedule::kind_of(request(0x102, 3));
  const uint64_t slot4 = AnswerSchedule::kind_of(request(0x102, 4));
  for (const auto& [cmd_id, kind] : {std::pair{1U, slot3}, std::pair{2U, slot4}}) {
    (void)schedule.pushed(cmd_id, kind, at(0), kPause);
  }
  (void)schedule.missed(at(1000), at(1000), kPause);
  schedule.answered(1, at(1100), at(1100));
  schedule.answered(2, at(1100), at(1100));
  EXPECT_EQ(schedule.pushed(3, slot3, at(5000), kPause), at(5900));
  schedule.forget_slot(3);
  EXPECT_EQ(schedule.missed(at(5010), at(5010), kPause), at(5110));  // request 3 is due now
  EXPECT_EQ(schedule.pushed(4, slot3, at(6000), kPause), at(6000));
  EXPECT_EQ(schedule.pushed(5, slot4, at(6000), kPause), at(6900));
}

// Requests that will not be answered are no longer looked for; an answer nobody followed tells
// nothing.
TEST(AnswerSchedule, ForgottenRequestsAreNotLookedFor) {
  AnswerSchedule schedule;
  (void)schedule.pushed(1, 5, at(0), kPause);
  (void)schedule.missed(at(1000), at(1000), kPause);
  schedule.answered(1, at(1100), at(1100));
  EXPECT_EQ(schedule.pushed(2, 5, at(5000), kPause), at(5900));
  (void)schedule.pushed(3, 6, at(5000), kPause);
  schedule.forget(3);
  EXPECT_EQ(schedule.missed(at(5010), at(5010), kPause), at(5900));
  schedule.forget_all();
  schedule.answered(2, at(9000), at(9000));
  EXPECT_EQ(schedule.last_took(), Clock::duration(us(1100)));
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
