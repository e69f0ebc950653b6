// The vision inference flow: one request 100, 102 or 103 from the client's inference task to the
// answer. init and run run on the client's inference task, begin on the device's inference task,
// wait and finish on the device's results task, abort on any thread; the latency and the lent
// buffer set are guarded by the flow's own mutex, so each is given back once (an aborted flow's
// set once the chip can no longer write into it).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "proxy/flows/base_flow.h"
#include "proxy/lb/i_load_balancer.h"
#include "proxy/transporter/i_oxa_payload.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::hif_handle {
class HifHandle;
}  // namespace vlt::zeu::proxy::hif_handle

namespace vlt::zeu::proxy::client_manager {
class ShmBuffer;
}  // namespace vlt::zeu::proxy::client_manager

namespace vlt::zeu::proxy::model {
class IModel;
class ModelDeviceBinding;
}  // namespace vlt::zeu::proxy::model

namespace vlt::zeu::proxy::tensor_manager {
class IOSBuffer;
struct IOSBufferEnvelope;
}  // namespace vlt::zeu::proxy::tensor_manager

namespace vlt::zeu::proxy::flows {

// Counts the inference requests pushed to the firmware; a request's command word is 0xABCD0000
// plus the count after its increment.
extern std::atomic<uint32_t> hif_cmd_counter;

// Statuses of the inference flow that the public status table does not name.
inline constexpr int kInferFailed = 561;           // the firmware answered the request as failed
inline constexpr int kInferBadPayload = 562;       // payload length is not the model's input size
inline constexpr int kInferNoModel = 565;          // model unknown, or not bound on the device
inline constexpr int kInferSubmitFailed = 567;     // the device refused the flow
inline constexpr int kInferThermalInactive = 568;  // no answer, device thermally inactive
inline constexpr int kInferNoIosBuffer = 543;      // no buffer set could be borrowed

// How long an inference or an LLM configuration update waits for the chip's answer.
inline constexpr uint32_t kWaitTimeoutUs = 60'000'000;
// The word of an inference answer (vision or LLM) that holds the firmware's status.
inline constexpr std::size_t kRspStatusWord = 48;

// The 152-byte statistics record that ends every successful inference answer.
inline constexpr std::size_t kInferStatsBytes = 152;
using InferStats = std::array<uint8_t, kInferStatsBytes>;

// Little-endian fields of the statistics record.
template <typename T>
void put_stat(InferStats& stats, std::size_t offset, T value) {
  std::memcpy(stats.data() + offset, &value, sizeof(T));
}
template <typename T>
T get_stat(const InferStats& stats, std::size_t offset) {
  T value;
  std::memcpy(&value, stats.data() + offset, sizeof(T));
  return value;
}

// The device state in which an inference is handed to a device (4), and those in which its queued
// steps go on (4 and the throttled 5).
bool is_submit_state(device_manager::ENDPOINT_STATE state);
bool is_step_state(device_manager::ENDPOINT_STATE state);

// What the flow asks of the rest of the service: the model by id, the device choice among the
// devices that hold the model, the model's expected latency, and what a request the firmware never
// answered leaves for later study. Any thread.
class IInferenceServices {
 public:
  virtual ~IInferenceServices() = default;
  virtual std::shared_ptr<model::IModel> get_model_by_id(uint32_t model_id) = 0;
  // The device the item runs on, or an empty pointer when none of `devices` can take it.
  virtual std::shared_ptr<device_manager::IDevice> get_best_endpoint(
      std::shared_ptr<lb::IWorkItem> item, std::shared_ptr<const lb::DeviceSet> devices) = 0;
  virtual std::optional<double> get_model_latency(int32_t endpoint_state, uint32_t model_id) = 0;
  virtual void update_model_latency(uint32_t model_id, int32_t endpoint_state, double latency) = 0;
  // The service's switches for a request that got no answer: the device's transfer-engine
  // record, and a dump of the firmware's log memory.
  virtual bool write_tse_debug_info() = 0;
  virtual bool firmware_logging_en() = 0;
  // Writes the firmware log dump of `device` for `item`; false when it could not be written.
  virtual bool dump_firmware_log(std::shared_ptr<device_manager::IDevice> device,
                                 std::shared_ptr<lb::IWorkItem> item) = 0;
};

// The services the factory's inference flows use: the device manager's models and their latency
// records, the process-wide load balancer, the loaded proxy configuration (both switches off while
// none is loaded) and the firmware log dump into the working directory.
IInferenceServices* get_inference_services();

// The device that `services` chooses for `item` among the devices holding `model` for `client`;
// null when there is none, which the flow `name` logs through `log` (every inference flow alike:
// a line clients can repeat at will, written once a second at most).
std::shared_ptr<device_manager::IDevice> choose_inferring_device(
    IInferenceServices& services, const std::shared_ptr<client_manager::IConnectedClient>& client,
    const std::shared_ptr<model::IModel>& model, std::shared_ptr<lb::IWorkItem> item,
    logger::LoggerFacade& log, const std::string& name);

// The statistics of a positive answer: work id, device id, CP index, the device's four clocks, the
// answer's cycles, no floating-point cycles and the three hashes all ones.
void fill_answer_stats(InferStats& stats, uint64_t work_id, device_manager::IDevice& device,
                       uint8_t cp_index, const sysapi::hif_rsp_t& response);

// After an inference got no answer: the device's thermal state decides the status, 568 with the
// device set to thermally inactive (8), else 560; the device's clocks and the flow's ids are
// logged at info level.
int no_answer_status(logger::LoggerFacade& log, const std::string& name,
                     device_manager::IDevice& device, uint64_t work_id, uint8_t cp_index);

class InferenceFlow : public BaseFlow, public std::enable_shared_from_this<InferenceFlow> {
 public:
  // `outputs` is non-empty only for requests 102 and 103 (the outputs' shared-memory pieces: by
  // registered buffer id for 102, with their passed memory for 103).
  InferenceFlow(std::string name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                std::shared_ptr<transporter::FdAttributesList> outputs,
                std::shared_ptr<client_manager::IConnectedClient> client, uint64_t work_id,
                IInferenceServices* services);
  ~InferenceFlow() override;

  // 565 unknown model, 562 payload length not the model's input size, 250 output pieces that do
  // not fit the model's outputs, 232 no device.
  int init() override;
  // 233 device not working, 567 refused by the device.
  int run() override;
  // 233, 565 not bound, 543 no buffer set, a failed input write's status, the push's status.
  int begin() override;
  // 233 (also for a wait the device aborted), 560 no answer, 568 no answer and thermally
  // inactive, 561 the firmware's failure word.
  int wait() override;
  // Once begin sent the request: true, `ready` running when the device settles it (its answer
  // came, or an abort of the device's requests). Before that, or when begin failed: false.
  bool when_wait_ready(std::function<void()> ready) override EXCLUDES(mu_);
  int finish() override;
  int abort() override;

  int32_t get_cycles() override;
  std::optional<double> get_latency() override EXCLUDES(mu_);
  int set_latency(std::optional<double> latency) override EXCLUDES(mu_);
  int remove_from_active_load() override EXCLUDES(mu_);

  // The inferring device once init chose it.
  [[nodiscard]] std::shared_ptr<device_manager::IDevice> inferring_device() const {
    return inf_device_;
  }

 private:
  int fail(int status);
  // The status a step ends with at once: the flow's status while it no longer works, 233 (failing
  // the flow) while its device's state is not `usable`; empty when the step goes on.
  std::optional<int> stop_before_step(bool (*usable)(device_manager::ENDPOINT_STATE));
  // The rest of begin once the set is lent: the inputs into the set, then the request.
  int fill_and_push(const tensor_manager::IOSBuffer& ios);
  int push_infer_hif();
  // The firmware never answered: what is left for later study, the device's new state; 560, or
  // 568 when the device is thermally inactive.
  int no_answer();
  void log_model_context(const model::ModelDeviceBinding& binding);
  // Reads the first `size` bytes of the output area into `host`; 0 or the read's status.
  // Records the read's time and start.
  int read_outputs(uint8_t* host, uint64_t size);
  // Lets go of the outputs' memory before the answer leaves: a client's passed descriptors are
  // closed by then.
  void release_output_memory();
  // Gives the lent buffer set back once, whoever comes first.
  void return_ios_buffer() EXCLUDES(mu_);
  // An aborted flow's set goes back only once nothing can still write into it: at once while none
  // of its requests is on the chip, else when the device settles the request (its answer came,
  // or a reinitialisation aborted it); left to begin while begin still fills and pushes it.
  void return_ios_buffer_when_unused() EXCLUDES(mu_);
  [[nodiscard]] uint32_t model_id() const;

  logger::LoggerPtr logger_;
  IInferenceServices* const services_;
  const std::shared_ptr<transporter::FdAttributesList> outputs_;
  std::shared_ptr<device_manager::IDevice> inf_device_;
  std::shared_ptr<model::IModel> model_;
  std::shared_ptr<model::ModelDeviceBinding> binding_;
  // The output pieces' buffers, held from init to finish so that they stay open.
  std::vector<std::shared_ptr<client_manager::ShmBuffer>> output_buffers_;
  uint64_t input_address_ = 0;
  uint64_t input_size_ = 0;
  uint64_t output_address_ = 0;
  uint64_t output_size_ = 0;
  uint32_t ios_index_ = 0;
  uint8_t cp_index_ = 0;
  InferStats stats_{};
  std::shared_ptr<hif_handle::HifHandle> hif_;
  Mutex mu_;
  std::optional<double> latency_ GUARDED_BY(mu_);
  std::shared_ptr<tensor_manager::IOSBufferEnvelope> envelope_ GUARDED_BY(mu_);
  // From the lending in begin until its push has ended.
  bool begin_holds_set_ GUARDED_BY(mu_) = false;
  // The request once it went to the chip.
  std::shared_ptr<hif_handle::HifHandle> sent_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::flows
