// A kind of log line that clients can make the service write at will (a refused request, sent
// again and again): the first is written, those of the next period only counted, and the first
// after that period is written again with the count. A fault that every request meets then costs
// a line a period, not a line a request, and no client can fill the disk with it. The client
// library writes its own lines of refused calls the same way, for a caller that retries on a lost
// chip. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/base/mutex.h"

namespace vlt::zeu::logger {

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::seconds(1);

  explicit RepeatedLine(Clock::duration period = kPeriod) : period_(period) {}
  RepeatedLine(const RepeatedLine&) = delete;
  RepeatedLine& operator=(const RepeatedLine&) = delete;

  // Whether the line that happens at `now` is to be written; when it is, `*not_written` gets the
  // count of those only counted since the last one written.
  [[nodiscard]] bool admit(uint64_t* not_written, Clock::time_point now = Clock::now()) {
    if (every_line_admitted().load(std::memory_order_relaxed)) {
      *not_written = 0;
      return true;
    }
    MutexLock lock(mu_);
    if (written_ && now - last_written_ < period_) {
      ++not_written_;
      return false;
    }
    *not_written = not_written_;
    not_written_ = 0;
    last_written_ = now;
    written_ = true;
    return true;
  }

  // Set while a ScopedEveryLineAdmitted lives.
  static std::atomic<bool>& every_line_admitted() {
    static std::atomic<bool> admitted{false};
    return admitted;
  }

 private:
  const Clock::duration period_;
  Mutex mu_;
  bool written_ GUARDED_BY(mu_) = false;
  Clock::time_point last_written_ GUARDED_BY(mu_);
  uint64_t not_written_ GUARDED_BY(mu_) = 0;
};

// For tests that check the lines of each call they make: while it lives, every line of every kind
// is admitted and none counted, whatever was written before. One at a time.
class ScopedEveryLineAdmitted {
 public:
  ScopedEveryLineAdmitted() { RepeatedLine::every_line_admitted().store(true); }
  ~ScopedEveryLineAdmitted() { RepeatedLine::every_line_admitted().store(false); }
  ScopedEveryLineAdmitted(const ScopedEveryLineAdmitted&) = delete;
  ScopedEveryLineAdmitted& operator=(const ScopedEveryLineAdmitted&) = delete;
};

}  // namespace vlt::zeu::logger
