// The catch around the body of a zq_ function: the interface never throws, so what the body
// throws becomes a status. Any thread.
#pragma once

#include <oxa/zq_status.h>

#include <exception>
#include <new>

#include "client_lib/session/client_call.h"

namespace vlt::zeu::client_lib {

// body() as an int status; ZQ_HOST_OUT_OF_MEMORY when it ran out of memory, ZQ_INTERNAL_ERROR for
// anything else it threw. `what` names the function in the log line.
template <typename Body>
int guarded_call(const char* what, Body&& body) noexcept {
  try {
    return static_cast<int>(body());
  } catch (const std::bad_alloc&) {
    // Through the repeated-line rule, a state for each calling function (each body is a type of
    // its own): a caller retries a call at will.
    OXA_LOG_REPEATED(*api_logger(), logger::kError, what, ": failed to allocate host memory");
    return ZQ_HOST_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), logger::kError, what, ":", e.what());
    return ZQ_INTERNAL_ERROR;
  } catch (...) {
    return ZQ_INTERNAL_ERROR;
  }
}

}  // namespace vlt::zeu::client_lib
