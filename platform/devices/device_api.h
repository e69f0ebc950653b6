// Device enumeration and control as the service calls them: the SetupAPI enumeration of a
// device-interface class, opening an interface by its path, DeviceIoControl and GetLastError
// with Windows error numbers. The calls go to the process's IDeviceApi: the driver-host one
// (host_device_api.h) unless a test installs another. Thread-safe; the last error is per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kmdf/win_types.h"

namespace vlt::zeu::platform::devices {

using DWORD = uint32_t;
using BOOL = int;
using HANDLE = void*;
using HDEVINFO = void*;
using HWND = void*;
using PCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using DWORDLONG = uint64_t;
using platform::GUID;

// All bits set: the platform's failure value from CreateFileA, so a failed open is recognised by
// this value, not by null.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Bit flags for SetupDiGetClassDevsA, combined with |; DIGCF_PRESENT | DIGCF_DEVICEINTERFACE =
// 0x12 asks for the interfaces of class_guid whose devices are present.
inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
// Driver types for the driver-info-list calls: class drivers or compatible drivers.
inline constexpr DWORD SPDIT_CLASSDRIVER = 1;
inline constexpr DWORD SPDIT_COMPATDRIVER = 2;
// Bit in SP_DEVICE_INTERFACE_DATA::Flags marking an interface as active.
inline constexpr DWORD SPINT_ACTIVE = 1;

// Access rights for CreateFileA; read and write together are 0xC0000000.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
// Share-mode bits for CreateFileA; OPEN_EXISTING opens a device only if it already exists and
// never creates one.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;

// Error numbers that these calls set.
inline constexpr DWORD ERROR_SUCCESS = 0;
// Windows values, so a number logged from GetLastError reads the same as on the platform.
// ERROR_NO_MORE_ITEMS ends an enumeration loop over index, and ERROR_INSUFFICIENT_BUFFER answers
// an interface-detail query made with too small a buffer.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr DWORD ERROR_DEVICE_REMOVED = 1617;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// As on the platform, cbSize is set to the structure's size before the structure is passed in; the
// same holds for the other structures that carry cbSize.
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  uintptr_t Reserved;
};
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  uintptr_t Reserved;
};
// DevicePath runs as long as its string: the buffer is allocated at the required_size from a first
// query and then used through this type.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), whatever the buffer's size
  char DevicePath[1];
};
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
struct SP_DRVINFO_DATA_A {
  DWORD cbSize;
  DWORD DriverType;
  uintptr_t Reserved;
  char Description[256];
  char MfgName[256];
  char ProviderName[256];
  FILETIME DriverDate;
  DWORDLONG DriverVersion;  // four 16-bit fields, major highest
};
// Declared only, since the calls take them by pointer.
struct OVERLAPPED;
struct SECURITY_ATTRIBUTES;

// The calls, shaped like the platform's; one implementation routes them to the driver host.
class IDeviceApi {
 public:
  // Each method has the platform call's parameters and return type, so the forwarders pass
  // arguments through one to one; an implementation must override every one of them to be created.
  virtual ~IDeviceApi() = default;
  virtual HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND parent,
                                        DWORD flags) = 0;
  virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* info) = 0;
  virtual BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info,
                                          DWORD driver_type) = 0;
  virtual BOOL SetupDiEnumDriverInfoA(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type,
                                      DWORD index, SP_DRVINFO_DATA_A* driver) = 0;
  virtual BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info,
                                            DWORD driver_type) = 0;
  virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* info,
                                           const GUID* interface_class, DWORD index,
                                           SP_DEVICE_INTERFACE_DATA* data) = 0;
  virtual BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                                SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                                DWORD detail_size, DWORD* required_size,
                                                SP_DEVINFO_DATA* info) = 0;
  virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;
  virtual HANDLE CreateFileA(PCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                             DWORD disposition, DWORD flags, HANDLE template_file) = 0;
  virtual BOOL CloseHandle(HANDLE handle) = 0;
  // Like the platform's, the BOOL results are nonzero for success and zero for failure.
  virtual BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size,
                               LPVOID output, DWORD output_size, LPDWORD bytes_returned,
                               OVERLAPPED* overlapped) = 0;
  virtual BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read,
                        OVERLAPPED* overlapped) = 0;
  virtual BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
                         OVERLAPPED* overlapped) = 0;
};

// The process's implementation; `api` replaces it (null restores the driver-host one). Replace
// it only while no call runs.
IDeviceApi& device_api();
// Stores the pointer only: the caller keeps the object alive while it is installed and restores
// null before destroying it.
void set_device_api(IDeviceApi* api);

// The calling thread's last error.
DWORD GetLastError();
// Writes only the calling thread's value, so an error set on one thread is not seen on another.
void SetLastError(DWORD error);

// The calls, forwarded to device_api().
HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* info);
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type);
BOOL SetupDiEnumDriverInfoA(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type, DWORD index,
                            SP_DRVINFO_DATA_A* driver);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID* interface_class,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detail_size,
                                      DWORD* required_size, SP_DEVINFO_DATA* info);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
HANDLE CreateFileA(PCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL CloseHandle(HANDLE handle);
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output,
                     DWORD output_size, LPDWORD bytes_returned, OVERLAPPED* overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
               OVERLAPPED* overlapped);

}  // namespace vlt::zeu::platform::devices
