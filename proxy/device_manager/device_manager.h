// The service's registry of accelerators, reached through get_device_manager. So far: the start-up
// operations (init, run, exit), the registry of created devices and the task that runs
// whole-system flows; enumeration through the driver comes with the device layer.
// Thread-safe: init and run run on the start-up thread; the rest from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "common/utils/version.h"
#include "conf_mgmnt/device_manager_config.h"
#include "proxy/device_manager/flow_processing_task.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::device_manager {

// The versions of the running components ("proxy", "sysapi", "firmware", "pci_driver") by product
// name: major, minor, patch and fourth part, one byte each.
using CurrentVersionTable = std::map<std::string, std::shared_ptr<utils::PackedVersion>>;

class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
 public:
  using FlowQueue = FlowProcessingTask::FlowQueue;

  explicit DeviceManager(std::string name);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  std::string get_name() const { return name_; }

  // Keeps the configuration, creates the task "model_flow_processing_task" (started by run) and
  // fills the version tables.
  void init(conf_mgmnt::proxy::DeviceManager config) EXCLUDES(mu_);
  // Starts the task.
  void run() EXCLUDES(mu_);
  // Stops the task and waits for it to end.
  void exit() EXCLUDES(mu_);

  // Appends the flow to "model_flow_processing_queue"; false for a null flow.
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) EXCLUDES(mu_);

  // Brings the device up (init, then run) and keeps it among the working devices under its id.
  // 0, or the failing step's status (the device is then not kept).
  int enumerate_device(std::shared_ptr<IDevice> device) EXCLUDES(device_mutex_);

  // The working devices, then the bad ones; nothing when there are none.
  std::optional<std::vector<std::shared_ptr<IDevice>>> get_list_of_devices()
      EXCLUDES(device_mutex_);

  // The version tables, filled by init before the transport runs and read (copied) afterwards;
  // they take no lock, so only init changes them while the service runs.
  // Product name -> supported versions: the built-in compatibility table.
  utils::VersionTable& get_supported_versions() { return supported_versions_; }
  CurrentVersionTable& get_current_versions() { return current_versions_; }
  // 0 "proxy", 1 "pci_driver", 2 "firmware", 3 "cnn_model", 4 "llm_model", 5 "client_lib",
  // 6 "sysapi"; -1 for any other name.
  int get_product_id(const std::string& product_name) const;

 private:
  // Records the service's own component versions and loads the supported-version table, logging
  // both.
  void record_versions();

  const std::string name_;
  logger::LoggerPtr logger_;
  Mutex mu_;
  conf_mgmnt::proxy::DeviceManager config_ GUARDED_BY(mu_);
  std::shared_ptr<FlowQueue> model_flow_processing_queue_ GUARDED_BY(mu_);
  FlowProcessingTask model_flow_processing_task_{"model_flow_processing_task"};
  Mutex device_mutex_;
  std::map<uint64_t, std::shared_ptr<IDevice>> device_map_ GUARDED_BY(device_mutex_);
  std::map<uint64_t, std::shared_ptr<IDevice>> bad_device_map_ GUARDED_BY(device_mutex_);
  utils::VersionTable supported_versions_;
  CurrentVersionTable current_versions_;
};

// The process-wide device manager "DeviceManager", made during static initialisation.
std::shared_ptr<DeviceManager> get_device_manager();

}  // namespace vlt::zeu::proxy::device_manager
