// The device-side records of the proxy configuration (devices, firmware, thermal throttling,
// device memory layout, DDR set-up, firmware live log) and their yaml-cpp conversions. Decoded
// once on the start-up thread; afterwards only read or copied, from any thread.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::conf_mgmnt::proxy {

// Packed firmware version: major in bits 31..16, minor in 15..8, patch in 7..0. 0x2210 = 0.34.16.
inline constexpr int32_t kDefaultSupportedFirmwareVersion = 8720;

struct Oxa2QemuDevice {
  uint64_t id = 0;
  std::filesystem::path firmware_path;
};

struct Oxa2Device {
  uint64_t id = 0;
};

struct SoftDevice {
  uint64_t id = 0;
};

struct DeviceManager {
  uint32_t dm_usb_count = 0;             // no reader; 0 when the key is absent
  uint32_t dm_pci_count = 0;             // no reader; 0 when the key is absent
  std::string device_interface = "all";  // "usb", "pcie" or "all"
  std::filesystem::path dm_firmware_path;
  std::vector<Oxa2QemuDevice> oxa2_qemu_devices;
  std::vector<Oxa2Device> oxa2_devices;
  std::vector<SoftDevice> soft_devices;
  int64_t model_flow_poll_count = 3;
  int64_t model_flow_idle_sleep_time = 20;  // milliseconds
  bool exit_on_interface_error = false;
  uint64_t thermal_thread_sleep_time = 500;  // milliseconds
  std::vector<int32_t> dm_supported_firmware_versions{kDefaultSupportedFirmwareVersion};
};

struct DeviceMcpThrottlingConfig {
  uint32_t dm_mcp_throttle_disable = 0;
  uint32_t dm_mcp_throttle_delay = 1000000;
  float dm_mcp_throttle_temperature = 100.0F;  // degrees Celsius
};

// Byte counts and device addresses.
struct MemoryManager {
  uint64_t mem_size = 0x200000000;
  uint64_t page_size = 0x1000;
  uint64_t start_addr = 0x80000000;
  uint64_t reserved_occupancy_size = 0xF000000;
  uint64_t llm_reserved_start_addr = 0x90000000;
  uint64_t llm_reserved_size = 0x1E0000000;
};

// memory_part: -1 (the value when the key is absent) selects no DDR timing set.
inline constexpr int32_t kNoMemoryPart = -1;

struct DramMemConfigParams {
  bool training_enable = false;
  std::string boardname;
  std::string cfg_bin;  // path of the DDR register file
  int32_t rank = 0;
  int32_t lpddr4x = 0;
  int32_t lpddrpad4x = 0;
  int32_t memory_part = kNoMemoryPart;
  logger::LoggerPtr logger = logger::get_logger("DramMemConfigParams");  // shared by copies
};

// The level text when the section names none.
inline constexpr const char* kDefaultFwLogLevel = "CRITICAL";

struct FwLoggerConfigParams {
  bool live_logging = false;
  bool ddr_log_en = false;
  std::string log_level;
  std::vector<std::string> proc_list;
  std::vector<std::string> valid_proc_list{"mcp0", "nnp0", "nnp1", "nnp2", "nnp3", "nnp4", "nnp5",
                                           "nnp6", "nnp7", "vpu0", "vpu1", "rwcp", "sbp"};
  logger::LoggerPtr logger = logger::get_logger("FwLoggerConfigParams");  // shared by copies
};

}  // namespace vlt::zeu::conf_mgmnt::proxy

namespace YAML {

// Each decodes from the node its caller names: DeviceManager and DeviceMcpThrottlingConfig from
// the proxy section (flat keys), the others from their sub-sections.
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::DeviceManager> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::DeviceManager& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::DeviceMcpThrottlingConfig> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::DeviceMcpThrottlingConfig& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::MemoryManager> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::MemoryManager& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::DramMemConfigParams> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::DramMemConfigParams& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::FwLoggerConfigParams> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::FwLoggerConfigParams& rhs);
};

}  // namespace YAML
