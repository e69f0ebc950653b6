/*
 * Tracks which models each client holds on which devices, so that an unload can tell whether it
 * removed the last hold on a device. Live clients sit in map_; clients that were erased while
 * still holding something move to left_; a release in progress is parked under its own id until it
 * is settled, restored or dropped. release parks an entry and returns a Release handle that ends
 * it exactly once. held_locked counts live maps, left maps and parked entries alike, so a model
 * mid-release still counts as loaded. Every change runs under mu_.
 */
#include "proxy/device_manager/master_map.h"

#include <algorithm>
#include <utility>

#include "proxy/client_manager/i_connected_client.h"
#include "proxy/model/i_model.h"

namespace vlt::zeu::proxy::model_map {

// ---- Release ------------------------------------------------------------------------------------

MasterMap::Release::Release(std::shared_ptr<MasterMap> master, uint64_t id, ClientPtr client,
                            ClientMapPtr map, ModelPtr model, DevicePtr device)
    : master_(std::move(master)),
      id_(id),
      parked_(true),
      client_(std::move(client)),
      map_(std::move(map)),
      model_(std::move(model)),
      device_(std::move(device)) {}

// Taking the parked flag leaves the moved-from handle inert, so its destructor does not drop the
// entry a second time.
MasterMap::Release::Release(Release&& other) noexcept
    : master_(std::move(other.master_)),
      id_(other.id_),
      parked_(std::exchange(other.parked_, false)),
      client_(std::move(other.client_)),
      map_(std::move(other.map_)),
      model_(std::move(other.model_)),
      device_(std::move(other.device_)) {}

MasterMap::Release& MasterMap::Release::operator=(Release&& other) noexcept {
  if (this != &other) {
    // The entry this handle still parks is dropped before the handle takes over the other's, or it
    // would stay parked and count as a hold forever.
    if (master_ && parked_) {
      master_->drop(id_);
    }
    master_ = std::move(other.master_);
    id_ = other.id_;
    parked_ = std::exchange(other.parked_, false);
    client_ = std::move(other.client_);
    map_ = std::move(other.map_);
    model_ = std::move(other.model_);
    device_ = std::move(other.device_);
  }
  return *this;
}

MasterMap::Release::~Release() {
  // A handle neither settled nor restored drops its parked entry; the device stays removed from
  // the client's view.
  if (master_ && parked_) {
    master_->drop(id_);
  }
}

bool MasterMap::Release::settle() {
  if (!master_ || !parked_) {
    return false;
  }
  // Cleared before the call: settle unparks the entry itself, and the destructor must not drop it
  // again.
  parked_ = false;
  return master_->settle(id_, model_, device_);
}

void MasterMap::Release::restore() {
  if (!master_) {
    return;
  }
  master_->restore(*this);
  parked_ = false;
  // Resetting master_ makes later settle, restore and destructor calls do nothing.
  master_.reset();
}

// ---- MasterMap ----------------------------------------------------------------------------------

MasterMap::MasterMap() : map_(concurrent::make_map<ClientPtr, ClientMapPtr>("master_map")) {}

void MasterMap::insert(const ClientPtr& client, const ClientMapPtr& map) {
  MutexLock lock(mu_);
  map_->set(client, map);
}

void MasterMap::erase(const ClientPtr& client) {
  std::vector<ClientPtr> dropped;  // made before the lock, so released after it
  MutexLock lock(mu_);
  // What the client still holds stays on the devices until its clean-up releases it: counted
  // meanwhile, another client's unload does not take it for the last hold.
  if (auto map = map_->take(client); map && *map) {
    left_.emplace(client, std::move(*map));
  }
  prune_locked(&dropped);
}

std::vector<MasterMap::ClientMapPtr> MasterMap::get_client_maps() {
  MutexLock lock(mu_);
  return map_->values();
}

std::optional<MasterMap::Release> MasterMap::release(const ClientPtr& client, const ModelPtr& model,
                                                     const DevicePtr& device) {
  // The removal works on the client's own view; the map found below only goes into the handle,
  // which keeps it alive until restore can use it.
  const auto view = client ? client->get_client_model_map() : nullptr;
  if (!view) {
    return std::nullopt;
  }
  MutexLock lock(mu_);
  ClientMapPtr map;
  if (auto live = map_->get(client)) {
    map = std::move(*live);
  } else if (const auto it = left_.find(client); it != left_.end()) {
    map = it->second;
  }
  if (!view->contains(model) || !view->contains_device(model, device) ||
      !view->remove_device(model, device)) {
    return std::nullopt;
  }
  // Ids start at 1 and count up under mu_, so each parked entry has its own key.
  const uint64_t id = ++next_id_;
  parked_.emplace(id, Parked{client, model, device});
  return Release(shared_from_this(), id, client, std::move(map), model, device);
}

bool MasterMap::settle(uint64_t id, const ModelPtr& model, const DevicePtr& device) {
  std::vector<ClientPtr> dropped;
  MutexLock lock(mu_);
  unpark_locked(id, &dropped);
  prune_locked(&dropped);
  if (!model) {
    return false;
  }
  const uint32_t model_id = model->get_model_id();
  // True only when nothing else holds the model id on that device. For model id 7 on device D,
  // another client's map with 7 on D, or another parked release of 7 on D, makes this false.
  return !held_locked([model_id](const ModelPtr& m) { return m && m->get_model_id() == model_id; },
                      &device);
}

void MasterMap::restore(const Release& release) {
  std::vector<ClientPtr> dropped;
  MutexLock lock(mu_);
  if (release.parked_) {
    unpark_locked(release.id_, &dropped);
  }
  if (const auto view = release.client_ ? release.client_->get_client_model_map() : nullptr) {
    // The device goes back into the client's view even when the client was erased meanwhile.
    view->add_device(release.model_, release.device_);
  }
  // A client that left meanwhile keeps the hold counted until its clean-up takes it.
  if (release.map_ && !map_->contains(release.client_)) {
    left_.emplace(release.client_, release.map_);
  }
  prune_locked(&dropped);
}

void MasterMap::drop(uint64_t id) {
  std::vector<ClientPtr> dropped;
  MutexLock lock(mu_);
  unpark_locked(id, &dropped);
  prune_locked(&dropped);
}

void MasterMap::unpark_locked(uint64_t id, std::vector<ClientPtr>* dropped) {
  if (auto parked = parked_.extract(id)) {
    // The client is moved into `dropped` so that, if this was its last reference, it is destroyed
    // only after mu_ is released.
    dropped->push_back(std::move(parked.mapped().client));
  }
}

void MasterMap::prune_locked(std::vector<ClientPtr>* dropped) {
  for (auto it = left_.begin(); it != left_.end();) {
    const bool parked = std::any_of(parked_.begin(), parked_.end(), [&](const auto& entry) {
      return entry.second.client == it->first;
    });
    // A left client stays while a release of its own is parked or its map still holds any model.
    if (!parked && (!it->second || it->second->size() == 0)) {
      dropped->push_back(it->first);
      it = left_.erase(it);
    } else {
      ++it;
    }
  }
}

bool MasterMap::held_locked(const IsModel& is_model, const DevicePtr* device) {
  std::vector<ClientMapPtr> maps = map_->values();
  for (const auto& [client, map] : left_) {
    maps.push_back(map);
  }
  for (const auto& map : maps) {
    if (!map) {
      continue;
    }
    // The flows change a device set in place under this lock: it is read only while held.
    const bool found = map->with_lock([&](const auto& models) {
      for (const auto& [model, devices] : models) {
        // A null `device` matches any device; otherwise the model's device set must contain that
        // device.
        if (is_model(model) && (device == nullptr || (devices && devices->count(*device) != 0))) {
          return true;
        }
      }
      return false;
    });
    if (found) {
      return true;
    }
  }
  for (const auto& [id, parked] : parked_) {
    // Parked entries count as holds, so a concurrent settle of the same model and device does not
    // also see itself as the last hold.
    if (is_model(parked.model) && (device == nullptr || parked.device == *device)) {
      return true;
    }
  }
  return false;
}

bool MasterMap::is_model_loaded(const ModelPtr& model) {
  MutexLock lock(mu_);
  return held_locked([&](const ModelPtr& m) { return m == model; }, nullptr);
}

bool MasterMap::is_model_loaded_on_device(const ModelPtr& model, const DevicePtr& device) {
  MutexLock lock(mu_);
  return held_locked([&](const ModelPtr& m) { return m == model; }, &device);
}

bool MasterMap::is_model_id_loaded(uint32_t model_id) {
  MutexLock lock(mu_);
  return held_locked([&](const ModelPtr& m) { return m && m->get_model_id() == model_id; },
                     nullptr);
}

bool MasterMap::is_model_id_loaded_on_device(uint32_t model_id, const DevicePtr& device) {
  MutexLock lock(mu_);
  return held_locked([&](const ModelPtr& m) { return m && m->get_model_id() == model_id; },
                     &device);
}

}  // namespace vlt::zeu::proxy::model_map
