#include "proxy/device_manager/signal_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/device_manager/device_test_util.h"
#include "proxy/device_manager/flow_processing_task.h"

namespace vlt::zeu::proxy::signal_handler {
namespace {

using device_manager::testing::StepFlow;
using logger::testing::LogFileCapture;

constexpr auto kExpected = std::chrono::seconds(30);

TEST(SignalHandlerTest, RunsThermalFlowsInOrderAndWaitsOnlyAfter0Or523) {
  concurrent::ScopedWaitScale fast(0.01);  // the idle polls run out
  LogFileCapture capture;
  SignalHandler handler("SignalHandler");
  EXPECT_EQ(handler.get_name(), "SignalHandler");
  handler.init();
  EXPECT_FALSE(handler.submit_flow(nullptr));

  // Queued before the task starts: run in submission order, the second after the first's finish.
  const auto first = std::make_shared<StepFlow>("first", 0);
  const auto second = std::make_shared<StepFlow>("second", 0);
  first->set_begin_status(523);
  second->set_begin_status(401);
  first->hold_begin();
  ASSERT_TRUE(handler.submit_flow(first));
  ASSERT_TRUE(handler.submit_flow(second));
  handler.run();
  ASSERT_TRUE(first->wait_for_steps(1, kExpected));
  EXPECT_TRUE(second->step_names().empty());
  first->release_begin();
  ASSERT_TRUE(second->wait_for_steps(2, kExpected));
  EXPECT_EQ(first->step_names(), (std::vector<std::string>{"begin", "wait", "finish"}));
  EXPECT_EQ(second->step_names(), (std::vector<std::string>{"begin", "finish"}));
  EXPECT_EQ(second->steps().front().thread, "task_thermal_flow_processing_task");

  handler.exit();
  const std::string text = capture.contents();
  EXPECT_NE(text.find("SignalHandler : flow instance doesn't exist"), std::string::npos);
  EXPECT_NE(text.find("SignalHandler : submitting the flow to thermal flow processing queue"),
            std::string::npos);
}

// A stop does not wait for an idle task's next poll of its queue (once a second): the service's
// stop waits for each such task (the thermal handler's, the device manager's) in turn.
TEST(FlowProcessingTaskTest, AStopEndsAnIdleTaskWithoutWaitingForItsPoll) {
  LogFileCapture capture;
  auto queue = concurrent::make_queue<std::shared_ptr<flows::IFlow>>("idle_queue");
  device_manager::FlowProcessingTask task("idle_flow_task");
  task.create(queue);
  task.start();
  const auto deadline = std::chrono::steady_clock::now() + kExpected;
  while (queue->waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(queue->waiting(), 1u) << "the task never waited for a flow";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(task.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(600))
      << "the stop waited for the task's poll";
}

}  // namespace
}  // namespace vlt::zeu::proxy::signal_handler
