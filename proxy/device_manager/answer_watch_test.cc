// When the response task looks for answers: at every pause for requests of a kind never
// answered, and from shortly before the shortest remembered answer time otherwise.
#include "proxy/device_manager/answer_watch.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vlt::zeu::proxy::device_manager {
namespace {

using std::chrono::microseconds;
using Clock = AnswerWatch::Clock;

constexpr microseconds kPause{100};
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1000));

sysapi::hif_req_t request(uint16_t code, uint32_t context) {
  sysapi::hif_req_t r{};
  r.set_code(code);
  r.set_u32(16, context);
  return r;
}

// Pushes `cmd_id` at `pushed` and sees its answer `took` later.
void answer(AnswerWatch& watch, uint32_t cmd_id, uint64_t kind, Clock::time_point pushed,
            microseconds took) {
  watch.pushed(cmd_id, kind, pushed);
  watch.answered(cmd_id, pushed + took);
}

TEST(AnswerWatch, KindIsTheCodeAndTheContextWord) {
  EXPECT_EQ(AnswerWatch::kind_of(request(0x102, 7)), (uint64_t{0x102} << 32) | 7);
  EXPECT_NE(AnswerWatch::kind_of(request(0x102, 7)), AnswerWatch::kind_of(request(0x102, 8)));
  EXPECT_NE(AnswerWatch::kind_of(request(0x112, 0)), AnswerWatch::kind_of(request(0x113, 0)));
}

TEST(AnswerWatch, AKindNeverAnsweredIsLookedForAtEveryPause) {
  AnswerWatch watch;
  EXPECT_EQ(watch.next_look(t0, kPause), t0 + kPause);  // nothing followed
  watch.pushed(1, 5, t0);
  EXPECT_EQ(watch.next_look(t0 + microseconds(10), kPause), t0 + microseconds(110));
  EXPECT_EQ(watch.next_look(t0 + microseconds(5000), kPause), t0 + microseconds(5100));
}

TEST(AnswerWatch, LooksStartTwoPausesBeforeTheShortestRememberedAnswer) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(2300));
  answer(watch, 2, 5, t0 + microseconds(3000), microseconds(2050));
  answer(watch, 3, 5, t0 + microseconds(6000), microseconds(2400));
  const Clock::time_point pushed = t0 + microseconds(10000);
  watch.pushed(4, 5, pushed);
  // Shortest 2050 us: looks from 1850 us after the push, then at every pause.
  EXPECT_EQ(watch.next_look(pushed + microseconds(40), kPause), pushed + microseconds(1850));
  EXPECT_EQ(watch.next_look(pushed + microseconds(1800), kPause), pushed + microseconds(1900));
  EXPECT_EQ(watch.next_look(pushed + microseconds(1900), kPause), pushed + microseconds(2000));
  // The push asks for the same first look; a kind never answered, and a chip as fast as the
  // lead, are looked for at once.
  EXPECT_EQ(watch.first_look(5, pushed, kPause), pushed + microseconds(1850));
  EXPECT_EQ(watch.first_look(7, pushed, kPause), pushed);
  // A chip as fast as the pause is looked at every pause.
  answer(watch, 5, 6, t0, microseconds(150));
  EXPECT_EQ(watch.first_look(6, pushed, kPause), pushed);
  watch.pushed(6, 6, pushed);
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + kPause);
}

TEST(AnswerWatch, TheEarliestFollowedRequestAndAnyUnknownOneSetTheLook) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(3000));
  answer(watch, 2, 6, t0, microseconds(1000));
  const Clock::time_point pushed = t0 + microseconds(10000);
  watch.pushed(3, 5, pushed);
  watch.pushed(4, 6, pushed + microseconds(500));
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + microseconds(1300));
  watch.forget(4);
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + microseconds(2800));
  watch.pushed(5, 7, pushed);  // a kind not seen yet
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + kPause);
  watch.forget_all();
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + kPause);
}

TEST(AnswerWatch, OnlyTheLastAnswersOfAKindCount) {
  AnswerWatch watch;
  answer(watch, 1, 5, t0, microseconds(500));  // a fast chip once
  for (uint32_t i = 0; i < AnswerWatch::kRemembered; ++i) {
    answer(watch, 10 + i, 5, t0, microseconds(4000 + i));
  }
  const Clock::time_point pushed = t0 + microseconds(100000);
  watch.pushed(99, 5, pushed);
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + microseconds(3800));
  // A quicker answer counts at once.
  answer(watch, 100, 5, t0, microseconds(1000));
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + microseconds(800));
}

TEST(AnswerWatch, AChipThatGotFasterIsLookedForSoonAfterAFewAnswers) {
  AnswerWatch watch;
  for (uint32_t i = 0; i < AnswerWatch::kRemembered; ++i) {
    answer(watch, i, 5, t0, microseconds(400000));
  }
  // The chip now answers in 1 ms: each answer is already there at the planned look, which halves
  // the time remembered, until the looks come before the answer again.
  Clock::time_point pushed = t0 + std::chrono::seconds(1);
  int planned_looks = 0;
  for (uint32_t cmd = 100;; ++cmd) {
    watch.pushed(cmd, 5, pushed);
    const Clock::time_point look = watch.next_look(pushed, kPause);
    if (look <= pushed + microseconds(1000)) {
      break;
    }
    watch.answered(cmd, look, true);
    ++planned_looks;
    pushed += std::chrono::seconds(1);
  }
  EXPECT_LE(planned_looks, 10);
}

TEST(AnswerWatch, AHalvingThatWentTooFarGivesWayToTheNextAnswerFoundAfterAMiss) {
  AnswerWatch watch;
  for (uint32_t i = 0; i < AnswerWatch::kRemembered; ++i) {
    answer(watch, i, 5, t0, microseconds(2000));
  }
  // A late wake-up found one answer at the planned look: half its time is remembered.
  Clock::time_point pushed = t0 + std::chrono::seconds(1);
  watch.pushed(10, 5, pushed);
  ASSERT_EQ(watch.next_look(pushed, kPause), pushed + microseconds(1800));
  watch.answered(10, pushed + microseconds(2100), true);
  // The next request is looked for from 850 us; looks find nothing until its answer at 2 ms.
  pushed += std::chrono::seconds(1);
  watch.pushed(11, 5, pushed);
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + microseconds(850));
  EXPECT_EQ(watch.next_look(pushed + microseconds(1950), kPause), pushed + microseconds(2050));
  watch.answered(11, pushed + microseconds(2050));
  // The chip takes at least 1950 us: the halved time is gone at once.
  pushed += std::chrono::seconds(1);
  watch.pushed(12, 5, pushed);
  EXPECT_EQ(watch.next_look(pushed, kPause), pushed + microseconds(1800));
}

TEST(AnswerWatch, AnswersOfRequestsNotFollowedAndOldKindsAreDropped) {
  AnswerWatch watch;
  watch.answered(42, t0);  // never pushed: nothing learned
  watch.pushed(1, 5, t0);
  EXPECT_EQ(watch.next_look(t0, kPause), t0 + kPause);
  watch.answered(1, t0 + microseconds(3000));
  // Kinds beyond the bound push out the one used longest ago.
  for (uint64_t kind = 100; kind < 100 + AnswerWatch::kKinds; ++kind) {
    answer(watch, static_cast<uint32_t>(kind), kind, t0, microseconds(3000));
  }
  watch.pushed(2, 5, t0);
  EXPECT_EQ(watch.next_look(t0, kPause), t0 + kPause);
  watch.forget(2);
  watch.pushed(3, 131, t0);
  EXPECT_EQ(watch.next_look(t0, kPause), t0 + microseconds(2800));
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
