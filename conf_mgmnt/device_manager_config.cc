/*
 * yaml-cpp convert specializations that decode the device manager, MCP throttling, memory manager,
 * DRAM and firmware-log sections into the proxy records. They rely on the shared helpers has_key,
 * read_if_present, read_or and sequence_elements. When a decoder returns false, yaml-cpp's as<T>()
 * throws TypedBadConversion<T>; a value of the wrong type instead throws from its own conversion.
 * The device-manager decoder writes through a logger named DeviceManagerConfig, while the DRAM and
 * firmware-log decoders write through the record's own logger member.
 */
#include "conf_mgmnt/device_manager_config.h"

#include "conf_mgmnt/yaml_read.h"

namespace YAML {

namespace proxy = vlt::zeu::conf_mgmnt::proxy;
using vlt::zeu::conf_mgmnt::has_key;
using vlt::zeu::conf_mgmnt::read_if_present;
using vlt::zeu::conf_mgmnt::read_or;
using vlt::zeu::conf_mgmnt::sequence_elements;

bool convert<proxy::DeviceManager>::decode(const Node& node, proxy::DeviceManager& rhs) {
  auto log = vlt::zeu::logger::get_logger("DeviceManagerConfig");
  // Stays "./" when no dm_firmware_path is given, and it is also the folder handed to a QEMU
  // device further down.
  std::filesystem::path firmware_folder = "./";

  read_if_present(node, "dm_usb_count", rhs.dm_usb_count);
  read_if_present(node, "dm_pci_count", rhs.dm_pci_count);
  read_if_present(node, "exit_on_interface_error", rhs.exit_on_interface_error);

  if (has_key(node, "device_interface")) {
    const auto interface = node["device_interface"].as<std::string>();
    // Only the exact lower-case values are accepted; any other value writes a warning and refuses
    // the whole section.
    if (interface != "usb" && interface != "pcie" && interface != "all") {
      log->warning("invalid interface type " + interface + "; valid types [pcie/usb/all]");
      return false;
    }
    rhs.device_interface = interface;
  } else {
    rhs.device_interface = "all";
  }

  if (has_key(node, "dm_firmware_path")) {
    firmware_folder = std::filesystem::path(node["dm_firmware_path"].as<std::string>());
    // The throwing form: a failure other than "not found" (access denied, ...) ends decoding.
    if (!std::filesystem::exists(firmware_folder)) {
      log->warning("invalid firmware path");
      return false;
    }
    rhs.dm_firmware_path = firmware_folder;
    log->debug("firmware path = " + firmware_folder.string());
  } else {
    rhs.dm_firmware_path.clear();
    log->trace("no firmware path provided");
  }

  // The list is cleared first, so decoding into a used record does not keep its old versions; an
  // absent key leaves the single default version.
  rhs.dm_supported_firmware_versions.clear();
  if (has_key(node, "dm_supported_firmware_versions")) {
    for (const auto& element : sequence_elements(node["dm_supported_firmware_versions"])) {
      const auto version = element.as<int32_t>();
      // Only values below 0 are skipped, each with an error line, and decoding continues; 0 is
      // kept.
      if (version < 0) {
        log->error("invalid firmware version", version,
                   "provided in config file, should be greater than 0");
        continue;
      }
      log->trace("adding supported firmware version", version);
      rhs.dm_supported_firmware_versions.push_back(version);
    }
  } else {
    rhs.dm_supported_firmware_versions.push_back(proxy::kDefaultSupportedFirmwareVersion);
  }

  // The thermal sleep time falls back to 500 when the key is absent.
  rhs.thermal_thread_sleep_time = read_or<uint64_t>(node, "thermal_thread_sleep_time", 500);

  if (has_key(node, "dm_soft_device_id")) {
    rhs.soft_devices.push_back(proxy::SoftDevice{node["dm_soft_device_id"].as<uint64_t>()});
  }
  if (has_key(node, "dm_oxa2_qemu_device_id")) {
    // The QEMU device gets firmware_folder, which is "./" unless dm_firmware_path was given and
    // exists.
    rhs.oxa2_qemu_devices.push_back(
        proxy::Oxa2QemuDevice{node["dm_oxa2_qemu_device_id"].as<uint64_t>(), firmware_folder});
  }
  if (has_key(node, "dm_oxa2_device_id")) {
    rhs.oxa2_devices.push_back(proxy::Oxa2Device{node["dm_oxa2_device_id"].as<uint64_t>()});
  }
  return true;
}

bool convert<proxy::DeviceMcpThrottlingConfig>::decode(const Node& node,
                                                       proxy::DeviceMcpThrottlingConfig& rhs) {
  // A default-constructed record supplies the fallback for each key that is absent.
  const proxy::DeviceMcpThrottlingConfig defaults;
  rhs.dm_mcp_throttle_disable =
      read_or(node, "dm_mcp_throttle_disable", defaults.dm_mcp_throttle_disable);
  rhs.dm_mcp_throttle_delay =
      read_or(node, "dm_mcp_throttle_delay", defaults.dm_mcp_throttle_delay);
  rhs.dm_mcp_throttle_temperature =
      read_or(node, "dm_mcp_throttle_temperature", defaults.dm_mcp_throttle_temperature);
  return true;
}

bool convert<proxy::MemoryManager>::decode(const Node& node, proxy::MemoryManager& rhs) {
  // The record is reset first, so it starts from its defaults whatever it held before.
  rhs = proxy::MemoryManager{};
  read_if_present(node, "mem_size", rhs.mem_size);
  read_if_present(node, "page_size", rhs.page_size);
  read_if_present(node, "start_addr", rhs.start_addr);
  read_if_present(node, "reserved_occupancy_size", rhs.reserved_occupancy_size);
  read_if_present(node, "llm_reserved_start_addr", rhs.llm_reserved_start_addr);
  read_if_present(node, "llm_reserved_size", rhs.llm_reserved_size);
  return true;
}

bool convert<proxy::DramMemConfigParams>::decode(const Node& node,
                                                 proxy::DramMemConfigParams& rhs) {
  // All four keys must be present; the first one missing is named in an error line and the section
  // is refused. A present key of the wrong type still throws from its own conversion below.
  for (const char* key : {"cfg_bin", "rank", "lpddr4x", "lpddrpad4x"}) {
    if (!has_key(node, key)) {
      rhs.logger->error(std::string("field=") + key +
                        " is required to specified under the dram section");
      return false;
    }
  }
  read_if_present(node, "training_enable", rhs.training_enable);
  rhs.lpddr4x = node["lpddr4x"].as<int32_t>();
  rhs.lpddrpad4x = node["lpddrpad4x"].as<int32_t>();
  rhs.rank = node["rank"].as<int32_t>();
  rhs.cfg_bin = node["cfg_bin"].as<std::string>();
  read_if_present(node, "boardname", rhs.boardname);
  read_if_present(node, "memory_part", rhs.memory_part);
  return true;
}

bool convert<proxy::FwLoggerConfigParams>::decode(const Node& node,
                                                  proxy::FwLoggerConfigParams& rhs) {
  rhs.live_logging = read_or(node, "live_logging", false);

  // Each listed name is kept only if it equals an entry of valid_proc_list; others are logged and
  // dropped. An absent key leaves just "mcp0".
  rhs.proc_list.clear();
  if (has_key(node, "proc_list")) {
    for (const auto& element : sequence_elements(node["proc_list"])) {
      const auto name = element.as<std::string>();
      bool valid = false;
      for (const auto& known : rhs.valid_proc_list) {
        valid = valid || name == known;
      }
      if (valid) {
        rhs.logger->trace("adding", name, "proc list");
        rhs.proc_list.push_back(name);
      } else {
        rhs.logger->error("invalid proc", name, "provided in config file");
      }
    }
  } else {
    rhs.proc_list.push_back("mcp0");
  }

  // Each key is read on its own: log_level wins over ddr_log_level when both are given.
  if (has_key(node, "log_level")) {
    rhs.log_level = node["log_level"].as<std::string>();
  } else if (has_key(node, "ddr_log_level")) {
    rhs.log_level = node["ddr_log_level"].as<std::string>();
  } else {
    rhs.log_level = proxy::kDefaultFwLogLevel;
  }

  rhs.ddr_log_en = read_or(node, "ddr_log_en", false);
  return true;
}

}  // namespace YAML
