#include "common/concurrent/spare_core.h"

#include <gtest/gtest.h>

namespace vlt::zeu::concurrent {
namespace {

// What one poll after activity did with a loop whose turns note activity for the first
// `active_turns` turns and report the loop ended at turn `last_turn` (0: never).
struct PollCase {
  const char* name;
  bool spare;
  int active_turns;
  int last_turn;
  int min_turns;  // turns the poll must at least have run
  int max_turns;  // and at most (0: no bound)
};

TEST(PollAfterActivity, TurnsWhileACoreIsSpareUntilTheLoopIsQuietOrEnded) {
  const PollCase cases[] = {
      {"no spare core: the thread sleeps at once", false, 0, 0, 0, 0},
      {"quiet loop: turns for a while, then stops", true, 0, 0, 1, 0},
      // Each activity starts the window anew, however long the polling has run.
      {"activity keeps it turning", true, 20000, 0, 20001, 0},
      {"an ended loop stops it at once", true, 20000, 5, 5, 5},
  };
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedSpareCore spare(c.spare);
    int turns = 0;
    poll_after_activity([&] {
      ++turns;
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

}  // namespace
}  // namespace vlt::zeu::concurrent
