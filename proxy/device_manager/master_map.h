// MasterMap: every client's model map (model -> devices that hold it for that client), by client,
// to tell whether any client still uses a model, or a model on a device. It keeps the clients'
// very map objects, so a flow's change to a client's map is seen at once. Any thread: the master
// map's lock is held only to store, erase or take the snapshot, and a client map's lock only
// while its one look-up runs; a device set is read only under its client map's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/concurrent/map.h"
#include "proxy/client_manager/i_client_model_map.h"

namespace vlt::zeu::proxy::client_manager {
class IConnectedClient;
}  // namespace vlt::zeu::proxy::client_manager

namespace vlt::zeu::proxy::model_map {

class MasterMap {
 public:
  using ClientPtr = std::shared_ptr<client_manager::IConnectedClient>;
  using ClientMapPtr = std::shared_ptr<ClientModelDeviceMap>;

  // The empty map "master_map".
  MasterMap();

  // Stores (or replaces) the client's model map.
  void insert(const ClientPtr& client, const ClientMapPtr& map);
  // Removes the client's entry if there is one.
  void erase(const ClientPtr& client);
  // The clients' model maps, one per client; a snapshot.
  [[nodiscard]] std::vector<ClientMapPtr> get_client_maps();
  // True when some client's model map holds the model (with any device set, even empty).
  [[nodiscard]] bool is_model_loaded(const ModelPtr& model);
  // True when some client's model map holds the model with the device in its set.
  [[nodiscard]] bool is_model_loaded_on_device(const ModelPtr& model, const DevicePtr& device);
  // The same questions by model id: a model object another client loaded later under the id of
  // one that is gone counts (ids are shared: a vision blob's crc, one id for every LLM).
  [[nodiscard]] bool is_model_id_loaded(uint32_t model_id);
  [[nodiscard]] bool is_model_id_loaded_on_device(uint32_t model_id, const DevicePtr& device);

 private:
  std::shared_ptr<concurrent::Map<ClientPtr, ClientMapPtr>> map_;
};

}  // namespace vlt::zeu::proxy::model_map
