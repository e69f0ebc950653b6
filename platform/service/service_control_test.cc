/*
 * Tests the Linux service layer through its public calls: the mapping of Windows ProgramData paths
 * and the directory change that uses it, the notify messages and the status history, waitable
 * events, and the dispatcher that turns stop signals into the stop control. The status tests bind
 * a datagram socket of their own and point NOTIFY_SOCKET at it, so each report can be read back
 * exactly as it was sent. The dispatcher tests run in a child process as death tests, because the
 * dispatcher blocks the process's stop signals. The child reports its result only through its exit
 * code.
 */
#include "platform/service/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "testing/scoped_env.h"

namespace vlt::zeu::platform::service {
namespace {

namespace fs = std::filesystem;
using fakes::ScopedEnv;

TEST(WindowsPaths, ProgramDataMapsToOneDirectory) {
  struct Case {
    std::optional<std::string> env;
    std::string path;
    std::string mapped;
  };
  // Each case sets OXA_PROGRAMDATA (nullopt unsets it). A trailing slash on the root is not
  // doubled, an empty value falls back to /var/lib like an unset one, and the prefix still maps
  // without the drive. "ProgramDataX" is not the ProgramData root, so that path and a Linux path
  // come back unchanged.
  const Case cases[] = {
      {std::nullopt, "C:\\ProgramData\\Veltro\\OxaInstaller\\Proxy",
       "/var/lib/Veltro/OxaInstaller/Proxy"},
      {std::string("/tmp/pd"), "C:\\ProgramData\\Veltro\\OxaInstaller\\Proxy",
       "/tmp/pd/Veltro/OxaInstaller/Proxy"},
      {std::string("/tmp/pd/"), "c:\\programdata\\X", "/tmp/pd/X"},
      {std::string(""), "\\ProgramData\\X", "/var/lib/X"},
      {std::nullopt, "C:\\ProgramData", "/var/lib"},
      {std::nullopt, "C:\\ProgramDataX\\Y", "C:\\ProgramDataX\\Y"},
      {std::nullopt, "/srv/proxy", "/srv/proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " with " + c.env.value_or("<unset>"));
    // Declared inside the loop, so each case gets its own ScopedEnv for just that iteration.
    ScopedEnv env(kProgramDataEnv, c.env);
    EXPECT_EQ(map_windows_path(c.path), c.mapped);
  }
}

TEST(WindowsPaths, SetCurrentDirectoryTakesTheMappedDirectory) {
  const fs::path old = fs::current_path();
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directories.
  const fs::path root = fs::temp_directory_path() / ("oxa_pd_" + std::to_string(::getpid()));
  fs::create_directories(root / "Veltro");
  ScopedEnv env(kProgramDataEnv, root.string());
  EXPECT_TRUE(SetCurrentDirectoryA("C:\\ProgramData\\Veltro"));
  // The temporary directory may be reached through a symlink, and the current path comes back
  // resolved, so both sides are compared in canonical form.
  EXPECT_EQ(fs::current_path(), fs::canonical(root / "Veltro"));
  // errno is cleared first, so the ENOENT can only come from the failed change into the mapped,
  // missing directory.
  errno = 0;
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\ProgramData\\Missing"));
  EXPECT_EQ(errno, ENOENT);
  // The old directory is restored before the root is removed, so the process is not left in a
  // deleted directory.
  fs::current_path(old);
  fs::remove_all(root);
}

TEST(StatusReports, NotifyMessages) {
  struct Case {
    uint32_t state;
    uint32_t check_point;
    uint32_t wait_hint;
    uint32_t exit_code;
    const char* message;
  };
  // The wait hint is in milliseconds and EXTEND_TIMEOUT_USEC is in microseconds: 3000 ms gives
  // 3000000. Check points appear only in the pending states, and a nonzero exit code appears only
  // in the stopped text.
  const Case cases[] = {
      {SERVICE_START_PENDING, 1, 3000, 0,
       "STATUS=Start pending (check point 1)\nEXTEND_TIMEOUT_USEC=3000000"},
      {SERVICE_RUNNING, 0, 0, 0, "READY=1\nSTATUS=Running"},
      {SERVICE_STOP_PENDING, 2, 0, 0, "STOPPING=1\nSTATUS=Stop pending (check point 2)"},
      {SERVICE_STOPPED, 0, 0, 0, "STATUS=Stopped"},
      {SERVICE_STOPPED, 0, 0, 1066, "STATUS=Stopped with exit code 1066"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SERVICE_STATUS status;
    status.current_state = c.state;
    status.check_point = c.check_point;
    status.wait_hint = c.wait_hint;
    status.win32_exit_code = c.exit_code;
    EXPECT_EQ(notify_message(status), c.message);
  }
}

void noop_handler(uint32_t) {}

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::mt19937_64 random(std::random_device{}());
    name_ = "oxa_notify_" + std::to_string(::getpid()) + "_" + std::to_string(random() % 100000);
    if (abstract) {
      env_ = "@" + name_;
      // The zeroed address already has a NUL in sun_path[0], which puts the name in the abstract
      // namespace; the environment form marks that with a leading '@'.
      std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
      // Abstract names are delimited by length, so the length counts only the header, the NUL and
      // the name; trailing zeros would otherwise become part of the name.
      length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    } else {
      env_ = (fs::temp_directory_path() / name_).string();
      std::memcpy(addr.sun_path, env_.data(), env_.size());
      length_ = static_cast<socklen_t>(sizeof(addr));
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length_), 0) << std::strerror(errno);
    // A five-second receive timeout makes receive() return "<nothing>" instead of hanging when no
    // report was sent.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() {
    ::close(fd_);
    // Only the file-backed socket leaves a file to unlink; the abstract name starts with '@' and
    // goes away with the descriptor.
    if (env_[0] == '/') {
      ::unlink(env_.c_str());
    }
  }
  std::string receive() {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<size_t>(n));
  }
  const std::string& env() const { return env_; }

 private:
  int fd_ = -1;
  std::string name_;
  std::string env_;
  socklen_t length_ = 0;
};

TEST(StatusReports, RecordedAndSentToTheNotifySocket) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    NotifySocket socket(abstract);
    ScopedEnv env("NOTIFY_SOCKET", socket.env());
    // The history is cleared so that a size of one counts only this report.
    clear_service_status_history();
    const auto handle = RegisterServiceCtrlHandlerA("OxaTest", noop_handler);
    ASSERT_NE(handle, nullptr);
    SERVICE_STATUS status;
    status.current_state = SERVICE_RUNNING;
    EXPECT_TRUE(SetServiceStatus(handle, &status));
    EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=Running");
    const auto history = service_status_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].current_state, SERVICE_RUNNING);
  }
}

TEST(StatusReports, WithoutNotifySocketOnlyRecorded) {
  ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
  clear_service_status_history();
  const auto handle = RegisterServiceCtrlHandlerA("OxaTest", noop_handler);
  SERVICE_STATUS status;
  status.current_state = SERVICE_STOPPED;
  EXPECT_TRUE(SetServiceStatus(handle, &status));
  // A null handle is refused, and the history size that follows shows the refused call recorded
  // nothing.
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
  EXPECT_EQ(service_status_history().size(), 1u);
}

TEST(Events, ManualAndAutoReset) {
  const auto manual = CreateEventA(nullptr, true, false, nullptr);
  ASSERT_TRUE(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 1), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // A manual-reset event stays set, so even an unlimited wait returns at once.
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

  const auto automatic = CreateEventA(nullptr, false, true, nullptr);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  // The auto-reset event starts set; the first wait consumes it, so the second one times out.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // the wait reset it

  EXPECT_EQ(CreateEventA(nullptr, true, false, "named"), nullptr);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(Events, SetFromAnotherThreadWakesAnUnlimitedWait) {
  const auto event = CreateEventA(nullptr, true, false, nullptr);
  // The setter may run before or after the wait begins; either way the wait returns, because the
  // set is kept in the event's state.
  std::thread setter([&] { SetEvent(event); });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

// The dispatcher runs in a child process: it owns the process's stop signals.
std::atomic<int> g_stops{0};
HANDLE g_stop_event;
std::atomic<int> g_signal{SIGTERM};
std::atomic<bool> g_signal_before_handler{false};

// Runs on the dispatcher's thread; setting the event ends the service main's wait.
void count_stop(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    g_stops.fetch_add(1);
    SetEvent(g_stop_event);
  }
}

void signalling_service_main(uint32_t argc, char** argv) {
  // The dispatcher passes the service name as the only argument. Any other argument returns early
  // with g_stops at zero, so the child exits 1.
  if (argc != 1 || std::strcmp(argv[0], "OxaTest") != 0) {
    return;
  }
  // Here the signal arrives before any handler is registered, so the dispatcher has to hold the
  // stop until registration.
  if (g_signal_before_handler) {
    ::kill(::getpid(), g_signal);  // nobody to deliver it to yet: it must wait
  }
  RegisterServiceCtrlHandlerA("OxaTest", count_stop);
  if (!g_signal_before_handler) {
    ::kill(::getpid(), g_signal);
  }
  // The ten-second bound ends the child when the stop control is lost; g_stops then stays zero and
  // the exit code is 1.
  WaitForSingleObject(g_stop_event, 10000);
}

[[noreturn]] void run_dispatcher(int signal, bool before_handler) {
  g_signal = signal;
  g_signal_before_handler = before_handler;
  g_stop_event = CreateEventA(nullptr, true, false, nullptr);
  const SERVICE_TABLE_ENTRYA table[] = {{"OxaTest", signalling_service_main}, {nullptr, nullptr}};
  const bool ok = StartServiceCtrlDispatcherA(table);
  // _Exit skips destructors and atexit handlers in the child. The child exits 0 only when the
  // dispatcher returned true and exactly one stop was delivered, so a repeated delivery also
  // fails.
  std::_Exit(ok && g_stops.load() == 1 ? 0 : 1);
}

TEST(Dispatcher, StopSignalsBecomeTheStopControl) {
  // The threadsafe style runs the child afresh from the test binary instead of forking a parent
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int signal;
    bool before_handler;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.before_handler ? " before handler" : ""));
    EXPECT_EXIT(run_dispatcher(c.signal, c.before_handler), ::testing::ExitedWithCode(0), "");
  }
}

TEST(Dispatcher, EmptyTableIsRefused) {
  // A table that holds only its terminator is empty.
  const SERVICE_TABLE_ENTRYA table[] = {{nullptr, nullptr}};
  errno = 0;
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace vlt::zeu::platform::service
