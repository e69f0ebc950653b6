#include "client_lib/inference/completion.h"

#include <oxa/zq_status.h>

#include <algorithm>
#include <array>
#include <new>
#include <thread>

#include "client_lib/inference/infer_stats.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib::inference {
namespace {

using Completion = Inference::Completion;

// One pause of the polling waits.
constexpr std::chrono::microseconds kPollPause{100};

const logger::LoggerPtr& session_logger() {
  static const auto logger = logger::get_logger("Session");
  return logger;
}

void store(zq_infer_request** result, zq_infer_request* request) {
  if (result != nullptr) {
    *result = request;
  }
}

bool is_llm_type(uint16_t type) {
  return type >= protocol::PROXY_REQ_LLM_TOKEN_GEN &&
         type <= protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING;
}

// The inference behind `request` when it is in flight in this session.
// Why a request is not in flight on a session.
enum class NotInFlight {
  kNull,       // no request at all
  kUnknown,    // no live inference of the library: never handed out, or released
  kElsewhere,  // a live inference, but not one of this session's in flight
};

InferencePtr in_flight(Session& session, const zq_infer_request* request,
                       NotInFlight* why = nullptr) {
  NotInFlight reason = NotInFlight::kNull;
  InferencePtr found;
  if (request != nullptr) {
    reason = NotInFlight::kUnknown;
    if (auto inference = Inference::find(request)) {
      reason = NotInFlight::kElsewhere;
      auto registered = session.inflight().get(inference->key());
      if (registered && *registered == inference) {
        found = std::move(inference);
      }
    }
  }
  if (why != nullptr) {
    *why = reason;
  }
  return found;
}

// Takes a completion that has come and lets go of its wire request.
int take_completion(Session& session, Inference& inference, Completion how) {
  const int status = inference.take(
      how, [&session](Inference& taken) { return fill_infer_result(session, taken); });
  session.forget_request(inference.wire_request(), false);
  return status;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

}  // namespace

int add_inference(Session& session, const InferencePtr& inference) {
  session.inflight().set(inference->key(), inference);
  return ZQ_SUCCESS;
}

int32_t get_inflight_count(Session& session) {
  return static_cast<int32_t>(session.inflight().size());
}

int fill_infer_result(Session& session, Inference& inference) {
  const auto& logger = session_logger();
  const RequestPtr& wire = inference.wire_request();
  const auto header = wire->response_header();
  // The service names the endpoint in the statistics block; a header that names one exactly is
  // taken meanwhile. Neither replaces the caller's endpoint with anything outside the cache.
  if (zq_endpoint* named = session.find_endpoint(header->u.infer.ep_id)) {
    inference.set_endpoint(named);
  }
  inference.record().response_bytes.store(header->payload_size);
  if (header->status != ZQ_SUCCESS) {
    inference.set_state(4);
    // Deviation: through the repeated-line rule, not once per call: every call meets this while
    // a chip is lost.
    OXA_LOG_REPEATED(*logger, logger::kError, "infer error from proxy");
    return header->status;
  }
  const auto payload = wire->response_payload();
  const auto pieces = payload ? payload->get_buffers() : nullptr;
  if (inference.model_kind() == 3) {
    logger->debug("filling llm infer info for llm infer");
    inference.set_llm_result(std::unique_ptr<int32_t>(
        new (std::nothrow) int32_t(static_cast<int32_t>(header->u.infer.llm_v2_value))));
  } else {
    inference.clear_llm_result();
  }
  if (!pieces || pieces->empty()) {
    inference.set_state(4);
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "infer error no payload");
    return ZQ_ENDPOINT_INVALID_PARAMS;
  }
  // The outputs and the statistics block arrive in the caller's buffers and the block: a plain
  // inference answers exactly what it registered; an LLM inference may answer less (outputs the
  // device does not send), and its block is then the last bytes that arrived.
  const auto& registered = inference.record().response;
  const uint64_t received = header->payload_size;
  const uint64_t expected = registered ? registered->total_size() : 0;
  const bool fits = is_llm_type(inference.record().request_type)
                        ? received >= kStatsBlockSize && received <= expected
                        : received == expected && expected >= kStatsBlockSize;
  std::array<uint8_t, kStatsBlockSize> block{};
  if (!fits || !registered->copy_out(received - kStatsBlockSize, block)) {
    inference.set_state(4);
    OXA_LOG_REPEATED(*logger, logger::kError, "infer error: response payload of", received,
                     "bytes where", expected, "were registered");
    return ZQ_ENDPOINT_INVALID_PARAMS;
  }
  std::unique_ptr<zq_infer_stats> stats(new (std::nothrow) zq_infer_stats{});
  if (!stats) {
    inference.set_state(4);
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "failed to allocate stats memory");
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  logger->debug("filling infer stats");
  copy_infer_stats(block,
                   is_llm_type(inference.record().request_type) ? TransferUnit::kMilliseconds
                                                                : TransferUnit::kMicroseconds,
                   stats.get());
  inference.set_stats(std::move(stats));
  if (zq_endpoint* ran_on = session.endpoints().record_at(stats_endpoint_index(block))) {
    inference.set_endpoint(ran_on);
  }
  inference.set_state(2);
  return ZQ_SUCCESS;
}

int wait_for_infer_completion(Session& session, zq_infer_request** request, uint32_t timeout_ms,
                              zq_infer_request** finished) {
  session_logger()->trace("in wait_for_infer_completion");
  if (request != nullptr) {
    return wait_on_single_infer(session, request, finished);
  }
  if (session.inflight().size() != 0) {
    return wait_on_internal_infer_list(session, timeout_ms, finished);
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_LOG_REPEATED(*session_logger(), logger::kWarning, "No pending infers for the session");
  return ZQ_INFER_REQUEST_INVALID_HANDLE;
}

int wait_on_single_infer(Session& session, zq_infer_request** request,
                         zq_infer_request** finished) {
  const auto& logger = session_logger();
  logger->trace("in wait_on_single_infer");
  zq_infer_request* const given = *request;
  NotInFlight why = NotInFlight::kNull;
  const InferencePtr inference = in_flight(session, given, &why);
  if (!inference) {
    // A pointer without a live inference has no request record behind it.
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError,
                     why == NotInFlight::kUnknown ? "invalid handle" : "invalid infer obj passed");
    store(finished, nullptr);
    return ZQ_INFER_REQUEST_INVALID_HANDLE;
  }
  int status = ZQ_SUCCESS;
  if (inference->taken(&status)) {
    store(finished, given);
    logger->debug("infer already completed, returning status");
    return status;
  }
  const Completion how = inference->poll(concurrent::scaled_wait(kSingleInferWait));
  if (how == Completion::kPending) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "infer timeout");
    return ZQ_REQUEST_TIMEDOUT;
  }
  if (how == Completion::kNoResponse) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "Error in receiving the response");
  }
  status = take_completion(session, *inference, how);
  store(finished, given);
  logger->debug("returning status");
  return status;
}

int wait_on_internal_infer_list(Session& session, uint32_t timeout_ms,
                                zq_infer_request** finished) {
  const auto& logger = session_logger();
  logger->trace("in wait_on_internal_infer_list");
  const auto start = std::chrono::steady_clock::now();
  if (session.is_disconnected()) {
    store(finished, nullptr);
    return ZQ_SESSION_INVALID_HANDLE;
  }
  while (true) {
    {
      const std::vector<InferencePtr> snapshot = session.inflight().values();
      if (snapshot.empty()) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*logger, logger::kWarning, "No pending infers for the session");
        return ZQ_INFER_REQUEST_INVALID_HANDLE;
      }
      for (const InferencePtr& inference : snapshot) {
        int status = ZQ_SUCCESS;
        if (inference->taken(&status)) {
          // Taken by another waiter meanwhile: one that ended for the lost connection answers as
          // below, whichever waiter took it first.
          if (status == kInferNoResponse && session.is_disconnected()) {
            // Deviation: through the repeated-line rule, not once per call.
            OXA_LOG_REPEATED(*logger, logger::kWarning, "session closed");
            store(finished, nullptr);
            return ZQ_SESSION_INVALID_HANDLE;
          }
          logger->debug("already completed infer received.");
          store(finished, inference->request());
          return status;
        }
        const Completion how = inference->poll(std::chrono::nanoseconds(0));
        if (how == Completion::kPending) {
          continue;
        }
        if (how == Completion::kNoResponse && session.is_disconnected()) {
          // Deviation: through the repeated-line rule, not once per call.
          OXA_LOG_REPEATED(*logger, logger::kWarning, "session closed");
          store(finished, nullptr);
          return ZQ_SESSION_INVALID_HANDLE;
        }
        status = take_completion(session, *inference, how);
        store(finished, inference->request());
        return status;
      }
    }
    if (elapsed_ms(start) >= timeout_ms) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger, logger::kError, "Waitfor_infer timeout");
      store(finished, nullptr);
      return ZQ_REQUEST_TIMEDOUT;
    }
    std::this_thread::sleep_for(kPollPause);
    if (session.is_disconnected()) {
      store(finished, nullptr);
      return ZQ_SESSION_INVALID_HANDLE;
    }
  }
}

int wait_for_all_infer_completion(Session& session, zq_infer_request** requests, int count,
                                  uint32_t timeout_ms, zq_infer_request** finished,
                                  int* finished_count) {
  const auto& logger = session_logger();
  logger->trace("in wait_for_all_infer_completion");
  const auto start = std::chrono::steady_clock::now();
  *finished_count = 0;
  const auto is_finished = [&](const zq_infer_request* request) {
    return std::find(finished, finished + *finished_count, request) != finished + *finished_count;
  };
  const auto append = [&](zq_infer_request* request) { finished[(*finished_count)++] = request; };

  for (int i = 0; i < count; ++i) {
    zq_infer_request* const request = requests[i];
    if (request == nullptr || is_finished(request)) {
      continue;
    }
    if (const auto inference = in_flight(session, request);
        inference && inference->taken(nullptr)) {
      append(request);
    }
  }
  while (*finished_count < count) {
    for (int i = 0; i < count; ++i) {
      zq_infer_request* const request = requests[i];
      if (request != nullptr && is_finished(request)) {
        continue;
      }
      if (request == nullptr) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*logger, logger::kError, "null infer sent..");
        return ZQ_INFER_REQUEST_INVALID_HANDLE;
      }
      NotInFlight why = NotInFlight::kNull;
      const InferencePtr inference = in_flight(session, request, &why);
      if (!inference) {
        if (why == NotInFlight::kUnknown) {
          // Deviation: through the repeated-line rule, not once per call.
          OXA_LOG_REPEATED(*logger, logger::kWarning, "invalid req handle");
        } else {
          // Deviation: through the repeated-line rule, not once per call.
          OXA_LOG_REPEATED(*logger, logger::kError, "invalid infer sent..");
        }
        return ZQ_INFER_REQUEST_INVALID_HANDLE;
      }
      if (inference->taken(nullptr)) {
        logger->debug("infer already completed.");
        append(request);
        continue;
      }
      const Completion how = inference->poll(std::chrono::nanoseconds(0));
      if (how == Completion::kPending) {
        logger->debug("didnt receive infer resp, moving to next resp");
        continue;
      }
      if (how == Completion::kNoResponse && session.is_disconnected()) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*logger, logger::kWarning, "session closed");
        return ZQ_SESSION_INVALID_HANDLE;
      }
      // Its status stays with the request (state, statistics) for the caller to read.
      (void)take_completion(session, *inference, how);
      append(request);
    }
    if (elapsed_ms(start) >= timeout_ms) {
      return ZQ_REQUEST_TIMEDOUT;
    }
    if (*finished_count < count) {
      std::this_thread::sleep_for(kPollPause);
    }
  }
  return *finished_count == count ? ZQ_SUCCESS : ZQ_REQUEST_TIMEDOUT;
}

int release_inference(Session& session, const InferencePtr& inference) {
  if (!inference->mark_released()) {
    return ZQ_SUCCESS;
  }
  if (const RequestPtr& wire = inference->wire_request()) {
    // Unless its response has been read, the transport may still be filling the caller's
    // buffers: it stops before this returns.
    const bool responded = inference->poll(std::chrono::nanoseconds(0)) == Completion::kResponse;
    session.forget_request(wire, !responded);
  }
  session.inflight().with_lock([&](auto& map) {
    if (auto it = map.find(inference->key()); it != map.end() && it->second == inference) {
      map.erase(it);
    }
  });
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib::inference
