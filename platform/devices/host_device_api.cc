/*
 * Emulates the SetupDi enumeration, file-handle and I/O calls over the kmdf driver host.
 * Enumeration copies the host's interface records into a DevInfoSet kept under a made-up HDEVINFO.
 * CreateFileA turns an interface path into a host device slot kept under a made-up HANDLE.
 * DeviceIoControl, ReadFile and WriteFile look that slot up and pass the request to the host. Both
 * kinds of handle come from one counter guarded by mu_ but live in two separate maps, so a set
 * handle is never accepted as a file handle or the reverse. A failure returns 0 after storing a
 * Win32 code with SetLastError.
 */
#include "platform/devices/host_device_api.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "platform/devices/win32_error.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"

namespace vlt::zeu::platform::devices {
namespace {

// Name passed to the host together with the driver entry when enumeration starts it.
constexpr char kDriverName[] = "OxaLink";
// Bytes in the detail record before the path text; the required size is this plus the path and its
// NUL.
constexpr size_t kDevicePathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// Stores the error for the calling thread and returns FALSE, so each failing path is a single
// return statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Copies at most 255 characters and always terminates, so a longer text is cut instead of running
// past the fixed fields of SP_DRVINFO_DATA_A.
void copy_text(char (&dest)[256], const char* text) {
  std::strncpy(dest, text, sizeof dest - 1);
  dest[sizeof dest - 1] = '\0';
}

}  // namespace

HostDeviceApi& HostDeviceApi::instance() {
  static HostDeviceApi* api = new HostDeviceApi;  // outlives every caller
  return *api;
}

// Packs up to four decimal fields of kOxaLinkVersion into 16-bit groups, most significant first;
// any non-digit ends a field, and a field above 65535 is held at 65535. Missing trailing fields
// become zero: for the text 2.7 the loop ends at the NUL with fields 2 and 7 and version
// 0x00020007, and the final shift by 32 gives 0x0002000700000000.
DWORDLONG HostDeviceApi::driver_package_version() {
  DWORDLONG version = 0;
  DWORDLONG field = 0;
  int fields = 0;
  for (const char* p = oxalink::kOxaLinkVersion;; ++p) {
    if (*p >= '0' && *p <= '9') {
      field = std::min<DWORDLONG>(field * 10 + static_cast<DWORDLONG>(*p - '0'), 0xFFFF);
      continue;
    }
    version = (version << 16) | field;
    field = 0;
    // Stops after the fourth field even if text remains, or at the terminator; two separators in a
    // row yield a zero field.
    if (++fields == 4 || *p == '\0') {
      break;
    }
  }
  return version << (16 * (4 - fields));
}

// Steps by 4 from 0x1000, so the first handle is 0x1004 and no value is handed out twice; set and
// file handles share this sequence.
HANDLE HostDeviceApi::new_handle() {
  next_handle_ += 4;
  return reinterpret_cast<HANDLE>(next_handle_);
}

HostDeviceApi::DevInfoSet* HostDeviceApi::find_set(HDEVINFO set) {
  auto it = sets_.find(reinterpret_cast<uintptr_t>(set));
  return it == sets_.end() ? nullptr : it->second.get();
}

HostDeviceApi::DevInfoSet* HostDeviceApi::driver_list_set(HDEVINFO handle, SP_DEVINFO_DATA* info,
                                                          DWORD driver_type) {
  DevInfoSet* set = find_set(handle);
  if (set == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Driver lists are per device and of compatible drivers only.
  if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA) ||
      driver_type != SPDIT_COMPATDRIVER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return set;
}

// Returns a shared copy so the slot stays alive for the whole request even if CloseHandle erases
// the map entry meanwhile; the lock is held only for the lookup.
std::shared_ptr<kmdf::DeviceSlot> HostDeviceApi::find_file(HANDLE handle) {
  MutexLock lock(mu_);
  auto it = files_.find(reinterpret_cast<uintptr_t>(handle));
  return it == files_.end() ? nullptr : it->second;
}

// A null class is accepted only with DIGCF_ALLCLASSES. A set is filled only when
// DIGCF_DEVICEINTERFACE comes with a class; otherwise the handle is valid but the set is empty.
HDEVINFO HostDeviceApi::SetupDiGetClassDevsA(const GUID* class_guid, PCSTR, HWND, DWORD flags) {
  if (class_guid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The first enumeration brings the driver and its devices up.
  kmdf::DriverHost& host = kmdf::DriverHost::instance();
  (void)host.start(&oxalink::DriverEntry, kDriverName);
  // The result of start is ignored. The set is a copy of the host's records, so devices that
  // appear later are not seen through this handle.
  auto set = std::make_unique<DevInfoSet>();
  if ((flags & DIGCF_DEVICEINTERFACE) != 0 && class_guid != nullptr) {
    set->interface_class = *class_guid;
    set->interfaces = host.interfaces(*class_guid);
    // Collects each device index once, in order of first appearance, so SetupDiEnumDeviceInfo
    // counts devices rather than interfaces.
    for (const auto& record : set->interfaces) {
      if (std::find(set->devices.begin(), set->devices.end(), record.device_index) ==
          set->devices.end()) {
        set->devices.push_back(record.device_index);
      }
    }
  }
  // The lock is taken only to register the handle, so the host calls above run without mu_.
  MutexLock lock(mu_);
  HANDLE handle = new_handle();
  sets_[reinterpret_cast<uintptr_t>(handle)] = std::move(set);
  return handle;
}

BOOL HostDeviceApi::SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* info) {
  MutexLock lock(mu_);
  DevInfoSet* set = find_set(handle);
  if (set == nullptr) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  if (index >= set->devices.size()) {
    return fail(ERROR_NO_MORE_ITEMS);
  }
  info->ClassGuid = set->interface_class;
  // DevInst is the device index plus one, so 0 never names a device; index 1 over devices {0, 1}
  // gives DevInst 2. The interface and detail calls use this same encoding.
  info->DevInst = static_cast<DWORD>(set->devices[index]) + 1;
  info->Reserved = index;
  return 1;
}

BOOL HostDeviceApi::SetupDiBuildDriverInfoList(HDEVINFO handle, SP_DEVINFO_DATA* info,
                                               DWORD driver_type) {
  MutexLock lock(mu_);
  DevInfoSet* set = driver_list_set(handle, info, driver_type);
  if (set == nullptr) {
    return 0;
  }
  // Only the DevInst is recorded; building the list twice changes nothing because it is a set.
  set->driver_lists.insert(info->DevInst);
  return 1;
}

BOOL HostDeviceApi::SetupDiEnumDriverInfoA(HDEVINFO handle, SP_DEVINFO_DATA* info,
                                           DWORD driver_type, DWORD index,
                                           SP_DRVINFO_DATA_A* driver) {
  MutexLock lock(mu_);
  DevInfoSet* set = driver_list_set(handle, info, driver_type);
  if (set == nullptr) {
    return 0;
  }
  if (driver == nullptr || driver->cbSize != sizeof(SP_DRVINFO_DATA_A)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  // Each built list holds exactly one driver, so only index 0 answers, and only after
  // SetupDiBuildDriverInfoList for this DevInst.
  if (!set->driver_lists.contains(info->DevInst) || index > 0) {
    return fail(ERROR_NO_MORE_ITEMS);
  }
  driver->DriverType = SPDIT_COMPATDRIVER;
  copy_text(driver->Description, "Oxa-2 PCIe accelerator");
  copy_text(driver->MfgName, "Oxa");
  copy_text(driver->ProviderName, "Oxa");
  // No date is reported; the version is the only field that depends on the driver package.
  driver->DriverDate = FILETIME{};
  driver->DriverVersion = driver_package_version();
  return 1;
}

// A null info clears the lists of every device, and an unknown DevInst is erased silently with
// success. The driver type is not checked here.
BOOL HostDeviceApi::SetupDiDestroyDriverInfoList(HDEVINFO handle, SP_DEVINFO_DATA* info, DWORD) {
  MutexLock lock(mu_);
  DevInfoSet* set = find_set(handle);
  if (set == nullptr) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (info != nullptr) {
    set->driver_lists.erase(info->DevInst);
  } else {
    set->driver_lists.clear();
  }
  return 1;
}

BOOL HostDeviceApi::SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* info,
                                                const GUID* interface_class, DWORD index,
                                                SP_DEVICE_INTERFACE_DATA* data) {
  MutexLock lock(mu_);
  DevInfoSet* set = find_set(handle);
  if (set == nullptr) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (interface_class == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  // A different class is not an error, just an empty sequence, the same answer a set built for
  // another class gives.
  if (!(*interface_class == set->interface_class)) {
    return fail(ERROR_NO_MORE_ITEMS);
  }
  // With info given, index counts only that device's interfaces: for interfaces of devices 0 and 1
  // and DevInst 2, index 0 skips position 0 and returns position 1, stored as Reserved 2.
  DWORD seen = 0;
  for (size_t i = 0; i < set->interfaces.size(); ++i) {
    if (info != nullptr &&
        static_cast<DWORD>(set->interfaces[i].device_index) + 1 != info->DevInst) {
      continue;
    }
    if (seen++ == index) {
      data->InterfaceClassGuid = set->interface_class;
      data->Flags = SPINT_ACTIVE;
      // Reserved holds the position plus one so that zero marks data this call never filled; the
      // detail call rejects it.
      data->Reserved = i + 1;
      return 1;
    }
  }
  return fail(ERROR_NO_MORE_ITEMS);
}

BOOL HostDeviceApi::SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle,
                                                     SP_DEVICE_INTERFACE_DATA* data,
                                                     SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                                     DWORD detail_size, DWORD* required_size,
                                                     SP_DEVINFO_DATA* info) {
  MutexLock lock(mu_);
  DevInfoSet* set = find_set(handle);
  if (set == nullptr) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set->interfaces.size()) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const kmdf::InterfaceRecord& record = set->interfaces[data->Reserved - 1];
  const auto needed = static_cast<DWORD>(kDevicePathOffset + record.path.size() + 1);
  // The size is reported before any buffer check, so the usual first call with no buffer learns it
  // while failing.
  if (required_size != nullptr) {
    *required_size = needed;
  }
  if (detail == nullptr) {
    // No buffer with size zero is the size query; no buffer with a nonzero size is a bad buffer.
    return fail(detail_size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
  }
  // cbSize must be the fixed record size, not the buffer length.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  if (detail_size < needed) {
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(reinterpret_cast<char*>(detail) + kDevicePathOffset, record.path.c_str(),
              record.path.size() + 1);
  // Info is checked after the path is copied, so a bad info size fails the call with the path
  // already written.
  if (info != nullptr) {
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) {
      return fail(ERROR_INVALID_USER_BUFFER);
    }
    info->ClassGuid = set->interface_class;
    info->DevInst = static_cast<DWORD>(record.device_index) + 1;
  }
  return 1;
}

BOOL HostDeviceApi::SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  MutexLock lock(mu_);
  // Only set handles are erased here; file handles live in files_ and are closed by CloseHandle.
  if (sets_.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return 1;
}

// Only OPEN_EXISTING is honoured; access, share, flags and template are ignored. Each call yields
// a new handle, so one device can be open several times at once.
HANDLE HostDeviceApi::CreateFileA(PCSTR path, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                                  DWORD, HANDLE) {
  if (path == nullptr || disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The host resolves the path without mu_ held; a path it does not know gives
  // ERROR_FILE_NOT_FOUND.
  auto slot = kmdf::DriverHost::instance().open(path);
  if (!slot) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  MutexLock lock(mu_);
  HANDLE handle = new_handle();
  files_[reinterpret_cast<uintptr_t>(handle)] = std::move(slot);
  return handle;
}

BOOL HostDeviceApi::CloseHandle(HANDLE handle) {
  MutexLock lock(mu_);
  // Dropping the entry releases this handle's reference; a request already running keeps its own
  // copy from find_file.
  if (files_.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return 1;
}

BOOL HostDeviceApi::DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size,
                                    LPVOID output, DWORD output_size, LPDWORD bytes_returned,
                                    OVERLAPPED* overlapped) {
  auto slot = find_file(device);
  if (!slot) {
    return fail(ERROR_INVALID_HANDLE);
  }
  // Only synchronous calls, which must say where the count goes.
  if (overlapped != nullptr || bytes_returned == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  *bytes_returned = 0;
  // The count was zeroed just above, so every failure from here on reports 0 bytes.
  if ((input == nullptr && input_size != 0) || (output == nullptr && output_size != 0)) {
    return fail(ERROR_NOACCESS);
  }
  // The driver call runs outside mu_, so requests on different handles proceed concurrently.
  const kmdf::IoResult result = kmdf::DriverHost::instance().device_io_control(
      *slot, code, input, input_size, output, output_size);
  // A warning status, neither success nor error, still reports the count the driver set but then
  // fails the call with its mapped error. The count is clamped to the DWORD range.
  if (!NT_ERROR(result.status)) {
    *bytes_returned = static_cast<DWORD>(
        std::min<ULONG_PTR>(result.information, std::numeric_limits<DWORD>::max()));
  }
  if (!NT_SUCCESS(result.status)) {
    return fail(win32_error_from_ntstatus(result.status));
  }
  return 1;
}

// Shared body of ReadFile and WriteFile with the same checks as DeviceIoControl, but the count is
// set only on success and clamped to the requested size.
BOOL HostDeviceApi::transfer(HANDLE file, bool read, void* buffer, DWORD size, LPDWORD count,
                             OVERLAPPED* overlapped) {
  auto slot = find_file(file);
  if (!slot) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (overlapped != nullptr || count == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  *count = 0;
  if (buffer == nullptr && size != 0) {
    return fail(ERROR_NOACCESS);
  }
  kmdf::DriverHost& host = kmdf::DriverHost::instance();
  const kmdf::IoResult result =
      read ? host.read(*slot, buffer, size) : host.write(*slot, buffer, size);
  if (!NT_SUCCESS(result.status)) {
    return fail(win32_error_from_ntstatus(result.status));
  }
  *count = static_cast<DWORD>(std::min<ULONG_PTR>(result.information, size));
  return 1;
}

BOOL HostDeviceApi::ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read,
                             OVERLAPPED* overlapped) {
  return transfer(file, true, buffer, size, bytes_read, overlapped);
}

BOOL HostDeviceApi::WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
                              OVERLAPPED* overlapped) {
  // The write path only reads the buffer.
  return transfer(file, false, const_cast<void*>(buffer), size, bytes_written, overlapped);
}

}  // namespace vlt::zeu::platform::devices
