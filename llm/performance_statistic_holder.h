// The holder of one runtime object's statistics record: gives readers a consistent copy while
// the generation thread writes. Internal to the library.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/base/mutex.h"
#include "llm/performance_statistic.h"

namespace vlt::zeu::llm {

// One runtime object's record. Written by the generation thread and by load/unload on the
// caller's thread; any thread may read. Every operation takes the record's lock, so a copy is
// never torn.
class PerformanceStatistics {
 public:
  PerformanceStatistic get_performance_statistics() const EXCLUDES(mu_);
  // Writes the block to standard output.
  void display_performance_statistic() const EXCLUDES(mu_);
  // Zeroes every field except the model load time (also done at the start of a generation).
  void reset_performance_statistics() EXCLUDES(mu_);
  // Zeroes every field, the model load time too.
  void clear() EXCLUDES(mu_);
  // A token step's inference call took `call_time` and gave `produced` tokens: its whole
  // milliseconds become the last token time and join the record's sum; its microseconds (rounded
  // up) join the sum the rate is worked out from.
  void add_token_step(std::chrono::nanoseconds call_time, int32_t produced) EXCLUDES(mu_);
  // The generation's end: its total time and the rate of its token steps.
  void end_generation(int64_t total_ms) EXCLUDES(mu_);
  // Runs `change` on the record under the lock; `change` must not call back into this object.
  template <typename F>
  void update(F&& change) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    change(stats_);
  }

 private:
  mutable Mutex mu_;
  PerformanceStatistic stats_ GUARDED_BY(mu_);
  // The token steps' inference time of the generation, in microseconds.
  int64_t token_time_us_ GUARDED_BY(mu_) = 0;
};

}  // namespace vlt::zeu::llm
