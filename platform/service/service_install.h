// Service installation, shaped like the service-manager calls the host program makes, mapped
// onto systemd: the service manager is the unit directory (/etc/systemd/system, or the directory
// that OXA_SYSTEMD_UNIT_DIR names), creating a service writes "<name>.service" there (never over
// an existing unit: errno EEXIST), and an automatic start enables it for multi-user.target (its
// [Install] section and the link in multi-user.target.wants). systemd reads the new unit after
// `systemctl daemon-reload`. Failing calls leave their reason in errno. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/service/service_control.h"

namespace vlt::zeu::platform::service {

inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;
// The directory the service starts in (a Windows ProgramData path is mapped, see
// map_windows_path). systemd's "-" prefix is written, so a missing directory does not stop the
// start.
inline constexpr uint32_t SERVICE_CONFIG_WORKING_DIRECTORY = 0x1000;

struct SERVICE_DESCRIPTIONA {
  const char* description;
};
struct SERVICE_WORKING_DIRECTORYA {
  const char* directory;
};

inline constexpr const char* kUnitDirEnv = "OXA_SYSTEMD_UNIT_DIR";
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

struct ServiceControlObject;
using SC_HANDLE = std::shared_ptr<ServiceControlObject>;

// The unit directory in force (environment first, then the default).
std::string systemd_unit_directory();

// Opens the local service manager: the unit directory must exist and be writable (errno
// ENOENT, ENOTDIR or EACCES otherwise). A remote machine or another database is EINVAL.
SC_HANDLE OpenSCManagerA(const char* machine_name, const char* database_name, uint32_t access);

// Writes the unit of a new own-process service: Type=notify, ExecStart with `binary_path_name`
// (a path in double quotes stays quoted; '%' and '\' are escaped for systemd), the display name
// as its Description. Refused with EINVAL: a name that is no systemd unit name, a command line
// with a line break, an account or password (the service runs as root), dependencies or a load
// order group. EEXIST when the unit exists (it stays unchanged).
SC_HANDLE CreateServiceA(const SC_HANDLE& manager, const char* service_name,
                         const char* display_name, uint32_t desired_access, uint32_t service_type,
                         uint32_t start_type, uint32_t error_control,
                         const char* binary_path_name, const char* load_order_group,
                         uint32_t* tag_id, const char* dependencies,
                         const char* service_start_name, const char* password);

// SERVICE_CONFIG_DESCRIPTION (SERVICE_DESCRIPTIONA: a comment line at the top of the unit) or
// SERVICE_CONFIG_WORKING_DIRECTORY (SERVICE_WORKING_DIRECTORYA). Rewrites the unit in one step.
bool ChangeServiceConfig2A(const SC_HANDLE& service, uint32_t info_level, const void* info);

bool CloseServiceHandle(SC_HANDLE& handle);

}  // namespace vlt::zeu::platform::service
