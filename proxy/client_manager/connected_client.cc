#include "proxy/client_manager/connected_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include <oxa/zq_status.h>

#include "common/concurrent/monitor.h"
#include "common/concurrent/watch.h"
#include "common/concurrent/wait_scale.h"
#include "common/metrics/stage_marks.h"
#include "proxy/client_manager/descriptor_shm_buffer.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/flows/inference_flow.h"
#include "proxy/model/i_model.h"

namespace vlt::zeu::proxy::client_manager {
namespace {

using protocol::proxy_req;
using protocol::proxy_resp;

constexpr std::chrono::milliseconds kQueueWait{1000};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The requests served by the client's inference task, whose answers are inference answers.
bool is_inference(uint16_t type) {
  switch (type) {
    case protocol::PROXY_REQ_INFER:
    case protocol::kReqInferShm:
    case protocol::kReqInferFd:
    case protocol::PROXY_REQ_LLM_TOKEN_GEN:
    case protocol::PROXY_REQ_LLM_PROMPT_PROCESSING:
    case protocol::PROXY_REQ_LLM_V2_TOKEN_GEN:
    case protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING:
    case protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING:
      return true;
    default:
      return false;
  }
}
// The lines of a client's coming and going, which a user connecting and closing in a loop makes as
// fast as it likes: each kind is written at most once a period, with the count of those only
// counted (the debug level writes every one). Never destroyed: a client may go on another thread
// while the process exits.
logger::RepeatedLine& cleanup_line() {
  static auto* const line = new logger::RepeatedLine;
  return *line;
}
logger::RepeatedLine& destroyed_line() {
  static auto* const line = new logger::RepeatedLine;
  return *line;
}
// The line of a descriptor passed over TCP, which a registration and an inference both write.
logger::RepeatedLine& tcp_fd_line() {
  static auto* const line = new logger::RepeatedLine;
  return *line;
}

// How long a disconnect's clean-up waits for the client's aborted flows to end before it unloads
// the client's models anyway: beyond any bound of a flow's own device waits.
constexpr std::chrono::seconds kFlowsEndWait{300};
constexpr std::chrono::milliseconds kFlowsEndPoll{50};

// Flow types of the factory.
constexpr int32_t kInferenceFlow = 0;
constexpr int32_t kModelLoadFlow = 1;
constexpr int32_t kLLMInferenceFlow = 4;
constexpr int32_t kLLMv2InferenceFlow = 5;
constexpr int32_t kLLMConfigUpdateFlow = 6;
constexpr int32_t kModelUnloadFlow = 7;
constexpr int32_t kEndpointListFlow = 9;
constexpr int32_t kEndpointBringupFlow = 10;
constexpr int32_t kEndpointPowerSwitchFlow = 12;
constexpr int32_t kEndpointDRAMStatFlow = 13;
constexpr int32_t kEndpointStatsFlow = 14;
constexpr int32_t kEndpointStatusFlow = 16;
constexpr int32_t kEndpointBusyStatsFlow = 17;
constexpr int32_t kClientDisconnectModelUnloadFlow = 18;
constexpr int32_t kSondarRegReadFlow = 20;
constexpr int32_t kSondarRegWriteFlow = 21;
constexpr int32_t kSondarMemReadFlow = 22;
constexpr int32_t kSondarMemWriteFlow = 23;
constexpr int32_t kSondarBlkReadFlow = 24;
constexpr int32_t kSondarBlkWriteFlow = 25;
constexpr int32_t kClientVersionValidateFlow = 27;
constexpr int32_t kVersionExchangeFlow = 28;
constexpr int32_t kVersionGetFlow = 29;

// The endpoint bit mask of model and endpoint requests (u64 at offset 32).
uint64_t epid_bitmask(const proxy_req& req) { return req.u.model.ep_id; }
// The model id of model and inference requests (u32 at offset 40).
uint32_t model_id_of(const proxy_req& req) { return req.u.model.model_id; }

}  // namespace

ConnectedClient::ConnectedClient(std::string name, uint64_t id, IDeviceServices* device_manager,
                                 flows::IFlowFactory* flow_factory,
                                 IConnectedClientManager* client_manager)
    : name_(std::move(name)),
      id_(id),
      device_manager_(device_manager),
      flow_factory_(flow_factory),
      client_manager_(client_manager),
      logger_(logger::get_logger("ConnectedClient", "ConnectedClient")),
      infer_flow_req_queue_(
          concurrent::make_queue<std::pair<ReqPtr, PayloadObjPtr>>("infer_flow_req_queue" + name_)),
      model_load_unload_flow_req_queue_(concurrent::make_queue<std::pair<ReqPtr, PayloadObjPtr>>(
          "model_load_unload_flow_req_queue" + name_)),
      endpoint_flows_req_queue_(concurrent::make_queue<std::pair<ReqPtr, BytesPtr>>(
          "endpoint_flows_req_queue" + name_)),
      client_model_map_(
          concurrent::make_map<model_map::ModelPtr, std::shared_ptr<model_map::DeviceSet>>(
              "client_model_map" + name_)),
      sondar_flows_req_queue_(
          concurrent::make_queue<std::pair<ReqPtr, BytesPtr>>("sondar_flows_req_queue")),
      model_map_(std::make_shared<model_map::ClientModelMap>()),
      flows_map_(concurrent::make_map<uint64_t, std::shared_ptr<flows::IFlow>>("flows_map" + name_)),
      gone_([this] { return disconnected_.load(); }),
      shm_buffers_(kShmBufferCount) {
  model_map_->set_map(client_model_map_);
  for (uint32_t i = 0; i < kShmBufferCount; ++i) {
    free_shm_ids_.push_back(i);
  }
}

ConnectedClient::~ConnectedClient() {
  // The named containers leave the Monitor with their owner.
  infer_flow_req_queue_->stop();
  model_load_unload_flow_req_queue_->stop();
  endpoint_flows_req_queue_->stop();
  client_model_map_->stop();
  sondar_flows_req_queue_->stop();
  flows_map_->stop();
  logger_->log_repeated(destroyed_line(), logger::kInfo, name_, ": ~ConnectedClient executed");
}

std::shared_ptr<proxy_resp> ConnectedClient::make_reply(const proxy_req& req, int32_t status) {
  return std::make_shared<proxy_resp>(protocol::make_response(req, status, 0));
}

// ----- dispatch (loop thread) ------------------------------------------------------------------

std::optional<std::chrono::microseconds> next_inference_watch(
    bool follows, uint32_t in_service, std::chrono::steady_clock::duration took) {
  const auto longest = concurrent::longest_watch();
  if (!follows || in_service != 0 || took > longest || !concurrent::watching_allowed()) {
    return std::nullopt;
  }
  return longest;
}

int ConnectedClient::on_request(ReqPtr header, PayloadObjPtr payload) {
  logger_->trace("instance name: ", name_, " on_request: request received");
  if (!header) {
    return ZQ_INVALID_VALUE;
  }
  BytesPtr bytes = payload ? payload->get_payload() : nullptr;
  const uint16_t type = header->req_type;
  // Whether what the client asks first after an inference's answer is an inference again.
  if (answer_was_last_.exchange(false)) {
    inference_follows_answer_.store(is_inference(type));
  }
  if (is_inference(type)) {
    inferences_in_service_.fetch_add(1);
    inference_read_at_.store(steady_ns());
    logger_->debug(name_, ": received the proxy infer request: ", type,
                   " pushing into the infer_flow_req_queue");
    OXA_STAGE_MARK(kRequestRead);
    bytes.reset();  // the flow alone holds them from here (see handle_infer_request)
    infer_flow_req_queue_->push({std::move(header), std::move(payload)});
    return 0;
  }
  switch (type) {
    case protocol::PROXY_REQ_VERSION_GET:
      run_version_flow(kVersionGetFlow, header, std::move(bytes),
                       ": processing version get request:", "could not create version get flow");
      return 0;
    case protocol::PROXY_REQ_VERSION_EXCHANGE:
      run_version_flow(kVersionExchangeFlow, header, std::move(bytes),
                       ": processing version exchange request:",
                       "could not create version exchange flow");
      return 0;
    case protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE:
      run_version_flow(kClientVersionValidateFlow, header, std::move(bytes),
                       ": processing client version validation request:",
                       "could not create client version validation flow");
      return 0;
    case protocol::PROXY_REQ_CLIENT_REGISTER: {
      auto reply = make_reply(*header, ZQ_SUCCESS);
      reply->u.echo.msg = header->u.echo.msg;
      return send_response(std::move(reply), nullptr);
    }
    case protocol::PROXY_REQ_CLIENT_CLOSE: {
      // Deviation: through the repeated-line rule, not once per close (a client reconnects and
      // closes at will).
      OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, ": disconnect the client");
      return disconnect();
    }
    case protocol::PROXY_REQ_CLIENT_REGSHM:
      return register_shm(header, payload);
    case protocol::kReqShmUnregister:
      return release_shm(*header);
    case protocol::PROXY_REQ_MODEL_LOAD:
    case protocol::kReqLlmModelLoad:
    case protocol::kReqLlmV2ModelLoad:
    case protocol::PROXY_REQ_MODEL_REMOVE:
      logger_->trace(name_, ": received the proxy model load/unload request");
      model_load_unload_flow_req_queue_->push({std::move(header), std::move(payload)});
      return 0;
    case protocol::PROXY_REQ_MODEL_REFCNT: {
      // Deviation: through the repeated-line rule, not once per request.
      OXA_LOG_REPEATED(*logger_, logger::kWarning, name_,
                       ": TODO: implement me PROXY_REQ_MODEL_REFCNT");
      auto reply = make_reply(*header, ZQ_SUCCESS);
      reply->u.refcnt.ref_count = 1;
      return send_response(std::move(reply), nullptr);
    }
    case protocol::PROXY_REQ_SONDAR_REGREAD:
    case protocol::PROXY_REQ_SONDAR_MEMREAD:
    case protocol::PROXY_REQ_SONDAR_REGWRITE:
    case protocol::PROXY_REQ_SONDAR_MEMWRITE:
    case protocol::PROXY_REQ_SONDAR_BLKREAD:
    case protocol::PROXY_REQ_SONDAR_BLKWRITE:
      if (!privileged_.load()) {
        // Deviation: a debug access is served to a privileged peer only (root or the service's
        // own user), not to every peer: the chips' registers and memory hold every user's models,
        // inputs and results, which any local user (the socket file is open to all) or a peer on
        // another host could otherwise read or overwrite. Answered 204 with no data; no chip is
        // touched. Through the repeated-line rule: a client may send them as fast as it likes.
        OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, ": debug access", type,
                         "refused: the peer is neither root nor the service's own user");
        return send_response(make_reply(*header, ZQ_OPERATION_NOT_PERMITTED), nullptr);
      }
      logger_->trace(name_, ": received sondar request");
      sondar_flows_req_queue_->push({std::move(header), std::move(bytes)});
      return 0;
    case protocol::PROXY_REQ_SONDAR_L1_READ:
    case protocol::PROXY_REQ_SONDAR_L1_WRITE:
      // Level-1 reads and writes have no flow and are never answered. Dropped here rather than
      // on the debug-access task, so that the transport stops counting them at once: a request
      // counted until its answer would hold its connection's and its user's bounds for good.
      OXA_LOG_REPEATED(*logger_, logger::kError, "req_type does not belong to sondar flow");
      return kRequestNotImplemented;
    case protocol::PROXY_REQ_EP_LIST:
    case protocol::PROXY_REQ_EP_BRING_UP:
    case protocol::PROXY_REQ_EP_STATS:
    case protocol::PROXY_REQ_EP_DRAM_STATS:
    case protocol::PROXY_REQ_EP_POWER_STATE_SWITCH:
    case protocol::PROXY_REQ_EP_STATUS:
    case protocol::PROXY_REQ_EP_BSY_STATS:
    case protocol::kReqLlmCfgUpdate:
      endpoint_flows_req_queue_->push({std::move(header), std::move(bytes)});
      return 0;
    case protocol::PROXY_REQ_UTILS_ECHO: {
      auto reply = make_reply(*header, ZQ_SUCCESS);
      reply->payload_size = bytes ? bytes->size() : 0;
      reply->u.echo.msg = header->u.echo.msg;
      return send_response(std::move(reply), std::move(bytes));
    }
    default: {
      // Deviation: through the repeated-line rule, not once per request: it is never answered,
      // so nothing paces a client that sends it.
      OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": req_type ", type, "is not implemented");
      return kRequestNotImplemented;
    }
  }
}

int ConnectedClient::on_request_bytes(ReqPtr /*header*/, BytesPtr /*bytes*/) {
  logger_->trace("instance name: ", name_, " on_request: request received");
  return 0;
}

int ConnectedClient::on_request_bytes_ex(ReqPtr /*header*/, BytesPtr /*bytes*/,
                                         std::shared_ptr<void> /*unused*/) {
  logger_->trace("instance name: ", name_, " on_request: request received");
  return 0;
}

void ConnectedClient::run_version_flow(int32_t type, const ReqPtr& header, BytesPtr bytes,
                                       const char* created, const char* failed) {
  auto flow = create_flow(type, header, std::move(bytes));
  if (!flow) {
    OXA_LOG_REPEATED(*logger_, logger::kError, failed);
    return;
  }
  logger_->trace(name_, created, header->req_id);
  flows::step_flow_inline(**flow);
}

std::optional<std::shared_ptr<flows::IFlow>> ConnectedClient::create_flow(
    int32_t type, const ReqPtr& request, BytesPtr payload,
    std::shared_ptr<transporter::FdAttributesList> outputs,
    std::shared_ptr<device_manager::IDevice> device, model_map::ModelPtr model,
    std::shared_ptr<DeviceList> devices) {
  std::optional<std::shared_ptr<flows::IFlow>> flow;
  if (flow_factory_ != nullptr) {
    flow_factory_->create(flow, type, request, std::move(payload), std::move(outputs),
                          shared_from_this(), nullptr, std::move(device), std::move(model),
                          std::move(devices));
  }
  if (flow && !*flow) {
    flow.reset();
  }
  return flow;
}

void ConnectedClient::start_flow(const ReqPtr& request, const std::shared_ptr<flows::IFlow>& flow) {
  flows_map_->set(request->req_id, flow);
  (void)flows::start_flow(*flow);
}

// ----- shared-memory buffers -------------------------------------------------------------------

int ConnectedClient::register_shm_buffer(std::shared_ptr<ShmBuffer> buffer, uint32_t* buf_id) {
  *buf_id = kShmBufferCount;
  MutexLock lock(shm_mutex_);
  if (disconnected_.load()) {
    return ZQ_INTERNAL_ERROR;  // the table has been emptied for good
  }
  if (free_shm_ids_.empty()) {
    return ZQ_SHMBUF_NOT_PERMITTED;
  }
  *buf_id = free_shm_ids_.back();
  free_shm_ids_.pop_back();
  shm_buffers_[*buf_id] = std::move(buffer);
  return ZQ_SUCCESS;
}

int ConnectedClient::open_shm_buffer(transporter::UniqueFd fd,
                                    const transporter::fd_attributes& piece,
                                    std::shared_ptr<ShmBuffer>* buffer) {
  const char* why = "";
  const int status = DescriptorShmBuffer::open(std::move(fd), piece.offset, piece.size,
                                                ShmUse::kReadWrite, buffer, &why);
  if (status != ZQ_SUCCESS) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": shm registration refused: ", why,
                     " (offset ", piece.offset, " size ", piece.size, "), status ", status);
  }
  return status;
}

int ConnectedClient::register_shm(const ReqPtr& header, const PayloadObjPtr& payload) {
  // Every descriptor of the frame is ours from here on; what is not kept closes on return.
  auto descriptors = payload ? payload->take_descriptors() : std::vector<transporter::UniqueFd>{};
  const bool announces_descriptors = payload && payload->get_type() == transporter::kSfdPayload;
  const auto pieces = announces_descriptors ? payload->get_fd_attributes() : nullptr;
  const uint64_t size = header->u.regshm.size;  // copied: packed fields
  const uint64_t offset = header->u.regshm.offset;
  uint32_t buf_id = kShmBufferCount;
  int status = ZQ_SUCCESS;
  if (announces_descriptors && !payload->can_pass_descriptors()) {
    logger_->log_repeated(tcp_fd_line(), logger::kError, name_,
                          ": sharing fd is not supported for tcp/ip session");
    status = ZQ_INVALID_OPERATION;
  } else if (header->handle_count != 1 || descriptors.size() != 1 || !pieces ||
             pieces->size() != 1 || !pieces->front() || pieces->front()->offset != offset ||
             pieces->front()->size != size) {
    // Refused rather than left unanswered: the client would wait out its whole time-out.
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": malformed shm registration: ", descriptors.size(),
                     " descriptors for handle count ", header->handle_count);
    status = ZQ_INVALID_VALUE;
  } else {
    const auto& piece = *pieces->front();
    logger_->debug("fd on proxy: ", piece.handle, " size: ", piece.size, " offset: ", piece.offset);
    std::shared_ptr<ShmBuffer> buffer;
    // The descriptor counts for the client's user for as long as the buffer lives.
    std::shared_ptr<void> hold;
    {
      MutexLock lock(client_mutex_);
      hold = transreceiver_ ? transreceiver_->hold_registered_memory() : nullptr;
    }
    if (!hold) {
      OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                       ": the client's user holds as much registered memory as it may");
      status = ZQ_SHMBUF_NOT_PERMITTED;
    } else {
      status = open_shm_buffer(std::move(descriptors.front()), piece, &buffer);
    }
    if (status == ZQ_SUCCESS) {
      struct Held {
        std::shared_ptr<ShmBuffer> buffer;
        std::shared_ptr<void> hold;
      };
      auto held = std::make_shared<Held>(Held{std::move(buffer), std::move(hold)});
      buffer = std::shared_ptr<ShmBuffer>(held, held->buffer.get());
      status = register_shm_buffer(std::move(buffer), &buf_id);
      if (status == ZQ_SUCCESS) {
        // Deviation: at debug, not info: a registration served reports nothing wrong.
        logger_->debug("buf id for shm registration: ", buf_id);
      } else if (status == ZQ_SHMBUF_NOT_PERMITTED) {
        OXA_LOG_REPEATED(*logger_, logger::kError, "reached maximum limit of shm registration");
      }
    }
  }
  descriptors.clear();  // what was not kept is closed before the answer leaves
  auto reply = make_reply(*header, status);
  reply->u.regshm.buf_id = buf_id;
  return send_response(std::move(reply), nullptr);
}

int ConnectedClient::release_shm(const proxy_req& header) {
  // The client writes the id as a u64; a set upper half is an invalid id, not a small one.
  const uint64_t id = header.u.unregshm.buf_id;
  int status = ZQ_SUCCESS;
  std::shared_ptr<ShmBuffer> released;  // closed outside the lock
  if (id >= kShmBufferCount) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "invalid shm buffer id");
    status = ZQ_SHMBUF_NOT_PERMITTED;
  } else {
    MutexLock lock(shm_mutex_);
    // Only an id handed out goes back to the pool, so no id is ever twice in it.
    if (shm_buffers_[id]) {
      released = std::move(shm_buffers_[id]);
      free_shm_ids_.push_back(static_cast<uint32_t>(id));
    } else {
      status = ZQ_SHMBUF_NOT_PERMITTED;
    }
  }
  if (status != ZQ_SUCCESS && id < kShmBufferCount) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": shm buffer id ", id,
                     " was not handed out");
  }
  // Closed before the answer leaves (unless a flow still holds the buffer).
  released.reset();
  return send_response(make_reply(header, status), nullptr);
}

void ConnectedClient::release_all_shm_buffers() {
  std::vector<std::shared_ptr<ShmBuffer>> released;  // closed outside the lock
  {
    MutexLock lock(shm_mutex_);
    for (auto& slot : shm_buffers_) {
      if (slot) {
        released.push_back(std::move(slot));
      }
    }
  }
  if (!released.empty()) {
    logger_->debug(name_, ": releasing ", released.size(), " shm buffers");
  }
}

std::shared_ptr<ShmBuffer> ConnectedClient::get_shm_buffer(uint32_t buf_id) {
  if (buf_id >= kShmBufferCount) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, "shm buffer index out of bounds");
    return nullptr;
  }
  MutexLock lock(shm_mutex_);
  return shm_buffers_[buf_id];
}

bool ConnectedClient::outputs_registered(
    const std::shared_ptr<transporter::FdAttributesList>& outputs) {
  if (!outputs) {
    return true;
  }
  return std::all_of(outputs->begin(), outputs->end(), [this](const auto& piece) {
    if (!piece || piece->handle < 0) {
      return false;
    }
    // The flow writes the outputs there: a piece must lie inside its buffer.
    const auto buffer = get_shm_buffer(static_cast<uint32_t>(piece->handle));
    return buffer && buffer->holds(piece->offset, piece->size);
  });
}

// ----- responses, start and disconnect ---------------------------------------------------------

int ConnectedClient::send_response(std::shared_ptr<proxy_resp> header, BytesPtr payload) {
  if (!header) {
    return ZQ_INVALID_VALUE;
  }
  logger_->debug(name_, ": sending response to resp_id ", header->resp_id);
  OXA_STAGE_MARK(kAnswerQueued);
  const uint64_t resp_id = header->resp_id;
  int result = ZQ_SUCCESS;
  const bool inference = is_inference(header->resp_type);
  uint32_t in_service = 0;
  if (inference) {
    // Never below zero: an answer to a request that was not counted takes nothing.
    in_service = inferences_in_service_.load();
    while (in_service != 0 &&
           !inferences_in_service_.compare_exchange_weak(in_service, in_service - 1)) {
    }
    in_service -= in_service != 0 ? 1 : 0;
  }
  MutexLock lock(client_mutex_);
  if (!transreceiver_ || disconnected_.load()) {
    // A client that closes with requests in flight makes one per request.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_,
                     ": client is marked for disconnect, not sending response");
    result = ZQ_INTERNAL_ERROR;
  } else {
    // Before the client can have the answer.
    if (inference) {
      answer_was_last_.store(true);
    }
    transreceiver_->send(std::move(header), std::move(payload));
    if (inference) {
      // A client that asked again at once after its last answer does so again.
      const auto took = std::chrono::nanoseconds(steady_ns() - inference_read_at_.load());
      if (const auto watch =
              next_inference_watch(inference_follows_answer_.load(), in_service, took)) {
        next_inference_watches_.fetch_add(1);
        infer_flow_req_queue_->expect_within(*watch);
      }
    }
  }
  flows_map_->erase(resp_id);
  if (disconnected_.load()) {
    // The disconnect's clean-up waits for the flows to end (it starts after the mark).
    {
      MutexLock ended(flows_end_mutex_);  // a clean-up between its look and its wait gets it
    }
    flow_ended_.signal_all();
  }
  return result;
}

int ConnectedClient::set_transreceiver(std::shared_ptr<transporter::ITransReceiver> receiver) {
  MutexLock lock(client_mutex_);
  transreceiver_ = std::move(receiver);
  return 0;
}

void ConnectedClient::set_file_user(utils::FileUser user) {
  MutexLock lock(client_mutex_);
  file_user_ = std::move(user);
}

utils::FileUser ConnectedClient::get_file_user() {
  MutexLock lock(client_mutex_);
  return file_user_;
}

int ConnectedClient::init() {
  (void)device_manager_->insert_client_model_device_map(shared_from_this(), client_model_map_);
  MutexLock lock(tasks_mutex_);
  infer_request_processing_task_ = concurrent::make_task<std::shared_ptr<ConnectedClient>>(
      "infer_request_processing_task_" + name_, &ConnectedClient::infer_request_processing);
  model_load_unload_request_processing_task_ =
      concurrent::make_task<std::shared_ptr<ConnectedClient>>(
          "model_load_unload_request_processing_task_" + name_,
          &ConnectedClient::model_load_unload_request_processing);
  endpoint_flows_request_processing_task_ = concurrent::make_task<std::shared_ptr<ConnectedClient>>(
      "endpoint_flows_request_processing_task_" + name_,
      &ConnectedClient::endpoint_flows_request_processing);
  sondar_flows_processor_ = concurrent::make_task<std::shared_ptr<ConnectedClient>>(
      "sondar_flows_processor_" + name_, &ConnectedClient::sondar_flows_processing);
  return 0;
}

int ConnectedClient::run() {
  logger_->trace(name_, ": run");
  auto self = shared_from_this();
  MutexLock lock(tasks_mutex_);
  if (disconnected_.load()) {
    return 0;  // gone before its tasks were started: none are needed
  }
  if (!infer_request_processing_task_ || !model_load_unload_request_processing_task_ ||
      !endpoint_flows_request_processing_task_ || !sondar_flows_processor_) {
    return ZQ_INTERNAL_ERROR;
  }
  try {
    infer_request_processing_task_->start(self);
    model_load_unload_request_processing_task_->start(self);
    endpoint_flows_request_processing_task_->start(self);
    sondar_flows_processor_->start(self);
  } catch (const std::exception& e) {
    // No thread left (the process's thread limit): the tasks that did start end with the
    // client's disconnect. Through the repeated-line rule, as it would come at every connection
    // then.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": could not start its tasks: " + e.what());
    return ZQ_INTERNAL_ERROR;
  }
  return 0;
}

int ConnectedClient::remove_from_master_map() {
  device_manager_->erase_from_master_map(shared_from_this());
  return 0;
}

int ConnectedClient::disconnect() {
  if (disconnected_.load()) {
    return 0;
  }
  // The receiver's exit below drops its reference to this client, which may be the last.
  auto self = shared_from_this();
  MutexLock lock(client_mutex_);
  if (disconnected_.exchange(true)) {
    return 0;
  }
  // The tasks are woken by the clean-up, on its own thread, not here: a woken thread takes the
  // waking one's core, and the loop thread that ends every connection at the stop waited behind
  // the four of each, for seconds at the service's bound on a busy host. Without a clean-up (none
  // could be started) they leave at their next poll of their queues.
  client_manager_->remove_client(id_);
  if (transreceiver_) {
    logger_->debug(name_, ": removing transreceiver");
    // The connection counts against its user until the clean-up has let go of the client.
    connection_hold_ = transreceiver_->hold_connection();
    transreceiver_->exit();
    transreceiver_.reset();
  }
  release_all_shm_buffers();
  // The clean-up runs where the client manager says (on a clean-up thread of its own, never the
  // loop thread); the manager counts it until its token goes.
  client_manager_->start_cleanup(
      "cc_disconnect_cleanup" + std::to_string(id_),
      [self](CleanupToken token) mutable { run_cleanup(std::move(self), std::move(token)); });
  device_manager_->erase_from_master_map(self);
  return 0;
}

void ConnectedClient::run_cleanup(std::shared_ptr<ConnectedClient> self, CleanupToken token) {
  if (!self || !self->disconnected_.load()) {
    return;
  }
  // Deviation: the line ends with the client object's address rather than a clean-up task
  // object's. A clean-up has no task object of its own here: it is a call on one of the client
  // manager's clean-up threads, each serving one clean-up after another, and that thread is named
  // in the line's prefix already. The address is the one object this clean-up works on, the same
  // in a debugger or a core dump of a clean-up that hangs.
  self->logger_->log_repeated(
      cleanup_line(), logger::kWarning, self->name_,
      ": client got disconnected... cleaning up stuff: ", static_cast<const void*>(self.get()));
  // The tasks leave now rather than at their next poll of their queues.
  self->wake_tasks();
  std::vector<std::shared_ptr<ClientTask>> tasks;
  {
    MutexLock lock(self->tasks_mutex_);
    tasks = {self->infer_request_processing_task_, self->endpoint_flows_request_processing_task_,
             self->sondar_flows_processor_, self->model_load_unload_request_processing_task_};
  }
  for (const auto& t : tasks) {
    if (!t) {
      continue;
    }
    try {
      (void)t->join();
    } catch (const std::future_error& e) {
      // No run to wait for (the only future error a join throws): the connection went before
      // its tasks were started (a failed start has its own error line), or the run's end was
      // already collected; neither is a fault. The models are still unloaded below.
      self->logger_->debug(self->name_, ": task ", t->get_name(), " was not running: ", e.what());
    } catch (const std::exception& e) {
      // A join on the task's own thread: never the clean-up's, which runs on a thread of the
      // client manager's.
      self->logger_->warning(self->name_, ": task ", t->get_name(), " was not running: ", e.what());
    }
  }
  for (const auto& t : tasks) {
    if (t) {
      t->stop();
    }
  }
  {
    MutexLock lock(self->tasks_mutex_);
    self->infer_request_processing_task_.reset();
    self->endpoint_flows_request_processing_task_.reset();
    self->sondar_flows_processor_.reset();
    self->model_load_unload_request_processing_task_.reset();
  }
  tasks.clear();
  // Only now can no task start a flow: a load started meanwhile is aborted (and rolled back)
  // rather than registering a model for a client that is gone.
  self->abort_flows_and_wait_for_their_end();
  (void)self->unload_all_models();
  std::shared_ptr<void> connection;
  {
    MutexLock lock(self->client_mutex_);
    connection = std::move(self->connection_hold_);
  }
  {
    MutexLock lock(self->cleanup_mutex_);
    self->cleaned_up_ = true;
    self->cleanup_done_.signal_all();
  }
  // The clean-up's hold on the client goes before its token: when it was the last, the client's
  // destruction is part of the clean-up that the service's stop waits for. Its connection stops
  // counting against its user once the clean-up is done.
  self.reset();
  connection.reset();
  token.reset();
}

void ConnectedClient::abort_flows_and_wait_for_their_end() {
  {
    const auto flows = flows_map_->values();
    logger_->debug(name_, ": items in flow map: ", flows.size());
    for (const auto& flow : flows) {
      if (flow) {
        (void)flow->abort();
      }
    }
  }
  // An aborted flow may still be on a device: a load that had passed its last check registers its
  // model when it finishes. Unloading only after every flow's end sees every model they left. A
  // flow that only this map still holds (a drained queue dropped it) can never end: no signal
  // comes for that, so the wait looks again every kFlowsEndPoll.
  const auto only_unreachable_left = [this] {
    return flows_map_->with_lock([](const FlowsMap::Container& items) {
      return std::all_of(items.begin(), items.end(),
                         [](const auto& entry) { return entry.second.use_count() <= 1; });
    });
  };
  const auto until = std::chrono::steady_clock::now() + concurrent::scaled_wait(kFlowsEndWait);
  bool ended = false;
  {
    MutexLock lock(flows_end_mutex_);
    while (!(ended = only_unreachable_left()) && std::chrono::steady_clock::now() < until) {
      (void)flow_ended_.wait_for(kFlowsEndPoll);
    }
  }
  const auto left = flows_map_->keys();
  if (!ended) {
    logger_->error(name_, ": ", left.size(),
                   " flows did not end in time; the client's models are unloaded without them");
  }
  for (const uint64_t id : left) {
    flows_map_->erase(id);
  }
}

void ConnectedClient::wake_tasks() {
  infer_flow_req_queue_->wake_waiters();
  model_load_unload_flow_req_queue_->wake_waiters();
  endpoint_flows_req_queue_->wake_waiters();
  sondar_flows_req_queue_->wake_waiters();
}

uint32_t ConnectedClient::tasks_waiting() const {
  return infer_flow_req_queue_->waiting() + model_load_unload_flow_req_queue_->waiting() +
         endpoint_flows_req_queue_->waiting() + sondar_flows_req_queue_->waiting();
}

bool ConnectedClient::wait_until_cleaned_up(std::chrono::milliseconds timeout) {
  MutexLock lock(cleanup_mutex_);
  cleanup_done_.wait_for(timeout, [this]() NO_THREAD_SAFETY_ANALYSIS { return cleaned_up_; });
  return cleaned_up_;
}

int ConnectedClient::unload_all_models() {
  auto flow = create_flow(kClientDisconnectModelUnloadFlow, nullptr, nullptr);
  if (!flow) {
    return 0;
  }
  logger_->trace(name_, ": processing client disconnect model_unload_all request");
  (void)flows::start_flow(**flow);
  return 0;
}

// ----- tasks -----------------------------------------------------------------------------------

bool ConnectedClient::keep_serving(const ClientTask::Ptr& task) const {
  task->increment_progress();
  return !task->stop_requested() && !disconnected_.load();
}

void ConnectedClient::infer_request_processing(ClientTask::Ptr task,
                                               std::shared_ptr<ConnectedClient> self) {
  self->logger_->trace(self->name_, ": infer_request_sender");
  while (self->keep_serving(task)) {
    if (auto element = self->infer_flow_req_queue_->wait_pop_unless(kQueueWait, self->gone_)) {
      self->logger_->trace(self->name_, ": reading the o_req_payload_pair request value");
      self->handle_infer_request(element->first, std::move(element->second));
    }
  }
  self->logger_->trace(self->name_, ": exiting infer_request_processing_task!!");
}

int ConnectedClient::take_passed_tensors(const proxy_req& req, const PayloadObjPtr& payload,
                                         const model::IModel& model, BytesPtr* inputs,
                                         std::shared_ptr<transporter::FdAttributesList>* outputs) {
  // Every descriptor of the frame is ours from here on; what is not handed on closes on return.
  auto descriptors = payload ? payload->take_descriptors() : std::vector<transporter::UniqueFd>{};
  const bool announces_descriptors = payload && payload->get_type() == transporter::kSfdPayload;
  if (announces_descriptors && !payload->can_pass_descriptors()) {
    logger_->log_repeated(tcp_fd_line(), logger::kError, name_,
                          ": sharing fd is not supported for tcp/ip session");
    return ZQ_INVALID_OPERATION;
  }
  const auto pieces = announces_descriptors ? payload->get_fd_attributes() : nullptr;
  const auto n = static_cast<std::size_t>(std::max(0, model.get_num_ip()));
  const auto m = static_cast<std::size_t>(std::max(0, model.get_num_op()));
  if (req.handle_count != n + m || descriptors.size() != n + m || !pieces ||
      pieces->size() != n + m) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": inference ", req.req_id, " passes ",
                     descriptors.size(), " handles (handle count ", req.handle_count,
                     ") for a model of ", n, " inputs and ", m, " outputs");
    return ZQ_INFER_INVALID_SHM_BUFFERS;
  }
  std::vector<std::shared_ptr<ShmBuffer>> memory(n + m);
  uint64_t input_size = 0;
  for (std::size_t i = 0; i < n + m; ++i) {
    const auto& piece = *(*pieces)[i];
    const char* why = "";
    // Inputs are only read: memory sealed against writes serves as one.
    const ShmUse use = i < n ? ShmUse::kRead : ShmUse::kReadWrite;
    if (const int status = DescriptorShmBuffer::open(std::move(descriptors[i]), piece.offset,
                                                     piece.size, use, &memory[i], &why);
        status != ZQ_SUCCESS) {
      OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": inference ", req.req_id, " handle ", i,
                       ": ", why, " (offset ", piece.offset, " size ", piece.size, "), status ",
                       status);
      return ZQ_INFER_INVALID_SHM_BUFFERS;
    }
    if (i < n) {
      input_size += piece.size;  // each at most the memory's size: no wrap in practice
    }
  }
  // Checked before the copy: the input bytes are sized by what the client states.
  if (input_size != model.get_ip_size()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": inference ", req.req_id, " passes ",
                     input_size, " input bytes, the model expects ", model.get_ip_size());
    return flows::kInferBadPayload;
  }
  auto bytes = std::make_shared<PayloadBytes>(input_size);
  uint64_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t size = memory[i]->size();
    if (memory[i]->read(0, bytes->data() + at, size) != ZQ_SUCCESS) {
      OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": inference ", req.req_id, " input ", i,
                       " cannot be read");
      return ZQ_INFER_INVALID_SHM_BUFFERS;
    }
    at += size;
  }
  auto list = std::make_shared<transporter::FdAttributesList>();
  for (std::size_t j = n; j < n + m; ++j) {
    // The buffer starts at the record's offset: the output goes to its start.
    const auto& passed = *std::static_pointer_cast<DescriptorShmBuffer>(memory[j]);
    list->push_back(std::make_shared<transporter::fd_attributes>(
        transporter::fd_attributes{passed.fd(), 0, passed.size(), std::move(memory[j])}));
  }
  *inputs = std::move(bytes);
  *outputs = std::move(list);
  return ZQ_SUCCESS;
}

void ConnectedClient::handle_infer_request(const ReqPtr& req, PayloadObjPtr payload) {
  OXA_STAGE_MARK(kInferTaskTook);
  const auto model = get_model_by_id(model_id_of(*req));
  const uint32_t n = model ? static_cast<uint32_t>(std::max(0, model->get_num_ip())) : 0;
  BytesPtr inputs;
  std::shared_ptr<transporter::FdAttributesList> outputs;
  if (req->req_type == protocol::kReqInferFd) {
    if (!model) {
      // The flow answers the unknown model; the descriptors close now.
      if (payload) {
        (void)payload->take_descriptors();
      }
      inputs = std::make_shared<PayloadBytes>();
    } else if (const int status = take_passed_tensors(*req, payload, *model, &inputs, &outputs);
               status != ZQ_SUCCESS) {
      (void)send_response(make_reply(*req, status), nullptr);
      return;
    }
  } else if (payload) {
    inputs = payload->get_inputs(n);
    outputs = payload->get_outputs(n);
  }
  // From here the flow holds the bytes alone: once it has written them to the device they go
  // back for the connection's next request, even when this thread has not run again by then.
  payload.reset();
  if (req->req_type == protocol::kReqInferShm && (!inputs || !outputs_registered(outputs))) {
    // Pieces that name no registered buffer, or fewer pieces than the model has inputs.
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": invalid shm buffers for infer request: ", req->req_id);
    (void)send_response(make_reply(*req, ZQ_INFER_INVALID_SHM_BUFFERS), nullptr);
    return;
  }
  int32_t type = kInferenceFlow;
  switch (req->req_type) {
    case protocol::PROXY_REQ_LLM_TOKEN_GEN:
    case protocol::PROXY_REQ_LLM_PROMPT_PROCESSING:
      type = kLLMInferenceFlow;
      break;
    case protocol::PROXY_REQ_LLM_V2_TOKEN_GEN:
    case protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING:
    case protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING:
      type = kLLMv2InferenceFlow;
      break;
    default:
      break;
  }
  auto flow = create_flow(type, req, std::move(inputs), std::move(outputs));
  if (!flow) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, ": couldn't create infer flow");
    return;
  }
  logger_->debug(name_, ": processing infer request:", req->req_id);
  start_flow(req, *flow);
  OXA_STAGE_MARK(kFlowSubmitted);
}

void ConnectedClient::model_load_unload_request_processing(ClientTask::Ptr task,
                                                           std::shared_ptr<ConnectedClient> self) {
  self->logger_->trace(self->name_, " request_generating_task()");
  while (self->keep_serving(task)) {
    if (auto element =
            self->model_load_unload_flow_req_queue_->wait_pop_unless(kQueueWait, self->gone_)) {
      self->logger_->debug(self->name_, ": popped from model_load_unload_flow_req_queue");
      self->handle_model_request(element->first, element->second);
    }
  }
  self->logger_->trace(self->name_, " exiting model_load_request_sending_task");
}

void ConnectedClient::handle_model_request(const ReqPtr& req, const PayloadObjPtr& payload) {
  BytesPtr inputs = payload ? payload->get_inputs(1) : nullptr;
  if (req->req_type != protocol::PROXY_REQ_MODEL_REMOVE) {
    auto flow = create_flow(kModelLoadFlow, req, std::move(inputs));
    if (!flow) {
      OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": couldn't create model flow");
      return;
    }
    // Deviation: at debug, not info: a request being processed reports nothing wrong.
    logger_->debug(name_, ": epid_bitmask: ", static_cast<uint32_t>(epid_bitmask(*req)));
    logger_->debug(name_, ": processing model load request: ", req->req_id);
    start_flow(req, *flow);
    return;
  }
  const uint32_t model_id = model_id_of(*req);
  std::shared_ptr<DeviceList> devices;
  model_map::ModelPtr model;
  if (const int status = validate_model_unload(*req, &devices, &model); status != 0) {
    // Answered here: an unload flow finished without running would report success.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_,
                     ": invalid request for model_id:", model_id);
    (void)send_response(make_reply(*req, status), nullptr);
    return;
  }
  auto flow = create_flow(kModelUnloadFlow, req, std::move(inputs), nullptr, nullptr,
                          std::move(model), std::move(devices));
  if (!flow) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": couldn't create model unload flow for model_id: ", model_id);
    return;
  }
  // Deviation: at debug, not info: a request being processed reports nothing wrong.
  logger_->debug("processing model_unload request req_id = ", req->req_id, "model_id = ", model_id);
  start_flow(req, *flow);
}

void ConnectedClient::endpoint_flows_request_processing(ClientTask::Ptr task,
                                                        std::shared_ptr<ConnectedClient> self) {
  while (self->keep_serving(task)) {
    if (auto element = self->endpoint_flows_req_queue_->wait_pop_unless(kQueueWait, self->gone_)) {
      self->logger_->debug(self->name_, ": reading the req_payload_pair request value");
      self->handle_endpoint_request(element->first, element->second);
    }
  }
  self->logger_->trace(self->name_, ": exiting endpoint_flows_sending_task");
}

void ConnectedClient::handle_endpoint_request(const ReqPtr& req, const BytesPtr& bytes) {
  struct Route {
    uint16_t req_type;
    int32_t flow_type;
    const char* created;  // trace text after the name, or null
    const char* failed;
  };
  static constexpr Route kRoutes[] = {
      {protocol::PROXY_REQ_EP_LIST, kEndpointListFlow, ": processing eplist request: ",
       ": couldn't create fetch ep_list flow"},
      {protocol::PROXY_REQ_EP_BRING_UP, kEndpointBringupFlow, ": processing ep bringup request: ",
       ": couldnt create ep bringup flow"},
      {protocol::PROXY_REQ_EP_STATS, kEndpointStatsFlow, nullptr,
       ": couldn't create ep stats flow"},
      {protocol::PROXY_REQ_EP_DRAM_STATS, kEndpointDRAMStatFlow, nullptr,
       ": couldn't create ep dram stats flow"},
      {protocol::PROXY_REQ_EP_POWER_STATE_SWITCH, kEndpointPowerSwitchFlow,
       ": processing pwr switch request: ", ": couldn't create ep statusflow"},
      {protocol::PROXY_REQ_EP_STATUS, kEndpointStatusFlow, ": processing ep status request: ",
       ": couldnt create ep status flow"},
      {protocol::PROXY_REQ_EP_BSY_STATS, kEndpointBusyStatsFlow, nullptr,
       ": couldn't create ep busy stats flow"},
      {protocol::kReqLlmCfgUpdate, kLLMConfigUpdateFlow, ": processing ep status request: ",
       ": couldnt create ep status flow"},
  };
  const auto* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                   [&](const Route& r) { return r.req_type == req->req_type; });
  if (route == std::end(kRoutes)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": req_type is neither for "
                     "ep_list/ep_bringup/ep_pow_state/ep_dram_stats/ep_busy_stats flow");
    return;
  }
  std::shared_ptr<device_manager::IDevice> device;
  if (route->flow_type == kEndpointStatusFlow) {
    if (auto devices = device_manager_->devices_by_epid_bitmask(epid_bitmask(*req));
        devices && !devices->empty()) {
      device = devices->front();
    }
  }
  auto flow = create_flow(route->flow_type, req, bytes, nullptr, device);
  if (!flow) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, route->failed);
    return;
  }
  if (route->req_type == protocol::PROXY_REQ_EP_DRAM_STATS) {
    // Deviation: at debug, not info: a request being processed reports nothing wrong.
    logger_->debug("instance name: ", name_, " processing ep dram stats request: ", req->req_id);
  } else if (route->req_type == protocol::PROXY_REQ_EP_BSY_STATS) {
    logger_->debug(name_, ": processing ep busy stats request=", req->req_id);
  } else if (route->created != nullptr) {
    logger_->trace(name_, route->created, req->req_id);
  }
  if (route->flow_type != kEndpointStatusFlow) {
    start_flow(req, *flow);
    return;
  }
  // The status flow runs to its end on this task.
  flows_map_->set(req->req_id, *flow);
  auto& status_flow = **flow;
  if (status_flow.init() != 0 || status_flow.run() != 0 || status_flow.begin() != 0) {
    (void)status_flow.finish();
    return;
  }
  (void)status_flow.wait();
  (void)status_flow.finish();
}

void ConnectedClient::sondar_flows_processing(ClientTask::Ptr task,
                                              std::shared_ptr<ConnectedClient> self) {
  while (self->keep_serving(task)) {
    if (auto element = self->sondar_flows_req_queue_->wait_pop_unless(kQueueWait, self->gone_)) {
      self->logger_->debug(self->name_, ": reading the front request value");
      self->handle_sondar_request(element->first, element->second);
    }
  }
  self->logger_->trace("exiting sondar_flows_processing_task");
}

void ConnectedClient::handle_sondar_request(const ReqPtr& req, const BytesPtr& bytes) {
  int32_t type = -1;
  switch (req->req_type) {
    case protocol::PROXY_REQ_SONDAR_REGREAD:
      type = kSondarRegReadFlow;
      break;
    case protocol::PROXY_REQ_SONDAR_REGWRITE:
      type = kSondarRegWriteFlow;
      break;
    case protocol::PROXY_REQ_SONDAR_MEMREAD:
      type = kSondarMemReadFlow;
      break;
    case protocol::PROXY_REQ_SONDAR_MEMWRITE:
      type = kSondarMemWriteFlow;
      break;
    case protocol::PROXY_REQ_SONDAR_BLKREAD:
      type = kSondarBlkReadFlow;
      break;
    case protocol::PROXY_REQ_SONDAR_BLKWRITE:
      type = kSondarBlkWriteFlow;
      break;
    default: {
      // Only the six debug accesses are queued here (on_request drops the level-1 requests).
      OXA_LOG_REPEATED(*logger_, logger::kError, "req_type does not belong to sondar flow");
      return;
    }
  }
  auto flow = create_flow(type, req, bytes);
  if (!flow) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "couldn't create reg read flow");
    return;
  }
  logger_->debug("processing reg read request: ", req->req_id);
  flows_map_->set(req->req_id, *flow);
  // The debug-access flows answer from their own finish.
  (void)(*flow)->init();
  (void)(*flow)->run();
}

// ----- model-unload checks ---------------------------------------------------------------------

std::shared_ptr<DeviceList> ConnectedClient::get_devices_by_epid_bitmask(uint64_t mask) {
  auto devices = device_manager_->devices_by_epid_bitmask(mask);
  if (!devices) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": no devices found for epid_bimask: ", mask);
    return nullptr;
  }
  return std::make_shared<DeviceList>(std::move(*devices));
}

model_map::ModelPtr ConnectedClient::get_model_by_id(uint32_t model_id) {
  auto model = device_manager_->get_model_by_id(model_id);
  if (!model || !*model) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": couldn't fetch model by model_id: ", model_id, " from device_manager");
    return nullptr;
  }
  return *model;
}

bool ConnectedClient::validate_epid_bitmask(const proxy_req& header) {
  const auto good = device_manager_->get_list_of_good_devices();
  if (!good) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": couldn't fetch list of good devices from device_manager");
    return false;
  }
  uint64_t good_mask = 0;
  for (const auto& device : *good) {
    const uint64_t id = device->get_id();
    if (id < 64) {
      good_mask |= uint64_t{1} << id;
    }
  }
  if ((epid_bitmask(header) & good_mask) != 0) {
    logger_->debug(name_, ": received a valid epid bitmask");
    return true;
  }
  OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": invalid epid bit mask received");
  return false;
}

int ConnectedClient::validate_model_unload(const proxy_req& header,
                                           std::shared_ptr<DeviceList>* devices,
                                           model_map::ModelPtr* model) {
  if (!validate_epid_bitmask(header)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": invalid epid_bitmask: ", static_cast<uint32_t>(epid_bitmask(header)),
                     " provided for model unload, some devices are in bad state");
    return ZQ_ENDPOINT_INVALID_PARAMS;
  }
  auto listed = get_devices_by_epid_bitmask(epid_bitmask(header));
  if (!listed) {
    return ZQ_ENDPOINT_INVALID_PARAMS;
  }
  auto found = get_model_by_id(model_id_of(header));
  if (!found) {
    return ZQ_MODEL_INVALID_HANDLE;
  }
  const uint32_t model_id = found->get_model_id();
  if (!model_map_->contains(found)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": model doesn't exist in client model map, model_id: ", model_id);
    return ZQ_MODEL_INVALID_HANDLE;
  }
  const auto loaded = model_map_->get_devices(found);
  if (!loaded) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": couldn't fetch loaded_device_set by model from client_model_map, "
                     "model_id: ",
                     model_id);
    return ZQ_MODEL_INVALID_HANDLE;
  }
  for (const auto& device : *listed) {
    if (loaded->count(device) == 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                       ": incorrect model unload requested for ep_id: ", device->get_id(),
                       " model_id: ", model_id);
      return ZQ_ENDPOINT_INVALID_PARAMS;
    }
  }
  *devices = std::move(listed);
  *model = std::move(found);
  return 0;
}

}  // namespace vlt::zeu::proxy::client_manager
