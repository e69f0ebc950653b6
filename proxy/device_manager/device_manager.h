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
#include "conf_mgmnt/device_manager_config.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::device_manager {

class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
 public:
  using FlowQueue = concurrent::Queue<std::shared_ptr<flows::IFlow>>;

  explicit DeviceManager(std::string name);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  std::string get_name() const { return name_; }

  // Keeps the configuration and creates the task "model_flow_processing_task" (started by run).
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

 private:
  const std::string name_;
  logger::LoggerPtr logger_;
  Mutex mu_;
  conf_mgmnt::proxy::DeviceManager config_ GUARDED_BY(mu_);
  std::shared_ptr<FlowQueue> model_flow_processing_queue_ GUARDED_BY(mu_);
  std::shared_ptr<concurrent::Task<std::shared_ptr<FlowQueue>>> model_flow_processing_task_
      GUARDED_BY(mu_);
  bool task_started_ GUARDED_BY(mu_) = false;
  Mutex device_mutex_;
  std::map<uint64_t, std::shared_ptr<IDevice>> device_map_ GUARDED_BY(device_mutex_);
  std::map<uint64_t, std::shared_ptr<IDevice>> bad_device_map_ GUARDED_BY(device_mutex_);
};

// The process-wide device manager "DeviceManager", made during static initialisation.
std::shared_ptr<DeviceManager> get_device_manager();

}  // namespace vlt::zeu::proxy::device_manager
