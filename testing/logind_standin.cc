#include "testing/logind_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "testing/scoped_env.h"

namespace vlt::zeu::fakes {
namespace {

constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
// Bounds both the attempts to connect to the new daemon and prepare_for_sleep's wait for its
// signal to reach the bus.
constexpr std::chrono::seconds kStartBound{20};

// Everyone may own, send and receive anything: the bus is the test's alone.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

struct LogindStandin::State {
  std::filesystem::path dir;
  std::string address;
  pid_t daemon = -1;
  std::optional<ScopedEnv> env;
  sd_bus* bus = nullptr;
  sd_bus_slot* object = nullptr;
  // Written to wake the loop's poll at once, for a queued signal or for shutdown. It is
  // non-blocking, so the loop's read after each poll returns at once when nothing was written.
  int wake_fd = -1;
  std::thread loop;
  std::atomic<bool> running{false};
  bool ok = false;

  mutable Mutex mu;
  mutable CondVar cv{&mu};
  // The read ends of the delay locks handed out: a lock is released when its last holder closed
  // the write end.
  std::vector<int> locks GUARDED_BY(mu);
  std::deque<bool> signals GUARDED_BY(mu);
  // Counts the signals the loop has emitted. Together with the queue length it gives each caller
  // its target: with 3 sent and 1 queued, a new request waits for 5.
  uint64_t signals_sent GUARDED_BY(mu) = 0;

  // Runs on the loop thread, from sd_bus_process. The four arguments are only read; a negative
  // return makes sd-bus answer with an error.
  static int on_inhibit(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    auto* state = static_cast<State*>(userdata);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0) {
      return r;
    }
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return -errno;
    }
    // The caller gets its own copy of the write end, so the local one is closed. After that, only
    // the caller's copies keep the pipe open, and closing them all hangs up the read end.
    r = sd_bus_reply_method_return(call, "h", fds[1]);  // the reply sends a copy
    ::close(fds[1]);
    if (r < 0) {
      ::close(fds[0]);
      return r;
    }
    MutexLock lock(state->mu);
    state->locks.push_back(fds[0]);
    return 1;
  }

  void run() {
    while (running.load()) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0},
                       {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
      (void)::poll(fds, 2, 100);
      uint64_t counter = 0;
      // Drains the eventfd counter so the next poll does not wake at once. With nothing written,
      // the read just fails.
      [[maybe_unused]] const ssize_t n = ::read(wake_fd, &counter, sizeof(counter));
      // Handles every pending bus message, Inhibit calls included, until none is left.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      std::deque<bool> pending;
      {
        MutexLock lock(mu);
        // Takes the whole queue so that signals are emitted without holding mu, while callers can
        // keep queueing.
        pending.swap(signals);
      }
      for (const bool going_to_sleep : pending) {
        const int going = going_to_sleep ? 1 : 0;
        (void)sd_bus_emit_signal(bus, kPath, kInterface, "PrepareForSleep", "b", going);
        (void)sd_bus_flush(bus);
        {
          MutexLock lock(mu);
          // The count goes up only after the flush, so a waiter that wakes knows its signal has
          // been written to the bus.
          ++signals_sent;
        }
        cv.signal_all();
      }
    }
  }

  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &State::on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    return table;
  }

  // Nothing is ever written to these pipes, so a read end only reports a hang-up, once every write
  // end is closed. A zero-timeout poll returning 0 therefore means some holder still keeps it.
  int held() const REQUIRES(mu) {
    int count = 0;
    for (const int fd : locks) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) {
        ++count;  // no hang-up: a holder keeps the write end
      }
    }
    return count;
  }
};

bool LogindStandin::bus_daemon_available() { return ::access(kBusDaemon, X_OK) == 0; }

LogindStandin::LogindStandin() : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!bus_daemon_available()) {
    return;
  }
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "logind-standin-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    return;
  }
  s.dir = dir_template;
  const auto socket = s.dir / "system_bus_socket";
  std::string config = kBusConfig;
  // 8 is the length of "@SOCKET@".
  config.replace(config.find("@SOCKET@"), 8, socket.string());
  const auto config_path = s.dir / "bus.conf";
  std::ofstream(config_path) << config;
  s.address = "unix:path=" + socket.string();

  const std::string config_arg = "--config-file=" + config_path.string();
  const pid_t parent = ::getpid();
  s.daemon = ::fork();
  if (s.daemon == 0) {
    // The bus ends with the test process, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent can die before prctl takes effect. The pid saved before the fork catches that
    // case.
    if (::getppid() != parent) {
      ::_exit(1);
    }
    ::execl(kBusDaemon, kBusDaemon, config_arg.c_str(), "--nofork", "--nopidfile",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (s.daemon < 0) {
    return;
  }
  // The daemon listens once its socket file is there; connect until it answers.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  int r = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(socket)) {
      sd_bus* bus = nullptr;
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, s.address.c_str());
      // Marks this as a client connection, so that sd_bus_start says Hello to the daemon.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
      if (r >= 0) {
        s.bus = bus;
        break;
      }
      // A failed attempt's bus is dropped before the 10 ms retry.
      sd_bus_unref(bus);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (s.bus == nullptr) {
    return;
  }
  // On any early return, ok stays false and the destructor frees whatever was made.
  if (sd_bus_add_object_vtable(s.bus, &s.object, kPath, kInterface, State::vtable(), &s) < 0 ||
      sd_bus_request_name(s.bus, "org.freedesktop.login1", 0) < 0) {
    return;
  }
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) {
    return;
  }
  // Set only once the bus answers; resetting it in the destructor restores the previous value.
  s.env.emplace("DBUS_SYSTEM_BUS_ADDRESS", s.address);
  s.running = true;
  // Captures State by reference. It lives behind the unique_ptr, so its address holds until the
  // destructor joins the thread.
  s.loop = std::thread([&s] { s.run(); });
  s.ok = true;
}

LogindStandin::~LogindStandin() {
  State& s = *state_;
  // Cleared before the wake write, so the woken loop exits at its next check. It is joined before
  // the bus is released, since only the loop uses the bus.
  s.running = false;
  if (s.loop.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wake_fd, &one, sizeof(one));
    s.loop.join();
  }
  sd_bus_slot_unref(s.object);
  if (s.bus != nullptr) {
    sd_bus_flush_close_unref(s.bus);
  }
  if (s.daemon > 0) {
    ::kill(s.daemon, SIGTERM);
    int status = 0;
    (void)::waitpid(s.daemon, &status, 0);
  }
  {
    MutexLock lock(s.mu);
    // Closing the read ends drops every lock still recorded.
    for (const int fd : s.locks) {
      ::close(fd);
    }
    s.locks.clear();
  }
  if (s.wake_fd >= 0) {
    ::close(s.wake_fd);
  }
  s.env.reset();
  std::error_code ec;
  if (!s.dir.empty()) {
    std::filesystem::remove_all(s.dir, ec);
  }
}

bool LogindStandin::ok() const { return state_->ok; }

const std::string& LogindStandin::address() const { return state_->address; }

bool LogindStandin::prepare_for_sleep(bool going_to_sleep) {
  State& s = *state_;
  if (!s.ok) {
    return false;
  }
  MutexLock lock(s.mu);
  // The request's position counted over all signals ever sent, so it is met once the loop has
  // emitted everything queued before it and this one.
  const uint64_t target = s.signals_sent + s.signals.size() + 1;
  s.signals.push_back(going_to_sleep);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(s.wake_fd, &one, sizeof(one));
  // False when the loop has not emitted the signal within kStartBound.
  return s.cv.wait_for(kStartBound,
                       [&]() NO_THREAD_SAFETY_ANALYSIS { return s.signals_sent >= target; });
}

int LogindStandin::delay_locks_held() const {
  MutexLock lock(state_->mu);
  return state_->held();
}

bool LogindStandin::wait_delay_locks(int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 2 ms and checks the deadline only after a mismatch, so a count already right
  // returns true at once.
  while (delay_locks_held() != count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vlt::zeu::fakes
