// The process-wide inference barrier: while it is set, every inference flow's init waits. Set by
// the host-sleep enter flow, cleared by the exit flow. Any thread.
#pragma once

#include <atomic>

namespace vlt::zeu::proxy::flows {

extern std::atomic<bool> inference_barrier;

// Log "setting inference barrier" / "clearing inference barrier" (warning), store true / false
// and return the previous value.
bool set_inference_barrier();
bool clear_inference_barrier();

}  // namespace vlt::zeu::proxy::flows
