// The kernel delay, the power framework's registration rules and work items.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kmdf/pofx.h"
#include "platform/kmdf/wdf.h"

namespace vlt::zeu::platform::kmdf {
namespace {

TEST(KernelDelay, WaitsAtLeastTheRelativeInterval) {
  LARGE_INTEGER interval;
  // A negative value is relative, in 100-ns units: -1000 × 100 ns = 100 µs.
  interval.QuadPart = -1000;  // 100 microseconds
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  // Checks only a lower bound, since the thread may sleep longer than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(100));
  interval.QuadPart = 1000;  // an absolute time
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_NOT_SUPPORTED);
  // A null interval is refused in the same way as an absolute one.
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, nullptr), STATUS_NOT_SUPPORTED);
}

void no_op(PVOID) {}
void no_op_component(PVOID, ULONG) {}
void no_op_state(PVOID, ULONG, ULONG) {}

// Builds a valid registration of one component with one idle state; each case below starts from it
// and spoils one field.
PO_FX_DEVICE description(PO_FX_COMPONENT_IDLE_STATE* states) {
  PO_FX_DEVICE d{};
  d.Version = PO_FX_VERSION_V1;
  d.ComponentCount = 1;
  d.ComponentActiveConditionCallback = no_op_component;
  d.ComponentIdleConditionCallback = no_op_component;
  d.ComponentIdleStateCallback = no_op_state;
  d.DevicePowerRequiredCallback = no_op;
  d.DevicePowerNotRequiredCallback = no_op;
  d.Components[0].IdleStateCount = 1;
  d.Components[0].IdleStates = states;
  return d;
}

TEST(PowerFramework, RegistrationRules) {
  // Zero latency and residency, with unknown nominal power.
  PO_FX_COMPONENT_IDLE_STATE states[1] = {{0, 0, PO_FX_UNKNOWN_POWER}};
  DEVICE_OBJECT pdo{7};
  POHANDLE handle = nullptr;
  PO_FX_DEVICE d = description(states);
  d.Version = 2;
  EXPECT_EQ(PoFxRegisterDevice(&pdo, &d, &handle), STATUS_INVALID_PARAMETER);
  d = description(states);
  d.DevicePowerRequiredCallback = nullptr;
  EXPECT_EQ(PoFxRegisterDevice(&pdo, &d, &handle), STATUS_INVALID_PARAMETER);
  d = description(states);
  ASSERT_EQ(PoFxRegisterDevice(&pdo, &d, &handle), STATUS_SUCCESS);
  POHANDLE second = nullptr;
  // The first registration is still live, so the same device object is refused.
  EXPECT_EQ(PoFxRegisterDevice(&pdo, &d, &second), STATUS_INVALID_DEVICE_STATE);
  auto& framework = PowerFramework::instance();
  EXPECT_EQ(framework.handle_of(&pdo), handle);
  // Notifications wait until power management started.
  EXPECT_FALSE(framework.device_power_required(handle));
  PoFxStartDevicePowerManagement(handle);
  EXPECT_TRUE(framework.device_power_required(handle));
  PoFxSetComponentLatency(handle, 3, 10);  // no such component: ignored
  EXPECT_EQ(framework.record(handle).latency, std::vector<ULONGLONG>{0});
  PoFxUnregisterDevice(handle);
  EXPECT_EQ(framework.handle_of(&pdo), nullptr);
  // After unregistering, the old handle still finds its record, but notifications return false.
  EXPECT_FALSE(framework.device_power_required(handle));
  // The device object may register again after its registration ended.
  EXPECT_EQ(PoFxRegisterDevice(&pdo, &d, &second), STATUS_SUCCESS);
  // Ends the second registration so the shared framework instance keeps no live registration for
  // this stack address.
  PoFxUnregisterDevice(second);
}

// Global because the callback receives only the item; the test resets it before counting.
std::atomic<int> g_runs{0};
void count_run(WDFWORKITEM) {
  // The 2 ms sleep keeps the callback running long enough that the flush and the device's teardown
  // must wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ++g_runs;
}

TEST(WorkItem, RunsOnItsOwnThreadAndFlushWaitsForIt) {
  auto device = std::make_unique<DeviceRec>();
  WDF_WORKITEM_CONFIG config;
  WDF_WORKITEM_CONFIG_INIT(&config, count_run);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = device.get();
  WDFWORKITEM item = nullptr;
  // WDF_WORKITEM_CONFIG_INIT set AutomaticSerialization to TRUE, which creation refuses.
  EXPECT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_NOT_SUPPORTED);
  config.AutomaticSerialization = FALSE;
  ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
  EXPECT_EQ(WdfWorkItemGetParentObject(item), device.get());
  g_runs = 0;
  WdfWorkItemEnqueue(item);
  WdfWorkItemFlush(item);
  EXPECT_EQ(g_runs.load(), 1);
  WdfWorkItemEnqueue(item);
  // The device waits for a queued item when it goes.
  device.reset();
  // Destroying the device waited for the second enqueue to run, so the count reaches 2 without a
  // flush.
  EXPECT_EQ(g_runs.load(), 2);
}

}  // namespace
}  // namespace vlt::zeu::platform::kmdf
