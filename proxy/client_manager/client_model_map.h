// ClientModelMap: a client's view of its model map (model -> devices that hold it for this
// client). Each operation, the device-set changes included, is one step under the map's own lock,
// so a check and the change it guards cannot be split by another thread, and no device set is
// read while another thread changes it. Every step but contains and get_models counts as one
// operation of the map (the Monitor's sign of progress); steps that change it wake the map's
// waiters. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/logging/logger_facade.h"
#include "proxy/client_manager/i_client_model_map.h"

namespace vlt::zeu::proxy::model_map {

class ClientModelMap : public IClientModelMap {
 public:
  ClientModelMap();

  // Not synchronised with the other operations: called once, before the view is shared.
  void set_map(std::shared_ptr<ClientModelDeviceMap> map) override;
  [[nodiscard]] std::shared_ptr<DeviceSet> get_devices(const ModelPtr& model) override;
  void insert(const ModelPtr& model, const std::shared_ptr<DeviceSet>& devices) override;
  void remove(const ModelPtr& model) override;
  [[nodiscard]] bool contains(const ModelPtr& model) override;
  // "model doesnt exist" (error) for an absent model, "device not found" (debug) for a device
  // that is not in the set; false in both cases.
  [[nodiscard]] bool contains_device(const ModelPtr& model, const DevicePtr& device) override;
  [[nodiscard]] std::vector<ModelPtr> get_models() override;
  void add_device(const ModelPtr& model, const DevicePtr& device) override;
  std::optional<std::size_t> remove_device(const ModelPtr& model,
                                           const DevicePtr& device) override;

 private:
  std::shared_ptr<ClientModelDeviceMap> map_;
  logger::LoggerPtr logger_;
};

}  // namespace vlt::zeu::proxy::model_map
