// The process-wide inference barrier: while it is set, every inference flow's init waits. Set by
// the host-sleep enter flow, cleared by the exit flow. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::proxy::flows {

extern std::atomic<bool> inference_barrier;

// Log "setting inference barrier" / "clearing inference barrier" (warning), store true / false
// and return the previous value.
bool set_inference_barrier();
bool clear_inference_barrier();

// Waits while the barrier is set: a poll every 100 ms (times the wait scale), "<name> : inference
// is waiting on barrier" (warning) at every 50th. The time waited, or nothing when the barrier was
// not set.
std::optional<std::chrono::microseconds> wait_on_inference_barrier(logger::LoggerFacade& log,
                                                                   const std::string& name);

}  // namespace vlt::zeu::proxy::flows
