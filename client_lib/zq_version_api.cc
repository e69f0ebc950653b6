// Version functions of the zq_ interface.
#include <oxa/zq_api.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"

namespace {

using vlt::zeu::client_lib::api_logger;
using vlt::zeu::client_lib::get_session_registry;
using vlt::zeu::client_lib::make_call_request;
namespace protocol = vlt::zeu::protocol;

// A version list holds at most 255 records after its count byte.
constexpr uint64_t kMaxVersionList = 1 + 255 * protocol::VersionRecord::kWireSize;

// Sends a version request (type 10, or 11 with this client's version) and hands the caller the
// list the service answered with.
int fetch_versions(zq_session* session, zq_version_record** records, uint8_t* count,
                   bool exchange) noexcept {
  if (session == nullptr || records == nullptr || count == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    auto& registry = get_session_registry();
    auto found = registry.get_session(session);
    if (!found) {
      return ZQ_SESSION_INVALID_HANDLE;
    }
    auto request = make_call_request(
        exchange ? protocol::PROXY_REQ_VERSION_EXCHANGE : protocol::PROXY_REQ_VERSION_GET, exchange,
        kMaxVersionList);
    if (const int rc = found->send_request(request); rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "sending request has failed");
      return rc;
    }
    if (const int rc = found->wait_for_response(request, protocol::kResponseWaitMs);
        rc != ZQ_SUCCESS) {
      if (exchange) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                         "wait for version exchange request has timeout");
      }
      return rc;
    }
    std::span<const uint8_t> bytes;
    if (auto response = request->response_payload()) {
      if (auto pieces = response->get_buffers(); pieces && pieces->size() == 1) {
        bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(pieces->front()->address),
                                         pieces->front()->size);
      }
    }
    std::vector<protocol::VersionRecord> list;
    if (protocol::decode_version_list(bytes, &list) != ZQ_SUCCESS) {
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "the version answer carries no valid version list");
      return ZQ_INTERNAL_ERROR;
    }
    *count = static_cast<uint8_t>(list.size());
    // At least one record, so that an empty list is still an array to free.
    auto* array = static_cast<zq_version_record*>(
        std::calloc(std::max<std::size_t>(list.size(), 1), sizeof(zq_version_record)));
    if (array == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "host is not able to create memory to store version details");
      return ZQ_HOST_OUT_OF_MEMORY;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      array[i].product_id = list[i].product_id;
      std::copy(list[i].version.begin(), list[i].version.end(), array[i].version);
    }
    *records = array;
    return ZQ_SUCCESS;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "version request failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

}  // namespace

extern "C" {

ZQ_API int zq_get_client_lib_version(uint32_t* version) noexcept {
  if (version == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  *version = protocol::kClientLibVersion;
  return ZQ_SUCCESS;
}

ZQ_API int zq_retrieve_version_details(zq_session* session, zq_version_record** records,
                                       uint8_t* count) noexcept {
  return fetch_versions(session, records, count, false);
}

ZQ_API int zq_exchange_current_version_details(zq_session* session, zq_version_record** records,
                                               uint8_t* count) noexcept {
  return fetch_versions(session, records, count, true);
}

ZQ_API int zq_free_version_details(zq_version_record* records) noexcept {
  if (records == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "not a valid memory");
    return ZQ_INVALID_HOST_PTR;
  }
  std::free(records);
  return ZQ_SUCCESS;
}

}  // extern "C"
