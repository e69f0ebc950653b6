/*
 * Keeps one process-wide scale for fixed waits, clamped at zero, and multiplies durations by it.
 */
#include "common/concurrent/wait_scale.h"

#include <atomic>

namespace vlt::zeu::concurrent {
namespace {
std::atomic<double> g_scale{1.0};
}  // namespace

double wait_scale() { return g_scale.load(std::memory_order_relaxed); }

void set_wait_scale(double scale) { g_scale.store(scale < 0.0 ? 0.0 : scale, std::memory_order_relaxed); }

std::chrono::nanoseconds scaled_wait(std::chrono::nanoseconds d) {
  const double s = wait_scale();
  if (s == 1.0) {
    return d;
  }
  // At scale 0.01, a one-second wait of 1e9 ns becomes 1e7 ns; any fraction of a nanosecond is
  // truncated.
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * s));
}

}  // namespace vlt::zeu::concurrent
