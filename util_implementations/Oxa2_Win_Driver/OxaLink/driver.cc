// Driver entry, device add and the driver's cleanup.
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_print.h"

namespace vlt::zeu::oxalink {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  // Tracing starts before WdfDriverCreate so that its failure can be logged below.
  WPP_INIT_TRACING(driver_object, registry_path);

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = OxaLinkEvtDriverContextCleanup;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, OxaLinkEvtDeviceAdd);

  const NTSTATUS status =
      WdfDriverCreate(driver_object, registry_path, &attributes, &config, WDF_NO_HANDLE);
  // Without a framework driver object, the cleanup callback never runs, so tracing has to be
  // stopped here.
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfDriverCreate failed 0x%08X", status);
    WPP_CLEANUP(driver_object);
    return status;
  }
  return status;
}

// Pairs with WPP_INIT_TRACING: once the framework driver is deleted, tracing stops on the
// underlying WDM driver object.
void OxaLinkEvtDriverContextCleanup(WDFOBJECT driver_object) {
  WPP_CLEANUP(WdfDriverWdmGetDriverObject(static_cast<WDFDRIVER>(driver_object)));
}

// Registered in add_device as the device's cleanup, but it has nothing to release.
void OxaLinkEvtDeviceContextCleanup(WDFOBJECT) {}

namespace {

// The wake callbacks arm nothing and report success. Each of them is registered in add_device's
// power-policy callbacks.
NTSTATUS OxaLinkEvtDeviceArmWakeFromS0(WDFDEVICE) { return STATUS_SUCCESS; }
void OxaLinkEvtDeviceDisarmWakeFromS0(WDFDEVICE) {}
void OxaLinkEvtDeviceWakeFromS0Triggered(WDFDEVICE) {}
NTSTATUS OxaLinkEvtDeviceArmWakeFromSx(WDFDEVICE) { return STATUS_SUCCESS; }
void OxaLinkEvtDeviceDisarmWakeFromSx(WDFDEVICE) {}
void OxaLinkEvtDeviceWakeFromSxTriggered(WDFDEVICE) {}

}  // namespace

NTSTATUS OxaLinkEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  return STATUS_SUCCESS;
}

namespace {

// Device add without the power-framework initializer's life.
NTSTATUS add_device(PWDFDEVICE_INIT device_init, PPFH_INITIALIZER pfh) {
  WDF_OBJECT_ATTRIBUTES request_attributes;
  // Every request gets a REQUEST_CONTEXT.
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(device_init, &request_attributes);
  WDF_IO_TYPE_CONFIG io_config;
  WDF_IO_TYPE_CONFIG_INIT(&io_config);
  // Reads, writes and device controls all use direct I/O.
  io_config.ReadWriteIoType = WdfDeviceIoDirect;
  io_config.DeviceControlIoType = WdfDeviceIoDirect;
  WdfDeviceInitSetIoTypeEx(device_init, &io_config);

  WDF_PNPPOWER_EVENT_CALLBACKS pnp_power;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp_power);
  pnp_power.EvtDeviceD0Entry = OxaLinkDeviceD0Entry;
  pnp_power.EvtDeviceD0Exit = OxaLinkDeviceD0Exit;
  pnp_power.EvtDevicePrepareHardware = OxaLinkEvtDevicePrepareHardware;
  pnp_power.EvtDeviceReleaseHardware = OxaLinkEvtDeviceReleaseHardware;
  pnp_power.EvtDeviceD0ExitPreInterruptsDisabled = OxaLinkEvtDeviceD0ExitPreInterruptsDisabled;
  // The support must wrap the callbacks before they are handed to the framework, so that its own
  // D0-entry and self-managed I/O handlers run in front of the driver's.
  PfhSetPnpPowerEventCallbacks(pfh, &pnp_power);
  WdfDeviceInitSetPnpPowerEventCallbacks(device_init, &pnp_power);

  WDF_POWER_POLICY_EVENT_CALLBACKS power_policy;
  WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&power_policy);
  power_policy.EvtDeviceArmWakeFromS0 = OxaLinkEvtDeviceArmWakeFromS0;
  power_policy.EvtDeviceDisarmWakeFromS0 = OxaLinkEvtDeviceDisarmWakeFromS0;
  power_policy.EvtDeviceWakeFromS0Triggered = OxaLinkEvtDeviceWakeFromS0Triggered;
  power_policy.EvtDeviceArmWakeFromSx = OxaLinkEvtDeviceArmWakeFromSx;
  power_policy.EvtDeviceDisarmWakeFromSx = OxaLinkEvtDeviceDisarmWakeFromSx;
  power_policy.EvtDeviceWakeFromSxTriggered = OxaLinkEvtDeviceWakeFromSxTriggered;
  WdfDeviceInitSetPowerPolicyEventCallbacks(device_init, &power_policy);

  // Takes device_init, so it has to run before WdfDeviceCreate consumes it; its failure fails
  // device add.
  NTSTATUS status =
      PfhAssignWdmPowerIrpPreProcessCallback(device_init, pfh, OxaLinkEvtWdmPowerIrpPreprocess);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("PfhAssignWdmPowerIrpPreProcessCallback failed with error: 0x%08X", status);
    return status;
  }

  WDF_OBJECT_ATTRIBUTES device_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&device_attributes, DEVICE_CONTEXT);
  // Device-scope synchronization makes the framework serialize this device's queue and object
  // callbacks.
  device_attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
  device_attributes.EvtCleanupCallback = OxaLinkEvtDeviceContextCleanup;
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&device_init, &device_attributes, &device);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfDeviceCreate failed with error: 0x%08X", status);
    return status;
  }

  // The handle callbacks and the idle mode have to be set before PfhInitializeDeviceSettings,
  // which rejects an initializer that is missing a step.
  PfhSetPowerHandleCallbacks(pfh, OxaLinkPoFxHandleAvailable, OxaLinkPoFxHandleUnavailable);
  PfhSetS0IdleConfiguration(pfh, PfhS0IdleModeStopResumeIdle);

  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle_settings;
  // The device idles after 10000 ms (WDF counts IdleTimeout in milliseconds), cannot wake itself
  // from S0, and is kept out of D3cold.
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle_settings, IdleCannotWakeFromS0);
  idle_settings.DxState = PowerDeviceMaximum;
  idle_settings.IdleTimeout = 10000;
  idle_settings.UserControlOfIdleSettings = IdleAllowUserControl;
  idle_settings.Enabled = WdfTrue;
  idle_settings.PowerUpIdleDeviceOnSystemWake = WdfTrue;
  idle_settings.IdleTimeoutType = DriverManagedIdleTimeout;
  idle_settings.ExcludeD3Cold = WdfTrue;
  status = WdfDeviceAssignS0IdleSettings(device, &idle_settings);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfDeviceAssignS0IdleSettings failed with error: 0x%08X", status);
    return status;
  }

  status = PfhInitializeDeviceSettings(device, pfh);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("PfhInitializeDeviceSettings failed with error: 0x%08X", status);
    return status;
  }

  WDFSTRING version = nullptr;
  // The string exists only so that the version lookup can be checked; it is deleted before the
  // status test, so it is freed on both paths.
  status = WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &version);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("WdfStringCreate failed - error: 0x%08X", status);
    return status;
  }
  status = WdfDriverRetrieveVersionString(WdfGetDriver(), version);
  WdfObjectDelete(version);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("RetrieveVersionString failed - error: 0x%08X", status);
    return status;
  }

  PDEVICE_CONTEXT context = DeviceGetContext(device);
  if (context == nullptr) {
    OXALINK_ERR("***> Failed to get device context");
    return STATUS_INVALID_HANDLE;
  }
  context->device = device;

  // Creates the interface that user mode opens; a failure here stops device add.
  status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_OXALINK, nullptr);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("DeviceCreateDeviceInterface failed - error: 0x%08X", status);
    return status;
  }

  WdfDeviceSetAlignmentRequirement(device, FILE_LONG_ALIGNMENT);

  // Queue setup has to follow context->device, which is set just above.
  status = OxaLinkQueueInitialize(device);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("OxaLinkQueueInitialize failed - 0x%08X", status);
    return status;
  }

  // Queries version 1 of the D3cold support interface from the lower target, straight into the
  // context; if it is unavailable, device add fails.
  status =
      WdfIoTargetQueryForInterface(WdfDeviceGetIoTarget(device), &GUID_D3COLD_SUPPORT_INTERFACE,
                                   reinterpret_cast<PINTERFACE>(&context->d3cold_interface),
                                   sizeof(D3COLD_SUPPORT_INTERFACE), 1, nullptr);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("DeviceQueryD3ColdInterface failed - 0x%08X", status);
    return status;
  }
  return status;
}

}  // namespace

// Creates the power-framework initializer and always releases it after add_device, whatever the
// result. That is why add_device's early returns never have to clean it up.
NTSTATUS OxaLinkEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT device_init) {
  PPFH_INITIALIZER pfh = nullptr;
  NTSTATUS status = PfhInitializerCreate(&pfh);
  if (!NT_SUCCESS(status)) {
    OXALINK_ERR("PfhInitializerCreate failed with error: 0x%08X", status);
    return status;
  }
  status = add_device(device_init, pfh);
  PfhInitializerCleanup(&pfh);
  return status;
}

}  // namespace vlt::zeu::oxalink
