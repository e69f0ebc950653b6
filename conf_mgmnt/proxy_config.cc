/*
 * Decodes the proxy section of the loaded configuration into a Proxy record with yaml-cpp
 * converters and keeps one such record per process. get_proxy_config decodes on its first call
 * under a mutex; later calls return the stored record after an acquire load of the loaded flag.
 * load_proxy_config takes the section node from a ConfigManager. When the node is missing, it says
 * why: the file is absent, cannot be read, or lacks the application's section. The Proxy converter
 * reads flat keys with defaults taken from a default-constructed Proxy. It hands the same map to
 * the transporter, client, tensor, device and throttling converters, and the nested
 * memory_manager, dram and fw_live_logging maps to theirs.
 */
#include "conf_mgmnt/proxy_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/base/mutex.h"
#include "conf_mgmnt/config_manager.h"
#include "conf_mgmnt/wide_text.h"
#include "conf_mgmnt/yaml_read.h"

namespace vlt::zeu::conf_mgmnt::proxy {
namespace {

// The process-wide record and its once-only guard. The flag is atomic so that readers on other
// threads see a finished record; the mutex only serialises a first decoding.
struct ProcessConfig {
  Mutex mu;
  std::atomic<bool> loaded{false};
  Proxy record;  // written only under `mu` while `loaded` is false
};

ProcessConfig& process_config() {
  // A function-local static is constructed on the first call, and C++ makes that construction
  // happen once even with concurrent callers.
  static ProcessConfig config;
  return config;
}

// Why `path` cannot be read (the system's text), or nothing when one byte of it can be read (or
// it is empty).
std::string unreadable_reason(const std::string& path) {
  // O_CLOEXEC keeps this short-lived descriptor from being inherited by a child across exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::strerror(errno);
  }
  char byte = 0;
  // Opening proves little: a directory opens read-only, and only the read fails, with EISDIR.
  const ssize_t n = ::read(fd, &byte, 1);
  // errno is saved before close, because close may overwrite it.
  const int error = errno;
  ::close(fd);
  // A read of 0 bytes (an empty file) counts as readable and gives no reason.
  return n < 0 ? std::strerror(error) : "";
}

}  // namespace

// Uses the process's configuration manager; the overload below takes any manager.
void load_proxy_config(Proxy& target) { load_proxy_config(target, get_config_manager()); }

void load_proxy_config(Proxy& target, const ConfigManager& manager) {
  auto log = logger::get_logger("ProxyConfig");
  const auto configuration = manager.get_configuration();
  if (!configuration) {
    fail_with_error(*log, "configuration is not loaded, no proxy section to decode");
  }
  // The checks run in order, so the message reports the first that holds: no file, then an
  // unreadable file, then a missing section.
  if (!configuration->util_configuration || !configuration->util_configuration->node) {
    const std::string& path = manager.config_path();
    std::error_code ec;
    // The error_code overload does not throw; a failed check returns false and is reported as not
    // found.
    if (!std::filesystem::exists(path, ec)) {
      fail_with_error(*log, "configuration file not found: " + path);
    }
    if (const std::string why = unreadable_reason(path); !why.empty()) {
      fail_with_error(*log, "configuration file " + path + " cannot be read: " + why);
    }
    fail_with_error(
        *log, "configuration file " + path + " has no section \"" + configuration->app_name + "\"");
  }
  const YAML::Node node = *configuration->util_configuration->node;
  // The whole record is replaced. as<Proxy> throws a yaml-cpp conversion error when any decode
  // below returns false.
  target = node.as<Proxy>();
}

Proxy& get_proxy_config() {
  ProcessConfig& config = process_config();
  // The acquire load pairs with the release store below, so a caller that sees true also sees the
  // finished record.
  if (!config.loaded.load(std::memory_order_acquire)) {
    MutexLock lock(config.mu);
    // Rechecked under the mutex, because another thread may have finished the decoding while this
    // one waited; relaxed suffices because the lock orders it.
    if (!config.loaded.load(std::memory_order_relaxed)) {
      load_proxy_config(config.record);
      config.loaded.store(true, std::memory_order_release);
    }
  }
  return config.record;
}

}  // namespace vlt::zeu::conf_mgmnt::proxy

namespace YAML {

namespace proxy = vlt::zeu::conf_mgmnt::proxy;
using vlt::zeu::conf_mgmnt::has_key;
using vlt::zeu::conf_mgmnt::read_if_present;
using vlt::zeu::conf_mgmnt::read_or;
using vlt::zeu::conf_mgmnt::sequence_elements;

bool convert<proxy::Proxy>::decode(const Node& node, proxy::Proxy& rhs) {
  if (!node.IsMap()) {
    return false;
  }
  // Absent keys take the values of a default-constructed Proxy, not whatever rhs held before.
  const proxy::Proxy defaults;
  rhs.daemon = read_or(node, "daemon", defaults.daemon);
  rhs.enable_stats_logging = read_or(node, "enable_stats_logging", defaults.enable_stats_logging);
  rhs.firmware_logging_en = read_or(node, "firmware_logging_en", defaults.firmware_logging_en);
  rhs.on_boot_auto_device_active_power =
      read_or(node, "on_boot_auto_device_active_power", defaults.on_boot_auto_device_active_power);
  rhs.write_tse_debug_info = read_or(node, "write_tse_debug_info", defaults.write_tse_debug_info);
  rhs.vpu_boot_en = read_or(node, "vpu_boot_en", defaults.vpu_boot_en);
  rhs.err_inj_en = read_or(node, "err_inj_en", defaults.err_inj_en);
  rhs.industrial = read_or(node, "industrial", defaults.industrial);
  rhs.longest_watch_us = read_or(node, "longest_watch_us", defaults.longest_watch_us);
  rhs.inference.inf_timeout_us = read_or(node, "inf_timeout_us", defaults.inference.inf_timeout_us);
  rhs.model_load.model_ld_timeout_us =
      read_or(node, "model_ld_timeout_us", defaults.model_load.model_ld_timeout_us);

  // These converters read their keys from the same flat proxy map, not from sub-sections.
  rhs.transporter = node.as<proxy::Transporter>();
  rhs.client_manager = node.as<proxy::ClientManager>();
  rhs.tensor_manager = node.as<proxy::TensorManager>();

  rhs.device_manager = node.as<proxy::DeviceManager>();
  rhs.mcp_throttling = node.as<proxy::DeviceMcpThrottlingConfig>();
  // Without a memory_manager section, rhs keeps the memory layout it already had; fw_live_logging
  // below works the same way.
  if (has_key(node, "memory_manager")) {
    rhs.memory_manager = node["memory_manager"].as<proxy::MemoryManager>();
  }
  // The dram section has no presence check, unlike its two neighbours, so its converter always
  // runs.
  rhs.dram = node["dram"].as<proxy::DramMemConfigParams>();
  if (has_key(node, "fw_live_logging")) {
    rhs.fw_live_logging = node["fw_live_logging"].as<proxy::FwLoggerConfigParams>();
  }
  return true;
}

bool convert<proxy::TransporterType>::decode(const Node& node, proxy::TransporterType& rhs) {
  const auto text = node.as<std::string>();
  // Matching is exact and case-sensitive; any other text returns false and fails the whole Proxy
  // decoding.
  if (text == "UV_LOOPBACK_TRANSPORTER") {
    rhs = proxy::TransporterType::UV_LOOPBACK_TRANSPORTER;
  } else if (text == "UV_TRANSPORTER") {
    rhs = proxy::TransporterType::UV_TRANSPORTER;
  } else {
    return false;
  }
  return true;
}

bool convert<proxy::Transporter>::decode(const Node& node, proxy::Transporter& rhs) {
  auto log = vlt::zeu::logger::get_logger("TransporterConfig");
  std::string connection_name = proxy::kDefaultConnectionName;
  // Cleared first so that decoding into a reused record does not add to an earlier list.
  rhs.interfaces.clear();

  // A key `type` (whatever its value) makes `transporter_type` ignored.
  if (!has_key(node, "type") && has_key(node, "transporter_type")) {
    rhs.type = node["transporter_type"].as<proxy::TransporterType>();
  } else {
    rhs.type = proxy::TransporterType::UV_TRANSPORTER;
  }
  // The one connection name, interface_name or the default, is copied into every interface built
  // below.
  read_if_present(node, "interface_name", connection_name);
  rhs.max_payload_size =
      read_or<uint64_t>(node, "interface_max_payload_size", proxy::kDefaultMaxPayloadSize);
  rhs.max_connections_per_user = read_or<uint64_t>(node, "interface_max_connections_per_user",
                                                   proxy::kDefaultMaxConnectionsPerUser);
  rhs.max_unfinished_bytes =
      read_or<uint64_t>(node, "interface_max_unfinished_bytes", proxy::kDefaultMaxUnfinishedBytes);
  rhs.max_connections = read_or<uint64_t>(node, "interface_max_connections", 0);
  rhs.max_other_host_connections =
      read_or<uint64_t>(node, "interface_max_other_host_connections", 0);

  // Each listener key holds a list of single values; anything else would configure nothing
  // without a word.
  for (const char* key : {"interface_socket_file", "interface_named_pipe", "interface_ip_address",
                          "interface_port"}) {
    // All four keys are checked before any interface is built. For example, interface_port: 8080
    // logs "configuration key interface_port must be a list of port numbers, not a single value"
    // and refuses the record.
    const YAML::Node value = node[key];
    const std::string expected =
        std::string("configuration key ") + key + " must be a list of " +
        (std::string_view(key) == "interface_port" ? "port numbers" : "texts");
    // An absent key or a key with no value passes this check.
    if (value.IsDefined() && !value.IsNull() && !value.IsSequence()) {
      log->error(expected + ", not a " + (value.IsMap() ? "map" : "single value"));
      return false;
    }
    for (const auto& entry : sequence_elements(value)) {
      if (!entry.IsScalar()) {
        log->error(expected + "; one of its entries is not a single value");
        return false;
      }
    }
  }
  for (const char* key : {"interface_socket_file", "interface_named_pipe"}) {
    for (const auto& entry : sequence_elements(node[key])) {
      // Socket files and named pipes both become UnixInterface records of kind kPipeInterface,
      // with the path converted to wide text.
      auto record = std::make_shared<proxy::UnixInterface>();
      record->connection_name = connection_name;
      record->kind = proxy::kPipeInterface;
      record->path = vlt::zeu::conf_mgmnt::to_wide(entry.as<std::string>());
      rhs.interfaces.push_back(std::move(record));
    }
  }

  // Addresses and ports pair by index, so both keys are needed. Two addresses with one port logs
  // sizes 2 and 1 and refuses the record.
  if (has_key(node, "interface_ip_address") && has_key(node, "interface_port")) {
    const auto addresses = sequence_elements(node["interface_ip_address"]);
    const auto ports = sequence_elements(node["interface_port"]);
    if (addresses.size() != ports.size()) {
      log->error(
          "unequal size of interface_ip_address and interface_port in config file, "
          "interface_ip_address size = ",
          addresses.size(), " , interface_port size = ", ports.size());
      return false;
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
      auto record = std::make_shared<proxy::IPV4Interface>();
      record->connection_name = connection_name;
      record->kind = proxy::kIpv4Interface;
      record->ip_address = addresses[i].as<std::string>();
      record->port = ports[i].as<uint16_t>();
      rhs.interfaces.push_back(std::move(record));
    }
  }

  // At least one interface is required. interface_ip_address given without interface_port builds
  // none, so it ends here unless a socket or pipe is listed.
  if (rhs.interfaces.empty()) {
    log->error("no interface configs found in config file");
    return false;
  }
  return true;
}

bool convert<proxy::ClientManager>::decode(const Node& node, proxy::ClientManager& rhs) {
  auto type = proxy::ClientManagerType::NORMAL;
  // Only the exact text MOCK selects the mock type; any other text, including mock, keeps NORMAL.
  if (has_key(node, "cm_type") && node["cm_type"].as<std::string>() == "MOCK") {
    type = proxy::ClientManagerType::MOCK;
  }
  // Both thresholds default to 1000 when their keys are absent, and this converter never refuses.
  rhs.client_type = std::make_shared<proxy::ClientType>(
      proxy::ClientType{type, read_or<uint64_t>(node, "cm_req_threshold", 1000),
                        read_or<uint64_t>(node, "cm_res_threshold", 1000)});
  return true;
}

bool convert<proxy::TensorManager>::decode(const Node& node, proxy::TensorManager& rhs) {
  // An absent strategy means COMMON_BUFFER_POOL, but a present one must name a strategy exactly or
  // the decoding is refused.
  if (has_key(node, "tm_allocation_strategy")) {
    const auto text = node["tm_allocation_strategy"].as<std::string>();
    if (text == "PER_MODEL_BUFFER") {
      rhs.allocation_strategy = proxy::TensorAllocationStrategy::PER_MODEL_BUFFER;
    } else if (text == "COMMON_BUFFER_POOL") {
      rhs.allocation_strategy = proxy::TensorAllocationStrategy::COMMON_BUFFER_POOL;
    } else {
      return false;
    }
  } else {
    rhs.allocation_strategy = proxy::TensorAllocationStrategy::COMMON_BUFFER_POOL;
  }
  // read_if_present leaves a field untouched when its key is absent, so these fields keep the
  // values rhs already held.
  read_if_present(node, "tm_preallocated_slots", rhs.preallocated_slots);
  read_if_present(node, "tm_alignment_bytes", rhs.alignment_bytes);
  read_if_present(node, "tm_padding_size", rhs.padding_size);
  read_if_present(node, "tm_max_trail_count", rhs.max_trail_count);
  read_if_present(node, "tm_thread_sleep_time", rhs.thread_sleep_time);
  return true;
}

}  // namespace YAML
