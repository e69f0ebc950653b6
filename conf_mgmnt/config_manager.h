// The process-wide configuration manager: loads the application's YAML file once and keeps the
// decoded configuration. Loaded on the start-up thread before any reader starts; no lock.
#pragma once

#include <memory>
#include <string>

#include "app/args.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/zeu_configuration.h"

namespace vlt::zeu::conf_mgmnt {

class ConfigManager {
 public:
  ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Reads "config.yaml" in `exe_dir`, or the file of the option config, decodes it and applies
  // the command-line overrides. A second load writes the critical line "application parameters :
  // reload parameters not possible" and throws std::runtime_error. yaml-cpp's exceptions (a file
  // that does not parse, a section that does not decode) leave it with nothing loaded.
  void load(const std::string& app_name, const std::string& exe_path, const std::string& exe_dir,
            const std::string& output_dir, const std::shared_ptr<common::args::Args>& args);

  // The loading step of load: a file that cannot be opened gives a configuration without
  // sections, silently.
  void read_config(const std::string& app_name);

  // Empty until a load has completed.
  [[nodiscard]] std::shared_ptr<ZeuConfiguration> get_configuration() const;

  [[nodiscard]] const std::string& config_path() const { return config_path_; }
  [[nodiscard]] bool loaded() const { return loaded_; }

 private:
  std::shared_ptr<ZeuConfiguration> configuration_;
  std::string name_ = "config";
  bool loaded_ = false;
  std::string config_path_;
  logger::LoggerPtr logger_;
};

// The one manager of the process.
ConfigManager& get_config_manager();

}  // namespace vlt::zeu::conf_mgmnt
