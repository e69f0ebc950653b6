// Endpoint functions of the zq_ interface: the endpoint list and its groups, one endpoint's
// status and busyness, and the statistics of a group of endpoints.
#include <oxa/zq_api.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <span>

#include "client_lib/endpoint/endpoint_conversions.h"
#include "client_lib/endpoint/service_call.h"
#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"

namespace {

using vlt::zeu::client_lib::answer_bytes;
using vlt::zeu::client_lib::api_logger;
using vlt::zeu::client_lib::call_service;
using vlt::zeu::client_lib::check_answer_records;
using vlt::zeu::client_lib::get_session_registry;
using vlt::zeu::client_lib::log_no_session;
using vlt::zeu::client_lib::make_call_request;
using vlt::zeu::client_lib::max_answer_bytes;
using vlt::zeu::client_lib::NoSession;
using vlt::zeu::client_lib::RequestPtr;
using vlt::zeu::client_lib::Session;
using vlt::zeu::client_lib::SessionPtr;
using vlt::zeu::client_lib::with_session;
using vlt::zeu::client_lib::ZqEndpoint;
namespace client_lib = vlt::zeu::client_lib;
namespace protocol = vlt::zeu::protocol;

// The list could not be built into the session's endpoint cache, or it holds no endpoint.
constexpr int kEndpointListFailed = 238;
// Waiting for a statistics or busyness answer did not end in success.
constexpr int kStatsWaitFailed = 239;
// A statistics or busyness request could not be handed to the session.
constexpr int kQueueFailed = 404;
// A busyness answer with status 0 but no payload.
constexpr int kNoAnswerPayload = 605;

SessionPtr registered_session(zq_session* session) {
  return get_session_registry().get_session(session);
}

// A request of `type` naming the endpoints of `mask`.
RequestPtr make_endpoint_request(uint16_t type, uint64_t mask, uint64_t max_answer) {
  auto request = make_call_request(type, false, max_answer);
  request->request_header()->u.ep.ep_id = mask;
  return request;
}

// Sends `request` and waits for its answer; a failure is logged and returned as it is.
int ask(Session& session, const RequestPtr& request) {
  bool queued = false;
  const int rc = call_service(session, request, protocol::kResponseWaitMs, &queued);
  if (rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                     queued ? "request wait failed " : "request send failed ", rc);
  }
  return rc;
}

// ----- statistics ------------------------------------------------------------------------------

uint32_t low_half(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t high_half(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

// A model handle like a loaded model's (zeroed, its lock made) that carries only the model id, so
// that zq_model_compare_handles can match it; it owns no blob.
zq_model_handle_t* make_model_handle(uint32_t model_id) {
  auto* handle = static_cast<zq_model_handle_t*>(std::calloc(1, sizeof(zq_model_handle_t)));
  if (handle != nullptr) {
    new (handle->lock) std::mutex();
    handle->model_id = model_id;
  }
  return handle;
}

void free_model_handle(zq_model_handle_t* handle) {
  if (handle != nullptr) {
    std::launder(reinterpret_cast<std::mutex*>(handle->lock))->~mutex();
    std::free(handle);
  }
}

void release(zq_endpoint_stats* record) {
  std::free(record->entries);
  for (int32_t i = 0; record->models != nullptr && i < record->num_models; ++i) {
    free_model_handle(record->models[i].handle);
  }
  std::free(record->models);
}

void release(zq_endpoint_hw_stats* record) {
  std::free(record->first);
  std::free(record->second);
}

void release(zq_endpoint_dram_stats*) {}

// Decodes one wire record and finds the cache's record of its endpoint (null when none).
template <typename Wire>
int decode_record(const Session& session, std::span<const uint8_t> bytes, Wire* wire,
                  zq_endpoint** endpoint) {
  if (protocol::decode(bytes, wire) != ZQ_SUCCESS) {
    return ZQ_ENDPOINT_INVALID_PARAMS;
  }
  *endpoint = session.find_endpoint(wire->ep_bit);
  return ZQ_SUCCESS;
}

// Each convert fills one zeroed public record from one wire record: 0, ZQ_ENDPOINT_INVALID_PARAMS
// for a record whose counts do not fit it, or ZQ_HOST_OUT_OF_MEMORY. What it allocated before
// a failure stays in the record for release().
int convert(const Session& session, std::span<const uint8_t> bytes, zq_endpoint_stats* out) {
  protocol::EndpointStatsRecord wire;
  if (const int rc = decode_record(session, bytes, &wire, &out->endpoint); rc != ZQ_SUCCESS) {
    return rc;
  }
  out->state = wire.state;
  out->clock = wire.sys_clk;
  out->fixed_value = wire.value16;
  out->zero = 0;
  out->temperature = client_lib::mean_temperature(wire.temp_code0, wire.temp_code1);
  out->endpoint_again = session.find_endpoint(wire.ep_bit_again);
  std::copy(wire.dram.begin(), wire.dram.end(), out->dram);
  out->value5232 = wire.value5232;
  out->value5236 = wire.aux_value;
  if (wire.entry_count > 0) {
    out->entries = static_cast<zq_endpoint_stats_entry*>(
        std::calloc(static_cast<std::size_t>(wire.entry_count), sizeof(zq_endpoint_stats_entry)));
    if (out->entries == nullptr) {
      return ZQ_HOST_OUT_OF_MEMORY;
    }
    out->entries[0] = {
        {wire.entry.value0, low_half(wire.entry.value4), high_half(wire.entry.value4)}};
  }
  out->num_entries = wire.entry_count;
  if (!wire.models.empty()) {
    out->models = static_cast<zq_endpoint_model_stats*>(
        std::calloc(wire.models.size(), sizeof(zq_endpoint_model_stats)));
    if (out->models == nullptr) {
      return ZQ_HOST_OUT_OF_MEMORY;
    }
  }
  for (std::size_t i = 0; i < wire.models.size(); ++i) {
    const protocol::StatsModelEntry& m = wire.models[i];
    zq_endpoint_model_stats& entry = out->models[i];
    entry.values[0] = low_half(m.value4);
    entry.values[1] = high_half(m.value4);
    entry.values[2] = m.value12;
    entry.values[3] = low_half(m.value16);
    entry.input_size = low_half(m.input_size);
    entry.output_size = low_half(m.output_size);
    entry.handle = make_model_handle(m.model_id);
    if (entry.handle == nullptr) {
      return ZQ_HOST_OUT_OF_MEMORY;
    }
    out->num_models = static_cast<int32_t>(i + 1);
  }
  return ZQ_SUCCESS;
}

int convert(const Session& session, std::span<const uint8_t> bytes, zq_endpoint_dram_stats* out) {
  protocol::DramRecord wire;
  if (const int rc = decode_record(session, bytes, &wire, &out->endpoint); rc != ZQ_SUCCESS) {
    return rc;
  }
  std::copy(wire.values.begin(), wire.values.end(), out->values);
  return ZQ_SUCCESS;
}

// `*values` gets one converted value per reading.
int convert_readings(const std::vector<uint32_t>& readings, float (*conversion)(uint32_t),
                     float** values, int32_t* count) {
  if (readings.empty()) {
    return ZQ_SUCCESS;
  }
  *values = static_cast<float*>(std::calloc(readings.size(), sizeof(float)));
  if (*values == nullptr) {
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  for (std::size_t i = 0; i < readings.size(); ++i) {
    (*values)[i] = conversion(readings[i]);
  }
  *count = static_cast<int32_t>(readings.size());
  return ZQ_SUCCESS;
}

int convert(const Session& session, std::span<const uint8_t> bytes, zq_endpoint_hw_stats* out) {
  protocol::HwRecord wire;
  if (const int rc = decode_record(session, bytes, &wire, &out->endpoint); rc != ZQ_SUCCESS) {
    return rc;
  }
  std::copy(wire.values.begin(), wire.values.end(), out->values);
  if (const int rc =
          convert_readings(wire.first, client_lib::first_hw_reading, &out->first, &out->num_first);
      rc != ZQ_SUCCESS) {
    return rc;
  }
  return convert_readings(wire.second, client_lib::second_hw_reading, &out->second,
                          &out->num_second);
}

// What differs between the three statistics functions.
struct StatsCall {
  uint16_t type;
  // The DRAM and hardware functions answer 404 and 239 for failures to queue and to wait; the
  // statistics function passes the underlying status on.
  bool replace_failures;
  // Whether failures after the allocation set the caller's variable to null (else leave it).
  bool null_on_mismatch;
  const char* send_failed;
  const char* wait_failed;
  const char* mismatch;        // before the group's count
  const char* mismatch_count;  // between the group's count and the answer's
  const char* no_memory;
};

template <typename Public>
void release_all(Public* records, int count) {
  for (int i = 0; i < count; ++i) {
    release(&records[i]);
  }
  std::free(records);
}

// The default group of all endpoints, rebuilding the cache first when it is empty.
zq_endpoint* default_group(Session& session, zq_session* handle) {
  if (session.get_endpoint_count() == 0) {
    (void)session.init_endpoints(handle, get_session_registry().next_request_id());
  }
  return session.get_default_group(ZqEndpoint::kGroupAll);
}

template <typename Wire, typename Public>
int fetch_statistics(const StatsCall& call, zq_session* session, zq_endpoint* group, Public** stats,
                     int* count) noexcept {
  if (session == nullptr || stats == nullptr || count == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    auto found = registered_session(session);
    if (!found) {
      log_no_session(NoSession::kClient);
      if (call.null_on_mismatch) {
        *stats = nullptr;
      }
      return ZQ_SESSION_INVALID_HANDLE;
    }
    zq_endpoint* target = group != nullptr ? group : default_group(*found, session);
    if (target == nullptr) {
      return ZQ_INVALID_HOST_PTR;
    }
    // The group's count sizes the array: only as many records as a mask has endpoints.
    if (target->num_ep < 1 || target->num_ep > ZqEndpoint::kMaxEndpoints) {
      return ZQ_ENDPOINT_INVALID_PARAMS;
    }
    const int expected = target->num_ep;
    *count = expected;
    auto* array =
        static_cast<Public*>(std::calloc(static_cast<std::size_t>(expected), sizeof(Public)));
    if (array == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, call.no_memory);
      return ZQ_HOST_OUT_OF_MEMORY;
    }
    auto request = make_endpoint_request(call.type, target->ep_mask, max_answer_bytes<Wire>());
    bool queued = false;
    if (int rc = call_service(*found, request, protocol::kResponseWaitMs, &queued);
        rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       queued ? call.wait_failed : call.send_failed);
      if (call.replace_failures) {
        rc = queued ? kStatsWaitFailed : kQueueFailed;
      }
      std::free(array);
      *stats = nullptr;
      return rc;
    }
    const auto bytes = answer_bytes(*request);
    const uint16_t answered = request->response_header()->u.list.ep_count;
    int rc =
        check_answer_records(bytes, answered, static_cast<uint64_t>(expected), Wire::kWireSize);
    if (rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, call.mismatch, expected,
                       call.mismatch_count, answered);
    }
    for (int i = 0; rc == ZQ_SUCCESS && i < expected; ++i) {
      const auto piece =
          bytes.subspan(static_cast<std::size_t>(i) * Wire::kWireSize, Wire::kWireSize);
      rc = convert(*found, piece, &array[i]);
      if (rc == ZQ_HOST_OUT_OF_MEMORY) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, call.no_memory);
      }
    }
    if (rc != ZQ_SUCCESS) {
      release_all(array, expected);
      if (call.null_on_mismatch) {
        *stats = nullptr;
      }
      return rc;
    }
    *stats = array;
    return ZQ_SUCCESS;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                     "endpoint statistics failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

constexpr StatsCall kStats{protocol::PROXY_REQ_EP_STATS,
                           false,
                           false,
                           "send get stats req failed",
                           "wait for stats failed",
                           "mismatch in ep value ep->num_ep = ",
                           ", resp->ep_count = ",
                           "failed to allocate memory for endpoint stats object"};
constexpr StatsCall kDramStats{protocol::PROXY_REQ_EP_DRAM_STATS,
                               true,
                               true,
                               "send req failed",
                               "waiting on req failed",
                               "mismatch in ep value ep->num_ep = ",
                               " resp->ep_count = ",
                               "failed to allocate memory for endpoint dram stats object"};
constexpr StatsCall kHwStats{protocol::kReqEpHwStats,
                             true,
                             true,
                             "couldnt send request",
                             "couldnt get stats",
                             "mismatch in ep value ep->num_ep = ",
                             " resp->ep_count= ",
                             "failed to allocate memory for endpoint hw stats object"};

}  // namespace

extern "C" {

ZQ_API int zq_endpoint_get_list(zq_session* session, zq_endpoint** list, int* count) noexcept {
  if (list == nullptr || count == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return with_session(session, NoSession::kSession, "endpoint list", [&](Session& found) {
    auto request = make_call_request(protocol::PROXY_REQ_EP_LIST, false,
                                     max_answer_bytes<protocol::EndpointRecord>());
    if (const int rc = ask(found, request); rc != ZQ_SUCCESS) {
      return rc;
    }
    const uint16_t answered = request->response_header()->u.list.ep_count;
    if (const int rc = found.set_endpoints(session, request->response_payload(), answered);
        rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "failed to init ep list");
      // An answer whose count and records disagree is refused as such; the empty list of a
      // service without endpoints fills nothing.
      const bool empty_list = answered == 0 && answer_bytes(*request).empty();
      return rc == ZQ_ENDPOINT_INVALID_PARAMS && !empty_list ? rc : kEndpointListFailed;
    }
    zq_endpoint* records = nullptr;
    int32_t cached = 0;
    found.endpoints().get_list(&records, &cached);
    if (records == nullptr) {
      *list = nullptr;
      *count = 0;
      return kEndpointListFailed;
    }
    *list = records;
    *count = answered;
    return static_cast<int>(ZQ_SUCCESS);
  });
}

ZQ_API int zq_endpoint_get_default_group(zq_session* session, int group_type,
                                         zq_endpoint** group) noexcept {
  if (group == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return with_session(session, NoSession::kSession, "endpoint group", [&](Session& found) {
    if (group_type < 0 || group_type > 2) {
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "invalid endpoint group type ",
                       group_type);
      return static_cast<int>(ZQ_ENDPOINT_GROUP_INVALID);
    }
    if (const int rc = found.init_endpoints(session, get_session_registry().next_request_id());
        rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "Couldnt cache endpoints");
      return rc;
    }
    zq_endpoint* chosen = found.get_default_group(group_type + 1);
    if (chosen == nullptr || chosen->num_ep == 0) {
      *group = nullptr;
      return static_cast<int>(ZQ_ENDPOINT_NOT_AVAILABLE);
    }
    *group = chosen;
    return static_cast<int>(ZQ_SUCCESS);
  });
}

ZQ_API int zq_endpoint_create_group(zq_session* session, zq_endpoint** members, int count,
                                    zq_endpoint** group) noexcept {
  if (session == nullptr || members == nullptr || group == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  if (count < 1) {
    return ZQ_INVALID_VALUE;
  }
  for (int i = 0; i < count; ++i) {
    if (members[i] == nullptr) {
      return ZQ_INVALID_HOST_PTR;
    }
  }
  // Deviation: the session is found before any member is read (the documented call looks up no
  // session), although a group needs nothing of it: after the close the members the session
  // handed out are freed, and a lost session answers 223 to every call.
  return with_session(session, NoSession::kSession, "endpoint group creation", [&](Session&) {
    auto* made = static_cast<zq_endpoint*>(std::calloc(1, sizeof(zq_endpoint)));
    auto* details = static_cast<zq_endpoint_info**>(
        std::calloc(static_cast<std::size_t>(count), sizeof(zq_endpoint_info*)));
    if (made == nullptr || details == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "failed to allocate memory for endpoint group object");
      std::free(made);
      std::free(details);
      return static_cast<int>(ZQ_HOST_OUT_OF_MEMORY);
    }
    for (int i = 0; i < count; ++i) {
      made->ep_mask |= members[i]->ep_mask;
      details[i] = members[i]->details != nullptr ? members[i]->details[0] : nullptr;
    }
    made->session = session;
    made->num_ep = count;
    made->ep_type = 4;
    made->details = details;
    *group = made;
    return static_cast<int>(ZQ_SUCCESS);
  });
}

ZQ_API int zq_endpoint_free_group(zq_endpoint* group) noexcept {
  if (group == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // Records of the other kinds belong to the session's endpoint cache.
  if (group->ep_type == 4) {
    std::free(group->details);
    std::free(group);
  }
  return ZQ_SUCCESS;
}

ZQ_API int zq_endpoint_check_status(zq_session* session, zq_endpoint* endpoint,
                                    int* status) noexcept {
  if (session == nullptr || endpoint == nullptr || status == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // The record is read only once its session is found: a closed session's records are freed.
  return with_session(session, NoSession::kSession, "endpoint status", [&](Session& found) {
    if (endpoint->ep_mask == 0) {
      return static_cast<int>(ZQ_INVALID_HOST_PTR);
    }
    auto request = make_endpoint_request(protocol::PROXY_REQ_EP_STATUS, endpoint->ep_mask, 0);
    if (const int rc = ask(found, request); rc != ZQ_SUCCESS) {
      return rc;
    }
    *status = client_lib::public_endpoint_status(request->response_header()->u.ep_status.ep_state);
    return static_cast<int>(ZQ_SUCCESS);
  });
}

ZQ_API int zq_get_endpoint_busyness(zq_session* session, zq_endpoint* endpoint,
                                    uint8_t* busy) noexcept {
  if (session == nullptr || endpoint == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // As zq_endpoint_check_status: the record is read once its session is found.
  return with_session(session, NoSession::kClient, "endpoint busyness", [&](Session& found) {
    if (endpoint->num_ep != 1) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kWarning,
                       "api is designed only for single endpoint");
      return static_cast<int>(ZQ_ENDPOINT_INVALID_PARAMS);
    }
    if (busy == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "not valid memory found to store busyness status");
      return static_cast<int>(ZQ_HOST_OUT_OF_MEMORY);
    }
    auto request = make_endpoint_request(protocol::PROXY_REQ_EP_BSY_STATS, endpoint->ep_mask,
                                         max_answer_bytes<protocol::BusyRecord>());
    bool queued = false;
    if (call_service(found, request, protocol::kResponseWaitMs, &queued) != ZQ_SUCCESS) {
      if (!queued) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                         "send to get ep busy status req failed");
        return kQueueFailed;
      }
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "wait for ep busy status request failed");
      return kStatsWaitFailed;
    }
    const auto bytes = answer_bytes(*request);
    if (bytes.empty()) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "No response payload has been received");
      return kNoAnswerPayload;
    }
    protocol::BusyRecord record;
    if (check_answer_records(bytes, request->response_header()->u.list.ep_count, 1,
                             protocol::BusyRecord::kWireSize) != ZQ_SUCCESS ||
        protocol::decode(bytes, &record) != ZQ_SUCCESS) {
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "the busyness answer does not hold one busy record");
      return static_cast<int>(ZQ_ENDPOINT_INVALID_PARAMS);
    }
    *busy = record.busy;
    return static_cast<int>(ZQ_SUCCESS);
  });
}

ZQ_API int zq_endpoint_get_statistics(zq_session* session, zq_endpoint* group,
                                      zq_endpoint_stats** stats, int* count) noexcept {
  return fetch_statistics<protocol::EndpointStatsRecord>(kStats, session, group, stats, count);
}

ZQ_API int zq_endpoint_get_dram_statistics(zq_session* session, zq_endpoint* group,
                                           zq_endpoint_dram_stats** stats, int* count) noexcept {
  return fetch_statistics<protocol::DramRecord>(kDramStats, session, group, stats, count);
}

ZQ_API int zq_endpoint_get_hw_statistics(zq_session* session, zq_endpoint* group,
                                         zq_endpoint_hw_stats** stats, int* count) noexcept {
  return fetch_statistics<protocol::HwRecord>(kHwStats, session, group, stats, count);
}

ZQ_API int zq_endpoint_free_statistics(zq_endpoint_stats* stats, int count) noexcept {
  if (stats == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  release_all(stats, count);
  return ZQ_SUCCESS;
}

ZQ_API int zq_endpoint_free_hw_statistics(zq_endpoint_hw_stats* stats, int count) noexcept {
  if (stats == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  release_all(stats, count);
  return ZQ_SUCCESS;
}

ZQ_API int zq_endpoint_free_dram_statistics(zq_endpoint_dram_stats* stats) noexcept {
  if (stats == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  std::free(stats);
  return ZQ_SUCCESS;
}

}  // extern "C"
