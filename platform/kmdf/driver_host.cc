/*
 * Runs a driver inside the process against simulated chips: start calls the driver's entry and
 * takes each chip's slot through device add and the PnP and power callbacks, and stop undoes this
 * in reverse. Reads, writes and device-control calls become request records that submit delivers
 * to the device's queues and then waits on. System sleep maps to D0 exit and entry of started
 * devices. Register mappings are inaccessible address ranges that resolve turns back into a chip
 * function, bar and offset, with a per-thread cache. Where both are held, pnp_mu_ is taken before
 * mu_ or a slot's io_mu_; map_mu_ guards the regions alone.
 */
#include "platform/kmdf/driver_host.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/registry.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// Widens byte by byte, each char becoming one wide character without any decoding.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Completes every request parked in any of the device's queues with STATUS_CANCELLED, so none
// stays queued on a device being removed.
void cancel_pending(DeviceRec& device) {
  for (auto& q : device.queues) {
    for (RequestRec* r : q->pending) {
      WdfRequestComplete(r, STATUS_CANCELLED);
    }
    q->pending.clear();
  }
}

}  // namespace

DeviceSlot::DeviceSlot(int index, std::shared_ptr<oxa2sim::Chip> chip)
    : index_(index), chip_(std::move(chip)) {}

DeviceSlot::~DeviceSlot() = default;

oxa2sim::PciFunction& DeviceSlot::function() { return chip_->pci(); }

DriverHost& DriverHost::instance() {
  // Never destroyed: driver callbacks may reach the host until the very end of the process.
  static DriverHost* host = new DriverHost;
  return *host;
}

// A second call while started returns the stored entry status and does nothing else. pnp_mu_ is
// held for the whole start, so interfaces, open and power transitions wait until every device has
// been tried.
NTSTATUS DriverHost::start(DRIVER_INITIALIZE* entry, const std::string& driver_name) {
  MutexLock pnp(pnp_mu_);
  {
    MutexLock lock(mu_);
    if (started_) {
      return entry_status_;
    }
  }
  // Kept in members so the text given to RtlInitUnicodeString stays alive after start returns.
  driver_name_ = L"\\Driver\\" + widen(driver_name);
  registry_path_ =
      L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + widen(driver_name);
  RtlInitUnicodeString(&driver_object_.DriverName, driver_name_.c_str());
  RtlInitUnicodeString(&registry_path_string_, registry_path_.c_str());
  std::vector<std::shared_ptr<DeviceSlot>> slots;
  for (auto& chip : oxa2sim::Registry::instance().chips()) {
    slots.push_back(std::make_shared<DeviceSlot>(chip->index(), chip));
  }
  {
    // Slots are published and started_ set before the entry runs, so host calls made during the
    // entry already see the chips.
    MutexLock lock(mu_);
    slots_ = slots;
    started_ = true;
  }
  const NTSTATUS status =
      entry == nullptr ? STATUS_INVALID_PARAMETER : entry(&driver_object_, &registry_path_string_);
  {
    MutexLock lock(mu_);
    entry_status_ = status;
  }
  // Devices start only if the entry succeeded and registered a driver; the power handler is
  // registered either way.
  if (NT_SUCCESS(status) && driver() != nullptr) {
    for (auto& slot : slots) {
      start_device(*slot);
    }
  }
  follow_system_power();
  return status;
}

// Runs device add, builds the resource lists, then prepare-hardware, D0 entry from D3Final, the
// post-interrupts D0 entry and self-managed I/O init, each only if all earlier steps succeeded;
// the first failure, or success, lands in start_status_.
void DriverHost::start_device(DeviceSlot& slot) {
  DriverRec* drv = driver();
  DeviceInitRec init;
  init.slot = &slot;
  NTSTATUS status = drv->config.EvtDriverDeviceAdd(drv, &init);
  if (NT_SUCCESS(status) && !slot.device_) {
    status = STATUS_INVALID_DEVICE_STATE;  // the driver reported success but made no device
  }
  if (!NT_SUCCESS(status)) {
    slot.device_.reset();
    slot.interfaces_.clear();
    slot.start_status_ = status;
    return;
  }

  std::vector<std::optional<CM_PARTIAL_RESOURCE_DESCRIPTOR>> resources;
  // One memory descriptor per function resource with its bus address and length; raw and
  // translated lists get the same entries.
  for (const auto& r : slot.function().resources()) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.ShareDisposition = 1;  // device exclusive
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(r.bus_address);
    d.u.Memory.Length = r.length;
    resources.emplace_back(d);
  }
  ResourceFilter filter;
  {
    // Copied under mu_ and called after releasing it, so the filter may call host methods that
    // take mu_; entries are optional, so it can empty one as well as change it.
    MutexLock lock(mu_);
    filter = resource_filter_;
  }
  if (filter) {
    filter(slot.index(), resources);
  }
  slot.raw_.entries = resources;
  slot.translated_.entries = resources;

  DeviceRec* dev = slot.device_.get();
  const WDF_PNPPOWER_EVENT_CALLBACKS pnp = dev->init.pnp;
  if (pnp.EvtDevicePrepareHardware != nullptr) {
    status = pnp.EvtDevicePrepareHardware(dev, &slot.raw_, &slot.translated_);
  }
  // True once D0 entry succeeded or the driver has none; it decides whether the undo path must
  // leave D0.
  bool in_d0 = false;
  if (NT_SUCCESS(status) && pnp.EvtDeviceD0Entry != nullptr) {
    status = pnp.EvtDeviceD0Entry(dev, WdfPowerDeviceD3Final);
  }
  if (NT_SUCCESS(status)) {
    in_d0 = true;
    if (pnp.EvtDeviceD0EntryPostInterruptsEnabled != nullptr) {
      status = pnp.EvtDeviceD0EntryPostInterruptsEnabled(dev, WdfPowerDeviceD3Final);
    }
  }
  if (NT_SUCCESS(status) && pnp.EvtDeviceSelfManagedIoInit != nullptr) {
    status = pnp.EvtDeviceSelfManagedIoInit(dev);
  }
  slot.start_status_ = status;
  // Set under io_mu_ because submit, interfaces and open read it under that lock; only from here
  // can requests reach the device.
  if (NT_SUCCESS(status)) {
    MutexLock io(slot.io_mu_);
    slot.started_ = true;
    return;
  }
  // Undo in reverse order; the device does not start.
  if (in_d0) {
    if (pnp.EvtDeviceD0ExitPreInterruptsDisabled != nullptr) {
      (void)pnp.EvtDeviceD0ExitPreInterruptsDisabled(dev, WdfPowerDeviceD3Final);
    }
    if (pnp.EvtDeviceD0Exit != nullptr) {
      (void)pnp.EvtDeviceD0Exit(dev, WdfPowerDeviceD3Final);
    }
  }
  if (pnp.EvtDeviceReleaseHardware != nullptr) {
    (void)pnp.EvtDeviceReleaseHardware(dev, &slot.translated_);
  }
  slot.device_.reset();
  slot.interfaces_.clear();
}

// Cancels parked requests first, then for a started device runs flush, D0 exit, cleanup and
// release-hardware in that order; a device that never started is only destroyed.
void DriverHost::remove_device(DeviceSlot& slot, bool started) {
  DeviceRec* dev = slot.device_.get();
  if (dev == nullptr) {
    return;
  }
  cancel_pending(*dev);
  const WDF_PNPPOWER_EVENT_CALLBACKS pnp = dev->init.pnp;
  if (started) {
    if (pnp.EvtDeviceSelfManagedIoFlush != nullptr) {
      pnp.EvtDeviceSelfManagedIoFlush(dev);
    }
    // A device the host's sleep took out of D0 is out already.
    if (pnp.EvtDeviceD0ExitPreInterruptsDisabled != nullptr && !slot.asleep_) {
      (void)pnp.EvtDeviceD0ExitPreInterruptsDisabled(dev, WdfPowerDeviceD3Final);
    }
    if (pnp.EvtDeviceD0Exit != nullptr && !slot.asleep_) {
      (void)pnp.EvtDeviceD0Exit(dev, WdfPowerDeviceD3Final);
    }
    if (pnp.EvtDeviceSelfManagedIoCleanup != nullptr) {
      pnp.EvtDeviceSelfManagedIoCleanup(dev);
    }
    if (pnp.EvtDeviceReleaseHardware != nullptr) {
      (void)pnp.EvtDeviceReleaseHardware(dev, &slot.translated_);
    }
  }
  slot.device_.reset();
}

DriverHost::~DriverHost() { stop_following_system_power(); }

// Removes slots in reverse order while holding each io_mu_, so no submit is delivering to that
// slot meanwhile, and removed_ makes later submits answer STATUS_DEVICE_REMOVED. Afterwards every
// mapping is unmapped and the state reset so start can run again.
void DriverHost::stop() {
  // Before the PnP lock, which a transition that is running waits for.
  stop_following_system_power();
  MutexLock pnp(pnp_mu_);
  std::vector<std::shared_ptr<DeviceSlot>> slots;
  {
    MutexLock lock(mu_);
    slots = slots_;
  }
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    DeviceSlot& slot = **it;
    MutexLock io(slot.io_mu_);
    const bool was_started = slot.started_;
    slot.started_ = false;
    slot.removed_ = true;
    remove_device(slot, was_started);
  }
  std::unique_ptr<DriverRec> drv;
  {
    MutexLock lock(mu_);
    // Moved out under mu_ and destroyed after releasing it, so its cleanup can call host methods
    // that take mu_.
    drv = std::move(driver_);
  }
  drv.reset();  // runs the driver's cleanup callback
  {
    std::unique_lock map(map_mu_);
    for (const auto& [base, region] : regions_) {
      munmap(reinterpret_cast<void*>(base), region.reserved);
    }
    regions_.clear();
    // Bumping the change count makes every thread's cached region stale, since those addresses are
    // gone.
    map_changes_.fetch_add(1, std::memory_order_release);
    counts_ = MappingCounts{};
  }
  MutexLock lock(mu_);
  slots_.clear();
  started_ = false;
  entry_status_ = STATUS_SUCCESS;
}

bool DriverHost::started() const {
  MutexLock lock(mu_);
  return started_;
}

// Paths of started slots with a matching class, in slot order; pnp_mu_ keeps start and stop, which
// change interfaces_, from running while the copied slot list is walked.
std::vector<InterfaceRecord> DriverHost::interfaces(const GUID& interface_class) const {
  MutexLock pnp(pnp_mu_);
  std::vector<std::shared_ptr<DeviceSlot>> slots;
  {
    MutexLock lock(mu_);
    slots = slots_;
  }
  std::vector<InterfaceRecord> found;
  for (const auto& slot : slots) {
    {
      MutexLock io(slot->io_mu_);
      if (!slot->started_) {
        continue;
      }
    }
    for (const auto& [guid, path] : slot->interfaces_) {
      if (guid == interface_class) {
        found.push_back({path, slot->index()});
      }
    }
  }
  return found;
}

// Returns the first started slot with an interface path equal to path ignoring ASCII case, so DEV0
// matches dev0; the shared pointer keeps the slot alive after stop drops it from slots_.
std::shared_ptr<DeviceSlot> DriverHost::open(const std::string& path) const {
  MutexLock pnp(pnp_mu_);
  std::vector<std::shared_ptr<DeviceSlot>> slots;
  {
    MutexLock lock(mu_);
    slots = slots_;
  }
  for (const auto& slot : slots) {
    {
      MutexLock io(slot->io_mu_);
      if (!slot->started_) {
        continue;
      }
    }
    for (const auto& [guid, p] : slot->interfaces_) {
      // Device paths compare without regard to case.
      if (p.size() == path.size() &&
          std::equal(p.begin(), p.end(), path.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return slot;
      }
    }
  }
  return nullptr;
}

namespace {

// The result of a request its delivering thread completed (no other thread touched it).
IoResult completed_result(const RequestRec& request) NO_THREAD_SAFETY_ANALYSIS {
  return {request.status, request.information};
}

}  // namespace

// Refuses a removed, unstarted or deviceless slot, applies the request attributes and delivers to
// the queue dispatching this request type, else the default queue, else completes with
// STATUS_INVALID_DEVICE_REQUEST; io_mu_ makes one slot's deliveries happen one at a time.
IoResult DriverHost::submit(DeviceSlot& slot, RequestRec& request) {
  {
    MutexLock io(slot.io_mu_);
    if (slot.removed_ || !slot.started_ || !slot.device_) {
      return {STATUS_DEVICE_REMOVED, 0};
    }
    DeviceRec& dev = *slot.device_;
    if (dev.init.request_attributes) {
      request.set_attributes(&*dev.init.request_attributes);
    }
    auto it = dev.dispatch.find(request.type);
    QueueRec* queue = it != dev.dispatch.end() ? it->second : dev.default_queue;
    const DeliveryScope delivery(&request);
    if (queue == nullptr) {
      WdfRequestComplete(&request, STATUS_INVALID_DEVICE_REQUEST);
    } else {
      deliver_request(queue, request);
    }
  }
  // io_mu_ is already released here, since the request that completes this one must take it to be
  // delivered.
  if (request.completed_in_delivery) {
    return completed_result(request);  // on this thread, during the delivery: nobody else saw it
  }
  // A request the driver parked in a manual queue completes later, from another request.
  MutexLock lock(request.mu);
  while (!request.completed) {
    request.done.wait();
  }
  return {request.status, request.information};
}

// The request's copy of the caller's input. A big one goes into a kept buffer: a fresh
// megabyte block per DMA write cost page faults and cache misses on every inference. A register
// access's few bytes stay in the copy itself: no allocation on the road of every access.
class DriverHost::InputCopy {
 public:
  InputCopy(const InputCopy&) = delete;  // data() may point into the copy itself
  InputCopy& operator=(const InputCopy&) = delete;
  // Zero length leaves data() null; up to 32 bytes go inline, up to kKeptInputBytes less one into
  // a vector of their own, larger inputs into a pool buffer, so a 4-byte register value needs no
  // allocation.
  InputCopy(concurrent::BufferPool& pool, const void* input, size_t length) {
    if (length == 0) {
      return;
    }
    if (length <= sizeof inline_) {
      std::memcpy(inline_, input, length);
      data_ = inline_;
    } else if (length < kKeptInputBytes) {
      small_.assign(static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + length);
      data_ = small_.data();
    } else {
      kept_ = pool.take(length);
      std::memcpy(kept_->data(), input, length);
      data_ = kept_->data();
    }
  }
  [[nodiscard]] void* data() const { return data_; }

 private:
  alignas(std::max_align_t) uint8_t inline_[32];
  std::vector<uint8_t> small_;
  std::shared_ptr<std::vector<uint8_t>> kept_;
  uint8_t* data_ = nullptr;
};

// The low two bits of code choose the buffering. With 0, input and output share one zeroed buffer
// of the larger length and at most information bytes return: input 16, output 64, information 20
// copies back 20. With 3 no buffer is available; otherwise the input is copied and the output is
// the caller's memory.
IoResult DriverHost::device_io_control(DeviceSlot& slot, ULONG code, const void* input,
                                       size_t input_length, void* output, size_t output_length) {
  RequestRec request;
  request.type = WdfRequestTypeDeviceControl;
  request.code = code;
  std::vector<uint8_t> system;
  std::optional<InputCopy> input_copy;
  const ULONG method = code & 3;
  if (method == 0) {
    system.assign(std::max(input_length, output_length), 0);
    if (input_length > 0) {
      std::memcpy(system.data(), input, input_length);
    }
    request.input = input_length > 0 ? system.data() : nullptr;
    request.output = output_length > 0 ? system.data() : nullptr;
  } else if (method == 3) {
    request.input_available = false;
    request.output_available = false;
  } else {
    request.input = input_copy.emplace(input_copies_, input, input_length).data();
    request.output = output_length > 0 ? output : nullptr;
  }
  request.input_length = input_length;
  request.output_length = output_length;
  IoResult result = submit(slot, request);
  // NT_ERROR rather than NT_SUCCESS, so a warning such as STATUS_BUFFER_OVERFLOW still returns its
  // partial data.
  if (method == 0 && !NT_ERROR(result.status) && output_length > 0) {
    std::memcpy(output, system.data(), std::min<size_t>(result.information, output_length));
  }
  return result;
}

// The driver writes straight into the caller's buffer; a read carries no input.
IoResult DriverHost::read(DeviceSlot& slot, void* buffer, size_t length) {
  RequestRec request;
  request.type = WdfRequestTypeRead;
  request.input_available = false;
  request.output = length > 0 ? buffer : nullptr;
  request.output_length = length;
  return submit(slot, request);
}

// The input is copied before submitting; a write carries no output.
IoResult DriverHost::write(DeviceSlot& slot, const void* buffer, size_t length) {
  RequestRec request;
  request.type = WdfRequestTypeWrite;
  request.output_available = false;
  const InputCopy input(input_copies_, buffer, length);
  request.input = input.data();
  request.input_length = length;
  return submit(slot, request);
}

// Calls each power preprocess routine whose minor list is empty or holds IRP_MN_SET_POWER with a
// fresh set-power IRP starting as STATUS_PENDING; results are ignored.
void DriverHost::preprocess_power(DeviceRec& device, POWER_STATE_TYPE type, ULONG state) {
  for (const auto& p : device.init.preprocess) {
    if (p.major != IRP_MJ_POWER ||
        (!p.minors.empty() &&
         std::find(p.minors.begin(), p.minors.end(), IRP_MN_SET_POWER) == p.minors.end())) {
      continue;
    }
    IRP irp{IRP_MJ_POWER, IRP_MN_SET_POWER, type, state, STATUS_PENDING};
    (void)p.callback(&device, &irp);
  }
}

// Takes each started, awake device out of D0: system then device preprocessing, then both D0 exit
// callbacks toward D3. asleep_ is set whatever they return, so remove_device and enter_working
// treat the device as out of D0.
void DriverHost::leave_working() {
  MutexLock pnp(pnp_mu_);
  std::vector<std::shared_ptr<DeviceSlot>> slots;
  {
    MutexLock lock(mu_);
    slots = slots_;
  }
  for (auto& slot : slots) {
    MutexLock io(slot->io_mu_);
    if (!slot->started_ || !slot->device_ || slot->asleep_) {
      continue;
    }
    DeviceRec& dev = *slot->device_;
    preprocess_power(dev, SystemPowerState, PowerSystemSleeping3);
    preprocess_power(dev, DevicePowerState, PowerDeviceD3);
    if (dev.init.pnp.EvtDeviceD0ExitPreInterruptsDisabled != nullptr) {
      (void)dev.init.pnp.EvtDeviceD0ExitPreInterruptsDisabled(&dev, WdfPowerDeviceD3);
    }
    if (dev.init.pnp.EvtDeviceD0Exit != nullptr) {
      (void)dev.init.pnp.EvtDeviceD0Exit(&dev, WdfPowerDeviceD3);
    }
    slot->asleep_ = true;
  }
}

// Wakes only devices leave_working put to sleep, clearing asleep_ first so a failed entry still
// counts as awake; all are tried and the first failure in slot order is returned.
NTSTATUS DriverHost::enter_working() {
  MutexLock pnp(pnp_mu_);
  std::vector<std::shared_ptr<DeviceSlot>> slots;
  {
    MutexLock lock(mu_);
    slots = slots_;
  }
  NTSTATUS first = STATUS_SUCCESS;
  for (auto& slot : slots) {
    MutexLock io(slot->io_mu_);
    if (!slot->started_ || !slot->device_ || !slot->asleep_) {
      continue;
    }
    slot->asleep_ = false;
    DeviceRec& dev = *slot->device_;
    preprocess_power(dev, SystemPowerState, PowerSystemWorking);
    preprocess_power(dev, DevicePowerState, PowerDeviceD0);
    NTSTATUS status = STATUS_SUCCESS;
    if (dev.init.pnp.EvtDeviceD0Entry != nullptr) {
      status = dev.init.pnp.EvtDeviceD0Entry(&dev, WdfPowerDeviceD3);
    }
    if (NT_SUCCESS(status) && dev.init.pnp.EvtDeviceD0EntryPostInterruptsEnabled != nullptr) {
      status = dev.init.pnp.EvtDeviceD0EntryPostInterruptsEnabled(&dev, WdfPowerDeviceD3);
    }
    if (!NT_SUCCESS(status) && NT_SUCCESS(first)) {
      first = status;
    }
  }
  return first;
}

// while_asleep runs between the two transitions with no host lock held; the result is
// enter_working's.
NTSTATUS DriverHost::host_sleep(const std::function<void()>& while_asleep) {
  leave_working();
  if (while_asleep) {
    while_asleep();
  }
  return enter_working();
}

// A stored handle makes later calls return at once; a failed registration leaves it 0, so the next
// call tries again. The callbacks get this host back through context.
void DriverHost::follow_system_power() {
  {
    MutexLock lock(mu_);
    if (power_transition_ != 0) {
      return;
    }
  }
  power::SYSTEM_POWER_TRANSITION_HANDLER handler;
  handler.leave_working = [](void* host) -> uint32_t {
    static_cast<DriverHost*>(host)->leave_working();
    return 0;
  };
  handler.enter_working = [](void* host) -> uint32_t {
    return static_cast<uint32_t>(static_cast<DriverHost*>(host)->enter_working());
  };
  handler.context = this;
  power::HPOWERNOTIFY handle = 0;
  if (power::RegisterSystemPowerTransitionHandler(&handler, &handle) == power::ERROR_SUCCESS) {
    MutexLock lock(mu_);
    power_transition_ = handle;
  }
}

void DriverHost::stop_following_system_power() {
  power::HPOWERNOTIFY handle = 0;
  {
    MutexLock lock(mu_);
    // Swapping under mu_ lets only one caller unregister, and unregistering after mu_ is released
    // matters because a running transition takes mu_.
    std::swap(handle, power_transition_);
  }
  if (handle != 0) {
    (void)power::UnregisterSystemPowerTransitionHandler(handle);
  }
}

// One status per slot in slot order, including slots whose start was never attempted.
std::vector<NTSTATUS> DriverHost::start_statuses() const {
  MutexLock pnp(pnp_mu_);
  MutexLock lock(mu_);
  std::vector<NTSTATUS> statuses;
  for (const auto& slot : slots_) {
    statuses.push_back(slot->start_status_);
  }
  return statuses;
}

// Null when no slot has this chip index or its device was never created or has been removed.
WDFDEVICE DriverHost::device(int index) const {
  MutexLock pnp(pnp_mu_);
  MutexLock lock(mu_);
  for (const auto& slot : slots_) {
    if (slot->index() == index) {
      return slot->device_.get();
    }
  }
  return nullptr;
}

bool DriverHost::tracing() const {
  MutexLock lock(mu_);
  return tracing_;
}

void DriverHost::set_tracing(bool on) {
  MutexLock lock(mu_);
  tracing_ = on;
}

DriverHost::MappingCounts DriverHost::mapping_counts() const {
  std::shared_lock map(map_mu_);
  MappingCounts c = counts_;
  c.live = static_cast<int>(regions_.size());
  return c;
}

void DriverHost::set_resource_filter(ResourceFilter filter) {
  MutexLock lock(mu_);
  resource_filter_ = std::move(filter);
}

void DriverHost::set_system_routine_available(const std::string& name, bool available) {
  MutexLock lock(mu_);
  if (available) {
    missing_routines_.erase(name);
  } else {
    missing_routines_.insert(name);
  }
}

bool DriverHost::system_routine_available(const std::string& name) const {
  MutexLock lock(mu_);
  return !missing_routines_.contains(name);
}

DriverRec* DriverHost::driver() const {
  MutexLock lock(mu_);
  return driver_.get();
}

// One driver at a time; a second gets STATUS_INVALID_DEVICE_STATE until stop moves the first out.
NTSTATUS DriverHost::register_driver(std::unique_ptr<DriverRec> driver) {
  MutexLock lock(mu_);
  if (driver_) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  driver_ = std::move(driver);
  return STATUS_SUCCESS;
}

// Finds a function resource holding all of [pa, pa + bytes) and records the new range under its
// base. The test subtracts instead of adding, so it cannot overflow: a resource at 0x1000 of 0x100
// bytes leaves 0x10 bytes after pa 0x10F0, refusing 0x20 bytes.
PVOID DriverHost::map_io_space(PHYSICAL_ADDRESS physical, SIZE_T bytes, bool protected_routine) {
  if (bytes == 0) {
    return nullptr;
  }
  const auto pa = static_cast<uint64_t>(physical.QuadPart);
  Region region;
  {
    MutexLock lock(mu_);
    for (const auto& slot : slots_) {
      const auto resources = slot->function().resources();
      for (size_t i = 0; i < resources.size(); ++i) {
        const auto& r = resources[i];
        if (pa >= r.bus_address && pa - r.bus_address < r.length &&
            bytes <= r.length - (pa - r.bus_address)) {
          region.function = &slot->function();
          region.bar = 2 * static_cast<int>(i);
          region.offset = pa - r.bus_address;
        }
      }
    }
  }
  if (region.function == nullptr) {
    return nullptr;
  }
  region.bytes = bytes;
  // Rounded up to whole host pages; with 4096-byte pages, 5000 bytes reserve 8192.
  region.reserved = (bytes + kHostPage - 1) / kHostPage * kHostPage;
  // An address range of its own that faults if the driver ever dereferences it directly.
  void* base =
      mmap(nullptr, region.reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    return nullptr;
  }
  std::unique_lock map(map_mu_);
  regions_[reinterpret_cast<uintptr_t>(base)] = region;
  map_changes_.fetch_add(1, std::memory_order_release);
  if (protected_routine) {
    ++counts_.protected_maps;
  } else {
    ++counts_.plain_maps;
  }
  return base;
}

void DriverHost::unmap_io_space(PVOID base) {
  std::unique_lock map(map_mu_);
  auto it = regions_.find(reinterpret_cast<uintptr_t>(base));
  if (it == regions_.end()) {
    return;
  }
  munmap(base, it->second.reserved);
  regions_.erase(it);
  map_changes_.fetch_add(1, std::memory_order_release);
  ++counts_.unmaps;
}

namespace {

// The region a thread resolved last, with the mapping changes counted then: a driver accesses
// the same few registers again and again.
struct LastRegion {
  uint64_t host = 0;  // the host's serial; 0 none
  // map_changes_ as it was when the entry was filled; any later map or unmap makes the entry
  // stale.
  uint64_t changes = 0;
  uintptr_t base = 0;
  size_t bytes = 0;
  oxa2sim::PciFunction* function = nullptr;
  int bar = 0;
  uint64_t offset = 0;
};
thread_local LastRegion t_last_region;

}  // namespace

// Tries the thread's last region first, valid only for this host, an unchanged change count and an
// access that fits. Otherwise upper_bound finds the first region above address and the one before
// it is the candidate: with regions at 0x7000 (0x40 bytes) and 0x9000, 0x7010 of width 4 resolves
// to offset plus 0x10.
std::optional<DriverHost::Resolved> DriverHost::resolve(const volatile void* address,
                                                        size_t width) const {
  const auto a = reinterpret_cast<uintptr_t>(address);
  LastRegion& last = t_last_region;
  // The acquire load pairs with the release increments made under map_mu_.
  if (last.host == serial_ && last.changes == map_changes_.load(std::memory_order_acquire) &&
      a >= last.base && a - last.base < last.bytes && width <= last.bytes - (a - last.base)) {
    return Resolved{last.function, last.bar, last.offset + (a - last.base)};
  }
  std::shared_lock map(map_mu_);
  auto it = regions_.upper_bound(a);
  if (it == regions_.begin()) {
    return std::nullopt;
  }
  --it;
  const uint64_t into = a - it->first;
  if (into >= it->second.bytes || width > it->second.bytes - into) {
    return std::nullopt;
  }
  // A relaxed load suffices: the shared lock already orders it after any change made under the
  // unique lock.
  last = LastRegion{serial_,
                    map_changes_.load(std::memory_order_relaxed),
                    it->first,
                    it->second.bytes,
                    it->second.function,
                    it->second.bar,
                    it->second.offset};
  return Resolved{it->second.function, it->second.bar, it->second.offset + into};
}

}  // namespace vlt::zeu::platform::kmdf
