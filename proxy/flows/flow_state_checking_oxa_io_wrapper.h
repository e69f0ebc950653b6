// The chip I/O object a device reinitialisation works through: it forwards to the device's own
// I/O object, but before every register or buffer access it reads the scratch register and goes on
// only while the register still holds the in-progress mark. Once the mark is gone (the chip was
// reset again in the middle of the work) or the flow was aborted, every further access throws and
// the reinitialisation gives up. Any thread; the allowed flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/logging/logger_facade.h"
#include "oxadevice/i_oxa_io.h"

namespace vlt::zeu::proxy::flows {

// Final, and held through std::shared_ptr only: IOxaIO's destructor is not virtual.
class FlowStateCheckingOxaIOWrapper final : public IOxaIO {
 public:
  // `flow_name` is the reinitialisation's logger instance text. Access starts allowed.
  FlowStateCheckingOxaIOWrapper(std::shared_ptr<IOxaIO> wrapped, const std::string& flow_name);
  ~FlowStateCheckingOxaIOWrapper() = default;
  FlowStateCheckingOxaIOWrapper(const FlowStateCheckingOxaIOWrapper&) = delete;
  FlowStateCheckingOxaIOWrapper& operator=(const FlowStateCheckingOxaIOWrapper&) = delete;

  // The five accesses run the check first: std::runtime_error "pre check failed, jump out of
  // current txn" (the access not made) once access is disallowed.
  uint32_t reg_read32(uint64_t address, ContextPtr context) override;
  int reg_read(uint64_t address, uint32_t& value, ContextPtr context) override;
  int reg_write(uint64_t address, uint32_t value, ContextPtr context) override;
  int buf_read(uint64_t address, void* destination, uint64_t length,
               ContextPtr context) override;
  int buf_write(uint64_t address, const void* source, uint64_t length,
                ContextPtr context) override;
  // "FlowStateCheckingOxaIOWrapper_" + the wrapped object's name.
  std::string get_name() override;
  int set_pcie_interface() override;
  std::shared_ptr<dev_info> get_device_info() override;
  // Not served during a reinitialisation: a warning and no result.
  std::shared_ptr<zq_version> record_driver_version() override;
  // The wrapped readings, without the caller's context.
  uint32_t get_temperature(int sensor, ContextPtr context) override;
  int get_thermal_state(ContextPtr context) override;
  int reserved() override;
  // ZQ_ENDPOINT_NOT_REACHABLE once access is disallowed. Otherwise writes the in-progress mark
  // into the scratch register (unchecked) and answers the wrapped init.
  int init() override;
  int run() override;
  int exit() override;

  // Refuses every further access (the flow was aborted).
  void disallow();
  [[nodiscard]] bool allowed() const { return allowed_.load(); }

 private:
  // Throws unless access is allowed and the scratch register holds the in-progress mark; the
  // first failure logs the values and disallows access.
  void check();

  std::atomic<bool> allowed_{true};
  const std::shared_ptr<IOxaIO> wrapped_;
  const logger::LoggerPtr logger_;
};

}  // namespace vlt::zeu::proxy::flows
