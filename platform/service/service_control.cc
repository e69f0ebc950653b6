/*
 * Runs a service the way the host's service dispatcher would, on Linux. The dispatcher blocks
 * SIGTERM and SIGINT, reads them through a signalfd, and starts the service main on its own
 * thread. It then polls that fd and an eventfd, passing each stop to the most recently registered
 * handler as SERVICE_CONTROL_STOP, until the service main returns. Handler registration and the
 * end of the service main wake the loop through the eventfd. Status updates are kept in a bounded
 * history and sent to the service manager over the NOTIFY_SOCKET datagram protocol.
 */
#include "platform/service/service_control.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "common/logging/thread_name.h"

namespace vlt::zeu::platform::service {

// Owned by State::records; its address is the status handle.
struct ServiceStatusRecord {
  std::string service_name;
  LPHANDLER_FUNCTION handler = nullptr;
};

namespace {

// The history keeps at most this many statuses and drops the oldest first.
constexpr size_t kHistoryLimit = 1024;

// Process-wide state of the service layer; made on first use and never destroyed, since the
// dispatcher's threads may outlive static destruction order.
struct State {
  Mutex mu;
  bool dispatcher_running GUARDED_BY(mu) = false;
  int wake_fd GUARDED_BY(mu) = -1;
  bool service_done GUARDED_BY(mu) = false;
  // Stop signals counted before any handler exists, held until one is registered.
  uint32_t pending_stops GUARDED_BY(mu) = 0;
  std::deque<std::unique_ptr<ServiceStatusRecord>> records GUARDED_BY(mu);
  std::deque<SERVICE_STATUS> history GUARDED_BY(mu);
};

State& state() {
  static State* const s = new State;
  return *s;
}

void wake(int fd) {
  if (fd >= 0) {
    const uint64_t one = 1;
    // A full counter already wakes the reader; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
  }
}

// Returns true without sending when NOTIFY_SOCKET is unset or empty.
bool send_notify(const std::string& message) {
  const char* const env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') {
    return true;
  }
  std::string path = env;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Accepts only absolute paths or '@' abstract names, and needs room for a terminating NUL in
  // sun_path.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(addr.sun_path)) {
    errno = EINVAL;
    return false;
  }
  const bool abstract = path[0] == '@';
  if (abstract) {
    path[0] = '\0';
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // "/run/n" gives offset + 7 with the NUL counted. "@n" becomes "\0n" and gives offset + 2, since
  // abstract names have no terminator.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  // Saved so close() cannot overwrite the errno of sendto().
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(message.size());
}

// Reads every queued signal; returns how many there were.
uint32_t drain_signals(int fd) {
  uint32_t count = 0;
  signalfd_siginfo info{};
  // The fd is non-blocking, so the loop ends when no signal is left.
  while (::read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    ++count;
  }
  return count;
}

}  // namespace

bool StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  // Only the first table entry is used.
  if (table == nullptr || table[0].service_name == nullptr || table[0].service_proc == nullptr) {
    errno = EINVAL;
    return false;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  // Blocked before the signalfd is made and before the service thread starts. The thread inherits
  // the mask, so stop signals go to the fd instead of ending the process.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, &previous); rc != 0) {
    errno = rc;
    return false;
  }
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Undoes the setup: closes whichever fds were opened, restores the old mask and reports `error`
  // in errno.
  auto give_up = [&](int error) {
    if (signal_fd >= 0) {
      ::close(signal_fd);
    }
    if (wake_fd >= 0) {
      ::close(wake_fd);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return false;
  };
  if (signal_fd < 0 || wake_fd < 0) {
    return give_up(errno);
  }
  State& s = state();
  {
    MutexLock lock(s.mu);
    // Only one dispatcher may run at a time.
    if (s.dispatcher_running) {
      return give_up(EBUSY);
    }
    s.dispatcher_running = true;
    s.wake_fd = wake_fd;
    s.service_done = false;
    s.pending_stops = 0;
  }

  const std::string name = table[0].service_name;
  const LPSERVICE_MAIN_FUNCTIONA service_main = table[0].service_proc;
  std::thread service([name, service_main, wake_fd] {
    logger::set_thread_name("service_main");
    std::string arg = name;
    char* argv[] = {arg.data(), nullptr};
    service_main(1, argv);
    State& st = state();
    {
      MutexLock lock(st.mu);
      // The flag is set before the wake, so the loop reads it as true on the pass that the wake
      // causes.
      st.service_done = true;
    }
    wake(wake_fd);
  });

  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;  // cannot happen with valid descriptors; the service main still ends below
    }
    const uint32_t stops = drain_signals(signal_fd);
    uint64_t counter = 0;
    // Clears the eventfd counter; when only a signal woke poll, the read fails without blocking.
    [[maybe_unused]] const ssize_t n = ::read(wake_fd, &counter, sizeof(counter));

    LPHANDLER_FUNCTION handler = nullptr;
    uint32_t deliver = 0;
    bool done = false;
    {
      MutexLock lock(s.mu);
      // Stops build up until a handler exists, then are all delivered at once to the newest
      // registration.
      s.pending_stops += stops;
      if (!s.records.empty()) {
        handler = s.records.back()->handler;
      }
      if (handler != nullptr) {
        deliver = std::exchange(s.pending_stops, 0);
      }
      done = s.service_done;
    }
    // Handlers run outside mu, so a handler may call SetServiceStatus or register another handler.
    for (uint32_t i = 0; i < deliver; ++i) {
      handler(SERVICE_CONTROL_STOP);
    }
    // Stops received in the same pass are delivered before the loop ends.
    if (done) {
      break;
    }
  }
  service.join();
  {
    MutexLock lock(s.mu);
    s.dispatcher_running = false;
    s.wake_fd = -1;
  }
  // Stop signals that came after the service ended are taken here, so unblocking them does not
  // end the process by their default action.
  drain_signals(signal_fd);
  ::close(signal_fd);
  ::close(wake_fd);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* service_name,
                                                 LPHANDLER_FUNCTION handler) {
  if (service_name == nullptr || *service_name == '\0' || handler == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto record = std::make_unique<ServiceStatusRecord>();
  record->service_name = service_name;
  record->handler = handler;
  State& s = state();
  MutexLock lock(s.mu);
  // The raw record pointer is the handle; records are never removed, so handles stay valid.
  SERVICE_STATUS_HANDLE handle = record.get();
  s.records.push_back(std::move(record));
  // A stop that arrived before the handler existed is delivered now.
  wake(s.wake_fd);
  return handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  if (handle == nullptr || status == nullptr) {
    errno = EINVAL;
    return false;
  }
  State& s = state();
  {
    MutexLock lock(s.mu);
    // The status enters the history even when the notify send fails; the return value reports the
    // send.
    s.history.push_back(*status);
    if (s.history.size() > kHistoryLimit) {
      s.history.pop_front();
    }
  }
  return send_notify(notify_message(*status));
}

std::vector<SERVICE_STATUS> service_status_history() {
  State& s = state();
  MutexLock lock(s.mu);
  return {s.history.begin(), s.history.end()};
}

void clear_service_status_history() {
  State& s = state();
  MutexLock lock(s.mu);
  s.history.clear();
}

// START_PENDING with check_point 3 and wait_hint 2000 gives "STATUS=Start pending (check point
// 3)\nEXTEND_TIMEOUT_USEC=2000000". Widening to 64 bits keeps large hints from overflowing.
std::string notify_message(const SERVICE_STATUS& status) {
  std::string message;
  switch (status.current_state) {
    case SERVICE_START_PENDING:
      message = "STATUS=Start pending (check point " + std::to_string(status.check_point) + ")";
      break;
    case SERVICE_RUNNING:
      message = "READY=1\nSTATUS=Running";
      break;
    case SERVICE_STOP_PENDING:
      message = "STOPPING=1\nSTATUS=Stop pending (check point " +
                std::to_string(status.check_point) + ")";
      break;
    case SERVICE_STOPPED:
      message = status.win32_exit_code == 0
                    ? std::string("STATUS=Stopped")
                    : "STATUS=Stopped with exit code " + std::to_string(status.win32_exit_code);
      break;
    default:
      message = "STATUS=State " + std::to_string(status.current_state);
      break;
  }
  if (status.wait_hint != 0 && (status.current_state == SERVICE_START_PENDING ||
                                status.current_state == SERVICE_STOP_PENDING)) {
    message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.wait_hint} * 1000);
  }
  return message;
}

void Event::set() {
  {
    MutexLock lock(mu_);
    set_ = true;
  }
  // Waiters are woken after mu is released.
  cv_.signal_all();
}

void Event::reset() {
  MutexLock lock(mu_);
  set_ = false;
}

// A null timeout waits without limit. On success an auto-reset event is cleared, so a single set
// releases one waiter.
bool Event::wait(const std::chrono::milliseconds* timeout) {
  MutexLock lock(mu_);
  if (timeout == nullptr) {
    while (!set_) {
      cv_.wait();
    }
  } else {
    cv_.wait_for(*timeout, [this]() NO_THREAD_SAFETY_ANALYSIS { return set_; });
  }
  const bool was_set = set_;
  if (was_set && !manual_reset_) {
    set_ = false;
  }
  return was_set;
}

HANDLE CreateEventA(const void* security_attributes, bool manual_reset, bool initial_state,
                    const char* name) {
  // Security attributes and named events are refused.
  if (security_attributes != nullptr || name != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return std::make_shared<Event>(manual_reset, initial_state);
}

bool SetEvent(const HANDLE& event) {
  if (!event) {
    errno = EINVAL;
    return false;
  }
  event->set();
  return true;
}

bool ResetEvent(const HANDLE& event) {
  if (!event) {
    errno = EINVAL;
    return false;
  }
  event->reset();
  return true;
}

uint32_t WaitForSingleObject(const HANDLE& event, uint32_t milliseconds) {
  if (!event) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  if (milliseconds == INFINITE) {
    return event->wait(nullptr) ? WAIT_OBJECT_0 : WAIT_FAILED;
  }
  const std::chrono::milliseconds timeout(milliseconds);
  return event->wait(&timeout) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool SetCurrentDirectoryA(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  return ::chdir(map_windows_path(path).c_str()) == 0;
}

// Matches either root case-insensitively, only as a whole path component. With the variable set to
// "/var/lib/", "c:\ProgramData\app\x.log" becomes "/var/lib/app/x.log": backslashes become slashes
// and the doubled slash is dropped.
std::string map_windows_path(const std::string& path) {
  static constexpr const char* kRoots[] = {"C:\\ProgramData", "\\ProgramData"};
  for (const char* root : kRoots) {
    const size_t length = std::strlen(root);
    if (path.size() < length || strncasecmp(path.c_str(), root, length) != 0) {
      continue;
    }
    if (path.size() > length && path[length] != '\\') {
      continue;  // "C:\ProgramDataX" is another directory
    }
    const char* const env = std::getenv(kProgramDataEnv);
    std::string mapped = env != nullptr && *env != '\0' ? env : kDefaultProgramData;
    std::string rest = path.substr(length);
    for (char& c : rest) {
      if (c == '\\') {
        c = '/';
      }
    }
    if (!mapped.empty() && mapped.back() == '/' && !rest.empty()) {
      mapped.pop_back();
    }
    return mapped + rest;
  }
  // Paths outside those roots are returned unchanged, backslashes included.
  return path;
}

}  // namespace vlt::zeu::platform::service
