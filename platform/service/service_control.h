// Service control for a program that runs as a service, shaped like the service calls the host
// program makes, mapped onto Linux and systemd:
// - the dispatcher runs the service main on a thread of its own and turns SIGTERM and SIGINT into
//   the stop control, delivered to the registered handler on the dispatcher's thread;
// - status reports are recorded and, when NOTIFY_SOCKET is set, passed to systemd's notify socket
//   (READY=1 on running, STOPPING=1 on stop pending, EXTEND_TIMEOUT_USEC for wait hints);
// - events are manual- or auto-reset waitable objects;
// - the current directory takes Windows ProgramData paths by the rule of map_windows_path.
// Failing calls leave their reason in errno (the host reports errno where it reports an error
// code). Thread-safe: any thread may call any function.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace vlt::zeu::platform::service {

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

// Service states.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;

// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

// Exit code of a service that failed for a reason of its own.
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct SERVICE_STATUS {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;  // milliseconds
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(uint32_t argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);

struct SERVICE_TABLE_ENTRYA {
  const char* service_name;
  LPSERVICE_MAIN_FUNCTIONA service_proc;
};

// The registration of a control handler; owned by the service layer, never freed.
struct ServiceStatusRecord;
using SERVICE_STATUS_HANDLE = ServiceStatusRecord*;

// Runs the first service of `table` (terminated by an entry with a null name): blocks SIGTERM and
// SIGINT on the calling thread (threads started afterwards inherit that), runs the service main
// on a new thread with the service name as its only argument, delivers each SIGTERM or SIGINT as
// SERVICE_CONTROL_STOP to the registered handler on the calling thread (a control that arrives
// before a handler is registered waits for it), and returns true once the service main has
// returned. False with errno: EINVAL for an empty table, EBUSY while another dispatcher runs, or
// the failing system call's errno.
bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Registers the control handler of the named service. Null with errno EINVAL for an empty name
// or no handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* service_name,
                                                 LPHANDLER_FUNCTION handler);

// Records the status and passes it to systemd's notify socket when NOTIFY_SOCKET is set. False
// with errno for a null handle or status (EINVAL) or a notification that could not be sent.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// The statuses reported so far in this process (at most the last 1024), oldest first.
std::vector<SERVICE_STATUS> service_status_history();
void clear_service_status_history();

// The text sent to the notify socket for one status.
std::string notify_message(const SERVICE_STATUS& status);

// A waitable event.
class Event {
 public:
  Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), set_(initial_state) {}
  void set() EXCLUDES(mu_);
  void reset() EXCLUDES(mu_);
  // Waits until set or until `timeout` passed (no limit when empty); true when set. An
  // auto-reset event is reset by the wait that sees it.
  bool wait(const std::chrono::milliseconds* timeout) EXCLUDES(mu_);

 private:
  const bool manual_reset_;
  Mutex mu_;
  CondVar cv_{&mu_};
  bool set_ GUARDED_BY(mu_);
};
using HANDLE = std::shared_ptr<Event>;

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Security attributes and names are not supported: both must be null (else errno EINVAL).
HANDLE CreateEventA(const void* security_attributes, bool manual_reset, bool initial_state,
                    const char* name);
bool SetEvent(const HANDLE& event);
bool ResetEvent(const HANDLE& event);
uint32_t WaitForSingleObject(const HANDLE& event, uint32_t milliseconds);

// Changes the current directory; a Windows ProgramData path is mapped first.
bool SetCurrentDirectoryA(const char* path);

// The environment variable that names the Linux directory standing for the Windows ProgramData
// root, and its default.
inline constexpr const char* kProgramDataEnv = "OXA_PROGRAMDATA";
inline constexpr const char* kDefaultProgramData = "/var/lib";

// The one rule for the Windows paths of the service: "C:\ProgramData" (any letter case, with or
// without the drive "C:") is replaced by the directory that OXA_PROGRAMDATA names (default
// /var/lib), and every "\" of the rest becomes "/": "C:\ProgramData\Veltro\OxaInstaller\Proxy" is
// /var/lib/Veltro/OxaInstaller/Proxy. Any other text is returned unchanged.
std::string map_windows_path(const std::string& path);

}  // namespace vlt::zeu::platform::service
