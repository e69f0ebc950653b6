/*
 * Carries the devices through host sleep. The enter flow turns the inference barrier on, marks
 * every device not ready, aborts the pending exit flows and waits until they are gone. The exit
 * flow queues one DeviceReinitializationFlow per device and steps them one at a time under its
 * mutex. Each reinitialisation either finds the chip's scratch register still at
 * kScratchInitialised, or rebuilds the chip through a FlowStateCheckingOxaIOWrapper and writes
 * that sentinel again. Because the mutex is held for a whole device flow, an abort on another
 * thread waits for the running one and then drops the rest unrun.
 */
#include "proxy/flows/host_sleep_flows.h"

#include <oxa/zq_status.h>

#include <chrono>
#include <exception>
#include <ios>
#include <stdexcept>
#include <utility>

#include "proxy/device_manager/device_bringup.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/i_device_recovery.h"
#include "proxy/flows/inference_barrier.h"

namespace vlt::zeu::proxy::flows {
namespace {
// Bounded waits on the queues, so each loop comes back to recheck the queue size (and, in the exit
// flow, the aborted state) instead of blocking forever on a queue that another thread empties.
constexpr std::chrono::seconds kQueueWait{1};
// The SBP's register whose value the reinitialisation logs beside the scratch register.
constexpr uint64_t kSbpRegister = 0x10006084;
}  // namespace

// io_ stays null when there is no device or the device has no chip I/O object; run then fails the
// flow with ZQ_ENDPOINT_NOT_AVAILABLE instead of reaching the chip.
DeviceReinitializationFlow::DeviceReinitializationFlow(
    std::string instance_name, std::shared_ptr<device_manager::IDevice> device, uint64_t work_id)
    : BaseFlow(instance_name, nullptr, nullptr, nullptr, nullptr, work_id, kWorkType, nullptr),
      device_(std::move(device)),
      logger_(logger::get_logger(
          "DeviceReinitializatioFlow",
          instance_name + "_DeviceReinitializationFlow_" + std::to_string(work_id))),
      io_(device_ && device_->get_oxa_io()
              ? std::make_shared<FlowStateCheckingOxaIOWrapper>(device_->get_oxa_io(),
                                                                logger_->name())
              : nullptr) {}

// Marks the device not ready before run touches the chip, so nothing else uses it while it is
// being checked or rebuilt.
int DeviceReinitializationFlow::init() {
  (void)device_->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
  return 0;
}

int DeviceReinitializationFlow::run() {
  // abort leaves state and status as they are, so this check does not stop an aborted flow; its
  // refused wrapper does.
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  // Inferences start again from the first context slot and the mode flag from 0, whether or not
  // the chip kept its state: nothing runs on the device while it is not ready.
  device_->set_mode_flag(0);
  if (auto* const recovery = dynamic_cast<device_manager::IDeviceRecovery*>(device_.get())) {
    recovery->reset_context_counter();
  }
  // Any exception thrown here, whether the missing-I/O error below or a refusal from the wrapper
  // inside reinitialize, ends the flow with status ZQ_ENDPOINT_NOT_AVAILABLE.
  try {
    // The scratch and SBP reads go through the device's own I/O object, not the wrapper, so an
    // intact chip costs exactly these two reads.
    const std::shared_ptr<IOxaIO> own = device_->get_oxa_io();
    if (!own || !io_) {
      throw std::runtime_error("device has no chip I/O object");
    }
    uint32_t scratch = 0;
    uint32_t sbp = 0;
    (void)own->reg_read(device_manager::kScratchRegister, scratch, nullptr);
    (void)own->reg_read(kSbpRegister, sbp, nullptr);
    logger_->info("device scratch=", std::hex, scratch, " sbp=", sbp);
    // An intact chip keeps the flow's status unchanged (0 for a new flow), so finish marks the
    // device working.
    if (scratch == device_manager::kScratchInitialised) {
      logger_->info("device scratch is intact - no need to re-initialize settings");
      return 0;
    }
    // Cleared so that only reinitialize's own outcome decides what finish does.
    set_status(0);
    reinitialize();
  } catch (const std::exception& e) {
    logger_->warning("caught exception when brinign up device, err=", e.what(),
                     " marking flow as failed");
    set_status(ZQ_ENDPOINT_NOT_AVAILABLE);
  }
  // Always 0: callers that ignore run's result learn the outcome from get_status.
  return 0;
}

// Status tracing: a failing stop_mcp skips the abort and gives 501, and DDR set-up still runs. An
// abort returning 7 with DDR succeeding leaves 7, so the MCP boot and the model reload are
// skipped. A DDR failure overwrites any earlier status with 501. A refused wrapper access throws
// out of here, leaving set_status at the end unreached.
void DeviceReinitializationFlow::reinitialize() {
  auto* const recovery = dynamic_cast<device_manager::IDeviceRecovery*>(device_.get());
  if (recovery == nullptr) {
    throw std::runtime_error("device offers no recovery steps");
  }
  (void)io_->init();
  int status = 0;
  if (recovery->stop_mcp() != 0) {
    logger_->warning("failed to stop mcp0");
    status = ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE;
  } else if (const int aborted = device_->abort_pending_hif_requests(); aborted != 0) {
    logger_->warning("failed to abort flows");
    status = aborted;
  }
  // DDR set-up runs whatever the MCP stop gave.
  if (const int ddr = recovery->configure_ddr(io_); ddr != 0) {
    logger_->warning("failed to train ddr err=", ddr);
    status = ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE;
  }
  // The MCP boot and the model reload each run only while every earlier step has succeeded.
  if (status == 0) {
    if (const int booted = recovery->boot_mcp(io_); booted != 0) {
      logger_->warning("failed to boot mcp0");
      status = booted;
    }
  }
  if (status == 0) {
    if (const int reloaded = device_->reload_models(io_); reloaded != 0) {
      logger_->warning("failed to reload model");
      status = reloaded;
    }
  }
  // Only a complete reinitialisation rewrites the sentinel; after any failure the tests find the
  // in-progress mark there, so the next check still sees a chip that was not brought back.
  if (status == 0) {
    logger_->warning("device was recovered successfully, write scratch register to indicate OK");
    (void)io_->reg_write(device_manager::kScratchRegister, device_manager::kScratchInitialised,
                         nullptr);
  }
  // Reached only when no step threw; finish turns this status into the device state.
  set_status(status);
}

// Status 0 gives working, whether the chip was intact or was rebuilt; any other status gives
// REINIT_FAILED.
int DeviceReinitializationFlow::finish() {
  (void)device_->set_device_state(get_status() == 0 ? device_manager::ENDPOINT_STATE_WORKING
                                                    : device_manager::ENDPOINT_STATE_REINIT_FAILED);
  return 0;
}

// Only refuses the wrapper's further accesses; a run that comes later throws on its first wrapped
// access.
int DeviceReinitializationFlow::abort() {
  logger_->warning("aborting flow");
  if (io_) {
    io_->disallow();
  }
  return 0;
}

// The queue's reported name gets a "queue_" prefix, as the tests check.
ProxyHostSleepExitFlow::ProxyHostSleepExitFlow(uint64_t n)
    : instance_name_("ProxyHostSleepExitFlow_" + std::to_string(n)),
      logger_(logger::get_logger("ProxyHostSleepExitFlow", instance_name_)),
      device_flows_(concurrent::make_queue<std::shared_ptr<DeviceReinitializationFlow>>(
          instance_name_ + "_device_flows_q")) {}

// Each device flow gets this flow's instance name and work id 0, so its logger is named "<exit
// instance>_DeviceReinitializationFlow_0".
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

// The mutex is taken per device flow, not for the whole loop, so an abort can get in between two
// device flows; it waits for the one holding the mutex.
int ProxyHostSleepExitFlow::run() {
  while (device_flows_->size() != 0) {
    MutexLock lock(mutex_);
    if (state_.load() == FLOW_ABORTED) {
      break;  // the abort waiting for this mutex removes the rest without running them
    }
    // The flow stays at the queue's front while it runs and is removed only afterwards with
    // pop_front_if, so an abort that takes the mutex later finds just the flows still to run.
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

// An aborted exit flow leaves the barrier set, because a suspend is under way.
int ProxyHostSleepExitFlow::finish() {
  if (state_.load() != FLOW_ABORTED) {
    (void)clear_inference_barrier();
  }
  return 0;
}

// The state is stored before the mutex is taken, so a run waiting on the mutex breaks out at its
// next check instead of starting another device flow.
int ProxyHostSleepExitFlow::abort() {
  logger_->warning("aborting flow");
  state_.store(FLOW_ABORTED);
  // Blocks until the device flow in progress finishes. Each flow still queued is then aborted and
  // removed without being run.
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

// With no devices it returns right after the barrier and never looks at the recovery queue.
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
  // aborted remembers the last front that was aborted. A new front is aborted once; while it stays
  // at the front, the loop waits up to kQueueWait for the queue to empty and then checks again.
  while (recovery_flows_ && recovery_flows_->size() != 0) {
    const auto front = recovery_flows_->wait_front(kQueueWait);
    if (!front) {
      continue;
    }
    // Aborting a running exit flow blocks until that flow's current device flow has finished.
    if (*front != aborted) {
      (void)(*front)->abort();
      aborted = *front;
    } else {
      (void)recovery_flows_->wait_empty(kQueueWait);
    }
  }
  // A reinitialisation that finished while this flow waited has marked its device working again;
  // the device stays not ready until the next resume brings it back.
  for (const auto& device : *devices) {
    (void)device->set_device_state(device_manager::ENDPOINT_STATE_NOT_READY);
  }
  (void)set_inference_barrier();
  // The barrier is set a second time because an exit flow that finished without being aborted has
  // cleared it. Device queues are drained only after the recovery queue is empty, so nothing that
  // is still recovering refills them.
  for (const auto& device : *devices) {
    (void)device->abort_queued_flows();
  }
  return 0;
}

}  // namespace vlt::zeu::proxy::flows
