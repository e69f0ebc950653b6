// Whether the machine has a core to spare for a watch (watch.h asks it; nothing else should):
// only while it has a core with nothing else to run does a watch not take a core from the threads
// that would make what it waits for. And the polling of an event loop's thread after activity,
// a watch like any other. Any thread, except where a function says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace vlt::zeu::concurrent {

// True while the machine's runnable threads now (running or waiting for a core, the asking one
// included, this process's watching threads not: watching_threads) fit in the cores this process
// may use (usable_cores), and have for a little while (see SpareCoreSamples); false when the
// kernel does not tell (no /proc). Sampled at most once every kSampleEvery by one thread; the
// others take the last answer meanwhile. The count follows a load the moment it comes or goes,
// unlike the kernel's averages over minutes. The first call opens the kernel's load file and
// reads the process's CPU quota: asked only by a process that watches.
[[nodiscard]] bool spare_core();

// How spare_core() reads a run of samples, apart so that tests can feed it any. A sample that
// shows more runnable threads than cores (or that the kernel did not tell) closes the answer at
// once; a sample with room opens it only once the last sample without room is kAgreeFor old.
// One sample is a moment: in a machine busy with many short processes (a build) threads come and
// go within a millisecond, and a watch begun the millisecond after a full sample often finds its
// core wanted again. A watch that yields to a process queued on its core comes back a time slice
// late (milliseconds) where a sleep costs a wake-up (tens of microseconds), so it is closed on
// the first sign and opened on agreement. A machine loaded by CPU-bound processes shows no room
// in any sample; a quiet one shows room in nearly all. Not thread-safe: spare_core() lets one
// thread at a time take a sample.
class SpareCoreSamples {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kAgreeFor{10};
  // How often spare_core() takes a sample.
  static constexpr std::chrono::milliseconds kSampleEvery{1};

  // Takes the sample made at `now`: `runnable` threads on the machine (-1: the kernel did not
  // tell) against `cores`. Returns the answer after it.
  bool take(Clock::time_point now, int runnable, int cores);
  [[nodiscard]] bool open() const { return open_; }

 private:
  std::optional<Clock::time_point> full_at_;  // the last sample without room
  bool open_ = false;
};

// The machine's runnable threads now, the calling one included, as the kernel counts them; -1
// when it does not tell. Read through one descriptor that stays open for the process's life from
// the first call (closed on exec), so that no descriptor comes and goes under the application
// with every sample; the first call also reads the process's CPU quota for spare_core(), so
// that every file the policy reads is opened then and never after. Thread-safe.
[[nodiscard]] int runnable_threads();

// The threads of this process watching now (watch.h; each counted once, however deep its watches
// nest). Such threads give their core to any other that is ready, so spare_core() does not count
// them against the cores: three watchers of this process must not close the answer that lets them
// watch, on a machine whose other threads leave cores free.
[[nodiscard]] int watching_threads();

namespace detail {
// The count behind watching_threads(): enter_watch counts the calling thread as watching (once,
// however deep its watches nest) unless `most` (> 0) threads of the process watch already, and
// says whether it did; each successful enter_watch is ended by one leave_watch.
[[nodiscard]] bool enter_watch(int most);
void leave_watch();
// Whether the calling thread is counted as watching now.
[[nodiscard]] bool thread_watching();
}  // namespace detail

// What spare_core() weighs of a reading of `runnable` threads (-1: none) while `watching` threads
// of this process watch, the asking one among them when `asker_watching`: the reading less the
// watchers other than the asker, and at least the asker.
[[nodiscard]] int runnable_besides_watchers(int runnable, int watching, bool asker_watching);

// The cores this process may use: its affinity, and no more than the CPU quota of its cgroup
// (cgroup v2 "cpu.max") grants, a part of a core counting as a core. Reads files. Thread-safe.
[[nodiscard]] int usable_cores();

// The cores a cgroup v2 "cpu.max" text grants ("<quota> <period>", rounded up); 0 for "max" or
// a text not of that form.
[[nodiscard]] int cores_of_quota(const char* text, std::size_t size);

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
// that does not sleep; false when the loop has ended) again and again, yielding the core between
// turns, as a watch (watch.h: only where the policy lets the thread watch), until the thread
// notes a rest or the longest watch is over. A libuv turn answers whether any handle is active,
// which a loop with a connection always has: a loop that never notes a rest polls the whole
// longest watch after each activity. After a turn without activity it does not poll at all. A
// request or answer arriving meanwhile then needs no wake-up of a sleeping core.
void poll_after_activity(const std::function<bool()>& turn);

}  // namespace vlt::zeu::concurrent
