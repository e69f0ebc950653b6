// The service program as a child process: placed beside a proxy_config.yaml, started, stopped
// with SIGTERM, and its failure paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_test_util.h"
#include "proxy/service_program_fixture.h"

namespace vlt::zeu::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::in_order;
using testing::make_config;
using testing::read_file;
using testing::wait_for;
using testing::write_file;

// systemd's notify socket, read by the test.
class NotifySocket {
 public:
  // Binds a non-blocking datagram socket at the path; the zeroed sockaddr_un and the size-1 copy
  // keep sun_path terminated.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  // Drains every datagram queued so far: with SOCK_NONBLOCK, recv returns -1 once the queue is
  // empty instead of blocking, and that ends the loop; a datagram longer than 512 bytes is cut to
  // its first 512.
  std::vector<std::string> messages() {
    std::vector<std::string> all;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) {
      all.emplace_back(buffer, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Sends SIGTERM only after the manager's run line shows, so the stop comes after start-up and the
// shutdown lines follow the start-up ones in the log.
TEST_F(ServiceProgram, RunsBesideItsConfigurationUntilSigterm) {
  write_file(dir_ / "proxy_config.yaml", make_config(kConsoleTrace, "", dir_));
  NotifySocket notify(dir_ / "notify");
  start({}, {"NOTIFY_SOCKET=" + (dir_ / "notify").string(),
             "OXA_PROGRAMDATA=" + (dir_ / "missing").string()});
  ASSERT_TRUE(wait_for([&] { return err().find("[ConnectedClientManager] run") != std::string::npos; }))
      << err();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0) << err();

  const std::string text = err();
  // Started with no arguments, yet the echoed command line carries -c and the configuration beside
  // the program, followed by a trailing space.
  const std::string banner = "Veltro Inc. Tessarin version 0.5.6\n\nRun directory: " +
                             dir_.string() + "\n" + program_.string() + " -c " +
                             (dir_ / "proxy_config.yaml").string() + " \n\n";
  EXPECT_EQ(text.substr(0, banner.size()), banner);
  std::string missing;
  // in_order needs each piece after the previous one and names the first one it misses in
  // `missing`.
  EXPECT_TRUE(in_order(text,
                       {"get_client_manager", "[ConnectedClientManager] init",
                        "TransporterFactory::get_transporter UV_TRANSPORTER is created",
                        "DeviceManager: init", "DeviceManager: run",
                        "[ConnectedClientManager] run", "stop requested",
                        "UVServerTransporter : uv_run exited with ret: "},
                       &missing))
      << "missing " << missing << " in\n"
      << text;
  // The spawn's chdir to dir_ makes this the working directory.
  EXPECT_TRUE(fs::exists(dir_ / "random_seed"));  // in the directory it started in

  // The separator marks where each datagram ends, so an expected piece ending in | must end a
  // message, while STOPPING=1 and STATUS=Stopped may come in one datagram.
  std::string all_notifications;
  for (const auto& m : notify.messages()) {
    all_notifications += m + "|";
  }
  EXPECT_TRUE(in_order(all_notifications,
                       {"STATUS=Start pending (check point 1)\nEXTEND_TIMEOUT_USEC=3000000|",
                        "READY=1\nSTATUS=Running|", "STOPPING=1\n", "STATUS=Stopped|"},
                       &missing))
      << missing << " in " << all_notifications;
}

TEST_F(ServiceProgram, DaemonEndsWithMinusOneBeforeLogging) {
  const fs::path log = dir_ / "proxy.log";
  write_file(dir_ / "proxy_config.yaml",
             make_config("logger:\n  sink_type: file\n  file_sink_path: " + log.string() + "\n",
                         "  daemon: true\n", dir_));
  start({});
  // An exit(-1) shows as 255 because only the low 8 bits of the status reach the parent; the
  // missing log file shows the program ended before the file sink was opened.
  EXPECT_EQ(wait_exit(), 255) << err();
  EXPECT_FALSE(fs::exists(log));
  EXPECT_NE(err().find("daemon"), std::string::npos) << err();
}

TEST_F(ServiceProgram, NoUsableTransportEndsWithAnErrorLine) {
  write_file(dir_ / "proxy_config.yaml",
             make_config(kConsoleTrace, "  transporter_type: UV_LOOPBACK_TRANSPORTER\n", dir_));
  start({});
  EXPECT_EQ(wait_exit(), 1) << err();
  EXPECT_NE(err().find("no server transport for the configured transporter type 0"),
            std::string::npos)
      << err();
}

TEST_F(ServiceProgram, MissingConfigurationEndsWithItsReason) {
  // No configuration is written; the reason is checked on standard output, not on standard error.
  start({});
  EXPECT_EQ(wait_exit(), 1) << err();
  EXPECT_NE(out().find("proxy_config.yaml"), std::string::npos) << out();
}

TEST_F(ServiceProgram, InstallWritesTheUnitOnce) {
  const fs::path units = dir_ / "units";
  fs::create_directories(units);
  const std::string env = "OXA_SYSTEMD_UNIT_DIR=" + units.string();
  // The command is matched without regard to case, and OXA_SYSTEMD_UNIT_DIR sends the unit file
  // into the test directory.
  start({"InStAlL"}, {env});
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(out(), "Service installed successfully\nService description updated successfully.\n");
  const std::string unit = read_file(units / "OxaProxyService.service");
  EXPECT_NE(unit.find("ExecStart=\"" + program_.string() + "\"\n"), std::string::npos) << unit;

  start({"install"}, {env});
  EXPECT_EQ(wait_exit(), 0);
  // Installing over an existing unit prints a failure but still exits 0 and leaves the file as it
  // was.
  EXPECT_EQ(out(), "CreateService failed (17)\n");
  EXPECT_EQ(read_file(units / "OxaProxyService.service"), unit);

  // Not the first argument: the program runs as the service (and fails without a configuration).
  start({"run", "install"}, {env});
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_EQ(read_file(units / "OxaProxyService.service"), unit);
}

}  // namespace
}  // namespace vlt::zeu::proxy
