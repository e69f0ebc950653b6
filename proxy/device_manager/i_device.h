// One accelerator as the device manager, the flows, the load balancer, the thermal handling and
// the firmware log dump see it: its state, its work queues, its load, its model slots, its
// register and memory access and its host-interface request path. Header only, so that users
// depend on the interface and not on the device code. Implementations say which threads may call
// what.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <oxa/zq_api.h>

#include "oxadevice/api_context.h"
#include "oxadevice/i_oxa_io.h"
#include "proxy/device_manager/endpoint_state.h"
#include "proxy/lb/i_worker.h"

namespace vlt::zeu::sysapi {
struct hif_req_t;
struct hif_rsp_t;
}  // namespace vlt::zeu::sysapi

namespace vlt::zeu::proxy::hif_handle {
class HifHandle;
}  // namespace vlt::zeu::proxy::hif_handle

namespace vlt::zeu::proxy::lb {
class IWorkItem;
}  // namespace vlt::zeu::proxy::lb

namespace vlt::zeu::proxy::model {
class IModel;
class IModelBin;
class ModelDeviceBinding;
struct model_context;
}  // namespace vlt::zeu::proxy::model

namespace vlt::zeu::proxy::tensor_manager {
class IIOSBuffer;
class ITensor;
class ITensorManager;
}  // namespace vlt::zeu::proxy::tensor_manager

namespace vlt::zeu::proxy::device_manager {

class DramMemoryStats;

using ModelBindingList = std::vector<std::shared_ptr<model::ModelDeviceBinding>>;
using DeviceTensorList = std::vector<std::shared_ptr<tensor_manager::ITensor>>;

class IDevice : public lb::IWorker {
 public:
  using ContextPtr = std::shared_ptr<api_context::Context>;
  using ByteVector = std::vector<uint8_t>;

  ~IDevice() override = default;

  virtual std::string get_name() = 0;
  // Brings the device up; 0 or a status.
  virtual int init() = 0;
  // Starts its tasks; 0 or a status.
  virtual int run() = 0;
  virtual int exit() = 0;
  // Queues a flow on the device's queue for its kind of work: 0, or ZQ_INVALID_OPERATION for a
  // kind the device does not take (nothing queued).
  virtual int submit(std::shared_ptr<lb::IWorkItem> work) = 0;

  // Register and memory access, refused while the state forbids access (not ready,
  // re-initialisation failed).
  virtual int reg_read(uint64_t address, uint32_t* value, ContextPtr context) = 0;
  virtual int reg_write(uint64_t address, uint32_t value, ContextPtr context) = 0;
  // Copies `size` bytes of device memory at `address` into `buffer`: 0, ZQ_INVALID_VALUE for a
  // size of 0, ZQ_ENDPOINT_NOT_REACHABLE while the device's state forbids access (not ready,
  // re-initialisation failed), otherwise the chip I/O's status. The context goes to the chip I/O.
  virtual int buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr context) = 0;
  virtual int buf_write(uint64_t address, const void* buffer, uint64_t size,
                        ContextPtr context) = 0;

  virtual ENDPOINT_STATE get_device_state() = 0;
  // True while a host-interface request is outstanding.
  virtual bool is_executing() = 0;
  // "OXA-<n> " and "<letter><two digits> " from the chip word of the device information.
  virtual std::string get_chip_name(uint32_t chip_word) = 0;
  virtual std::string get_chip_revision(uint32_t chip_word) = 0;
  virtual uint64_t get_id() = 0;
  // The system clock, MHz.
  virtual uint32_t get_sys_clk() = 0;
  virtual uint32_t get_model_count() = 0;
  // A snapshot of the device's model bindings.
  virtual std::shared_ptr<ModelBindingList> get_models() = 0;
  virtual std::shared_ptr<DramMemoryStats> get_dram_memory_stats() = 0;
  virtual std::shared_ptr<IOxaIO> get_oxa_io() = 0;
  // The pending inference load; no value while no inference is queued or awaits its result.
  virtual std::optional<double> get_worker_load() = 0;
  // 0.
  virtual int add_to_active_load(double latency) = 0;
  virtual int remove_from_active_load(double latency) = 0;
  virtual uint64_t get_inference_counter() = 0;

  // Tensor transfers; an I/O object given is used directly, none means the device's own
  // pre-checked access.
  virtual int write_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                              std::shared_ptr<ByteVector> data, std::shared_ptr<IOxaIO> io) = 0;
  virtual int write_model_bin_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                                        std::shared_ptr<model::IModelBin> bin,
                                        std::shared_ptr<IOxaIO> io) = 0;
  virtual int read_from_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                               std::shared_ptr<ByteVector> data, std::shared_ptr<IOxaIO> io) = 0;
  // Empty while none was made.
  virtual std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() = 0;
  // 0..1023, counting on from the last reset.
  virtual uint32_t next_context_index() = 0;
  virtual void set_mode_flag(int flag) = 0;
  // 0; any state is taken.
  virtual int set_device_state(ENDPOINT_STATE state) = 0;

  // Model bindings by model id.
  virtual std::optional<std::shared_ptr<model::ModelDeviceBinding>> get_model_device_bind_by_id(
      uint32_t model_id) = 0;
  // False (the old entry stays) when the id is present.
  virtual bool insert_in_model_device_bind_map(
      uint32_t model_id, std::shared_ptr<model::ModelDeviceBinding> binding) = 0;
  // False when the id is absent.
  virtual bool remove_from_model_device_bind_map(uint32_t model_id) = 0;

  // Writes an inference context for the buffer set and rings its doorbell; the slot used goes to
  // *index.
  virtual int prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer> ios,
                                                  std::shared_ptr<ByteVector> input,
                                                  uint32_t reserved, uint32_t* index) = 0;
  // Fills `info` from the chip I/O and returns it.
  virtual dev_info& get_device_info(dev_info& info) = 0;
  // The raw temperature code; -1 while the device is not accessible.
  virtual int get_device_temp(uint32_t sensor) = 0;
  virtual ENDPOINT_STATE get_device_thermal_state() = 0;
  // The device id without a log line (maps keyed by device use it).
  virtual uint64_t get_key() = 0;
  // A value kept for the balancer; no reader in this system.
  virtual uint32_t get_aux_value() = 0;

  // Command-processor slots of loaded models: 1..127, or no value when none is free.
  virtual std::optional<uint8_t> alloc_cp_idx() = 0;
  // False for an index out of range.
  virtual bool free_cp_idx(uint64_t index) = 0;
  // Writes the model's context and sends its model-load request.
  virtual int prepare_and_write_model_context(std::shared_ptr<model::model_context> context,
                                              uint32_t model_id,
                                              std::shared_ptr<model::IModel> model,
                                              std::shared_ptr<DeviceTensorList> bin_tensors,
                                              std::shared_ptr<IOxaIO> io) = 0;
  virtual void initialize_tensor_manager() = 0;
  virtual int get_device_type() = 0;
  // Writes every bound model again through `io` after a recovery.
  virtual int reload_models(std::shared_ptr<IOxaIO> io) = 0;
  // Sends an LLM configuration record; through `io` directly when given.
  virtual int send_config_request(const zq_llm_cfg_upd_req_t& config,
                                  std::shared_ptr<IOxaIO> io) = 0;

  // Host-interface requests without a handle (bring-up, recovery): a response read from queue 6
  // into *response, and a request written into `queue`. 0 or a status.
  virtual int read_hif_rsp_direct(std::shared_ptr<IOxaIO> io, sysapi::hif_rsp_t* response) = 0;
  virtual int write_hif_req_direct(std::shared_ptr<IOxaIO> io, uint32_t queue,
                                   const sysapi::hif_req_t& request) = 0;
  // Host-interface requests through a handle: registered, written, answered by the device's
  // response task. 0 or a status.
  virtual int push_hif_req(std::shared_ptr<hif_handle::HifHandle> handle) = 0;
  virtual int push_hif_req_sync(std::shared_ptr<hif_handle::HifHandle> handle) = 0;
  virtual int wait_for_hif_resp(std::shared_ptr<hif_handle::HifHandle> handle,
                                uint32_t timeout_us) = 0;
  // Wakes every waiting request with its abort; 0.
  virtual int abort_pending_hif_requests() = 0;
  // Drains the device's inference, inference-wait and model queues and aborts every drained
  // flow; each drained flow is finished once, by the drain or by the queue task already working
  // on it. 0.
  virtual int abort_queued_flows() = 0;
  // For the service's stop: from now on no request reaches the chip and nothing waits for one.
  // Waiting requests end aborted, new ones are refused at once and queued flows are aborted, so
  // that the device's tasks end within their next poll whatever the chip does.
  virtual void end_requests() = 0;
  // Writes the transfer engine's debug tables into a file named after the device and `text`.
  virtual void write_tse_debug_info(const std::string& text) = 0;
};

}  // namespace vlt::zeu::proxy::device_manager
