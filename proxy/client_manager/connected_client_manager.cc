#include "proxy/client_manager/connected_client_manager.h"

#include <utility>

namespace vlt::zeu::proxy::client_manager {
namespace {

const logger::LoggerPtr& manager_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("ConnectedClientManager");
  return logger;
}

ConnectedClientManager& instance() {
  static ConnectedClientManager manager("ConnectedClientManager");
  return manager;
}

[[maybe_unused]] const ConnectedClientManager& g_manager_made = instance();

}  // namespace

ConnectedClientManager::ConnectedClientManager(std::string name)
    : name_(std::move(name)), logger_(manager_logger()) {}

void ConnectedClientManager::init(std::shared_ptr<conf_mgmnt::proxy::ClientType> config) {
  logger_->trace("init");
  MutexLock lock(mu_);
  config_ = std::move(config);
}

void ConnectedClientManager::run() { logger_->trace("run"); }

void ConnectedClientManager::exit() { logger_->trace("exit"); }

std::shared_ptr<conf_mgmnt::proxy::ClientType> ConnectedClientManager::config() const {
  MutexLock lock(mu_);
  return config_;
}

ConnectedClientManager* get_client_manager() {
  manager_logger()->trace("get_client_manager");
  return &instance();
}

}  // namespace vlt::zeu::proxy::client_manager
