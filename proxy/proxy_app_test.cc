#include "proxy/proxy_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/zeu_utility.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/logger_factory.h"
#include "oxadevice/fake_oxa_io.h"
#include "platform/power/power_notification.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/host_sleep_handler.h"
#include "proxy/proxy_test_util.h"

namespace vlt::zeu::proxy {
namespace {

namespace fs = std::filesystem;
namespace power = platform::power;
using namespace std::chrono_literals;
using device_manager::testing::FakeDevice;
using testing::make_config;
using testing::read_file;
using testing::wait_for;
using testing::write_file;

constexpr auto kTimeout = 20s;

// One ProxyApp per process (the configuration loads once): made and initialised by the first
// test, run on a thread once the tests that need a stopped recovery task are done.
class ProxyAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tasks' one-second polls, shortened for the whole suite (the tasks outlive each test).
    concurrent::set_wait_scale(0.05);
    dir_ = fs::temp_directory_path() / ("oxa_proxy_app_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "proxy.log";
    // Listeners of its own: test processes run side by side in one working directory.
    write_file(dir_ / "proxy_config.yaml",
               testing::with_listeners(
                   make_config("logger:\n  sink_type: file\n  file_sink_path: " + log_.string() +
                                   "\n  default_log_level: TRACE\n",
                               "", dir_),
                   testing::listeners({(dir_ / "proxy.sock").string()}, {{"127.0.0.1", 0}})));
    args_storage_ = {"OxaProxyService", "-s", "ignored", "-c",
                     (dir_ / "proxy_config.yaml").string()};
    for (auto& arg : args_storage_) {
      argv_.push_back(arg.data());
    }
    app_ = std::make_shared<ProxyApp>("proxy",
                                      std::make_shared<common::args::Args>("ToolArgParser", false),
                                      static_cast<int>(argv_.size()), argv_.data());
    ASSERT_TRUE(app_->init());
  }
  static void TearDownTestSuite() {
    if (running_.valid()) {
      app_->stop();
      running_.wait();
    }
    app_.reset();
    fs::remove_all(dir_);
    concurrent::set_wait_scale(1.0);
  }

  static std::string log() {
    logger::LoggerFactory::instance().flush();
    return read_file(log_);
  }
  static size_t count(const std::string& text) { return testing::occurrences(log(), text); }
  static void start_running() {
    if (!running_.valid()) {
      running_ = std::async(std::launch::async, [] { return app_->run(); });
    }
  }
  // Every earlier notification has been handled once this returns.
  static void sync_notifications() {
    ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMRESUMESUSPEND, kTimeout));
  }

  static fs::path dir_;
  static fs::path log_;
  static std::vector<std::string> args_storage_;
  static std::vector<char*> argv_;
  static std::shared_ptr<ProxyApp> app_;
  static std::future<bool> running_;
};
fs::path ProxyAppTest::dir_;
fs::path ProxyAppTest::log_;
std::vector<std::string> ProxyAppTest::args_storage_;
std::vector<char*> ProxyAppTest::argv_;
std::shared_ptr<ProxyApp> ProxyAppTest::app_;
std::future<bool> ProxyAppTest::running_;

TEST(ProxyAppRegistration, TheProxyIsTheRegisteredApplication) {
  const auto application = get_application();
  ASSERT_TRUE(application);
  EXPECT_EQ(application->name(), "proxy");
  EXPECT_EQ(application->description(), "veltro inference proxy");
}

TEST_F(ProxyAppTest, InitLoadsTheConfigurationAndMakesTheRecoveryQueue) {
  EXPECT_TRUE(app_->initialised());
  EXPECT_FALSE(app_->proxy_config().daemon);
  ASSERT_TRUE(app_->recovery_flows());
  EXPECT_EQ(app_->recovery_flows()->get_name(), "queue_recovery_flows");
  EXPECT_EQ(logger::LoggerFactory::instance().configuration()->default_log_level,
            conf_mgmnt::LogLevel::TRACE);
}

TEST_F(ProxyAppTest, TheResumeSuspendTypeIsIgnored) {
  sync_notifications();  // the notification thread has started and written its own lines
  const std::string before = log();
  const auto counter = app_->suspend_counter();
  sync_notifications();  // delivers PBT_APMRESUMESUSPEND
  EXPECT_EQ(log(), before);
  EXPECT_EQ(app_->suspend_counter(), counter);
  EXPECT_EQ(app_->recovery_flows()->size(), 0u);
}

// The recovery task is not running yet, so nothing takes the queued exit flows away.
TEST_F(ProxyAppTest, TwoResumesLeaveOneExitFlow) {
  ASSERT_FALSE(running_.valid());
  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, kTimeout));
  const auto first = app_->recovery_flows()->snapshot();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(count("abandon flow"), 0u);

  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, kTimeout));
  const auto second = app_->recovery_flows()->snapshot();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(first[0]->get_state(), flows::FLOW_ABORTED);
  EXPECT_EQ(count("abandon flow"), 1u);
  EXPECT_EQ(count("perform actual recovery"), 2u);
  EXPECT_EQ(second[0]->get_instance_name(), "ProxyHostSleepExitFlow_0");

  // Once the recovery task runs, it runs the remaining flow and clears the barrier.
  flows::inference_barrier = true;
  start_running();
  EXPECT_TRUE(app_->recovery_flows()->wait_empty(kTimeout));
  EXPECT_FALSE(flows::inference_barrier.load());
}

TEST_F(ProxyAppTest, SuspendThenResumeSetsAndClearsTheBarrier) {
  start_running();
  flows::inference_barrier = false;
  const auto counter = app_->suspend_counter();
  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMSUSPEND, kTimeout));
  EXPECT_TRUE(flows::inference_barrier.load());
  EXPECT_EQ(app_->suspend_counter(), counter + 1);
  EXPECT_GE(count("entering s3 ctr= " + std::to_string(counter)), 1u);

  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, kTimeout));
  EXPECT_TRUE(app_->recovery_flows()->wait_empty(kTimeout));
  EXPECT_FALSE(flows::inference_barrier.load());
}

// From here on the device manager holds a device whose state changes can be held, to catch the
// exit flow in the middle of its work. Its chip kept its state through every sleep.
std::shared_ptr<FakeDevice> g_device;

std::shared_ptr<FakeDevice> make_device() {
  auto chip = oxadevice::testing::FakeOxaIO::make();
  chip->set_word(device_manager::kScratchRegister, device_manager::kScratchInitialised);
  return std::make_shared<FakeDevice>(0, chip);
}

TEST_F(ProxyAppTest, SuspendWhileAnExitFlowRunsWaitsForIt) {
  start_running();
  if (!g_device) {
    g_device = make_device();
    ASSERT_EQ(device_manager::get_device_manager()->enumerate_device(g_device), 0);
  }
  g_device->arm_gate();
  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, kTimeout));
  ASSERT_TRUE(g_device->wait_until_held(kTimeout));  // the exit flow is reinitialising it
  const auto running_flow = app_->recovery_flows()->snapshot().at(0);
  const int aborts_before = g_device->aborts();

  ASSERT_TRUE(power::testing::post_power_event(power::PBT_APMSUSPEND));
  ASSERT_TRUE(wait_for([&] { return running_flow->get_state() == flows::FLOW_ABORTED; }));
  // The suspend callback cannot finish while the recovery task still holds the flow.
  EXPECT_EQ(g_device->aborts(), aborts_before);
  EXPECT_EQ(app_->recovery_flows()->size(), 1u);

  g_device->release_gate();
  sync_notifications();  // the suspend callback has returned
  EXPECT_EQ(app_->recovery_flows()->size(), 0u);
  EXPECT_EQ(g_device->aborts(), aborts_before + 1);
  EXPECT_TRUE(flows::inference_barrier.load());  // the aborted exit flow left it set

  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, kTimeout));
  EXPECT_TRUE(app_->recovery_flows()->wait_empty(kTimeout));
  EXPECT_FALSE(flows::inference_barrier.load());
  EXPECT_EQ(g_device->get_device_state(), device_manager::ENDPOINT_STATE_WORKING);
}

// A resume that replaces the running exit flow: the recovery task must remove only the flow it
// ran, so the new one still runs and clears the barrier.
TEST_F(ProxyAppTest, ResumeWhileAnExitFlowRunsStillClearsTheBarrier) {
  start_running();
  if (!g_device) {
    g_device = make_device();
    ASSERT_EQ(device_manager::get_device_manager()->enumerate_device(g_device), 0);
  }
  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMSUSPEND, kTimeout));
  ASSERT_TRUE(flows::inference_barrier.load());
  g_device->arm_gate();
  ASSERT_TRUE(power::testing::inject_power_event(power::PBT_APMRESUMEAUTOMATIC, kTimeout));
  ASSERT_TRUE(g_device->wait_until_held(kTimeout));
  const auto first = app_->recovery_flows()->snapshot().at(0);

  ASSERT_TRUE(power::testing::post_power_event(power::PBT_APMRESUMEAUTOMATIC));
  ASSERT_TRUE(wait_for([&] { return first->get_state() == flows::FLOW_ABORTED; }));
  g_device->release_gate();
  sync_notifications();

  EXPECT_TRUE(app_->recovery_flows()->wait_empty(kTimeout));
  EXPECT_FALSE(flows::inference_barrier.load());
}

TEST_F(ProxyAppTest, StopEndsRunAndTheComponentsInOrder) {
  start_running();
  ASSERT_TRUE(wait_for([] { return log().find("[ConnectedClientManager] run") != std::string::npos; }));
  app_->stop();
  ASSERT_EQ(running_.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(running_.get());
  std::string missing;
  EXPECT_TRUE(testing::in_order(log(),
                                {"get_client_manager", "[ConnectedClientManager] init",
                                 "TransporterFactory::get_transporter UV_TRANSPORTER is created",
                                 "DeviceManager: init", "DeviceManager: run",
                                 "[ConnectedClientManager] run", "stop requested",
                                 "UVServerTransporter : uv_run exited with ret: "},
                                &missing))
      << missing;
  // Notifications reach nothing once the application has stopped.
  EXPECT_FALSE(power::testing::post_power_event(power::PBT_APMSUSPEND));
}

// The stop ends the recovery task at once, not at its next poll of its queue (a second, one step
// of the service's stop after another).
TEST(HostSleepHandler, StopEndsTheRecoveryTaskAtOnce) {
  const concurrent::ScopedWaitScale slow{20.0};  // the task's poll: 20 s
  HostSleepHandler handler(logger::get_logger("proxy"));
  handler.start_recovery();
  auto stopped = std::async(std::launch::async, [&handler] { handler.stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vlt::zeu::proxy
