// One inference of the C interface: the public zq_infer_request handed to the caller, the
// library's record behind it (request id and type, the response payload over the caller's output
// buffers with the statistics block), the wire request, and what its
// completion left (status, statistics, LLM result). Thread-safe: caller threads submit, wait and
// release; the completion is taken once, under the inference's lock, by whichever wait sees it
// first, and its status is kept for every later wait. The caller's pointer stays valid until
// zq_infer_free releases it, also when its session has gone meanwhile; public pointers are
// resolved through find(), so a released inference is never read through a stale pointer.
#pragma once

#include <oxa/zq_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/inference/tensor_payload.h"
#include "client_lib/session/request.h"
#include "common/base/mutex.h"

// The library's record of an inference (opaque to callers). Written by the submission before the
// inference is shared, then only read.
struct zq_infer_request_record {
  // Kind 2: the handle texts, inputs then outputs (the payload's list shares them), and the
  // number of inputs; zq_infer_free closes the handles the inputs' texts name.
  std::shared_ptr<std::vector<std::string>> handle_texts;
  int32_t handle_inputs = 0;
  uint64_t request_id = 0;
  uint16_t request_type = 0;
  // The registered response payload: the outputs travelling in the response (kind 0 only), then
  // the 152-byte statistics block the payload owns.
  std::shared_ptr<vlt::zeu::client_lib::inference::TensorPayload> response;
  // The payload bytes its answer carried, set when a wait takes the answer (0 until then). An LLM
  // answer may carry fewer than were registered: a caller that reads the outputs learns here
  // which of their bytes the answer filled.
  std::atomic<uint64_t> response_bytes{0};
};

namespace vlt::zeu::client_lib {
class Session;
}  // namespace vlt::zeu::client_lib

namespace vlt::zeu::client_lib::inference {

// Returned by a wait for an inference that completed without a response: the connection was
// lost, or the request could not be written.
inline constexpr int kInferNoResponse = 561;

class Inference {
 public:
  // What the caller submitted; kept in the public record as given.
  struct Target {
    zq_session* session = nullptr;
    zq_endpoint* endpoint = nullptr;
    zq_model_t* model = nullptr;
    zq_tensor_buffer* inputs = nullptr;
    zq_tensor_buffer* outputs = nullptr;
    std::weak_ptr<Session> owner;  // the session it is registered in
    // The session's endpoint cache: the record the request's endpoint field points to stays
    // valid until the request is released, also when its session has gone meanwhile.
    std::shared_ptr<ZqEndpoint> endpoints;
  };
  enum class Completion { kPending, kResponse, kNoResponse };

  // A new inference in state 0, kept (and answered by find()) until it is released.
  // `model_kind`: the model record's kind at submission (3 asks for the LLM result).
  static std::shared_ptr<Inference> create(const Target& target, uint32_t model_kind);
  // The live inference behind `request`: empty for null, for a released inference and for any
  // pointer this library did not hand out.
  static std::shared_ptr<Inference> find(const zq_infer_request* request);

  Inference(const Target& target, uint32_t model_kind);
  Inference(const Inference&) = delete;
  Inference& operator=(const Inference&) = delete;

  [[nodiscard]] zq_infer_request* request() { return &request_; }
  [[nodiscard]] zq_infer_request_record& record() { return record_; }
  [[nodiscard]] const zq_infer_request_record& record() const { return record_; }
  [[nodiscard]] uint64_t id() const { return record_.request_id; }
  [[nodiscard]] uint32_t key() const { return static_cast<uint32_t>(record_.request_id); }
  [[nodiscard]] uint32_t model_kind() const { return model_kind_; }
  // The session object it was registered in, while that object exists (also once unregistered);
  // empty in a child forked since: the parent's session objects are not for it to touch.
  [[nodiscard]] std::shared_ptr<Session> owner() const;
  // False in a child forked after the inference was made (process_fork.h): the child touches
  // neither its lock nor its session, and cannot release it.
  [[nodiscard]] bool made_here() const;

  // Set once by the submission, before the inference is shared.
  void set_wire_request(RequestPtr request) { wire_ = std::move(request); }
  [[nodiscard]] const RequestPtr& wire_request() const { return wire_; }

  // The wire request's completion now, or after waiting up to `wait` for it.
  [[nodiscard]] Completion poll(std::chrono::nanoseconds wait) const;

  // True once a wait took the completion; `*status` then receives the status kept from it.
  [[nodiscard]] bool taken(int* status);
  // Takes the completion once, under the lock: with a response by running `fill` (which writes
  // the results through the setters below and returns the status), without one by setting state
  // 4 and status 561. An inference taken earlier keeps its status; a released one is not filled
  // and answers ZQ_INFER_REQUEST_INVALID_HANDLE. Returns the status kept.
  int take(Completion how, const std::function<int(Inference&)>& fill);

  // For `fill` only: take() holds the lock while it runs.
  void set_state(int32_t state) { request_.state = state; }
  void set_endpoint(zq_endpoint* endpoint) { request_.endpoint = endpoint; }
  // Takes ownership; null keeps the request's field unchanged.
  void set_stats(std::unique_ptr<zq_infer_stats> stats) NO_THREAD_SAFETY_ANALYSIS;
  void set_llm_result(std::unique_ptr<int32_t> result) NO_THREAD_SAFETY_ANALYSIS;
  void clear_llm_result() NO_THREAD_SAFETY_ANALYSIS;

  // Frees the statistics record and the LLM result and clears their fields (the release).
  void drop_results();
  // Marks the inference released and drops the library's hold on it (find() no longer answers).
  // False when it already was.
  bool mark_released();

 private:
  const uint32_t model_kind_;
  const uint64_t generation_;  // the process that made it (process_fork.h)
  const std::weak_ptr<Session> owner_;
  const std::shared_ptr<ZqEndpoint> endpoints_;
  zq_infer_request request_{};
  zq_infer_request_record record_;
  RequestPtr wire_;
  Mutex mutex_;
  bool taken_ GUARDED_BY(mutex_) = false;
  bool released_ GUARDED_BY(mutex_) = false;
  int status_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<zq_infer_stats> stats_ GUARDED_BY(mutex_);
  std::unique_ptr<int32_t> llm_result_ GUARDED_BY(mutex_);
};

using InferencePtr = std::shared_ptr<Inference>;

}  // namespace vlt::zeu::client_lib::inference
