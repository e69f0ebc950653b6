#include "proxy/flows/host_sleep_flows.h"

#include <chrono>
#include <utility>

#include "proxy/device_manager/device_manager.h"
#include "proxy/flows/inference_barrier.h"

namespace vlt::zeu::proxy::flows {
namespace {
constexpr std::chrono::seconds kQueueWait{1};
}  // namespace

DeviceReinitializationFlow::DeviceReinitializationFlow(
    std::string instance_name, std::shared_ptr<device_manager::IDevice> device, uint64_t work_id)
    : instance_name_(std::move(instance_name)),
      device_(std::move(device)),
      work_id_(work_id),
      logger_(logger::get_logger("DeviceReinitializatioFlow",
                                 instance_name_ + "_DeviceReinitializationFlow_" +
                                     std::to_string(work_id_))) {}

int DeviceReinitializationFlow::init() {
  (void)device_->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
  return 0;
}

int DeviceReinitializationFlow::run() { return 0; }

int DeviceReinitializationFlow::finish() {
  (void)device_->set_device_state(status_.load() == 0 ? device_manager::ENDPOINT_STATE_WORKING
                                                      : device_manager::ENDPOINT_STATE_REINIT_FAILED);
  return 0;
}

int DeviceReinitializationFlow::abort() {
  logger_->warning("aborting flow");
  return 0;
}

ProxyHostSleepExitFlow::ProxyHostSleepExitFlow(uint64_t n)
    : instance_name_("ProxyHostSleepExitFlow_" + std::to_string(n)),
      logger_(logger::get_logger("ProxyHostSleepExitFlow", instance_name_)),
      device_flows_(concurrent::make_queue<std::shared_ptr<DeviceReinitializationFlow>>(
          instance_name_ + "_device_flows_q")) {}

int ProxyHostSleepExitFlow::init() {
  logger_->warning("initialized recovery flow, submit subflows for all devices");
  const auto devices = device_manager::get_device_manager()->get_list_of_devices();
  if (!devices) {
    logger_->warning("no devices found, nothing to recover");
    return 0;
  }
  for (const auto& device : *devices) {
    device_flows_->push(std::make_shared<DeviceReinitializationFlow>(instance_name_, device, 0));
  }
  return 0;
}

int ProxyHostSleepExitFlow::run() {
  while (device_flows_->size() != 0) {
    MutexLock lock(mutex_);
    if (state_.load() == FLOW_ABORTED) {
      break;  // the abort waiting for this mutex removes the rest without running them
    }
    const auto flow = device_flows_->wait_front(kQueueWait);
    if (!flow) {
      continue;  // an abort emptied the queue meanwhile
    }
    logger_->info("run flow instance=", (*flow)->get_instance_name());
    (void)(*flow)->begin();
    (void)(*flow)->init();
    (void)(*flow)->run();
    (void)(*flow)->wait();
    (void)(*flow)->finish();
    (void)device_flows_->pop_front_if(*flow);
  }
  return 0;
}

int ProxyHostSleepExitFlow::finish() {
  if (state_.load() != FLOW_ABORTED) {
    (void)clear_inference_barrier();
  }
  return 0;
}

int ProxyHostSleepExitFlow::abort() {
  logger_->warning("aborting flow");
  state_.store(FLOW_ABORTED);
  MutexLock lock(mutex_);
  while (const auto flow = device_flows_->try_pop()) {
    (void)(*flow)->abort();
  }
  return 0;
}

ProxyHostSleepEnterFlow::ProxyHostSleepEnterFlow(uint64_t n,
                                                 std::shared_ptr<RecoveryQueue> recovery_flows)
    : instance_name_("ProxyHostSleepEnterFlow_" + std::to_string(n)),
      recovery_flows_(std::move(recovery_flows)),
      logger_(logger::get_logger("ProxyHostSleepEnterFlow", instance_name_)) {}

int ProxyHostSleepEnterFlow::run() {
  (void)set_inference_barrier();
  const auto devices = device_manager::get_device_manager()->get_list_of_devices();
  if (!devices) {
    return 0;
  }
  for (const auto& device : *devices) {
    (void)device->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
  }
  // Every queued recovery flow is aborted, and this flow waits until the recovery task has
  // finished and removed each of them. A flow is aborted once; while it stays at the front the
  // wait is on the queue rather than on repeated aborts.
  std::shared_ptr<ProxyHostSleepExitFlow> aborted;
  while (recovery_flows_ && recovery_flows_->size() != 0) {
    const auto front = recovery_flows_->wait_front(kQueueWait);
    if (!front) {
      continue;
    }
    if (*front != aborted) {
      (void)(*front)->abort();
      aborted = *front;
    } else {
      (void)recovery_flows_->wait_empty(kQueueWait);
    }
  }
  (void)set_inference_barrier();
  for (const auto& device : *devices) {
    (void)device->abort_queued_flows();
  }
  return 0;
}

}  // namespace vlt::zeu::proxy::flows
