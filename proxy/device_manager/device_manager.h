// The service's registry of accelerators and loaded models, reached through get_device_manager:
// it lists the driver's interfaces, brings up and starts a Device per usable interface, records
// the component versions, and serves devices, models, the master map and one task that runs
// whole-system flows one at a time. It also serves the client objects' device operations.
// Threads: init, run and exit come from the start-up thread; the rest from any thread. The device
// look-ups and good/bad moves serialise on device_mutex_, the model map on model_map_mutex_; the
// maps' own locks nest inside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/map.h"
#include "common/concurrent/queue.h"
#include "common/logging/logger_facade.h"
#include "common/utils/version.h"
#include "conf_mgmnt/device_manager_config.h"
#include "proxy/client_manager/device_services.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/device_manager/flow_processing_task.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/device_manager/i_device_manager.h"
#include "proxy/device_manager/master_map.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::device_manager {

class DeviceManager : public IDeviceManager,
                      public client_manager::IDeviceServices,
                      public std::enable_shared_from_this<DeviceManager> {
 public:
  using FlowQueue = FlowProcessingTask::FlowQueue;
  // Lists the driver's interfaces: one chip I/O object per interface, in enumeration order.
  using IoLister = std::function<IoList()>;
  // Makes the device of one interface: name, id, I/O object, exit-on-interface-error.
  using DeviceMaker = std::function<std::shared_ptr<IDevice>(
      const std::string& name, uint64_t id, std::shared_ptr<IOxaIO> io, bool exit_on_error)>;

  // Without a lister or a maker the driver's PCI Express interfaces and Device objects are used.
  explicit DeviceManager(std::string name, IoLister lister = {}, DeviceMaker maker = {});
  ~DeviceManager() override;
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  std::string get_name() override { return name_; }
  void init(const conf_mgmnt::proxy::DeviceManager& config) override EXCLUDES(mu_);
  void run() override EXCLUDES(mu_);
  void exit() override EXCLUDES(mu_, device_mutex_);
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) override EXCLUDES(mu_);

  int update_device_state_as_bad(std::shared_ptr<IDevice> device) override
      EXCLUDES(device_mutex_);
  int update_device_state_as_good(std::shared_ptr<IDevice> device) override
      EXCLUDES(device_mutex_);
  void repair_device() override;
  std::optional<DeviceList> get_list_of_good_devices() override EXCLUDES(device_mutex_);
  std::optional<std::shared_ptr<IDevice>> get_device_by_id(uint64_t id) override
      EXCLUDES(device_mutex_);
  std::optional<DeviceList> get_list_of_devices() override EXCLUDES(device_mutex_);
  std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) override
      EXCLUDES(device_mutex_);

  bool insert_client_model_device_map(
      const std::shared_ptr<client_manager::IConnectedClient>& client,
      const std::shared_ptr<model_map::ClientModelDeviceMap>& map) override;
  void erase_from_master_map(const std::shared_ptr<client_manager::IConnectedClient>& client)
      override;
  std::shared_ptr<model_map::MasterMap> get_master_map() override { return master_map_; }

  std::optional<double> get_model_latency(ENDPOINT_STATE state, uint32_t model_id) override
      EXCLUDES(model_map_mutex_);
  int update_model_latency(uint32_t model_id, ENDPOINT_STATE state, double latency) override
      EXCLUDES(model_map_mutex_);
  std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t model_id) override
      EXCLUDES(model_map_mutex_);
  bool insert_into_model_map(uint32_t model_id, std::shared_ptr<model::IModel> model) override
      EXCLUDES(model_map_mutex_);
  bool remove_from_model_map(uint32_t model_id) override EXCLUDES(model_map_mutex_);

  int enumerate_all_devices(std::shared_ptr<IoList> io_list) override EXCLUDES(mu_);
  int enumerate_soft_devices(const std::vector<uint64_t>& ids) override;
  int enumerate_device(std::shared_ptr<IDevice> device) override EXCLUDES(device_mutex_);
  bool list_oxa2_devices(const std::filesystem::path& firmware_path) override EXCLUDES(mu_);
  int enumerate_oxa2_devices(const std::vector<uint64_t>& ids) override EXCLUDES(mu_);

  // Both read through the chip I/O of the lowest-id good device; without one they record nothing.
  // read_firmware_version: 0, or the failed read's or copy's status. read_driver_version: 0.
  int read_firmware_version() override EXCLUDES(device_mutex_);
  int read_driver_version() override EXCLUDES(device_mutex_);
  utils::VersionTable& get_supported_versions() override { return supported_versions_; }
  CurrentVersionTable& get_current_versions() override { return current_versions_; }
  int get_product_id(const std::string& product_name) override;

 private:
  using DeviceMap = concurrent::Map<uint64_t, std::shared_ptr<IDevice>, std::map>;
  using ModelMap = concurrent::Map<uint32_t, std::shared_ptr<model::IModel>>;

  // Takes the device out of `from`, sets its state and stores it in `to`: 0; 1 for a null device
  // or one not in `from` (logging `not_found`); the state change's status (logging
  // `state_failed`).
  int move_device(std::shared_ptr<IDevice> device, DeviceMap& from, DeviceMap& to,
                  ENDPOINT_STATE state, const char* not_found, const char* state_failed)
      EXCLUDES(device_mutex_);
  // Makes the device for one interface.
  std::shared_ptr<IDevice> make_device(uint64_t id, std::shared_ptr<IOxaIO> io) EXCLUDES(mu_);
  // The chip I/O of the lowest-id good device; null when there is none.
  std::shared_ptr<IOxaIO> version_source() EXCLUDES(device_mutex_);
  // Records the service's own component versions and loads the supported-version table, logging
  // both.
  void record_versions();

  const std::string name_;
  logger::LoggerPtr logger_;
  const IoLister lister_;
  const DeviceMaker maker_;
  Mutex mu_;
  conf_mgmnt::proxy::DeviceManager config_ GUARDED_BY(mu_);
  bool exit_on_interface_error_ GUARDED_BY(mu_) = false;
  std::shared_ptr<IoList> io_list_ GUARDED_BY(mu_);
  uint32_t usb_count_ GUARDED_BY(mu_) = 0;
  uint32_t pci_count_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<FlowQueue> model_flow_processing_queue_ GUARDED_BY(mu_);
  FlowProcessingTask model_flow_processing_task_{"model_flow_processing_task"};

  Mutex device_mutex_ ACQUIRED_AFTER(mu_);
  const std::shared_ptr<DeviceMap> device_map_;
  const std::shared_ptr<DeviceMap> bad_device_map_;
  Mutex model_map_mutex_;
  const std::shared_ptr<ModelMap> model_map_;
  const std::shared_ptr<model_map::MasterMap> master_map_;
  utils::VersionTable supported_versions_;
  CurrentVersionTable current_versions_;
};

// The process-wide device manager "DeviceManager", made during static initialisation.
std::shared_ptr<DeviceManager> get_device_manager();

}  // namespace vlt::zeu::proxy::device_manager
