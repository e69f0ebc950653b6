/*
 * Answers a client's byte-vector requests without touching a device. on_request_bytes_ex sorts
 * requests by type into three queues. init builds one task per queue from kThreads, and run starts
 * each task with a shared pointer to the client. Each task loops in serve, popping requests and
 * answering through send_response, which forwards to whatever receiver set_transreceiver last
 * stored. disconnect takes the tasks out of their slots and stops them, and the destructor stops
 * the queues.
 */
#include "proxy/client_manager/mock_connected_client.h"

#include <chrono>

namespace vlt::zeu::proxy::client_manager {
namespace {

// Bounds each wait, so a request thread rechecks for a stop at least once a second.
constexpr std::chrono::milliseconds kMockQueueWait{1000};
// A request of this type is answered on the caller's thread instead of being queued.
constexpr uint16_t kMockEchoType = 200;
// Every model-load reply carries this failed mask and model id.
constexpr uint64_t kMockEndpointMask = 1;
constexpr uint32_t kMockModelId = 361;

using RequestQueue = MockConnectedClient::RequestQueue;
using MockTask = MockConnectedClient::MockTask;

// One request thread: its texts and the type of its replies.
struct RequestThread {
  const char* name;
  const char* start_text;
  const char* reading_text;
  uint16_t reply_type;
  const char* sending_text;
};

// Entry i pairs with queues[i] and slots[i] in init, in the order infer, model load, model unload.
constexpr RequestThread kThreads[] = {
    {"infer_request_thread", "instance name: {}, infer request thread",
     "instance name: {}, reading the req_payload_pair request value", protocol::PROXY_REQ_INFER,
     "instance name: {}, sending infer response"},
    {"model_load_request_thread", "instance name: {}, model load request thread",
     "instance name: {}, reading the o_req_payload_pair request value",
     protocol::PROXY_REQ_MODEL_LOAD, "instance name: {}, sending model response"},
    {"model_unload_request_thread", "instance name: {}, model unload request thread",
     "instance name: {}, reading the front request value", protocol::PROXY_REQ_MODEL_REMOVE,
     "instance name: {}, sending model unload response"},
};

// The body shared by the three request threads: answers each queued request with the thread's
// reply type and the request's own bytes as the payload.
void serve(const RequestThread& thread, RequestQueue& queue, const MockTask::Ptr& task,
           const std::shared_ptr<MockConnectedClient>& self) {
  // A reference of this thread's own: a function-local static could go before the thread does.
  const logger::LoggerPtr logger = logger::get_logger("MockConnectedClient");
  // `self` keeps the client alive for as long as this thread runs.
  const std::string name = self->get_instance_name();
  logger->trace(thread.start_text, name);
  while (true) {
    // Progress is reported on every pass, including passes whose wait timed out.
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    auto element = queue.wait_pop(kMockQueueWait);
    // An empty result goes back to the stop check rather than waiting again.
    if (!element) {
      continue;
    }
    const auto& [request, bytes] = *element;
    logger->debug(thread.reading_text, name);
    auto reply = std::make_shared<protocol::proxy_resp>();
    // The reply echoes the request's id and size and sends the request's own bytes back, so a
    // 100-byte request gets payload_size 100.
    reply->resp_id = request->req_id;
    reply->resp_type = thread.reply_type;
    reply->payload_size = request->payload_size;
    // Only model-load replies fill the union; the others keep make_shared's zeroed value.
    if (thread.reply_type == protocol::PROXY_REQ_MODEL_LOAD) {
      reply->u.model_load.failed_mask = kMockEndpointMask;
      reply->u.model_load.model_id_t = kMockModelId;
    }
    logger->debug(thread.sending_text, name);
    (void)self->send_response(std::move(reply), bytes);
  }
}

}  // namespace

MockConnectedClient::MockConnectedClient(std::string name, uint64_t id,
                                         IDeviceServices* /*device_manager*/)
    : name_(std::move(name)),
      id_(id),
      logger_(logger::get_logger("MockConnectedClient")),
      infer_flow_req_queue_(concurrent::make_queue<std::pair<ReqPtr, BytesPtr>>("infer_flow_req_queue")),
      model_load_flow_req_queue_(
          concurrent::make_queue<std::pair<ReqPtr, BytesPtr>>("model_load_flow_req_queue")),
      model_unload_flow_req_queue_(
          concurrent::make_queue<std::pair<ReqPtr, BytesPtr>>("model_unload_flow_req_queue")) {}

MockConnectedClient::~MockConnectedClient() {
  // The request threads hold the client while serving, so this runs only after every one of them
  // has let go of it.
  infer_flow_req_queue_->stop();
  model_load_flow_req_queue_->stop();
  model_unload_flow_req_queue_->stop();
}

int MockConnectedClient::on_request(ReqPtr /*header*/,
                                    std::shared_ptr<transporter::IOxaPayload> /*payload*/) {
  return kRequestNotImplemented;  // dropped: no reply comes
}

int MockConnectedClient::on_request_bytes(ReqPtr header, BytesPtr bytes) {
  // Takes the same path with no extra argument.
  return on_request_bytes_ex(std::move(header), std::move(bytes), nullptr);
}

int MockConnectedClient::on_request_bytes_ex(ReqPtr header, BytesPtr bytes,
                                             std::shared_ptr<void> /*unused*/) {
  logger_->info("instance name: {}, on_request: request received", name_);
  // A null header yields 0, with nothing queued and no reply.
  if (!header) {
    return 0;
  }
  switch (header->req_type) {
    case protocol::PROXY_REQ_MODEL_LOAD:
      logger_->debug("instance name: {}, received the proxy model load request", name_);
      // The reply comes later from the model-load thread, so 0 is returned before any reply
      // exists.
      model_load_flow_req_queue_->push({std::move(header), std::move(bytes)});
      break;
    case protocol::PROXY_REQ_MODEL_REMOVE:
      logger_->debug("instance name: {}, received the proxy unload model request", name_);
      model_unload_flow_req_queue_->push({std::move(header), std::move(bytes)});
      break;
    case protocol::PROXY_REQ_INFER:
      logger_->debug("instance name: {}, received the proxy infer request", name_);
      infer_flow_req_queue_->push({std::move(header), std::move(bytes)});
      break;
    case kMockEchoType: {
      // Only resp_id is set, so resp_type and payload_size stay 0 even though the request's bytes
      // go back as the payload.
      auto reply = std::make_shared<protocol::proxy_resp>();
      reply->resp_id = header->req_id;
      return send_response(std::move(reply), std::move(bytes));
    }
    // Unknown types get 0 and no reply, unlike on_request, which returns kRequestNotImplemented.
    default:
      break;
  }
  return 0;
}

int MockConnectedClient::send_response(std::shared_ptr<protocol::proxy_resp> header,
                                       BytesPtr payload) {
  std::shared_ptr<transporter::ITransReceiver> receiver;
  {
    // The receiver is copied under the lock and called outside it, so a slow send does not hold
    // mu_ against set_transreceiver.
    MutexLock lock(mu_);
    receiver = receiver_;
  }
  // With no receiver set, the reply is dropped and the result is still 0.
  if (receiver) {
    receiver->send(std::move(header), std::move(payload));
  }
  return 0;
}

int MockConnectedClient::set_transreceiver(std::shared_ptr<transporter::ITransReceiver> receiver) {
  MutexLock lock(mu_);
  receiver_ = std::move(receiver);
  return 0;
}

int MockConnectedClient::init() {
  const std::shared_ptr<RequestQueue> queues[] = {
      infer_flow_req_queue_, model_load_flow_req_queue_, model_unload_flow_req_queue_};
  MutexLock lock(mu_);
  std::shared_ptr<MockTask>* slots[] = {&infer_request_thread_, &model_load_request_thread_,
                                        &model_unload_request_thread_};
  // 3 is the number of entries in kThreads and in each array above.
  for (int i = 0; i < 3; ++i) {
    const RequestThread& thread = kThreads[i];
    *slots[i] = concurrent::make_task<std::shared_ptr<MockConnectedClient>>(
        thread.name, [&thread, queue = queues[i]](MockTask::Ptr task,
                                                  std::shared_ptr<MockConnectedClient> self) {
          serve(thread, *queue, task, self);
        });
  }
  return 0;
}

int MockConnectedClient::run() {
  // Requires that a shared pointer owns the client; it is taken before locking.
  auto self = shared_from_this();
  MutexLock lock(mu_);
  for (const auto& task : {infer_request_thread_, model_load_request_thread_,
                           model_unload_request_thread_}) {
    // A slot is empty when init was not called or disconnect already ran; such a slot is skipped.
    if (task) {
      task->start(self);
    }
  }
  return 0;
}

int MockConnectedClient::disconnect() {
  // The tasks leave their slots under the lock and are stopped after it is released, so mu_ is not
  // held while threads that take it in send_response wind down. A second disconnect finds every
  // slot empty and does nothing.
  std::shared_ptr<MockTask> tasks[3];
  {
    MutexLock lock(mu_);
    tasks[0] = std::move(infer_request_thread_);
    tasks[1] = std::move(model_load_request_thread_);
    tasks[2] = std::move(model_unload_request_thread_);
  }
  for (const auto& task : tasks) {
    if (task) {
      task->stop();
    }
  }
  return 0;
}

}  // namespace vlt::zeu::proxy::client_manager
