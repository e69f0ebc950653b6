// FineTimerScope: the calling thread's short timed waits end when asked, not up to 50 us later
// (the kernel's default slack for a thread). For pollers whose pause is itself tens of
// microseconds. Affects only the thread that makes it; restores the thread's slack on the way out.
#pragma once

#include <cstdint>

namespace vlt::zeu::concurrent {

class FineTimerScope {
 public:
  FineTimerScope();
  ~FineTimerScope();
  FineTimerScope(const FineTimerScope&) = delete;
  FineTimerScope& operator=(const FineTimerScope&) = delete;

  // The calling thread's timer slack in nanoseconds (0 when it cannot be read).
  [[nodiscard]] static uint64_t current_slack_ns();

 private:
  uint64_t previous_ns_;
};

}  // namespace vlt::zeu::concurrent
