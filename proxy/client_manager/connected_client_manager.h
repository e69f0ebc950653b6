// The service's registry of connected clients (ConnectedClientManager) and the factory that
// builds a real or a mock client from the configured client type (ClientFactory). The
// process-wide manager is made during static initialisation and reached through
// get_client_manager. Thread-safe: create_client and remove_client run on the loop thread in the
// service, get_client on any thread; the id counter is atomic and the registry locks itself. Once
// run, the manager makes disconnected clients' clean-up threads on a starter thread of its own,
// and its exit waits for the clean-ups before the process goes on to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/job_runner.h"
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
  // How long exit gives the clean-ups of clients that went, to start and to end: a clean-up ends
  // within about a second of its disconnect once the devices have stopped, and the service's
  // stop must end within seconds whatever its clients and chips do, also after a burst of
  // disconnects left hundreds of clean-ups queued. Not scaled: a shorter wait only gives up
  // sooner.
  static constexpr std::chrono::milliseconds kCleanupsEndWait{3000};

  explicit ConnectedClientManager(std::string name, ClientServices services = {});
  // As exit.
  ~ConnectedClientManager() override;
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
  // Trace line "run"; starts the clean-up starter "cleanup_starter": from then on clean-up
  // threads are made there, not on the loop thread, where making a thread waits on the process's
  // thread bookkeeping and held every connection's reads up while a burst of connections closed.
  // Without a starter (none could be made: an error line) they are made on the calling thread.
  void run() override EXCLUDES(mu_);
  // Trace line "exit". Within kCleanupsEndWait: starts the clean-ups handed in so far, ends the
  // starter, and waits for every clean-up to end (after the stop the process frees what they
  // use). Clean-ups still queued at the bound are dropped unstarted, their clients released;
  // those dropped and those that did not end are counted in error lines. Any thread but the
  // starter.
  void exit() override EXCLUDES(mu_);
  // Counts the clean-up, then runs `start` on the starter in the order handed in, or at once on
  // the calling thread when there is no starter (before run, after exit).
  void start_cleanup(std::function<void(CleanupToken)> start) override EXCLUDES(mu_);
  // Clean-ups handed in whose tokens are still held.
  [[nodiscard]] uint64_t cleanups_running() const;

  [[nodiscard]] std::shared_ptr<conf_mgmnt::proxy::ClientType> config() const EXCLUDES(mu_);
  [[nodiscard]] uint32_t client_count() const { return clients_.size(); }

 private:
  // Shared with the tokens, which may outlive a manager whose exit ran out of time.
  struct CleanupCount {
    Mutex mu;
    CondVar ended{&mu};
    uint64_t running GUARDED_BY(mu) = 0;
  };

  const std::string name_;
  const ClientServices services_;
  logger::LoggerPtr logger_;
  mutable Mutex mu_;
  std::shared_ptr<conf_mgmnt::proxy::ClientType> config_ GUARDED_BY(mu_);
  std::unique_ptr<concurrent::JobRunner> starter_ GUARDED_BY(mu_);  // empty before run, after exit
  const std::shared_ptr<CleanupCount> cleanups_ = std::make_shared<CleanupCount>();
  std::atomic<uint64_t> next_client_id_{0};
  concurrent::Map<uint64_t, std::shared_ptr<IConnectedClient>> clients_;  // not observed
};

// Trace line "get_client_manager"; the process-wide manager "ConnectedClientManager". Never null.
IConnectedClientManager* get_client_manager();

}  // namespace vlt::zeu::proxy::client_manager
