/*
 * Decodes the configuration document into ZeuConfiguration through yaml-cpp convert
 * specializations, one per section, and applies command-line logging options afterwards. The
 * top-level decode reads __app_name, then builds a section record only when its key is present, so
 * absent sections stay null pointers. A section decode that returns false makes yaml-cpp's as<T>
 * throw, which fails the whole document. The section named by __app_name is kept as a raw node.
 * apply_args must run after decoding, since it only edits an existing logger record.
 */
#include "conf_mgmnt/zeu_configuration.h"

#include <array>
#include <string_view>

#include "app/log_level.h"
#include "conf_mgmnt/wide_text.h"
#include "conf_mgmnt/yaml_read.h"

namespace vlt::zeu::conf_mgmnt {
namespace {

// Rotation defaults used when file_rotation is true but a size or count key is absent: 33554432
// bytes is 32 × 1024 × 1024, and 24 files are kept.
constexpr uint32_t kDefaultRotateOnSizeGt = 33554432;
constexpr uint32_t kDefaultMaxFilesToRetain = 24;

// Keys of the logger section that are settings rather than logger names.
constexpr std::array<std::string_view, 8> kLoggerSectionKeys{
    "sink_type",
    "file_sink_path",
    "default_log_level",
    "max_error_count",
    "max_warning_count",
    "file_rotation",
    "file_rotate_on_size_gt",
    "file_rotate_max_files_to_retain",
};

// Any text parse_log_level rejects, such as a lower-case name, becomes INFO instead of refusing
// the section.
LogLevel level_or_info(const std::string& text) {
  return common::app1::parse_log_level(text).value_or(LogLevel::INFO);
}

// True only when every listed key is present; an empty list gives true.
bool all_present(const YAML::Node& node, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!has_key(node, key)) {
      return false;
    }
  }
  return true;
}

// Converts with as<T>, so a section whose decode returns false throws yaml-cpp's conversion error
// out of the enclosing decode; callers check presence first.
template <typename T>
std::shared_ptr<T> decode_section(const YAML::Node& node, const char* key) {
  return std::make_shared<T>(node[key].as<T>());
}

}  // namespace

// A null args pointer or an absent logger section leaves everything unchanged.
void ZeuConfiguration::apply_args(const std::shared_ptr<common::args::Args>& args) {
  if (args && logger_configuration) {
    conf_mgmnt::apply_args(*logger_configuration, *args);
  }
}

void apply_args(LoggerConfiguration& config, const common::args::Args& args) {
  if (const auto level = args.get<std::string>("log-level")) {
    if (const auto parsed = common::app1::parse_log_level(*level)) {
      config.default_log_level = *parsed;
    }
    // Entries are reset even when the level text did not parse, so they follow whatever default
    // remains: with default ERROR, entry A at TRACE and --log-level loud, A becomes ERROR.
    for (auto& [name, logger_level] : config.logger_levels) {
      logger_level = config.default_log_level;
    }
  }
  // The sink becomes file whatever was configured; file_rotation is left as decoded.
  if (const auto file = args.get<std::string>("log-file")) {
    config.sink_type = SinkType::file;
    config.file_sink_path = to_wide(*file);
  }
}

}  // namespace vlt::zeu::conf_mgmnt

namespace YAML {

using namespace vlt::zeu::conf_mgmnt;

// Accepts a null (empty) document or a map; a top-level sequence or scalar is refused here.
// __app_name is read unconditionally, so a document without it throws during conversion.
bool convert<ZeuConfiguration>::decode(const Node& node, ZeuConfiguration& rhs) {
  if (!node.IsNull() && !node.IsMap()) {
    return false;
  }
  rhs.app_name = node["__app_name"].as<std::string>();
  if (has_key(node, "device")) {
    rhs.device_configuration = decode_section<DeviceConfiguration>(node, "device");
  } else {
    vlt::zeu::logger::get_logger("GlobalLogger")->info("");
  }
  if (has_key(node, "metrics")) {
    rhs.metrics_configuration = decode_section<MetricsConfiguration>(node, "metrics");
  }
  if (has_key(node, "logger")) {
    rhs.logger_configuration = decode_section<LoggerConfiguration>(node, "logger");
  }
  if (has_key(node, "crypto")) {
    rhs.crypto_configuration = decode_section<CryptoConfiguration>(node, "crypto");
  }
  if (has_key(node, "control_plane")) {
    rhs.control_plane_configuration =
        decode_section<ControlPlaneConfiguration>(node, "control_plane");
  }
  // The application's section is found by the name just read, so with __app_name: other the key
  // other is kept and any proxy key is ignored.
  const Node own = node[rhs.app_name];
  if (own.IsDefined()) {
    rhs.util_configuration = std::make_shared<UtilConfiguration>(UtilConfiguration{own});
  }
  return true;
}

bool convert<LoggerConfiguration>::decode(const Node& node, LoggerConfiguration& rhs) {
  // A limit that is not a number throws here, before sink_type is even checked.
  read_if_present(node, "max_error_count", rhs.max_error_count);
  read_if_present(node, "max_warning_count", rhs.max_warning_count);

  if (!has_key(node, "sink_type")) {
    return false;
  }
  const auto sink = node["sink_type"].as<std::string>();
  // Sink names match exactly, so Console with a capital is refused.
  if (sink == "console") {
    rhs.sink_type = SinkType::console;
  } else if (sink == "file") {
    rhs.sink_type = SinkType::file;
  } else if (sink == "syslog") {
    rhs.sink_type = SinkType::syslog;
  } else {
    return false;
  }

  // Path and rotation keys are read only for the file sink; for console or syslog they are ignored
  // and file_sink_path stays empty.
  if (rhs.sink_type == SinkType::file) {
    if (!has_key(node, "file_sink_path")) {
      return false;
    }
    // file_rotation defaults to false, which clears any rotation already in rhs; when true, each
    // absent size or count takes the default above.
    if (read_or(node, "file_rotation", false)) {
      rhs.file_rotation =
          FileRotation{read_or(node, "file_rotate_on_size_gt", kDefaultRotateOnSizeGt),
                       read_or(node, "file_rotate_max_files_to_retain", kDefaultMaxFilesToRetain)};
    } else {
      rhs.file_rotation.reset();
    }
    // Stored as UTF-16 through to_wide, so invalid UTF-8 bytes in the path become U+FFFD.
    rhs.file_sink_path = to_wide(node["file_sink_path"].as<std::string>());
  }

  rhs.default_log_level = has_key(node, "default_log_level")
                              ? level_or_info(node["default_log_level"].as<std::string>())
                              : LogLevel::INFO;

  // Every key that is not a setting is taken as a logger name. Each value, settings included, is
  // converted to a string first, so a sequence or map value anywhere in the section throws, while
  // file_rotation: true converts as text and is then skipped.
  for (const auto& entry : node) {
    const auto key = entry.first.as<std::string>();
    const auto value = entry.second.as<std::string>();
    bool own = false;
    for (const auto section_key : kLoggerSectionKeys) {
      own = own || key == section_key;
    }
    if (!own) {
      rhs.logger_levels[key] = level_or_info(value);
    }
  }
  return true;
}

// Both tag lists must be present sequences of equal length; they are flattened into key, value
// pairs, so [a, b] with [1, 2] gives a, 1, b, 2.
bool convert<MetricsConfiguration>::decode(const Node& node, MetricsConfiguration& rhs) {
  const Node keys = node["tags_key"];
  const Node values = node["tags_value"];
  if (!keys.IsDefined() || !values.IsDefined() || !keys.IsSequence() || !values.IsSequence() ||
      keys.size() != values.size()) {
    return false;
  }
  std::vector<std::string> tags;
  for (size_t i = 0; i < keys.size(); ++i) {
    tags.push_back(keys[i].as<std::string>());
    tags.push_back(values[i].as<std::string>());
  }
  // The optional flags are converted before the required keys are checked, so a non-boolean flag
  // throws even in a section that would be refused.
  const bool print_stats_to_log = read_or(node, "print_stats_to_log", false);
  const bool publish_proc_stats = read_or(node, "publish_proc_stats", false);
  if (!all_present(node, {"hostname", "port", "prefix"})) {
    return false;
  }
  rhs.hostname = node["hostname"].as<std::string>();
  // Converted as uint16_t, so a port above 65535 throws a conversion error instead of refusing the
  // section; the value is then kept in the int32_t field.
  rhs.port = node["port"].as<uint16_t>();
  rhs.prefix = node["prefix"].as<std::string>();
  // Fields are assigned only after every check passed, so a refused section leaves rhs's defaults
  // untouched.
  rhs.tags = std::move(tags);
  rhs.print_stats_to_log = print_stats_to_log;
  rhs.publish_proc_stats = publish_proc_stats;
  return true;
}

bool convert<DeviceConfiguration>::decode(const Node& node, DeviceConfiguration& rhs) {
  // The simulator keys and the PCIe keys form two groups; a group is read only when all its keys
  // exist, and the section is accepted when at least one group is complete, silently ignoring a
  // partial other group.
  const bool sim = all_present(node, {"sim_binary_path", "sim_standalone_mode", "sim_log_path"});
  if (sim) {
    rhs.sim_binary_path = node["sim_binary_path"].as<std::string>();
    rhs.sim_standalone_mode = node["sim_standalone_mode"].as<bool>();
    rhs.sim_log_path = node["sim_log_path"].as<std::string>();
  }
  const bool pcie = all_present(node, {"pcie_enable_host_ddr", "pcie_enable_ste_dma",
                                       "pcie_ste_dma_num_ch", "pcie_ste_dma_chunk_size"});
  if (pcie) {
    rhs.pcie_enable_host_ddr = node["pcie_enable_host_ddr"].as<bool>();
    rhs.pcie_enable_ste_dma = node["pcie_enable_ste_dma"].as<bool>();
    rhs.pcie_ste_dma_num_ch = node["pcie_ste_dma_num_ch"].as<uint64_t>();
    rhs.pcie_ste_dma_chunk_size = node["pcie_ste_dma_chunk_size"].as<uint64_t>();
  }
  return sim || pcie;
}

bool convert<ControlPlaneConfiguration>::decode(const Node& node, ControlPlaneConfiguration& rhs) {
  if (!all_present(node, {"hostname", "uart_poll_interval_ms", "uart_buffer_size_bytes"})) {
    return false;
  }
  rhs.hostname = node["hostname"].as<std::string>();
  rhs.uart_poll_interval_ms = node["uart_poll_interval_ms"].as<int32_t>();
  rhs.uart_buffer_size_bytes = node["uart_buffer_size_bytes"].as<int32_t>();
  return true;
}

// Exactly two keys, the provider and its subsection, are allowed, so an extra key refuses the
// section; a null node has size 0 and is refused too.
bool convert<CryptoConfiguration>::decode(const Node& node, CryptoConfiguration& rhs) {
  if (node.size() != 2) {
    return false;
  }
  const auto provider = node["provider"].as<std::string>();
  if (provider == "HashiCorpVault") {
    rhs.provider = provider;
    // A missing vault_cfg, url or api_key makes as<std::string> throw rather than refuse the
    // section.
    const Node vault = node["vault_cfg"];
    rhs.url = vault["url"].as<std::string>();
    rhs.api_key = vault["api_key"].as<std::string>();
    return true;
  }
  if (provider == "OpenSSL") {
    rhs.provider = provider;
    // A missing openssl_cfg or engine likewise throws instead of returning false.
    rhs.engine = node["openssl_cfg"]["engine"].as<std::string>();
    return true;
  }
  return false;
}

}  // namespace YAML
