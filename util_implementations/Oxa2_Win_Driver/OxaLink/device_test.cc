/*
 * Tests how the OxaLink driver's device start behaves against simulated chips, using a host that
 * runs the framework callbacks. Each test restarts the driver stack with a chip count. It may then
 * change chip 0's resource list or a chip's configuration space before it collects device paths.
 * It then checks start statuses, the device context, mapping counts, configuration-access counts
 * and captured prints. The host and the chip registry are shared singletons, so TearDown puts the
 * resource filter and the protected mapping routine back before the next test restarts the stack.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base/mutex.h"
#include "platform/kmdf/driver_host.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/registry.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_test_util.h"

namespace vlt::zeu::oxalink {
namespace {

namespace dev = platform::devices;
using platform::kmdf::DriverHost;
using Resources = std::vector<std::optional<CM_PARTIAL_RESOURCE_DESCRIPTOR>>;

// Builds a memory-type descriptor; the start goes into the signed LONGLONG that the descriptor
// holds, so 0xD0000000 keeps its value.
CM_PARTIAL_RESOURCE_DESCRIPTOR memory(uint64_t start, ULONG length) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = CmResourceTypeMemory;
  d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
  d.u.Memory.Length = length;
  return d;
}

// Only relabels the type, because the Port and Memory members of the descriptor union share the
// same Start and Length layout.
CM_PARTIAL_RESOURCE_DESCRIPTOR port(uint64_t start, ULONG length) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d = memory(start, length);
  d.Type = CmResourceTypePort;
  return d;
}

class DeviceTest : public ::testing::Test {
 protected:
  // Undoes every host-wide setting a test may change, so a failing filter or a missing
  // MmMapIoSpaceEx cannot reach the next test.
  void TearDown() override {
    DriverHost::instance().set_resource_filter(nullptr);
    DriverHost::instance().set_system_routine_available("MmMapIoSpaceEx", true);
    dev::restart_driver_stack();
  }
  // Starts `chips` chips with `change` applied to chip 0's translated resources.
  void start(int chips, std::function<void(Resources&)> change = nullptr) {
    dev::restart_driver_stack(chips);
    // The lambda copies `change`, which keeps it alive after start returns; only device 0's list
    // is edited, so other chips in a multi-chip run keep their resources.
    DriverHost::instance().set_resource_filter([change](int index, Resources& r) {
      if (change && index == 0) {
        change(r);
      }
    });
    paths_ = testing::oxalink_paths();
  }
  // Returns null when the host has no device at that index, rather than passing null to
  // DeviceGetContext.
  PDEVICE_CONTEXT context(int index) {
    WDFDEVICE device = DriverHost::instance().device(index);
    return device == nullptr ? nullptr : DeviceGetContext(device);
  }

  testing::PrintCapture prints_;
  std::vector<std::string> paths_;
};

// Each case edits the list that one device would get. Unchanged, BAR4 sits at kBar0 + 0x200000 =
// 0xD0200000, as the first case's print shows.
TEST_F(DeviceTest, ResourceRulesDecideWhetherTheDeviceStarts) {
  constexpr uint64_t kBar0 = 0xD0000000;
  struct Case {
    const char* name;
    std::function<void(Resources&)> change;
    NTSTATUS status;
    const char* line;  // a print the case must give, or null
  };
  const Case cases[] = {
      {"as the function has them", nullptr, STATUS_SUCCESS,
       "]PCI BAR4 phy addr: 0xD0200000, virt addr: "},
      {"second memory of 0x200000", [](Resources& r) { r[1]->u.Memory.Length = 0x200000; },
       STATUS_DEVICE_CONFIGURATION_ERROR, "]OXAPCI Resources: Missing resources"},
      {"a port first", [](Resources& r) { r.insert(r.begin(), port(0x3F8, 8)); }, STATUS_SUCCESS,
       "]Port - Resource Physical addr: 0x3F8, size: 0x8"},
      {"a fourth memory resource",
       [](Resources& r) { r.push_back(memory(kBar0 + 0x300000, 0x1000)); }, STATUS_SUCCESS,
       nullptr},
      {"first memory of another length counts as BAR0",
       [](Resources& r) { r.insert(r.begin(), memory(kBar0 + 0x400000, 0x8000)); },
       STATUS_DEVICE_CONFIGURATION_ERROR, "]OXAPCI Resources: Missing resources"},
      {"only two memory resources", [](Resources& r) { r.pop_back(); },
       STATUS_DEVICE_CONFIGURATION_ERROR, "]OXAPCI Resources: Missing resources"},
      {"an unreadable entry", [](Resources& r) { r[1].reset(); }, STATUS_DEVICE_CONFIGURATION_ERROR,
       "]WdfResourceCmGetDescriptor failed - 0xC0000182"},
      {"BAR2 at an address nothing decodes",
       [](Resources& r) { r[1]->u.Memory.Start.QuadPart = 0x7000000000; },
       STATUS_INSUFFICIENT_RESOURCES,
       "]Unable to map BAR2 addr range: 0x7000000000, len: 0x00100000, status: 0xC000009A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drains the prints of earlier cases so that the search below sees only this start.
    prints_.take();
    start(1, c.change);
    // One device was started, so exactly one start status is expected.
    EXPECT_EQ(DriverHost::instance().start_statuses(), std::vector<NTSTATUS>{c.status});
    // A failed start must leave no device path to open.
    EXPECT_EQ(paths_.size(), NT_SUCCESS(c.status) ? 1u : 0u);
    if (c.line != nullptr) {
      const auto lines = prints_.take();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(c.line) != std::string::npos;
      })) << c.line;
    }
    // Whatever was mapped before a failure is unmapped again.
    const auto counts = DriverHost::instance().mapping_counts();
    // Three live mappings means one for each of the kBarCount BARs.
    EXPECT_EQ(counts.live, NT_SUCCESS(c.status) ? 3 : 0);
  }
}

TEST_F(DeviceTest, PlainMappingServesWhenTheProtectedRoutineIsMissing) {
  start(1);
  // Both counts belong to the first start; the restart below resets them, since afterwards the
  // protected count reads 0.
  EXPECT_EQ(DriverHost::instance().mapping_counts().protected_maps, 3);
  EXPECT_EQ(DriverHost::instance().mapping_counts().plain_maps, 0);
  dev::restart_driver_stack(1);
  // Disabled after the restart but before paths are collected, and the plain count of 3 shows the
  // setting still reached hardware preparation.
  DriverHost::instance().set_system_routine_available("MmMapIoSpaceEx", false);
  paths_ = testing::oxalink_paths();
  ASSERT_EQ(paths_.size(), 1u);
  EXPECT_EQ(DriverHost::instance().mapping_counts().protected_maps, 0);
  EXPECT_EQ(DriverHost::instance().mapping_counts().plain_maps, 3);
  testing::Device d(paths_[0]);
  // D0 entry programmed the register window (translation entry 2).
  EXPECT_EQ(d.read32(kOxaSectionBar0, 0x640), 0x27u);
}

TEST_F(DeviceTest, DeviceAddLeavesItsSettingsInTheFramework) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  WDFDEVICE device = DriverHost::instance().device(0);
  ASSERT_NE(device, nullptr);
  PDEVICE_CONTEXT ctx = DeviceGetContext(device);
  EXPECT_EQ(ctx->device, device);
  EXPECT_TRUE(ctx->in_d0);
  EXPECT_EQ(ctx->pm_cap_offset, 0x40);
  EXPECT_EQ(ctx->msi_cap_offset, 0x50);
  EXPECT_EQ(ctx->pcie_cap_offset, 0x70);
  EXPECT_EQ(ctx->bus_interface.Size, 64);
  EXPECT_EQ(ctx->bus_interface.Version, 1);
  EXPECT_EQ(ctx->d3cold_interface.Size, 72);
  EXPECT_EQ(ctx->max_transfer_length, 0x10000u);
  EXPECT_EQ(ctx->common_buffer_length, 0x400000u);
  EXPECT_EQ(ctx->bars[0].length, 0x4000u);
  EXPECT_EQ(ctx->bars[2].bus_address, 0xD0200000u);
  EXPECT_EQ(WdfDeviceGetAlignmentRequirement(device), FILE_QUAD_ALIGNMENT);
  ASSERT_TRUE(device->idle_settings.has_value());
  const auto& idle = *device->idle_settings;
  EXPECT_EQ(idle.IdleCaps, IdleCannotWakeFromS0);
  EXPECT_EQ(idle.IdleTimeout, 10000u);
  EXPECT_EQ(idle.UserControlOfIdleSettings, IdleAllowUserControl);
  EXPECT_EQ(idle.Enabled, WdfTrue);
  EXPECT_EQ(idle.PowerUpIdleDeviceOnSystemWake, WdfTrue);
  EXPECT_EQ(idle.IdleTimeoutType, DriverManagedIdleTimeout);
  EXPECT_EQ(idle.ExcludeD3Cold, WdfTrue);
  EXPECT_EQ(device->queues.size(), 4u);
  EXPECT_EQ(device->default_queue, ctx->default_queue);
  EXPECT_EQ(device->default_queue->config.DispatchType, WdfIoQueueDispatchSequential);
  EXPECT_EQ(ctx->pending_queue->config.DispatchType, WdfIoQueueDispatchManual);
  EXPECT_EQ(device->dispatch.at(WdfRequestTypeRead), ctx->read_queue);
  EXPECT_EQ(device->dispatch.at(WdfRequestTypeWrite), ctx->write_queue);
  ASSERT_EQ(device->enablers.size(), 1u);
  EXPECT_EQ(device->enablers[0]->config.Profile, WdfDmaProfileScatterGather64Duplex);
  EXPECT_EQ(device->enablers[0]->config.WdmDmaVersionOverride, 3u);
  EXPECT_EQ(device->synchronization_scope(), WdfSynchronizationScopeDevice);
  EXPECT_TRUE(DriverHost::instance().tracing());
  EXPECT_TRUE(prints_.saw("]WdfDmaEnablerCreate succcessful"));
  EXPECT_TRUE(prints_.saw("]The DMA Profile is WdfDmaProfileScatterGather64Duplex"));
  // The expected line holds the buffer's own virtual address, printed in uppercase hex with no
  // padding; 4194304 is common_buffer_length 0x400000.
  EXPECT_TRUE(prints_.saw("]4MB ReadCommonBuffer LA: 0x0000000100000000, VA: 0x" + [&] {
    char va[32];
    std::snprintf(
        va, sizeof va, "%llX",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ctx->common_buffer_va)));
    return std::string(va);
  }() + ", Len: 4194304"));
  EXPECT_TRUE(prints_.saw("]====> Setting ASPM : Old Value: 0x3, New Value: 0x0"));
  EXPECT_TRUE(prints_.saw("]DeviceCreateDeviceInterface is successful"));
  // Restarting tears the driver down, and tracing is then expected to be off.
  dev::restart_driver_stack(1);
  EXPECT_FALSE(DriverHost::instance().tracing());
}

TEST_F(DeviceTest, MissingMsiCapabilityOnlyLogs) {
  dev::restart_driver_stack(1);
  // 0x05 is the PCI MSI capability ID; only MSI is removed, so the PCIe capability at 0x70 must
  // still be found.
  ASSERT_TRUE(platform::oxa2sim::Registry::instance().chip(0)->remove_capability(0x05));
  paths_ = testing::oxalink_paths();
  ASSERT_EQ(paths_.size(), 1u);
  EXPECT_TRUE(prints_.saw("]Failed to find PCI capability"));
  EXPECT_EQ(context(0)->msi_cap_offset, 0);
  EXPECT_EQ(context(0)->pcie_cap_offset, 0x70);
}

// Without the PCI Express capability the Link Control write would land in the header (offset
// 0x10): the device must start without any ASPM access.
TEST_F(DeviceTest, MissingPcieCapabilitySkipsAspm) {
  // Two chips are started so that untouched chip 1 serves as the baseline, and count differences
  // show only what losing the capability changed.
  dev::restart_driver_stack(2);
  auto chips = platform::oxa2sim::Registry::instance().chips();
  // 0x10 is the PCI Express capability ID.
  ASSERT_TRUE(chips[0]->remove_capability(0x10));
  paths_ = testing::oxalink_paths();
  ASSERT_EQ(paths_.size(), 2u);
  EXPECT_EQ(context(0)->pcie_cap_offset, 0);
  // Chip 0 makes one configuration write fewer, namely the skipped Link Control write.
  EXPECT_EQ(chips[1]->stats().config_writes - chips[0]->stats().config_writes, 1u);
  // Reads: the ASPM read and the one list entry more the search walks to find the capability.
  EXPECT_EQ(chips[1]->stats().config_reads - chips[0]->stats().config_reads, 2u);
  EXPECT_TRUE(prints_.saw("]**** WARNING **** No PCI Express capability, ASPM left unchanged"));
}

// Capability pointers come from the device: a list that loops must not hang preparation.
TEST_F(DeviceTest, CapabilityWalkStopsOnALoopingList) {
  dev::restart_driver_stack(1);
  auto chip = platform::oxa2sim::Registry::instance().chip(0);
  {
    // Configuration space is edited under the chip's own mutex.
    MutexLock lock(chip->mutex());
    chip->config().set_byte(0x51, 0x40);  // MSI's next pointer back to PM: PM -> MSI -> PM ...
  }
  paths_ = testing::oxalink_paths();
  ASSERT_EQ(paths_.size(), 1u);
  EXPECT_EQ(context(0)->pm_cap_offset, 0x40);
  // The PCIe capability at 0x70 was reachable only through MSI's next pointer, so the looping list
  // hides it and the search must give up with 0.
  EXPECT_EQ(context(0)->pcie_cap_offset, 0);
  EXPECT_TRUE(prints_.saw("]Failed to find PCI capability"));
}

}  // namespace
}  // namespace vlt::zeu::oxalink
