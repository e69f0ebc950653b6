/*
 * Tests the host-sleep flows against fake devices and fake chip I/O, capturing the log so that
 * lines can be checked by substring. It covers the flow-state text forms and the inference
 * barrier, the enter and exit flows with and without devices in the process-wide device manager,
 * and their interplay on separate threads using the fake device's gate. It then covers one
 * device's reinitialisation: an intact chip, each failing step, a chip reset in mid-run, an early
 * abort and a device without chip I/O.
 */
#include "proxy/flows/host_sleep_flows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "oxadevice/fake_oxa_io.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/flows/inference_barrier.h"

namespace vlt::zeu::proxy::flows {
namespace {

using namespace std::chrono_literals;
using device_manager::ENDPOINT_STATE;
using device_manager::ENDPOINT_STATE_NOT_READY;
using device_manager::ENDPOINT_STATE_REINIT_FAILED;
using device_manager::ENDPOINT_STATE_WORKING;
using device_manager::kScratchInitialised;
using device_manager::kScratchRegister;
using device_manager::kScratchReinitInProgress;
using device_manager::testing::FakeDevice;
using logger::testing::LogFileCapture;
using oxadevice::testing::FakeOxaIO;
using Steps = std::vector<std::string>;

// Substring match on everything captured so far, so a line is found however the logger prefixes
// it.
bool logged(const LogFileCapture& capture, const std::string& text) {
  return capture.contents().find(text) != std::string::npos;
}

// Only values 0 and 2 to 5 have names; 1, 6 and -1 print as empty text between the brackets.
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

// Both calls return the value the barrier had before: set on false gives false, set again gives
// true, and clear then gives true.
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

// abort before any run only sets the state, and finish then skips clearing the barrier. The
// barrier is reset at the end so later tests start with it clear.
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
  // Both chips already hold the sentinel, so every DeviceReinitializationFlow in this suite takes
  // the intact path and makes no recovery steps.
  static void SetUpTestSuite() {
    LogFileCapture capture;  // the device manager's error lines must not throw
    for (uint64_t id : {0, 1}) {
      auto chip = FakeOxaIO::make();
      chip->set_word(kScratchRegister, kScratchInitialised);  // the chips kept their state
      devices_.push_back(std::make_shared<FakeDevice>(id, chip));
      ASSERT_EQ(device_manager::get_device_manager()->enumerate_device(devices_.back()), 0);
    }
  }
  // The process-wide manager forgets the devices again, so that a repeated run (and the tests
  // without devices) starts from no devices, as the first did.
  static void TearDownTestSuite() {
    LogFileCapture capture;
    device_manager::get_device_manager()->exit();
    devices_.clear();
  }
  static std::vector<std::shared_ptr<FakeDevice>> devices_;
  LogFileCapture capture_;
  concurrent::ScopedWaitScale fast_{0.01};
};
std::vector<std::shared_ptr<FakeDevice>> HostSleepWithDevices::devices_;

// Each device's last two states are the reinitialisation's not ready then working. The log shows
// the device flows carrying the exit flow's instance name.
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
    const auto states = device->states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], ENDPOINT_STATE_NOT_READY);
    EXPECT_EQ(states.back(), ENDPOINT_STATE_WORKING);
    EXPECT_TRUE(device->recovery_steps().empty());
  }
  EXPECT_TRUE(logged(capture_, "run flow instance= ProxyHostSleepExitFlow_3"));
  EXPECT_TRUE(logged(capture_, "[ProxyHostSleepExitFlow_3_DeviceReinitializationFlow_0] device "
                               "scratch is intact - no need to re-initialize settings"));
}

// The queued exit flow stands in for one the recovery task has not removed yet. The enter flow
// aborts it and then has to wait, because only the recovery task's pop_front_if empties the queue.
TEST_F(HostSleepWithDevices, EnterFlowWaitsForTheRecoveryTaskThenDrainsTheDevices) {
  inference_barrier = false;
  auto recovery = concurrent::make_queue<std::shared_ptr<ProxyHostSleepExitFlow>>("recovery_t2");
  auto pending = std::make_shared<ProxyHostSleepExitFlow>(4);
  recovery->push(pending);
  // abort_queued_flows comes only after the recovery queue is empty, so the count must not move
  // before the pop below.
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

  // Once the queue is empty the enter flow's wait ends within kQueueWait. It then does its second
  // not-ready pass, sets the barrier again and drains each device's queue once.
  ASSERT_TRUE(recovery->pop_front_if(pending));  // what the recovery task does after running it
  ASSERT_EQ(entering.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(entering.get(), 0);
  EXPECT_TRUE(inference_barrier.load());
  for (const auto& device : devices_) {
    EXPECT_EQ(device->aborts(), aborts_before + 1);
  }
  EXPECT_EQ(pending->finish(), 0);  // the aborted exit flow leaves the barrier set
  EXPECT_TRUE(inference_barrier.load());
  inference_barrier = false;
}

// Device 0's reinitialisation is held at the gate while the exit flow's run holds the mutex. The
// abort can set the state but must then block on that mutex until the gate opens.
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
  // Device 1 gets no new state, so its flow was removed without ever running.
  EXPECT_EQ(devices_[1]->states().size(), states_of_1);  // device 1's flow never ran
  // The running device flow finishes normally; the exit flow's abort does not reach the flow that
  // holds the mutex.
  EXPECT_EQ(devices_[0]->get_device_state(), ENDPOINT_STATE_WORKING);
}

// A suspend while the first of two devices is being reinitialised: the enter flow waits for it,
// the second device's reinitialisation never runs, every device ends not ready and the barrier
// stays set.
TEST_F(HostSleepWithDevices, SuspendDuringAReinitialisationStopsTheRest) {
  // Drives the recovery task by hand on one thread and the suspend on another. The gate makes the
  // suspend arrive while device 0 is being reinitialised.
  inference_barrier = true;
  auto recovery = concurrent::make_queue<std::shared_ptr<ProxyHostSleepExitFlow>>("recovery_t3");
  auto exit_flow = std::make_shared<ProxyHostSleepExitFlow>(6);
  recovery->push(exit_flow);
  devices_[0]->arm_gate();
  auto recovering = std::async(std::launch::async, [&] {
    // What the recovery task does with the queued flow.
    (void)exit_flow->begin();
    (void)exit_flow->init();
    (void)exit_flow->run();
    (void)exit_flow->wait();
    (void)exit_flow->finish();
    (void)recovery->pop_front_if(exit_flow);
  });
  ASSERT_TRUE(devices_[0]->wait_until_held(10s));  // device 0's reinitialisation has begun
  const auto states_of_1 = devices_[1]->states().size();

  ProxyHostSleepEnterFlow enter(6, recovery);
  auto entering = std::async(std::launch::async, [&] { return enter.run(); });
  // The exit flow's state turns aborted as soon as its abort starts, before that abort waits on
  // the mutex, so this loop ends while the enter flow is still blocked.
  while (exit_flow->get_state() != FLOW_ABORTED) {
    ASSERT_EQ(entering.wait_for(1ms), std::future_status::timeout);
  }
  devices_[0]->release_gate();
  ASSERT_EQ(recovering.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(entering.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(entering.get(), 0);

  // The exit flow was aborted, so its finish left the barrier set, and the enter flow set it again
  // anyway.
  EXPECT_TRUE(inference_barrier.load());
  // Device 1 only saw the suspend's state change, never an init of its own.
  const auto states = devices_[1]->states();
  ASSERT_GT(states.size(), states_of_1);
  for (size_t i = states_of_1; i < states.size(); ++i) {
    EXPECT_EQ(states[i], ENDPOINT_STATE_NOT_READY);
  }
  // Device 0's flow marked it working when the gate opened; the enter flow's second pass puts it
  // back to not ready.
  EXPECT_EQ(devices_[0]->states().back(), ENDPOINT_STATE_NOT_READY);
  inference_barrier = false;
}

// One device reinitialised on a chip whose scratch register is scripted per case.
class DeviceReinitialization : public ::testing::Test {
 protected:
  // A scratch register of 0 means the chip lost its state, so each test here goes through the full
  // reinitialisation unless it sets the sentinel itself.
  void SetUp() override { chip_->set_word(kScratchRegister, 0); }

  // Reads device_ each time it is called, so a test that replaces device_ or chip_ must do so
  // before calling it.
  std::shared_ptr<DeviceReinitializationFlow> make_flow() {
    return std::make_shared<DeviceReinitializationFlow>("ProxyHostSleepExitFlow_9", device_, 0);
  }
  // Steps the flow as the exit flow does.
  static void step(DeviceReinitializationFlow& flow) {
    EXPECT_EQ(flow.begin(), 0);
    EXPECT_EQ(flow.init(), 0);
    EXPECT_EQ(flow.run(), 0);
    EXPECT_EQ(flow.wait(), 0);
    EXPECT_EQ(flow.finish(), 0);
  }

  LogFileCapture capture_;
  std::shared_ptr<FakeOxaIO> chip_ = FakeOxaIO::make();
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>(3, chip_);
};

// The work type is DeviceReinitializationFlow::kWorkType. The wrapper's name joins its own type
// with the wrapped chip I/O's name.
TEST_F(DeviceReinitialization, IdentityOfTheFlow) {
  const auto flow = make_flow();
  EXPECT_EQ(flow->get_instance_name(), "ProxyHostSleepExitFlow_9");
  EXPECT_EQ(flow->get_work_type(), 1);
  EXPECT_EQ(flow->get_work_id(), 0u);
  EXPECT_EQ(flow->get_cycles(), -1);
  EXPECT_EQ(flow->get_state(), FLOW_WORKING);
  EXPECT_EQ(flow->io_wrapper()->get_name(), "FlowStateCheckingOxaIOWrapper_FakeOxaIO");
}

// Mode flag 5 is brought back to 0 and the context counter is reset once even though the chip kept
// its state. The chip sees only the two unwrapped reads, scratch first, and the log prints both
// values in hex.
TEST_F(DeviceReinitialization, AnIntactChipIsOnlyRead) {
  chip_->set_word(kScratchRegister, kScratchInitialised);
  chip_->set_word(0x10006084, 0xB0B);
  device_->set_mode_flag(5);
  const auto flow = make_flow();
  step(*flow);
  EXPECT_EQ(flow->get_status(), 0);
  // The context counter and the mode flag start afresh even on a chip that kept its state.
  EXPECT_EQ(device_->context_counter_resets(), 1);
  EXPECT_EQ(device_->mode_flag(), 0);
  EXPECT_EQ(device_->states(), (std::vector<ENDPOINT_STATE>{ENDPOINT_STATE_NOT_READY,
                                                            ENDPOINT_STATE_WORKING}));
  EXPECT_TRUE(device_->recovery_steps().empty());
  const auto calls = chip_->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].address, kScratchRegister);
  EXPECT_EQ(calls[1].address, 0x10006084u);
  EXPECT_TRUE(logged(capture_, "device scratch=  600dfab0  sbp= b0b")) << capture_.contents();
}

// Each case sets one of the fake device's status fields through a pointer to member. It then
// checks which steps ran, the final status, the device state and the scratch word. For example, an
// abort returning 7 still gets DDR set-up but no boot, and ends with status 7.
TEST_F(DeviceReinitialization, ALostChipIsBroughtBackStepByStep) {
  const std::string via = " FlowStateCheckingOxaIOWrapper_FakeOxaIO";
  const Steps all = {"stop_mcp", "abort_pending_hif_requests", "configure_ddr" + via,
                     "boot_mcp" + via, "reload_models" + via};
  struct Case {
    const char* name;
    int FakeDevice::*failing;  // null: every step succeeds
    int step_status;
    Steps steps;
    int status;
    const char* warning;
  };
  const Case cases[] = {
      {"every step succeeds", nullptr, 0, all, 0,
       "device was recovered successfully, write scratch register to indicate OK"},
      {"MCP stop fails", &FakeDevice::stop_mcp_status_, 1, {all[0], all[2]}, 501,
       "failed to stop mcp0"},
      {"abort fails", &FakeDevice::abort_pending_status_, 7, {all[0], all[1], all[2]}, 7,
       "failed to abort flows"},
      {"DDR set-up fails", &FakeDevice::configure_ddr_status_, 5, {all[0], all[1], all[2]}, 501,
       "failed to train ddr err= 5"},
      {"MCP boot fails", &FakeDevice::boot_mcp_status_, 502, {all[0], all[1], all[2], all[3]},
       502, "failed to boot mcp0"},
      {"reload fails", &FakeDevice::reload_status_, 541, all, 541, "failed to reload model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture capture;
    // A fresh chip and device for every case, so recorded steps, states and scratch words from the
    // previous case do not carry over into this one.
    chip_ = FakeOxaIO::make();
    device_ = std::make_shared<FakeDevice>(3, chip_);
    if (c.failing != nullptr) {
      (*device_).*c.failing = c.step_status;
    }
    device_->set_mode_flag(5);
    const auto flow = make_flow();
    step(*flow);
    EXPECT_EQ(flow->get_status(), c.status);
    EXPECT_EQ(device_->recovery_steps(), c.steps);
    EXPECT_EQ(device_->context_counter_resets(), 1);
    EXPECT_EQ(device_->mode_flag(), 0);
    EXPECT_EQ(device_->states(),
              (std::vector<ENDPOINT_STATE>{ENDPOINT_STATE_NOT_READY,
                                           c.status == 0 ? ENDPOINT_STATE_WORKING
                                                         : ENDPOINT_STATE_REINIT_FAILED}));
    // The sentinel only after a complete reinitialisation; the mark otherwise.
    EXPECT_EQ(chip_->word(kScratchRegister),
              c.status == 0 ? kScratchInitialised : kScratchReinitInProgress);
    EXPECT_TRUE(logged(capture, c.warning)) << capture.contents();
  }
}

// The chip loses its state again while the reinitialisation runs: the first wrapped access after
// it refuses, the flow gives up with 233 and the device is marked failed.
TEST_F(DeviceReinitialization, AChipResetMidRunEndsTheFlow) {
  // The first 0 is the flow's unwrapped read, which sends it into reinitialisation. The second is
  // the wrapper's check before the access after DDR set-up, which refuses, so boot and reload
  // never run.
  chip_->script_reads(kScratchRegister, {0, 0});  // the flow's own read, then the first check
  const auto flow = make_flow();
  step(*flow);
  EXPECT_EQ(flow->get_status(), ZQ_ENDPOINT_NOT_AVAILABLE);
  const std::string via = " FlowStateCheckingOxaIOWrapper_FakeOxaIO";
  EXPECT_EQ(device_->recovery_steps(),
            (Steps{"stop_mcp", "abort_pending_hif_requests", "configure_ddr" + via}));
  EXPECT_EQ(device_->states().back(), ENDPOINT_STATE_REINIT_FAILED);
  EXPECT_NE(chip_->word(kScratchRegister), kScratchInitialised);
  EXPECT_TRUE(logged(capture_, "scratch register was reset, device was reset/modified"));
  EXPECT_TRUE(logged(capture_,
                     "caught exception when brinign up device, err= pre check failed, jump out "
                     "of current txn  marking flow as failed"))
      << capture_.contents();
}

// abort before stepping: the refused wrapper throws on the first wrapped access, so the chip's
// scratch register stays 0 and the device ends REINIT_FAILED with status 233.
TEST_F(DeviceReinitialization, AnAbortedFlowTouchesTheChipNoMore) {
  const auto flow = make_flow();
  EXPECT_EQ(flow->abort(), 0);
  EXPECT_EQ(flow->get_state(), FLOW_WORKING);  // abort changes neither state nor status
  EXPECT_EQ(flow->get_status(), 0);
  EXPECT_TRUE(logged(capture_, "aborting flow"));
  EXPECT_TRUE(logged(capture_, "disallow access for all further transactions"));
  step(*flow);
  EXPECT_EQ(flow->get_status(), ZQ_ENDPOINT_NOT_AVAILABLE);
  EXPECT_EQ(chip_->word(kScratchRegister), 0u);  // not even the mark was written
  EXPECT_EQ(device_->states().back(), ENDPOINT_STATE_REINIT_FAILED);
}

// A FakeDevice built without chip I/O gives the flow a null wrapper, so run fails before any chip
// access.
TEST_F(DeviceReinitialization, ADeviceWithoutChipIOFails) {
  device_ = std::make_shared<FakeDevice>(4);
  const auto flow = make_flow();
  step(*flow);
  EXPECT_EQ(flow->get_status(), ZQ_ENDPOINT_NOT_AVAILABLE);
  EXPECT_EQ(device_->states().back(), ENDPOINT_STATE_REINIT_FAILED);
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
