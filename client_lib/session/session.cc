#include "client_lib/session/session.h"

#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "client_lib/session/session_registry.h"
#include "client_lib/transporter/oxa_payload.h"
#include "common/concurrent/monitor.h"
#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::client_lib {
Session::Session(std::string name, std::shared_ptr<ITransceiver> transceiver)
    : name_(std::move(name)),
      logger_(logger::get_logger("Session")),
      transceiver_(std::move(transceiver)),
      closed_future_(closed_promise_.get_future().share()) {}

Session::~Session() = default;

SessionPtr make_session(const std::string& name, std::shared_ptr<ITransceiver> transceiver) {
  return std::make_shared<Session>(name, std::move(transceiver));
}

int Session::init() {
  auto queue = concurrent::make_queue<RequestPtr>("rqst_Q");
  auto sender = concurrent::make_task<std::shared_ptr<Session>>(
      "sender_task", [](const std::shared_ptr<SenderTask>& task,
                        const std::shared_ptr<Session>& session) { sender_loop(task, session); });
  MutexLock lock(members_mutex_);
  queue_ = std::move(queue);
  sender_ = std::move(sender);
  return ZQ_SUCCESS;
}

int Session::start() {
  auto self = shared_from_this();
  std::shared_ptr<SenderTask> sender;
  {
    MutexLock lock(members_mutex_);
    sender = sender_;
  }
  if (sender) {
    sender->start(std::move(self));
  }
  return ZQ_SUCCESS;
}

void Session::sender_loop(const std::shared_ptr<SenderTask>& task,
                          const std::shared_ptr<Session>& session) {
  std::shared_ptr<concurrent::Queue<RequestPtr>> queue;
  {
    MutexLock lock(session->members_mutex_);
    queue = session->queue_;
  }
  while (queue) {
    task->increment_progress();
    if (task->stop_requested() || session->disconnected_.load()) {
      break;
    }
    auto request = queue->wait_pop(std::chrono::seconds(1));
    if (!request || !*request) {
      continue;  // a time-out, or the clean-up's wake-up
    }
    const RequestPtr& r = *request;
    auto transceiver = session->get_transceiver();
    if (session->disconnected_.load() || !transceiver ||
        transceiver->send(r->request_header(), r->request_payload()) != ZQ_SUCCESS) {
      r->fail();  // it will never be written
    }
    // Handed over (or failed): requests sent after it may be written directly again.
    MutexLock lock(session->send_mutex_);
    --session->queued_;
  }
  session->logger_->trace("exiting sender task..");
}

int Session::send_request(const RequestPtr& request) {
  if (const auto& header = request->request_header()) {
    const uint16_t type = header->req_type;  // copied: packed field
    MutexLock lock(round_trips_mutex_);
    if (const auto it = round_trips_.find(type); it != round_trips_.end()) {
      request->set_expected(it->second);
    }
  }
  // Known before the request is: its answer, however late, never looks larger than any answer.
  const uint64_t capacity = request->response_capacity();
  uint64_t largest = largest_answer_.load();
  while (capacity > largest && !largest_answer_.compare_exchange_weak(largest, capacity)) {
  }
  requests_.set(request->key(), request);
  // Checked after the request is in the map: either the clean-up sees it there, or this sees
  // the flag that the clean-up set before looking.
  if (disconnected_.load()) {
    request->fail();
    return ZQ_SUCCESS;
  }
  std::shared_ptr<concurrent::Queue<RequestPtr>> queue;
  std::shared_ptr<ITransceiver> transceiver;
  {
    MutexLock lock(members_mutex_);
    queue = queue_;
    transceiver = transceiver_;
  }
  if (!queue) {
    request->fail();
    return ZQ_SUCCESS;
  }
  MutexLock lock(send_mutex_);
  // Written by this thread when nothing queued before it is still on its way to the
  // transceiver; otherwise it waits behind that in the queue, for the sender task.
  if (queued_ == 0 && transceiver) {
    bool taken = false;
    if (transceiver->send_now(request->request_header(), request->request_payload(), &taken) !=
        ZQ_SUCCESS) {
      request->fail();  // it will never be written
      return ZQ_SUCCESS;
    }
    if (taken) {
      return ZQ_SUCCESS;
    }
  }
  ++queued_;
  queue->push(request);
  return ZQ_SUCCESS;
}

int Session::wait_for_response(const RequestPtr& request, uint32_t timeout_ms) {
  const auto completion =
      request->wait_for(concurrent::scaled_wait(std::chrono::milliseconds(timeout_ms)));
  int status = ZQ_SUCCESS;
  if (!completion) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "req timeout");
    status = ZQ_REQUEST_TIMEDOUT;
  } else if (!*completion) {
    OXA_LOG_REPEATED(*logger_, logger::kError,
                     "no response: the connection to the service is lost");
    status = ZQ_CONNECTION_ERROR;
  } else {
    status = request->response_header()->status;
    if (status != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger_, logger::kError, "response failed ", status);
    }
  }
  // Without a response the transport may still be filling the caller's buffers (the clean-up
  // fails waiters before it closes the connection): it stops before the caller gets them back.
  forget_request(request, !completion.has_value() || !*completion);
  return status;
}

void Session::forget_request(const RequestPtr& request, bool stop_receiving) {
  RequestPtr removed;
  requests_.with_lock([&](auto& map) {
    // Only this request: a later one may have taken the same key.
    if (auto it = map.find(request->key()); it != map.end() && it->second == request) {
      removed = std::move(it->second);
      map.erase(it);
    }
  });
  if (stop_receiving) {
    if (auto transceiver = get_transceiver()) {
      transceiver->cancel_receive(request->id());
    }
  }
}

int Session::on_response(std::shared_ptr<protocol::proxy_resp> header,
                         std::shared_ptr<IOxaPayload> payload) {
  const uint64_t id = header->resp_id;
  const auto request = requests_.get(static_cast<uint32_t>(id));
  const bool has_payload = static_cast<bool>(payload);
  if (request && *request && (*request)->id() == id &&
      (*request)->complete(std::move(header), std::move(payload))) {
    if (const auto& asked = (*request)->request_header()) {
      const uint16_t type = asked->req_type;  // copied: packed field
      const auto took = std::chrono::steady_clock::now() - (*request)->made_at();
      MutexLock lock(round_trips_mutex_);
      round_trips_[type] = took;
    }
    if (has_payload) {
      logger_->debug("payload received");
    }
  } else {
    // Deviation: the documented error line goes through the repeated-line rule, one a second with
    // the count of those not written, because anything on the service's address can send
    // answers for ids never sent, and a line each would fill the client's disk (never destroyed:
    // a caller may still log while the process exits).
    OXA_LOG_REPEATED(*logger_, logger::kError, "could not find request with specified id");
  }
  return ZQ_SUCCESS;
}

RequestPtr Session::find_request(uint64_t request_id) {
  auto request = requests_.get(static_cast<uint32_t>(request_id));
  if (!request || !*request || (*request)->id() != request_id || (*request)->is_completed()) {
    return nullptr;
  }
  return *request;
}

std::shared_ptr<IOxaPayload> Session::get_response_payload(uint32_t key) {
  auto request = requests_.get(key);
  return request && *request ? (*request)->response_payload() : nullptr;
}

void Session::fail_request(uint64_t request_id) {
  auto request = requests_.get(static_cast<uint32_t>(request_id));
  if (request && *request && (*request)->id() == request_id) {
    (*request)->fail();
  }
}

void Session::fail_all_requests() {
  for (const RequestPtr& request : requests_.values()) {
    if (request) {
      request->fail();
    }
  }
}

int Session::disconnect_cleanup() {
  auto self = weak_from_this().lock();
  if (!self) {
    return ZQ_SUCCESS;
  }
  {
    MutexLock lock(cleanup_mutex_);
    if (disconnected_.exchange(true)) {
      return ZQ_SUCCESS;  // once per session
    }
    auto task = concurrent::make_task<std::shared_ptr<Session>>(
        "Session_disconnect_cleanup" + std::to_string(number()),
        [](const std::shared_ptr<CleanupTask>&, const std::shared_ptr<Session>& session) {
          cleanup_body(session);
        });
    // Recorded before it runs: a close that sees the clean-up finished also finds its task, and
    // so does the session's handle, which keeps it once the clean-up has unregistered the session.
    cleanup_task_ = task;
    try {
      task->start(self);
      return ZQ_SUCCESS;
    } catch (const std::exception& e) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed to start the clean-up task:", e.what());
    }
  }
  // Inline, without the clean-up lock: closing the connection waits for the loop thread, which
  // may itself be on its way into this function.
  cleanup_body(self);
  return ZQ_SUCCESS;
}

void Session::cleanup_body(const std::shared_ptr<Session>& session) {
  if (!session->disconnected_.load()) {
    return;
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_LOG_REPEATED(*session->logger_, logger::kWarning,
                   "session got disconnected... cleaning up stuff ", session.get());
  // Every waiter learns at once; nothing that follows can answer them any more.
  session->fail_all_requests();
  get_session_registry().delete_session(session->number(), session->cleanup());

  std::shared_ptr<ITransceiver> transceiver;
  std::shared_ptr<SenderTask> sender;
  std::shared_ptr<concurrent::Queue<RequestPtr>> queue;
  {
    MutexLock lock(session->members_mutex_);
    transceiver = session->transceiver_;
    sender = session->sender_;
    queue = session->queue_;
  }
  if (transceiver) {
    session->logger_->trace("removing trasreceiver");
    transceiver->stop();
  }
  if (sender) {
    sender->stop();
    if (queue) {
      queue->push(nullptr);  // wakes the sender at once
    }
    try {
      (void)sender->join();
    } catch (const std::exception&) {
      // never started (start failed): nothing to wait for
    }
  }
  if (queue) {
    for (const RequestPtr& request : queue->drain()) {
      if (request) {
        request->fail();
      }
    }
  }
  {
    MutexLock lock(session->members_mutex_);
    session->transceiver_.reset();
    session->sender_.reset();
    session->queue_.reset();
  }
  for (const uint32_t key : session->requests_.keys()) {
    session->requests_.erase(key);
  }
  session->closed_promise_.set_value(true);
}

bool SessionCleanup::wait() const {
  if (closed.valid() && closed.wait_for(kSessionCloseWait) != std::future_status::ready) {
    OXA_LOG_REPEATED(*logger::get_logger("Session"), logger::kWarning,
                     "session clean-up did not finish in time");
    return false;
  }
  // The clean-up's body has run out: its thread is joined here rather than left to whoever
  // drops the task last, which may be the end of the process.
  if (task) {
    try {
      (void)task->join();
    } catch (const std::exception&) {
      // collected already by another close, or it never started (the clean-up ran inline)
    }
  }
  return true;
}

SessionCleanup Session::cleanup() {
  MutexLock lock(cleanup_mutex_);
  return SessionCleanup{closed_future_, cleanup_task_};
}

int Session::close() {
  disconnect_cleanup();
  // The clean-up lock is not held while waiting, so the loop thread never waits for a close.
  (void)cleanup().wait();
  return ZQ_SUCCESS;
}

int Session::add_model(const std::shared_ptr<model::modelNode>& node) {
  logger_->debug("adding model ", node->model_id);
  models_.with_lock([&](auto& map) { map[static_cast<uint32_t>(node->model_id)] = node; });
  return ZQ_SUCCESS;
}

std::shared_ptr<model::modelNode> Session::find_model(uint32_t model_id) {
  logger_->debug("looking for model ", model_id);
  auto node = models_.get(model_id);
  return node ? *node : nullptr;
}

std::shared_ptr<ITransceiver> Session::get_transceiver() {
  MutexLock lock(members_mutex_);
  return transceiver_;
}

std::shared_ptr<IOxaPayload> Session::make_raw_payload(const uint64_t* addresses,
                                                       const uint32_t* sizes, uint32_t count) {
  return std::make_shared<OxaRawPayload>(addresses, sizes, count);
}

std::shared_ptr<IOxaPayload> Session::make_sfd_payload(
    std::shared_ptr<std::vector<char*>> handle_texts,
    std::shared_ptr<std::vector<uint64_t>> offsets, std::shared_ptr<std::vector<uint64_t>> sizes) {
  return std::make_shared<OxaSfdPayload>(std::move(handle_texts), std::move(offsets),
                                         std::move(sizes));
}

std::shared_ptr<IOxaPayload> Session::make_vector_payload(
    std::shared_ptr<std::vector<uint8_t>> data) {
  return std::make_shared<OxaVectorPayload>(std::move(data));
}

}  // namespace vlt::zeu::client_lib
