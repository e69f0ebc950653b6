// The session's endpoint operations: fill its endpoint cache from the service's endpoint list.
#include <oxa/zq_status.h>

#include <span>

#include "client_lib/endpoint/service_call.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/session.h"

namespace vlt::zeu::client_lib {
namespace {

// An endpoint list without records fills nothing: 231. With a count of 0 it is the list of a
// service without endpoints, so the cache is emptied and later calls see none.
int refuse_empty_list(ZqEndpoint& cache, int32_t count) {
  if (count == 0) {
    cache.clear();
  }
  return ZQ_ENDPOINT_INVALID_PARAMS;
}

}  // namespace

int Session::init_endpoints(zq_session* handle, uint64_t request_id) {
  auto request = Request::make(request_id, protocol::PROXY_REQ_EP_LIST, nullptr, 0,
                               max_answer_bytes<protocol::EndpointRecord>());
  bool queued = false;
  if (const int rc = call_service(*this, request, protocol::kResponseWaitMs, &queued);
      rc != ZQ_SUCCESS) {
    return rc;
  }
  const auto records = answer_bytes(*request);
  const uint16_t count = request->response_header()->u.list.ep_count;
  if (records.empty()) {
    return refuse_empty_list(*endpoints_, count);
  }
  const int rc = endpoints_->update(handle, records, count);
  if (rc == ZQ_SUCCESS) {
    logger_->debug("endpoint int is success");
  } else {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError,
                     "failed to allocate host memory for endpoint object");
  }
  return rc;
}

int Session::set_endpoints(zq_session* handle, const std::shared_ptr<IOxaPayload>& payload,
                           int32_t count) {
  const auto records = payload_bytes(payload);
  if (records.empty()) {
    return refuse_empty_list(*endpoints_, count);
  }
  const int rc = endpoints_->update(handle, records, count);
  if (rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "ep list initialization failed status=", rc);
  }
  return rc;
}

}  // namespace vlt::zeu::client_lib
