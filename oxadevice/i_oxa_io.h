// The service's only road to one accelerator chip: 32-bit register accesses and byte-buffer
// transfers at chip addresses, plus a few questions about the chip. One object per chip, owned by
// a std::shared_ptr (the chip handle of the chip system API). Implementations serialise their
// operations, so any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "oxadevice/api_context.h"

// Kinds of host interface in dev_info::interface_type.
inline constexpr int kOxaInterfaceNone = 0;
inline constexpr int kOxaInterfacePcie = 1;
inline constexpr int kOxaInterfaceUsb = 2;

// The device-information record; every field starts zeroed. Only the interface kind and the four
// clocks are filled in this system.
struct dev_info {
  uint32_t info[10] = {};  // the endpoint list copies 0..3 and 5; init clears 6
  std::string description;
  uint64_t dram_info = 0;
  int interface_type = kOxaInterfaceNone;
  uint32_t interface_info[3] = {};
  uint64_t reserved = 0;
  std::string sysfs_path;
  uint32_t ep_core_clk = 0;  // MHz: system clock
  uint32_t ep_sbp_clk = 0;   // SBP clock
  uint32_t ep_nnp_clk = 0;   // NNP clock
  uint32_t ep_ddr_clk = 0;   // DDR clock
};

// The installed kernel driver's version.
struct zq_version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t build = 0;
  uint8_t revision = 0;
};

// Chip addresses are 64-bit byte addresses; register values 32-bit words, little-endian in
// buffers. The context is optional (null is the usual case); operations only read its flags.
// Destroyed through the owner's std::shared_ptr only, hence no virtual destructor.
class IOxaIO {
 public:
  using ContextPtr = std::shared_ptr<vlt::zeu::api_context::Context>;

  // One aligned 32-bit word; 0 when the read fails.
  virtual uint32_t reg_read32(uint64_t address, ContextPtr context) = 0;
  // Stores reg_read32 of the address; always 0.
  virtual int reg_read(uint64_t address, uint32_t& value, ContextPtr context) = 0;
  // 0 written, non-zero failed.
  virtual int reg_write(uint64_t address, uint32_t value, ContextPtr context) = 0;
  // 0, or a zq_status_code when the transfer failed.
  virtual int buf_read(uint64_t address, void* destination, uint64_t length,
                       ContextPtr context) = 0;
  virtual int buf_write(uint64_t address, const void* source, uint64_t length,
                        ContextPtr context) = 0;
  virtual std::string get_name() = 0;
  // Creates the dev_info record if needed and marks the interface as PCIe; 0.
  virtual int set_pcie_interface() = 0;
  // Null until init or set_pcie_interface made the record; the same record afterwards.
  virtual std::shared_ptr<dev_info> get_device_info() = 0;
  // Null when enumeration found no driver information.
  virtual std::shared_ptr<zq_version> record_driver_version() = 0;
  // The raw 10-bit temperature-sensor code (the sensor index is not used).
  virtual uint32_t get_temperature(int sensor, ContextPtr context) = 0;
  // An endpoint state: 3, 4, 5 (thermal levels 1-3), 8 (inactive) or 9 (unknown).
  virtual int get_thermal_state(ContextPtr context) = 0;
  // No caller; 0.
  virtual int reserved() = 0;
  // Bring-up: 0 or a zq_status_code.
  virtual int init() = 0;
  virtual int run() = 0;
  virtual int exit() = 0;

 protected:
  IOxaIO() = default;
  ~IOxaIO() = default;
  IOxaIO(const IOxaIO&) = default;
  IOxaIO& operator=(const IOxaIO&) = default;
};
