// The device calls routed to the driver host: the first enumeration starts the host with the
// OxaLink driver (driver entry, one device per simulated chip); a device-control request goes
// through the driver's queue and its status becomes the thread's last error through
// win32_error_from_ntstatus. Only device-interface classes are enumerated; I/O is synchronous.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/base/mutex.h"
#include "platform/devices/device_api.h"
#include "platform/kmdf/driver_host.h"

namespace vlt::zeu::platform::devices {

class HostDeviceApi final : public IDeviceApi {
 public:
  static HostDeviceApi& instance();

  HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND parent,
                                DWORD flags) override;
  BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* info) override;
  BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type) override;
  BOOL SetupDiEnumDriverInfoA(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type, DWORD index,
                              SP_DRVINFO_DATA_A* driver) override;
  BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* info,
                                    DWORD driver_type) override;
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID* interface_class,
                                   DWORD index, SP_DEVICE_INTERFACE_DATA* data) override;
  BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                        SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                        DWORD detail_size, DWORD* required_size,
                                        SP_DEVINFO_DATA* info) override;
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
  HANDLE CreateFileA(PCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                     DWORD disposition, DWORD flags, HANDLE template_file) override;
  BOOL CloseHandle(HANDLE handle) override;
  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output,
                       DWORD output_size, LPDWORD bytes_returned, OVERLAPPED* overlapped) override;
  BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read,
                OVERLAPPED* overlapped) override;
  BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written,
                 OVERLAPPED* overlapped) override;

  // Version of the driver package as SetupDiEnumDriverInfoA reports it.
  static DWORDLONG driver_package_version();

 private:
  struct DevInfoSet {
    GUID interface_class{};
    std::vector<kmdf::InterfaceRecord> interfaces;
    std::vector<int> devices;  // device indices in order, one element per device
    std::set<DWORD> driver_lists;
  };

  DevInfoSet* find_set(HDEVINFO set) REQUIRES(mu_);
  // The set for a driver-list call, or null with the last error set.
  DevInfoSet* driver_list_set(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD driver_type) REQUIRES(mu_);
  std::shared_ptr<kmdf::DeviceSlot> find_file(HANDLE handle);
  HANDLE new_handle() REQUIRES(mu_);
  BOOL transfer(HANDLE file, bool read, void* buffer, DWORD size, LPDWORD count,
                OVERLAPPED* overlapped);

  Mutex mu_;
  uintptr_t next_handle_ GUARDED_BY(mu_) = 0x1000;
  std::map<uintptr_t, std::unique_ptr<DevInfoSet>> sets_ GUARDED_BY(mu_);
  std::map<uintptr_t, std::shared_ptr<kmdf::DeviceSlot>> files_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::platform::devices
