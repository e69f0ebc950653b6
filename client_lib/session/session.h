// One connection of the client library to the service: its transceiver, the FIFO of requests
// waiting to be written with the sender task that hands them to the transceiver, and the map of
// requests waiting for their responses. A request goes to the transceiver from the caller's own
// thread when nothing is queued before it and the connection is free; otherwise through the FIFO.
// Thread-safe: caller threads send, wait and close; the loop thread delivers responses and the news
// of a lost connection (and never waits here); the clean-up task tears the session down and fails
// every request still waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/model/model_node.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/request.h"
#include "client_lib/transporter/i_oxa_payload.h"
#include "client_lib/transporter/i_transceiver.h"
#include "common/base/mutex.h"
#include "common/concurrent/map.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

namespace inference {
class Inference;
}  // namespace inference

// How long zq_session_close waits for the clean-up. Not scaled: a close is always expected to
// finish, so a test that shortens the library's time-outs never shortens it.
inline constexpr std::chrono::seconds kSessionCloseWait{10};

class Session;

// A session's clean-up as a close waits for it. Its handle keeps it once the session is
// unregistered, so that closing a lost session waits for it as closing a live one does: nothing of
// the session outlives the caller's close.
struct SessionCleanup {
  std::shared_future<bool> closed;  // ready once the clean-up has run; empty: nothing to wait for
  std::shared_ptr<concurrent::Task<std::shared_ptr<Session>>> task;  // its thread, when it has one

  // Waits up to kSessionCloseWait for the clean-up, then for its thread to end. False when the
  // clean-up did not finish in time (its thread is left to the task).
  bool wait() const;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using SenderTask = concurrent::Task<std::shared_ptr<Session>>;
  using CleanupTask = concurrent::Task<std::shared_ptr<Session>>;

  // Use make_session.
  Session(std::string name, std::shared_ptr<ITransceiver> transceiver);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the request queue "rqst_Q" and the sender task "sender_task" (not started). 0.
  int init();
  // Starts the sender task. 0; throws what starting a thread throws.
  int start();

  // Registers `request` under its key and writes it (or queues it for writing behind what is
  // queued or being written), keeping the order of the calls. 0. On a disconnected session, or
  // when the connection breaks as it is written, the request completes at once without a
  // response.
  int send_request(const RequestPtr& request);
  // Waits up to `timeout_ms` (scaled in tests) for the request's completion, then forgets it:
  // the response's status (0 success), ZQ_REQUEST_TIMEDOUT without a completion, or
  // ZQ_CONNECTION_ERROR when it completed without a response (connection lost). The caller
  // reads the response from its own reference afterwards.
  int wait_for_response(const RequestPtr& request, uint32_t timeout_ms);
  // Drops the request from the map. With `stop_receiving`, the transport is also told to stop
  // reading into its registered buffers before this returns.
  void forget_request(const RequestPtr& request, bool stop_receiving);

  // Loop thread: a complete response. Completes the waiting request of the same id. 0.
  int on_response(std::shared_ptr<protocol::proxy_resp> header,
                  std::shared_ptr<IOxaPayload> payload);
  // The waiting, not yet completed request of exactly this id, or empty.
  [[nodiscard]] RequestPtr find_request(uint64_t request_id);
  // The most payload bytes any response of this session may carry: the largest capacity of a
  // request it has sent. An answer for no waiting request (a late one) is never larger.
  [[nodiscard]] uint64_t largest_answer() const { return largest_answer_.load(); }
  // The registered response payload of the request under `key`, or empty.
  [[nodiscard]] std::shared_ptr<IOxaPayload> get_response_payload(uint32_t key);
  // Completes the waiting request of this id without a response (it could not be sent).
  void fail_request(uint64_t request_id);

  // Marks the session disconnected and starts its clean-up task, once. Never waits for more
  // than the clean-up lock, so the loop thread may call it. 0.
  int disconnect_cleanup();
  // disconnect_cleanup, then waits for the clean-up as SessionCleanup::wait does. 0.
  int close();
  // The clean-up to wait for; its task is empty until disconnect_cleanup.
  [[nodiscard]] SessionCleanup cleanup();
  [[nodiscard]] bool is_disconnected() const { return disconnected_.load(); }
  // Ready once the clean-up has finished (the transceiver stopped, every request failed).
  [[nodiscard]] std::shared_future<bool> closed() const { return closed_future_; }

  int add_model(const std::shared_ptr<model::modelNode>& node);
  [[nodiscard]] std::shared_ptr<model::modelNode> find_model(uint32_t model_id);

  // Empty once the clean-up has released it.
  [[nodiscard]] std::shared_ptr<ITransceiver> get_transceiver();
  std::shared_ptr<IOxaPayload> make_raw_payload(const uint64_t* addresses, const uint32_t* sizes,
                                                uint32_t count);
  std::shared_ptr<IOxaPayload> make_sfd_payload(std::shared_ptr<std::vector<char*>> handle_texts,
                                                std::shared_ptr<std::vector<uint64_t>> offsets,
                                                std::shared_ptr<std::vector<uint64_t>> sizes);
  std::shared_ptr<IOxaPayload> make_vector_payload(std::shared_ptr<std::vector<uint8_t>> data);

  [[nodiscard]] const std::string& name() const { return name_; }
  void set_number(uint64_t number) { number_.store(number); }
  [[nodiscard]] uint64_t number() const { return number_.load(); }
  // Requests waiting for their responses.
  [[nodiscard]] uint32_t pending_count() const { return requests_.size(); }

  // The inferences registered by the inference calls, keyed by the low 32 bits of their request
  // ids, from submission until released (completion and waits: client_lib/inference/).
  using InflightMap = concurrent::Map<uint32_t, std::shared_ptr<inference::Inference>>;
  [[nodiscard]] InflightMap& inflight() { return inflight_; }

  // The endpoint cache (client_lib/endpoint/). init_endpoints asks the service for its endpoint
  // list under `request_id` and fills the cache; set_endpoints fills it from an endpoint-list
  // answer's payload and record count. Both: 0, the wait's status, ZQ_ENDPOINT_INVALID_PARAMS
  // for an answer whose count and payload disagree, or ZQ_HOST_OUT_OF_MEMORY.
  [[nodiscard]] ZqEndpoint& endpoints() const { return *endpoints_; }
  // The cache itself, for what must keep its records valid beyond the session object: an
  // inference not yet released, and the session's handle from a lost connection until it is
  // closed (session_registry.h).
  [[nodiscard]] std::shared_ptr<ZqEndpoint> endpoint_cache() const { return endpoints_; }
  [[nodiscard]] int init_endpoints(zq_session* handle, uint64_t request_id);
  [[nodiscard]] int set_endpoints(zq_session* handle, const std::shared_ptr<IOxaPayload>& payload,
                                  int32_t count);
  [[nodiscard]] zq_endpoint* find_endpoint(uint64_t bit) const { return endpoints_->find(bit); }
  [[nodiscard]] int32_t get_endpoint_count() const { return endpoints_->get_count(); }
  [[nodiscard]] zq_endpoint* get_default_group(int32_t kind) const {
    return endpoints_->get_group(kind);
  }

 private:
  static void sender_loop(const std::shared_ptr<SenderTask>& task,
                          const std::shared_ptr<Session>& session);
  static void cleanup_body(const std::shared_ptr<Session>& session);
  void fail_all_requests();

  const std::string name_;
  logger::LoggerPtr logger_;
  mutable Mutex members_mutex_;  // leaf lock: the members the clean-up releases
  std::shared_ptr<ITransceiver> transceiver_ GUARDED_BY(members_mutex_);
  std::shared_ptr<concurrent::Queue<RequestPtr>> queue_ GUARDED_BY(members_mutex_);
  std::shared_ptr<SenderTask> sender_ GUARDED_BY(members_mutex_);
  // Orders the direct writes with the queue: requests pushed and not yet handed over by the
  // sender task.
  Mutex send_mutex_;
  uint32_t queued_ GUARDED_BY(send_mutex_) = 0;
  concurrent::Map<uint32_t, RequestPtr> requests_;
  // The last round trip of each request type the session sent: when its next answer is due.
  Mutex round_trips_mutex_;
  std::unordered_map<uint16_t, std::chrono::nanoseconds> round_trips_
      GUARDED_BY(round_trips_mutex_);
  std::atomic<uint64_t> largest_answer_{0};
  InflightMap inflight_;
  const std::shared_ptr<ZqEndpoint> endpoints_ = std::make_shared<ZqEndpoint>();
  std::atomic<bool> disconnected_{false};
  Mutex cleanup_mutex_ ACQUIRED_BEFORE(members_mutex_);
  std::shared_ptr<CleanupTask> cleanup_task_ GUARDED_BY(cleanup_mutex_);
  std::promise<bool> closed_promise_;
  std::shared_future<bool> closed_future_;
  std::atomic<uint64_t> number_{0};
  concurrent::Map<uint32_t, std::shared_ptr<model::modelNode>> models_;
};

using SessionPtr = std::shared_ptr<Session>;

// A new session named `name` over `transceiver` (not initialised).
SessionPtr make_session(const std::string& name, std::shared_ptr<ITransceiver> transceiver);

}  // namespace vlt::zeu::client_lib
