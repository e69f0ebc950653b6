/*
 * Serves clients' device-management requests through one process-wide object. Each device or model
 * query logs a line and answers nothing. The master map, created empty and named at construction,
 * records each client's model map until erase_from_master_map drops that client's entry.
 */
#include "proxy/client_manager/device_services.h"

namespace vlt::zeu::proxy::client_manager {

DeviceServices::DeviceServices()
    : logger_(logger::get_logger("DeviceManager")),
      master_map_(concurrent::make_map<std::shared_ptr<IConnectedClient>,
                                       std::shared_ptr<model_map::ClientModelDeviceMap>>(
          "master_map")) {}

std::optional<DeviceList> DeviceServices::get_list_of_good_devices() {
  logger_->error("DeviceManager", ": good devices doesn't exist");
  return std::nullopt;
}

// The mask is not read: every call logs the fetch error and answers nothing.
std::optional<DeviceList> DeviceServices::devices_by_epid_bitmask(uint64_t /*mask*/) {
  logger_->error("DeviceManager", ": couldn't fetch list of good devices from device_manager");
  return std::nullopt;
}

std::optional<model_map::ModelPtr> DeviceServices::get_model_by_id(uint32_t /*model_id*/) {
  logger_->debug("DeviceManager", ": model_id entry not found with device_manager");
  return std::nullopt;
}

bool DeviceServices::insert_client_model_device_map(
    const std::shared_ptr<IConnectedClient>& client,
    const std::shared_ptr<model_map::ClientModelDeviceMap>& map) {
  // Only a pair with both pointers is stored. Otherwise nothing changes, and the log line names
  // whichever pointer was empty.
  if (client && map) {
    master_map_->set(client, map);
    return true;
  }
  if (client) {
    logger_->error("DeviceManager", ": model device map is empty");
  } else if (map) {
    logger_->error("DeviceManager", ": client is empty");
  } else {
    logger_->error("DeviceManager", ": both client and model device map are empty");
  }
  return false;
}

void DeviceServices::erase_from_master_map(const std::shared_ptr<IConnectedClient>& client) {
  master_map_->erase(client);
}

IDeviceServices* get_device_services() {
  // Built on the first call; function-local static initialization makes concurrent first calls
  // construct only one object.
  static DeviceServices* const services = new DeviceServices();  // lives until the process ends
  return services;
}

}  // namespace vlt::zeu::proxy::client_manager
