// Whether a thread may keep a core busy while it watches for something due within microseconds
// (an answer or the next request on a local connection): only while the machine has a core with
// nothing else to run, so that watching never takes a core from the threads that would make
// what it waits for. And the brief polling of an event loop's thread after activity, so gated.
// Any thread, except where a function says otherwise.
#pragma once

#include <functional>

namespace vlt::zeu::concurrent {

// True while the machine's load (its runnable threads averaged over the last minute, asked of
// the kernel at most once a millisecond) is below the cores this process may use; false when
// the kernel does not tell.
[[nodiscard]] bool spare_core();

// Tests: spare_core answers `answer` while this object lives, whatever the machine's load, so
// that both the watching and the sleeping ways are run on any machine.
class ScopedSpareCore {
 public:
  explicit ScopedSpareCore(bool answer);
  ~ScopedSpareCore();
  ScopedSpareCore(const ScopedSpareCore&) = delete;
  ScopedSpareCore& operator=(const ScopedSpareCore&) = delete;
};

// An event loop's thread: something arrived or was handed over, so more may follow soon.
void note_loop_activity();

// An event loop's thread: what it was waiting for has come whole and nothing more is due until
// it has answered, so it may sleep now. A thread that keeps its core busy past that point makes
// the kernel wake the peer that reads the answer on another, sleeping core instead of this one.
void note_loop_rest();

// An event loop's thread, after a turn that may have slept: runs `turn` (one turn of the loop
// that does not sleep; false when the loop has nothing left to serve) again and again, yielding
// the core between turns to whatever else is ready on it, until 50 us have passed since the
// thread's last note_loop_activity or its last note is a rest, while a core is spare. A turn
// without activity polls not at all. A request or answer arriving in that
// window then needs no wake-up of a sleeping core.
// `expecting` (optional): true while something is expected soon (a request was sent whose answer
// is due within microseconds); the polling then goes on while it says so, activity or not.
void poll_after_activity(const std::function<bool()>& turn,
                         const std::function<bool()>& expecting = nullptr);

}  // namespace vlt::zeu::concurrent
