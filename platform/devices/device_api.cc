/*
 * Forwards every device call to one IDeviceApi, looked up anew on each call: the one installed by
 * set_device_api, or HostDeviceApi::instance() while none is. The last error lives in a
 * thread_local variable, so each thread sees only its own.
 */
#include "platform/devices/device_api.h"

#include <atomic>

#include "platform/devices/host_device_api.h"

namespace vlt::zeu::platform::devices {
namespace {

// Starts at ERROR_SUCCESS on each thread and changes only through SetLastError.
thread_local DWORD last_error = ERROR_SUCCESS;
// Null means no replacement, and device_api then falls back to the driver-host implementation.
std::atomic<IDeviceApi*> replacement{nullptr};

}  // namespace

IDeviceApi& device_api() {
  // The acquire load pairs with the release store in set_device_api, so a thread that sees the new
  // pointer also sees the object's construction.
  IDeviceApi* api = replacement.load(std::memory_order_acquire);
  return api != nullptr ? *api : HostDeviceApi::instance();
}

// Storing null restores the driver-host implementation from the next call on.
void set_device_api(IDeviceApi* api) { replacement.store(api, std::memory_order_release); }

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

// Each forwarder passes its arguments and the result through unchanged and sets no error itself.
HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags) {
  return device_api().SetupDiGetClassDevsA(class_guid, enumerator, parent, flags);
}
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* info) {
  return device_api().SetupDiEnumDeviceInfo(set, index, info);
}
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type) {
  return device_api().SetupDiBuildDriverInfoList(set, info, driver_type);
}
BOOL SetupDiEnumDriverInfoA(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type, DWORD index,
                            SP_DRVINFO_DATA_A* driver) {
  return device_api().SetupDiEnumDriverInfoA(set, info, driver_type, index, driver);
}
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type) {
  return device_api().SetupDiDestroyDriverInfoList(set, info, driver_type);
}
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID* interface_class,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data) {
  return device_api().SetupDiEnumDeviceInterfaces(set, info, interface_class, index, data);
}
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detail_size,
                                      DWORD* required_size, SP_DEVINFO_DATA* info) {
  return device_api().SetupDiGetDeviceInterfaceDetailA(set, data, detail, detail_size,
                                                       required_size, info);
}
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  return device_api().SetupDiDestroyDeviceInfoList(set);
}
HANDLE CreateFileA(PCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  return device_api().CreateFileA(path, access, share, security, disposition, flags, template_file);
}
BOOL CloseHandle(HANDLE handle) { return device_api().CloseHandle(handle); }
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output,
                     DWORD output_size, LPDWORD bytes_returned, OVERLAPPED* overlapped) {
  return device_api().DeviceIoControl(device, code, input, input_size, output, output_size,
                                      bytes_returned, overlapped);
}
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read, OVERLAPPED* overlapped) {
  return device_api().ReadFile(file, buffer, size, bytes_read, overlapped);
}
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
               OVERLAPPED* overlapped) {
  return device_api().WriteFile(file, buffer, size, bytes_written, overlapped);
}

}  // namespace vlt::zeu::platform::devices
