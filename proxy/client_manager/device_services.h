// What a client asks of device management: the good devices, devices by endpoint bit mask,
// loaded models by id, and its entry in the master map (client -> its model map). The operations
// carry the device manager's own names and results: the device manager serves them, the client
// tests a fake. Header only. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proxy/client_manager/i_client_model_map.h"

namespace vlt::zeu::proxy::client_manager {

class IConnectedClient;

using DeviceList = std::vector<model_map::DevicePtr>;

class IDeviceServices {
 public:
  virtual ~IDeviceServices() = default;

  // The working devices; nothing (after the error line ": good devices doesn't exist") when
  // there is none.
  virtual std::optional<DeviceList> get_list_of_good_devices() = 0;
  // The good devices whose endpoint bit is set in `mask`, in list order; never an empty list.
  virtual std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) = 0;
  virtual std::optional<model_map::ModelPtr> get_model_by_id(uint32_t model_id) = 0;
  // Registers the client's model map in the master map; false (after a log line) when either
  // pointer is empty.
  virtual bool insert_client_model_device_map(
      const std::shared_ptr<IConnectedClient>& client,
      const std::shared_ptr<model_map::ClientModelDeviceMap>& map) = 0;
  // Removes the client's master-map entry; nothing happens when there is none.
  virtual void erase_from_master_map(const std::shared_ptr<IConnectedClient>& client) = 0;
};

}  // namespace vlt::zeu::proxy::client_manager
