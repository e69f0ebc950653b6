// The service's registry of accelerators and loaded models as flows, client objects and the
// application frame see it: start-up and stop, the whole-system flow task, devices by id, by
// endpoint bit mask or as lists, the good and bad moves, the model map with its latencies, the
// master map and the version tables. Header only. Implementations say which threads may call
// what.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/version.h"
#include "oxadevice/i_oxa_io.h"
#include "proxy/client_manager/device_services.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::conf_mgmnt::proxy {
struct DeviceManager;
}  // namespace vlt::zeu::conf_mgmnt::proxy

namespace vlt::zeu::proxy::model_map {
class MasterMap;
}  // namespace vlt::zeu::proxy::model_map

namespace vlt::zeu::proxy::device_manager {

using DeviceList = std::vector<std::shared_ptr<IDevice>>;
using IoList = std::vector<std::shared_ptr<IOxaIO>>;
// The versions of the running components ("proxy", "sysapi", "firmware", "pci_driver") by product
// name: major, minor, patch and fourth part, one byte each.
using CurrentVersionTable = std::map<std::string, std::shared_ptr<utils::PackedVersion>>;

class IDeviceManager {
 public:
  virtual ~IDeviceManager() = default;

  virtual std::string get_name() = 0;
  // Lists the interfaces, brings up and starts the devices, records the versions. Reports
  // nothing: a failed step leaves the service without that device.
  virtual void init(const conf_mgmnt::proxy::DeviceManager& config) = 0;
  // Starts the whole-system flow task.
  virtual void run() = 0;
  // Stops the task and every device, and waits for their threads.
  virtual void exit() = 0;
  // Queues a whole-system flow; false for a null flow.
  virtual bool submit_flow(std::shared_ptr<flows::IFlow> flow) = 0;
  // Moves the device to the bad devices in state 10: 0; 1 when it is null or not a good device;
  // the device's status when the state change fails (it is then in neither list).
  virtual int update_device_state_as_bad(std::shared_ptr<IDevice> device) = 0;
  virtual void repair_device() = 0;
  // The good devices in id order; nothing when there are none.
  virtual std::optional<DeviceList> get_list_of_good_devices() = 0;
  // A good device, else a bad one, with that id.
  virtual std::optional<std::shared_ptr<IDevice>> get_device_by_id(uint64_t id) = 0;
  // Registers the client's model map in the master map; false when either is empty.
  virtual bool insert_client_model_device_map(
      const std::shared_ptr<client_manager::IConnectedClient>& client,
      const std::shared_ptr<model_map::ClientModelDeviceMap>& map) = 0;
  // The model's mean latency for the state; nothing for an absent model or one not yet run.
  virtual std::optional<double> get_model_latency(ENDPOINT_STATE state, uint32_t model_id) = 0;
  // 0; 565 for an absent model; 1 when the model refuses the value.
  virtual int update_model_latency(uint32_t model_id, ENDPOINT_STATE state, double latency) = 0;
  virtual std::shared_ptr<model_map::MasterMap> get_master_map() = 0;
  // The good devices, then the bad ones; nothing when there are none.
  virtual std::optional<DeviceList> get_list_of_devices() = 0;
  virtual std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t model_id) = 0;
  // The good devices whose bit (id mod 32) is set in `mask`, in id order; never an empty list.
  virtual std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) = 0;
  // False when the id is present (the first model stays) or the model is null.
  virtual bool insert_into_model_map(uint32_t model_id, std::shared_ptr<model::IModel> model) = 0;
  virtual bool remove_from_model_map(uint32_t model_id) = 0;
  // A device per I/O object, ids counting up from 0 over the devices that came up; the last
  // bring-up's status, or 233 when there is no I/O object.
  virtual int enumerate_all_devices(std::shared_ptr<IoList> io_list) = 0;
  // No software devices exist: 1.
  virtual int enumerate_soft_devices(const std::vector<uint64_t>& ids) = 0;
  // Brings the device up and starts it, then keeps it among the good devices under its id: 0, or
  // the failing step's status (the device is then not kept).
  virtual int enumerate_device(std::shared_ptr<IDevice> device) = 0;
  // Replaces the I/O list with one object per driver interface; false when none was found.
  virtual bool list_oxa2_devices(const std::filesystem::path& firmware_path) = 0;
  // A device for the first usable configured id, or for every I/O object when none is
  // configured: 0; 231 for an id beyond the I/O list; 1 when no configured id was usable; a
  // bring-up status.
  virtual int enumerate_oxa2_devices(const std::vector<uint64_t>& ids) = 0;
  // Moves the device back to the good devices in state 4; statuses as for the bad move.
  virtual int update_device_state_as_good(std::shared_ptr<IDevice> device) = 0;
  // Records the firmware and the driver versions read through a device in service.
  virtual int read_firmware_version() = 0;
  virtual int read_driver_version() = 0;
  // Filled by init before the transport runs and only read afterwards.
  virtual utils::VersionTable& get_supported_versions() = 0;
  virtual CurrentVersionTable& get_current_versions() = 0;
  // 0 "proxy", 1 "pci_driver", 2 "firmware", 3 "cnn_model", 4 "llm_model", 5 "client_lib",
  // 6 "sysapi"; -1 for any other name.
  virtual int get_product_id(const std::string& product_name) = 0;
};

}  // namespace vlt::zeu::proxy::device_manager
