// Watching: a thread that expects something within microseconds looks for it again and again
// instead of sleeping, so that its arrival needs no wake-up of a sleeping core. Whether to watch
// at all (only while a core is spare, spare_core.h) and for how long is the caller's decision;
// the looking is here, and the thread counts as watching meanwhile (WatchingThread). Any thread.
#pragma once

#include <sched.h>

#include <chrono>

#include "common/concurrent/spare_core.h"

namespace vlt::zeu::concurrent {

// One look's pause: tells the core that this thread only waits (a sibling hardware thread runs
// meanwhile), without leaving it as a yield would.
inline void look_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at `seen` without yielding for up to `span`, pausing between looks: a yield is a system
// call, and what comes during it waits for the look after it. True when a look saw it. A watch
// whose looks may hold on a moment passes this as its look.
template <typename Seen>
bool look_for(Seen&& seen, std::chrono::nanoseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  do {
    if (seen()) {
      return true;
    }
    look_pause();
  } while (std::chrono::steady_clock::now() < until);
  return seen();
}

// Looks at `seen` until it answers true or `until` has passed, yielding the core between looks:
// the thread that makes what is watched for (woken by the watcher's own write, or by the same
// event) is often queued on the watcher's very core, the kernel expecting the watcher to sleep,
// and a watch that only spun there would hold it back until the watch ends. True when the last
// look saw it; `seen` is not asked again once `until` has passed. Holds no lock: a caller
// watching for a change made under its lock lets the lock go around the watch.
template <typename Seen>
bool watch_for(Seen&& seen, std::chrono::steady_clock::time_point until) {
  const WatchingThread watching;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    ::sched_yield();
  }
  return true;
}

}  // namespace vlt::zeu::concurrent
