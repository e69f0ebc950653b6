// The session's side of inferences: registration in its in-flight map, completion of an
// inference from its response (status, statistics, endpoint), the three waits and the release.
// Caller threads; the response itself arrives on the loop thread and only completes the wire
// request. No wait holds a map lock while it waits or pauses. All lines go to the "Session"
// logger.
#pragma once

#include <oxa/zq_api.h>

#include <chrono>
#include <cstdint>

#include "client_lib/inference/inference.h"
#include "client_lib/session/session.h"

namespace vlt::zeu::client_lib::inference {

// A wait for one given inference waits this long whatever the caller's time-out (scaled in
// tests).
inline constexpr std::chrono::seconds kSingleInferWait{100};

// Registers `inference` under its key. 0.
int add_inference(Session& session, const InferencePtr& inference);
// Inferences registered and not yet released, finished ones included.
[[nodiscard]] int32_t get_inflight_count(Session& session);

// Completes `inference` from its response; runs under the inference's lock (Inference::take).
// 0, the response's status, 231 when the payload is missing or not the size the request
// registered, 400 without memory for the statistics record. Sets state 2 or 4.
int fill_infer_result(Session& session, Inference& inference);

// `request` given: wait_on_single_infer. Otherwise the next finished inference of the session up
// to `timeout_ms`, or 251 when nothing is in flight. `finished` may be null.
int wait_for_infer_completion(Session& session, zq_infer_request** request, uint32_t timeout_ms,
                              zq_infer_request** finished);
// Waits for the given inference up to kSingleInferWait: its status once completed (kept for every
// later wait), 402 when no completion came (it stays waitable), 561 when it completed without a
// response, 251 for a request that is not in flight in this session.
int wait_on_single_infer(Session& session, zq_infer_request** request, zq_infer_request** finished);
// Polls the in-flight inferences (about every 100 us) until one has completed: its status, 402
// after `timeout_ms`, 251 when none is in flight, 223 once the connection is lost.
int wait_on_internal_infer_list(Session& session, uint32_t timeout_ms, zq_infer_request** finished);
// Polls until all `count` requests have completed, appending each to `finished` once: 0, 402
// after `timeout_ms`, 251 for a null or foreign request, 223 once the connection is lost.
int wait_for_all_infer_completion(Session& session, zq_infer_request** requests, int count,
                                  uint32_t timeout_ms, zq_infer_request** finished,
                                  int* finished_count);

// Forgets the inference: its wire request (the transport stops filling the caller's buffers) and
// its in-flight entry, which drops the session's reference. 0, also when released already.
int release_inference(Session& session, const InferencePtr& inference);

}  // namespace vlt::zeu::client_lib::inference
