// One client's record of the models it loaded and, per model, the devices that hold it; the
// same map object is registered in the device manager's master map. Every operation, including
// the device-set changes, runs under the map's own lock, so any thread may call any operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/concurrent/map.h"

namespace vlt::zeu::proxy::model {
class IModel;
}  // namespace vlt::zeu::proxy::model

namespace vlt::zeu::proxy::device_manager {
class IDevice;
}  // namespace vlt::zeu::proxy::device_manager

namespace vlt::zeu::proxy::model_map {

using ModelPtr = std::shared_ptr<model::IModel>;
using DevicePtr = std::shared_ptr<device_manager::IDevice>;
// Ordered by the device object's address.
using DeviceSet = std::set<DevicePtr>;
// Keyed by the model object's address, not by its model id. Readers outside ClientModelMap (the
// master map) look at a device set only under this map's lock (Map::with_lock).
using ClientModelDeviceMap = concurrent::Map<ModelPtr, std::shared_ptr<DeviceSet>>;

class IClientModelMap {
 public:
  virtual ~IClientModelMap() = default;

  // Replaces the map the view works on (once, right after both were made).
  virtual void set_map(std::shared_ptr<ClientModelDeviceMap> map) = 0;
  // A copy of the model's device set taken under the lock; null (after an error line) when the
  // model is absent. Later changes go through add_device / remove_device, never through the copy.
  [[nodiscard]] virtual std::shared_ptr<DeviceSet> get_devices(const ModelPtr& model) = 0;
  // Inserts the model with a copy of `devices` (empty when null); a model already present is
  // kept with its set ("model already exist").
  virtual void insert(const ModelPtr& model, const std::shared_ptr<DeviceSet>& devices) = 0;
  // Removes the model ("model_id: <id> not found in client model map" when absent).
  virtual void remove(const ModelPtr& model) = 0;
  [[nodiscard]] virtual bool contains(const ModelPtr& model) = 0;
  [[nodiscard]] virtual bool contains_device(const ModelPtr& model, const DevicePtr& device) = 0;
  // The models, in the map's iteration order.
  [[nodiscard]] virtual std::vector<ModelPtr> get_models() = 0;

  // Adds the device to the model's set, inserting the model first when it is absent.
  virtual void add_device(const ModelPtr& model, const DevicePtr& device) = 0;
  // Takes the device out of the model's set and removes the model once its set is empty.
  // The number of devices left; nothing when the model was absent.
  virtual std::optional<std::size_t> remove_device(const ModelPtr& model,
                                                   const DevicePtr& device) = 0;
};

}  // namespace vlt::zeu::proxy::model_map
