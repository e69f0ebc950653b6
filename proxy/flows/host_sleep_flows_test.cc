#include "proxy/flows/host_sleep_flows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/flows/inference_barrier.h"

namespace vlt::zeu::proxy::flows {
namespace {

using namespace std::chrono_literals;
using device_manager::ENDPOINT_STATE_NOT_READY;
using device_manager::ENDPOINT_STATE_WORKING;
using device_manager::testing::FakeDevice;
using logger::testing::LogFileCapture;

bool logged(const LogFileCapture& capture, const std::string& text) {
  return capture.contents().find(text) != std::string::npos;
}

TEST(FlowState, TextForms) {
  struct Case {
    int32_t value;
    const char* text;
  };
  const Case cases[] = {{0, "FLOW_INIT"},    {1, ""},          {2, "FLOW_SUCCESS"},
                        {3, "FLOW_FAILURE"}, {4, "FLOW_ABORTED"}, {5, "FLOW_RUNNING"},
                        {6, ""},             {-1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::ostringstream os;
    os << "[" << static_cast<FlowState>(c.value) << "]";
    EXPECT_EQ(os.str(), std::string("[") + c.text + "]");
  }
}

TEST(InferenceBarrier, SetAndClearReturnThePreviousValue) {
  LogFileCapture capture;
  inference_barrier = false;
  EXPECT_FALSE(set_inference_barrier());
  EXPECT_TRUE(set_inference_barrier());
  EXPECT_TRUE(clear_inference_barrier());
  EXPECT_FALSE(inference_barrier.load());
  EXPECT_TRUE(logged(capture, "[InferenceFlow] setting inference barrier"));
  EXPECT_TRUE(logged(capture, "[InferenceFlow] clearing inference barrier"));
}

// These run before any device is registered with the process-wide device manager.
TEST(HostSleepWithoutDevices, EnterSetsTheBarrierExitClearsIt) {
  LogFileCapture capture;
  inference_barrier = false;
  auto recovery = concurrent::make_queue<std::shared_ptr<ProxyHostSleepExitFlow>>("recovery_t1");
  ProxyHostSleepEnterFlow enter(0, recovery);
  EXPECT_EQ(enter.get_instance_name(), "ProxyHostSleepEnterFlow_0");
  EXPECT_EQ(enter.run(), 0);
  EXPECT_TRUE(inference_barrier.load());

  ProxyHostSleepExitFlow exit_flow(1);
  EXPECT_EQ(exit_flow.get_instance_name(), "ProxyHostSleepExitFlow_1");
  EXPECT_EQ(exit_flow.device_flows()->get_name(), "queue_ProxyHostSleepExitFlow_1_device_flows_q");
  EXPECT_EQ(exit_flow.init(), 0);
  EXPECT_TRUE(logged(capture, "no devices found, nothing to recover"));
  EXPECT_EQ(exit_flow.run(), 0);
  EXPECT_EQ(exit_flow.finish(), 0);
  EXPECT_FALSE(inference_barrier.load());
}

TEST(HostSleepWithoutDevices, AnAbortedExitFlowLeavesTheBarrierSet) {
  LogFileCapture capture;
  inference_barrier = true;
  ProxyHostSleepExitFlow exit_flow(2);
  EXPECT_EQ(exit_flow.abort(), 0);
  EXPECT_EQ(exit_flow.get_state(), FLOW_ABORTED);
  EXPECT_TRUE(logged(capture, "aborting flow"));
  EXPECT_EQ(exit_flow.finish(), 0);
  EXPECT_TRUE(inference_barrier.load());
  inference_barrier = false;
}

class HostSleepWithDevices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogFileCapture capture;  // the device manager's error lines must not throw
    for (uint64_t id : {0, 1}) {
      devices_.push_back(std::make_shared<FakeDevice>(id));
      ASSERT_EQ(device_manager::get_device_manager()->enumerate_device(devices_.back()), 0);
    }
  }
  static std::vector<std::shared_ptr<FakeDevice>> devices_;
  LogFileCapture capture_;
  concurrent::ScopedWaitScale fast_{0.01};
};
std::vector<std::shared_ptr<FakeDevice>> HostSleepWithDevices::devices_;

TEST_F(HostSleepWithDevices, ExitFlowReinitialisesEveryDeviceInOrder) {
  inference_barrier = true;
  ProxyHostSleepExitFlow exit_flow(3);
  EXPECT_EQ(exit_flow.init(), 0);
  EXPECT_EQ(exit_flow.device_flows()->size(), 2u);
  EXPECT_EQ(exit_flow.run(), 0);
  EXPECT_EQ(exit_flow.device_flows()->size(), 0u);
  EXPECT_EQ(exit_flow.finish(), 0);
  EXPECT_FALSE(inference_barrier.load());
  for (const auto& device : devices_) {
    EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
  }
  EXPECT_TRUE(logged(capture_, "run flow instance= ProxyHostSleepExitFlow_3"));
}

TEST_F(HostSleepWithDevices, EnterFlowWaitsForTheRecoveryTaskThenDrainsTheDevices) {
  inference_barrier = false;
  auto recovery = concurrent::make_queue<std::shared_ptr<ProxyHostSleepExitFlow>>("recovery_t2");
  auto pending = std::make_shared<ProxyHostSleepExitFlow>(4);
  recovery->push(pending);
  const int aborts_before = devices_[0]->aborts();

  ProxyHostSleepEnterFlow enter(4, recovery);
  auto entering = std::async(std::launch::async, [&] { return enter.run(); });
  // The enter flow aborts the queued flow but cannot go on while the queue holds it.
  while (pending->get_state() != FLOW_ABORTED) {
    ASSERT_EQ(entering.wait_for(1ms), std::future_status::timeout);
  }
  EXPECT_EQ(entering.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(devices_[0]->get_device_state(), ENDPOINT_STATE_NOT_READY);
  EXPECT_EQ(devices_[0]->aborts(), aborts_before);

  ASSERT_TRUE(recovery->pop_front_if(pending));  // what the recovery task does after running it
  ASSERT_EQ(entering.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(entering.get(), 0);
  EXPECT_TRUE(inference_barrier.load());
  for (const auto& device : devices_) {
    EXPECT_EQ(device->aborts(), aborts_before + 1);
  }
  inference_barrier = false;
}

TEST_F(HostSleepWithDevices, AbortWaitsForTheRunningDeviceFlowAndDropsTheRest) {
  ProxyHostSleepExitFlow exit_flow(5);
  ASSERT_EQ(exit_flow.init(), 0);
  devices_[0]->arm_gate();
  auto running = std::async(std::launch::async, [&] { return exit_flow.run(); });
  ASSERT_TRUE(devices_[0]->wait_until_held(10s));

  auto aborting = std::async(std::launch::async, [&] { return exit_flow.abort(); });
  while (exit_flow.get_state() != FLOW_ABORTED) {
    std::this_thread::yield();
  }
  EXPECT_EQ(aborting.wait_for(20ms), std::future_status::timeout);  // waits for device 0's flow
  const auto states_of_1 = devices_[1]->states().size();
  devices_[0]->release_gate();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(aborting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exit_flow.device_flows()->size(), 0u);
  EXPECT_EQ(devices_[1]->states().size(), states_of_1);  // device 1's flow never ran
  EXPECT_EQ(devices_[0]->get_device_state(), ENDPOINT_STATE_WORKING);
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
