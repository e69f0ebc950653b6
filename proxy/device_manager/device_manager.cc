#include "proxy/device_manager/device_manager.h"

#include <sstream>
#include <utility>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

// The versions of the components this service carries itself.
constexpr utils::PackedVersion kSysapiVersion{1, 1, 56, 0};
constexpr utils::PackedVersion kProxyVersion{1, 1, 0, 1};

std::string joined(const utils::PackedVersion& v, const char* separator) {
  std::ostringstream os;
  os << int{v.major} << separator << int{v.minor} << separator << int{v.patch} << separator
     << int{v.patch_minor};
  return os.str();
}

}  // namespace

DeviceManager::DeviceManager(std::string name)
    : name_(std::move(name)), logger_(logger::get_logger("DeviceManager")) {}

DeviceManager::~DeviceManager() { exit(); }

void DeviceManager::init(conf_mgmnt::proxy::DeviceManager config) {
  logger_->trace(name_ + ": init");
  MutexLock lock(mu_);
  config_ = std::move(config);
  model_flow_processing_queue_ =
      concurrent::make_queue<std::shared_ptr<flows::IFlow>>("model_flow_processing_queue");
  model_flow_processing_task_.create(model_flow_processing_queue_);
  logger_->info(": enumerating oxa2 devices ");
  record_versions();
}

void DeviceManager::record_versions() {
  current_versions_["sysapi"] = std::make_shared<utils::PackedVersion>(kSysapiVersion);
  current_versions_["proxy"] = std::make_shared<utils::PackedVersion>(kProxyVersion);
  for (const auto& [product, version] : current_versions_) {
    if (version) {
      logger_->info("product:", product, "   current version:", joined(*version, "."));
    }
  }
  // Loaded afresh, so that a second init does not list every version twice.
  supported_versions_.clear();
  utils::load_version_table(supported_versions_);
  logger_->debug("number of products with supported product versions:", supported_versions_.size());
  for (const auto& [product, versions] : supported_versions_) {
    logger_->info("product:", product);
    for (const auto& version : versions) {
      logger_->info("   supported version:", joined(version, " . "));
    }
  }
}

int DeviceManager::get_product_id(const std::string& product_name) const {
  // The wire's product ids; the unknown id 0xFFFFFFFF reads as -1.
  return static_cast<int>(protocol::product_id(product_name));
}

void DeviceManager::run() {
  logger_->trace(name_ + ": run");
  model_flow_processing_task_.start();
}

void DeviceManager::exit() {
  if (model_flow_processing_task_.stop()) {
    logger_->debug(name_ + ": aborting the model_flow_processing_task");
  }
}

bool DeviceManager::submit_flow(std::shared_ptr<flows::IFlow> flow) {
  logger_->trace(name_ + ": submit_flow");
  if (!flow) {
    logger_->error(name_ + ": flow instance doesn't exist");
    return false;
  }
  std::shared_ptr<FlowQueue> queue;
  {
    MutexLock lock(mu_);
    queue = model_flow_processing_queue_;
  }
  if (!queue) {
    logger_->error(name_ + ": flow instance doesn't exist");
    return false;
  }
  logger_->debug(name_ + ": submitting the flow to dm model flow processing queue");
  queue->push(std::move(flow));
  return true;
}

int DeviceManager::enumerate_device(std::shared_ptr<IDevice> device) {
  if (const int status = device->init(); status != 0) {
    logger_->error(name_ + ": device init failed");
    return status;
  }
  if (const int status = device->run(); status != 0) {
    logger_->error(name_ + ": device run failed");
    return status;
  }
  const uint64_t id = device->get_id();
  logger_->info("device created device_id ", id);
  MutexLock lock(device_mutex_);
  device_map_[id] = std::move(device);
  return 0;
}

std::optional<std::vector<std::shared_ptr<IDevice>>> DeviceManager::get_list_of_devices() {
  logger_->trace(name_ + ": get_list_of_devices");
  MutexLock lock(device_mutex_);
  if (device_map_.empty()) {
    logger_->error(name_ + ": good devices doesn't exist");
  }
  if (bad_device_map_.empty()) {
    logger_->debug(name_ + ": bad devices doesn't exist");
  }
  if (device_map_.empty() && bad_device_map_.empty()) {
    logger_->error(name_ + ": endpoints are not available");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<IDevice>> devices;
  for (const auto& [id, device] : device_map_) {
    devices.push_back(device);
  }
  for (const auto& [id, device] : bad_device_map_) {
    devices.push_back(device);
  }
  return devices;
}

std::shared_ptr<DeviceManager> get_device_manager() {
  static const std::shared_ptr<DeviceManager> manager =
      std::make_shared<DeviceManager>("DeviceManager");
  return manager;
}

namespace {
// Made during static initialisation, before the application runs.
[[maybe_unused]] const bool g_device_manager_made = (get_device_manager(), true);
}  // namespace

}  // namespace vlt::zeu::proxy::device_manager
