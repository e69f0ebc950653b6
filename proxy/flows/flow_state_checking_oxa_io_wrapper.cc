/*
 * Each register or buffer access first calls check. Check reads the scratch register through the
 * wrapped object and either returns, or turns the atomic allowed flag off and throws, so one
 * failed check ends every later access. init stamps the mark that check looks for, and disallow
 * turns access off from outside. Most other operations forward to the wrapped object unchecked.
 */
#include "proxy/flows/flow_state_checking_oxa_io_wrapper.h"

#include <oxa/zq_status.h>

#include <ios>
#include <stdexcept>
#include <utility>

#include "proxy/device_manager/device_bringup.h"

namespace vlt::zeu::proxy::flows {

using device_manager::kScratchRegister;
using device_manager::kScratchReinitInProgress;

FlowStateCheckingOxaIOWrapper::FlowStateCheckingOxaIOWrapper(std::shared_ptr<IOxaIO> wrapped,
                                                             const std::string& flow_name)
    : wrapped_(std::move(wrapped)),
      logger_(logger::get_logger("FlowStateCheckingOxaIOWrapper", flow_name)) {}

// A wrong value and a failed read are treated alike. exchange lets only the thread that flips the
// flag from true to false log, so concurrent failures log once.
void FlowStateCheckingOxaIOWrapper::check() {
  if (allowed_.load()) {
    uint32_t value = 0;
    // Reads through wrapped_ directly, so the check's own read is not checked and cannot recurse.
    const int status = wrapped_->reg_read(kScratchRegister, value, nullptr);
    if (status == 0 && value == kScratchReinitInProgress) {
      return;
    }
    if (allowed_.exchange(false)) {
      logger_->warning(
          "scratch register was reset, device was reset/modified, disallow all further access",
          std::hex, kScratchReinitInProgress, value);
    }
  }
  // Reached both when the flag was already off, with no chip read at all, and right after the
  // first failure.
  throw std::runtime_error("pre check failed, jump out of current txn");
}

uint32_t FlowStateCheckingOxaIOWrapper::reg_read32(uint64_t address, ContextPtr context) {
  check();
  return wrapped_->reg_read32(address, std::move(context));
}

int FlowStateCheckingOxaIOWrapper::reg_read(uint64_t address, uint32_t& value,
                                            ContextPtr context) {
  check();
  return wrapped_->reg_read(address, value, std::move(context));
}

int FlowStateCheckingOxaIOWrapper::reg_write(uint64_t address, uint32_t value,
                                             ContextPtr context) {
  check();
  return wrapped_->reg_write(address, value, std::move(context));
}

int FlowStateCheckingOxaIOWrapper::buf_read(uint64_t address, void* destination, uint64_t length,
                                            ContextPtr context) {
  check();
  return wrapped_->buf_read(address, destination, length, std::move(context));
}

int FlowStateCheckingOxaIOWrapper::buf_write(uint64_t address, const void* source,
                                             uint64_t length, ContextPtr context) {
  check();
  return wrapped_->buf_write(address, source, length, std::move(context));
}

std::string FlowStateCheckingOxaIOWrapper::get_name() {
  return "FlowStateCheckingOxaIOWrapper_" + wrapped_->get_name();
}

int FlowStateCheckingOxaIOWrapper::set_pcie_interface() { return wrapped_->set_pcie_interface(); }

std::shared_ptr<dev_info> FlowStateCheckingOxaIOWrapper::get_device_info() {
  return wrapped_->get_device_info();
}

std::shared_ptr<zq_version> FlowStateCheckingOxaIOWrapper::record_driver_version() {
  logger_->warning("api record_driver_version not implemented for device reinitialization flow");
  return nullptr;
}

// The caller's context is dropped; the wrapped reading gets nullptr.
uint32_t FlowStateCheckingOxaIOWrapper::get_temperature(int sensor, ContextPtr /*context*/) {
  return wrapped_->get_temperature(sensor, nullptr);
}

int FlowStateCheckingOxaIOWrapper::get_thermal_state(ContextPtr /*context*/) {
  return wrapped_->get_thermal_state(nullptr);
}

int FlowStateCheckingOxaIOWrapper::reserved() { return wrapped_->reserved(); }

int FlowStateCheckingOxaIOWrapper::init() {
  if (!allowed_.load()) {
    return ZQ_ENDPOINT_NOT_REACHABLE;
  }
  (void)wrapped_->reg_write(kScratchRegister, kScratchReinitInProgress, nullptr);
  return wrapped_->init();
}

int FlowStateCheckingOxaIOWrapper::run() { return wrapped_->run(); }

int FlowStateCheckingOxaIOWrapper::exit() { return wrapped_->exit(); }

void FlowStateCheckingOxaIOWrapper::disallow() {
  logger_->warning("disallow access for all further transactions");
  // Only clears the flag, so later accesses throw at check's first test and the reset warning is
  // never logged.
  allowed_.store(false);
}

}  // namespace vlt::zeu::proxy::flows
