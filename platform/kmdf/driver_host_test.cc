/*
 * Tests the driver host by running a small framework driver through it. The driver entry creates a
 * driver object whose device add sets PnP and power callbacks, a set-power IRP preprocess hook, a
 * per-request context, a sequential default queue with an I/O control handler, and a manual queue
 * for parked requests. Every callback appends to the shared g_record, so tests compare the order
 * of PnP and power events. The fixture uses the process-wide host, restarting it over a freshly
 * reset registry of simulated chips before each test and stopping it after. Tests cover start and
 * stop order, failing add and prepare, transfer types, input copies, object contexts, BAR
 * resolution, system routines, host sleep and parked requests.
 */
#include "platform/kmdf/driver_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kmdf/wdf.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/registry.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// ---- A small driver that exercises the framework ----
struct TestDeviceContext {
  // Base of the BAR 0 mapping made in prepare hardware; release unmaps it and sets it back to
  // null.
  PVOID bar0;
  ULONG bar0_length;
  // The register at offset 0x640 as read during prepare hardware, before D0 entry.
  ULONG atu_at_prepare;
  // Manual queue that holds requests parked by kPark until a kRelease takes one out.
  WDFQUEUE manual;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TestDeviceContext, TestGetContext)

struct TestRequestContext {
  // Zero on every new request; kRequestContext sets it to 1, so a context carried over to a later
  // request would show.
  int tag;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TestRequestContext, TestRequestGetContext)

constexpr GUID kTestClass = {0x0A2DF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr ULONG kEchoBuffered = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// METHOD_OUT_DIRECT: the host hands over a copy of the input, and the output is the caller's own
// memory.
constexpr ULONG kFillDirect = CTL_CODE(0x8000, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Answers the input reversed, then scribbles over its copy of the input.
constexpr ULONG kEchoDirect = CTL_CODE(0x8000, 0x80A, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(0x8000, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kPark = CTL_CODE(0x8000, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kRelease = CTL_CODE(0x8000, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kReadBar0 = CTL_CODE(0x8000, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kRequestContext = CTL_CODE(0x8000, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Log shared by the driver's callbacks and the tests; adds and fail_add_at steer device add, and
// parked reports kPark to park().
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  int adds = 0;
  // Index of the device add, counted from 0 for each start, that fails after creating its device;
  // -1 fails none.
  int fail_add_at = -1;
  // Requests forwarded to the manual queue; park() waits on cv until it reaches 1.
  int parked = 0;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Swaps in an empty vector, so each take() returns only the events since the previous one.
    return std::exchange(events, {});
  }
};
Record g_record;

NTSTATUS TestPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST translated) {
  g_record.add("prepare");
  auto* ctx = TestGetContext(device);
  // Only the first translated descriptor is used; a resource filter that resets it to nullopt
  // makes it null, and prepare then fails with STATUS_DEVICE_CONFIGURATION_ERROR.
  PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, 0);
  if (d == nullptr || d->Type != CmResourceTypeMemory) {
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  ctx->bar0 = MmMapIoSpace(d->u.Memory.Start, d->u.Memory.Length, MmNonCached);
  if (ctx->bar0 == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ctx->bar0_length = d->u.Memory.Length;
  // Reads through the new mapping before D0 entry, so register access must already resolve during
  // prepare hardware.
  ctx->atu_at_prepare = READ_REGISTER_ULONG(
      reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(ctx->bar0) + 0x640));
  return STATUS_SUCCESS;
}

NTSTATUS TestRelease(WDFDEVICE device, WDFCMRESLIST) {
  g_record.add("release");
  auto* ctx = TestGetContext(device);
  // Release also runs after a failed prepare, when nothing may have been mapped.
  if (ctx->bar0 != nullptr) {
    MmUnmapIoSpace(ctx->bar0, ctx->bar0_length);
    ctx->bar0 = nullptr;
  }
  return STATUS_SUCCESS;
}

NTSTATUS TestD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
  // The state is recorded as a number: 5 (WdfPowerDeviceD3Final) at the first start, 4
  // (WdfPowerDeviceD3) when waking from a host sleep.
  g_record.add("d0entry:" + std::to_string(previous));
  return STATUS_SUCCESS;
}

NTSTATUS TestD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
  g_record.add("d0exit:" + std::to_string(target));
  return STATUS_SUCCESS;
}

NTSTATUS TestPowerPreprocess(WDFDEVICE device, PIRP irp) {
  g_record.add("irp:" + std::to_string(irp->Type) + ":" + std::to_string(irp->State));
  // Hands the IRP back to the framework; the recorded events show the D0 transition following it.
  return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

void TestIoControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
  auto* ctx = TestGetContext(WdfIoQueueGetDevice(queue));
  PVOID in = nullptr;
  PVOID out = nullptr;
  size_t in_len = 0;
  size_t out_len = 0;
  NTSTATUS status = STATUS_SUCCESS;
  switch (code) {
    // Buffered input and output share one system buffer, so the input is copied out before the
    // 0xAA fill overwrites it. Example: input {1,2,3} and output length 6 leave
    // {3,2,1,0xAA,0xAA,0xAA}, and information 3 lets only {3,2,1} reach the caller.
    case kEchoBuffered: {
      status = WdfRequestRetrieveInputBuffer(request, 1, &in, &in_len);
      if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(request, in_len, &out, &out_len);
      }
      if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
      }
      std::vector<uint8_t> copy(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + in_len);
      std::fill_n(static_cast<uint8_t*>(out), out_len, 0xAA);
      std::reverse_copy(copy.begin(), copy.end(), static_cast<uint8_t*>(out));
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, in_len);
      return;
    }
    // The input is the host's own copy, apart from the caller's output, so it can be reversed
    // straight into out; zeroing it afterwards lets the test check the caller's bytes were
    // untouched.
    case kEchoDirect:
      status = WdfRequestRetrieveInputBuffer(request, 1, &in, &in_len);
      if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(request, in_len, &out, &out_len);
      }
      if (NT_SUCCESS(status)) {
        std::reverse_copy(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + in_len,
                          static_cast<uint8_t*>(out));
        std::fill_n(static_cast<uint8_t*>(in), in_len, 0);
      }
      WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? in_len : 0);
      return;
    // Fills the whole output but reports information 0; with direct output the caller still sees
    // the bytes.
    case kFillDirect:
      status = WdfRequestRetrieveOutputBuffer(request, 0, &out, &out_len);
      if (NT_SUCCESS(status)) {
        std::fill_n(static_cast<uint8_t*>(out), out_len, 0x5A);
      }
      WdfRequestCompleteWithInformation(request, status, 0);
      return;
    // METHOD_NEITHER offers no buffer to retrieve, so this answers the retrieval's failure status.
    case kNeither:
      status = WdfRequestRetrieveOutputBuffer(request, 0, &out, &out_len);
      WdfRequestComplete(request, status);
      return;
    // Forwarding moves the request to the manual queue; returning without completing it leaves the
    // sender waiting in device_io_control while the default queue can take the next request.
    case kPark:
      status = WdfRequestForwardToIoQueue(request, ctx->manual);
      if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
      }
      {
        std::lock_guard lock(g_record.mu);
        ++g_record.parked;
      }
      g_record.cv.notify_all();
      return;
    case kRelease: {
      WDFREQUEST parked = nullptr;
      // Completes one parked request with information 7; when the manual queue is empty, this
      // request answers the retrieval status, STATUS_NO_MORE_ENTRIES in the tests.
      status = WdfIoQueueRetrieveNextRequest(ctx->manual, &parked);
      if (NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(parked, STATUS_SUCCESS, 7);
      }
      WdfRequestComplete(request, status);
      return;
    }
    // Reads offset 0x640 through the mapping when the request runs, so a value changed on the chip
    // side shows here.
    case kReadBar0: {
      status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &out, &out_len);
      if (NT_SUCCESS(status)) {
        const ULONG v = READ_REGISTER_ULONG(
            reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(ctx->bar0) + 0x640));
        std::memcpy(out, &v, sizeof v);
      }
      WdfRequestCompleteWithInformation(request, status, sizeof(ULONG));
      return;
    }
    case kRequestContext: {
      auto* rc = TestRequestGetContext(request);
      // Every request has a fresh, zeroed context.
      status = rc != nullptr && rc->tag == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      if (rc != nullptr) {
        rc->tag = 1;
      }
      WdfRequestComplete(request, status);
      return;
    }
    default:
      WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS TestDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  // Index of this add within the current start, compared with fail_add_at.
  const int add = g_record.adds++;
  g_record.add("add");
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = TestPrepare;
  pnp.EvtDeviceReleaseHardware = TestRelease;
  pnp.EvtDeviceD0Entry = TestD0Entry;
  pnp.EvtDeviceD0Exit = TestD0Exit;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  // Only the set-power minor of IRP_MJ_POWER is preprocessed; the host sends it around a host
  // sleep.
  const UCHAR minors[] = {IRP_MN_SET_POWER};
  EXPECT_EQ(WdfDeviceInitAssignWdmIrpPreprocessCallback(init, TestPowerPreprocess, IRP_MJ_POWER,
                                                        minors, 1),
            STATUS_SUCCESS);
  WDF_OBJECT_ATTRIBUTES request_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, TestRequestContext);
  // Every request created for this device carries a zeroed TestRequestContext.
  WdfDeviceInitSetRequestAttributes(init, &request_attributes);

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TestDeviceContext);
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // WdfDeviceCreate takes over the init structure and clears the caller's pointer.
  EXPECT_EQ(init, nullptr);
  if (add == g_record.fail_add_at) {
    return STATUS_INSUFFICIENT_RESOURCES;  // after the device exists: the host must drop it
  }
  status = WdfDeviceCreateDeviceInterface(device, &kTestClass, nullptr);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  WDF_IO_QUEUE_CONFIG config;
  // Sequential default queue: one I/O control callback at a time for this device.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
  config.EvtIoDeviceControl = TestIoControl;
  status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Manual queue: requests leave it only through WdfIoQueueRetrieveNextRequest, and stop cancels
  // those still in it.
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES,
                          &TestGetContext(device)->manual);
}

void TestDriverCleanup(WDFOBJECT driver) {
  g_record.add("driver-cleanup");
  // Pairs with WPP_INIT_TRACING in the entry; the host's tracing() reads false after stop.
  WPP_CLEANUP(WdfDriverWdmGetDriverObject(static_cast<WDFDRIVER>(driver)));
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  g_record.add("entry");
  WPP_INIT_TRACING(driver_object, registry_path);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // Runs when stop deletes the driver, after every device has released its hardware.
  attributes.EvtCleanupCallback = TestDriverCleanup;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, TestDeviceAdd);
  return WdfDriverCreate(driver_object, registry_path, &attributes, &config, WDF_NO_HANDLE);
}

class DriverHostTest : public ::testing::Test {
 protected:
  // Every fixture test begins with two chips and both devices started.
  void SetUp() override { start(2); }
  void TearDown() override {
    host_.stop();
    // The host is process-wide and keeps its options for the next start, so a test's filter must
    // not reach later tests.
    host_.set_resource_filter(nullptr);
    oxa2sim::Registry::instance().reset();
    g_record.take();
  }
  void start(int chips) {
    // Stopping first makes the next start() run the entry again instead of returning the earlier
    // status, and picks up the registry's new chip count.
    host_.stop();
    oxa2sim::Registry::instance().reset(chips);
    g_record.take();
    g_record.adds = 0;
    g_record.parked = 0;
    ASSERT_EQ(host_.start(TestDriverEntry, "TestDriver"), STATUS_SUCCESS);
  }
  std::shared_ptr<DeviceSlot> open(size_t i) {
    auto list = host_.interfaces(kTestClass);
    // The interface list is in device order; null when fewer devices started.
    return i < list.size() ? host_.open(list[i].path) : nullptr;
  }

  // Sends a request that the driver parks in its manual queue, on a thread of its own; returns
  // once the request is parked.
  std::thread park(DeviceSlot& slot, IoResult* result) {
    // The request blocks in device_io_control until it is released or cancelled, so it needs a
    // thread of its own.
    std::thread parker([this, &slot, result] {
      uint8_t byte = 0;
      *result = host_.device_io_control(slot, kPark, &byte, 1, nullptr, 0);
    });
    std::unique_lock lock(g_record.mu);
    // Waits up to 10 seconds for the driver to count the request as parked, so the caller's next
    // request runs only after the park.
    EXPECT_TRUE(
        g_record.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_record.parked == 1; }));
    return parker;
  }

  DriverHost& host_ = DriverHost::instance();
};

TEST_F(DriverHostTest, StartsEachDeviceOnceInOrderAndStopsInReverse) {
  // Each device runs add, prepare and D0 entry before the next device is added.
  EXPECT_EQ(g_record.take(), (std::vector<std::string>{"entry", "add", "prepare", "d0entry:5",
                                                       "add", "prepare", "d0entry:5"}));
  // A second start only returns the entry's status and records nothing.
  EXPECT_EQ(host_.start(TestDriverEntry, "TestDriver"), STATUS_SUCCESS);
  EXPECT_TRUE(g_record.take().empty());
  EXPECT_TRUE(host_.tracing());
  const auto list = host_.interfaces(kTestClass);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "\\\\?\\oxa2sim#dev_oxa2#0#" + guid_to_string(kTestClass));
  EXPECT_EQ(list[1].device_index, 1);
  EXPECT_NE(host_.open(list[1].path), nullptr);
  std::string upper = list[1].path;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Interface paths match without regard to case.
  EXPECT_NE(host_.open(upper), nullptr);
  EXPECT_EQ(host_.open(list[1].path + "x"), nullptr);
  // One BAR 0 mapping per started device, made by TestPrepare.
  EXPECT_EQ(host_.mapping_counts().live, 2);

  // Kept from before stop, to show how an open device answers after it.
  auto slot = open(0);
  host_.stop();
  // Each device exits D0 to 5 (WdfPowerDeviceD3Final) and releases its hardware; driver cleanup
  // runs last.
  EXPECT_EQ(g_record.take(), (std::vector<std::string>{"d0exit:5", "release", "d0exit:5", "release",
                                                       "driver-cleanup"}));
  EXPECT_FALSE(host_.tracing());
  EXPECT_EQ(host_.mapping_counts().live, 0);
  EXPECT_TRUE(host_.interfaces(kTestClass).empty());
  EXPECT_EQ(host_.device_io_control(*slot, kEchoBuffered, "a", 1, nullptr, 0).status,
            STATUS_DEVICE_REMOVED);
}

TEST_F(DriverHostTest, FailedDeviceAddLeavesOnlyTheOtherDevice) {
  // The second of three adds fails after WdfDeviceCreate, so the host must delete that device.
  g_record.fail_add_at = 1;
  start(3);
  // Reset so later starts add every device.
  g_record.fail_add_at = -1;
  const auto statuses = host_.start_statuses();
  EXPECT_EQ(statuses,
            (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS}));
  const auto list = host_.interfaces(kTestClass);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_index, 0);
  // The failed device leaves a gap: the others keep their indices 0 and 2.
  EXPECT_EQ(list[1].device_index, 2);
  EXPECT_EQ(host_.device(1), nullptr);
}

TEST_F(DriverHostTest, PrepareFailureReleasesAndDropsTheDevice) {
  // Set before start(2), because filters apply to the next start.
  host_.set_resource_filter([](int index, auto& resources) {
    if (index == 0) {
      resources[0].reset();  // an entry that cannot be read
    }
  });
  start(2);
  EXPECT_EQ(host_.start_statuses(),
            (std::vector<NTSTATUS>{STATUS_DEVICE_CONFIGURATION_ERROR, STATUS_SUCCESS}));
  const auto events = g_record.take();
  // One release, for the failed device 0; device 1 stays started.
  EXPECT_EQ(std::count(events.begin(), events.end(), "release"), 1);
  EXPECT_EQ(host_.interfaces(kTestClass).size(), 1u);
}

TEST_F(DriverHostTest, TransferTypesDecideWhatReachesTheCaller) {
  auto slot = open(0);
  ASSERT_NE(slot, nullptr);
  // Buffered: only `information` bytes come back.
  uint8_t in[3] = {1, 2, 3};
  uint8_t out[6] = {9, 9, 9, 9, 9, 9};
  IoResult r = host_.device_io_control(*slot, kEchoBuffered, in, 3, out, 6);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 3u);
  // The driver wrote {3,2,1,0xAA,0xAA,0xAA}, but only information = 3 bytes come back, so the
  // caller's last three 9s remain.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 9, 9, 9}));
  // Direct: the driver writes the caller's memory whatever the information.
  r = host_.device_io_control(*slot, kFillDirect, nullptr, 0, out, 6);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(out[5], 0x5A);
  // Neither: no buffer to retrieve.
  r = host_.device_io_control(*slot, kNeither, nullptr, 0, out, 6);
  EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
  // Missing and short buffers.
  EXPECT_EQ(host_.device_io_control(*slot, kEchoBuffered, nullptr, 0, out, 6).status,
            STATUS_BUFFER_TOO_SMALL);
  // An output of 2 is shorter than the 3-byte input the echo needs.
  EXPECT_EQ(host_.device_io_control(*slot, kEchoBuffered, in, 3, out, 2).status,
            STATUS_BUFFER_TOO_SMALL);
  // A code that matches no case reaches the default branch.
  EXPECT_EQ(host_.device_io_control(*slot, 0x80002000, nullptr, 0, nullptr, 0).status,
            STATUS_INVALID_DEVICE_REQUEST);
  // The first round sets tag to 1, so the second passes only with a fresh context.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(host_.device_io_control(*slot, kRequestContext, nullptr, 0, nullptr, 0).status,
              STATUS_SUCCESS);
  }
  // Reads and writes have no queue of their own here and the default queue has no callback.
  EXPECT_EQ(host_.read(*slot, out, 6).status, STATUS_INVALID_DEVICE_REQUEST);
}

// In/out-direct inputs reach the driver as a copy of exactly the caller's bytes, big ones
// (kept between requests) as well as small ones, whatever a bigger request left before.
TEST_F(DriverHostTest, DirectInputsAreCopiesOfTheCallersBytes) {
  auto slot = open(0);
  ASSERT_NE(slot, nullptr);
  // Register commands' few bytes are kept in the request's copy itself, up to 32: both sides of
  // that edge too.
  const size_t sizes[] = {256 * 1024, 70 * 1024, 3, 256 * 1024, 32, 33, 70 * 1024, 31, 1};
  for (size_t k = 0; k < std::size(sizes); ++k) {
    SCOPED_TRACE(sizes[k]);
    std::vector<uint8_t> in(sizes[k]);
    for (size_t i = 0; i < in.size(); ++i) {
      // The pattern depends on k, so stale bytes from an earlier round would not match.
      in[i] = static_cast<uint8_t>(i * 7 + k);
    }
    const std::vector<uint8_t> sent = in;
    // 16 spare bytes of 0xEE show whether the driver wrote past the input's length.
    std::vector<uint8_t> out(in.size() + 16, 0xEE);
    const IoResult r =
        host_.device_io_control(*slot, kEchoDirect, in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, in.size());
    EXPECT_EQ(in, sent);  // the driver scribbled over its copy only
    EXPECT_TRUE(std::equal(sent.rbegin(), sent.rend(), out.begin()));
    EXPECT_EQ(out[in.size()], 0xEE);
  }
}

// A context small enough to live in its object and one that does not are both made zeroed, found
// by their type, and destroyed once with the object.
struct SmallCountedContext {
  int tag;
  ~SmallCountedContext() { ++destroyed; }
  static inline int destroyed = 0;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SmallCountedContext, SmallCountedGetContext)
struct LargeCountedContext {
  uint64_t words[8];
  ~LargeCountedContext() { ++destroyed; }
  static inline int destroyed = 0;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(LargeCountedContext, LargeCountedGetContext)

TEST(WdfObjectContexts, SmallAndLargeContextsAreMadeZeroedAndDestroyedOnce) {
  // Counters are static, so they are reset before counting destructions.
  SmallCountedContext::destroyed = 0;
  LargeCountedContext::destroyed = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      RequestRec small_first;
      WDF_OBJECT_ATTRIBUTES a;
      WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, SmallCountedContext);
      small_first.set_attributes(&a);
      // The small context comes from the attributes given to set_attributes and must start zeroed.
      SmallCountedContext* s = SmallCountedGetContext(&small_first);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->tag, 0);
      s->tag = 7;  // the next round's object must not see it
      // No large context exists yet, so the lookup by type answers null.
      EXPECT_EQ(LargeCountedGetContext(&small_first), nullptr);
      WDF_OBJECT_ATTRIBUTES b;
      WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&b, LargeCountedContext);
      void* added = nullptr;
      // Adds a second context to the same object; the first one stays where it was.
      ASSERT_EQ(WdfObjectAllocateContext(&small_first, &b, &added), STATUS_SUCCESS);
      EXPECT_EQ(LargeCountedGetContext(&small_first), added);
      EXPECT_EQ(SmallCountedGetContext(&small_first), s);

      RequestRec large_first;
      // An object whose first context is the large one.
      large_first.set_attributes(&b);
      LargeCountedContext* l = LargeCountedGetContext(&large_first);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->words[7], 0u);
      l->words[7] = 9;
    }
    // Each round destroys one small context (small_first) and two large ones (added to
    // small_first, and large_first): 1 and 2 after round 0, 2 and 4 after round 1.
    EXPECT_EQ(SmallCountedContext::destroyed, round + 1);
    EXPECT_EQ(LargeCountedContext::destroyed, 2 * (round + 1));
  }
}

TEST_F(DriverHostTest, MappedBarsResolveToTheFunctionAndNothingElse) {
  auto slot = open(1);
  ASSERT_NE(slot, nullptr);
  auto* ctx = TestGetContext(host_.device(1));
  // Prepare read 0x17 at offset 0x640 of chip 1's BAR 0.
  EXPECT_EQ(ctx->atu_at_prepare, 0x17u);
  // A 4-byte access at 0x3FFC ends at 0x4000, inside the mapping; at 0x3FFD it would end one byte
  // past, so resolve refuses it.
  const auto r = host_.resolve(static_cast<PUCHAR>(ctx->bar0) + 0x3FFC, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->function, &oxa2sim::Registry::instance().chip(1)->pci());
  EXPECT_EQ(r->bar, 0);
  EXPECT_EQ(r->offset, 0x3FFCu);
  EXPECT_FALSE(host_.resolve(static_cast<PUCHAR>(ctx->bar0) + 0x3FFD, 4).has_value());
  int local = 0;
  // A stack address lies in no mapping.
  EXPECT_FALSE(host_.resolve(&local, 4).has_value());
  // The register goes to the chip: change it there and read it through the driver.
  oxa2sim::Registry::instance().chip(1)->pci().mmio_write32(0, 0x640, 0x27);
  ULONG v = 0;
  EXPECT_EQ(host_.device_io_control(*slot, kReadBar0, nullptr, 0, &v, sizeof v).status,
            STATUS_SUCCESS);
  EXPECT_EQ(v, 0x27u);
  // A region resolved a moment ago resolves to nothing once unmapped.
  PHYSICAL_ADDRESS bar0{};
  bar0.QuadPart = static_cast<LONGLONG>(
      oxa2sim::Registry::instance().chip(1)->pci().resources()[0].bus_address);
  // A second, 0x1000-byte mapping of the same BAR, resolved once so the thread keeps it as its
  // last region; unmapping changes the count, so that region no longer counts as valid.
  const auto mapped = static_cast<PUCHAR>(MmMapIoSpace(bar0, 0x1000, MmNonCached));
  ASSERT_NE(mapped, nullptr);
  ASSERT_TRUE(host_.resolve(mapped + 0x640, 4).has_value());
  MmUnmapIoSpace(mapped, 0x1000);
  EXPECT_FALSE(host_.resolve(mapped + 0x640, 4).has_value());
}

TEST_F(DriverHostTest, MissingSystemRoutineIsNotFound) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"MmMapIoSpaceEx");
  // The routine is found by default.
  EXPECT_NE(MmGetSystemRoutineAddress(&name), nullptr);
  host_.set_system_routine_available("MmMapIoSpaceEx", false);
  EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
  // Restored because the host keeps this setting for every later test.
  host_.set_system_routine_available("MmMapIoSpaceEx", true);
  RtlInitUnicodeString(&name, L"NoSuchRoutine");
  // A name the host does not know is not found.
  EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
}

TEST_F(DriverHostTest, HostSleepRunsPowerIrpsAndD0TransitionsAroundTheSleep) {
  g_record.take();
  bool slept = false;
  EXPECT_EQ(host_.host_sleep([&] {
    slept = true;
    g_record.add("asleep");
  }),
            STATUS_SUCCESS);
  EXPECT_TRUE(slept);
  // Per device: two set-power IRPs go through the preprocess hook, then D0 exit to 4
  // (WdfPowerDeviceD3).
  const std::vector<std::string> one_device_down = {"irp:0:4", "irp:1:4", "d0exit:4"};
  const auto events = g_record.take();
  // 2 devices × 3 events going down, the callback's own event, then 2 × 3 coming up: 13.
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), one_device_down);
  EXPECT_EQ(events[6], "asleep");
  // Waking, each device gets two set-power IRPs, then D0 entry from 4 (WdfPowerDeviceD3).
  EXPECT_EQ(std::vector<std::string>(events.begin() + 7, events.begin() + 10),
            (std::vector<std::string>{"irp:0:1", "irp:1:1", "d0entry:4"}));
}

TEST_F(DriverHostTest, ParkedRequestCompletesWhenAnotherRequestReleasesIt) {
  auto slot = open(0);
  ASSERT_NE(slot, nullptr);
  IoResult parked_result;
  std::thread parker = park(*slot, &parked_result);
  // The device is free for other requests while one is parked.
  EXPECT_EQ(host_.device_io_control(*slot, kRelease, nullptr, 0, nullptr, 0).status,
            STATUS_SUCCESS);
  parker.join();
  EXPECT_EQ(parked_result.status, STATUS_SUCCESS);
  EXPECT_EQ(parked_result.information, 7u);
  // The only parked request was taken, so the manual queue is empty.
  EXPECT_EQ(host_.device_io_control(*slot, kRelease, nullptr, 0, nullptr, 0).status,
            STATUS_NO_MORE_ENTRIES);
}

TEST_F(DriverHostTest, StopCancelsParkedRequests) {
  auto slot = open(0);
  ASSERT_NE(slot, nullptr);
  IoResult parked_result;
  std::thread parker = park(*slot, &parked_result);
  // Stop cancels the request still in the manual queue, which lets the parker thread return so it
  // can be joined.
  host_.stop();
  parker.join();
  EXPECT_EQ(parked_result.status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace vlt::zeu::platform::kmdf
