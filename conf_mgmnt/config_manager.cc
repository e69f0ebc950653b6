#include "conf_mgmnt/config_manager.h"

#include <filesystem>
#include <ios>
#include <stdexcept>

#include "common/files/file_system.h"

namespace vlt::zeu::conf_mgmnt {
namespace {

constexpr const char* kDefaultFileName = "config.yaml";

}  // namespace

ConfigManager::ConfigManager() : logger_(logger::get_logger("GlobalLogger")) {
  logger_->trace("ConfigManager::ConfigManager");
}

void ConfigManager::load(const std::string& app_name, const std::string& exe_path,
                         const std::string& exe_dir, const std::string& output_dir,
                         const std::shared_ptr<common::args::Args>& args) {
  if (loaded_) {
    // The critical line throws with its own text; a logger set above critical writes nothing and
    // the reload is simply ignored.
    logger_->critical("application parameters : reload parameters not possible");
    return;
  }
  config_path_ = exe_dir + "/" + kDefaultFileName;
  if (args) {
    if (const auto path = args->get<std::string>("config")) {
      config_path_ = utils::get_absolute_path(*path);
    }
  }
  read_config(app_name);
  configuration_->app_name = app_name;
  configuration_->exe_path = exe_path;
  configuration_->exe_dir = exe_dir;
  configuration_->output_dir = output_dir;
  configuration_->apply_args(args);
  loaded_ = true;
}

void ConfigManager::read_config(const std::string& app_name) {
  logger_->trace("read_config");
  YAML::Node document;
  // A directory opens but cannot be read: yaml-cpp would throw from inside its reader and lose
  // the reader's buffer, so it is never handed one (the proxy section names why).
  std::error_code error;
  bool opened = !std::filesystem::is_directory(config_path_, error);
  try {
    if (opened) {
      document = YAML::LoadFile(config_path_);
    }
  } catch (const YAML::BadFile&) {
    opened = false;
  } catch (const std::ios_base::failure&) {
    opened = false;  // opened but not readable: the proxy section names why
  }
  if (opened) {
    // yaml-cpp would turn a sequence into a map on the assignment below; refuse any top level
    // other than a map (or an empty document) first.
    if (!document.IsNull() && !document.IsMap()) {
      throw YAML::TypedBadConversion<ZeuConfiguration>(document.Mark());
    }
    document["__app_name"] = app_name;
    configuration_ = std::make_shared<ZeuConfiguration>(document.as<ZeuConfiguration>());
  } else {
    configuration_ = std::make_shared<ZeuConfiguration>();
  }
  logger_->trace("run configuration : \n", static_cast<const void*>(configuration_.get()));
}

std::shared_ptr<ZeuConfiguration> ConfigManager::get_configuration() const {
  return loaded_ ? configuration_ : nullptr;
}

ConfigManager& get_config_manager() {
  static ConfigManager manager;
  return manager;
}

}  // namespace vlt::zeu::conf_mgmnt
