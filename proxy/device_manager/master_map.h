// MasterMap: every client's model map (model -> devices that hold it for that client), by client,
// to tell whether any client still uses a model, or a model on a device. It keeps the clients'
// very map objects, so a flow's change to a client's map is seen at once. A hold that a client
// gives up (an unload, a disconnect) is parked here until its unload decides, on the device
// manager's task, whether it was the last one; a client that leaves keeps its holds counted until
// its clean-up has taken them. Any thread: the master map's lock is held for each operation, a
// client map's lock only inside it, while one look-up or change runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/map.h"
#include "proxy/client_manager/i_client_model_map.h"

namespace vlt::zeu::proxy::client_manager {
class IConnectedClient;
}  // namespace vlt::zeu::proxy::client_manager

namespace vlt::zeu::proxy::model_map {

class MasterMap : public std::enable_shared_from_this<MasterMap> {
 public:
  using ClientPtr = std::shared_ptr<client_manager::IConnectedClient>;
  using ClientMapPtr = std::shared_ptr<ClientModelDeviceMap>;

  // A hold that a client gave up: taken out of the client's map and parked in the master map,
  // where it still counts as the client's, until it is settled. Move only; one thread at a time
  // (a flow hands it from its creator's thread to the device manager's task).
  class Release {
   public:
    Release(Release&& other) noexcept;
    Release& operator=(Release&& other) noexcept;
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    // An unsettled release goes as a settle would, unloading nothing (its flow was dropped).
    ~Release();

    [[nodiscard]] const ModelPtr& model() const { return model_; }
    [[nodiscard]] const DevicePtr& device() const { return device_; }
    // Ends the parked hold. True when no other hold of the model's id on the device is left
    // (in a client's map, parked, or kept for a client that left): the caller, and nobody else,
    // then unloads the model from the device. Called where the loads decide too (the device
    // manager's task), so that no load sees the model bound while its unload is under way.
    // False once settled or restored.
    [[nodiscard]] bool settle();
    // Gives the hold back to the client's map (the model did not leave the device), settled or
    // not; once only.
    void restore();

   private:
    friend class MasterMap;
    Release(std::shared_ptr<MasterMap> master, uint64_t id, ClientPtr client, ClientMapPtr map,
            ModelPtr model, DevicePtr device);

    std::shared_ptr<MasterMap> master_;  // null once moved from, settled twice or restored
    uint64_t id_ = 0;
    bool parked_ = false;
    ClientPtr client_;
    ClientMapPtr map_;
    ModelPtr model_;
    DevicePtr device_;
  };

  // The empty map "master_map".
  MasterMap();

  // Stores (or replaces) the client's model map.
  void insert(const ClientPtr& client, const ClientMapPtr& map) EXCLUDES(mu_);
  // Removes the client's entry if there is one. Whatever its map still holds keeps counting in
  // the questions below until it is released (the client's clean-up takes it later).
  void erase(const ClientPtr& client) EXCLUDES(mu_);
  // The clients' model maps, one per client still here; a snapshot.
  [[nodiscard]] std::vector<ClientMapPtr> get_client_maps() EXCLUDES(mu_);
  // Takes the device out of the client's set of the model (the model goes from its map with its
  // last device) and parks that hold, in one step. Nothing when the client did not hold the model
  // on the device, or has no map. The master map must be owned by a shared pointer.
  [[nodiscard]] std::optional<Release> release(const ClientPtr& client, const ModelPtr& model,
                                               const DevicePtr& device) EXCLUDES(mu_);

  // True when some client holds the model (with any device set, even empty).
  [[nodiscard]] bool is_model_loaded(const ModelPtr& model) EXCLUDES(mu_);
  // True when some client holds the model on the device.
  [[nodiscard]] bool is_model_loaded_on_device(const ModelPtr& model, const DevicePtr& device)
      EXCLUDES(mu_);
  // The same questions by model id: a model object another client loaded later under the id of
  // one that is gone counts (ids are shared: a vision blob's crc, one id for every LLM).
  [[nodiscard]] bool is_model_id_loaded(uint32_t model_id) EXCLUDES(mu_);
  [[nodiscard]] bool is_model_id_loaded_on_device(uint32_t model_id, const DevicePtr& device)
      EXCLUDES(mu_);

 private:
  struct Parked {
    ClientPtr client;
    ModelPtr model;
    DevicePtr device;
  };
  using IsModel = std::function<bool(const ModelPtr&)>;

  // Whether a client's map, a left client's map or a parked hold has a model that `is_model`
  // takes, on `device` (on any device or none when null).
  bool held_locked(const IsModel& is_model, const DevicePtr* device) REQUIRES(mu_);
  // Forgets the parked hold / the left clients whose map is empty and who have no parked hold.
  // The clients go into `dropped`, released by the caller after the lock: the last reference to a
  // client may be among them, and its end may end flows that hold releases.
  void unpark_locked(uint64_t id, std::vector<ClientPtr>* dropped) REQUIRES(mu_);
  void prune_locked(std::vector<ClientPtr>* dropped) REQUIRES(mu_);
  bool settle(uint64_t id, const ModelPtr& model, const DevicePtr& device) EXCLUDES(mu_);
  void restore(const Release& release) EXCLUDES(mu_);
  void drop(uint64_t id) EXCLUDES(mu_);

  // Taken for every operation, before any client map's own lock.
  Mutex mu_;
  std::shared_ptr<concurrent::Map<ClientPtr, ClientMapPtr>> map_;
  std::map<ClientPtr, ClientMapPtr> left_ GUARDED_BY(mu_);
  std::map<uint64_t, Parked> parked_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace vlt::zeu::proxy::model_map
