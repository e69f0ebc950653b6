/*
 * Implements a client's model view over a shared ClientModelDeviceMap keyed by model object. Every
 * method except contains and get_models runs its whole check and change as one lambda inside
 * counted_with_lock, whose first argument says whether the step changes the map. The lambda only
 * returns a result, and any logging happens after the lock is left. Device sets handed in or out
 * are copied, so no caller shares a set the map holds. set_map must run before any other call,
 * since every method goes through map_.
 */
#include "proxy/client_manager/client_model_map.h"

#include <utility>

#include "proxy/model/i_model.h"

namespace vlt::zeu::proxy::model_map {
namespace {

// Model id for log lines; a null model logs as 0.
uint32_t id_of(const ModelPtr& model) { return model ? model->get_model_id() : 0; }

}  // namespace

ClientModelMap::ClientModelMap() : logger_(logger::get_logger("ClientModelMap")) {}

void ClientModelMap::set_map(std::shared_ptr<ClientModelDeviceMap> map) { map_ = std::move(map); }

bool ClientModelMap::contains(const ModelPtr& model) { return map_->contains(model); }

std::shared_ptr<DeviceSet> ClientModelMap::get_devices(const ModelPtr& model) {
  // Returns a copy taken under the lock, so the caller can read it without holding the map's lock.
  // A model whose set is null yields an empty set; an absent model yields a null pointer.
  auto copy = map_->counted_with_lock(false, [&](auto& items) -> std::shared_ptr<DeviceSet> {
    const auto it = items.find(model);
    if (it == items.end()) {
      return nullptr;
    }
    return it->second ? std::make_shared<DeviceSet>(*it->second) : std::make_shared<DeviceSet>();
  });
  if (!copy) {
    OXA_LOG_REPEATED(
        *logger_, logger::kError,
        "couldn't fetch set of devices from model_device_map for model_id: ", id_of(model));
  }
  return copy;
}

void ClientModelMap::insert(const ModelPtr& model, const std::shared_ptr<DeviceSet>& devices) {
  // An existing model keeps its set: a second insert changes nothing and is reported. The caller's
  // set is copied, and a null one is stored as an empty set.
  const bool inserted = map_->counted_with_lock(true, [&](auto& items) {
    if (items.find(model) != items.end()) {
      return false;
    }
    items.emplace(model, devices ? std::make_shared<DeviceSet>(*devices)
                                 : std::make_shared<DeviceSet>());
    return true;
  });
  if (!inserted) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "model already exist");
  }
}

void ClientModelMap::remove(const ModelPtr& model) {
  // The removed set is released after the lock.
  std::shared_ptr<DeviceSet> removed;
  const bool found = map_->counted_with_lock(true, [&](auto& items) {
    const auto it = items.find(model);
    if (it == items.end()) {
      return false;
    }
    removed = std::move(it->second);
    items.erase(it);
    return true;
  });
  if (!found) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "model_id: ", id_of(model),
                     " not found in client model map");
  }
}

bool ClientModelMap::contains_device(const ModelPtr& model, const DevicePtr& device) {
  enum class Found { kNoModel, kNoDevice, kYes };
  // The lambda only classifies the lookup, so the log lines below are written outside the lock.
  const Found found = map_->counted_with_lock(false, [&](auto& items) {
    const auto it = items.find(model);
    if (it == items.end()) {
      return Found::kNoModel;
    }
    return it->second && it->second->count(device) != 0 ? Found::kYes : Found::kNoDevice;
  });
  if (found == Found::kNoModel) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "model doesnt exist");
  } else if (found == Found::kNoDevice) {
    logger_->debug("device not found");
  }
  return found == Found::kYes;
}

std::vector<ModelPtr> ClientModelMap::get_models() { return map_->keys(); }

void ClientModelMap::add_device(const ModelPtr& model, const DevicePtr& device) {
  map_->counted_with_lock(true, [&](auto& items) {
    // operator[] adds an absent model with a null set, so adding a device also inserts its model.
    auto& set = items[model];
    if (!set) {
      set = std::make_shared<DeviceSet>();
    }
    set->insert(device);
  });
}

std::optional<std::size_t> ClientModelMap::remove_device(const ModelPtr& model,
                                                         const DevicePtr& device) {
  std::shared_ptr<DeviceSet> removed;
  // Returns the number of devices left, or nullopt for an absent model. Example: with {d0, d1},
  // removing d0 gives 1; removing d1 then gives 0 and erases the model.
  const auto left = map_->counted_with_lock(true, [&](auto& items) -> std::optional<std::size_t> {
    const auto it = items.find(model);
    if (it == items.end()) {
      return std::nullopt;
    }
    std::size_t remaining = 0;
    // A null set counts as zero devices left, so its model is erased too.
    if (it->second) {
      it->second->erase(device);
      remaining = it->second->size();
    }
    if (remaining == 0) {
      // Moved out of the entry so the set is destroyed after the lock is released.
      removed = std::move(it->second);
      items.erase(it);
    }
    return remaining;
  });
  if (!left) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "model_id: ", id_of(model),
                     " not found in client model map");
  }
  return left;
}

}  // namespace vlt::zeu::proxy::model_map
