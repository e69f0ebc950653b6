// The one conversion of driver statuses into the Windows error numbers that GetLastError shows.
// No state; any thread.
#pragma once

#include "platform/devices/device_api.h"
#include "platform/kmdf/nt_status.h"

namespace vlt::zeu::platform::devices {

// ERROR_SUCCESS for success statuses; statuses without a Windows error of their own give
// ERROR_MR_MID_NOT_FOUND, as the platform's own conversion does.
DWORD win32_error_from_ntstatus(NTSTATUS status);

}  // namespace vlt::zeu::platform::devices
