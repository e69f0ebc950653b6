#include "proxy/device_manager/master_map.h"

#include "proxy/model/i_model.h"

namespace vlt::zeu::proxy::model_map {

MasterMap::MasterMap() : map_(concurrent::make_map<ClientPtr, ClientMapPtr>("master_map")) {}

void MasterMap::insert(const ClientPtr& client, const ClientMapPtr& map) { map_->set(client, map); }

void MasterMap::erase(const ClientPtr& client) { map_->erase(client); }

std::vector<MasterMap::ClientMapPtr> MasterMap::get_client_maps() { return map_->values(); }

bool MasterMap::is_model_loaded(const ModelPtr& model) {
  for (const auto& client_map : get_client_maps()) {
    if (client_map && client_map->contains(model)) {
      return true;
    }
  }
  return false;
}

bool MasterMap::is_model_loaded_on_device(const ModelPtr& model, const DevicePtr& device) {
  for (const auto& client_map : get_client_maps()) {
    if (!client_map) {
      continue;
    }
    // The load and unload flows change the set in place under this lock, so it is read only
    // while the lock is held.
    const bool found = client_map->with_lock([&](const auto& models) {
      const auto it = models.find(model);
      return it != models.end() && it->second && it->second->count(device) != 0;
    });
    if (found) {
      return true;
    }
  }
  return false;
}

bool MasterMap::is_model_id_loaded(uint32_t model_id) {
  for (const auto& client_map : get_client_maps()) {
    if (!client_map) {
      continue;
    }
    const bool found = client_map->with_lock([&](const auto& models) {
      for (const auto& [model, devices] : models) {
        if (model && model->get_model_id() == model_id) {
          return true;
        }
      }
      return false;
    });
    if (found) {
      return true;
    }
  }
  return false;
}

bool MasterMap::is_model_id_loaded_on_device(uint32_t model_id, const DevicePtr& device) {
  for (const auto& client_map : get_client_maps()) {
    if (!client_map) {
      continue;
    }
    const bool found = client_map->with_lock([&](const auto& models) {
      for (const auto& [model, devices] : models) {
        if (model && model->get_model_id() == model_id && devices && devices->count(device) != 0) {
          return true;
        }
      }
      return false;
    });
    if (found) {
      return true;
    }
  }
  return false;
}

}  // namespace vlt::zeu::proxy::model_map
