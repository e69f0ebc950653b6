// The holder of one runtime object's statistics record: gives readers a consistent copy while
// the generation thread writes. Internal to the library.
#pragma once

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
  // Runs `change` on the record under the lock; `change` must not call back into this object.
  template <typename F>
  void update(F&& change) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    change(stats_);
  }

 private:
  mutable Mutex mu_;
  PerformanceStatistic stats_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::llm
