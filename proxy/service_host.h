// The host of the service program: its entry point (install or run as a service), the service
// main, the control handler, the worker thread that runs the registered application, and the
// event reporter. The host's process-wide state is guarded by one mutex: the dispatcher's
// thread (control handler), the service main's thread and the worker thread all touch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlt::zeu::proxy::service_host {

inline constexpr const char* kServiceName = "OxaProxyService";
inline constexpr const char* kDisplayName = "Oxa Proxy Service";
inline constexpr const char* kDescription =
    "This service offers facility for the client apps to run their AI inferences on an Oxa AI "
    "accelerator.";
// Mapped to a Linux directory by the platform's ProgramData rule (docs/service.md).
inline constexpr const char* kWorkingDirectory = "C:\\ProgramData\\Veltro\\OxaInstaller\\Proxy";
inline constexpr const char* kConfigFileName = "proxy_config.yaml";
inline constexpr uint32_t kErrorEventId = 0xC0020001;
inline constexpr uint32_t kInfoEventId = 0x40020002;
inline constexpr size_t kEventTextLimit = 79;
inline constexpr uint32_t kStartWaitHint = 3000;

// The program's entry: "install" as the first argument (any letter case) installs the service
// and returns 0 whatever the outcome; anything else runs the service in the foreground until it
// stops. Returns 0 after an orderly stop and 1 when the service failed (the application ended or
// threw without a stop request, none was registered, or the dispatcher could not start).
int service_program_main(int argc, char** argv);

// Whether the command line asks for installation.
bool is_install_request(int argc, char** argv);

// Installs the service (console messages on standard output, errno where a code is reported).
void install_service();

void OxaProxySvcMain(uint32_t argc, char** argv);
void OxaProxySvcCtrlHandler(uint32_t control);
uint32_t OxaProxyServiceWorkerThread(void* parameter);

// One status report: state, exit code and wait hint; controls accepted (none while start is
// pending, stop otherwise); check point 0 for running and stopped, else the next check point.
void report_svc_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint);

// One event-log entry: "%s failed with %d" (tag, errno at the call) for the error type, else
// "%s - %s" (tag, message), cut to 79 characters. errno is left as it was.
void report_event(const char* tag, uint16_t type, const char* message);
// The text of such an entry.
std::string event_text(const char* tag, uint16_t type, const char* message, int error);

// The arguments the worker hands the application: the program name, "-c" and
// proxy_config.yaml in the directory of `executable_path`. No length limit.
std::vector<std::string> worker_arguments(const std::string& program_name,
                                          const std::string& executable_path);

// Raises the process's soft descriptor limit to its hard limit (each connection, and each
// descriptor a client passes, takes one); an event entry says the new limit, or the failure.
// Returns the soft limit in force afterwards.
uint64_t raise_descriptor_limit();

// The status service_program_main returns after the dispatcher ended.
int exit_status();

// Back to the state at program start (check point 1, no application) with the control handler
// registered, so status reports are recorded. For tests only.
void reset_for_testing();

}  // namespace vlt::zeu::proxy::service_host
