// Inference functions of the zq_ interface: submission (asynchronous, synchronous), the waits,
// the in-flight count and the release.
#include <oxa/zq_api.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_lib/inference/api_guard.h"
#include "client_lib/inference/completion.h"
#include "client_lib/inference/infer_submit.h"
#include "client_lib/inference/inference.h"
#include "client_lib/oxa_internal_api.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/shm/descriptor_passing.h"

namespace {

using vlt::zeu::client_lib::api_logger;
using vlt::zeu::client_lib::get_session_registry;
using vlt::zeu::client_lib::guarded_call;
using vlt::zeu::client_lib::log_no_session;
using vlt::zeu::client_lib::NoSession;
using vlt::zeu::client_lib::SessionPtr;
namespace inference = vlt::zeu::client_lib::inference;

// Bit 15 of the flag word picks token generation (infer_type 4) over prompt processing (2).
// kFlagActiveTokens is 0x7FFF and keeps the 15 bits below it as the active token count, so 0x8005
// gives type 4 with 5 tokens.
constexpr uint32_t kFlagTokenGen = 1U << 15;
constexpr uint32_t kFlagActiveTokens = kFlagTokenGen - 1;

// Looks the handle up in the process-wide session registry. An empty result covers both a pointer
// never registered and a session already closed. The no-session line is logged here, so callers
// only turn the empty result into ZQ_SESSION_INVALID_HANDLE.
SessionPtr find_session(zq_session* session) {
  auto found = get_session_registry().get_session(session);
  if (!found) {
    log_no_session(NoSession::kSession);
  }
  return found;
}

// The inputs' handles of a kind-2 inference are the library's to close once it is released: each
// named number once, whatever number of inputs named it.
void close_input_handles(const std::shared_ptr<std::vector<std::string>>& texts, int32_t n) {
  // Returns without closing anything when there are no texts, when n is zero or negative, or when
  // the vector holds no more than n entries. Otherwise only the first n texts are read, and a text
  // that does not parse as a descriptor is skipped.
  if (!texts || n <= 0 || static_cast<std::size_t>(n) >= texts->size()) {
    return;
  }
  // Each number enters this set as it is closed, so inputs naming 7, 7 and 9 close 7 and then 9. A
  // second close of 7 could hit a file the process opened under that number in between.
  std::set<int> closed;
  for (int32_t i = 0; i < n; ++i) {
    int fd = -1;
    if (!vlt::zeu::client_lib::parse_descriptor_text((*texts)[i].c_str(), &fd) ||
        !closed.insert(fd).second) {
      continue;
    }
    api_logger()->debug("closing the fd in zq_infer_free: ", fd);
    (void)::close(fd);
  }
}

// enable_stats is narrowed to uint8_t. Bits above 15 fall outside both masks and are dropped:
// 0x10000 gives prompt processing with 0 active tokens, and 0xFFFF gives token generation with
// 0x7FFF. Every other option field stays zero from the value-initialisation.
zq_infer_options options_from_flags(int enable_stats, uint32_t flags) {
  zq_infer_options options{};
  options.enable_stats = static_cast<uint8_t>(enable_stats);
  options.infer_type = (flags & kFlagTokenGen) != 0 ? 4 : 2;
  options.active_tokens = flags & kFlagActiveTokens;
  return options;
}

// The wait for one given request, as the synchronous calls make it.
int wait_for_request(zq_session* session, zq_infer_request** request, int timeout_ms) {
  // Used by the synchronous paths, which already hold the request, so no finished pointer is asked
  // for. A negative timeout_ms becomes a large unsigned value through the cast.
  auto found = find_session(session);
  if (!found) {
    return ZQ_SESSION_INVALID_HANDLE;
  }
  return inference::wait_for_infer_completion(*found, request, static_cast<uint32_t>(timeout_ms),
                                              nullptr);
}

// Submits through the public zq_infer_async_with_options, so submission runs under its own guard
// and its own argument checks, then waits on the request it handed out. After a failed wait
// *request stays set and the caller still has to free it, as the repeated-line test does after
// each refused call.
int sync_with_options(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                      zq_tensor_buffer* inputs, zq_tensor_buffer* outputs, int timeout_ms,
                      zq_infer_request** request, zq_infer_options* options) {
  const auto& logger = api_logger();
  if (const int rc =
          zq_infer_async_with_options(session, endpoint, model, inputs, outputs, request, options);
      rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError,
                     "zq_infer_sync_with_flags failed, failed to submit infer req");
    return rc;
  }
  logger->debug("zq_infer_wait_for_completion ++++");
  const int rc = wait_for_request(session, request, timeout_ms);
  logger->debug("zq_infer_wait_for_completion ---");
  if (rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call: every call fails so while a
    // chip is lost.
    OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError,
                     "zq_infer_sync_with_flags failed, wait on infer req failed");
    return rc;
  }
  logger->debug("wait on infer req success");
  return ZQ_SUCCESS;
}

}  // namespace

extern "C" {

// Checks nothing itself: null pointers, the session, the model handle, the options and the tensors
// are all judged inside submit_inference, and the tests expect ZQ_INVALID_HOST_PTR for each null
// argument.
ZQ_API int zq_infer_async_with_options(zq_session* session, zq_endpoint* endpoint,
                                       zq_model_t* model, zq_tensor_buffer* inputs,
                                       zq_tensor_buffer* outputs, zq_infer_request** request,
                                       zq_infer_options* options) noexcept {
  return guarded_call("zq_infer_async_with_options", [&] {
    return inference::submit_inference(session, endpoint, model, inputs, outputs, request, options);
  });
}

// The unnamed int is ignored. Value-initialised options mean infer_type 0, the plain inference
// that vision models take and LLM models refuse with ZQ_MODEL_INVALID_PARAMS.
ZQ_API int zq_infer_async(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                          zq_tensor_buffer* inputs, zq_tensor_buffer* outputs, int,
                          zq_infer_request** request) noexcept {
  const zq_infer_options plain{};
  return guarded_call("zq_infer_async", [&] {
    return inference::submit_inference(session, endpoint, model, inputs, outputs, request, &plain);
  });
}

// The flag word becomes options and goes through the options entry point, so both paths share one
// set of checks.
ZQ_API int zq_infer_async_with_flags(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                                     zq_tensor_buffer* inputs, zq_tensor_buffer* outputs,
                                     int enable_stats, zq_infer_request** request,
                                     uint32_t flags) noexcept {
  zq_infer_options options = options_from_flags(enable_stats, flags);
  return zq_infer_async_with_options(session, endpoint, model, inputs, outputs, request, &options);
}

// The pointer checks and then the session check run before anything is submitted. A null argument
// returns ZQ_INVALID_HOST_PTR and an unknown session ZQ_SESSION_INVALID_HANDLE. The second unnamed
// int is ignored.
ZQ_API int zq_infer_sync(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                         zq_tensor_buffer* inputs, zq_tensor_buffer* outputs, int timeout_ms, int,
                         zq_infer_request** request) noexcept {
  if (session == nullptr || endpoint == nullptr || model == nullptr || inputs == nullptr ||
      outputs == nullptr || request == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_infer_sync", [&] {
    const auto& logger = api_logger();
    if (!find_session(session)) {
      return static_cast<int>(ZQ_SESSION_INVALID_HANDLE);
    }
    // Submits with value-initialised options through zq_infer_async, passing 0 for its ignored
    // int.
    if (const int rc = zq_infer_async(session, endpoint, model, inputs, outputs, 0, request);
        rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "failed to submit infer req");
      return rc;
    }
    // A failed wait still leaves *request naming a live inference, which the caller must release
    // with zq_infer_free.
    if (const int rc = wait_for_request(session, request, timeout_ms); rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call (as sync_with_options's).
      OXA_LOG_REPEATED(*logger, vlt::zeu::logger::kError, "wait on infer req failed");
      return rc;
    }
    logger->debug("wait on infer req success");
    return static_cast<int>(ZQ_SUCCESS);
  });
}

// The same submit-then-wait sequence as zq_infer_sync, but with the caller's options. It has no
// up-front pointer or session checks; submit_inference makes those instead.
ZQ_API int zq_infer_sync_with_options(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                                      zq_tensor_buffer* inputs, zq_tensor_buffer* outputs,
                                      int timeout_ms, zq_infer_request** request,
                                      zq_infer_options* options) noexcept {
  return guarded_call("zq_infer_sync_with_options", [&] {
    return sync_with_options(session, endpoint, model, inputs, outputs, timeout_ms, request,
                             options);
  });
}

// Bit 15 and the low 15 bits of the flag word become infer_type and active_tokens, as in
// zq_infer_async_with_flags.
ZQ_API int zq_infer_sync_with_flags(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                                    zq_tensor_buffer* inputs, zq_tensor_buffer* outputs,
                                    int timeout_ms, int enable_stats, zq_infer_request** request,
                                    uint32_t flags) noexcept {
  zq_infer_options options = options_from_flags(enable_stats, flags);
  return zq_infer_sync_with_options(session, endpoint, model, inputs, outputs, timeout_ms, request,
                                    &options);
}

// The unnamed uint32_t is ignored. request may be null, which means waiting for the session's next
// finished inference. finished may be null when a given request is waited for. Only the session is
// checked here; the rest is left to wait_for_infer_completion.
ZQ_API int zq_infer_wait_for_completion(zq_session* session, zq_infer_request** request, uint32_t,
                                        int timeout_ms, zq_infer_request** finished) noexcept {
  if (session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_infer_wait_for_completion", [&] {
    const auto& logger = api_logger();
    logger->debug("zq_infer_wait_for_completion ++++");
    auto found = find_session(session);
    if (!found) {
      return static_cast<int>(ZQ_SESSION_INVALID_HANDLE);
    }
    const int rc = inference::wait_for_infer_completion(
        *found, request, static_cast<uint32_t>(timeout_ms), finished);
    logger->debug("zq_infer_wait_for_completion ---");
    return rc;
  });
}

// count is passed on unchecked. The tests show finished_count holding how many entries were
// appended to finished, including those appended before a null element ended the call.
ZQ_API int zq_infer_wait_for_all_completion(zq_session* session, zq_infer_request** requests,
                                            int count, int timeout_ms, zq_infer_request** finished,
                                            int* finished_count) noexcept {
  if (session == nullptr || requests == nullptr || finished == nullptr ||
      finished_count == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_infer_wait_for_all_completion", [&] {
    auto found = find_session(session);
    if (!found) {
      return static_cast<int>(ZQ_SESSION_INVALID_HANDLE);
    }
    return inference::wait_for_all_infer_completion(
        *found, requests, count, static_cast<uint32_t>(timeout_ms), finished, finished_count);
  });
}

// The count covers every inference submitted on this session and not yet released with
// zq_infer_free, finished or not, as the in-flight test checks.
ZQ_API int zq_infer_get_inflight_count(zq_session* session, int* count) noexcept {
  if (session == nullptr || count == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_infer_get_inflight_count", [&] {
    auto found = find_session(session);
    if (!found) {
      return static_cast<int>(ZQ_SESSION_INVALID_HANDLE);
    }
    *count = inference::get_inflight_count(*found);
    return static_cast<int>(ZQ_SUCCESS);
  });
}

// Answered from the library's record rather than from the caller's struct. A pointer never handed
// out also has no record and gets ZQ_INVALID_HOST_PTR.
ZQ_API int zq_infer_get_req_id(zq_infer_request* request, uint64_t* request_id) noexcept {
  if (request == nullptr || request_id == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_infer_get_req_id", [&] {
    // A released inference has no record any more.
    const auto live = inference::Inference::find(request);
    if (!live) {
      return static_cast<int>(ZQ_INVALID_HOST_PTR);
    }
    *request_id = live->id();
    return static_cast<int>(ZQ_SUCCESS);
  });
}

// Reads the byte count the record keeps for the answer. It is 0 until a wait has taken the answer,
// then the payload's length, and 0 for an answer refused with 561, as the payload test expects.
ZQ_API int oxa_infer_get_response_size(zq_infer_request* request, uint64_t* size) noexcept {
  if (request == nullptr || size == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("oxa_infer_get_response_size", [&] {
    const auto live = inference::Inference::find(request);
    if (!live) {
      return static_cast<int>(ZQ_INVALID_HOST_PTR);
    }
    *size = live->record().response_bytes.load();
    return static_cast<int>(ZQ_SUCCESS);
  });
}

// Always returns -1, whatever requests exist.
ZQ_API int64_t zq_get_req_id(void) noexcept { return -1; }

// Only an inference found in the live table and made in this process is released. Any other
// pointer, including a second free of the same one, returns ZQ_SESSION_INVALID_HANDLE without
// being touched.
ZQ_API int zq_infer_free(zq_infer_request* request) noexcept {
  if (request == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return guarded_call("zq_infer_free", [&] {
    // A pointer released before is not read at all.
    const auto live = inference::Inference::find(request);
    if (!live) {
      log_no_session(NoSession::kSession);
      return static_cast<int>(ZQ_SESSION_INVALID_HANDLE);
    }
    if (!live->made_here()) {
      // An inference of the parent, in a forked child: its lock and its session belong to
      // threads that did not follow, so nothing of it is touched (nor freed).
      log_no_session(NoSession::kMadeBeforeAFork);
      return static_cast<int>(ZQ_SESSION_INVALID_HANDLE);
    }
    // Taken before the release. The inference is released whether or not its session is still
    // registered; only the returned status differs.
    const bool registered = static_cast<bool>(find_session(request->session));
    // Closed once released: a request still waiting to be written is then dropped, never sent
    // with numbers that may already name other files.
    const auto handle_texts = live->record().handle_texts;
    const int32_t handle_inputs = live->record().handle_inputs;
    live->drop_results();
    // Also when the session is gone (223): the inference is released all the same, so that
    // neither its memory nor the caller's buffers stay with the library.
    if (const auto owner = live->owner()) {
      (void)inference::release_inference(*owner, live);
    } else {
      live->mark_released();
    }
    close_input_handles(handle_texts, handle_inputs);
    // A closed session yields ZQ_SESSION_INVALID_HANDLE even though the inference and its input
    // handles were released, as AnInferenceOutlivesItsClosedSession checks.
    return static_cast<int>(registered ? ZQ_SUCCESS : ZQ_SESSION_INVALID_HANDLE);
  });
}

}  // extern "C"
