/*
 * Runs the program either as a service installer or as a hosted service whose worker thread runs
 * the registered application, with every thread sharing one lazily created HostState under its
 * mutex. service_program_main records the program name, then either installs or raises the
 * descriptor limit and hands OxaProxySvcMain to the dispatcher. The service main registers the
 * control handler, reports start-pending then running, creates the stop event, starts the worker
 * and waits on that event. Either the worker (when the application returns or throws) or the
 * control handler (on a stop control) sets the event. The main then joins the worker and reports
 * stopped, with a service-specific error whenever the failed flag was set.
 */
#include "proxy/service_host.h"

#include <strings.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "app/zeu_utility.h"
#include "common/base/mutex.h"
#include "common/files/file_system.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_install.h"

namespace vlt::zeu::proxy::service_host {

namespace svc = platform::service;

namespace {

// The state shared by the service main, the worker and the control handler; every field is read
// and written only while holding mu.
struct HostState {
  Mutex mu;
  std::string program_name GUARDED_BY(mu);
  svc::SERVICE_STATUS status GUARDED_BY(mu);
  svc::SERVICE_STATUS_HANDLE status_handle GUARDED_BY(mu) = nullptr;
  svc::HANDLE stop_event GUARDED_BY(mu);
  // Next check point for pending states, starting at 1 and increasing with each pending report.
  uint32_t check_point GUARDED_BY(mu) = 1;
  std::shared_ptr<UtilityBase> application GUARDED_BY(mu);
  // Set by the control handler; the worker uses it to tell a requested stop from the application
  // ending on its own.
  bool stop_requested GUARDED_BY(mu) = false;
  // Once set, it is never cleared except by reset_for_testing; it decides the stopped status and
  // exit_status.
  bool failed GUARDED_BY(mu) = false;
};

// The local static is initialised once, even with concurrent first calls, and the object is never
// deleted.
HostState& host() {
  static HostState* const state = new HostState;  // the worker may outlive static destruction
  return *state;
}

void mark_failed() {
  HostState& h = host();
  MutexLock lock(h.mu);
  h.failed = true;
}

}  // namespace

// Formats into a fixed buffer of kEventTextLimit + 1 bytes, so snprintf truncates to 79
// characters; e.g. tag "tag" with a 100-character message gives "tag - " plus 73 characters. A
// null tag or message prints as empty.
std::string event_text(const char* tag, uint16_t type, const char* message, int error) {
  char buffer[kEventTextLimit + 1];
  if (type == svc::EVENTLOG_ERROR_TYPE) {
    // Error entries carry the tag and errno only; the message is dropped.
    std::snprintf(buffer, sizeof(buffer), "%s failed with %d", tag != nullptr ? tag : "", error);
  } else {
    std::snprintf(buffer, sizeof(buffer), "%s - %s", tag != nullptr ? tag : "",
                  message != nullptr ? message : "");
  }
  return buffer;
}

void report_event(const char* tag, uint16_t type, const char* message) {
  const int error = errno;  // the caller's failing call
  auto source = svc::RegisterEventSourceA(nullptr, kServiceName);
  if (source) {
    const std::string text = event_text(tag, type, message, error);
    // Two insertion strings go to the log: the service name first, then the formatted text, which
    // is what the count 2 below refers to.
    const char* strings[] = {kServiceName, text.c_str()};
    (void)svc::ReportEventA(source, type, 0,
                            type == svc::EVENTLOG_ERROR_TYPE ? kErrorEventId : kInfoEventId,
                            nullptr, 2, 0, strings, nullptr);
    (void)svc::DeregisterEventSource(source);
  }
  // Restored even when no event source could be registered, so callers can still read errno
  // afterwards.
  errno = error;
}

void report_svc_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  HostState& h = host();
  MutexLock lock(h.mu);
  h.status.current_state = state;
  h.status.win32_exit_code = exit_code;
  h.status.wait_hint = wait_hint;
  h.status.controls_accepted = state == svc::SERVICE_START_PENDING ? 0 : svc::SERVICE_ACCEPT_STOP;
  // For example, start-pending takes check point 1 and moves the counter to 2; running reports 0;
  // the next two stop-pending reports take 2 and 3; stopped reports 0 again.
  h.status.check_point =
      state == svc::SERVICE_RUNNING || state == svc::SERVICE_STOPPED ? 0 : h.check_point++;
  // Reported under the host's lock, so the handler's and the service main's reports keep their
  // order and check points.
  (void)svc::SetServiceStatus(h.status_handle, &h.status);
}

// Only the first argument counts, compared without regard to case, so "run install" is not an
// install request; null argv or argv[1] gives false.
bool is_install_request(int argc, char** argv) {
  return argc > 1 && argv != nullptr && argv[1] != nullptr && strcasecmp(argv[1], "install") == 0;
}

// Every step reports failure on standard output with errno and returns early, and each handle it
// opened is closed on every path.
void install_service() {
  const std::string executable = utils::get_executable_path();
  if (executable.empty()) {
    std::printf("Cannot install service (%d)\n", errno);
    return;
  }
  // The image path is wrapped in double quotes and stored in the service configuration as its
  // command line.
  const std::string quoted = "\"" + executable + "\"";
  auto manager = svc::OpenSCManagerA(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed (%d)\n", errno);
    return;
  }
  auto service = svc::CreateServiceA(manager, kServiceName, kDisplayName, svc::SERVICE_ALL_ACCESS,
                                     svc::SERVICE_WIN32_OWN_PROCESS, svc::SERVICE_AUTO_START,
                                     svc::SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  // The manager handle is closed here because the success path below is the only other place that
  // closes it.
  if (!service) {
    std::printf("CreateService failed (%d)\n", errno);
    (void)svc::CloseServiceHandle(manager);
    return;
  }
  std::printf("Service installed successfully\n");
  const svc::SERVICE_DESCRIPTIONA description{kDescription};
  // A failed description update is only printed; installation still goes on to set the working
  // directory and log the event.
  if (svc::ChangeServiceConfig2A(service, svc::SERVICE_CONFIG_DESCRIPTION, &description)) {
    std::printf("Service description updated successfully.\n");
  } else {
    std::printf("ChangeServiceConfig2 failed\n");
  }
  // The unit starts the service in its data directory, where the random-seed file belongs.
  const svc::SERVICE_WORKING_DIRECTORYA working{kWorkingDirectory};
  (void)svc::ChangeServiceConfig2A(service, svc::SERVICE_CONFIG_WORKING_DIRECTORY, &working);
  report_event("OxaProxySvcInstall", svc::EVENTLOG_INFORMATION_TYPE, "Service Installed.");
  (void)svc::CloseServiceHandle(service);
  (void)svc::CloseServiceHandle(manager);
  std::fflush(stdout);
}

// For example, "prog" with "/x/OxaProxyService" yields {"prog", "-c", "/x/proxy_config.yaml"}.
std::vector<std::string> worker_arguments(const std::string& program_name,
                                          const std::string& executable_path) {
  const std::filesystem::path config =
      std::filesystem::path(executable_path).parent_path() / kConfigFileName;
  return {program_name, "-c", config.string()};
}

// Runs on the thread the service main starts and returns only after setting the stop event, so the
// main's wait always ends once this returns.
uint32_t OxaProxyServiceWorkerThread(void* /*parameter*/) {
  HostState& h = host();
  report_event("OxaProxyServiceWorkerThread", svc::EVENTLOG_INFORMATION_TYPE,
               "Started Proxy worker thread");
  try {
    auto application = get_application();
    bool stop_requested = false;
    std::string program_name;
    {
      MutexLock lock(h.mu);
      // Published under the lock so the control handler can call stop on it; the stop flag is read
      // in the same critical section, so a stop that came first is seen here.
      h.application = application;
      stop_requested = h.stop_requested;
      program_name = h.program_name;
    }
    if (!application) {
      std::cout << "no application is registered" << std::endl;
      mark_failed();
    } else if (!stop_requested) {
      std::vector<std::string> arguments =
          worker_arguments(program_name, utils::get_executable_path());
      std::vector<char*> argv;
      for (auto& argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      report_event("OxaProxyServiceWorkerThread", svc::EVENTLOG_INFORMATION_TYPE,
                   "Starting Proxy logic");
      application->run(static_cast<int>(arguments.size()), argv.data());
      MutexLock lock(h.mu);
      // A return without a stop request counts as a failure, which makes the service report a
      // service-specific error.
      if (!h.stop_requested) {
        h.failed = true;  // the application ended on its own
      }
    }
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    mark_failed();
  }
  // The event handle was stored by the service main before this thread started, so it is set by
  // now.
  svc::HANDLE stop_event;
  bool failed = false;
  {
    MutexLock lock(h.mu);
    stop_event = h.stop_event;
    failed = h.failed;
  }
  if (failed) {
    report_event("OxaProxyServiceWorkerThread", svc::EVENTLOG_INFORMATION_TYPE,
                 "Proxy logic ended without a stop request");
  }
  // The service stops with the application, whichever way it ended.
  (void)svc::SetEvent(stop_event);
  return 0;
}

// Runs on a thread the dispatcher starts; it returns only after the stop event is set and the
// worker has been joined.
void OxaProxySvcMain(uint32_t /*argc*/, char** /*argv*/) {
  HostState& h = host();
  if (!svc::SetCurrentDirectoryA(kWorkingDirectory)) {
    report_event("Unable to set CWD of the service", svc::EVENTLOG_ERROR_TYPE, "");
  }
  const auto handle = svc::RegisterServiceCtrlHandlerA(kServiceName, &OxaProxySvcCtrlHandler);
  {
    MutexLock lock(h.mu);
    // Stored even when null, so later status reports use whatever handle registration returned.
    h.status_handle = handle;
  }
  report_event("OxaProxySvcMain", svc::EVENTLOG_INFORMATION_TYPE, "Service starting...");
  // Without a handle no status can be reported, so the failure shows only through the event log
  // and exit_status.
  if (handle == nullptr) {
    report_event("RegisterServiceCtrlHandler", svc::EVENTLOG_ERROR_TYPE, "");
    mark_failed();
    return;
  }
  {
    MutexLock lock(h.mu);
    h.status.service_type = svc::SERVICE_WIN32_OWN_PROCESS;
    h.status.service_specific_exit_code = 0;
  }
  report_svc_status(svc::SERVICE_START_PENDING, 0, kStartWaitHint);
  // A manual-reset event that starts unsignalled, so once set it stays set for the wait below,
  // whichever thread sets it first.
  const svc::HANDLE stop_event = svc::CreateEventA(nullptr, true, false, nullptr);
  if (!stop_event) {
    mark_failed();
    // errno is passed as the exit code of the stopped report.
    report_svc_status(svc::SERVICE_STOPPED, static_cast<uint32_t>(errno), 0);
    return;
  }
  {
    MutexLock lock(h.mu);
    // Must be stored before the worker starts, because the worker and the handler read it from the
    // shared state.
    h.stop_event = stop_event;
  }
  report_svc_status(svc::SERVICE_RUNNING, 0, 0);

  report_event("OxaProxySvcInit", svc::EVENTLOG_INFORMATION_TYPE, "Starting Proxy main loop ...");
  report_event("OxaProxySvcInit", svc::EVENTLOG_INFORMATION_TYPE, "abcd");
  std::thread worker;
  try {
    // The thread is started only after running has been reported, so a stop control can already
    // arrive while the application is being published.
    worker = std::thread([] { (void)OxaProxyServiceWorkerThread(nullptr); });
  } catch (const std::system_error& e) {
    // The code of the std::system_error thrown by the thread constructor is moved into errno so
    // report_event logs it; the event is set so the wait below returns at once.
    errno = e.code().value();
    report_event("CreateThread", svc::EVENTLOG_ERROR_TYPE, "");
    mark_failed();
    (void)svc::SetEvent(stop_event);
  }
  report_event("OxaProxySvcInit", svc::EVENTLOG_INFORMATION_TYPE,
               "Waiting for service stop event ...");
  (void)svc::WaitForSingleObject(stop_event, svc::INFINITE);
  // The application has been asked to stop; its components end in order before the service
  // reports stopped.
  if (worker.joinable()) {
    // joinable() is false when thread creation failed, so the join is skipped.
    worker.join();
  }
  bool failed = false;
  {
    MutexLock lock(h.mu);
    failed = h.failed;
    if (failed) {
      // The service-specific exit code is set under the same lock as the read of failed, before
      // the stopped report.
      h.status.service_specific_exit_code = 1;
    }
  }
  report_svc_status(svc::SERVICE_STOPPED, failed ? svc::ERROR_SERVICE_SPECIFIC_ERROR : 0, 0);
}

// Only the stop control does anything; every other control returns without an event or a status
// report.
void OxaProxySvcCtrlHandler(uint32_t control) {
  if (control != svc::SERVICE_CONTROL_STOP) {
    return;
  }
  HostState& h = host();
  report_event("OxaProxySvcCtrlHandler", svc::EVENTLOG_INFORMATION_TYPE,
               "got SERVICE_CONTROL_STOP");
  // Stop-pending is reported before the application is stopped.
  report_svc_status(svc::SERVICE_STOP_PENDING, 0, 0);
  std::shared_ptr<UtilityBase> application;
  svc::HANDLE stop_event;
  {
    MutexLock lock(h.mu);
    // The flag is set in the same critical section that reads the application, so the worker
    // either sees the flag or has published its application for the stop below.
    h.stop_requested = true;
    application = h.application;
    stop_event = h.stop_event;
  }
  if (application) {
    application->stop();
  }
  (void)svc::SetEvent(stop_event);
  // Re-reports whatever state is current, normally stop-pending again with the next check point,
  // or stopped with 0 if the service main got there first.
  uint32_t state = 0;
  {
    MutexLock lock(h.mu);
    state = h.status.current_state;
  }
  report_svc_status(state, 0, 0);
}

// Returns 0 if the limits cannot be read, the old soft limit if raising fails, and otherwise the
// new one; when the soft limit already equals the hard one, nothing is set and the current limit
// is still logged.
uint64_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    report_event("getrlimit(RLIMIT_NOFILE)", svc::EVENTLOG_ERROR_TYPE, "");
    return 0;
  }
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      report_event("setrlimit(RLIMIT_NOFILE)", svc::EVENTLOG_ERROR_TYPE, "");
      return files.rlim_cur;
    }
    files = raised;
  }
  const std::string text = "descriptor limit " + std::to_string(files.rlim_cur);
  report_event("OxaProxySvcMain", svc::EVENTLOG_INFORMATION_TYPE, text.c_str());
  return files.rlim_cur;
}

int service_program_main(int argc, char** argv) {
  {
    HostState& h = host();
    MutexLock lock(h.mu);
    // Recorded before anything else so the worker can pass it as the application's first argument.
    h.program_name = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
  }
  if (is_install_request(argc, argv)) {
    // Install always returns 0; any outcome is only printed.
    install_service();
    return 0;
  }
  (void)raise_descriptor_limit();
  // Non-const static storage because the table entry takes a mutable name; the table ends with a
  // null entry.
  static char service_name[] = "OxaProxyService";
  const svc::SERVICE_TABLE_ENTRYA table[] = {{service_name, &OxaProxySvcMain},
                                             {nullptr, nullptr}};
  // Blocks until the service stops; failure returns 1 without touching the failed flag.
  if (!svc::StartServiceCtrlDispatcherA(table)) {
    report_event("StartServiceCtrlDispatcher", svc::EVENTLOG_ERROR_TYPE, "");
    std::cerr << "the service dispatcher could not start (errno " << errno << ")" << std::endl;
    return 1;
  }
  return exit_status();
}

int exit_status() {
  HostState& h = host();
  MutexLock lock(h.mu);
  return h.failed ? 1 : 0;
}

// Also re-registers the control handler so status reports have a handle to be recorded against.
void reset_for_testing() {
  HostState& h = host();
  MutexLock lock(h.mu);
  h.program_name.clear();
  h.status = svc::SERVICE_STATUS{};
  h.status_handle = nullptr;
  h.stop_event.reset();
  h.check_point = 1;
  h.application.reset();
  h.stop_requested = false;
  h.failed = false;
  h.status_handle = svc::RegisterServiceCtrlHandlerA(kServiceName, &OxaProxySvcCtrlHandler);
}

}  // namespace vlt::zeu::proxy::service_host
