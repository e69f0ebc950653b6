// The device object over the recording chip I/O: its slots, load, queues and tasks, and its
// host-interface request path.
#include "proxy/device_manager/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/wait_scale.h"
#include "common/concurrent/watch.h"
#include "common/logging/log_capture.h"
#include "oxadevice/fake_oxa_io.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device_test_util.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/tensor_test_util.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using namespace std::chrono_literals;
using concurrent::ScopedWaitScale;
using hif_handle::HifHandle;
using logger::testing::LogFileCapture;
using oxadevice::testing::FakeOxaIO;
using testing::kReqDepth;
using testing::kReqOccupancy;
using testing::kReqPort;
using testing::kRspOccupancy;
using testing::kRspPort;
using testing::StepFlow;
using testing::writes_to;
using Op = FakeOxaIO::Op;

// 250 s of the request path become 100 ms.
constexpr double kFastBound = 0.0004;

std::shared_ptr<HifHandle> make_handle(uint32_t code = sysapi::kHifVisionInfer) {
  auto request = std::make_shared<sysapi::hif_req_t>();
  request->set_code(static_cast<uint16_t>(code));
  request->set_u32(16, 3);
  return std::make_shared<HifHandle>(sysapi::kHifServiceQueue, request, hif_handle::now_us());
}

size_t reads_of(const std::vector<FakeOxaIO::Call>& calls, uint64_t address) {
  size_t n = 0;
  for (const auto& call : calls) {
    n += call.op == Op::kRegRead && call.address == address ? 1 : 0;
  }
  return n;
}

std::vector<uint32_t> words_of(const sysapi::hif_req_t& request) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < sysapi::kHifRequestWords; ++i) {
    words.push_back(request.word(i));
  }
  return words;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = FakeOxaIO::make();
    ASSERT_EQ(io_->set_pcie_interface(), 0);
    io_->set_word(kReqDepth, 64);
    device_ = std::make_shared<Device>("Device_0", 0, io_, false);
  }
  void TearDown() override {
    if (device_) {
      (void)device_->abort_pending_hif_requests();
      (void)device_->exit();
    }
  }
  void start(ENDPOINT_STATE state = ENDPOINT_STATE_WORKING) {
    device_->initialize_task_threads();
    ASSERT_EQ(device_->set_device_state(state), 0);
    ASSERT_EQ(device_->run(), 0);
  }
  bool logged(const std::string& part) const {
    return log_.contents().find(part) != std::string::npos;
  }
  // Waits until the log holds `part` (a generous bound: the test expects it).
  bool wait_logged(const std::string& part) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!logged(part)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  LogFileCapture log_;
  std::shared_ptr<FakeOxaIO> io_;
  std::shared_ptr<Device> device_;
};

// ---- Slots and identity ----

// Which inferences make the response and results tasks watch from their submission: only while
// a core is spare, and only on a device whose last answer came within a pause of its push.
TEST(AnnouncedWatch, OnlyForADeviceThatAnswersAtOnceAndWhileACoreIsSpare) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    std::optional<std::chrono::steady_clock::duration> last_took;
    bool spare;
    bool watches;
  } cases[] = {
      {"no answer yet", std::nullopt, true, false},
      {"answered at once", microseconds(0), true, true},
      {"answered within a pause", microseconds(60), true, true},
      {"answered at a pause", kResponsePoll, true, true},
      {"answered just after a pause", kResponsePoll + microseconds(1), true, false},
      {"a 2 ms chip", milliseconds(2), true, false},
      {"answered at once, no spare core", microseconds(0), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const concurrent::ScopedSpareCore spare(c.spare);
    const auto watch = announced_watch(c.last_took);
    EXPECT_EQ(watch.has_value(), c.watches);
    if (watch) {
      EXPECT_EQ(*watch, concurrent::longest_watch());
    }
  }
}

// Which answers make the inference task watch for the next submission: only while a core is
// spare, on a device that answers at once, and when the last submission followed the answer
// before it closely (a client that asks again as soon as it has its answer).
TEST(NextSubmissionWatch, OnlyWhenSubmissionsFollowAnswersOfADeviceThatAnswersAtOnce) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const struct {
    const char* what;
    std::optional<std::chrono::steady_clock::duration> last_took;
    std::optional<std::chrono::steady_clock::duration> followed_answer_by;
    bool spare;
    bool watches;
  } cases[] = {
      {"answers at once, followed at once", microseconds(20), microseconds(40), true, true},
      {"answered at a pause, followed at the watch's end", kResponsePoll, concurrent::longest_watch(),
       true, true},
      {"followed just after the watch's end", microseconds(20),
       concurrent::longest_watch() + microseconds(1), true, false},
      {"did not follow an answer", microseconds(20), std::nullopt, true, false},
      {"no answer yet", std::nullopt, microseconds(40), true, false},
      {"a 2 ms chip", milliseconds(2), microseconds(40), true, false},
      {"no spare core", microseconds(20), microseconds(40), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const concurrent::ScopedSpareCore spare(c.spare);
    const auto watch = next_submission_watch(c.last_took, c.followed_answer_by);
    EXPECT_EQ(watch.has_value(), c.watches);
    if (watch) {
      EXPECT_EQ(*watch, concurrent::longest_watch());
    }
  }
}

TEST_F(DeviceTest, CpSlotsAreHandedOutInOrderAndTakenBack) {
  for (int expected = 1; expected <= 127; ++expected) {
    const auto index = device_->alloc_cp_idx();
    ASSERT_TRUE(index.has_value()) << expected;
    EXPECT_EQ(*index, expected);
  }
  EXPECT_FALSE(device_->alloc_cp_idx().has_value());
  EXPECT_TRUE(logged("No cp_idx slots are free"));

  struct Case {
    const char* what;
    uint64_t freed;
    bool accepted;
    std::optional<uint8_t> next;
  };
  const Case cases[] = {
      {"127 back, handed out again", 127, true, 127},
      {"128 is out of range", 128, false, std::nullopt},
      {"far out of range", 1ULL << 40, false, std::nullopt},
      {"1 back, handed out again", 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device_->free_cp_idx(c.freed), c.accepted);
    EXPECT_EQ(device_->alloc_cp_idx(), c.next);
  }
  EXPECT_TRUE(logged("Given cp_idx is out of range"));
}

TEST_F(DeviceTest, ContextIndexWrapsAfter1023) {
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t expected = 0; expected < kContextIndexCount; ++expected) {
      ASSERT_EQ(device_->next_context_index(), expected) << "round " << round;
    }
  }
}

TEST_F(DeviceTest, ChipNameAndRevisionFromTheChipWord) {
  struct Case {
    uint32_t word;
    const char* name;
    const char* revision;
  };
  const Case cases[] = {
      {0x01000000, "OXA-2 ", "A01 "},
      {0x00000100, "OXA-1 ", "B01 "},
      {0x00000305, "OXA-1 ", "D06 "},
      {0xFF000063, "OXA-256 ", "A100 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(device_->get_chip_name(c.word), c.name);
    EXPECT_EQ(device_->get_chip_revision(c.word), c.revision);
  }
}

TEST_F(DeviceTest, IdentityAndDeviceInformation) {
  EXPECT_EQ(device_->get_name(), "Device_0");
  EXPECT_EQ(device_->get_id(), 0u);
  EXPECT_EQ(device_->get_key(), 0u);
  EXPECT_EQ(device_->get_device_type(), 1);
  EXPECT_EQ(device_->get_worker_value(), 0u);
  EXPECT_EQ(device_->get_aux_value(), 0u);
  EXPECT_EQ(device_->get_oxa_io(), io_);
  EXPECT_EQ(device_->get_device_state(), ENDPOINT_STATE_NOT_READY);
  dev_info info;
  info.ep_core_clk = 1;
  EXPECT_EQ(&device_->get_device_info(info), &info);
  EXPECT_EQ(info.interface_type, kOxaInterfacePcie);
  EXPECT_EQ(info.ep_core_clk, 0u);
  EXPECT_EQ(device_->get_tensor_manager(), nullptr);
  EXPECT_TRUE(logged(": tensor manager is not initialised"));
}

TEST_F(DeviceTest, ModelBindingsByModelId) {
  auto first = std::make_shared<model::ModelDeviceBinding>(nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, 1);
  auto second = std::make_shared<model::ModelDeviceBinding>(nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, 2);
  EXPECT_TRUE(device_->insert_in_model_device_bind_map(7, first));
  EXPECT_FALSE(device_->insert_in_model_device_bind_map(7, second));
  EXPECT_TRUE(logged(": model already exist"));
  EXPECT_EQ(device_->get_model_device_bind_by_id(7), first);
  EXPECT_EQ(device_->get_model_device_bind_by_id(8), std::nullopt);
  EXPECT_TRUE(device_->insert_in_model_device_bind_map(8, second));
  EXPECT_EQ(device_->get_model_count(), 2u);
  EXPECT_EQ(device_->get_models()->size(), 2u);
  EXPECT_TRUE(device_->remove_from_model_device_bind_map(7));
  EXPECT_FALSE(device_->remove_from_model_device_bind_map(7));
  EXPECT_TRUE(logged(": model doesnt exist"));
  EXPECT_EQ(device_->get_model_count(), 1u);
}

// ---- Load ----

TEST_F(DeviceTest, LoadTable) {
  // 'a' add, 'r' remove, 'g' read the worker load and expect `expect`.
  struct Step {
    char op;
    double value;
    std::optional<double> expect;
  };
  struct Case {
    const char* what;
    bool busy;
    std::vector<Step> steps;
    int64_t counter;  // inferences counted by the steps
  };
  const Case cases[] = {
      {"a busy load of 5 reads 0 and is reset",
       true,
       {{'a', 5, {}}, {'g', 0, 0.0}, {'r', -20, {}}, {'g', 0, 20.0}},
       0},
      {"20 less 12 is 0", true, {{'a', 20, {}}, {'r', 12, {}}, {'r', -15, {}}, {'g', 0, 15.0}}, -1},
      {"20 less 5 is 15", true, {{'a', 20, {}}, {'r', 5, {}}, {'g', 0, 15.0}}, 0},
      {"a negative load reads as its size",
       true,
       {{'a', 20, {}}, {'r', 50, {}}, {'g', 0, 30.0}},
       0},
      {"adding to a load within 10 starts from 0",
       true,
       {{'a', 8, {}}, {'a', 30, {}}, {'g', 0, 30.0}},
       2},
      {"an idle device has no load value", false, {{'a', 100, {}}, {'g', 0, std::nullopt}}, 1},
      // The threshold itself counts as no load, wherever it is compared; just above it does not.
      {"a busy load of exactly 10 reads 0",
       true,
       {{'a', 10, {}}, {'g', 0, 0.0}, {'r', -20, {}}, {'g', 0, 20.0}},
       0},
      {"adding to a load of exactly 10 starts from 0",
       true,
       {{'a', 10, {}}, {'a', 30, {}}, {'g', 0, 30.0}},
       2},
      {"20 less 10 is 0", true, {{'a', 20, {}}, {'r', 10, {}}, {'r', -15, {}}, {'g', 0, 15.0}}, -1},
      {"a load of 10.5 is kept", true, {{'a', 10.5, {}}, {'a', 1, {}}, {'g', 0, 11.5}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = std::make_shared<Device>("Device_1", 1, io_, false);
    auto busy_flow = std::make_shared<StepFlow>("busy", 0);
    if (c.busy) {
      // No latency: adds 0 and counts one inference.
      ASSERT_EQ(device->submit(busy_flow), 0);
    }
    const uint64_t start = device->get_inference_counter();
    for (const auto& step : c.steps) {
      if (step.op == 'a') {
        EXPECT_EQ(device->add_to_active_load(step.value), 0);
      } else if (step.op == 'r') {
        EXPECT_EQ(device->remove_from_active_load(step.value), 0);
      } else {
        EXPECT_EQ(device->get_worker_load(), step.expect);
      }
    }
    EXPECT_EQ(static_cast<int64_t>(device->get_inference_counter() - start), c.counter);
  }
  EXPECT_TRUE(logged(": total active load:  5"));
  EXPECT_TRUE(logged(": work has not been assigned latency"));
}

// ---- Submit and the queue tasks ----

TEST_F(DeviceTest, SubmitRoutesEachWorkTypeToItsTask) {
  start();
  const std::string infer = "task_Device_0_infer_flow_processor";
  const std::string results = "task_Device_0_infer_waitfor_results_processor";
  const std::string model = "task_Device_0_model_flow_processing_queue_processor";
  const std::string sondar = "task_Device_0_sondar_flow_processing_queue_processor";
  const std::string request = "task_Device_0_device_req_processing_queue_processor";
  struct Case {
    int32_t type;
    std::vector<std::pair<std::string, std::string>> steps;  // step, task
    bool counted;  // an inference that adds to the load
  };
  const auto inference =
      std::vector<std::pair<std::string, std::string>>{{"begin", infer}, {"wait", results},
                                                        {"finish", results}};
  const auto model_steps =
      std::vector<std::pair<std::string, std::string>>{{"begin", model}, {"finish", model}};
  const auto sondar_steps =
      std::vector<std::pair<std::string, std::string>>{{"begin", sondar}, {"finish", sondar}};
  const std::vector<Case> cases = {
      {0, inference, true},
      {4, inference, true},
      {5, inference, true},
      {26, inference, true},
      {1, model_steps, false},
      {2, model_steps, false},
      {3, model_steps, false},
      {7, model_steps, false},
      {8, model_steps, false},
      {18, model_steps, false},
      {19, model_steps, false},
      {6, {{"begin", request}, {"wait", request}, {"finish", request}}, false},
      {20, sondar_steps, false},
      {25, sondar_steps, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const uint64_t counted = device_->get_inference_counter();
    auto flow = std::make_shared<StepFlow>("flow_" + std::to_string(c.type), c.type, 50.0);
    ASSERT_EQ(device_->submit(flow), 0);
    EXPECT_EQ(device_->get_inference_counter() - counted, c.counted ? 1u : 0u);
    ASSERT_TRUE(flow->wait_for_steps(c.steps.size()));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& s : flow->steps()) {
      seen.emplace_back(s.step, s.thread);
    }
    EXPECT_EQ(seen, c.steps);
  }

  for (const int32_t type : {9, 27, -1, 100}) {
    SCOPED_TRACE(type);
    const uint64_t counted = device_->get_inference_counter();
    auto flow = std::make_shared<StepFlow>("endpoint", type, 50.0);
    EXPECT_EQ(device_->submit(flow), ZQ_INVALID_OPERATION);
    EXPECT_EQ(device_->get_inference_counter(), counted);
    // Not queued: the device kept no reference.
    EXPECT_EQ(flow.use_count(), 1);
  }
  EXPECT_TRUE(logged(": submitted an invalid operation "));
}

TEST_F(DeviceTest, FailedBeginIsFinishedOnTheInferenceTask) {
  start();
  auto flow = std::make_shared<StepFlow>("failing", 0);
  flow->set_begin_status(520);
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(flow->wait_for_steps(2));
  const auto steps = flow->steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].step, "finish");
  EXPECT_EQ(steps[1].thread, "task_Device_0_infer_flow_processor");
  EXPECT_TRUE(wait_logged(": flow::begin() failed, started processing  flow::finish of failing"));
  EXPECT_TRUE(logged(": begin failed failing"));
}

TEST_F(DeviceTest, FlowInProgressKeepsTheDeviceBusy) {
  start();
  auto flow = std::make_shared<StepFlow>("held", 0, 40.0);
  flow->hold_begin();
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(flow->wait_for_steps(1));
  // Still at the front of its queue while it is worked on.
  EXPECT_EQ(device_->get_worker_load(), 40.0);
  flow->release_begin();
  ASSERT_TRUE(flow->wait_for_steps(3));
}

TEST_F(DeviceTest, NotReadyDeviceHoldsItsFlowsAtTheFront) {
  ScopedWaitScale fast(0.01);  // polls of 10 ms and 1 ms
  start(ENDPOINT_STATE_NOT_READY);
  auto flow = std::make_shared<StepFlow>("held", 0, 25.0);
  ASSERT_EQ(device_->submit(flow), 0);
  EXPECT_FALSE(flow->wait_for_steps(1, 200ms));
  EXPECT_EQ(device_->get_worker_load(), 25.0);
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
  ASSERT_TRUE(flow->wait_for_steps(3));
  EXPECT_EQ(flow->step_names(), (std::vector<std::string>{"begin", "wait", "finish"}));
}

// A flow held at the front while the device is not ready is drained, aborted and finished by the
// drain; after the resume its task leaves it, and a flow queued after the drain runs.
TEST_F(DeviceTest, FlowHeldAtADrainIsFinishedByTheDrainOnly) {
  ScopedWaitScale fast(0.01);
  start(ENDPOINT_STATE_NOT_READY);
  auto held = std::make_shared<StepFlow>("held", 0, 25.0);
  ASSERT_EQ(device_->submit(held), 0);
  ASSERT_TRUE(wait_logged(": flow found in infer_flow_processing_queue queue"));
  EXPECT_EQ(device_->abort_queued_flows(), 0);
  const auto steps = held->steps();
  ASSERT_EQ(held->step_names(), (std::vector<std::string>{"abort", "finish"}));
  EXPECT_NE(steps[1].thread, "task_Device_0_infer_flow_processor");  // the drain finished it

  auto later = std::make_shared<StepFlow>("later", 0, 30.0);
  ASSERT_EQ(device_->submit(later), 0);
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
  ASSERT_TRUE(later->wait_for_steps(3));
  EXPECT_EQ(later->step_names(), (std::vector<std::string>{"begin", "wait", "finish"}));
  // The tasks are past the held flow: it was never stepped again.
  EXPECT_EQ(held->step_names(), (std::vector<std::string>{"abort", "finish"}));
}

// A flow its task is working on when the queues are drained is aborted by the drain and finished
// by its task, once; it still moves on to the results queue.
TEST_F(DeviceTest, FlowInProgressAtADrainIsFinishedByItsTask) {
  start();
  auto flow = std::make_shared<StepFlow>("working", 0, 40.0);
  flow->hold_begin();
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(flow->wait_for_steps(1));
  EXPECT_EQ(device_->abort_queued_flows(), 0);
  EXPECT_EQ(flow->step_names(), (std::vector<std::string>{"begin", "abort"}));
  flow->release_begin();
  ASSERT_TRUE(flow->wait_for_steps(4));
  const auto steps = flow->steps();
  EXPECT_EQ(flow->step_names(), (std::vector<std::string>{"begin", "abort", "wait", "finish"}));
  EXPECT_EQ(steps.back().thread, "task_Device_0_infer_waitfor_results_processor");
  EXPECT_TRUE(wait_logged(": successfully submitted to wait queue"));
}

// A flow that says when its wait is ready is taken by the results task only then: the task sleeps
// once per flow, not once for the flow and again in its wait. One already answered when it moves
// on is taken at once.
TEST_F(DeviceTest, ResultsTaskTakesAFlowOnceItsWaitIsReady) {
  // Idle polls of 5 s: the task's own poll does not end within the window looked at below.
  ScopedWaitScale slow(5);
  start();
  // Asleep on its queue before the flow comes: a task that comes to its queue after the flow
  // takes it at once.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!device_->results_task_sleeps() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(device_->results_task_sleeps());
  auto later = std::make_shared<StepFlow>("answered later", 0);
  later->answer_later();
  ASSERT_EQ(device_->submit(later), 0);
  ASSERT_TRUE(later->wait_for_steps(1));
  EXPECT_FALSE(later->wait_for_steps(2, 300ms));
  EXPECT_EQ(later->step_names(), (std::vector<std::string>{"begin"}));
  // Moved on to the results queue: the device is busy with it.
  EXPECT_TRUE(device_->get_worker_load().has_value());
  later->answer();
  ASSERT_TRUE(later->wait_for_steps(3));
  EXPECT_EQ(later->step_names(), (std::vector<std::string>{"begin", "wait", "finish"}));
  EXPECT_EQ(later->steps()[1].thread, "task_Device_0_infer_waitfor_results_processor");

  auto answered = std::make_shared<StepFlow>("answered before", 0);
  answered->answer_later();
  answered->answer();
  ASSERT_EQ(device_->submit(answered), 0);
  ASSERT_TRUE(answered->wait_for_steps(3));
  EXPECT_EQ(answered->step_names(), (std::vector<std::string>{"begin", "wait", "finish"}));
}

TEST_F(DeviceTest, AbortQueuedFlowsDrainsTheInferenceAndModelQueuesOnly) {
  // No tasks: every flow stays queued, and the drain finishes each flow it aborted.
  std::vector<std::shared_ptr<StepFlow>> drained;
  for (const int32_t type : {0, 26, 1, 7}) {
    drained.push_back(std::make_shared<StepFlow>("drained", type));
    ASSERT_EQ(device_->submit(drained.back()), 0);
  }
  auto request = std::make_shared<StepFlow>("kept", 6);
  auto debug = std::make_shared<StepFlow>("kept", 21);
  ASSERT_EQ(device_->submit(request), 0);
  ASSERT_EQ(device_->submit(debug), 0);
  EXPECT_EQ(device_->abort_queued_flows(), 0);
  for (const auto& flow : drained) {
    EXPECT_EQ(flow->step_names(), (std::vector<std::string>{"abort", "finish"}));
  }
  EXPECT_TRUE(request->step_names().empty());
  EXPECT_TRUE(debug->step_names().empty());
  EXPECT_EQ(device_->get_worker_load(), std::nullopt);
}

TEST_F(DeviceTest, ExitEndsTheSixTasksWithinAboutASecond) {
  // Idle tasks, the response task on an empty map, a queue task holding a flow while the
  // device is not ready: the production poll times.
  start(ENDPOINT_STATE_NOT_READY);
  auto flow = std::make_shared<StepFlow>("held", 0);
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(wait_logged(": flow found in infer_flow_processing_queue queue"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->exit(), 0);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 5s);
  // Running tasks hold the device: only the test's reference is left.
  EXPECT_EQ(device_.use_count(), 1);
  // Never begun, the held flow was aborted and answered by the exit.
  EXPECT_EQ(flow->step_names(), (std::vector<std::string>{"abort", "finish"}));
  EXPECT_TRUE(logged(": hif_req_processing_task terminated"));
  EXPECT_TRUE(logged(": infer_flow_processor task terminated"));
}

// The idle tasks of a working device leave at its exit, not at their next poll of their queues
// and the chip (once a second): the service's stop waits for every device's.
TEST_F(DeviceTest, AnIdleDevicesExitDoesNotWaitForItsTasksPolls) {
  start();
  auto flow = std::make_shared<StepFlow>("passes through", 0);
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(flow->wait_for_steps(2));  // the tasks have run and wait again
  ASSERT_TRUE(wait_logged(": flow found in infer_flow_processing_queue queue"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 600ms) << "the exit waited for a poll";
  EXPECT_EQ(device_.use_count(), 1);
}

// The service's stop while the inference task waits for a buffer set that nothing gives back
// (every set of its model lent to inferences whose answers will never come): the exit ends that
// wait with nothing, the task ends and lets the device go.
TEST_F(DeviceTest, ExitEndsAnInferenceTaskWaitingForABufferSet) {
  using tensor_manager::testing::small_settings;
  auto memory = std::make_shared<tensor_manager::testing::CountingMemoryManager>(64);
  // The device's attempts: a wait that nothing ends outlasts the test.
  auto tensors = tensor_manager::make_tensor_manager(
      "TensorManager_0",
      small_settings(conf_mgmnt::proxy::TensorAllocationStrategy::PER_MODEL_BUFFER, 3, 3066000),
      memory, std::make_shared<tensor_manager::Stats>());
  device_->set_managers(tensors, memory);
  auto model = tensor_manager::testing::vision_model(7, 1000, 500, 300);
  ASSERT_TRUE(tensors->allocate_ios_buffer(model));
  std::vector<std::shared_ptr<tensor_manager::IOSBufferEnvelope>> lent;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(tensors->get_ios_buffer(model).value_or(nullptr));
    ASSERT_NE(lent.back(), nullptr);
  }
  start();
  std::atomic<bool> got_one{false};
  auto flow = std::make_shared<StepFlow>("waiting for a set", 0);
  flow->set_begin([&] {
    got_one.store(tensors->get_ios_buffer(model).has_value());
    return got_one.load() ? 0 : 543;
  });
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(flow->wait_for_steps(1));

  auto exited = std::async(std::launch::async, [this] { return device_->exit(); });
  const bool ended = exited.wait_for(30s) == std::future_status::ready;
  if (!ended) {
    tensors->return_ios_buffer(model, lent[0]);  // lets the task go
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(exited.get(), 0);
  EXPECT_FALSE(got_one.load());
  // Ended, not left running: only the test holds the device.
  EXPECT_EQ(device_.use_count(), 1);
  EXPECT_FALSE(logged("did not end in time"));
  for (const auto& envelope : lent) {
    tensors->return_ios_buffer(model, envelope);
  }
  EXPECT_TRUE(tensors->deallocate_ios_buffer(model));
}

// A task held in a wait that the stop cannot end (here a flow's own begin): the exit waits for it
// only up to its bound, then leaves the device to it; the task ends once its wait does.
TEST_F(DeviceTest, ExitLeavesATaskHeldInAWaitToEndOnItsOwn) {
  ScopedWaitScale fast(0.05);  // the bound of 2 s becomes its floor, 1 s
  start();
  auto flow = std::make_shared<StepFlow>("held", 0);
  flow->hold_begin();
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(flow->wait_for_steps(1));
  auto exited = std::async(std::launch::async, [this] { return device_->exit(); });
  const bool ended = exited.wait_for(30s) == std::future_status::ready;
  flow->release_begin();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(logged("Device_0 : task_Device_0_infer_flow_processor did not end in time"));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (device_.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(device_.use_count(), 1);
}

// However small the wait scale, the exit waits a while for a task that ends soon after the stop
// (here one held 50 ms past it, as a loaded machine may hold a task that has noticed the stop):
// the scaled bound has a floor, and such a task is joined, not left behind.
TEST_F(DeviceTest, ExitWaitsForATaskThatEndsSoonAfterTheStopAtAnyWaitScale) {
  ScopedWaitScale fast(0.0001);  // the bound of 2 s would be 0.2 ms
  start();
  auto flow = std::make_shared<StepFlow>("held a moment", 0);
  flow->hold_begin();
  ASSERT_EQ(device_->submit(flow), 0);
  ASSERT_TRUE(flow->wait_for_steps(1));
  const long with_tasks = device_.use_count();  // each of the six tasks holds the device
  auto exited = std::async(std::launch::async, [this] { return device_->exit(); });
  // The five idle tasks end at the stop; the held one a moment later.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (device_.use_count() > with_tasks - 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);  // the moment the held task is late by
  flow->release_begin();
  ASSERT_EQ(exited.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(exited.get(), 0);
  EXPECT_FALSE(logged("did not end in time"));
  EXPECT_EQ(device_.use_count(), 1);
}

// A device dropped before its bring-up made a live logger stops nothing it does not have,
// whether or not firmware logging is configured.
TEST(DeviceLifecycle, DeviceWithoutLiveLoggerExitsAndIsDestroyed) {
  LogFileCapture log;
  testing::ScopedProxyConfig config;
  config.config().fw_live_logging.live_logging = true;
  // A chip whose boot firmware did not finish: bring-up stops before the live logger.
  auto device = std::make_shared<Device>("Device_2", 2, FakeOxaIO::make(), false);
  EXPECT_EQ(device->init(), ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE);
  EXPECT_EQ(device->exit(), 0);
  device.reset();
  EXPECT_NE(log.contents().find("Device_2 : exit"), std::string::npos);
}

// ---- Host-interface requests ----

TEST_F(DeviceTest, PushIsRefusedInStatesWithoutRequests) {
  for (const auto state :
       {ENDPOINT_STATE_NOT_READY, ENDPOINT_STATE_REINIT_FAILED, ENDPOINT_STATE_NOT_RESPONDING}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(device_->set_device_state(state), 0);
    EXPECT_EQ(device_->push_hif_req(make_handle()), ZQ_ENDPOINT_NOT_REACHABLE);
    EXPECT_FALSE(device_->is_executing());
    EXPECT_TRUE(writes_to(io_->take_calls(), kReqPort).empty());
  }
  EXPECT_TRUE(logged("Device is in bad state not pushing hif req"));
}

TEST_F(DeviceTest, PushWaitsUntilTheRequestFits) {
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
  io_->set_word(kReqDepth, 32);  // room for 96 words
  io_->script_reads(kReqOccupancy, {100, 100, 97, 96});
  io_->set_word(kReqOccupancy, 0);
  auto handle = make_handle();
  ASSERT_EQ(device_->push_hif_req(handle), 0);
  const auto calls = io_->take_calls();
  // The four scripted reads, then the words, then the closing look at the queue.
  size_t occupancy_reads = 0;
  for (const auto& call : calls) {
    if (call.op == Op::kRegWrite) {
      break;
    }
    occupancy_reads += call.op == Op::kRegRead && call.address == kReqOccupancy ? 1 : 0;
  }
  EXPECT_EQ(occupancy_reads, 4u);
  EXPECT_EQ(writes_to(calls, kReqPort), words_of(*handle->get_req()));
  EXPECT_TRUE(device_->is_executing());
}

// After the words the push looks at the queue once more for its trace line alone: at a level
// that writes no trace line it reads nothing more from the chip.
TEST(DevicePushTest, LooksAtTheQueueAfterwardsOnlyForItsTraceLine) {
  for (const auto level : {conf_mgmnt::LogLevel::TRACE, conf_mgmnt::LogLevel::INFO}) {
    SCOPED_TRACE(static_cast<int>(level));
    LogFileCapture log(logger::testing::capture_config(level));
    auto io = FakeOxaIO::make();
    ASSERT_EQ(io->set_pcie_interface(), 0);
    io->set_word(kReqDepth, 64);
    auto device = std::make_shared<Device>("Device_0", 0, io, false);
    ASSERT_EQ(device->set_device_state(ENDPOINT_STATE_WORKING), 0);
    auto handle = make_handle();
    ASSERT_EQ(device->push_hif_req(handle), 0);
    const auto calls = io->take_calls();
    const auto last_word = std::find_if(calls.rbegin(), calls.rend(), [](const auto& call) {
      return call.op == Op::kRegWrite && call.address == kReqPort;
    });
    ASSERT_NE(last_word, calls.rend());
    EXPECT_EQ(static_cast<size_t>(last_word - calls.rbegin()),
              level == conf_mgmnt::LogLevel::TRACE ? 2U : 0U);
    EXPECT_EQ(writes_to(calls, kReqPort), words_of(*handle->get_req()));
    (void)device->abort_pending_hif_requests();
    (void)device->exit();
  }
}

TEST_F(DeviceTest, RoomWaitEndsAtItsBound) {
  ScopedWaitScale fast(kFastBound);
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
  struct Case {
    const char* what;
    uint32_t depth;
    uint32_t occupancy;
  };
  const Case cases[] = {
      {"a queue that does not drain", 32, 100},
      {"a depth below 8 rows never fits", 7, 0},
      {"no depth", 0, 0},
  };
  const auto bound = concurrent::scaled_wait(hif_handle::kHifWaitBound);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io_->set_word(kReqDepth, c.depth);
    io_->set_word(kReqOccupancy, c.occupancy);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_->push_hif_req(make_handle()), ZQ_ENDPOINT_NOT_REACHABLE);
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound);
    EXPECT_FALSE(device_->is_executing());
    EXPECT_EQ(device_->write_hif_req_direct(io_, 6, sysapi::hif_req_t{}),
              ZQ_ENDPOINT_NOT_REACHABLE);
    const auto calls = io_->take_calls();
    EXPECT_TRUE(writes_to(calls, kReqPort).empty());
    // The polls pause once the queue stays full (a busy poll reads it hundreds of thousands of
    // times in these two waits).
    EXPECT_LT(reads_of(calls, kReqOccupancy), 2000U);
  }
}

TEST_F(DeviceTest, ResponseTaskHandsTheAnswerToItsHandle) {
  start();
  auto handle = make_handle();
  std::vector<uint32_t> answer = {handle->get_cmd_id()};
  for (uint32_t i = 1; i < 16; ++i) {
    answer.push_back(0x1000 + i);
  }
  io_->script_reads(kRspPort, answer);
  io_->script_reads(kRspOccupancy, {16});
  ASSERT_EQ(device_->push_hif_req(handle), 0);
  EXPECT_EQ(device_->wait_for_hif_resp(handle, 60000000), 0);
  const auto response = handle->get_rsp();
  ASSERT_NE(response, nullptr);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(response->word(i), answer[i]) << i;
  }
  EXPECT_EQ(response->u64(64), 0u);
  EXPECT_FALSE(device_->is_executing());
}

TEST_F(DeviceTest, AnswerWithAnUnknownIdIsDroppedAndWakesNobody) {
  start();
  auto handle = make_handle();
  std::vector<uint32_t> answer(16, 0);
  answer[0] = handle->get_cmd_id() + 0x1000;
  io_->script_reads(kRspPort, answer);
  io_->script_reads(kRspOccupancy, {16});
  ASSERT_EQ(device_->push_hif_req(handle), 0);
  ASSERT_TRUE(wait_logged("cmd_id doest exists: "));
  {
    ScopedWaitScale fast(kFastBound);
    EXPECT_EQ(device_->wait_for_hif_resp(handle, 60000000), hif_handle::kHifWaitTimedOut);
  }
  EXPECT_EQ(handle->get_rsp(), nullptr);
  EXPECT_TRUE(logged("hif req timeout"));
  // The timed-out request stays outstanding until an abort.
  EXPECT_TRUE(device_->is_executing());
  EXPECT_EQ(device_->get_device_state(), ENDPOINT_STATE_WORKING);
}

// A chip gone from the bus reads all ones. Met by a push's look for room or by the response task
// while requests wait, it marks the device not responding: the waiting requests end aborted at
// once and new ones are refused at once (the request path's bound is 250 s, unscaled here).
TEST_F(DeviceTest, AChipThatReadsAllOnesIsMarkedNotRespondingAtOnce) {
  for (const bool by_push : {true, false}) {
    SCOPED_TRACE(by_push ? "met by a push" : "met by the response task");
    io_ = FakeOxaIO::make();
    ASSERT_EQ(io_->set_pcie_interface(), 0);
    io_->set_word(kReqDepth, 64);
    device_ = std::make_shared<Device>("Device_0", 0, io_, false);
    start();
    auto waiting = make_handle();
    ASSERT_EQ(device_->push_hif_req(waiting), 0);
    auto waiter = std::async(std::launch::async, [this, waiting] {
      return device_->wait_for_hif_resp(waiting, 60000000);
    });
    if (by_push) {
      io_->set_word(kReqDepth, 0xFFF);
      io_->set_word(kReqOccupancy, 0x3FFF);
      EXPECT_EQ(device_->push_hif_req(make_handle()), ZQ_ENDPOINT_NOT_REACHABLE);
    } else {
      io_->set_word(kRspOccupancy, 0x3FFF);
    }
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), hif_handle::kHifAborted);
    EXPECT_EQ(device_->get_device_state(), ENDPOINT_STATE_NOT_RESPONDING);
    EXPECT_FALSE(device_->is_executing());
    EXPECT_EQ(device_->push_hif_req(make_handle()), ZQ_ENDPOINT_NOT_REACHABLE);
    EXPECT_TRUE(logged("the chip is gone"));
    EXPECT_EQ(device_->exit(), 0);
  }
}

// While a device is being brought up (or back) reads of all ones end its direct requests at once
// and leave its state to the bring-up.
TEST_F(DeviceTest, ABringUpMeetingAChipThatReadsAllOnesEndsAtOnce) {
  io_->set_word(kReqDepth, 0xFFF);
  io_->set_word(kReqOccupancy, 0x3FFF);
  io_->set_word(kRspOccupancy, 0x3FFF);
  EXPECT_EQ(device_->write_hif_req_direct(io_, 6, sysapi::hif_req_t{}), ZQ_ENDPOINT_NOT_REACHABLE);
  sysapi::hif_rsp_t response;
  EXPECT_EQ(device_->read_hif_rsp_direct(io_, &response), hif_handle::kHifPopFailed);
  EXPECT_EQ(device_->get_device_state(), ENDPOINT_STATE_NOT_READY);
}

// The service's stop: once the device's requests end, a waiting request ends aborted, a push
// waiting for room and a direct read waiting for an answer end at once, and nothing new is sent.
TEST_F(DeviceTest, EndOfRequestsEndsEveryWaitAtOnce) {
  start();
  auto waiting = make_handle();
  ASSERT_EQ(device_->push_hif_req(waiting), 0);
  auto waiter = std::async(std::launch::async, [this, waiting] {
    return device_->wait_for_hif_resp(waiting, 60000000);
  });
  io_->set_word(kReqOccupancy, 256);  // a full queue of 64 rows
  auto blocked = std::async(std::launch::async, [this] {
    return device_->push_hif_req(make_handle());
  });
  sysapi::hif_rsp_t response;
  auto direct = std::async(std::launch::async, [this, &response] {
    return device_->read_hif_rsp_direct(io_, &response);
  });
  device_->end_requests();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), hif_handle::kHifAborted);
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), ZQ_ENDPOINT_NOT_REACHABLE);
  ASSERT_EQ(direct.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(direct.get(), hif_handle::kHifPopFailed);
  io_->set_word(kReqOccupancy, 0);
  EXPECT_EQ(device_->push_hif_req(make_handle()), ZQ_ENDPOINT_NOT_REACHABLE);
  EXPECT_FALSE(device_->is_executing());
  EXPECT_EQ(device_->get_device_state(), ENDPOINT_STATE_WORKING);
}

TEST_F(DeviceTest, AbortWakesEveryWaiterWithAborted) {
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 3; ++i) {
    auto handle = make_handle();
    ASSERT_EQ(device_->push_hif_req(handle), 0);
    waiters.push_back(std::async(std::launch::async, [this, handle] {
      return device_->wait_for_hif_resp(handle, 60000000);
    }));
  }
  EXPECT_TRUE(device_->is_executing());
  EXPECT_EQ(device_->abort_pending_hif_requests(), 0);
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), hif_handle::kHifAborted);
  }
  EXPECT_FALSE(device_->is_executing());
  EXPECT_TRUE(logged("hif aborted"));
}

TEST_F(DeviceTest, WaitLastsTheHandlesBoundWhateverItsArgument) {
  ScopedWaitScale scale(0.001);  // 250 s -> 250 ms; the argument's 60 s would be 60 ms
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
  auto handle = make_handle();
  ASSERT_EQ(device_->push_hif_req(handle), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(device_->wait_for_hif_resp(handle, 60000000), hif_handle::kHifWaitTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 240ms);
}

TEST_F(DeviceTest, FailedPushTakesItsHandleBackAndItsWaiterHearsAtOnce) {
  start();
  io_->fail_register_writes(kReqPort, true);
  auto handle = make_handle();
  EXPECT_EQ(device_->push_hif_req(handle), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_FALSE(device_->is_executing());
  auto waiter = std::async(std::launch::async, [this, handle] {
    return device_->wait_for_hif_resp(handle, 60000000);
  });
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), hif_handle::kHifAborted);
  // Only the first word was tried.
  EXPECT_EQ(writes_to(io_->take_calls(), kReqPort).size(), 1u);
}

TEST_F(DeviceTest, DirectWriteSendsTheRequestAsBuiltAndRegistersNothing) {
  auto request = sysapi::hif_req_mcp_throttle(1, 1000000, 663, 225);
  request.set_cmd_id(sysapi::kHifCmdIdDirect);
  EXPECT_EQ(device_->write_hif_req_direct(io_, 6, request), 0);
  EXPECT_EQ(writes_to(io_->take_calls(), kReqPort), words_of(request));
  EXPECT_FALSE(device_->is_executing());

  io_->fail_register_writes(kReqPort, true);
  EXPECT_EQ(device_->write_hif_req_direct(io_, 6, request), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_EQ(device_->write_hif_req_direct(io_, 64, request), ZQ_INVALID_VALUE);
  EXPECT_EQ(device_->write_hif_req_direct(nullptr, 6, request), ZQ_INVALID_HOST_PTR);
}

TEST_F(DeviceTest, DirectReadWaitsForAWholeAnswer) {
  io_->script_reads(kRspOccupancy, {0, 8, 15, 16});
  std::vector<uint32_t> answer;
  for (uint32_t i = 0; i < 16; ++i) {
    answer.push_back(0xABCA0000 + i);
  }
  io_->script_reads(kRspPort, answer);
  sysapi::hif_rsp_t response;
  EXPECT_EQ(device_->read_hif_rsp_direct(io_, &response), 0);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(response.word(i), answer[i]) << i;
  }
  const auto calls = io_->take_calls();
  EXPECT_EQ(reads_of(calls, kRspOccupancy), 4u);
  EXPECT_EQ(reads_of(calls, kRspPort), 16u);
}

TEST_F(DeviceTest, FlushReadsUntilTheAnswersAreGone) {
  struct Case {
    const char* what;
    bool interface;
    std::vector<uint32_t> occupancy;  // as read, the first before any answer is read
    int status;
    size_t port_reads;
  };
  const Case cases[] = {
      {"an empty queue reads nothing", true, {0}, 0, 0},
      {"two answers", true, {32, 16, 0}, 0, 32},
      {"no interface yet: nothing drains", false, {16, 16}, ZQ_ENDPOINT_NOT_REACHABLE, 0},
      {"a word that stays", true, {1, 1}, ZQ_ENDPOINT_NOT_REACHABLE, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto io = FakeOxaIO::make();
    if (c.interface) {
      ASSERT_EQ(io->set_pcie_interface(), 0);
    }
    io->script_reads(kRspOccupancy, c.occupancy);
    io->set_word(kRspOccupancy, c.occupancy.back());
    EXPECT_EQ(device_->flush_hif_queue(io, 6), c.status);
    EXPECT_EQ(reads_of(io->take_calls(), kRspPort), c.port_reads);
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
