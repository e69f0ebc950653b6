#include "common/concurrent/spare_core.h"

#include <gtest/gtest.h>

namespace vlt::zeu::concurrent {
namespace {

// What one poll after activity did with a loop whose turns note activity for the first
// `active_turns` turns, a rest at turn `rest_turn` (0: never; -1: in the turn before the poll)
// and report the loop ended at turn `last_turn` (0: never).
struct PollCase {
  const char* name;
  bool spare;
  bool woke_active;  // the turn before the poll noted activity
  int active_turns;
  int rest_turn;
  int last_turn;
  int min_turns;  // turns the poll must at least have run
  int max_turns;  // and at most (0: no bound)
};

TEST(PollAfterActivity, TurnsWhileACoreIsSpareUntilTheLoopIsQuietOrEnded) {
  const PollCase cases[] = {
      {"no spare core: the thread sleeps at once", false, true, 0, 0, 0, 0, 0},
      {"a turn without activity: no polling", true, false, 0, 0, 0, 0, 0},
      {"activity, then a rest in the same turn: no polling", true, true, 0, -1, 0, 0, 0},
      {"quiet loop: turns for a while, then stops", true, true, 0, 0, 0, 1, 0},
      // Each activity starts the window anew, however long the polling has run.
      {"activity keeps it turning", true, true, 20000, 0, 0, 20001, 0},
      {"a rest stops it at once", true, true, 6, 7, 0, 7, 7},
      {"activity after a rest in the same turn keeps it turning", true, true, 3, 3, 0, 4, 0},
      {"an ended loop stops it at once", true, true, 20000, 0, 5, 5, 5},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedSpareCore spare(c.spare);
    if (c.woke_active) {
      note_loop_activity();
    }
    if (c.rest_turn == -1) {
      note_loop_rest();
    }
    int turns = 0;
    poll_after_activity([&] {
      ++turns;
      if (turns == c.rest_turn) {
        note_loop_rest();
      }
      if (turns <= c.active_turns) {
        note_loop_activity();
      }
      return turns != c.last_turn;
    });
    EXPECT_GE(turns, c.min_turns);
    if (c.max_turns > 0 || !c.spare) {
      EXPECT_LE(turns, c.max_turns);
    }
  }
}

// A loop thread that expects an answer within microseconds (a request it carries was just sent)
// goes on polling for it while it is expected, activity or not, and only while a core is spare.
TEST(PollAfterActivity, AnExpectedAnswerKeepsItTurningWhileACoreIsSpare) {
  struct Case {
    const char* name;
    bool spare;
    bool woke_active;
    int expected_looks;  // the expectation answers true this many times, then false
    int rest_turn;       // 0: never
    int min_turns;
    int max_turns;  // 0: no bound
  };
  const Case cases[] = {
      {"no spare core: the thread sleeps at once", false, true, 1000000, 0, 0, 0},
      {"without activity, an expectation alone starts the polling", true, false, 20000, 0, 19999,
       0},
      {"it outlasts the window after activity", true, true, 20000, 0, 19999, 0},
      {"a rest still stops it at once", true, true, 1000000, 3, 3, 3},
      {"without activity or expectation: no polling", true, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedSpareCore spare(c.spare);
    if (c.woke_active) {
      note_loop_activity();
    } else {
      note_loop_rest();  // whatever an earlier case left: nothing since
    }
    int turns = 0;
    int looks = 0;
    poll_after_activity(
        [&] {
          ++turns;
          if (turns == c.rest_turn) {
            note_loop_rest();
          }
          return true;
        },
        [&] { return looks++ < c.expected_looks; });
    EXPECT_GE(turns, c.min_turns);
    if (c.max_turns > 0 || !c.spare) {
      EXPECT_LE(turns, c.max_turns);
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::concurrent
