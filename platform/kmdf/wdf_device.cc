// Device init settings, the device object, its interfaces, idle settings, resources and the
// interfaces the PCI bus answers.
#include <algorithm>

#include "platform/kmdf/debug_print.h"
#include "platform/kmdf/driver_host.h"
#include "platform/kmdf/wdf.h"
#include "platform/oxa2sim/pci_function.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// Reference and dereference do nothing, so the interfaces handed out keep no count on the slot
// they carry as context.
void interface_reference(PVOID) {}
void interface_dereference(PVOID) {}

// Context is the DeviceSlot that fill_head stored. Any data type other than config space, or a
// null buffer, yields 0; otherwise the result of the slot function's config_read is returned as
// is.
ULONG get_bus_data(PVOID context, ULONG data_type, PVOID buffer, ULONG offset, ULONG length) {
  if (data_type != PCI_WHICHSPACE_CONFIG || buffer == nullptr) {
    return 0;
  }
  return static_cast<DeviceSlot*>(context)->function().config_read(offset, buffer, length);
}

// Write counterpart of get_bus_data, with the same guard and result handling through config_write.
ULONG set_bus_data(PVOID context, ULONG data_type, PVOID buffer, ULONG offset, ULONG length) {
  if (data_type != PCI_WHICHSPACE_CONFIG || buffer == nullptr) {
    return 0;
  }
  return static_cast<DeviceSlot*>(context)->function().config_write(offset, buffer, length);
}

// Identity translation: the bus address is returned unchanged with address space 0. Null
// out-parameters are skipped, and the result is TRUE in every case.
BOOLEAN translate_bus_address(PVOID, PHYSICAL_ADDRESS bus, ULONG, PULONG address_space,
                              PHYSICAL_ADDRESS* translated) {
  if (address_space != nullptr) {
    *address_space = 0;
  }
  if (translated != nullptr) {
    *translated = bus;
  }
  return TRUE;
}

// No DMA adapter is offered; callers always receive null.
PVOID get_dma_adapter(PVOID, PVOID, PULONG) { return nullptr; }

void set_d3cold_support(PVOID, BOOLEAN) {}
// The deepest wake state is reported as PowerDeviceD3 for any argument, and the call always
// succeeds.
NTSTATUS get_idle_wake_info(PVOID, ULONG, PULONG deepest) {
  if (deepest != nullptr) {
    *deepest = PowerDeviceD3;
  }
  return STATUS_SUCCESS;
}
// D3cold is always reported as unsupported.
NTSTATUS get_d3cold_capability(PVOID, BOOLEAN* supported) {
  if (supported != nullptr) {
    *supported = FALSE;
  }
  return STATUS_SUCCESS;
}
// The last transition status is always reported as 0.
NTSTATUS get_last_transition_status(PVOID, PULONG last) {
  if (last != nullptr) {
    *last = 0;
  }
  return STATUS_SUCCESS;
}

// The common head of an interface the bus hands out.
template <typename T>
T* fill_head(PINTERFACE iface, DeviceSlot* slot) {
  // The caller's INTERFACE buffer is reinterpreted as the larger T. query_bus_interface checks
  // size >= sizeof(T) first, so the zeroing assignment stays within the caller's buffer. Every
  // field not set below ends up zero.
  auto* out = reinterpret_cast<T*>(iface);
  *out = T{};
  out->Size = sizeof(T);
  out->Version = 1;
  out->Context = slot;
  out->InterfaceReference = interface_reference;
  out->InterfaceDereference = interface_dereference;
  return out;
}

// Dispatches on the GUID. The caller's size must cover the full interface struct, and the version
// must be exactly 1. For example, a size equal to just the INTERFACE header fails with
// STATUS_INVALID_PARAMETER. Unknown GUIDs get STATUS_NOT_SUPPORTED.
NTSTATUS query_bus_interface(DeviceSlot* slot, const GUID* type, PINTERFACE iface, USHORT size,
                             USHORT version) {
  if (slot == nullptr || type == nullptr || iface == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (*type == GUID_BUS_INTERFACE_STANDARD) {
    if (size < sizeof(BUS_INTERFACE_STANDARD) || version != 1) {
      return STATUS_INVALID_PARAMETER;
    }
    auto* bus = fill_head<BUS_INTERFACE_STANDARD>(iface, slot);
    bus->TranslateBusAddress = translate_bus_address;
    bus->GetDmaAdapter = get_dma_adapter;
    bus->SetBusData = set_bus_data;
    bus->GetBusData = get_bus_data;
    return STATUS_SUCCESS;
  }
  if (*type == GUID_D3COLD_SUPPORT_INTERFACE) {
    if (size < sizeof(D3COLD_SUPPORT_INTERFACE) || version != 1) {
      return STATUS_INVALID_PARAMETER;
    }
    auto* d3 = fill_head<D3COLD_SUPPORT_INTERFACE>(iface, slot);
    d3->SetD3ColdSupport = set_d3cold_support;
    d3->GetIdleWakeInfo = get_idle_wake_info;
    d3->GetD3ColdCapability = get_d3cold_capability;
    // One function answers both capability queries, so bus-driver support also reads FALSE.
    d3->GetBusDriverD3ColdSupport = get_d3cold_capability;
    d3->GetLastTransitionStatus = get_last_transition_status;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

}  // namespace

DeviceRec::~DeviceRec() {
  // Work items first: a callback still running may use the device.
  work_items.clear();
  // The device's own cleanup callback runs before those of its queues and enablers. Clearing the
  // enablers destroys their common buffers, which detach the host memory from the function.
  cleanup();
  // Children go before the device; their cleanup callbacks may still look at it.
  for (auto& q : queues) {
    q->cleanup();
  }
  queues.clear();
  for (auto& e : enablers) {
    e->cleanup();
  }
  enablers.clear();
}

// Only ReadWriteIoType is overwritten; any other io fields keep whatever an earlier
// WdfDeviceInitSetIoTypeEx stored.
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT device_init, WDF_DEVICE_IO_TYPE type) {
  device_init->io.ReadWriteIoType = type;
}

void WdfDeviceInitSetIoTypeEx(PWDFDEVICE_INIT device_init, WDF_IO_TYPE_CONFIG* config) {
  device_init->io = *config;
}

// A null attributes pointer leaves the previously stored request attributes unchanged.
void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT device_init,
                                       PWDF_OBJECT_ATTRIBUTES attributes) {
  if (attributes != nullptr) {
    device_init->request_attributes = *attributes;
  }
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT device_init,
                                            WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  // The callback table is copied by value, so later edits to the caller's struct are not seen by
  // the device.
  device_init->pnp = *callbacks;
}

void WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT device_init,
                                               WDF_POWER_POLICY_EVENT_CALLBACKS* callbacks) {
  device_init->policy = *callbacks;
}

// Each call appends a record, so two registrations for the same major are both kept; a zero
// minor_count with null minors is accepted and stores an empty minor list.
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT device_init,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback,
                                                     UCHAR major, const UCHAR* minors,
                                                     ULONG minor_count) {
  if (device_init == nullptr || callback == nullptr || (minor_count > 0 && minors == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  DeviceInitRec::Preprocess p;
  p.callback = callback;
  p.major = major;
  // The minor codes are copied, so the caller's array need not outlive this call.
  p.minors.assign(minors, minors + minor_count);
  device_init->preprocess.push_back(std::move(p));
  return STATUS_SUCCESS;
}

// The IRP is not forwarded anywhere: its status is set to success and success is returned.
NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE device, PIRP irp) {
  if (device == nullptr || irp == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  irp->Status = STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

// Consumes the init record: it is copied into the new device and the caller's pointer is set to
// null. Each slot holds at most one device, so a second create on the same slot fails with
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* device_init, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDFDEVICE* device) {
  if (device_init == nullptr || *device_init == nullptr || device == nullptr ||
      (*device_init)->slot == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  DeviceSlot* slot = (*device_init)->slot;
  if (slot->device_) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  auto rec = std::make_unique<DeviceRec>();
  rec->driver = DriverHost::instance().driver();
  rec->slot = slot;
  rec->init = **device_init;
  // The io target points back at its own device so WdfIoTargetQueryForInterface can reach the
  // slot.
  rec->io_target.device = rec.get();
  rec->pdo.device_index = slot->index();
  rec->set_attributes(attributes);
  *device = rec.get();
  // The slot now owns the device; the handle returned through *device stays valid while the slot
  // keeps it.
  slot->device_ = std::move(rec);
  *device_init = nullptr;
  return STATUS_SUCCESS;
}

// Builds a path from the slot index, the GUID text and an optional reference string. For slot 2
// with reference "ref" the result is \\?\oxa2sim#dev_oxa2#2#<guid text>\ref.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class,
                                        PCUNICODE_STRING reference_string) {
  if (device == nullptr || interface_class == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::string path = "\\\\?\\oxa2sim#dev_oxa2#" + std::to_string(device->slot->index()) + "#" +
                     guid_to_string(*interface_class);
  if (reference_string != nullptr && reference_string->Buffer != nullptr) {
    path += '\\';
    // Length counts bytes, hence the division. Each wide character is narrowed by a plain cast to
    // char.
    for (size_t i = 0; i < reference_string->Length / sizeof(wchar_t); ++i) {
      path += static_cast<char>(reference_string->Buffer[i]);
    }
  }
  // Duplicates are detected by full path, so one GUID with two different reference strings yields
  // two entries, while repeating an identical call adds nothing and still succeeds.
  for (const auto& [guid, existing] : device->slot->interfaces_) {
    if (existing == path) {
      return STATUS_SUCCESS;
    }
  }
  device->slot->interfaces_.emplace_back(*interface_class, std::move(path));
  return STATUS_SUCCESS;
}

void WdfDeviceSetAlignmentRequirement(WDFDEVICE device, ULONG alignment) {
  device->alignment = alignment;
}

// Returns whatever WdfDeviceSetAlignmentRequirement stored, with no validation on either side.
ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE device) { return device->alignment; }

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device) { return device->driver; }

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) { return &device->io_target; }

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE device, const GUID* interface_type, PINTERFACE iface,
                                 USHORT size, USHORT version, PVOID) {
  // A null device becomes a null slot, which query_bus_interface rejects with
  // STATUS_INVALID_PARAMETER. The trailing specific-data argument is ignored.
  return query_bus_interface(device == nullptr ? nullptr : device->slot, interface_type, iface,
                             size, version);
}

NTSTATUS WdfIoTargetQueryForInterface(WDFIOTARGET target, const GUID* interface_type,
                                      PINTERFACE iface, USHORT size, USHORT version, PVOID) {
  // A null target or a target without a device maps to a null slot and is rejected.
  DeviceSlot* slot =
      target == nullptr || target->device == nullptr ? nullptr : target->device->slot;
  return query_bus_interface(slot, interface_type, iface, size, version);
}

// Size must match exactly and IdleCaps must not be IdleCapsInvalid; otherwise nothing is stored.
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device,
                                       WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings) {
  if (device == nullptr || settings == nullptr ||
      settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS) ||
      settings->IdleCaps == IdleCapsInvalid) {
    return STATUS_INVALID_PARAMETER;
  }
  device->idle_settings = *settings;
  return STATUS_SUCCESS;
}

// Only counts calls; the wait flag is ignored and no power transition happens here.
NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, BOOLEAN) {
  if (device == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  ++device->stop_idle_count;
  return STATUS_SUCCESS;
}

// Decrements stop_idle_count but never below zero, so extra resumes at zero are no-ops. On
// failure, compare_exchange_weak reloads count, including on spurious failures. The loop retries
// until the decrement lands or another thread has brought the count to zero.
void WdfDeviceResumeIdle(WDFDEVICE device) {
  if (device == nullptr) {
    return;
  }
  int count = device->stop_idle_count.load();
  while (count > 0 && !device->stop_idle_count.compare_exchange_weak(count, count - 1)) {
  }
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device) {
  // The PDO is embedded in the device record; its device_index was set from the slot at creation.
  return device == nullptr ? nullptr : &device->pdo;
}

// Instead of stopping in a debugger, the break is logged and recorded with the driver host.
void WdfVerifierDbgBreakPoint() {
  DbgPrint("kmdf: verifier break\n");
  DriverHost::instance().note_verifier_break();
}

ULONG WdfCmResourceListGetCount(WDFCMRESLIST list) {
  // A null list reports zero entries.
  return list == nullptr ? 0 : static_cast<ULONG>(list->entries.size());
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST list, ULONG index) {
  // An empty entry yields null, as do a null list and an out-of-range index.
  if (list == nullptr || index >= list->entries.size() || !list->entries[index]) {
    return nullptr;
  }
  // The returned pointer refers to the list's own storage, not a copy.
  return &*list->entries[index];
}

}  // namespace vlt::zeu::platform::kmdf
