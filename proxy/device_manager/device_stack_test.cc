// The device's host-interface request path through the whole stack: Oxa2PcieIO, DeviceIoControl,
// the OxaLink driver in the driver host and the simulated chip with its MCP booted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <cstddef>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/faults.h"
#include "proxy/device_manager/device.h"
#include "testing/scoped_env.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using namespace std::chrono_literals;
using concurrent::ScopedWaitScale;
using fakes::ScopedEnv;
using fakes::SimChipStack;
using hif_handle::HifHandle;
using platform::oxa2sim::FaultArming;

// 250 s of the request path become 100 ms.
constexpr double kFastBound = 0.0004;

FaultArming fault(std::optional<uint32_t> code, std::optional<uint64_t> count = std::nullopt) {
  FaultArming arming;
  arming.code = code;
  arming.count = count;
  return arming;
}

// A throttle request (its answer carries the status at 16), made into a handle.
std::shared_ptr<HifHandle> throttle_handle(uint32_t delay) {
  auto request =
      std::make_shared<sysapi::hif_req_t>(sysapi::hif_req_mcp_throttle(1, delay, 663, 225));
  return std::make_shared<HifHandle>(sysapi::kHifServiceQueue, request, hif_handle::now_us());
}

// The answer belongs to the handle and is positive.
bool answered(const HifHandle& handle) {
  const auto response = handle.get_rsp();
  return response && response->cmd_id() == handle.get_cmd_id() &&
         sysapi::hif_response_ok(sysapi::kHifMcpThrottle, *response);
}

class DeviceStackTest : public ::testing::Test {
 protected:
  // Runs a device per chip of `stack` with its MCP booted; the device is working.
  void start(SimChipStack& stack) {
    ASSERT_EQ(stack.init_status(), 0);
    for (size_t i = 0; i < stack.chip_count(); ++i) {
      {
        fakes::StdoutCapture quiet;  // the chip system API's lines
        ASSERT_EQ(stack.boot_mcp_on(i), 0);
      }
      const auto& io = stack.io(i);
      ASSERT_EQ(io->set_pcie_interface(), 0);
      auto device = std::make_shared<Device>("Device_" + std::to_string(i), i, io, false);
      device->initialize_task_threads();
      ASSERT_EQ(device->set_device_state(ENDPOINT_STATE_WORKING), 0);
      ASSERT_EQ(device->run(), 0);
      devices_.push_back(device);
    }
  }
  void stop(SimChipStack& stack) {
    for (const auto& device : devices_) {
      (void)device->abort_pending_hif_requests();
      (void)device->exit();
    }
    devices_.clear();
    for (size_t i = 0; i < stack.chip_count(); ++i) {
      EXPECT_EQ(stack.chip(i)->stats().errors(), 0u) << i;
    }
  }
  // One round trip; the answer is checked by the caller.
  int round_trip(Device& device, const std::shared_ptr<HifHandle>& handle) {
    const int status = device.push_hif_req(handle);
    return status != 0 ? status : device.wait_for_hif_resp(handle, 60000000);
  }
  bool logged(const std::string& part) const {
    return log_.contents().find(part) != std::string::npos;
  }
  std::size_t times_logged(const std::string& part) const {
    const std::string text = log_.contents();
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  logger::testing::LogFileCapture log_;
  std::vector<std::shared_ptr<Device>> devices_;
};

// The response task sleeps while nothing is outstanding and wakes when a push has written its
// request: with answers there at once (inline firmware) and late ones (the firmware's worker),
// every request gets its own answer.
TEST_F(DeviceStackTest, RoundTripsFromSeveralThreadsOnTwoChips) {
  for (const char* latency_us : {"0", "300"}) {
    SCOPED_TRACE(std::string("latency ") + latency_us);
    ScopedEnv latency("OXA2SIM_LATENCY_US", latency_us);
    SimChipStack stack(2);
    start(stack);
    constexpr int kThreads = 4;
    constexpr int kTrips = 40;
    std::vector<std::future<int>> clients;
    for (const auto& device : devices_) {
      for (int t = 0; t < kThreads; ++t) {
        clients.push_back(std::async(std::launch::async, [this, device, t] {
          int good = 0;
          for (int i = 0; i < kTrips; ++i) {
            auto handle = throttle_handle(1000 * t + i);
            good += round_trip(*device, handle) == 0 && answered(*handle) ? 1 : 0;
          }
          return good;
        }));
      }
    }
    for (auto& client : clients) {
      EXPECT_EQ(client.get(), kTrips);
    }
    for (size_t i = 0; i < devices_.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(devices_[i]->is_executing());
      EXPECT_EQ(stack.chip(i)->stats().requests_by_code[sysapi::kHifMcpThrottle],
                static_cast<uint64_t>(kThreads * kTrips));
    }
    stop(stack);
  }
}

// What a slot's requests took goes with the model in it: once the slot is freed, or its model
// unloaded, the slot's next request is looked for from its push, not from the time the last
// model's took (400 ms here, against 1 ms now), nor at the check a kind in doubt gets (an eighth
// of that time). The measure is the plan of the look that found the answer, which a late wake-up
// of the response task does not move.
TEST_F(DeviceStackTest, AFreedSlotsNextRequestIsNotLookedForAtTheOldTime) {
  constexpr auto kOldTime = 400ms;
  for (const bool by_unload : {false, true}) {
    SCOPED_TRACE(by_unload ? "its model unloaded" : "the slot freed");
    SimChipStack stack(1);
    start(stack);
    Device& device = *devices_[0];
    // Throttle requests name slot 1 where a model's requests name theirs.
    constexpr uint32_t kSlot = 1;
    stack.chip(0)->blocks().set_latency(kOldTime);
    for (int i = 0; i < 2; ++i) {  // the first one's answer is learnt, the second is planned by it
      auto handle = throttle_handle(i);
      ASSERT_EQ(round_trip(device, handle), 0);
    }
    stack.chip(0)->blocks().set_latency(1ms);
    if (by_unload) {
      auto unload = std::make_shared<HifHandle>(
          sysapi::kHifServiceQueue,
          std::make_shared<sysapi::hif_req_t>(sysapi::hif_req_vision_unload(kSlot)),
          hif_handle::now_us());
      ASSERT_EQ(round_trip(device, unload), 0);
    } else {
      ASSERT_TRUE(device.free_cp_idx(kSlot));
    }
    auto handle = throttle_handle(7);
    const auto pushed = std::chrono::steady_clock::now();
    ASSERT_EQ(round_trip(device, handle), 0);
    EXPECT_TRUE(answered(*handle));
    EXPECT_LT(device.last_answer_look() - pushed, kOldTime / 16);
    stop(stack);
  }
}

TEST_F(DeviceStackTest, DroppedRequestTimesOutAtTheBoundAndStaysOutstanding) {
  SimChipStack stack;
  start(stack);
  Device& device = *devices_[0];
  stack.chip()->faults().arm("hif.drop", fault(sysapi::kHifMcpThrottle, 1));
  auto dropped = throttle_handle(1);
  {
    ScopedWaitScale fast(kFastBound);
    EXPECT_EQ(round_trip(device, dropped), hif_handle::kHifWaitTimedOut);
  }
  EXPECT_EQ(dropped->get_rsp(), nullptr);
  EXPECT_TRUE(logged("timeout detail= cmd_id=" + std::to_string(dropped->get_cmd_id())));
  EXPECT_TRUE(device.is_executing());
  // The device goes on answering the next request.
  auto next = throttle_handle(2);
  EXPECT_EQ(round_trip(device, next), 0);
  EXPECT_TRUE(answered(*next));
  EXPECT_TRUE(device.is_executing());
  EXPECT_EQ(device.abort_pending_hif_requests(), 0);
  EXPECT_FALSE(device.is_executing());
  stop(stack);
}

// The response task, looking again and again for an answer that never comes, still notices a
// stop within about a second.
TEST_F(DeviceStackTest, ExitEndsTheResponseTaskWhileARequestWaitsForItsAnswer) {
  SimChipStack stack;
  start(stack);
  Device& device = *devices_[0];
  stack.chip()->faults().arm("hif.drop", fault(sysapi::kHifMcpThrottle, 1));
  auto dropped = throttle_handle(1);
  ASSERT_EQ(device.push_hif_req(dropped), 0);
  // A later push that is answered: the task has gone round its loop with the first outstanding.
  auto next = throttle_handle(2);
  EXPECT_EQ(round_trip(device, next), 0);
  EXPECT_TRUE(device.is_executing());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(device.exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(logged(": hif_req_processing_task terminated"));
  EXPECT_EQ(dropped->get_rsp(), nullptr);
  stop(stack);
}

TEST_F(DeviceStackTest, AnswersNobodyWaitsForAreDropped) {
  struct Case {
    const char* fault;
    int first;                // the first request's result
    bool first_outstanding;   // it stays in the request map
  };
  const Case cases[] = {
      {"hif.wrong_id", hif_handle::kHifWaitTimedOut, true},
      {"hif.duplicate", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SimChipStack stack;
    start(stack);
    Device& device = *devices_[0];
    stack.chip()->faults().arm(c.fault, fault(sysapi::kHifMcpThrottle, 1));
    auto first = throttle_handle(1);
    {
      // Only a wait expected to run out is shortened.
      std::optional<ScopedWaitScale> fast;
      if (c.first != 0) {
        fast.emplace(kFastBound);
      }
      EXPECT_EQ(round_trip(device, first), c.first);
    }
    EXPECT_EQ(device.is_executing(), c.first_outstanding);
    // The stray answer is dropped (a duplicate is read with the next request's answer); the next
    // request gets its own answer.
    auto next = throttle_handle(2);
    EXPECT_EQ(round_trip(device, next), 0);
    EXPECT_TRUE(answered(*next));
    EXPECT_TRUE(logged("cmd_id doest exists: "));
    EXPECT_EQ(device.get_device_state(), ENDPOINT_STATE_WORKING);
    stop(stack);
  }
}

// Answers 5 ms late into a request FIFO of 8 rows: every push after the first waits for room,
// the waits end, and the answers come in request order.
TEST_F(DeviceStackTest, LatencyKeepsOrderAndRoomWaitsEnd) {
  const auto dir = logger::testing::make_temp_dir();
  const auto config = dir / "chips.json";
  logger::testing::write_text(config, R"({"defaults": {"hif_depth_rows": 8}})");
  {
    ScopedEnv latency("OXA2SIM_LATENCY_US", "5000");
    ScopedEnv chips("OXA2SIM_CONFIG", config.string());
    SimChipStack stack;
    ASSERT_EQ(stack.chip()->options().latency_us, 5000u);
    ASSERT_EQ(stack.chip()->options().hif_depth_rows, 8u);
    start(stack);
    Device& device = *devices_[0];
    std::vector<std::shared_ptr<HifHandle>> handles;
    for (uint32_t i = 0; i < 12; ++i) {
      handles.push_back(throttle_handle(i));
      ASSERT_EQ(device.push_hif_req(handles.back()), 0) << i;
    }
    ASSERT_EQ(device.wait_for_hif_resp(handles.back(), 60000000), 0);
    // Answered in order: once the last one is in, every earlier one is.
    for (size_t i = 0; i < handles.size(); ++i) {
      EXPECT_TRUE(answered(*handles[i])) << i;
    }
    for (size_t i = 0; i + 1 < handles.size(); ++i) {
      EXPECT_EQ(device.wait_for_hif_resp(handles[i], 60000000), 0) << i;
    }
    stop(stack);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DeviceStackTest, StalledQueueEndsThePushAtTheRoomBound) {
  SimChipStack stack;
  start(stack);
  Device& device = *devices_[0];
  stack.chip()->faults().arm("hif.stall", fault(sysapi::kHifServiceQueue));
  // 64 rows hold eight requests.
  std::vector<std::shared_ptr<HifHandle>> queued;
  for (uint32_t i = 0; i < 8; ++i) {
    queued.push_back(throttle_handle(i));
    ASSERT_EQ(device.push_hif_req(queued.back()), 0) << i;
  }
  auto refused = throttle_handle(8);
  const std::size_t occupancy_lines = times_logged("[MODEL_REQ] OCC ");
  {
    ScopedWaitScale fast(kFastBound);
    EXPECT_EQ(device.push_hif_req(refused), ZQ_ENDPOINT_NOT_REACHABLE);
  }
  EXPECT_TRUE(logged(": no room in hif request queue"));
  // The wait for room polls many times; its trace line comes once per change, not per read.
  EXPECT_LE(times_logged("[MODEL_REQ] OCC ") - occupancy_lines, 2U);
  // The queued requests are answered once the queue moves again.
  stack.chip()->faults().disarm("hif.stall");
  ASSERT_TRUE(stack.chip()->settle());
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(device.wait_for_hif_resp(queued[i], 60000000), 0) << i;
    EXPECT_TRUE(answered(*queued[i])) << i;
  }
  EXPECT_FALSE(device.is_executing());
  stop(stack);
}

TEST_F(DeviceStackTest, DirectPairKeepsItsFixedId) {
  SimChipStack stack;
  start(stack);
  Device& device = *devices_[0];
  auto request = sysapi::hif_req_mcp_throttle(1, 1000000, 663, 225);
  request.set_cmd_id(sysapi::kHifCmdIdDirect);
  ASSERT_EQ(device.write_hif_req_direct(stack.io(), sysapi::kHifServiceQueue, request), 0);
  sysapi::hif_rsp_t response;
  ASSERT_EQ(device.read_hif_rsp_direct(stack.io(), &response), 0);
  EXPECT_EQ(response.cmd_id(), sysapi::kHifCmdIdDirect);
  EXPECT_TRUE(sysapi::hif_response_ok(sysapi::kHifMcpThrottle, response));
  EXPECT_FALSE(device.is_executing());
  // A flush of the emptied queue reads nothing.
  EXPECT_EQ(device.flush_hif_queue(stack.io(), sysapi::kHifServiceQueue), 0);
  stop(stack);
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
