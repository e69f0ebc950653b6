/*
 * Keeps the process's one DeviceManager, which lists accelerator interfaces through its lister,
 * turns each into a device through its maker, brings it up and files it in a good or a bad map
 * guarded by device_mutex_. init stores the configuration under mu_, creates the flow queue and
 * its task, enumerates devices and records versions; run starts the task, which steps the flows
 * that submit_flow queues. exit reverses this in order: devices end their requests, the task
 * stops, queued flows are dropped, the maps are emptied and each device exits on its own thread.
 * Models and client mappings are kept in separate maps.
 */
#include "proxy/device_manager/device_manager.h"

#include <sstream>
#include <thread>
#include <utility>

#include "client_lib/protocol/wire_protocol.h"
#include <oxa/zq_status.h>

#include "common/utils/bounded_copy.h"
#include "oxadevice/oxa2_pcie_io.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/pcie_device_lister.h"
#include "proxy/model/i_model.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

// The versions of the components this service carries itself.
constexpr utils::PackedVersion kSysapiVersion{1, 1, 56, 0};
constexpr utils::PackedVersion kProxyVersion{1, 1, 0, 1};

// Status of a latency update for a model the manager does not hold.
constexpr int kModelEntryNotFound = 565;
// A device's endpoint bit in a client's bit mask is its id modulo this.
constexpr uint64_t kEndpointBits = 32;

// Prints the four fields with the given separator, so kSysapiVersion with "." gives 1.1.56.0. Each
// field goes through int so that a one-byte field prints as a number rather than a character.
std::string joined(const utils::PackedVersion& v, const char* separator) {
  std::ostringstream os;
  os << int{v.major} << separator << int{v.minor} << separator << int{v.patch} << separator
     << int{v.patch_minor};
  return os.str();
}

// The default maker: every device it builds is a Device.
std::shared_ptr<IDevice> make_pcie_device(const std::string& name, uint64_t id,
                                          std::shared_ptr<IOxaIO> io, bool exit_on_error) {
  return std::make_shared<Device>(name, id, std::move(io), exit_on_error);
}

// The loggers registered with the manager; nothing writes to them.
[[maybe_unused]] const bool g_loggers_made = [] {
  (void)logger::get_logger("MasterMap");
  (void)logger::get_logger("SoftIO");
  return true;
}();

}  // namespace

// An empty lister falls back to listing PCIe interfaces under this manager's name, and an empty
// maker falls back to make_pcie_device. Both device maps are ordered by id.
DeviceManager::DeviceManager(std::string name, IoLister lister, DeviceMaker maker)
    : name_(std::move(name)),
      logger_(logger::get_logger("DeviceManager")),
      lister_(lister ? std::move(lister)
                     : IoLister([caller = name_] { return list_oxa2_pcie_devices(caller); })),
      maker_(maker ? std::move(maker) : DeviceMaker(&make_pcie_device)),
      io_list_(std::make_shared<IoList>()),
      device_map_(concurrent::make_map<uint64_t, std::shared_ptr<IDevice>, std::map>("device_map")),
      bad_device_map_(
          concurrent::make_map<uint64_t, std::shared_ptr<IDevice>, std::map>("bad_device_map")),
      model_map_(concurrent::make_map<uint32_t, std::shared_ptr<model::IModel>>(
          "DeviceManagerModelMap")),
      master_map_(std::make_shared<model_map::MasterMap>()) {}

// Calls exit, so exit may run twice; the second run finds no flow queue to drain and empty device
// maps.
DeviceManager::~DeviceManager() { exit(); }

void DeviceManager::init(const conf_mgmnt::proxy::DeviceManager& config) {
  logger_->trace(name_ + ": init");
  std::vector<uint64_t> ids;
  std::filesystem::path firmware_path;
  {
    MutexLock lock(mu_);
    config_ = config;
    exit_on_interface_error_ = config.exit_on_interface_error;
    model_flow_processing_queue_ =
        concurrent::make_queue<std::shared_ptr<flows::IFlow>>("model_flow_processing_queue");
    // Non-positive poll counts and sleep times both become 0, so a poll count of -5 yields 0
    // polls.
    const auto polls = config.model_flow_poll_count > 0
                           ? static_cast<uint64_t>(config.model_flow_poll_count)
                           : uint64_t{0};
    const auto sleep = std::chrono::milliseconds(
        config.model_flow_idle_sleep_time > 0 ? config.model_flow_idle_sleep_time : 0);
    // The task gets the new queue at once but runs only after run starts it.
    model_flow_processing_task_.create(model_flow_processing_queue_, {polls, sleep});
    for (const auto& device : config.oxa2_devices) {
      ids.push_back(device.id);
    }
    firmware_path = config.dm_firmware_path;
  }
  (void)list_oxa2_devices(firmware_path);
  // Listing, enumeration and the version reads run outside mu_, and their failures are ignored:
  // init finishes even with no device, leaving the device maps empty.
  logger_->info(name_ + ": enumerating oxa2 devices ");
  (void)enumerate_oxa2_devices(ids);
  (void)read_firmware_version();
  (void)read_driver_version();
  record_versions();
}

void DeviceManager::record_versions() {
  // These fixed entries overwrite any earlier ones; the firmware and pci_driver entries come from
  // the reads init makes just before this call.
  current_versions_["sysapi"] = std::make_shared<utils::PackedVersion>(kSysapiVersion);
  current_versions_["proxy"] = std::make_shared<utils::PackedVersion>(kProxyVersion);
  for (const auto& [product, version] : current_versions_) {
    if (version) {
      logger_->info("product:", product, "   current version:", joined(*version, "."));
    }
  }
  // Loaded afresh, so that a second init does not list every version twice.
  supported_versions_.clear();
  utils::load_version_table(supported_versions_);
  logger_->debug("number of products with supported product versions:", supported_versions_.size());
  for (const auto& [product, versions] : supported_versions_) {
    logger_->info("product:", product);
    for (const auto& version : versions) {
      logger_->info("   supported version:", joined(version, " . "));
    }
  }
}

int DeviceManager::get_product_id(const std::string& product_name) {
  // The wire's product ids; the unknown id 0xFFFFFFFF reads as -1.
  return static_cast<int>(protocol::product_id(product_name));
}

void DeviceManager::run() {
  logger_->trace(name_ + ": run");
  // Starts the task that init created with its queue and poll settings.
  model_flow_processing_task_.start();
}

void DeviceManager::exit() {
  // The flow the task is stepping may wait for a device's work: every device stops sending to its
  // chip first, so that those waits end at once and the task stops within its next poll.
  std::vector<std::shared_ptr<IDevice>> ending;
  {
    MutexLock lock(device_mutex_);
    ending = device_map_->values();
    for (auto& device : bad_device_map_->values()) {
      ending.push_back(std::move(device));
    }
  }
  for (const auto& device : ending) {
    // Called outside device_mutex_ on copied pointers, so a device that is slow to end its
    // requests does not block map lookups.
    device->end_requests();
  }
  // Releases these references before the task stops; the devices are collected again below.
  ending.clear();
  if (model_flow_processing_task_.stop()) {
    logger_->debug(name_ + ": aborting the model_flow_processing_task");
  }
  // Flows still queued are never stepped now (a later init makes a new queue), and each holds
  // this manager: kept, they would keep it alive for ever. Flows handed in from now on (a gone
  // client's unload, its clean-up running during the stop) are refused for the same reason.
  std::shared_ptr<FlowQueue> queue;
  {
    MutexLock lock(mu_);
    queue = std::move(model_flow_processing_queue_);
  }
  if (queue) {
    (void)queue->drain();
  }
  // The devices' tasks end here, before anything the process tears down after the stop (the
  // driver host, the chips) could still be reached from them. An ended device serves nothing: the
  // maps forget it, so a later init starts from the devices it brings up.
  std::vector<std::shared_ptr<IDevice>> devices;
  {
    MutexLock lock(device_mutex_);
    devices = device_map_->values();
    for (auto& device : bad_device_map_->values()) {
      devices.push_back(std::move(device));
    }
    const auto forget = [](auto& items) { items.clear(); };
    device_map_->counted_with_lock(true, forget);
    bad_device_map_->counted_with_lock(true, forget);
  }
  // Each device ends once its tasks notice the stop, up to one poll of their queues later; ended
  // side by side, the stop takes one device's time whatever the number of chips.
  std::vector<std::thread> enders;
  enders.reserve(devices.size());
  for (const auto& device : devices) {
    // Each thread captures its own shared_ptr, which keeps the device alive until its exit returns
    // even though the maps have dropped it.
    enders.emplace_back([device] { (void)device->exit(); });
  }
  for (auto& ender : enders) {
    // Every thread is joined before exit returns, so no device's exit outlives this call.
    ender.join();
  }
}

bool DeviceManager::submit_flow(std::shared_ptr<flows::IFlow> flow) {
  logger_->trace(name_ + ": submit_flow");
  // A null flow is refused with false, and so is any flow offered before init or after exit.
  if (!flow) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": flow instance doesn't exist");
    return false;
  }
  bool queued = false;
  {
    // Pushed under the lock: exit's drain then sees every flow queued before it took the queue.
    MutexLock lock(mu_);
    if (model_flow_processing_queue_) {
      model_flow_processing_queue_->push(std::move(flow));
      queued = true;
    }
  }
  if (!queued) {
    logger_->debug(name_ + ": not running (before init or after exit): the flow is refused");
    return false;
  }
  logger_->debug(name_ + ": submitting the flow to dm model flow processing queue");
  return true;
}

// ---- Devices ----

bool DeviceManager::list_oxa2_devices(const std::filesystem::path& /*firmware_path*/) {
  logger_->trace("list_oxa2_devices");
  auto io_list = std::make_shared<IoList>();
  // No USB accelerator is supported: none is ever listed.
  logger_->warning("usb support is disabled in this build");
  const uint32_t usb_count = 0;
  bool exit_on_error = false;
  {
    MutexLock lock(mu_);
    exit_on_error = exit_on_interface_error_;
  }
  // The lister runs outside mu_; only the exit flag read above and the results stored below take
  // the lock.
  IoList pcie = lister_();
  const auto pci_count = static_cast<uint32_t>(pcie.size());
  logger_->debug(name_ + ": detected", pci_count, "pci devices");
  for (auto& io : pcie) {
    // Only PCIe interfaces of this type receive the exit-on-error flag; any other interface is
    // kept unchanged.
    if (auto* pcie_io = dynamic_cast<oxadevice::oxa2device::Oxa2PcieIO*>(io.get()); pcie_io != nullptr) {
      pcie_io->set_exit_on_interface_error(exit_on_error);
    }
    io_list->push_back(std::move(io));
  }
  {
    MutexLock lock(mu_);
    // The list is replaced whole, even by an empty one, so enumeration always indexes the latest
    // listing.
    io_list_ = std::move(io_list);
    usb_count_ = usb_count;
    pci_count_ = pci_count;
  }
  if (usb_count == 0 && pci_count == 0) {
    logger_->error(name_ + ": no device enumerated");
    return false;
  }
  return true;
}

std::shared_ptr<IDevice> DeviceManager::make_device(uint64_t id, std::shared_ptr<IOxaIO> io) {
  bool exit_on_error = false;
  {
    MutexLock lock(mu_);
    exit_on_error = exit_on_interface_error_;
  }
  // Names the device after its id, for example Device_3 for id 3, and passes the exit flag read
  // under mu_.
  return maker_("Device_" + std::to_string(id), id, std::move(io), exit_on_error);
}

int DeviceManager::enumerate_oxa2_devices(const std::vector<uint64_t>& ids) {
  logger_->trace(name_ + ": enumerate_oxa2_devices");
  std::shared_ptr<IoList> io_list;
  {
    MutexLock lock(mu_);
    io_list = io_list_;
  }
  // With no configured ids, every listed interface is brought up; otherwise each id is a position
  // in the listed interfaces.
  if (ids.empty()) {
    return enumerate_all_devices(io_list);
  }
  const std::size_t count = io_list ? io_list->size() : 0;
  for (const uint64_t id : ids) {
    // An id beyond the listing fails the whole call: with two interfaces listed, ids 0 and 1 are
    // valid and id 2 returns ZQ_ENDPOINT_INVALID_PARAMS.
    if (id >= count) {
      logger_->error(name_ + ": invalid device id passed: {#d}", id);
      return ZQ_ENDPOINT_INVALID_PARAMS;
    }
    auto io = (*io_list)[id];
    if (!io) {
      logger_->error(name_ + ": device is not active for given index");
      continue;
    }
    auto device = make_device(id, std::move(io));
    if (const int status = device->init(); status != 0) {
      logger_->error(name_ + ": device init failed ");
      return status;
    }
    if (const int status = device->run(); status != 0) {
      logger_->error(name_ + ": device run failed ");
      return status;
    }
    logger_->info(name_ + ": device created device_id=", id);
    MutexLock lock(device_mutex_);
    device_map_->set(id, std::move(device));
    return 0;
  }
  logger_->info(name_ + ": enumerated devices:", 0);
  return 1;
}

// Brings up every non-null interface and returns the status of the last one tried, so earlier
// failures are only logged. An empty or missing list returns ZQ_ENDPOINT_NOT_AVAILABLE.
int DeviceManager::enumerate_all_devices(std::shared_ptr<IoList> io_list) {
  logger_->trace(name_ + ": enumerate_all_devices");
  if (!io_list || io_list->empty()) {
    logger_->error(name_ + ": required endpoints not available");
    return ZQ_ENDPOINT_NOT_AVAILABLE;
  }
  uint64_t id = 0;
  int status = 0;
  for (const auto& io : *io_list) {
    if (!io) {
      logger_->error(name_ + ": device is not active for given index");
      continue;
    }
    // A device that fails leaves its id to the next one, so the ids in service have no gaps.
    status = enumerate_device(make_device(id, io));
    if (status == 0) {
      ++id;
    }
  }
  return status;
}

int DeviceManager::enumerate_soft_devices(const std::vector<uint64_t>& /*ids*/) {
  logger_->trace(name_ + ": enumerate_soft_devices");
  return 1;  // there are no software devices
}

// Brings the device up and files it in the good map under get_id. A failing init or run returns
// its status, and the device is not kept.
int DeviceManager::enumerate_device(std::shared_ptr<IDevice> device) {
  logger_->trace(name_ + ": enumerate_device");
  if (!device) {
    logger_->error(name_ + ": provided device is an empty instance");
    return 1;
  }
  if (const int status = device->init(); status != 0) {
    logger_->error(name_ + ": device init failed");
    return status;
  }
  if (const int status = device->run(); status != 0) {
    logger_->error(name_ + ": device run failed");
    return status;
  }
  const uint64_t id = device->get_id();
  logger_->info("device created device_id ", id);
  MutexLock lock(device_mutex_);
  device_map_->set(id, std::move(device));
  return 0;
}

int DeviceManager::update_device_state_as_bad(std::shared_ptr<IDevice> device) {
  logger_->trace(name_ + ": update_device_state_as_bad");
  return move_device(std::move(device), *device_map_, *bad_device_map_, ENDPOINT_STATE_BAD,
                     ": device doesn't exist in the good device list",
                     ": setting device state is failed");
}

int DeviceManager::update_device_state_as_good(std::shared_ptr<IDevice> device) {
  logger_->trace(name_ + ": update_device_state_as_good");
  return move_device(std::move(device), *bad_device_map_, *device_map_, ENDPOINT_STATE_WORKING,
                     ": device doesn't exist in the bad device list",
                     ": setting device state failed");
}

// Holds device_mutex_ throughout, so lookups never see a device halfway through a successful move.
// The device is found by get_key; if it is not in the source map, nothing changes and 1 is
// returned.
int DeviceManager::move_device(std::shared_ptr<IDevice> device, DeviceMap& from, DeviceMap& to,
                               ENDPOINT_STATE state, const char* not_found,
                               const char* state_failed) {
  MutexLock lock(device_mutex_);
  if (!device) {
    logger_->error(name_ + ": provided device is an empty instance");
    return 1;
  }
  const uint64_t id = device->get_key();
  if (!from.take(id)) {
    logger_->error(name_ + not_found);
    return 1;
  }
  if (const int status = device->set_device_state(state); status != 0) {
    logger_->error(name_ + state_failed);
    return status;  // the device is now in neither map
  }
  to.set(id, std::move(device));
  return 0;
}

void DeviceManager::repair_device() { logger_->debug(name_ + ": repair_device not implemented"); }

// Returns nullopt rather than an empty list when no device is in service.
std::optional<DeviceList> DeviceManager::get_list_of_good_devices() {
  logger_->trace(name_ + ": get_list_of_good_devices");
  MutexLock lock(device_mutex_);
  auto devices = device_map_->values();
  if (devices.empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": good devices doesn't exist");
    return std::nullopt;
  }
  return devices;
}

// Searches the good map, then the bad one, so devices in either state are found; the result is
// nullopt only when neither map holds the id.
std::optional<std::shared_ptr<IDevice>> DeviceManager::get_device_by_id(uint64_t id) {
  logger_->trace(name_ + ": get_device_by_id=", id);
  MutexLock lock(device_mutex_);
  if (auto device = device_map_->get(id)) {
    return device;
  }
  if (auto device = bad_device_map_->get(id)) {
    return device;
  }
  OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": device doesnt exist");
  return std::nullopt;
}

// Good devices come first, then bad ones. The result is nullopt only when both maps are empty,
// though an empty good map alone is still logged as an error.
std::optional<DeviceList> DeviceManager::get_list_of_devices() {
  logger_->trace(name_ + ": get_list_of_devices");
  MutexLock lock(device_mutex_);
  auto devices = device_map_->values();
  const auto bad = bad_device_map_->values();
  if (devices.empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": good devices doesn't exist");
  }
  if (bad.empty()) {
    logger_->debug(name_ + ": bad devices doesn't exist");
  }
  if (devices.empty() && bad.empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": endpoints are not available");
    return std::nullopt;
  }
  devices.insert(devices.end(), bad.begin(), bad.end());
  return devices;
}

std::optional<DeviceList> DeviceManager::devices_by_epid_bitmask(uint64_t mask) {
  logger_->trace(name_ + ": devices_by_epid_bitmask");
  const auto good = get_list_of_good_devices();
  if (!good) {
    OXA_LOG_REPEATED(*logger_, logger::kError,
                     name_ + ": couldn't fetch list of good devices from device_manager");
    return std::nullopt;
  }
  DeviceList devices;
  for (const auto& device : *good) {
    // Bit key % 32 of the mask selects a device: device 33 uses bit 1, so a mask of 0b10 selects
    // devices 1 and 33 alike. Only good devices are considered.
    if ((mask >> (device->get_key() % kEndpointBits) & 1) != 0) {
      devices.push_back(device);
    }
  }
  // A mask that selects no good device gives nullopt, not an empty list.
  if (devices.empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": invalid epid bit mask received");
    return std::nullopt;
  }
  logger_->debug(name_ + ": received a valid epid bitmask");
  return devices;
}

// ---- Clients and models ----

bool DeviceManager::insert_client_model_device_map(
    const std::shared_ptr<client_manager::IConnectedClient>& client,
    const std::shared_ptr<model_map::ClientModelDeviceMap>& map) {
  logger_->trace(name_ + ": insert_client_model_device_map");
  // Both the client and the map must be non-null; otherwise nothing is inserted, and the log names
  // which one was missing.
  if (client && map) {
    master_map_->insert(client, map);
    return true;
  }
  if (client) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": model device map is empty");
  } else if (map) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": client is empty");
  } else {
    OXA_LOG_REPEATED(*logger_, logger::kError,
                     name_ + ": both client and model device map are empty");
  }
  return false;
}

void DeviceManager::erase_from_master_map(
    const std::shared_ptr<client_manager::IConnectedClient>& client) {
  master_map_->erase(client);
}

std::optional<std::shared_ptr<model::IModel>> DeviceManager::get_model_by_id(uint32_t model_id) {
  if (logger_->level() <= logger::kTrace) {  // the name's copy only for a line that is on
    logger_->trace(name_ + ": get_model_by_id=", model_id);
  }
  MutexLock lock(model_map_mutex_);
  auto model = model_map_->get(model_id);
  if (!model) {
    logger_->debug(name_ + ": model_id entry not found with device_manager");
  }
  return model;
}

std::optional<double> DeviceManager::get_model_latency(ENDPOINT_STATE state, uint32_t model_id) {
  if (logger_->level() <= logger::kTrace) {  // the name's copy only for a line that is on
    logger_->trace(name_ + ": get_model_latency");
  }
  const auto model = get_model_by_id(model_id);
  // Covers both a missing entry for the id and an entry that holds a null model.
  if (!model || !*model) {
    return std::nullopt;
  }
  // get_latency also reports whether a latency was ever recorded for this state; without one there
  // is no value to return.
  const auto [latency, found] = (*model)->get_latency(state);
  if (!found) {
    logger_->debug(name_ + ": no inference has been run yet for this model_id:", model_id);
    return std::nullopt;
  }
  return latency;
}

// Returns 0 on success, kModelEntryNotFound when the id is not held, and 1 when the model refuses
// the update.
int DeviceManager::update_model_latency(uint32_t model_id, ENDPOINT_STATE state, double latency) {
  if (logger_->level() <= logger::kTrace) {  // the name's copy only for a line that is on
    logger_->trace(name_ + ": update_model_latency");
  }
  const auto model = get_model_by_id(model_id);
  if (!model || !*model) {
    return kModelEntryNotFound;
  }
  if ((*model)->update_latency(state, latency) != 0) {
    logger_->debug("couldn't update latency map for model_id: ", model_id);
    return 1;
  }
  return 0;
}

bool DeviceManager::insert_into_model_map(uint32_t model_id, std::shared_ptr<model::IModel> model) {
  logger_->trace(name_ + ": insert_into_model_map=", model_id);
  MutexLock lock(model_map_mutex_);
  // The duplicate check comes first, so a taken id is reported even when the new model is null; an
  // existing entry is never replaced.
  if (model_map_->contains(model_id)) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, name_ + ": model exist");
    return false;
  }
  if (!model) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": model obj is empty");
    return false;
  }
  model_map_->set(model_id, std::move(model));
  return true;
}

bool DeviceManager::remove_from_model_map(uint32_t model_id) {
  logger_->trace(name_ + ": remove_from_model_map=", model_id);
  MutexLock lock(model_map_mutex_);
  if (!model_map_->take(model_id)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_ + ": model doesnt exist");
    return false;
  }
  return true;
}

// ---- Versions ----

std::shared_ptr<IOxaIO> DeviceManager::version_source() {
  // A device in service: an interface without one may never have been opened, and its reads
  // answer zeros.
  MutexLock lock(device_mutex_);
  // The map is ordered by id, so the interface comes from the lowest-id good device; with no good
  // device, the result is nullptr.
  return device_map_->with_lock([](const auto& devices) -> std::shared_ptr<IOxaIO> {
    return devices.empty() || !devices.begin()->second ? nullptr
                                                       : devices.begin()->second->get_oxa_io();
  });
}

// Records the version under the key firmware. With no good device it returns
// ZQ_ENDPOINT_NOT_AVAILABLE and records nothing.
int DeviceManager::read_firmware_version() {
  logger_->trace(name_ + ": read_firmware_version");
  const auto io = version_source();
  uint32_t value = 0;
  const int status =
      io ? io->reg_read(kFirmwareVersionRegister, value, nullptr) : ZQ_ENDPOINT_NOT_AVAILABLE;
  if (status != 0) {
    logger_->error(name_ + ": fetching device flash version failed ");
    return status;
  }
  // The register's bytes, lowest first: patch, minor and the two bytes of the major number.
  auto version = std::make_shared<utils::PackedVersion>();
  if (const int copied = utils::vlt_memcpy(version.get(), sizeof(*version), &value, sizeof(value),
                                           sizeof(value));
      copied != 0) {
    logger_->error("vlt_memcpy failed");
    return copied;
  }
  current_versions_["firmware"] = std::move(version);
  return 0;
}

int DeviceManager::read_driver_version() {
  logger_->trace(name_ + ": read_driver_version");
  const auto io = version_source();
  // Unlike the firmware read, a missing device is not an error here: nothing is recorded and 0 is
  // returned.
  if (!io) {
    return 0;
  }
  // The entry is written only when the interface reports a driver version; its four fields map in
  // order onto the packed version.
  if (const auto driver = io->record_driver_version()) {
    current_versions_["pci_driver"] = std::make_shared<utils::PackedVersion>(
        utils::PackedVersion{driver->major, driver->minor, driver->build, driver->revision});
  }
  return 0;
}

std::shared_ptr<DeviceManager> get_device_manager() {
  // A function-local static, built once on the first call and shared by every caller for the life
  // of the process.
  static const std::shared_ptr<DeviceManager> manager =
      std::make_shared<DeviceManager>("DeviceManager");
  return manager;
}

namespace {
// Made during static initialisation, before the application runs.
[[maybe_unused]] const bool g_device_manager_made = (get_device_manager(), true);
}  // namespace

}  // namespace vlt::zeu::proxy::device_manager
