// The road of one zq_ call to the service and back, shared by the endpoint, debug-access and
// shared-memory functions: send a request on a session, wait for its answer, read the answer's
// payload bytes. Any thread.
#pragma once

#include <oxa/zq_api.h>

#include <cstdint>
#include <exception>
#include <span>

#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/request.h"
#include "client_lib/session/session.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/transporter/i_oxa_payload.h"

namespace vlt::zeu::client_lib {

// Runs `body(Session&)` for the live session behind `handle` and returns its status. Without one:
// the line `unknown` (log_no_session) and ZQ_SESSION_INVALID_HANDLE. An exception (no memory) is
// logged with `what` and becomes ZQ_HOST_OUT_OF_MEMORY.
template <typename Body>
[[nodiscard]] int with_session(zq_session* handle, NoSession unknown, const char* what,
                               Body&& body) noexcept {
  try {
    auto found = get_session_registry().get_session(handle);
    if (!found) {
      log_no_session(unknown);
      return ZQ_SESSION_INVALID_HANDLE;
    }
    return body(*found);
  } catch (const std::exception& e) {
    // Through the repeated-line rule, a state for each calling function (each body is a type of
    // its own): a caller retries a call at will.
    OXA_LOG_REPEATED(*api_logger(), logger::kError, what, " failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

// Sends `request` on `session` and waits up to `timeout_ms` (scaled in tests) for its answer.
// 0 when the answer has status 0. Otherwise the failing status; `*queued` says whether the
// request was handed to the session (false: queueing failed; true: the wait failed, ended by a
// time-out, a lost connection or the answer's non-zero status).
[[nodiscard]] int call_service(Session& session, const RequestPtr& request, uint32_t timeout_ms,
                               bool* queued);

// The bytes of a payload that arrived as one piece (every answer without registered buffers):
// empty for none. Valid while the payload lives.
[[nodiscard]] std::span<const uint8_t> payload_bytes(const std::shared_ptr<IOxaPayload>& payload);
// The payload bytes of the answer `request` received; empty when it brought none.
[[nodiscard]] std::span<const uint8_t> answer_bytes(const Request& request);

// The most payload bytes an endpoint answer of `Record`s may carry: one record per endpoint.
template <typename Record>
[[nodiscard]] constexpr uint64_t max_answer_bytes() {
  return uint64_t{ZqEndpoint::kMaxEndpoints} * Record::kWireSize;
}

// An endpoint answer's records: ZQ_SUCCESS when `count` equals `expected` and `bytes` holds
// exactly that many records of `record_size` bytes; ZQ_ENDPOINT_INVALID_PARAMS otherwise.
[[nodiscard]] int check_answer_records(std::span<const uint8_t> bytes, uint64_t count,
                                       uint64_t expected, std::size_t record_size);

}  // namespace vlt::zeu::client_lib
