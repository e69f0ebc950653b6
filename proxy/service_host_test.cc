/*
 * Tests the service host through the platform layer's recording hooks: an event sink that captures
 * log entries, a history of status reports, and an environment variable that chooses where
 * installed units are written. Tests that touch shared host state call reset_for_testing first, so
 * check points restart at 1 and no application is registered.
 */
#include "proxy/service_host.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files/file_system.h"
#include "platform/service/event_log.h"
#include "platform/service/service_control.h"
#include "platform/service/service_install.h"
#include "proxy/proxy_test_util.h"

namespace vlt::zeu::proxy::service_host {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

// Collects the event-log entries written during one test.
class EventCapture {
 public:
  // Installs a sink for the object's lifetime; the destructor removes it, so entries written after
  // the object is gone are not captured.
  EventCapture() {
    svc::set_event_sink([this](const svc::EventRecord& r) { records_.push_back(r); });
  }
  ~EventCapture() { svc::set_event_sink(nullptr); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : records_) {
      // Index 1 is the formatted text; index 0 is always the service name.
      out.push_back(r.strings.at(1));
    }
    return out;
  }
  const std::vector<svc::EventRecord>& records() const { return records_; }

 private:
  std::vector<svc::EventRecord> records_;
};

TEST(ServiceHost, CheckPointsAndWaitHints) {
  reset_for_testing();
  svc::clear_service_status_history();
  struct Case {
    uint32_t state;
    uint32_t wait_hint;
    uint32_t check_point;
    uint32_t controls;
  };
  // After a reset, start-pending takes 1, running 0, the two stop-pending reports 2 and 3, and
  // stopped 0; stopped still accepts stop because only start-pending clears it.
  const Case cases[] = {
      {svc::SERVICE_START_PENDING, 3000, 1, 0},
      {svc::SERVICE_RUNNING, 0, 0, svc::SERVICE_ACCEPT_STOP},
      {svc::SERVICE_STOP_PENDING, 0, 2, svc::SERVICE_ACCEPT_STOP},
      {svc::SERVICE_STOP_PENDING, 0, 3, svc::SERVICE_ACCEPT_STOP},
      {svc::SERVICE_STOPPED, 0, 0, svc::SERVICE_ACCEPT_STOP},
  };
  for (const auto& c : cases) {
    report_svc_status(c.state, 0, c.wait_hint);
  }
  const auto history = svc::service_status_history();
  ASSERT_EQ(history.size(), std::size(cases));
  for (size_t i = 0; i < history.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(history[i].current_state, cases[i].state);
    EXPECT_EQ(history[i].wait_hint, cases[i].wait_hint);
    EXPECT_EQ(history[i].check_point, cases[i].check_point);
    EXPECT_EQ(history[i].controls_accepted, cases[i].controls);
  }
}

TEST(ServiceHost, OnlyTheStopControlIsHandled) {
  reset_for_testing();
  report_svc_status(svc::SERVICE_RUNNING, 0, 0);
  svc::clear_service_status_history();
  EventCapture events;
  for (const uint32_t control : {svc::SERVICE_CONTROL_PAUSE, svc::SERVICE_CONTROL_CONTINUE,
                                 svc::SERVICE_CONTROL_INTERROGATE, 200u}) {
    // 200 stands for a control value the handler does not know; it must be ignored like the rest.
    OxaProxySvcCtrlHandler(control);
  }
  EXPECT_TRUE(events.records().empty());
  EXPECT_TRUE(svc::service_status_history().empty());

  OxaProxySvcCtrlHandler(svc::SERVICE_CONTROL_STOP);
  EXPECT_EQ(events.texts(),
            (std::vector<std::string>{"OxaProxySvcCtrlHandler - got SERVICE_CONTROL_STOP"}));
  const auto history = svc::service_status_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].current_state, svc::SERVICE_STOP_PENDING);
  // No application is registered after the reset, so the handler's second report repeats the
  // current stop-pending state with a later check point.
  EXPECT_EQ(history[1].current_state, svc::SERVICE_STOP_PENDING);
  EXPECT_LT(history[0].check_point, history[1].check_point);
}

TEST(ServiceHost, EventTextsAreCutAtSeventyNineCharacters) {
  const std::string long_message(100, 'm');
  const std::string long_tag(90, 't');
  struct Case {
    const char* tag;
    uint16_t type;
    std::string message;
    int error;
    std::string text;
  };
  // The long message keeps 73 characters after the 6-character "tag - " prefix; the 90-character
  // tag in an error entry keeps only its first 79.
  const Case cases[] = {
      {"OxaProxySvcMain", svc::EVENTLOG_INFORMATION_TYPE, "Service starting...", 0,
       "OxaProxySvcMain - Service starting..."},
      {"StartServiceCtrlDispatcher", svc::EVENTLOG_ERROR_TYPE, "ignored", 17,
       "StartServiceCtrlDispatcher failed with 17"},
      {"tag", svc::EVENTLOG_INFORMATION_TYPE, long_message, 0,
       "tag - " + std::string(73, 'm')},
      {long_tag.c_str(), svc::EVENTLOG_ERROR_TYPE, "", 2, std::string(79, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = event_text(c.tag, c.type, c.message.c_str(), c.error);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(text.size(), kEventTextLimit);
  }
}

TEST(ServiceHost, EventsCarryTheSourceIdsAndTheCallersErrno) {
  EventCapture events;
  errno = ENOENT;
  report_event("Unable to set CWD of the service", svc::EVENTLOG_ERROR_TYPE, "");
  // The errno logged is ENOENT, which shows as 2 in the entry below, and report_event leaves errno
  // unchanged.
  EXPECT_EQ(errno, ENOENT);  // left as it was
  report_event("OxaProxySvcInit", svc::EVENTLOG_INFORMATION_TYPE, "abcd");
  ASSERT_EQ(events.records().size(), 2u);
  EXPECT_EQ(events.records()[0].source, "OxaProxyService");
  EXPECT_EQ(events.records()[0].event_id, kErrorEventId);
  EXPECT_EQ(events.records()[0].strings,
            (std::vector<std::string>{"OxaProxyService",
                                      "Unable to set CWD of the service failed with 2"}));
  EXPECT_EQ(events.records()[1].event_id, kInfoEventId);
  EXPECT_EQ(events.records()[1].strings.at(1), "OxaProxySvcInit - abcd");
}

TEST(ServiceHost, InstallIsTheFirstArgumentInAnyLetterCase) {
  struct Case {
    std::vector<std::string> args;
    bool install;
  };
  const Case cases[] = {
      {{"prog", "install"}, true},        {{"prog", "INSTALL"}, true},
      {{"prog", "InStAlL", "x"}, true},   {{"prog"}, false},
      {{"prog", "installx"}, false},      {{"prog", "run", "install"}, false},
      {{"prog", ""}, false},
  };
  // Each case is copied so its strings are mutable and data() yields the char* that argv needs.
  for (auto c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no argument");
    std::vector<char*> argv;
    for (auto& arg : c.args) {
      argv.push_back(arg.data());
    }
    EXPECT_EQ(is_install_request(static_cast<int>(argv.size()), argv.data()), c.install);
  }
}

// The service starts with its soft descriptor limit at the hard one, and says so.
TEST(ServiceHost, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Puts the soft limit below the hard one so the raise has work to do, e.g. a hard limit of 4096
  // gives a soft limit of 1024.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max - 1, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EventCapture events;
  EXPECT_EQ(raise_descriptor_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(events.texts(), (std::vector<std::string>{"OxaProxySvcMain - descriptor limit " +
                                                      std::to_string(before.rlim_max)}));
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

// 300-character names check that the arguments, unlike event texts, are never truncated.
TEST(ServiceHost, WorkerArgumentsAreNotCut) {
  const std::string program(300, 'p');
  const std::string dir = "/" + std::string(300, 'd');
  EXPECT_EQ(worker_arguments(program, dir + "/OxaProxyService"),
            (std::vector<std::string>{program, "-c", dir + "/proxy_config.yaml"}));
  EXPECT_EQ(worker_arguments("prog", "/x/OxaProxyService"),
            (std::vector<std::string>{"prog", "-c", "/x/proxy_config.yaml"}));
}

class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id so runs in separate processes do not share a unit
    // directory.
    dir_ = fs::temp_directory_path() / ("oxa_install_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv(svc::kUnitDirEnv, dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(svc::kUnitDirEnv);
    fs::remove_all(dir_);
  }
  // Returns what install_service printed to standard output.
  static std::string install() {
    ::testing::internal::CaptureStdout();
    install_service();
    return ::testing::internal::GetCapturedStdout();
  }
  fs::path dir_;
};

TEST_F(ServiceInstall, WritesTheUnitOnceAndRefusesAnExistingOne) {
  EventCapture events;
  EXPECT_EQ(install(),
            "Service installed successfully\nService description updated successfully.\n");
  const fs::path unit = dir_ / "OxaProxyService.service";
  const std::string text = testing::read_file(unit);
  EXPECT_NE(text.find("# " + std::string(kDescription) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=Oxa Proxy Service\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"" + utils::get_executable_path() + "\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("WorkingDirectory=-" + svc::map_windows_path(kWorkingDirectory) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nLimitNOFILE=65536\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << text;
  EXPECT_EQ(events.texts(), (std::vector<std::string>{"OxaProxySvcInstall - Service Installed."}));

  // A second install fails with EEXIST and leaves the existing unit file byte for byte unchanged.
  EXPECT_EQ(install(), "CreateService failed (" + std::to_string(EEXIST) + ")\n");
  EXPECT_EQ(testing::read_file(unit), text);
}

TEST_F(ServiceInstall, MissingUnitDirectory) {
  ::setenv(svc::kUnitDirEnv, (dir_ / "missing").c_str(), 1);
  // A unit directory that does not exist makes opening the manager fail with ENOENT, before any
  // service is created.
  EXPECT_EQ(install(), "OpenSCManager failed (" + std::to_string(ENOENT) + ")\n");
}

}  // namespace
}  // namespace vlt::zeu::proxy::service_host
