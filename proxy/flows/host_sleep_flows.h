// The flows that carry the service through host sleep. On suspend the application steps a
// ProxyHostSleepEnterFlow on the power-notification thread: inference barrier on, every device
// not ready, pending recovery flows aborted (waiting until the recovery task has removed them),
// device queues drained. On resume it queues a ProxyHostSleepExitFlow, which its recovery task
// steps: one DeviceReinitializationFlow per device, then the barrier is cleared unless the exit
// flow was aborted meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/logging/logger_facade.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/flows/base_flow.h"
#include "proxy/flows/flow_state_checking_oxa_io_wrapper.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::flows {

// Brings one device back after the host slept. init marks the device not ready; run reads the
// scratch register through the device's own I/O object and, when the chip lost its state, stops
// the MCP, aborts the pending host-interface requests, sets up DDR, boots the MCP and reloads the
// models, all chip work through a FlowStateCheckingOxaIOWrapper, then writes the sentinel again;
// finish marks the device working (status 0) or failed. Statuses: 501 MCP stop or DDR set-up
// failed; the failing step's own status; 233 when the wrapper refused an access. Stepped on the
// recovery task; abort from any thread (it only refuses the wrapper's further accesses).
class DeviceReinitializationFlow : public BaseFlow,
                                   public std::enable_shared_from_this<DeviceReinitializationFlow> {
 public:
  // Work type of the device reinitialisation (no factory flow type of its own).
  static constexpr int32_t kWorkType = 1;

  DeviceReinitializationFlow(std::string instance_name,
                             std::shared_ptr<device_manager::IDevice> device, uint64_t work_id);

  int init() override;
  int begin() override { return 0; }
  // Always 0; the outcome is the status.
  int run() override;
  int wait() override { return 0; }
  int finish() override;
  int abort() override;
  int32_t get_cycles() override { return -1; }

  [[nodiscard]] const std::shared_ptr<FlowStateCheckingOxaIOWrapper>& io_wrapper() const {
    return io_;
  }

 private:
  // Steps 3 to 8 of run: the chip brought back through the wrapper. Throws what the wrapper
  // throws.
  void reinitialize();

  const std::shared_ptr<device_manager::IDevice> device_;
  const logger::LoggerPtr logger_;
  const std::shared_ptr<FlowStateCheckingOxaIOWrapper> io_;
};

// Runs after resume on the recovery task; a later suspend or resume aborts it from the
// power-notification thread. Its mutex serialises run and abort per device flow.
class ProxyHostSleepExitFlow : public IFlow {
 public:
  using DeviceFlowQueue = concurrent::Queue<std::shared_ptr<DeviceReinitializationFlow>>;

  explicit ProxyHostSleepExitFlow(uint64_t n);

  const std::string& get_instance_name() override { return instance_name_; }
  // Steps every queued device flow (begin, init, run, wait, finish) and removes it; 0.
  int run() override EXCLUDES(mutex_);
  int begin() override { return 0; }
  int wait() override { return 0; }
  bool when_wait_ready(std::function<void()> /*ready*/) override { return false; }
  // Clears the inference barrier unless the flow was aborted; 0.
  int finish() override;
  // Warning "aborting flow", state aborted, then every queued device flow is aborted and removed
  // (after the one running, if any, has finished); 0.
  int abort() override EXCLUDES(mutex_);
  // Queues one device flow per device; 0.
  int init() override;
  int wait_for_completion() override { return 0; }
  FlowState get_state() override { return static_cast<FlowState>(state_.load()); }
  int get_status() override { return 0; }
  void set_state(FlowState state) override { state_.store(state); }
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<device_manager::IDevice> get_device() override { return nullptr; }

  [[nodiscard]] const std::shared_ptr<DeviceFlowQueue>& device_flows() const {
    return device_flows_;
  }

 private:
  Mutex mutex_;
  const std::string instance_name_;
  logger::LoggerPtr logger_;
  std::atomic<int32_t> state_{FLOW_WORKING};
  std::shared_ptr<DeviceFlowQueue> device_flows_;
};

using RecoveryQueue = concurrent::Queue<std::shared_ptr<ProxyHostSleepExitFlow>>;

// Stepped once, as a local object, on the power-notification thread at suspend.
class ProxyHostSleepEnterFlow : public IFlow {
 public:
  ProxyHostSleepEnterFlow(uint64_t n, std::shared_ptr<RecoveryQueue> recovery_flows);

  const std::string& get_instance_name() override { return instance_name_; }
  // See the file comment; returns 0. Waits until the recovery queue is empty when the device
  // manager has devices.
  int run() override;
  int begin() override { return 0; }
  int wait() override { return 0; }
  bool when_wait_ready(std::function<void()> /*ready*/) override { return false; }
  int finish() override { return 0; }
  int abort() override { return 0; }
  int init() override { return 0; }
  int wait_for_completion() override { return 0; }
  FlowState get_state() override { return FLOW_SUCCESS; }
  int get_status() override { return 0; }
  void set_state(FlowState) override {}
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<device_manager::IDevice> get_device() override { return nullptr; }

 private:
  const std::string instance_name_;
  const std::shared_ptr<RecoveryQueue> recovery_flows_;
  logger::LoggerPtr logger_;
};

}  // namespace vlt::zeu::proxy::flows
