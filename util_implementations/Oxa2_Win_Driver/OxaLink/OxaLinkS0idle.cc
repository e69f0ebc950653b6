// Power management of the device: D0 entry and exit.
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_print.h"

namespace vlt::zeu::oxalink {

NTSTATUS OxaLinkDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  (void)OxaLinkEnableMemoryAndBusMaster(context);
  context->in_d0 = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS OxaLinkDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state) {
  PDEVICE_CONTEXT context = DeviceGetContext(device);
  context->in_d0 = FALSE;
  context->target_power_state = static_cast<ULONG>(target_state);
  return STATUS_SUCCESS;
}

}  // namespace vlt::zeu::oxalink
