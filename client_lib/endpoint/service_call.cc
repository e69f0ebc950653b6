/*
 * Implements the send-and-wait path of a service call, extracts a completed answer's single-buffer
 * payload, and validates an endpoint answer's record count and size. answer_bytes reads a
 * request's payload only once it is completed, and check_answer_records checks those bytes against
 * the expected count.
 */
#include "client_lib/endpoint/service_call.h"

#include <oxa/zq_status.h>

namespace vlt::zeu::client_lib {

int call_service(Session& session, const RequestPtr& request, uint32_t timeout_ms, bool* queued) {
  *queued = false;
  if (const int rc = session.send_request(request); rc != ZQ_SUCCESS) {
    return rc;
  }
  *queued = true;
  return session.wait_for_response(request, timeout_ms);
}

std::span<const uint8_t> answer_bytes(const Request& request) {
  return request.is_completed() ? payload_bytes(request.response_payload())
                                : std::span<const uint8_t>();
}

std::span<const uint8_t> payload_bytes(const std::shared_ptr<IOxaPayload>& payload) {
  if (!payload) {
    return {};
  }
  const auto pieces = payload->get_buffers();
  // A null list, a list of more than one piece, or a null piece all give an empty span instead of
  // a partial view.
  if (!pieces || pieces->size() != 1 || pieces->front() == nullptr) {
    return {};
  }
  return {static_cast<const uint8_t*>(pieces->front()->address), pieces->front()->size};
}

int check_answer_records(std::span<const uint8_t> bytes, uint64_t count, uint64_t expected,
                         std::size_t record_size) {
  // For example, a count of 2 with 100-byte records passes only with exactly 200 bytes and a
  // matching expected count.
  if (count != expected || count > static_cast<uint64_t>(ZqEndpoint::kMaxEndpoints) ||
      bytes.size() != count * record_size) {
    return ZQ_ENDPOINT_INVALID_PARAMS;
  }
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib
