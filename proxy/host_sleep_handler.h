// The service's handling of host sleep: the recovery queue "recovery_flows" with its task
// "recovery_flow_processor", the suspend counter and the registration for power notifications.
// A suspend steps a ProxyHostSleepEnterFlow to its end on the power-notification thread; a resume
// abandons the recovery flows still queued and queues a new ProxyHostSleepExitFlow, which the task
// steps. The owner calls the lifecycle operations on its own thread; notifications arrive on the
// power-notification thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "platform/power/power_notification.h"
#include "proxy/flows/host_sleep_flows.h"

namespace vlt::zeu::proxy {

class HostSleepHandler {
 public:
  using RecoveryQueue = flows::RecoveryQueue;
  using RecoveryTask = concurrent::Task<HostSleepHandler*>;

  // Makes the recovery queue and task (not started); `logger` takes the handler's lines.
  explicit HostSleepHandler(logger::LoggerPtr logger);
  // stop().
  ~HostSleepHandler();
  HostSleepHandler(const HostSleepHandler&) = delete;
  HostSleepHandler& operator=(const HostSleepHandler&) = delete;

  // Registers for host suspend and resume notifications; exit flows queued before start_recovery
  // wait for it.
  void register_notifications();
  // Starts the recovery task.
  void start_recovery();
  // Unregisters (waiting for a callback that is running), then stops the recovery task and waits
  // for it. Safe to call more than once.
  void stop();

  // The suspend branch of the power callback: runs a ProxyHostSleepEnterFlow to its end.
  void enter_host_sleep();
  // The resume branch: abandons the queued recovery flows and queues one new exit flow.
  void recover_after_resume();

  [[nodiscard]] const std::shared_ptr<RecoveryQueue>& recovery_flows() const {
    return recovery_flows_;
  }
  [[nodiscard]] uint64_t suspend_counter() const { return suspend_counter_.load(); }

 private:
  static void process_recovery_flows(RecoveryTask::Ptr task, HostSleepHandler* handler);

  const logger::LoggerPtr logger_;
  std::atomic<uint64_t> suspend_counter_{0};
  platform::power::HPOWERNOTIFY power_notification_ = 0;
  platform::power::DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS power_subscription_;
  const std::shared_ptr<RecoveryQueue> recovery_flows_;
  std::shared_ptr<RecoveryTask> recovery_flow_processor_;
  bool recovery_started_ = false;
};

// The power callback; `context` is the HostSleepHandler. Type 4 (suspend) and 18 (resume) are
// handled, every other type ignored. Always 0.
uint32_t on_power_event(void* context, uint32_t type, void* setting);

}  // namespace vlt::zeu::proxy
