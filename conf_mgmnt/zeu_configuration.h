// The application configuration: the sections of the configuration file decoded into optional,
// shared records, with their yaml-cpp conversions. Built once on the start-up thread, then only
// read; no lock.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/args.h"
#include "common/logging/logger_configuration.h"

namespace vlt::zeu::conf_mgmnt {

// The application's own section, left undecoded for the application.
struct UtilConfiguration {
  std::optional<YAML::Node> node;
};

struct MetricsConfiguration {
  std::string hostname = "localhost";
  std::string prefix = "veltro-zeu-prefix";
  int32_t port = 8999;            // holds an unsigned 16-bit value
  std::vector<std::string> tags;  // key, value, key, value, ...
  bool publish_proc_stats = false;
  bool print_stats_to_log = false;
};

struct DeviceConfiguration {
  std::string sim_binary_path;
  bool sim_standalone_mode = false;
  std::string sim_log_path;
  bool pcie_enable_host_ddr = false;
  bool pcie_enable_ste_dma = false;
  uint64_t pcie_ste_dma_num_ch = 0;
  uint64_t pcie_ste_dma_chunk_size = 0;
};

struct ControlPlaneConfiguration {
  std::string hostname;
  int32_t uart_poll_interval_ms = 0;
  int32_t uart_buffer_size_bytes = 0;
};

struct CryptoConfiguration {
  std::string provider;
  std::string engine;
  std::string url;
  std::string api_key;
};

class ZeuConfiguration : public std::enable_shared_from_this<ZeuConfiguration> {
 public:
  // Hands the options to each present section; only the logger section reacts. Applying the
  // same options twice gives the same result.
  void apply_args(const std::shared_ptr<common::args::Args>& args);

  std::shared_ptr<UtilConfiguration> util_configuration;
  std::shared_ptr<LoggerConfiguration> logger_configuration;
  std::shared_ptr<MetricsConfiguration> metrics_configuration;
  std::shared_ptr<DeviceConfiguration> device_configuration;
  std::shared_ptr<ControlPlaneConfiguration> control_plane_configuration;
  std::shared_ptr<CryptoConfiguration> crypto_configuration;
  std::string exe_path;
  std::string exe_dir;
  std::string output_dir;
  std::string app_name;
};

// The options log-level (default level and every per-logger level) and log-file (file sink at
// that path) override the logger section.
void apply_args(LoggerConfiguration& config, const common::args::Args& args);

}  // namespace vlt::zeu::conf_mgmnt

namespace YAML {

template <>
struct convert<vlt::zeu::conf_mgmnt::ZeuConfiguration> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::ZeuConfiguration& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::LoggerConfiguration> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::LoggerConfiguration& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::MetricsConfiguration> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::MetricsConfiguration& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::DeviceConfiguration> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::DeviceConfiguration& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::ControlPlaneConfiguration> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::ControlPlaneConfiguration& rhs);
};
template <>
struct convert<vlt::zeu::conf_mgmnt::CryptoConfiguration> {
  static bool decode(const Node& node, vlt::zeu::conf_mgmnt::CryptoConfiguration& rhs);
};

}  // namespace YAML
