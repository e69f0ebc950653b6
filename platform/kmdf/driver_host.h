// The driver host: a small PnP manager and I/O manager for the framework driver. At the first
// start it runs the driver entry once and adds one device per simulated function (device add,
// prepare hardware, D0 entry, self-managed I/O); started devices publish their interfaces.
// Requests for a device run one at a time under its lock, as a sequential queue with device-scope
// synchronisation would. BAR mappings are reserved address ranges that resolve to the function's
// BAR accessors. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/concurrent/buffer_pool.h"
#include "platform/kmdf/wdf.h"
#include "platform/power/power_notification.h"

namespace vlt::zeu::platform::oxa2sim {
class Chip;
class PciFunction;
}  // namespace vlt::zeu::platform::oxa2sim

namespace vlt::zeu::platform::kmdf {

// The host's page: mapped regions and common buffers are whole pages of it.
inline constexpr size_t kHostPage = 4096;

// One device of the host: a simulated function and the framework device added for it.
class DeviceSlot {
 public:
  DeviceSlot(int index, std::shared_ptr<oxa2sim::Chip> chip);
  ~DeviceSlot();

  [[nodiscard]] int index() const { return index_; }
  oxa2sim::PciFunction& function();
  oxa2sim::Chip& chip() { return *chip_; }

 private:
  friend class DriverHost;
  friend NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT*, PWDF_OBJECT_ATTRIBUTES, WDFDEVICE*);
  friend NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE, const GUID*, PCUNICODE_STRING);

  const int index_;
  const std::shared_ptr<oxa2sim::Chip> chip_;
  // Device-scope synchronisation: held around every request callback and every PnP/power
  // transition after the device started.
  Mutex io_mu_;
  bool started_ GUARDED_BY(io_mu_) = false;
  bool removed_ GUARDED_BY(io_mu_) = false;
  // Out of D0 for the host's sleep.
  bool asleep_ GUARDED_BY(io_mu_) = false;
  NTSTATUS start_status_ = STATUS_PENDING;
  std::unique_ptr<DeviceRec> device_;
  ResourceListRec raw_;
  ResourceListRec translated_;
  std::vector<std::pair<GUID, std::string>> interfaces_;
};

struct IoResult {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

struct InterfaceRecord {
  std::string path;
  int device_index = 0;
};

// Changes the translated resources handed to prepare hardware (tests: other lengths, a port,
// an unreadable entry as nullopt).
using ResourceFilter = std::function<void(
    int device_index, std::vector<std::optional<CM_PARTIAL_RESOURCE_DESCRIPTOR>>&)>;

class DriverHost {
 public:
  static DriverHost& instance();
  DriverHost() = default;
  // Stops following the system's power transitions.
  ~DriverHost();
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  // First call: the driver entry, then every simulated function's device; from then on the host
  // follows the system's power transitions (platform/power), taking its devices out of D0 before
  // the host sleeps and back after it woke. Later calls answer the driver entry's status without
  // doing anything. `driver_name` names the driver object.
  NTSTATUS start(DRIVER_INITIALIZE* entry, const std::string& driver_name);
  // Stops and removes every device (D0 exit, release hardware, deletion), runs the driver's
  // cleanup and forgets the driver; open devices answer STATUS_DEVICE_REMOVED from then on.
  // The next start() begins again with the chips the simulation then has.
  void stop();
  [[nodiscard]] bool started() const;

  // Interfaces of `interface_class` on started devices, in device order.
  [[nodiscard]] std::vector<InterfaceRecord> interfaces(const GUID& interface_class) const;
  // The device behind an interface path, or null.
  [[nodiscard]] std::shared_ptr<DeviceSlot> open(const std::string& path) const;

  // One request through the device's queues; waits until the driver completes it. Transfer
  // types follow the code's low two bits: buffered (one system buffer, `information` bytes
  // copied back), in/out-direct (input copied, output the caller's own memory), neither (no
  // buffer the driver can retrieve).
  IoResult device_io_control(DeviceSlot& slot, ULONG code, const void* input, size_t input_length,
                             void* output, size_t output_length);
  IoResult read(DeviceSlot& slot, void* buffer, size_t length);
  IoResult write(DeviceSlot& slot, const void* buffer, size_t length);

  // The two halves of a host sleep, which the system's power transition runs: every started
  // device sees a system set-power IRP (sleep) and D0 exit to D3; then, after the wake-up, a
  // set-power IRP (working) and D0 entry. enter_working answers the first failing D0 entry's
  // status. Each half acts only on the devices the other left.
  void leave_working();
  NTSTATUS enter_working();
  // leave_working, `while_asleep`, enter_working (driver tests).
  NTSTATUS host_sleep(const std::function<void()>& while_asleep);

  // ---- Inspection (tests) ----
  // Start status of each device: success, the failing callback's status, or STATUS_PENDING.
  [[nodiscard]] std::vector<NTSTATUS> start_statuses() const;
  // The framework device of device `index` (null when it did not start); read it only while no
  // request runs.
  [[nodiscard]] WDFDEVICE device(int index) const;
  [[nodiscard]] bool tracing() const;
  struct MappingCounts {
    int protected_maps = 0;
    int plain_maps = 0;
    int unmaps = 0;
    int live = 0;
  };
  [[nodiscard]] MappingCounts mapping_counts() const;
  // Verifier breaks the framework took (WdfVerifierDbgBreakPoint).
  [[nodiscard]] int verifier_breaks() const { return verifier_breaks_.load(); }
  void note_verifier_break() { ++verifier_breaks_; }

  // ---- Options, for the next start ----
  void set_resource_filter(ResourceFilter filter);
  void set_system_routine_available(const std::string& name, bool available);

  // ---- For the framework and kernel routines ----
  [[nodiscard]] DriverRec* driver() const;
  NTSTATUS register_driver(std::unique_ptr<DriverRec> driver);
  [[nodiscard]] bool system_routine_available(const std::string& name) const;
  void set_tracing(bool on);
  PVOID map_io_space(PHYSICAL_ADDRESS physical, SIZE_T bytes, bool protected_routine);
  void unmap_io_space(PVOID base);
  struct Resolved {
    oxa2sim::PciFunction* function = nullptr;
    int bar = 0;
    uint64_t offset = 0;
  };
  // Where a register access of `width` bytes at a mapped address goes; nullopt when the address
  // is not inside one mapping.
  [[nodiscard]] std::optional<Resolved> resolve(const volatile void* address, size_t width) const;

 private:
  struct Region {
    size_t reserved = 0;
    size_t bytes = 0;
    oxa2sim::PciFunction* function = nullptr;
    int bar = 0;
    uint64_t offset = 0;
  };

  void start_device(DeviceSlot& slot) REQUIRES(pnp_mu_);
  void follow_system_power();
  void stop_following_system_power();
  void remove_device(DeviceSlot& slot, bool started) REQUIRES(pnp_mu_, slot.io_mu_);
  class InputCopy;
  IoResult submit(DeviceSlot& slot, RequestRec& request);
  static void preprocess_power(DeviceRec& device, POWER_STATE_TYPE type, ULONG state);

  // Start, stop and host sleep, one at a time; taken before mu_.
  mutable Mutex pnp_mu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  NTSTATUS entry_status_ GUARDED_BY(mu_) = STATUS_SUCCESS;
  std::vector<std::shared_ptr<DeviceSlot>> slots_ GUARDED_BY(mu_);
  std::unique_ptr<DriverRec> driver_ GUARDED_BY(mu_);
  bool tracing_ GUARDED_BY(mu_) = false;
  ResourceFilter resource_filter_ GUARDED_BY(mu_);
  std::set<std::string> missing_routines_ GUARDED_BY(mu_);
  // The registration with the system's power transitions; 0 while not following them.
  power::HPOWERNOTIFY power_transition_ GUARDED_BY(mu_) = 0;
  std::wstring driver_name_;
  std::wstring registry_path_;
  DRIVER_OBJECT driver_object_{};
  UNICODE_STRING registry_path_string_{};

  // Inputs from this size on (DMA writes) are copied into kept buffers, one per request in
  // flight; smaller ones (register commands) into their own.
  static constexpr size_t kKeptInputBytes = 64 * 1024;
  concurrent::BufferPool input_copies_{4, kKeptInputBytes, 16 * 1024 * 1024};

  // Mappings; read on every register access, so readers share it.
  mutable std::shared_mutex map_mu_;
  std::map<uintptr_t, Region> regions_;  // guarded by map_mu_
  MappingCounts counts_;                 // guarded by map_mu_
  // Changes of regions_, counted under map_mu_: a thread's last resolved region stays valid
  // while the count is the same, and its next access in it takes no lock.
  std::atomic<uint64_t> map_changes_{0};
  // This host among all the process made: tests make several, a new one perhaps where an earlier
  // one lay, and a thread's last region must not be taken for one of the new host's.
  static inline std::atomic<uint64_t> hosts_made_{0};
  const uint64_t serial_ = hosts_made_.fetch_add(1) + 1;
  std::atomic<int> verifier_breaks_{0};
};

}  // namespace vlt::zeu::platform::kmdf
