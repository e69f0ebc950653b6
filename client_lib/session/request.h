// One client request: its header and payload, where its response payload goes, and a one-shot
// completion that tells a waiter either "the response arrived" or "no response will come" (the
// connection was lost or the request could not be sent). Thread-safe: the caller's thread builds
// and waits, the loop thread completes, a clean-up task may fail it; whichever completes first
// wins and the completion never changes afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/transporter/i_oxa_payload.h"
#include "common/base/mutex.h"

namespace vlt::zeu::client_lib {

class Request {
 public:
  // `max_response_payload`: the most payload bytes a response may carry when no response
  // payload is registered (a version list, an endpoint list, a bulk read's requested size).
  // A larger response breaks the connection. Registered buffers bound it by their own sizes.
  Request(uint64_t id, std::shared_ptr<protocol::proxy_req> header,
          std::shared_ptr<IOxaPayload> payload, uint64_t max_response_payload = 0);

  // A request of `type` with a fresh header (id, type, payload size; per-type fields zero).
  static std::shared_ptr<Request> make(uint64_t id, uint16_t type,
                                       std::shared_ptr<IOxaPayload> payload, uint64_t payload_size,
                                       uint64_t max_response_payload = 0);

  [[nodiscard]] uint64_t id() const { return id_; }
  // The key of the session's maps: the low 32 bits of the id.
  [[nodiscard]] uint32_t key() const { return static_cast<uint32_t>(id_); }
  [[nodiscard]] const std::shared_ptr<protocol::proxy_req>& request_header() const {
    return header_;
  }
  [[nodiscard]] const std::shared_ptr<IOxaPayload>& request_payload() const { return payload_; }
  [[nodiscard]] uint64_t max_response_payload() const { return max_response_payload_; }
  // When the request was made (its round trip is measured from here).
  [[nodiscard]] std::chrono::steady_clock::time_point made_at() const { return made_at_; }

  // Registers the caller's buffers for the response payload; call before sending. The buffers
  // must stay valid until the request completed or the session forgot it.
  void set_response_payload(std::shared_ptr<IOxaPayload> payload);
  // Before completion: the registered payload (or empty). After a response: the payload it
  // brought (the registered one, a vector payload, or empty for none).
  [[nodiscard]] std::shared_ptr<IOxaPayload> response_payload() const;
  // The most payload bytes a response may carry: the registered buffers' total, or the
  // request's bound when none are registered. Before completion.
  [[nodiscard]] uint64_t response_capacity() const;
  // Set once the response arrived; read it only after a completion of true.
  [[nodiscard]] std::shared_ptr<protocol::proxy_resp> response_header() const;

  // Completes with the response (true). False when the request was already completed.
  bool complete(std::shared_ptr<protocol::proxy_resp> header, std::shared_ptr<IOxaPayload> payload);
  // Completes without a response (false). False when the request was already completed.
  bool fail();

  [[nodiscard]] bool is_completed() const { return completed_.load(); }
  // True once the completion is visible to waiters (the response fields are then set).
  [[nodiscard]] bool is_ready() const;
  // Waits up to `timeout`: empty on time-out, else true (response) or false (no response).
  // Watches first where the watching policy lets the thread (common/concurrent/watch.h).
  [[nodiscard]] std::optional<bool> wait_for(std::chrono::nanoseconds timeout) const;
  // How many threads are in wait_for now (for callers that must act once a wait has begun).
  [[nodiscard]] int waiters() const { return waiters_.load(); }
  // How many of them sleep now, rather than watch.
  [[nodiscard]] int sleepers() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return sleepers_;
  }

 private:
  const uint64_t id_;
  const std::shared_ptr<protocol::proxy_req> header_;
  const std::shared_ptr<IOxaPayload> payload_;
  const uint64_t max_response_payload_;
  const std::chrono::steady_clock::time_point made_at_ = std::chrono::steady_clock::now();
  // Written before sending or by the one completer before it sets the promise; read by the
  // loop thread before completion and by waiters after it.
  std::shared_ptr<protocol::proxy_resp> response_header_;
  std::shared_ptr<IOxaPayload> response_payload_;
  // The registered buffers' total, taken once as they are registered: the loop thread asks for it
  // with every response, and each look at a payload's pieces builds a new list of them.
  uint64_t registered_capacity_ = 0;
  std::atomic<bool> completed_{false};
  mutable std::atomic<int> waiters_{0};
  // The one-shot completion. `ready_` is set last, once the outcome and the response fields
  // are in place; waiters that sleep are woken, a waiter watching `ready_` needs no wake-up.
  mutable Mutex mutex_;
  mutable CondVar done_{&mutex_};
  bool outcome_ GUARDED_BY(mutex_) = false;
  mutable int sleepers_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> ready_{false};
  void finish(bool outcome);
};

using RequestPtr = std::shared_ptr<Request>;

}  // namespace vlt::zeu::client_lib
