// The service's whole configuration, decoded from the section `proxy` into one process-wide
// record at the first call of get_proxy_config. That first call happens on the start-up thread;
// afterwards the record never changes and any thread may read it without a lock.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent/watch.h"
#include "conf_mgmnt/device_manager_config.h"

namespace vlt::zeu::conf_mgmnt {
class ConfigManager;
}  // namespace vlt::zeu::conf_mgmnt

namespace vlt::zeu::conf_mgmnt::proxy {

struct Inference {
  int32_t inf_timeout_us = 60000000;
};

struct ModelLoad {
  int32_t model_ld_timeout_us = 150000000;
};

enum class TransporterType : int32_t { UV_LOOPBACK_TRANSPORTER = 0, UV_TRANSPORTER = 1 };

// Kinds of interface records.
inline constexpr int32_t kPipeInterface = 0;  // UnixInterface: named pipe or socket file
inline constexpr int32_t kIpv4Interface = 1;  // IPV4Interface: TCP over IPv4

inline constexpr const char* kDefaultConnectionName = "Veltro Connection";

// Base of every interface record; no virtual operations: readers check `kind` and convert the
// shared pointer to UnixInterface or IPV4Interface.
struct InterfaceConfig {
  std::string connection_name;
  int32_t kind = kPipeInterface;
};

struct UnixInterface : InterfaceConfig {
  std::u16string path;
};

struct IPV4Interface : InterfaceConfig {
  std::string ip_address;
  uint16_t port = 0;
};

// What may lower the largest payload a request may announce (key `interface_max_payload_size`)
// below one user's share of the unfinished frames' bytes; the default, 4 GiB, lowers nothing.
inline constexpr uint64_t kDefaultMaxPayloadSize = uint64_t{1} << 32;

// Connections one user may have open at once (key `interface_max_connections_per_user`), and
// what the unfinished request frames of every client together may hold in payload bytes (key
// `interface_max_unfinished_bytes`; one user half of it, which is also the largest payload).
inline constexpr uint64_t kDefaultMaxConnectionsPerUser = 128;
inline constexpr uint64_t kDefaultMaxUnfinishedBytes = uint64_t{1} << 30;

struct Transporter {
  TransporterType type = TransporterType::UV_TRANSPORTER;
  // Socket files first, then named pipes, then address/port pairs, each in file order.
  std::vector<std::shared_ptr<InterfaceConfig>> interfaces;
  // A request announcing more (or more than a user's share of max_unfinished_bytes) closes its
  // connection.
  uint64_t max_payload_size = kDefaultMaxPayloadSize;
  // A user's connections past this many are closed as they come.
  uint64_t max_connections_per_user = kDefaultMaxConnectionsPerUser;
  // Frames whose next bytes would take more wait for room.
  uint64_t max_unfinished_bytes = kDefaultMaxUnfinishedBytes;
  // The whole service's connections (key `interface_max_connections`) and those of peers on
  // other hosts together (key `interface_max_other_host_connections`); 0, the default, derives
  // them from what the host lets the service start (docs/configuration.md).
  uint64_t max_connections = 0;
  uint64_t max_other_host_connections = 0;
};

enum class ClientManagerType : int32_t { MOCK = 0, NORMAL = 1 };

struct ClientType {
  ClientManagerType type = ClientManagerType::NORMAL;
  uint64_t req_threshold = 1000;
  uint64_t res_threshold = 1000;
};

struct ClientManager {
  std::shared_ptr<ClientType> client_type;  // set by decoding
};

enum class TensorAllocationStrategy : int32_t { PER_MODEL_BUFFER = 0, COMMON_BUFFER_POOL = 1 };

// Each device builds its tensor manager from a default-constructed record, not from the decoded
// one; decoding an absent `tm_allocation_strategy` gives COMMON_BUFFER_POOL.
struct TensorManager {
  TensorAllocationStrategy allocation_strategy = TensorAllocationStrategy::PER_MODEL_BUFFER;
  uint64_t preallocated_slots = 3;
  uint64_t alignment_bytes = 4;
  uint64_t padding_size = 0;
  uint64_t thread_sleep_time = 20;
  uint64_t max_trail_count = 3066000;
};

// Copies share the interface records, the client type and the loggers of `dram` and
// `fw_live_logging`.
struct Proxy {
  bool daemon = false;
  bool on_boot_auto_device_active_power = false;
  bool write_tse_debug_info = false;
  bool enable_stats_logging = true;
  bool firmware_logging_en = false;
  bool vpu_boot_en = true;
  bool err_inj_en = false;
  bool industrial = false;
  // The longest a service thread watches for something due within microseconds instead of
  // sleeping (key `longest_watch_us`); 0: no thread watches.
  uint32_t longest_watch_us = static_cast<uint32_t>(concurrent::kDefaultLongestWatch.count());
  Inference inference;
  ModelLoad model_load;
  Transporter transporter;
  ClientManager client_manager;
  DeviceManager device_manager;
  DeviceMcpThrottlingConfig mcp_throttling;
  TensorManager tensor_manager;
  MemoryManager memory_manager;
  DramMemConfigParams dram;
  FwLoggerConfigParams fw_live_logging;
};

// The process-wide record; the first call decodes it (see load_proxy_config). A failed decoding
// throws and leaves the record not loaded, so a later call tries again.
Proxy& get_proxy_config();

// Decodes the application's own section of the loaded configuration into `target`. Throws when
// there is nothing to decode (configuration not loaded, file missing, no section: an error line
// names the file), and yaml-cpp's exceptions or the error-line exceptions of the decoders.
void load_proxy_config(Proxy& target);
// The same from the configuration of `manager` (the process-wide one above).
void load_proxy_config(Proxy& target, const ConfigManager& manager);

}  // namespace vlt::zeu::conf_mgmnt::proxy

namespace YAML {

// Every conversion here reads flat keys of the proxy section, except TransporterType, which
// converts the text of `transporter_type`.
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::Proxy> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::Proxy& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::Transporter> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::Transporter& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::TransporterType> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::TransporterType& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::ClientManager> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::ClientManager& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::proxy::TensorManager> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::proxy::TensorManager& rhs);
};

}  // namespace YAML
