// The service's registry of connected clients, reached through get_client_manager. So far the
// start-up operations; clients and their factory come with the service transport.
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/proxy_config.h"

namespace vlt::zeu::proxy::client_manager {

class ConnectedClientManager {
 public:
  explicit ConnectedClientManager(std::string name);
  ConnectedClientManager(const ConnectedClientManager&) = delete;
  ConnectedClientManager& operator=(const ConnectedClientManager&) = delete;

  std::string get_instance_name() const { return name_; }
  // Trace line "init"; keeps the client type for the client factory (MOCK or NORMAL clients).
  void init(std::shared_ptr<conf_mgmnt::proxy::ClientType> config) EXCLUDES(mu_);
  // Trace line "run"; nothing else.
  void run();
  // Trace line "exit"; nothing else.
  void exit();

  [[nodiscard]] std::shared_ptr<conf_mgmnt::proxy::ClientType> config() const EXCLUDES(mu_);

 private:
  const std::string name_;
  logger::LoggerPtr logger_;
  mutable Mutex mu_;
  std::shared_ptr<conf_mgmnt::proxy::ClientType> config_ GUARDED_BY(mu_);
};

// Trace line "get_client_manager"; the process-wide manager "ConnectedClientManager", made during
// static initialisation. Never null.
ConnectedClientManager* get_client_manager();

}  // namespace vlt::zeu::proxy::client_manager
