// The service's registry of connected clients (ConnectedClientManager) and the factory that
// builds a real or a mock client from the configured client type (ClientFactory). The
// process-wide manager is made during static initialisation and reached through
// get_client_manager. Thread-safe: create_client and remove_client run on the loop thread in the
// service, get_client on any thread; the id counter is atomic and the registry locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/map.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/client_manager/device_services.h"
#include "proxy/client_manager/i_connected_client_manager.h"
#include "proxy/flows/i_flow_factory.h"

namespace vlt::zeu::proxy::client_manager {

// What a built client is given besides its name and id. Empty members stand for the
// process-wide objects.
struct ClientServices {
  IDeviceServices* device_services = nullptr;
  flows::IFlowFactory* flow_factory = nullptr;
};

class ClientFactory {
 public:
  // MOCK: a MockConnectedClient "MockConnectedClient_<id>"; NORMAL: a ConnectedClient
  // "ConnectedClient_<id>" that leaves `manager` when it disconnects. Any other type: the error
  // line "Provide either MOCK or NORMAL as client type" and null.
  static std::shared_ptr<IConnectedClient> create_client(conf_mgmnt::proxy::ClientManagerType type,
                                                         uint64_t id,
                                                         IConnectedClientManager* manager,
                                                         const ClientServices& services = {});
};

class ConnectedClientManager : public IConnectedClientManager {
 public:
  explicit ConnectedClientManager(std::string name, ClientServices services = {});
  ConnectedClientManager(const ConnectedClientManager&) = delete;
  ConnectedClientManager& operator=(const ConnectedClientManager&) = delete;

  std::string get_instance_name() override { return name_; }
  // Debug line "create_client"; the next id (the first is 1; ids are never reused) and a client
  // of the configured type, kept under that id. Empty before init or when the factory built
  // none (the id is used up then).
  std::optional<std::shared_ptr<IConnectedClient>> create_client() override EXCLUDES(mu_);
  std::shared_ptr<IConnectedClient> get_client(uint64_t id) override;
  // An unknown id changes nothing. The removed client is released outside the registry's lock.
  void remove_client(uint64_t id) override;
  // Trace line "init"; keeps the client type (replacing an earlier one).
  void init(std::shared_ptr<conf_mgmnt::proxy::ClientType> config) override EXCLUDES(mu_);
  // Trace line "run"; nothing else.
  void run() override;
  // Trace line "exit"; nothing else.
  void exit() override;

  [[nodiscard]] std::shared_ptr<conf_mgmnt::proxy::ClientType> config() const EXCLUDES(mu_);
  [[nodiscard]] uint32_t client_count() const { return clients_.size(); }

 private:
  const std::string name_;
  const ClientServices services_;
  logger::LoggerPtr logger_;
  mutable Mutex mu_;
  std::shared_ptr<conf_mgmnt::proxy::ClientType> config_ GUARDED_BY(mu_);
  std::atomic<uint64_t> next_client_id_{0};
  concurrent::Map<uint64_t, std::shared_ptr<IConnectedClient>> clients_;  // not observed
};

// Trace line "get_client_manager"; the process-wide manager "ConnectedClientManager". Never null.
IConnectedClientManager* get_client_manager();

}  // namespace vlt::zeu::proxy::client_manager
