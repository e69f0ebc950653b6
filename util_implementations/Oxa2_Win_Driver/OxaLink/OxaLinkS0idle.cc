// Power management of the device: D0 entry and exit, the chip's configuration for D0 and D3 with
// its host-interface power request, the preprocessing of set-power IRPs, and the support for
// runtime idle through the kernel power framework.
#include <atomic>
#include <cstring>

#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_print.h"

namespace vlt::zeu::oxalink {

// ---- The power framework support's bookkeeping ----

struct HELPER_INIT {
  // Copy of the callbacks the driver passed in, taken before PfhSetPnpPowerEventCallbacks replaces
  // them with the wrappers in this file.
  WDF_PNPPOWER_EVENT_CALLBACKS driver_pnp{};  // the driver's callbacks the support wraps
  // Set by PfhSetPnpPowerEventCallbacks; PfhInitializeDeviceSettings refuses an initializer
  // without it.
  bool pnp_wrapped = false;
  PFN_WDFDEVICE_WDM_IRP_PREPROCESS driver_preprocess = nullptr;
  // Guards against a second PfhAssignWdmPowerIrpPreProcessCallback and is also required by
  // PfhInitializeDeviceSettings.
  bool preprocess_assigned = false;
  PFN_PFH_POWER_HANDLE_AVAILABLE handle_available = nullptr;
  PFN_PFH_POWER_HANDLE_UNAVAILABLE handle_unavailable = nullptr;
  // Stays invalid until PfhSetS0IdleConfiguration, and PfhInitializeDeviceSettings rejects an
  // invalid mode.
  PFH_S0IDLE_MODE mode = PfhS0IdleModeInvalid;
  bool used = false;  // handed to a device already
};

namespace {

constexpr ULONG kAtuEntry2Control = kAtuBase + 2 * kAtuEntryStride;  // table 0, index 2
constexpr ULONG kAtuResetControl = 0x17;
constexpr ULONG kRegisterWindowChipBase = 0x10000000;
constexpr ULONG kRegisterWindowSizeCode = 19;
constexpr ULONG kResetControlOffset = 0x6020;
constexpr ULONG kResetControlBlockBit = 1u << 13;
constexpr ULONG kSanityOffset = 0x6084;
constexpr ULONG kHifRequestPort = 0x0000;
constexpr ULONG kHifResponsePort = 0x0400;
constexpr ULONG kHifResponseOccupancy = 0x1104;
constexpr ULONG kHifRequestWords = 32;
constexpr ULONG kHifResponseWords = 16;
constexpr LONGLONG kHifPollDelay = -1000;  // 100 microseconds, relative, in 100-ns units
constexpr ULONG kPcieControllerPower = 0x198;
constexpr ULONG kPcieControllerD3Bits = 0x120;
constexpr ULONG kPmControlWord = 0x10;
constexpr USHORT kPmD3Bit = 0x100;

constexpr ULONGLONG kF1TransitionLatency = 50000;  // 5 ms in 100-ns units
constexpr ULONGLONG kF1Residency = 500000;         // 50 ms
// Passed to PoFxSetComponentLatency and PoFxSetComponentResidency for component 0 when the power
// handle arrives.
constexpr ULONGLONG kComponentLatency = 50001;
constexpr ULONGLONG kComponentResidency = 500001;

// Both helpers move one 4-byte register through OxaLinkRegRead/OxaLinkRegWrite at the given
// section and offset.
NTSTATUS read_word(PDEVICE_CONTEXT context, ULONG section, ULONG offset, ULONG* value) {
  return OxaLinkRegRead(context, section, offset, 4, value, sizeof *value);
}

NTSTATUS write_word(PDEVICE_CONTEXT context, ULONG section, ULONG offset, ULONG value) {
  return OxaLinkRegWrite(context, section, offset, 4, &value, sizeof value);
}

// Steps shared by D0 and D3: the BAR2 translation after a reset, and the sanity register.
NTSTATUS check_chip(PDEVICE_CONTEXT context) {
  // The ATU entry is reprogrammed only when it reads back as destination 0 with control 0x17; the
  // control word written is (19 << 1) | 1 = 39, followed by 0, the chip base 0x10000000 and 0 at
  // consecutive 4-byte offsets.
  ULONG destination = 0;
  ULONG control = 0;
  (void)read_word(context, kOxaSectionBar0, kAtuEntry2Control + 8, &destination);
  (void)read_word(context, kOxaSectionBar0, kAtuEntry2Control, &control);
  if (destination == 0 && control == kAtuResetControl) {
    OXALINK_INF("***** Programming the ATU *****");
    const ULONG words[4] = {(kRegisterWindowSizeCode << 1) | 1, 0, kRegisterWindowChipBase, 0};
    for (ULONG i = 0; i < 4; ++i) {
      (void)write_word(context, kOxaSectionBar0, kAtuEntry2Control + 4 * i, words[i]);
    }
    (void)read_word(context, kOxaSectionBar0, kAtuEntry2Control + 8, &destination);
    (void)read_word(context, kOxaSectionBar0, kAtuEntry2Control, &control);
    ULONG reset = 0;
    // Bit 13 of the reset control word is cleared only when the read succeeded, so a failed read
    // never leads to writing a masked zero.
    if (NT_SUCCESS(read_word(context, kOxaSectionBar2, kResetControlOffset, &reset))) {
      (void)write_word(context, kOxaSectionBar2, kResetControlOffset,
                       reset & ~kResetControlBlockBit);
    }
  }
  // Preset to all ones, so a failed read is treated the same as a register that reads back as all
  // ones.
  ULONG sanity = 0xFFFFFFFF;
  (void)read_word(context, kOxaSectionBar2, kSanityOffset, &sanity);
  if (sanity == 0xFFFFFFFF) {
    OXALINK_ERR("***** FATAL ERROR ***** - BAR_REG @0x6084 is invalid - 0x%08X", sanity);
    return STATUS_UNSUCCESSFUL;
  }
  OXALINK_INF("Sanity Check - BAR_REG @0x6084 is: 0x%08X", sanity);
  return STATUS_SUCCESS;
}

// Logs the misuse and then calls WdfVerifierDbgBreakPoint, which stops in the debugger only when
// the framework verifier is enabled.
void verifier_error(const char* step) {
  OXALINK_ERR("Power framework support: %s", step);
  WdfVerifierDbgBreakPoint();
}

}  // namespace

// ---- Chip configuration ----

NTSTATUS Oxa2HIFRequest(PDEVICE_CONTEXT context, ULONG state) {
  // The 32 request words are written one after another to the same port; the state goes into words
  // 0 and 4, the power request code into word 1, and the first failed write ends the request with
  // its status.
  ULONG request[kHifRequestWords] = {};
  request[0] = state;  // doubles as the command id
  request[1] = kOxa2PowerRequestCode;
  request[4] = state;
  for (ULONG word : request) {
    const NTSTATUS status = write_word(context, kOxaSectionBar2, kHifRequestPort, word);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  ULONG occupancy = 0;
  // Each poll waits 100 microseconds first, so the request times out after kOxa2HifPolls delays if
  // fewer than 16 response words ever show up.
  int polls = 0;
  while (polls < kOxa2HifPolls) {
    LARGE_INTEGER delay;
    delay.QuadPart = kHifPollDelay;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
    ++polls;
    (void)read_word(context, kOxaSectionBar2, kHifResponseOccupancy, &occupancy);
    if (occupancy >= kHifResponseWords) {
      break;
    }
  }
  OXALINK_INF("Oxa2 HIFRequest polling done, rdata: 0x%08X, retries: %d", occupancy, polls);
  if (occupancy < kHifResponseWords) {
    OXALINK_ERR(
        "**** WARNING **** Oxa2 HIFRequest - timed out, retries: %d, rdata: 0x%08X is less than: "
        "0x10",
        polls, occupancy);
    return STATUS_UNSUCCESSFUL;
  }
  ULONG response[kHifResponseWords] = {};
  // All 16 response words are drained from the same port, and read errors are ignored.
  for (ULONG& word : response) {
    (void)read_word(context, kOxaSectionBar2, kHifResponsePort, &word);
  }
  // A mismatched echo of the command id is only logged; the request fails only on a nonzero word 4
  // or when word 5 differs from the requested state.
  if (response[0] != request[0]) {
    OXALINK_ERR(
        "**** WARNING **** Oxa2 HIFRequest response failed - rsp_cdata[0] != cmd_id - %u "
        "!= %u",
        response[0], request[0]);
  }
  if (response[4] != 0) {
    OXALINK_ERR("**** WARNING **** Oxa2 HIFRequest response failed - 0x%08X", response[4]);
    return STATUS_UNSUCCESSFUL;
  }
  OXALINK_INF("Oxa2 HIFRequest response - state: 0x%08X, lock: 0x%08X", response[5], response[6]);
  if (response[5] != state) {
    OXALINK_ERR(
        "**** WARNING **** Oxa2 HIFRequest response - state failed - expected: 0x%08X, actual: "
        "0x%08X",
        state, response[5]);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// An unreachable chip fails D0, but a failed host-interface request is logged and reported as
// success so that D0 entry still completes.
NTSTATUS ConfigureOxa2ForD0(PDEVICE_CONTEXT context) {
  const NTSTATUS reachable = check_chip(context);
  if (!NT_SUCCESS(reachable)) {
    return reachable;
  }
  const NTSTATUS status = Oxa2HIFRequest(context, kOxa2PowerStateD0);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("**** WARNING **** HifRequest Config(D0) Failed 0x%08X", status);
    return STATUS_SUCCESS;
  }
  OXALINK_INF("HifRequest Config(D0) Passed 0x%08X", status);
  return status;
}

// After the host-interface request, bits 0x120 are set in the controller power register, then bit
// 0x100 in the PM control word; the result is the status of the controller write unless the
// register read or the capability read fails first.
NTSTATUS ConfigureOxa2ForD3(PDEVICE_CONTEXT context) {
  const NTSTATUS reachable = check_chip(context);
  if (!NT_SUCCESS(reachable)) {
    return reachable;
  }
  NTSTATUS status = Oxa2HIFRequest(context, kOxa2PowerStateD3);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("**** WARNING **** HifRequest Config(D3) Failed 0x%08X", status);
    return STATUS_SUCCESS;
  }
  OXALINK_INF("HifRequest Config(D3) Passed 0x%08X", status);

  ULONG controller = 0;
  status = read_word(context, kOxaSectionBar0, kPcieControllerPower, &controller);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("OxaLinkRegRead failed - status: 0x%08X", status);
    return status;
  }
  const NTSTATUS written = write_word(context, kOxaSectionBar0, kPcieControllerPower,
                                      controller | kPcieControllerD3Bits);
  if (!NT_SUCCESS(written)) {
    OXALINK_ERR("OxaLinkRegWrite failed - status: 0x%08X", written);
  }
  // Without a PM capability its offset is 0 and the control word would land in the header.
  if (context->pm_cap_offset == 0) {
    OXALINK_ERR("Failed to read current PCI Power Mgmt capability");
    return written;
  }
  // The first four capability bytes are only read, as a check that config space is reachable
  // before its control word is changed.
  UCHAR capability[4] = {};
  if (context->bus_interface.GetBusData(context->bus_interface.Context, PCI_WHICHSPACE_CONFIG,
                                        capability, context->pm_cap_offset,
                                        sizeof capability) != sizeof capability) {
    OXALINK_ERR("Failed to read current PCI Power Mgmt capability");
    return STATUS_UNSUCCESSFUL;
  }
  USHORT control = 0;
  // The D3 bit is set with a read-modify-write, and only after a successful read; the status of
  // that write is ignored.
  if (NT_SUCCESS(
          pci_read_config_word(context, context->pm_cap_offset + kPmControlWord, &control))) {
    (void)pci_write_config_word(context, context->pm_cap_offset + kPmControlWord,
                                static_cast<USHORT>(control | kPmD3Bit));
  }
  return written;
}

// ---- Framework callbacks ----

NTSTATUS OxaLinkDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  // Memory and bus mastering are enabled before ConfigureOxa2ForD0 because check_chip reads
  // registers through the BARs; in_d0 is set only when configuration succeeds.
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  (void)OxaLinkEnableMemoryAndBusMaster(context);
  const NTSTATUS status = ConfigureOxa2ForD0(context);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("******* Critical **** ConfigureOxa2ForD0 Failed, error: 0x%08X", status);
    return status;
  }
  context->in_d0 = TRUE;
  return STATUS_SUCCESS;
}

// Only records state; the chip's D3 configuration happens in the set-power preprocessing, which
// acts only while in_d0 is still TRUE.
NTSTATUS OxaLinkDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  context->in_d0 = FALSE;
  context->target_power_state = static_cast<ULONG>(target_state);
  return STATUS_SUCCESS;
}

// Returns STATUS_SUCCESS whatever the D3 steps report; when in_d0 is set it configures D3, checks
// the PM capability and then turns off memory and bus mastering.
NTSTATUS OxaLinkEvtWdmPowerIrpPreprocess(WDFDEVICE device, PIRP) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  if (context->in_d0) {
    const NTSTATUS status = ConfigureOxa2ForD3(context);
    if (!NT_SUCCESS(status)) {
      OXALINK_ERR("****CRITICAL**** doConfigOxa2ForD3 Failed, error: 0x%08X", status);
    }
    UCHAR capability[4] = {};
    if (context->pm_cap_offset == 0 ||
        context->bus_interface.GetBusData(context->bus_interface.Context, PCI_WHICHSPACE_CONFIG,
                                          capability, context->pm_cap_offset,
                                          sizeof capability) != sizeof capability) {
      OXALINK_ERR("Failed to read current PCI Power Mgmt capability");
    }
    (void)OxaLinkDisableMemoryAndBusMaster(context);
  }
  return STATUS_SUCCESS;
}

// Keeps the handle in the device context and sets component 0's latency and residency, one unit
// above the F1 state's values.
void OxaLinkPoFxHandleAvailable(WDFDEVICE device, POHANDLE handle) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  context->pofx_handle = handle;
  PoFxSetComponentLatency(handle, 0, kComponentLatency);
  PoFxSetComponentResidency(handle, 0, kComponentResidency);
}

void OxaLinkPoFxHandleUnavailable(WDFDEVICE device) {
  DeviceGetContext(device)->pofx_handle = nullptr;
}

// ---- Power framework support ----

namespace {

// The active-condition callback only records the state; the idle-condition callback records it and
// completes the transition at once.
void component_active(PVOID context, ULONG) {
  static_cast<POFX_DEVICE_CONTEXT*>(context)->component_active = true;
}

void component_idle(PVOID context, ULONG component) {
  auto* pofx = static_cast<POFX_DEVICE_CONTEXT*>(context);
  pofx->component_active = false;
  PoFxCompleteIdleCondition(pofx->handle, component);
}

// Every idle-state change is completed at once, whichever state was requested.
void component_idle_state(PVOID context, ULONG component, ULONG) {
  PoFxCompleteIdleState(static_cast<POFX_DEVICE_CONTEXT*>(context)->handle, component);
}

// Runs at passive level so that WdfDeviceStopIdle can wait for D0; the powered-on report is made
// even when StopIdle fails.
void power_required_work(WDFWORKITEM item) {
  auto device = static_cast<WDFDEVICE>(WdfWorkItemGetParentObject(item));
  POFX_DEVICE_CONTEXT* pofx = PofxGetContext(device);
  const NTSTATUS status = WdfDeviceStopIdle(device, TRUE);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfDeviceStopIdle failed for WDFDEVICE %p. Error: 0x%08X.",
                static_cast<void*>(device), status);
  }
  PoFxReportDevicePoweredOn(pofx->handle);
}

// Flags a device in the paging path that was never marked with PfhSetNotPowerPageable, then hands
// the work to the work item.
void device_power_required(PVOID context) {
  auto* pofx = static_cast<POFX_DEVICE_CONTEXT*>(context);
  if (pofx->in_paging_path && !pofx->not_power_pageable) {
    OXALINK_ERR(
        "WDFDEVICE %p is in the paging path, but PfhSetNotPowerPageable has not been invoked for "
        "it.",
        static_cast<void*>(pofx->device));
    WdfVerifierDbgBreakPoint();
  }
  // Waiting for D0 needs passive level: the rest runs on a work item.
  WdfWorkItemEnqueue(pofx->power_required_item);
}

// WdfDeviceResumeIdle balances the WdfDeviceStopIdle of power_required_work or of start_device
// before the framework is told the request is done.
void device_power_not_required(PVOID context) {
  auto* pofx = static_cast<POFX_DEVICE_CONTEXT*>(context);
  WdfDeviceResumeIdle(pofx->device);
  PoFxCompleteDevicePowerNotRequired(pofx->handle);
}

// Registers one component with two idle states taken from pofx->idle_states, with F0 as the
// deepest wakeable state; a failed registration leaves handle null, so the next start tries again.
NTSTATUS register_with_framework(POFX_DEVICE_CONTEXT* pofx) {
  PO_FX_DEVICE description{};
  description.Version = PO_FX_VERSION_V1;
  description.ComponentCount = 1;
  description.ComponentActiveConditionCallback = component_active;
  description.ComponentIdleConditionCallback = component_idle;
  description.ComponentIdleStateCallback = component_idle_state;
  description.DevicePowerRequiredCallback = device_power_required;
  description.DevicePowerNotRequiredCallback = device_power_not_required;
  description.DeviceContext = pofx;
  description.Components[0].IdleStateCount = 2;
  description.Components[0].DeepestWakeableIdleState = 0;
  description.Components[0].IdleStates = pofx->idle_states;
  POHANDLE handle = nullptr;
  const NTSTATUS status =
      PoFxRegisterDevice(WdfDeviceWdmGetPhysicalDevice(pofx->device), &description, &handle);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("PoFxRegisterDevice failed with Error: 0x%08X.", status);
    pofx->handle = nullptr;
    return status;
  }
  pofx->handle = handle;
  // The driver receives the handle before PoFxStartDevicePowerManagement, so it holds it before
  // any framework callbacks begin.
  if (pofx->handle_available != nullptr) {
    pofx->handle_available(pofx->device, handle);
  }
  PoFxStartDevicePowerManagement(handle);
  return STATUS_SUCCESS;
}

// Device start and restart after a stop.
NTSTATUS start_device(WDFDEVICE device) {
  // Refuses a device without initialised settings; in stop-resume mode idle is stopped once,
  // without waiting, and idle_stopped_at_start keeps a restart from stopping it again until the
  // flush clears it.
  POFX_DEVICE_CONTEXT* pofx = PfhGetDeviceContext(device);
  if (pofx == nullptr || !pofx->settings_initialized) {
    verifier_error("device settings not initialised before the device started");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (pofx->mode == PfhS0IdleModeStopResumeIdle && !pofx->idle_stopped_at_start) {
    // The device stays powered until the power framework says it is not needed.
    const NTSTATUS status = WdfDeviceStopIdle(device, FALSE);
    if (!NT_SUCCESS(status)) {
      OXALINK_ERR("WdfDeviceStopIdle failed for WDFDEVICE %p. Error: 0x%08X.",
                  static_cast<void*>(device), status);
      return status;
    }
    pofx->idle_stopped_at_start = true;
  }
  if (pofx->handle == nullptr) {
    return register_with_framework(pofx);
  }
  return STATUS_SUCCESS;
}

// Device start, then the driver's own callback of the same event.
template <PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT WDF_PNPPOWER_EVENT_CALLBACKS::*kDriverCallback>
NTSTATUS start_then_driver(WDFDEVICE device) {
  const NTSTATUS status = start_device(device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT driver =
      PfhGetDeviceContext(device)->driver_pnp.*kDriverCallback;
  return driver != nullptr ? driver(device) : status;
}

// Order matters: the driver's flush runs first, then the queued powered-on report is finished,
// then the driver learns the handle is gone before the unregistration; clearing
// idle_stopped_at_start lets the next start stop idle again.
void pfh_self_managed_io_flush(WDFDEVICE device) {
  POFX_DEVICE_CONTEXT* pofx = PfhGetDeviceContext(device);
  if (pofx == nullptr) {
    return;
  }
  if (pofx->driver_pnp.EvtDeviceSelfManagedIoFlush != nullptr) {
    pofx->driver_pnp.EvtDeviceSelfManagedIoFlush(device);
  }
  // A powered-on report still queued is made before the registration ends.
  WdfWorkItemFlush(pofx->power_required_item);
  if (pofx->handle != nullptr) {
    if (pofx->handle_unavailable != nullptr) {
      pofx->handle_unavailable(device);
    }
    PoFxUnregisterDevice(pofx->handle);
    pofx->handle = nullptr;
  }
  pofx->idle_stopped_at_start = false;
}

// exchange(false) consumes the flag set by a system-working set-power IRP, so the powered-on
// report is made at most once per such IRP; the flag is cleared even when no handle exists.
NTSTATUS pfh_d0_entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous_state) {
  POFX_DEVICE_CONTEXT* pofx = PfhGetDeviceContext(device);
  NTSTATUS status = STATUS_SUCCESS;
  if (pofx != nullptr && pofx->driver_pnp.EvtDeviceD0Entry != nullptr) {
    status = pofx->driver_pnp.EvtDeviceD0Entry(device, previous_state);
  }
  if (NT_SUCCESS(status) && pofx != nullptr && pofx->report_powered_on_at_d0.exchange(false) &&
      pofx->handle != nullptr) {
    PoFxReportDevicePoweredOn(pofx->handle);
  }
  return status;
}

// The driver's preprocess result is ignored and the IRP is always passed on with
// WdfDeviceWdmDispatchPreprocessedIrp; the report flag is set after the driver's callback has run.
NTSTATUS pfh_power_irp_preprocess(WDFDEVICE device, PIRP irp) {
  POFX_DEVICE_CONTEXT* pofx = PfhGetDeviceContext(device);
  if (pofx != nullptr && pofx->driver_preprocess != nullptr) {
    (void)pofx->driver_preprocess(device, irp);
  }
  if (pofx != nullptr && irp->Type == SystemPowerState && irp->State == PowerSystemWorking) {
    pofx->report_powered_on_at_d0 = true;
  }
  return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

}  // namespace

// The name the framework knows the preprocessing by.
NTSTATUS _PfhEvtWdmPowerIrpPreprocess(WDFDEVICE device, PIRP irp) {
  return pfh_power_irp_preprocess(device, irp);
}

// The new initializer starts with all members at their defaults: nothing wrapped, nothing
// assigned, mode invalid.
NTSTATUS PfhInitializerCreate(PPFH_INITIALIZER* initializer) {
  if (initializer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *initializer = new HELPER_INIT;
  return STATUS_SUCCESS;
}

// Accepts a null argument and deletes through the pointer, so calling it on an already-cleaned
// initializer does nothing.
void PfhInitializerCleanup(PPFH_INITIALIZER* initializer) {
  if (initializer != nullptr) {
    delete *initializer;
    *initializer = nullptr;
  }
}

// The caller's struct is changed in place to the wrappers, so they take effect only if that struct
// is registered after this call; the driver's originals are still reached through driver_pnp.
void PfhSetPnpPowerEventCallbacks(PPFH_INITIALIZER initializer,
                                  WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  initializer->driver_pnp = *callbacks;
  initializer->pnp_wrapped = true;
  callbacks->EvtDeviceD0Entry = pfh_d0_entry;
  callbacks->EvtDeviceSelfManagedIoInit =
      start_then_driver<&WDF_PNPPOWER_EVENT_CALLBACKS::EvtDeviceSelfManagedIoInit>;
  callbacks->EvtDeviceSelfManagedIoRestart =
      start_then_driver<&WDF_PNPPOWER_EVENT_CALLBACKS::EvtDeviceSelfManagedIoRestart>;
  callbacks->EvtDeviceSelfManagedIoFlush = pfh_self_managed_io_flush;
}

// Routes only IRP_MJ_POWER with IRP_MN_SET_POWER to the wrapper; the driver's callback is stored,
// and the initializer marked, only when the framework accepts the assignment.
NTSTATUS PfhAssignWdmPowerIrpPreProcessCallback(PWDFDEVICE_INIT device_init,
                                                PPFH_INITIALIZER initializer,
                                                PFN_WDFDEVICE_WDM_IRP_PREPROCESS driver_callback) {
  if (initializer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (initializer->preprocess_assigned) {
    verifier_error("power IRP preprocessing assigned twice");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const UCHAR minors[] = {IRP_MN_SET_POWER};
  const NTSTATUS status = WdfDeviceInitAssignWdmIrpPreprocessCallback(
      device_init, _PfhEvtWdmPowerIrpPreprocess, IRP_MJ_POWER, minors, 1);
  if (NT_SUCCESS(status)) {
    initializer->driver_preprocess = driver_callback;
    initializer->preprocess_assigned = true;
  }
  return status;
}

// Either callback may be null; registration and flush check each one before calling it.
void PfhSetPowerHandleCallbacks(PPFH_INITIALIZER initializer,
                                PFN_PFH_POWER_HANDLE_AVAILABLE available,
                                PFN_PFH_POWER_HANDLE_UNAVAILABLE unavailable) {
  initializer->handle_available = available;
  initializer->handle_unavailable = unavailable;
}

void PfhSetS0IdleConfiguration(PPFH_INITIALIZER initializer, PFH_S0IDLE_MODE mode) {
  initializer->mode = mode;
}

// Checks run in order: reuse, then missing settings, then a context that already exists
// (STATUS_OBJECT_NAME_EXISTS is a success code and is treated as a second initialisation); used is
// set only at the very end, after the work item is created.
NTSTATUS PfhInitializeDeviceSettings(WDFDEVICE device, PPFH_INITIALIZER initializer) {
  if (initializer == nullptr || device == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (initializer->used) {
    verifier_error("initializer used for a second device");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (!initializer->pnp_wrapped || !initializer->preprocess_assigned ||
      initializer->mode == PfhS0IdleModeInvalid) {
    verifier_error(!initializer->pnp_wrapped           ? "PnP power callbacks not set"
                   : !initializer->preprocess_assigned ? "power IRP preprocessing not assigned"
                                                       : "S0-idle mode not set");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, POFX_DEVICE_CONTEXT);
  PVOID memory = nullptr;
  NTSTATUS status = WdfObjectAllocateContext(device, &attributes, &memory);
  if (!NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_EXISTS) {
    verifier_error("device settings initialised twice");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  auto* pofx = static_cast<POFX_DEVICE_CONTEXT*>(memory);
  pofx->device = device;
  pofx->driver_pnp = initializer->driver_pnp;
  pofx->driver_preprocess = initializer->driver_preprocess;
  pofx->handle_available = initializer->handle_available;
  pofx->handle_unavailable = initializer->handle_unavailable;
  pofx->mode = initializer->mode;
  // F0 (working) and F1: 5 ms to leave, worth entering for 50 ms or more.
  pofx->idle_states[0] = {0, 0, PO_FX_UNKNOWN_POWER};
  pofx->idle_states[1] = {kF1TransitionLatency, kF1Residency, PO_FX_UNKNOWN_POWER};

  WDF_WORKITEM_CONFIG config;
  WDF_WORKITEM_CONFIG_INIT(&config, power_required_work);
  config.AutomaticSerialization = FALSE;
  WDF_OBJECT_ATTRIBUTES item_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&item_attributes);
  // Parenting to the device ties the work item's lifetime to the device;
  // WdfWorkItemGetParentObject in power_required_work relies on this parent.
  item_attributes.ParentObject = device;
  status = WdfWorkItemCreate(&config, &item_attributes, &pofx->power_required_item);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  pofx->settings_initialized = true;
  initializer->used = true;
  return STATUS_SUCCESS;
}

// Does nothing before PfhInitializeDeviceSettings has created the context; device_power_required
// reads the flag.
void PfhSetNotPowerPageable(WDFDEVICE device) {
  if (POFX_DEVICE_CONTEXT* pofx = PfhGetDeviceContext(device)) {
    pofx->not_power_pageable = true;
  }
}

// A null device gives null instead of a context lookup, which the callers test for.
POFX_DEVICE_CONTEXT* PfhGetDeviceContext(WDFDEVICE device) {
  return device == nullptr ? nullptr : PofxGetContext(device);
}

}  // namespace vlt::zeu::oxalink
