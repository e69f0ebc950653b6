// The service's registry of connected clients: the transport asks it for a client per accepted
// connection, a client's disconnect removes it. Implementations say which threads may call what.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "conf_mgmnt/proxy_config.h"
#include "proxy/client_manager/i_connected_client.h"

namespace vlt::zeu::proxy::client_manager {

// Held by a disconnected client's clean-up while it runs: the manager counts a clean-up from its
// hand-in until its token is dropped.
using CleanupToken = std::shared_ptr<const void>;

class IConnectedClientManager {
 public:
  virtual ~IConnectedClientManager() = default;

  virtual std::string get_instance_name() = 0;
  // A new client under the next id; empty when none could be built.
  virtual std::optional<std::shared_ptr<IConnectedClient>> create_client() = 0;
  // The live client of that id; null (after a warning) when there is none.
  virtual std::shared_ptr<IConnectedClient> get_client(uint64_t id) = 0;
  virtual void remove_client(uint64_t id) = 0;
  // Keeps the client type that the client factory reads.
  virtual void init(std::shared_ptr<conf_mgmnt::proxy::ClientType> config) = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
  // A disconnected client's clean-up: `run` does the whole clean-up on the thread it is called
  // on, and keeps the token until the clean-up has ended. `name` names the thread made for it.
  // Loop thread; implementations say on which thread `run` runs.
  virtual void start_cleanup(std::string name, std::function<void(CleanupToken)> run) = 0;
};

}  // namespace vlt::zeu::proxy::client_manager
