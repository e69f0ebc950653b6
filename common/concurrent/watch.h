// Watching: a thread that expects something within microseconds looks for it again and again
// instead of sleeping, so that its arrival needs no wake-up of a sleeping core. Whether a thread
// watches, and for how long at most, is decided here and nowhere else: watch_for watches only
// while watching is on (set_longest_watch), a core is spare (spare_core.h) and fewer
// than kMostWatchers of this process's threads watch already; otherwise it looks once and
// returns, and the caller sleeps as it would have without the watch. A watch never lasts longer
// than the longest watch, whatever end the caller asks for. Any thread.
#pragma once

#include <sched.h>

#include <chrono>
#include <optional>

#include "common/concurrent/spare_core.h"

namespace vlt::zeu::concurrent {

// The longest watch unless the process sets another.
inline constexpr std::chrono::microseconds kDefaultLongestWatch{500};
// This process's threads that may watch at once: a watcher takes a core, and more of them than
// this leave too few to the threads that make what they watch for.
inline constexpr int kMostWatchers = 4;

// The longest any thread of this process watches from now on; zero: no thread watches, every
// wait sleeps. Negative counts as zero. Any thread; a process sets it once as it starts (the
// service from its configuration, the client library from its environment). A longest watch
// above zero opens the file the machine's load is read from (spare_core.h), kept open from then
// on; without a call the file is opened at the first watch.
void set_longest_watch(std::chrono::microseconds longest);
[[nodiscard]] std::chrono::microseconds longest_watch();

// The longest watch a setting's text asks for: a whole number of microseconds, 0 for none; empty
// for no text or one not of that form (the setting is then left alone).
[[nodiscard]] std::optional<std::chrono::microseconds> parse_longest_watch(const char* text);

// Whether a watch begun by this thread now would watch rather than look once: watching is on,
// and the thread watches already or a core is spare and the process has room for a watcher.
// For a caller that plans something only worth doing when it will watch; watch_for asks it
// itself.
[[nodiscard]] bool watching_allowed();

// Tests: the longest watch is `longest` while this object lives, then the one before.
class ScopedLongestWatch {
 public:
  explicit ScopedLongestWatch(std::chrono::microseconds longest) : before_(longest_watch()) {
    set_longest_watch(longest);
  }
  ~ScopedLongestWatch() { set_longest_watch(before_); }
  ScopedLongestWatch(const ScopedLongestWatch&) = delete;
  ScopedLongestWatch& operator=(const ScopedLongestWatch&) = delete;

 private:
  const std::chrono::microseconds before_;
};

namespace detail {

// A watch's claim on one of the process's kMostWatchers places while it lives; a thread that
// already holds one holds it again for free (a watch within a watch). `held()` false: no place,
// do not watch.
class WatchPlace {
 public:
  WatchPlace();
  ~WatchPlace();
  WatchPlace(const WatchPlace&) = delete;
  WatchPlace& operator=(const WatchPlace&) = delete;
  [[nodiscard]] bool held() const { return held_; }
  // The end of a watch asked to last until `until`, bounded by the longest watch.
  [[nodiscard]] static std::chrono::steady_clock::time_point bounded(
      std::chrono::steady_clock::time_point until);

 private:
  bool held_ = false;
};

}  // namespace detail

// Looks at `seen` until it answers true or `until` (at most the longest watch from now) has
// passed, yielding the core between looks: the thread that makes what is watched for (woken by
// the watcher's own write, or by the same event) is often queued on the watcher's very core, the
// kernel expecting the watcher to sleep, and a watch that only spun there would hold it back
// until the watch ends. True when the last look saw it; `seen` is not asked again once the end
// has passed. Where the policy does not let the thread watch, one look. Holds no lock: a caller
// watching for a change made under its lock lets the lock go around the watch.
template <typename Seen>
bool watch_for(Seen&& seen, std::chrono::steady_clock::time_point until) {
  const detail::WatchPlace place;
  if (!place.held()) {
    return seen();
  }
  until = detail::WatchPlace::bounded(until);
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    ::sched_yield();
  }
  return true;
}

}  // namespace vlt::zeu::concurrent
