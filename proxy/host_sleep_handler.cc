/*
 * Implements host sleep handling. The constructor makes the recovery queue and a task, not yet
 * started, whose body is process_recovery_flows. register_notifications points the power
 * subscription at on_power_event with the handler as context. A suspend runs an enter flow to its
 * end on the notification thread, carrying the suspend count before its increment and the queue. A
 * resume aborts every queued recovery flow and pushes one exit flow carrying the current count.
 * The task steps the front flow while leaving it queued, then removes it only if it is still that
 * flow.
 */
#include "proxy/host_sleep_handler.h"

#include <chrono>
#include <utility>

namespace vlt::zeu::proxy {
namespace {
// Bounds each queue wait, so the task rechecks for a stop and the resume drain rechecks the queue
// size at least once a second.
constexpr std::chrono::seconds kQueueWait{1};
}  // namespace

HostSleepHandler::HostSleepHandler(logger::LoggerPtr logger)
    : logger_(std::move(logger)),
      recovery_flows_(concurrent::make_queue<std::shared_ptr<flows::ProxyHostSleepExitFlow>>(
          "recovery_flows")),
      recovery_flow_processor_(concurrent::make_task<HostSleepHandler*>(
          "recovery_flow_processor", &HostSleepHandler::process_recovery_flows)) {}

HostSleepHandler::~HostSleepHandler() { stop(); }

void HostSleepHandler::register_notifications() {
  power_subscription_.callback = &on_power_event;
  power_subscription_.context = this;
  (void)platform::power::PowerRegisterSuspendResumeNotification(
      platform::power::DEVICE_NOTIFY_CALLBACK, &power_subscription_, &power_notification_);
}

void HostSleepHandler::start_recovery() {
  // After stop the task pointer is null, so a start after stop does nothing; the flag keeps a
  // second call from starting the task twice.
  if (recovery_flow_processor_ && !recovery_started_) {
    recovery_flow_processor_->start(this);
    recovery_started_ = true;
  }
}

void HostSleepHandler::stop() {
  // Unregistering comes first, so no suspend or resume callback runs into the task's shutdown.
  if (power_notification_ != 0) {
    (void)platform::power::PowerUnregisterSuspendResumeNotification(power_notification_);
    power_notification_ = 0;
  }
  // The flag is cleared before the shutdown steps, so the destructor's call after an explicit stop
  // skips this block.
  if (recovery_started_) {
    recovery_started_ = false;
    recovery_flow_processor_->stop();
    recovery_flows_->wake_waiters();  // it leaves now, not at its next poll of the queue
    (void)recovery_flow_processor_->join();
    recovery_flow_processor_.reset();  // the last owner: its thread is joined here
  }
}

void HostSleepHandler::enter_host_sleep() {
  logger_->warning("entering s3 ctr=", suspend_counter_.load());
  // fetch_add returns the old value: the first suspend logs 0, runs its flow with 0 and leaves the
  // counter at 1, which the exit flow of the following resume carries.
  const uint64_t n = suspend_counter_.fetch_add(1);
  flows::ProxyHostSleepEnterFlow flow(n, recovery_flows_);
  (void)flow.begin();
  (void)flow.init();
  (void)flow.run();
  (void)flow.wait();
  (void)flow.finish();
}

void HostSleepHandler::recover_after_resume() {
  logger_->warning("abandon all running recovery flows");
  // wait_pop can time out empty when the task removed the last flow first; the size is then
  // checked again.
  while (recovery_flows_->size() != 0) {
    if (const auto flow = recovery_flows_->wait_pop(kQueueWait)) {
      logger_->warning("abandon flow");
      (void)(*flow)->abort();
    }
  }
  logger_->warning("perform actual recovery");
  recovery_flows_->push(std::make_shared<flows::ProxyHostSleepExitFlow>(suspend_counter_.load()));
}

void HostSleepHandler::process_recovery_flows(RecoveryTask::Ptr task, HostSleepHandler* handler) {
  while (true) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    // The front flow is returned without being removed, so a resume's drain can still find and
    // abort a flow while it runs.
    const auto flow = handler->recovery_flows_->wait_front_unless(
        kQueueWait, [&task] { return task->stop_requested(); });
    if (!flow) {
      continue;
    }
    (void)(*flow)->begin();
    (void)(*flow)->init();
    (void)(*flow)->run();
    (void)(*flow)->wait();
    (void)(*flow)->finish();
    // Only the flow that ran: a resume may have replaced it meanwhile with one still to run.
    (void)handler->recovery_flows_->pop_front_if(*flow);
  }
}

uint32_t on_power_event(void* context, uint32_t type, void* /*setting*/) {
  auto* handler = static_cast<HostSleepHandler*>(context);
  // A null context is answered with 0 and no action.
  if (handler == nullptr) {
    return 0;
  }
  if (type == platform::power::PBT_APMSUSPEND) {
    handler->enter_host_sleep();
  } else if (type == platform::power::PBT_APMRESUMEAUTOMATIC) {
    handler->recover_after_resume();
  }
  return 0;
}

}  // namespace vlt::zeu::proxy
