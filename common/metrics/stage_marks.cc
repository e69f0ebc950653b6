/*
 * Keeps one atomic nanosecond timestamp per stage in a function-local static array, made on first
 * use. mark stores the current system time, time_of turns a nonzero value back into a time point,
 * and clear zeroes every slot. Relaxed ordering gives no order between marks of different stages.
 */
#include "common/metrics/stage_marks.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace vlt::zeu::metrics::stage_marks {
namespace {

// Nanoseconds since the epoch; 0: not marked.
std::array<std::atomic<int64_t>, kStageCount>& marks() {
  static std::array<std::atomic<int64_t>, kStageCount> times{};
  return times;
}

}  // namespace

void mark(Stage stage) noexcept {
  // A stage at or past kStageCount is ignored.
  if (stage < kStageCount) {
    marks()[stage].store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         std::memory_order_relaxed);
  }
}

void clear() noexcept {
  for (auto& time : marks()) {
    time.store(0, std::memory_order_relaxed);
  }
}

std::optional<std::chrono::system_clock::time_point> time_of(Stage stage) noexcept {
  const int64_t ns = stage < kStageCount ? marks()[stage].load(std::memory_order_relaxed) : 0;
  // Zero means unmarked.
  if (ns == 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

}  // namespace vlt::zeu::metrics::stage_marks
