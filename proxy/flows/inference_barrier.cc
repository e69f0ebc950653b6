/*
 * Holds the process-wide inference barrier flag and the three calls on it. Set and clear swap the
 * flag atomically and report the value it had before. Each logs a warning every time it is called,
 * even when the flag already held the requested value. The wait polls the flag with a scaled sleep
 * until it reads false, and logs through the caller's repeated-line logger.
 */
#include "proxy/flows/inference_barrier.h"

#include <thread>

#include "common/concurrent/wait_scale.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::proxy::flows {

// Starts cleared, so inference flows pass straight through until a set call.
std::atomic<bool> inference_barrier{false};

namespace {
// Built on first use, so set and clear look up the logger only once.
const logger::LoggerPtr& barrier_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("InferenceFlow");
  return logger;
}
}  // namespace

bool set_inference_barrier() {
  barrier_logger()->warning("setting inference barrier");
  return inference_barrier.exchange(true);
}

bool clear_inference_barrier() {
  barrier_logger()->warning("clearing inference barrier");
  return inference_barrier.exchange(false);
}

std::optional<std::chrono::microseconds> wait_on_inference_barrier(logger::LoggerFacade& log,
                                                                   const std::string& name) {
  constexpr auto kPoll = std::chrono::milliseconds(100);
  constexpr int kWarnEvery = 50;
  // A cleared barrier returns nullopt without sleeping or reading the clock, so callers can tell
  // no wait from a short wait.
  if (!inference_barrier.load()) {
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  int passes = 0;
  do {
    // The sleep comes before each check, so a set barrier always costs at least one poll. For
    // example, a barrier cleared 250 ms in is seen at the third poll, near 300 ms when unscaled.
    std::this_thread::sleep_for(concurrent::scaled_wait(kPoll));
    if (++passes % kWarnEvery == 0) {
      OXA_LOG_REPEATED(log, logger::kWarning, name, " : inference is waiting on barrier");
    }
  } while (inference_barrier.load());
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace vlt::zeu::proxy::flows
