// The OxaLink driver: its device context and entry points. The framework calls them on the
// device's PnP path and its sequential default queue (see platform/kmdf/driver_host.h), so a
// device's callbacks never run at the same time and need no lock of their own.
#pragma once

#include <atomic>

#include "platform/kmdf/pofx.h"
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

// ---- Power (OxaLinkS0idle.cc) ----
// The chip's host-interface power request on queue 0: code 0x211, state 2 at D0 entry and 1
// before D3; the answer is polled every 100 microseconds, at most 30 times.
inline constexpr ULONG kOxa2PowerStateD0 = 2;
inline constexpr ULONG kOxa2PowerStateD3 = 1;
inline constexpr ULONG kOxa2PowerRequestCode = 0x211;
inline constexpr int kOxa2HifPolls = 30;

// D0 entry: memory space and bus master on, then ConfigureOxa2ForD0; fails only when the chip
// is unreachable. D0 exit: clears the in-D0 flag and remembers the target state.
NTSTATUS OxaLinkDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous_state);
NTSTATUS OxaLinkDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state);
// Translation check, sanity register and the power request (state 2 or 1, with the PCIe
// controller and PM settings of D3). STATUS_UNSUCCESSFUL when the sanity register reads all
// ones; a failed power request is only logged.
NTSTATUS ConfigureOxa2ForD0(PDEVICE_CONTEXT context);
NTSTATUS ConfigureOxa2ForD3(PDEVICE_CONTEXT context);
// One power request; STATUS_UNSUCCESSFUL on time-out, a non-zero status word or another state.
NTSTATUS Oxa2HIFRequest(PDEVICE_CONTEXT context, ULONG state);
// Every set-power IRP: while in D0, D3 configuration, then memory space and bus master off.
NTSTATUS OxaLinkEvtWdmPowerIrpPreprocess(WDFDEVICE device, PIRP irp);
// The power framework's handle, kept in the device context.
void OxaLinkPoFxHandleAvailable(WDFDEVICE device, POHANDLE handle);
void OxaLinkPoFxHandleUnavailable(WDFDEVICE device);

// ---- Power-framework support (runtime idle through the kernel power framework) ----
// Device add creates an initializer, lets it wrap the PnP/power callbacks and the power-IRP
// preprocessing, gives it the handle callbacks and the S0-idle mode, and hands it to the device
// (PfhInitializeDeviceSettings) before it releases it. The support then registers one component
// with idle states F0 and F1 at device start and answers the framework's notifications.
enum PFH_S0IDLE_MODE {
  PfhS0IdleModeInvalid = 0,
  PfhS0IdleModeStopResumeIdle = 1,  // idling managed through stop-idle / resume-idle
};
using PFN_PFH_POWER_HANDLE_AVAILABLE = void (*)(WDFDEVICE device, POHANDLE handle);
using PFN_PFH_POWER_HANDLE_UNAVAILABLE = void (*)(WDFDEVICE device);
struct HELPER_INIT;
using PPFH_INITIALIZER = HELPER_INIT*;

NTSTATUS PfhInitializerCreate(PPFH_INITIALIZER* initializer);
void PfhInitializerCleanup(PPFH_INITIALIZER* initializer);
// Puts the support's own D0-entry and self-managed I/O callbacks in front of the driver's.
void PfhSetPnpPowerEventCallbacks(PPFH_INITIALIZER initializer,
                                  WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);
// Registers the support's preprocessing of set-power IRPs, which runs `driver_callback` first.
NTSTATUS PfhAssignWdmPowerIrpPreProcessCallback(PWDFDEVICE_INIT device_init,
                                                PPFH_INITIALIZER initializer,
                                                PFN_WDFDEVICE_WDM_IRP_PREPROCESS driver_callback);
void PfhSetPowerHandleCallbacks(PPFH_INITIALIZER initializer,
                                PFN_PFH_POWER_HANDLE_AVAILABLE available,
                                PFN_PFH_POWER_HANDLE_UNAVAILABLE unavailable);
void PfhSetS0IdleConfiguration(PPFH_INITIALIZER initializer, PFH_S0IDLE_MODE mode);
// STATUS_INVALID_DEVICE_REQUEST (after a verifier break) when a step is missing or the
// initializer was used already.
NTSTATUS PfhInitializeDeviceSettings(WDFDEVICE device, PPFH_INITIALIZER initializer);
// A device in the paging path must be marked not power-pageable before power is required.
void PfhSetNotPowerPageable(WDFDEVICE device);

// The support's bookkeeping on each device (a second context of the device object).
struct POFX_DEVICE_CONTEXT {
  WDFDEVICE device = nullptr;
  bool settings_initialized = false;
  WDF_PNPPOWER_EVENT_CALLBACKS driver_pnp{};
  PFN_WDFDEVICE_WDM_IRP_PREPROCESS driver_preprocess = nullptr;
  PFN_PFH_POWER_HANDLE_AVAILABLE handle_available = nullptr;
  PFN_PFH_POWER_HANDLE_UNAVAILABLE handle_unavailable = nullptr;
  PFH_S0IDLE_MODE mode = PfhS0IdleModeInvalid;
  PO_FX_COMPONENT_IDLE_STATE idle_states[2] = {};
  WDFWORKITEM power_required_item = nullptr;
  // PnP/power path only (serialised per device).
  bool idle_stopped_at_start = false;
  POHANDLE handle = nullptr;
  // Set by the preprocessing of a system-working IRP, consumed by the next D0 entry.
  std::atomic<bool> report_powered_on_at_d0{false};
  std::atomic<bool> component_active{false};
  bool in_paging_path = false;
  bool not_power_pageable = false;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(POFX_DEVICE_CONTEXT, PofxGetContext)
// Null before PfhInitializeDeviceSettings.
POFX_DEVICE_CONTEXT* PfhGetDeviceContext(WDFDEVICE device);

// ---- PCI configuration helpers ----
// Reads `length` bytes at `offset` of the configuration space through the bus interface; the
// number of bytes read.
ULONG get_bus_data(PDEVICE_CONTEXT context, PVOID buffer, ULONG offset, ULONG length);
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
