// Scale of the toolkit's fixed waits (the one-second queue time-outs of every task body).
// 1.0 in production; tests shrink it so bodies notice stops and disconnects quickly.
// Thread-safe.
#pragma once

#include <chrono>

namespace vlt::zeu::concurrent {

[[nodiscard]] double wait_scale();
void set_wait_scale(double scale);

// `d` multiplied by the current scale (never negative).
[[nodiscard]] std::chrono::nanoseconds scaled_wait(std::chrono::nanoseconds d);

// Sets the scale for one scope and restores the previous one.
class ScopedWaitScale {
 public:
  explicit ScopedWaitScale(double scale) : previous_(wait_scale()) { set_wait_scale(scale); }
  ~ScopedWaitScale() { set_wait_scale(previous_); }
  ScopedWaitScale(const ScopedWaitScale&) = delete;
  ScopedWaitScale& operator=(const ScopedWaitScale&) = delete;

 private:
  double previous_;
};

}  // namespace vlt::zeu::concurrent
