// A device for tests of device management and flows: records state changes and aborts, and can
// hold the next state change until released (to catch a flow in the middle of its work). Memory
// reads go to the chip I/O it is given (none: zeros) under the device's access rule. The recovery
// steps (MCP stop, pending requests aborted, DDR set-up, MCP boot, model reload) are recorded in
// order, answer the statuses the test sets, and each one given an I/O object reads one register
// through it. The other operations answer as an idle device with nothing loaded.
// Thread-safe.
#pragma once

#include <oxa/zq_status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxadevice/i_oxa_io.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/device_manager/i_device_recovery.h"

namespace vlt::zeu::proxy::device_manager::testing {

// Serves as both the device and its recovery target, so a test can hand one object to device
// management and to recovery. All recorded state sits under mu_, and cv_ carries both the gate's
// hold and its release.
class FakeDevice : public IDevice, public IDeviceRecovery {
 public:
  // `io` may be null. Then buf_read answers zeros and get_oxa_io returns null. The recovery steps
  // use the I/O object passed to each call, not this one.
  explicit FakeDevice(uint64_t id, std::shared_ptr<IOxaIO> io = nullptr)
      : id_(id), io_(std::move(io)) {}

  // For example, id 7 gives "Device_7"; get_id and get_key both answer that same id.
  std::string get_name() override { return "Device_" + std::to_string(id_); }
  // Answers whatever init_status_ holds at the moment of the call.
  int init() override { return init_status_; }
  int run() override { return 0; }
  int exit() override {
    std::lock_guard lock(mu_);
    ++exits_;
    return 0;
  }
  ENDPOINT_STATE get_device_state() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  uint64_t get_id() override { return id_; }
  uint64_t get_key() override { return id_; }
  // The checks run in a fixed order: zero size, then state, then the I/O object. A new device
  // starts in ENDPOINT_STATE_NOT_READY, so every read answers ZQ_ENDPOINT_NOT_REACHABLE until a
  // test sets another state, for example WORKING.
  int buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr context) override {
    if (size == 0) {
      return ZQ_INVALID_VALUE;
    }
    // get_device_state takes mu_ itself, so mu_ must not be held here. The state can change right
    // after this check.
    const ENDPOINT_STATE state = get_device_state();
    if (state == ENDPOINT_STATE_NOT_READY || state == ENDPOINT_STATE_REINIT_FAILED) {
      return ZQ_ENDPOINT_NOT_REACHABLE;
    }
    if (!io_) {
      // `buffer` must hold at least `size` bytes; all of them are zeroed.
      std::memset(buffer, 0, size);
      return ZQ_SUCCESS;
    }
    return io_->buf_read(address, buffer, size, std::move(context));
  }
  // The first call after arm_gate clears the arm, so only one call per arm is held. It marks
  // itself held, wakes wait_until_held, and blocks until release_gate. The new state is applied
  // only after release, so while held the old state is still reported. The wait gives up mu_, so
  // the other accessors keep working meanwhile.
  int set_device_state(ENDPOINT_STATE state) override {
    std::unique_lock lock(mu_);
    if (gate_armed_) {
      gate_armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_; });
    }
    state_ = state;
    // Each call is appended, including a repeat of the current state.
    states_.push_back(state);
    return 0;
  }
  int abort_queued_flows() override {
    std::lock_guard lock(mu_);
    ++aborts_;
    return 0;
  }
  void end_requests() override {}

  // ---- The rest: an idle device with nothing loaded ----
  uint64_t get_worker_value() override { return 0; }
  // Submitting always fails, so no work item ever reaches this device.
  int submit(std::shared_ptr<lb::IWorkItem>) override { return ZQ_OPERATION_NOT_SUPPORTED; }
  // A null `value` is accepted, and the read still succeeds.
  int reg_read(uint64_t, uint32_t* value, ContextPtr) override {
    if (value != nullptr) {
      *value = 0;
    }
    return ZQ_SUCCESS;
  }
  int reg_write(uint64_t, uint32_t, ContextPtr) override { return ZQ_SUCCESS; }
  int buf_write(uint64_t, const void*, uint64_t, ContextPtr) override { return ZQ_SUCCESS; }
  bool is_executing() override { return false; }
  std::string get_chip_name(uint32_t) override { return ""; }
  std::string get_chip_revision(uint32_t) override { return ""; }
  uint32_t get_sys_clk() override { return 0; }
  uint32_t get_model_count() override { return 0; }
  std::shared_ptr<ModelBindingList> get_models() override {
    return std::make_shared<ModelBindingList>();
  }
  // No memory figures: callers get null rather than a zeroed stats object.
  std::shared_ptr<DramMemoryStats> get_dram_memory_stats() override { return nullptr; }
  std::shared_ptr<IOxaIO> get_oxa_io() override { return io_; }
  std::optional<double> get_worker_load() override { return std::nullopt; }
  int add_to_active_load(double) override { return 0; }
  int remove_from_active_load(double) override { return 0; }
  uint64_t get_inference_counter() override { return 0; }
  int write_to_tensor(std::shared_ptr<tensor_manager::ITensor>, std::shared_ptr<ByteVector>,
                      std::shared_ptr<IOxaIO>) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  int write_model_bin_to_tensor(std::shared_ptr<tensor_manager::ITensor>,
                                std::shared_ptr<model::IModelBin>,
                                std::shared_ptr<IOxaIO>) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  int read_from_tensor(std::shared_ptr<tensor_manager::ITensor>, std::shared_ptr<ByteVector>,
                       std::shared_ptr<IOxaIO>) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override { return nullptr; }
  uint32_t next_context_index() override { return 0; }
  // Stored only so a test can read it back through mode_flag.
  void set_mode_flag(int flag) override {
    std::lock_guard lock(mu_);
    mode_flag_ = flag;
  }
  [[nodiscard]] int mode_flag() {
    std::lock_guard lock(mu_);
    return mode_flag_;
  }
  std::optional<std::shared_ptr<model::ModelDeviceBinding>> get_model_device_bind_by_id(
      uint32_t) override {
    return std::nullopt;
  }
  bool insert_in_model_device_bind_map(uint32_t,
                                       std::shared_ptr<model::ModelDeviceBinding>) override {
    return false;
  }
  bool remove_from_model_device_bind_map(uint32_t) override { return false; }
  int prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer>,
                                          std::shared_ptr<ByteVector>, uint32_t,
                                          uint32_t*) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  dev_info& get_device_info(dev_info& info) override { return info; }
  int get_device_temp(uint32_t) override { return 0; }
  ENDPOINT_STATE get_device_thermal_state() override { return ENDPOINT_STATE_WORKING; }
  uint32_t get_aux_value() override { return 0; }
  std::optional<uint8_t> alloc_cp_idx() override { return std::nullopt; }
  bool free_cp_idx(uint64_t) override { return false; }
  int prepare_and_write_model_context(std::shared_ptr<model::model_context>, uint32_t,
                                      std::shared_ptr<model::IModel>,
                                      std::shared_ptr<DeviceTensorList>,
                                      std::shared_ptr<IOxaIO>) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  void initialize_tensor_manager() override {}
  int get_device_type() override { return 1; }
  // Recorded with the I/O object's name, and one register read goes through that object.
  int reload_models(std::shared_ptr<IOxaIO> io) override {
    return recovery_step("reload_models", io, reload_status_);
  }
  int send_config_request(const zq_llm_cfg_upd_req_t&, std::shared_ptr<IOxaIO>) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  int read_hif_rsp_direct(std::shared_ptr<IOxaIO>, sysapi::hif_rsp_t*) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  int write_hif_req_direct(std::shared_ptr<IOxaIO>, uint32_t, const sysapi::hif_req_t&) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  int push_hif_req(std::shared_ptr<hif_handle::HifHandle>) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  // Unlike the other HIF calls, a synchronous push succeeds, with 0.
  int push_hif_req_sync(std::shared_ptr<hif_handle::HifHandle>) override { return 0; }
  int wait_for_hif_resp(std::shared_ptr<hif_handle::HifHandle>, uint32_t) override {
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  int abort_pending_hif_requests() override {
    // Given no I/O object, so this step is recorded by name alone and reads nothing.
    return recovery_step("abort_pending_hif_requests", nullptr, abort_pending_status_);
  }

  // ---- Recovery steps ----
  int stop_mcp() override { return recovery_step("stop_mcp", nullptr, stop_mcp_status_); }
  int configure_ddr(const std::shared_ptr<IOxaIO>& io) override {
    return recovery_step("configure_ddr", io, configure_ddr_status_);
  }
  int boot_mcp(const std::shared_ptr<IOxaIO>& io) override {
    return recovery_step("boot_mcp", io, boot_mcp_status_);
  }
  // Counted so a test can check how many times recovery reset the counter.
  void reset_context_counter() override {
    std::lock_guard lock(mu_);
    ++context_counter_resets_;
  }
  int context_counter_resets() {
    std::lock_guard lock(mu_);
    return context_counter_resets_;
  }
  void write_tse_debug_info(const std::string&) override {}

  // The next set_device_state waits until release_gate.
  void arm_gate() {
    std::lock_guard lock(mu_);
    gate_armed_ = true;
  }
  // Answers false if no call got held within `timeout`. release_gate must come after this returns
  // true. A release sent before the gate is reached leaves held_ false, and the later call then
  // sets it and waits for a second release.
  bool wait_until_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return held_; });
  }
  // Clearing held_ lets the held set_device_state apply its state and return.
  void release_gate() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  // The states in the order they were applied; a held call appears only after release.
  std::vector<ENDPOINT_STATE> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  int aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }
  int exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  // The recovery steps so far, each as its name followed, when it was given an I/O object, by a
  // blank and the object's name.
  std::vector<std::string> recovery_steps() {
    std::lock_guard lock(mu_);
    return recovery_steps_;
  }
  // The register each recovery step given an I/O object reads through it.
  static constexpr uint64_t kRecoveryStepRegister = 0x10006088;

  // Public statuses that the matching call answers, 0 unless the test sets one. They are read
  // without mu_.
  int init_status_ = 0;
  int stop_mcp_status_ = 0;
  int abort_pending_status_ = 0;
  int configure_ddr_status_ = 0;
  int boot_mcp_status_ = 0;
  int reload_status_ = 0;

 private:
  // The name is recorded under mu_, and the register read is made after the lock is dropped, so
  // the I/O call never runs with mu_ held. The read's result is discarded: the step answers
  // `status` whatever the read returned.
  int recovery_step(const std::string& name, const std::shared_ptr<IOxaIO>& io, int status) {
    {
      std::lock_guard lock(mu_);
      recovery_steps_.push_back(io ? name + " " + io->get_name() : name);
    }
    if (io) {
      (void)io->reg_read32(kRecoveryStepRegister, nullptr);
    }
    return status;
  }

  const uint64_t id_;
  const std::shared_ptr<IOxaIO> io_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts not ready, matching a device that has been created but not yet brought up.
  ENDPOINT_STATE state_ = ENDPOINT_STATE_NOT_READY;
  std::vector<ENDPOINT_STATE> states_;
  std::vector<std::string> recovery_steps_;
  int aborts_ = 0;
  int exits_ = 0;
  int mode_flag_ = 0;
  int context_counter_resets_ = 0;
  // gate_armed_ marks that the next state change should be held; held_ is true while that change
  // waits.
  bool gate_armed_ = false;
  bool held_ = false;
};

}  // namespace vlt::zeu::proxy::device_manager::testing
