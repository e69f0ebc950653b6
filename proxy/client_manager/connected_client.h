// ConnectedClient: the service's object for one accepted connection. on_request (loop thread)
// answers register, close, echo, the reference count and the shared-memory requests at once,
// refuses the debug accesses of a peer that is not privileged (204), runs the three version flows
// inline and queues everything else to four tasks (inference, model load/unload, endpoint, debug
// access) that turn requests into flows. Any thread may answer through send_response; disconnect
// (loop thread) marks the client, closes its connection and leaves the clean-up (ending the
// tasks' waits and the tasks, aborting flows, unloading the client's models) to a clean-up thread
// of the client manager's; the closed connection counts against its user until that clean-up has
// ended. Always owned by a shared pointer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/map.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "proxy/client_manager/client_model_map.h"
#include "proxy/client_manager/device_services.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/client_manager/i_connected_client_manager.h"
#include "proxy/flows/i_flow.h"
#include "proxy/flows/i_flow_factory.h"

namespace vlt::zeu::proxy::client_manager {

// Number of shared-memory buffer ids (0 to 127); the refusal carries this number as its id.
inline constexpr uint32_t kShmBufferCount = 128;

// After an inference's answer went out: how long the client's inference task watches for the
// client's next request instead of sleeping, so that its wake-up overlaps the request's way to
// the service and the request's arrival wakes nobody. None unless the client's first request
// after its last answer was an inference (`follows`), none of its inferences is left in the
// service (`in_service`: it waits for this answer, as a client that keeps several in flight does
// not), and this one was answered within the longest watch of its request's arrival (`took`: a
// chip that takes milliseconds never is). The watch is the longest watch; none where the watching
// policy would not let the task watch now (concurrent::watching_allowed).
[[nodiscard]] std::optional<std::chrono::microseconds> next_inference_watch(
    bool follows, uint32_t in_service, std::chrono::steady_clock::duration took);

class ConnectedClient : public IConnectedClient,
                        public std::enable_shared_from_this<ConnectedClient> {
 public:
  using ReqPtr = std::shared_ptr<protocol::proxy_req>;
  using PayloadObjPtr = std::shared_ptr<transporter::IOxaPayload>;
  using BytesPtr = std::shared_ptr<PayloadBytes>;
  using PayloadQueue = concurrent::Queue<std::pair<ReqPtr, PayloadObjPtr>>;
  using BytesQueue = concurrent::Queue<std::pair<ReqPtr, BytesPtr>>;
  using ClientTask = concurrent::Task<std::shared_ptr<ConnectedClient>>;
  using FlowsMap = concurrent::Map<uint64_t, std::shared_ptr<flows::IFlow>>;

  // Only the client factory constructs clients, always inside a shared pointer. The three
  // pointers are not owned and outlive the client.
  ConnectedClient(std::string name, uint64_t id, IDeviceServices* device_manager,
                  flows::IFlowFactory* flow_factory, IConnectedClientManager* client_manager);
  ~ConnectedClient() override;
  ConnectedClient(const ConnectedClient&) = delete;
  ConnectedClient& operator=(const ConnectedClient&) = delete;

  int on_request(ReqPtr header, PayloadObjPtr payload) override;
  int on_request_bytes(ReqPtr header, BytesPtr bytes) override;
  int on_request_bytes_ex(ReqPtr header, BytesPtr bytes, std::shared_ptr<void> unused) override;
  int send_response(std::shared_ptr<protocol::proxy_resp> header, BytesPtr payload) override
      EXCLUDES(client_mutex_);
  int set_transreceiver(std::shared_ptr<transporter::ITransReceiver> receiver) override
      EXCLUDES(client_mutex_);
  std::shared_ptr<model_map::IClientModelMap> get_client_model_map() override {
    return model_map_;
  }
  std::string get_instance_name() override { return name_; }
  int disconnect() override EXCLUDES(client_mutex_);
  uint64_t get_id() override { return id_; }
  // Registers the model map in the master map and creates the four tasks (not started); 0.
  int init() override EXCLUDES(tasks_mutex_);
  // Starts the four tasks (any thread; nothing once disconnected); 401 when init has not made
  // them or a thread could not be made (the tasks already started end with the disconnect).
  int run() override EXCLUDES(tasks_mutex_);
  int remove_from_master_map() override;
  std::shared_ptr<ShmBuffer> get_shm_buffer(uint32_t buf_id) override EXCLUDES(shm_mutex_);
  void set_file_user(utils::FileUser user) override EXCLUDES(client_mutex_);
  utils::FileUser get_file_user() override EXCLUDES(client_mutex_);
  void set_privileged(bool privileged) override { privileged_.store(privileged); }

  // Puts `buffer` under the top free id: 0 and the id, or, with id kShmBufferCount, 403
  // (ZQ_SHMBUF_NOT_PERMITTED) when every id is taken or 401 (ZQ_INTERNAL_ERROR) once the client
  // is disconnected. A buffer that is not kept is released with the call. Any thread.
  [[nodiscard]] int register_shm_buffer(std::shared_ptr<ShmBuffer> buffer, uint32_t* buf_id)
      EXCLUDES(shm_mutex_);

  // The good devices named by `mask`; null (after an error line) when none.
  std::shared_ptr<DeviceList> get_devices_by_epid_bitmask(uint64_t mask);
  // The loaded model of that id; null (after an error line) when there is none.
  model_map::ModelPtr get_model_by_id(uint32_t model_id);
  // True when at least one endpoint of the request's mask is a good device.
  bool validate_epid_bitmask(const protocol::proxy_req& header);
  // The checks before a model unload: 0, 231 (ZQ_ENDPOINT_INVALID_PARAMS: an endpoint of the mask
  // is not good, or does not hold the model for this client) or 241 (ZQ_MODEL_INVALID_HANDLE: this
  // client does not hold the model). On 0, `devices` and `model` are the unload's arguments.
  [[nodiscard]] int validate_model_unload(const protocol::proxy_req& header,
                                          std::shared_ptr<DeviceList>* devices,
                                          model_map::ModelPtr* model);

  [[nodiscard]] bool is_disconnected() const { return disconnected_.load(); }
  // Waits up to `timeout` until the clean-up after a disconnect has ended (tasks ended, flows
  // aborted and ended, the unload of the client's models started); whether it has.
  [[nodiscard]] bool wait_until_cleaned_up(std::chrono::milliseconds timeout) EXCLUDES(cleanup_mutex_);
  [[nodiscard]] const std::shared_ptr<FlowsMap>& flows_map() const { return flows_map_; }
  // How many of the client's four tasks wait for a request now.
  [[nodiscard]] uint32_t tasks_waiting() const;
  // How often the inference task was asked to watch for the client's next inference.
  [[nodiscard]] uint64_t next_inference_watches() const { return next_inference_watches_.load(); }
  [[nodiscard]] const std::shared_ptr<model_map::ClientModelDeviceMap>& client_model_map() const {
    return client_model_map_;
  }

 private:
  // The reply header for `req`: magic, id, type, return type 2, byte 19, `status`.
  static std::shared_ptr<protocol::proxy_resp> make_reply(const protocol::proxy_req& req,
                                                          int32_t status);
  std::optional<std::shared_ptr<flows::IFlow>> create_flow(
      int32_t type, const ReqPtr& request, BytesPtr payload,
      std::shared_ptr<transporter::FdAttributesList> outputs = nullptr,
      std::shared_ptr<device_manager::IDevice> device = nullptr, model_map::ModelPtr model = nullptr,
      std::shared_ptr<DeviceList> devices = nullptr);
  // Keeps the flow in flows_map under the request id and starts it (init, run; finish on failure).
  void start_flow(const ReqPtr& request, const std::shared_ptr<flows::IFlow>& flow);
  void run_version_flow(int32_t type, const ReqPtr& header, BytesPtr bytes, const char* created,
                        const char* failed);
  // Type 24: checks the frame (one passed descriptor, its record matching the header), maps the
  // memory and answers the status with the buffer id (kShmBufferCount when refused).
  int register_shm(const ReqPtr& header, const PayloadObjPtr& payload)
      EXCLUDES(shm_mutex_, client_mutex_);
  // Type 25: releases an id that this client was handed; 403 for any other id.
  int release_shm(const protocol::proxy_req& header) EXCLUDES(shm_mutex_);
  // The registration's memory as a buffer the service reads and writes
  // (DescriptorShmBuffer::open statuses).
  [[nodiscard]] int open_shm_buffer(transporter::UniqueFd fd, const transporter::fd_attributes& piece,
                                    std::shared_ptr<ShmBuffer>* buffer);
  // Empties the whole table (on disconnect); each buffer's descriptor is closed
  // when no flow holds it any more.
  void release_all_shm_buffers() EXCLUDES(shm_mutex_);
  // Type 103, on the inference task: checks the memory of every passed descriptor (as a
  // registration does; inputs need only be readable), copies the inputs out of theirs into
  // `*inputs`, in order, and hands the outputs' buffers to `*outputs`. 0, or 250 when the
  // descriptors and their records do not match the model's inputs and outputs, a record does not
  // lie inside its memory, or the memory is refused or cannot be read; 203 on a connection that
  // cannot pass descriptors; 562 when the inputs are not the model's input size. Every descriptor
  // not handed on is closed on return.
  [[nodiscard]] int take_passed_tensors(const protocol::proxy_req& req,
                                        const PayloadObjPtr& payload, const model::IModel& model,
                                        BytesPtr* inputs,
                                        std::shared_ptr<transporter::FdAttributesList>* outputs);
  // True when every output piece names a registered buffer and lies inside it.
  bool outputs_registered(const std::shared_ptr<transporter::FdAttributesList>& outputs);

  // Task bodies.
  static void infer_request_processing(ClientTask::Ptr task, std::shared_ptr<ConnectedClient> self);
  static void model_load_unload_request_processing(ClientTask::Ptr task,
                                                   std::shared_ptr<ConnectedClient> self);
  static void endpoint_flows_request_processing(ClientTask::Ptr task,
                                                std::shared_ptr<ConnectedClient> self);
  static void sondar_flows_processing(ClientTask::Ptr task, std::shared_ptr<ConnectedClient> self);
  // The clean-up after the disconnect, on the thread the client manager runs it on (once per
  // disconnect): wakes the tasks and waits for their end, aborts the flows and waits for theirs,
  // starts the unload of the client's models; lets go of `self`, then of `token`.
  static void run_cleanup(std::shared_ptr<ConnectedClient> self, CleanupToken token);
  void handle_infer_request(const ReqPtr& req, PayloadObjPtr payload);
  void handle_model_request(const ReqPtr& req, const PayloadObjPtr& payload);
  void handle_endpoint_request(const ReqPtr& req, const BytesPtr& bytes);
  void handle_sondar_request(const ReqPtr& req, const BytesPtr& bytes);
  // True while the task should go on serving its queue.
  bool keep_serving(const ClientTask::Ptr& task) const;
  // Ends the four tasks' waits for a request: once disconnected they leave at once instead of at
  // their next poll of their queues (within kQueueWait).
  void wake_tasks();
  // Aborts every flow of flows_map_ and waits, up to kFlowsEndWait, until each has ended (its
  // answer, refused once disconnected, takes it out of the map) or is held by the map alone (no
  // one can end it any more); what is left is dropped.
  void abort_flows_and_wait_for_their_end() EXCLUDES(flows_end_mutex_);
  int unload_all_models();

  const std::string name_;
  const uint64_t id_;
  IDeviceServices* const device_manager_;
  flows::IFlowFactory* const flow_factory_;
  IConnectedClientManager* const client_manager_;
  logger::LoggerPtr logger_;

  const std::shared_ptr<PayloadQueue> infer_flow_req_queue_;
  const std::shared_ptr<PayloadQueue> model_load_unload_flow_req_queue_;
  const std::shared_ptr<BytesQueue> endpoint_flows_req_queue_;
  const std::shared_ptr<model_map::ClientModelDeviceMap> client_model_map_;
  const std::shared_ptr<BytesQueue> sondar_flows_req_queue_;
  const std::shared_ptr<model_map::ClientModelMap> model_map_;
  const std::shared_ptr<FlowsMap> flows_map_;

  // The tasks' wait for a request ends with the disconnect.
  const std::function<bool()> gone_;

  Mutex client_mutex_;
  std::shared_ptr<transporter::ITransReceiver> transreceiver_ GUARDED_BY(client_mutex_);
  // After the disconnect: the closed connection's counts, kept for its user until the clean-up
  // has ended (or, when none ran, until the client is gone).
  std::shared_ptr<void> connection_hold_ GUARDED_BY(client_mutex_);
  // The service's own rights until the transport names the connection's peer.
  utils::FileUser file_user_ GUARDED_BY(client_mutex_);
  // Refused the debug accesses until the transport names its peer privileged.
  std::atomic<bool> privileged_{false};
  std::atomic<bool> disconnected_{false};
  // Whether an inference's answer went out since the client's last request.
  std::atomic<bool> answer_was_last_{false};
  // Whether that first request was an inference; the client's inferences read and not yet
  // answered, and when the last of them was read (steady clock, nanoseconds).
  std::atomic<bool> inference_follows_answer_{false};
  std::atomic<uint32_t> inferences_in_service_{0};
  std::atomic<int64_t> inference_read_at_{0};
  std::atomic<uint64_t> next_inference_watches_{0};

  Mutex tasks_mutex_;
  std::shared_ptr<ClientTask> infer_request_processing_task_ GUARDED_BY(tasks_mutex_);
  std::shared_ptr<ClientTask> model_load_unload_request_processing_task_ GUARDED_BY(tasks_mutex_);
  std::shared_ptr<ClientTask> endpoint_flows_request_processing_task_ GUARDED_BY(tasks_mutex_);
  std::shared_ptr<ClientTask> sondar_flows_processor_ GUARDED_BY(tasks_mutex_);

  // Signalled each time an answer takes its flow out of flows_map_: the disconnect's clean-up
  // waits for the map to empty before it unloads the client's models.
  Mutex flows_end_mutex_;
  CondVar flow_ended_{&flows_end_mutex_};

  Mutex cleanup_mutex_;
  CondVar cleanup_done_{&cleanup_mutex_};
  bool cleaned_up_ GUARDED_BY(cleanup_mutex_) = false;

  // Read by flows on other threads while the loop thread registers and releases.
  Mutex shm_mutex_;
  std::vector<std::shared_ptr<ShmBuffer>> shm_buffers_ GUARDED_BY(shm_mutex_);
  std::deque<uint32_t> free_shm_ids_ GUARDED_BY(shm_mutex_);
};

}  // namespace vlt::zeu::proxy::client_manager
