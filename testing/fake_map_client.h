// A connected client with a model map of its own, as the service's client keeps one, for tests of
// the flows and the master map that look into or change it. Thread-safe as the map is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "proxy/client_manager/client_model_map.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/model/i_model.h"
#include "testing/fake_connected_client.h"

namespace vlt::zeu::fakes {

class MapClient : public FakeConnectedClient {
 public:
  explicit MapClient(uint64_t id = 1) : FakeConnectedClient(id) { view_->set_map(map_); }

  std::shared_ptr<proxy::model_map::IClientModelMap> get_client_model_map() override {
    return view_;
  }
  // The map object itself, as the master map keeps it.
  [[nodiscard]] const std::shared_ptr<proxy::model_map::ClientModelDeviceMap>& map() const {
    return map_;
  }
  // The ids of the devices the client's map holds the model on, in order.
  [[nodiscard]] std::vector<uint64_t> devices_of(const proxy::model_map::ModelPtr& model) {
    std::vector<uint64_t> ids;
    if (const auto devices = view_->contains(model) ? view_->get_devices(model) : nullptr) {
      for (const auto& device : *devices) {
        ids.push_back(device->get_id());
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The model object the client's map holds under that id, if any.
  [[nodiscard]] proxy::model_map::ModelPtr model(uint32_t id) {
    for (const auto& held : view_->get_models()) {
      if (held->get_model_id() == id) {
        return held;
      }
    }
    return nullptr;
  }

 private:
  const std::shared_ptr<proxy::model_map::ClientModelDeviceMap> map_ =
      std::make_shared<proxy::model_map::ClientModelDeviceMap>();
  const std::shared_ptr<proxy::model_map::ClientModelMap> view_ =
      std::make_shared<proxy::model_map::ClientModelMap>();
};

}  // namespace vlt::zeu::fakes
