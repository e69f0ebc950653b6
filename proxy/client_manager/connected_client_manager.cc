#include "proxy/client_manager/connected_client_manager.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/mock_connected_client.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/flows/flow_factory.h"

namespace vlt::zeu::proxy::client_manager {
namespace {

const logger::LoggerPtr& manager_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("ConnectedClientManager");
  return logger;
}

const logger::LoggerPtr& factory_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("ClientFactory");
  return logger;
}

ConnectedClientManager& instance() {
  static ConnectedClientManager* const manager =
      new ConnectedClientManager("ConnectedClientManager");  // lives until the process ends
  return *manager;
}

// The loggers of the unit and the manager itself exist before main runs.
[[maybe_unused]] const bool g_made = [] {
  (void)factory_logger();
  (void)logger::get_logger("ClientModelMap");
  (void)logger::get_logger("MockConnectedClient");
  (void)instance();
  return true;
}();

}  // namespace

std::shared_ptr<IConnectedClient> ClientFactory::create_client(
    conf_mgmnt::proxy::ClientManagerType type, uint64_t id, IConnectedClientManager* manager,
    const ClientServices& services) {
  IDeviceServices* device_services =
      services.device_services != nullptr ? services.device_services
                                          : device_manager::get_device_manager().get();
  flows::IFlowFactory* flow_factory =
      services.flow_factory != nullptr ? services.flow_factory : flows::get_flow_factory();
  switch (type) {
    case conf_mgmnt::proxy::ClientManagerType::MOCK:
      return std::make_shared<MockConnectedClient>("MockConnectedClient_" + std::to_string(id),
                                                   id, device_services);
    case conf_mgmnt::proxy::ClientManagerType::NORMAL:
      return std::make_shared<ConnectedClient>("ConnectedClient_" + std::to_string(id), id,
                                               device_services, flow_factory, manager);
  }
  factory_logger()->error("Provide either MOCK or NORMAL as client type");
  return nullptr;
}

ConnectedClientManager::ConnectedClientManager(std::string name, ClientServices services)
    : name_(std::move(name)), services_(services), logger_(manager_logger()) {}

ConnectedClientManager::~ConnectedClientManager() { exit(); }

std::optional<std::shared_ptr<IConnectedClient>> ConnectedClientManager::create_client() {
  logger_->debug("create_client");
  const auto config = this->config();
  if (!config) {
    logger_->error(name_, ": create_client before init");
    return std::nullopt;
  }
  const uint64_t id = next_client_id_.fetch_add(1) + 1;
  auto client = ClientFactory::create_client(config->type, id, this, services_);
  if (!client) {
    return std::nullopt;
  }
  clients_.set(id, client);
  return client;
}

std::shared_ptr<IConnectedClient> ConnectedClientManager::get_client(uint64_t id) {
  if (auto client = clients_.get(id)) {
    return *client;
  }
  OXA_LOG_REPEATED(*logger_, logger::kWarning, "No client found with the id: ", id);
  return nullptr;
}

void ConnectedClientManager::remove_client(uint64_t id) {
  // take releases the map's lock before the client reference goes out of scope here.
  const auto removed = clients_.take(id);
  (void)removed;
}

void ConnectedClientManager::init(std::shared_ptr<conf_mgmnt::proxy::ClientType> config) {
  logger_->trace("init");
  MutexLock lock(mu_);
  config_ = std::move(config);
}

void ConnectedClientManager::run() {
  logger_->trace("run");
  MutexLock lock(mu_);
  if (starter_) {
    return;
  }
  try {
    auto starter = std::make_unique<concurrent::JobRunner>("cleanup_starter", "cleanup_starts");
    starter->start();
    starter_ = std::move(starter);
  } catch (const std::exception& e) {
    logger_->error(name_ + ": no thread for starting clean-ups (" + e.what() +
                   "); they are started on the loop thread");
  }
}

void ConnectedClientManager::exit() {
  logger_->trace("exit");
  const auto deadline = std::chrono::steady_clock::now() + kCleanupsEndWait;
  std::unique_ptr<concurrent::JobRunner> starter;
  {
    MutexLock lock(mu_);
    starter = std::move(starter_);
  }
  const uint64_t dropped = starter ? starter->finish(deadline) : 0;
  starter.reset();
  if (dropped != 0) {
    logger_->error(name_ + ": " + std::to_string(dropped) +
                   " clean-ups of clients that went were not started in time; the stop goes on");
  }
  uint64_t left = 0;
  {
    MutexLock lock(cleanups_->mu);
    (void)cleanups_->ended.wait_for(
        std::max(deadline - std::chrono::steady_clock::now(),
                 std::chrono::steady_clock::duration::zero()),
        [this]() NO_THREAD_SAFETY_ANALYSIS { return cleanups_->running == 0; });
    left = cleanups_->running;
  }
  if (left != 0) {
    logger_->error(name_ + ": " + std::to_string(left) +
                   " clean-ups of clients that went did not end in time; the stop goes on");
  }
}

void ConnectedClientManager::start_cleanup(std::function<void(CleanupToken)> start) {
  struct Pending {
    explicit Pending(std::shared_ptr<CleanupCount> count) : count(std::move(count)) {
      MutexLock lock(this->count->mu);
      ++this->count->running;
    }
    ~Pending() {
      MutexLock lock(count->mu);
      if (--count->running == 0) {
        count->ended.signal_all();
      }
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    const std::shared_ptr<CleanupCount> count;
  };
  CleanupToken token = std::make_shared<const Pending>(cleanups_);
  concurrent::JobRunner::Job job = [start = std::move(start), token = std::move(token)]() mutable {
    try {
      start(std::move(token));
    } catch (const std::exception& e) {
      // The job's own (its token went with it); the next clean-ups still start.
      OXA_LOG_REPEATED(*manager_logger(), logger::kError,
                       std::string("a clean-up could not be started: ") + e.what());
    }
  };
  {
    MutexLock lock(mu_);
    if (starter_ && starter_->post(job)) {
      return;
    }
  }
  job();
}

uint64_t ConnectedClientManager::cleanups_running() const {
  MutexLock lock(cleanups_->mu);
  return cleanups_->running;
}

std::shared_ptr<conf_mgmnt::proxy::ClientType> ConnectedClientManager::config() const {
  MutexLock lock(mu_);
  return config_;
}

IConnectedClientManager* get_client_manager() {
  manager_logger()->trace("get_client_manager");
  return &instance();
}

}  // namespace vlt::zeu::proxy::client_manager
