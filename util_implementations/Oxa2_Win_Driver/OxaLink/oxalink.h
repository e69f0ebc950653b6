// The OxaLink driver: its device context and entry points. The framework calls them on the
// device's PnP path and its sequential default queue (see platform/kmdf/driver_host.h), so a
// device's callbacks never run at the same time and need no lock of their own.
#pragma once

#include "platform/kmdf/wdf.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::oxalink {

using namespace ::vlt::zeu::platform;        // NOLINT(google-build-using-namespace)
using namespace ::vlt::zeu::platform::kmdf;  // NOLINT(google-build-using-namespace)

inline constexpr ULONG kBar0Length = 0x4000;
inline constexpr ULONG kBar2Length = 0x100000;
inline constexpr ULONG kBar4Length = 0x100000;
inline constexpr ULONG kBarCount = 3;
inline constexpr ULONG kConfigSpaceLength = 4096;
inline constexpr ULONG kAtuBase = 0x600;
inline constexpr ULONG kAtuEntriesPerTable = 8;
inline constexpr ULONG kAtuEntryStride = 0x20;
inline constexpr ULONG kPcieCapabilityReadLength = 52;
inline constexpr ULONG kLinkControlOffset = 0x10;

struct BAR_INFO {
  ULONGLONG bus_address;
  PVOID mapped_address;  // null while unmapped
  ULONG length;
};

struct DEVICE_CONTEXT {
  WDFDEVICE device;
  BUS_INTERFACE_STANDARD bus_interface;
  BAR_INFO bars[kBarCount];  // BAR0, BAR2, BAR4
  WDFDMAENABLER dma_enabler;
  ULONGLONG max_transfer_length;
  WDFCOMMONBUFFER common_buffer;
  ULONGLONG common_buffer_length;
  PUCHAR common_buffer_va;
  ULONGLONG common_buffer_la;
  WDFQUEUE read_queue;
  WDFQUEUE write_queue;
  WDFQUEUE pending_queue;
  WDFQUEUE default_queue;
  UCHAR pm_cap_offset;
  UCHAR pcie_cap_offset;
  UCHAR msi_cap_offset;
  D3COLD_SUPPORT_INTERFACE d3cold_interface;
  PVOID pofx_handle;
  ULONG target_power_state;
  BOOLEAN in_d0;
};
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

// Given to every request; no field is used.
struct REQUEST_CONTEXT {
  UCHAR unused;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, RequestGetContext)

// ---- Driver and device ----
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
void OxaLinkEvtDriverContextCleanup(WDFOBJECT driver_object);
NTSTATUS OxaLinkEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT device_init);
void OxaLinkEvtDeviceContextCleanup(WDFOBJECT device);
NTSTATUS OxaLinkEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resources,
                                         WDFCMRESLIST resources_translated);
NTSTATUS OxaLinkEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resources_translated);
NTSTATUS OxaLinkEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device,
                                                     WDF_POWER_DEVICE_STATE target_state);

// ---- Power (D0 entry and exit) ----
NTSTATUS OxaLinkDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous_state);
NTSTATUS OxaLinkDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state);

// ---- PCI configuration helpers ----
// 16-bit configuration access; STATUS_UNSUCCESSFUL when other than 2 bytes moved.
NTSTATUS pci_read_config_word(PDEVICE_CONTEXT context, ULONG offset, USHORT* value);
NTSTATUS pci_write_config_word(PDEVICE_CONTEXT context, ULONG offset, USHORT value);
// Set (enable) or clear (disable) memory space and bus master in the command register.
NTSTATUS OxaLinkEnableMemoryAndBusMaster(PDEVICE_CONTEXT context);
NTSTATUS OxaLinkDisableMemoryAndBusMaster(PDEVICE_CONTEXT context);
// Offset of capability `id` in the capability list, 0 when the function has none.
UCHAR OxaLinkFindCapability(PDEVICE_CONTEXT context, UCHAR id);
// Puts `value` into the ASPM bits of Link Control; skipped (STATUS_NOT_FOUND) without the PCI
// Express capability.
NTSTATUS OxaLinkSetAspm(PDEVICE_CONTEXT context, UCHAR value);

// ---- Queues, DMA and control codes ----
NTSTATUS OxaLinkQueueInitialize(WDFDEVICE device);
NTSTATUS DMAInitializationAndSetup(WDFDEVICE device);
void OxaLinkEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_length,
                               size_t input_length, ULONG io_control_code);
void OxaLinkEvtIoDefault(WDFQUEUE queue, WDFREQUEST request);
void OxaLinkEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length);
void OxaLinkEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length);
void OxaLinkEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags);

// ---- Register and window access (sections 0 BAR0, 1 BAR2, 2 BAR4) ----
// STATUS_INVALID_PARAMETER for another section, STATUS_ARRAY_BOUNDS_EXCEEDED past the section,
// STATUS_INVALID_BUFFER_SIZE below 4 bytes in sections 0 and 1, STATUS_INVALID_ADDRESS for
// unaligned 32-bit access in section 2.
NTSTATUS OxaLinkRegRead(PDEVICE_CONTEXT context, ULONG section, ULONG offset, UCHAR access_width,
                        PVOID buffer, size_t count);
NTSTATUS OxaLinkRegWrite(PDEVICE_CONTEXT context, ULONG section, ULONG offset, UCHAR access_width,
                         const void* buffer, size_t count);

}  // namespace vlt::zeu::oxalink
