// Device: the service's object for one accelerator chip, over the chip's I/O object. It owns five
// flow queues and six tasks that carry flows through their steps (inference begin, inference wait
// and finish, model sub-flows, debug access, device requests) and dispatch host-interface
// answers, the map of outstanding host-interface requests, the active load and inference count
// that load balancing reads, the pool of command-processor slots and the map of model bindings.
//
// Threads: the device manager's thread makes, brings up, runs and exits the device; flows, the
// client tasks, the load balancer, the thermal task and the recovery task call the rest from any
// thread; the six tasks run on their own threads and hold the device while they run. The state,
// load, CP-slot, binding, request, dispatch and flow-owner mutexes are each taken alone; the
// queues' and maps' own locks nest inside them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/map.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "proxy/device_manager/answer_schedule.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/device_manager/i_device_recovery.h"
#include "proxy/device_manager/look_alarm.h"
#include "proxy/flows/i_flow.h"
#include "sysapi/hif.h"

namespace vlt::zeu::oxadevice::oxa2device {
class FwLiveLogger;
}  // namespace vlt::zeu::oxadevice::oxa2device

namespace vlt::zeu::proxy::memory_manager {
class IMemoryManager;
}  // namespace vlt::zeu::proxy::memory_manager

namespace vlt::zeu::proxy::device_manager {

// Command-processor slots: indices below this count may be given back; 0 is never handed out.
inline constexpr int kCpSlotCount = 128;
// Inference context slots handed out by next_context_index.
inline constexpr uint32_t kContextIndexCount = 1024;
// Loads within this distance of 0 count as 0 (the models' latency unit).
inline constexpr float kIdleLoad = 10.0f;
// How long a queue task waits for a flow before it looks at its stop flag again, and how often a
// task holding a flow polls a device that is not ready (both times the wait scale).
inline constexpr auto kQueuePoll = std::chrono::seconds(1);
inline constexpr auto kNotReadyPoll = std::chrono::milliseconds(100);
// The response task's pause between looks while an answer may be due (before that it sleeps
// through the part of the request's time on the chip in which no answer came, see AnswerSchedule);
// a push whose answer may be there at once ends the pause early.
inline constexpr auto kResponsePoll = std::chrono::microseconds(100);
// For an inference submitted to a device whose last answer took `last_took` from its push: how
// long the response and results tasks watch for it instead of sleeping (the process's longest
// watch: its way to the chip and back takes well under that on an unloaded machine), so that their wake-ups
// overlap its way to the chip; none (they sleep and are woken as usual) where the process's
// watching policy would not let them watch (concurrent::watching_allowed), before any answer,
// and when the last answer took longer than a pause (a chip that takes that long leaves time to
// wake them, and watching through it would cost more than a wake-up).
[[nodiscard]] std::optional<std::chrono::microseconds> announced_watch(
    std::optional<std::chrono::steady_clock::duration> last_took);

// After an inference's answer went out: how long the inference task watches for the next
// submission instead of sleeping (the process's longest watch: a client that asks again as soon
// as it has its answer takes well under that to turn around), so that its wake-up overlaps the
// next request's way to the device and the submission wakes nobody. Only while watching is
// allowed, on a device whose last answer took a pause or less from its push (`last_took`, as
// announced_watch), and whose last submission came within the longest watch of the answer before
// it (`followed_answer_by`;
// none: it did not follow an answer, as a client's that keeps several inferences in flight).
[[nodiscard]] std::optional<std::chrono::microseconds> next_submission_watch(
    std::optional<std::chrono::steady_clock::duration> last_took,
    std::optional<std::chrono::steady_clock::duration> followed_answer_by);

// How long exit waits for the device's tasks to end after stopping them (times the wait scale):
// twice the poll in which an idle task notices the stop; never less than kMinTaskEndWait, as a
// task that has noticed it may be held up that long on a loaded machine before it ends.
inline constexpr auto kTaskEndBound = 2 * kQueuePoll;
inline constexpr auto kMinTaskEndWait = std::chrono::seconds(1);

// Polls of a direct answer, one millisecond apart (times the wait scale).
inline constexpr uint32_t kDirectAnswerPolls = 0x600000;
inline constexpr auto kDirectAnswerPoll = std::chrono::milliseconds(1);

class Device : public IDevice, public IDeviceRecovery, public std::enable_shared_from_this<Device> {
 public:
  using FlowPtr = std::shared_ptr<flows::IFlow>;
  using FlowQueue = concurrent::Queue<FlowPtr>;
  using DeviceTask = concurrent::Task<std::shared_ptr<Device>>;
  using HifHandlePtr = std::shared_ptr<hif_handle::HifHandle>;

  // `name` is "Device_" + id. Makes the queues and maps and fills the CP-slot pool; starts
  // nothing. The device is not ready (state 1) until its bring-up says otherwise.
  Device(std::string name, uint64_t id, std::shared_ptr<IOxaIO> io, bool exit_on_interface_error);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- Lifecycle (the device manager's thread) ----
  std::string get_name() override { return name_; }
  int init() override;
  // The I/O object's run, then the six tasks made by initialize_task_threads, in order; the I/O
  // object's failure is returned and nothing starts.
  int run() override EXCLUDES(lifecycle_mutex_);
  // Ends the device's requests and waits (end_requests), stops the six tasks, the I/O object and
  // the live logger, and waits until the tasks have ended: a task that is idle, or holding a flow
  // while the device is not ready, ends within about a second. A task still running after
  // kTaskEndBound is left to end on its own (logged), so that the stop does not wait on a wait
  // of a flow's that nothing ends. 0.
  int exit() override EXCLUDES(lifecycle_mutex_);
  // Makes the six tasks (not started).
  void initialize_task_threads() EXCLUDES(lifecycle_mutex_);

  // ---- Work ----
  // Work types 0, 4, 5, 26 (inferences, unload barrier) add their latency to the load and go to
  // the inference queue; 1, 2, 3, 7, 8, 18, 19 to the model queue; 6 to the device-request queue;
  // 20..25 to the debug-access queue. Others, and items that are no flow: ZQ_INVALID_OPERATION.
  int submit(std::shared_ptr<lb::IWorkItem> work) override;
  // Drains the inference, results and model queues and aborts every drained flow. A flow that a
  // queue task is working on stays that task's to finish; every other drained flow is finished
  // here (it answers its abort), and the task that held it at its queue's front leaves it. 0.
  int abort_queued_flows() override EXCLUDES(owner_mutex_);
  // How often the inference task was asked to watch for the submission following an answer.
  [[nodiscard]] uint64_t next_submission_watches() const { return next_submission_watches_.load(); }
  // When the look that found the last answer was planned (how late the response task woke for it
  // does not count): tests.
  [[nodiscard]] std::chrono::steady_clock::time_point last_answer_look() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_answer_look_.load(std::memory_order_relaxed)));
  }

  // ---- Memory access and contexts (device_memory.cc; the calling flow's thread) ----
  // The four accesses are refused with ZQ_ENDPOINT_NOT_REACHABLE while the device is not ready or
  // its reinitialisation failed; a buffer of size 0 gives ZQ_INVALID_VALUE; the chip I/O's
  // failure is returned, or ends the process with code 1 when exit_on_interface_error is set.
  int reg_read(uint64_t address, uint32_t* value, ContextPtr context) override;
  int reg_write(uint64_t address, uint32_t value, ContextPtr context) override;
  int buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr context) override;
  int buf_write(uint64_t address, const void* buffer, uint64_t size, ContextPtr context) override;
  int write_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                      std::shared_ptr<ByteVector> data, std::shared_ptr<IOxaIO> io) override;
  int write_model_bin_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                                std::shared_ptr<model::IModelBin> bin,
                                std::shared_ptr<IOxaIO> io) override;
  int read_from_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                       std::shared_ptr<ByteVector> data, std::shared_ptr<IOxaIO> io) override;
  int prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer> ios,
                                          std::shared_ptr<ByteVector> input, uint32_t reserved,
                                          uint32_t* index) override;
  int prepare_and_write_model_context(std::shared_ptr<model::model_context> context,
                                      uint32_t model_id, std::shared_ptr<model::IModel> model,
                                      std::shared_ptr<DeviceTensorList> bin_tensors,
                                      std::shared_ptr<IOxaIO> io) override;
  // ---- Readings and recovery (device_readings.cc) ----
  std::shared_ptr<DramMemoryStats> get_dram_memory_stats() override;
  int get_device_temp(uint32_t sensor) override;
  ENDPOINT_STATE get_device_thermal_state() override;
  void initialize_tensor_manager() override;
  int reload_models(std::shared_ptr<IOxaIO> io) override;
  int send_config_request(const zq_llm_cfg_upd_req_t& config, std::shared_ptr<IOxaIO> io) override;
  void write_tse_debug_info(const std::string& text) override;
  // Powers the MCP off and holds it: 0, or 1 when a step failed. Through the device's own I/O
  // object; the recovery task, while the device's queues are drained.
  int stop_mcp() override;
  // For tests only: replaces the tensor and memory managers the device books its memory through,
  // for a device brought up without its configuration.
  void set_managers(std::shared_ptr<tensor_manager::ITensorManager> tensors,
                    std::shared_ptr<memory_manager::IMemoryManager> memory)
      EXCLUDES(lifecycle_mutex_);

  // ---- State and identity ----
  ENDPOINT_STATE get_device_state() override EXCLUDES(state_mutex_);
  int set_device_state(ENDPOINT_STATE state) override EXCLUDES(state_mutex_);
  std::string get_chip_name(uint32_t chip_word) override;
  std::string get_chip_revision(uint32_t chip_word) override;
  uint64_t get_id() override;
  uint64_t get_key() override { return id_; }
  uint32_t get_sys_clk() override;
  std::shared_ptr<IOxaIO> get_oxa_io() override;
  dev_info& get_device_info(dev_info& info) override;
  int get_device_type() override { return device_type_; }
  uint64_t get_worker_value() override { return worker_value_.load(); }
  uint32_t get_aux_value() override { return aux_value_; }
  void set_mode_flag(int flag) override { mode_flag_.store(flag); }
  // For tests only: whether the results task sleeps on its queue now, until a change or its poll.
  [[nodiscard]] bool results_task_sleeps() const {
    return infer_waitfor_results_queue_->waiting() != 0;
  }
  // What set_mode_flag stored last (nothing in the service reads it; tests do).
  [[nodiscard]] int mode_flag() const { return mode_flag_.load(); }
  void reset_context_counter() override { context_counter_.store(-1); }
  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override
      EXCLUDES(lifecycle_mutex_);

  // ---- Load ----
  std::optional<double> get_worker_load() override EXCLUDES(load_mutex_);
  int add_to_active_load(double latency) override EXCLUDES(load_mutex_);
  int remove_from_active_load(double latency) override EXCLUDES(load_mutex_);
  uint64_t get_inference_counter() override EXCLUDES(load_mutex_);

  // ---- Model slots and bindings ----
  std::optional<uint8_t> alloc_cp_idx() override EXCLUDES(cp_idx_mutex_);
  // No check against giving an index back twice.
  bool free_cp_idx(uint64_t index) override EXCLUDES(cp_idx_mutex_);
  // Indices free for loads (a loaded model holds one until it is unloaded).
  [[nodiscard]] uint32_t free_cp_idx_count() const { return available_cp_idx_queue_->size(); }
  uint32_t next_context_index() override;
  uint32_t get_model_count() override EXCLUDES(bind_map_mutex_);
  std::shared_ptr<ModelBindingList> get_models() override EXCLUDES(bind_map_mutex_);
  std::optional<std::shared_ptr<model::ModelDeviceBinding>> get_model_device_bind_by_id(
      uint32_t model_id) override EXCLUDES(bind_map_mutex_);
  bool insert_in_model_device_bind_map(uint32_t model_id,
                                       std::shared_ptr<model::ModelDeviceBinding> binding) override
      EXCLUDES(bind_map_mutex_);
  bool remove_from_model_device_bind_map(uint32_t model_id) override EXCLUDES(bind_map_mutex_);

  // ---- Host-interface requests (device_hif.cc) ----
  // Refused with ZQ_ENDPOINT_NOT_REACHABLE (nothing registered) in states 1, 2 and 11, or when
  // the request queue has no room within the wait bound. A failed write answers its status and
  // takes the handle back out of the map, aborted.
  int push_hif_req(HifHandlePtr handle) override EXCLUDES(hif_req_mutex_, hif_rsp_mutex_);
  // Sends nothing; 0.
  int push_hif_req_sync(HifHandlePtr handle) override;
  // Waits for the handle's answer up to the handle's bound, whatever `timeout_us` says: 0
  // answered, kHifWaitTimedOut, kHifAborted, or kHifPopFailed for an unknown promise value.
  int wait_for_hif_resp(HifHandlePtr handle, uint32_t timeout_us) override;
  int abort_pending_hif_requests() override EXCLUDES(hif_rsp_mutex_);
  void end_requests() override
      EXCLUDES(hif_req_mutex_, hif_rsp_mutex_, owner_mutex_, lifecycle_mutex_);
  bool is_executing() override;
  // Writes `request` into `queue` of `io` once it has room (within the wait bound, else
  // ZQ_ENDPOINT_NOT_REACHABLE); the first failed write's status. Nothing is registered.
  int write_hif_req_direct(std::shared_ptr<IOxaIO> io, uint32_t queue,
                           const sysapi::hif_req_t& request) override EXCLUDES(hif_req_mutex_);
  // Reads one answer from queue 6 of `io` once it is there; kHifPopFailed after
  // kDirectAnswerPolls polls.
  int read_hif_rsp_direct(std::shared_ptr<IOxaIO> io, sysapi::hif_rsp_t* response) override;
  // One request into / one answer out of `queue` of `io`, without room check or lock; 0 (or
  // ZQ_INVALID_VALUE for a queue outside the chip's 64).
  int write_hif_req_fifo(const std::shared_ptr<IOxaIO>& io, uint32_t queue,
                         const sysapi::hif_req_t& request);
  int read_hif_rsp_fifo(const std::shared_ptr<IOxaIO>& io, uint32_t queue,
                        sysapi::hif_rsp_t* response);
  // Reads and drops the answers waiting in `queue` of `io`: 0 once it is empty,
  // ZQ_ENDPOINT_NOT_REACHABLE when a read does not lower its occupancy.
  int flush_hif_queue(const std::shared_ptr<IOxaIO>& io, uint32_t queue);

  // ---- Bring-up steps (device_init.cc, device_boot.cc; the bring-up or recovery thread) ----
  // 0 when the chip's firmware version is one the configuration lists; ZQ_ENDPOINT_FIRMWARE_BOOT_
  // FAILURE when not, for an empty list, or when the register cannot be read.
  [[nodiscard]] int check_firmware_version();
  // DDR set-up through `io` when training is configured, then the write/read-back check through
  // the device's own I/O object: 0, the set-up's status, or -1 when the word does not read back.
  [[nodiscard]] int configure_ddr(const std::shared_ptr<IOxaIO>& io) override;
  // Loads and starts the MCP through `io`: ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE when the MCP did not
  // confirm its start, or when no image loads and the MCP is not running; else 0.
  [[nodiscard]] int boot_mcp(const std::shared_ptr<IOxaIO>& io) override;
  // NNP clocks, resets and run-stalls, with the images when both exist: 0, or
  // ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE when a clock, reset or run-stall step failed.
  [[nodiscard]] int boot_nnp(const std::shared_ptr<IOxaIO>& io);
  // RWCP reset cycle, images and release: 0; ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE for a failed
  // reset step; ZQ_INVALID_VALUE when an image is missing.
  [[nodiscard]] int boot_rwcp(const std::shared_ptr<IOxaIO>& io);
  // The MCP throttle request on queue 6, written directly: 0 on the positive answer; 303 when the
  // request finds no room or no answer comes within the bounds; 305 for any other answer.
  [[nodiscard]] int set_mcp_throttle(const std::shared_ptr<IOxaIO>& io);
  // The "hex" image of the firmware folder as words, and its load address; false (logged) when
  // there is no folder, no file, or it cannot be read or parsed.
  [[nodiscard]] bool load_fw_from_file(std::vector<uint32_t>* words, uint64_t* address);
  // Writes the image, starts the MCP and waits for its two-word answer; true when it answered
  // status 0.
  [[nodiscard]] bool start_mcp(const std::shared_ptr<IOxaIO>& io,
                               const std::vector<uint32_t>& words, uint64_t address);
  // Writes an NNP image through `window`, checks it back and has the transfer engine copy it to
  // the IRAM (`iram`) or DRAM code: 0, or ZQ_INVALID_VALUE when the read-back fails.
  [[nodiscard]] int load_dat_file_and_confirm(const std::vector<uint8_t>& image, uint64_t window,
                                              bool iram, uint64_t size);
  // Writes the file's words one register write each from `address` on: 0, or
  // ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE when it cannot be opened or read.
  [[nodiscard]] int write_file_to_device(const std::filesystem::path& path, uint64_t address);

 private:
  enum class QueueKind { kInfer, kResults, kModel, kSondar, kDeviceRequest };
  static constexpr std::size_t kQueueKinds = 5;

  // The body of a queue task and the steps it runs on one flow; the queue the flow moves on to
  // (the results queue after a successful inference begin), or null when it is done.
  void process_queue(const DeviceTask::Ptr& task, QueueKind kind);
  FlowQueue* run_steps(QueueKind kind, const FlowPtr& flow);
  // The task of `kind` takes on `flow` when it is still at its queue's front: from then on the
  // task steps it to its end. False when a drain took it meanwhile (and finished it).
  bool take_on(QueueKind kind, const FlowPtr& flow) EXCLUDES(owner_mutex_);
  // The task is done with `flow`: it moves to `next` (when given) and then leaves the front of
  // its queue, as one step for a drain.
  void let_go(QueueKind kind, const FlowPtr& flow, FlowQueue* next) EXCLUDES(owner_mutex_);
  // Polls while the device is not ready; false when the task was asked to stop meanwhile.
  bool hold_while_not_ready(const DeviceTask& task);
  // The body of the host-interface response task.
  void process_hif_responses(const DeviceTask::Ptr& task);
  // Reads one answer of the service queue and hands it to its handle. Takes the dispatch mutex.
  // `planned`: when the look that found it was planned; `looked`: when that look started.
  void dispatch_one_response(IOxaIO& io, std::chrono::steady_clock::time_point planned,
                             std::chrono::steady_clock::time_point looked)
      EXCLUDES(hif_rsp_mutex_);
  // The chip is gone from the bus (`why`): a working device becomes not responding and its
  // waiting requests end aborted. A device out of service or being brought up keeps its state.
  void mark_not_responding(const char* why) EXCLUDES(state_mutex_, hif_rsp_mutex_);
  // Stops the tasks, the I/O object and the live logger; waits for the tasks (up to
  // kTaskEndBound) unless `join` is false. Shared by exit and the destructor.
  void shut_down(bool join) EXCLUDES(lifecycle_mutex_);
  FlowQueue& queue_of(QueueKind kind);
  [[nodiscard]] bool is_accessible() EXCLUDES(state_mutex_);
  // A failed access of the chip I/O: ends the process when exit_on_interface_error is set,
  // otherwise gives `status` back.
  int interface_failure(int status);
  // The checks before a block read or write: a reachable device, a size, a buffer.
  [[nodiscard]] int buf_access_checks(const char* verb, uint64_t address, const void* buffer,
                                      uint64_t size);
  // A byte transfer through `io` when given, else through the device's pre-checked access.
  int transfer_to(const std::shared_ptr<IOxaIO>& io, uint64_t address, const void* source,
                  uint64_t size);
  int transfer_from(const std::shared_ptr<IOxaIO>& io, uint64_t address, void* destination,
                    uint64_t size);
  // Sends `request` on the service queue and takes its answer: written and read directly through
  // `io` when given, else pushed and awaited through the matched path. *sent is the write's or
  // push's status; the result is the read's or wait's (not looked at when *sent failed).
  int exchange_request(const std::shared_ptr<IOxaIO>& io, const sysapi::hif_req_t& request,
                       sysapi::hif_rsp_t* response, int* sent);
  std::shared_ptr<memory_manager::IMemoryManager> get_memory_manager() EXCLUDES(lifecycle_mutex_);

  const logger::LoggerPtr logger_;
  const std::string name_;
  const uint64_t id_;
  const std::shared_ptr<IOxaIO> io_;
  const bool exit_on_interface_error_;

  // The throttle settings that init copies from the configuration for set_mcp_throttle (written
  // and read on the bring-up thread only).
  uint32_t mcp_throttle_disable_ = 0;
  uint32_t mcp_throttle_delay_ = 0;
  float mcp_throttle_temperature_ = 0;

  RecursiveMutex state_mutex_;
  std::atomic<int32_t> state_{ENDPOINT_STATE_NOT_READY};  // written under state_mutex_

  const int device_type_ = 1;
  std::atomic<int> mode_flag_{0};
  std::atomic<int32_t> context_counter_{-1};
  std::atomic<uint64_t> worker_value_{0};
  const uint32_t aux_value_ = 0;

  Mutex load_mutex_;
  double active_load_ GUARDED_BY(load_mutex_) = 0;
  uint64_t inference_counter_ GUARDED_BY(load_mutex_) = 0;

  Mutex cp_idx_mutex_;
  const std::shared_ptr<concurrent::Queue<uint8_t>> available_cp_idx_queue_;

  const std::shared_ptr<FlowQueue> infer_flow_processing_queue_;
  const std::shared_ptr<FlowQueue> infer_waitfor_results_queue_;
  const std::shared_ptr<FlowQueue> model_flow_processing_queue_;
  const std::shared_ptr<FlowQueue> sondar_flow_processing_queue_;
  const std::shared_ptr<FlowQueue> device_req_processing_queue_;
  // Who finishes a queued flow, exactly once: the queue task that took it on, or else the drain
  // that took it out of its queue. Taking on, letting go and draining each hold this mutex.
  Mutex owner_mutex_;
  std::array<FlowPtr, kQueueKinds> taken_on_ GUARDED_BY(owner_mutex_);

  Mutex bind_map_mutex_;
  const std::shared_ptr<concurrent::Map<uint32_t, std::shared_ptr<model::ModelDeviceBinding>>>
      device_model_bind_map_;

  Mutex hif_req_mutex_;  // every write into a request FIFO of the chip, with its room wait
  Mutex hif_rsp_mutex_;  // reading and dispatching one answer; the abort
  const std::shared_ptr<concurrent::Map<uint32_t, HifHandlePtr>> hif_handle_map_;
  // When the response task looks next: a push that has written its request asks for a look by
  // the time its answer can first be expected (at once for a chip that answers at once), so the
  // task neither waits out its pause nor wakes at a push whose answer is milliseconds away.
  LookAlarm look_alarm_;
  // Set once by end_requests: no request goes to the chip any more and no wait lasts.
  std::atomic<bool> ending_{false};
  // How long the chip took to answer each kind of request: the response task sleeps through
  // the part of a request's time in which no answer is due.
  AnswerSchedule answer_schedule_;
  // Whether inferences follow their answers: when the results task last sent one (none once an
  // inference was submitted after it), and how long after the answer before it the last
  // inference was submitted (none: no answer went out in between).
  Mutex follow_mutex_;
  std::optional<std::chrono::steady_clock::time_point> answered_at_ GUARDED_BY(follow_mutex_);
  std::optional<std::chrono::steady_clock::duration> followed_answer_by_ GUARDED_BY(follow_mutex_);
  std::atomic<uint64_t> next_submission_watches_{0};
  std::atomic<std::chrono::steady_clock::rep> last_answer_look_{0};

  // The system clock as last read from the chip, and when (see get_sys_clk).
  Mutex sys_clk_mutex_;
  uint32_t sys_clk_ GUARDED_BY(sys_clk_mutex_) = 0;
  std::optional<std::chrono::steady_clock::time_point> sys_clk_read_at_ GUARDED_BY(sys_clk_mutex_);

  // The task handles, the tensor and memory managers and the live logger: set during bring-up,
  // read by the lifecycle operations.
  Mutex lifecycle_mutex_;
  std::vector<std::shared_ptr<DeviceTask>> tasks_ GUARDED_BY(lifecycle_mutex_);
  bool started_ GUARDED_BY(lifecycle_mutex_) = false;
  std::shared_ptr<tensor_manager::ITensorManager> tensor_manager_ GUARDED_BY(lifecycle_mutex_);
  std::shared_ptr<memory_manager::IMemoryManager> memory_manager_ GUARDED_BY(lifecycle_mutex_);
  // Made by the bring-up when firmware logging is on; only a logger that was made is stopped.
  std::shared_ptr<oxadevice::oxa2device::FwLiveLogger> live_logger_ GUARDED_BY(lifecycle_mutex_);
};

}  // namespace vlt::zeu::proxy::device_manager
