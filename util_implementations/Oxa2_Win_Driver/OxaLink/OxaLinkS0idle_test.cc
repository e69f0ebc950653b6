// Power management of the driver over the simulated chip: the power request at D0 entry and
// before D3, the translation check, the sanity register, and the power-framework support.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/kmdf/driver_host.h"
#include "platform/kmdf/pofx.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/registry.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_test_util.h"

namespace vlt::zeu::oxalink {
namespace {

namespace dev = platform::devices;
namespace sim = platform::oxa2sim;
using platform::kmdf::DriverHost;
using platform::kmdf::PoFxRecord;
using platform::kmdf::PowerFramework;

uint64_t power_requests(sim::Chip& chip) {
  const auto stats = chip.stats();
  auto it = stats.requests_by_code.find(kOxa2PowerRequestCode);
  return it == stats.requests_by_code.end() ? 0 : it->second;
}

// Waits until `done` holds, for at most five seconds.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PowerTest : public ::testing::Test {
 protected:
  void TearDown() override { dev::restart_driver_stack(); }
  // A stack of `chips` chips; `before_start` changes them before the driver sees them.
  void start(
      int chips,
      const std::function<void(std::vector<std::shared_ptr<sim::Chip>>&)>& before_start = nullptr) {
    dev::restart_driver_stack(chips);
    chips_ = sim::Registry::instance().chips();
    if (before_start) {
      before_start(chips_);
    }
    paths_ = testing::oxalink_paths();
  }
  WDFDEVICE device(int index) { return DriverHost::instance().device(index); }
  PDEVICE_CONTEXT context(int index) { return DeviceGetContext(device(index)); }
  POHANDLE handle(int index) {
    return PowerFramework::instance().handle_of(WdfDeviceWdmGetPhysicalDevice(device(index)));
  }

  testing::PrintCapture prints_;
  std::vector<std::shared_ptr<sim::Chip>> chips_;
  std::vector<std::string> paths_;
};

TEST_F(PowerTest, D0EntrySendsThePowerRequestAndTheBootStageAnswers) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  EXPECT_TRUE(context(0)->in_d0);
  // One request, answered while the MCP is still halted: word 0 and word 5 the state, status 0,
  // lock word 1; nothing is left in the response queue.
  EXPECT_EQ(power_requests(*chips_[0]), 1u);
  EXPECT_TRUE(prints_.saw("]Oxa2 HIFRequest response - state: 0x00000002, lock: 0x00000001"));
  EXPECT_TRUE(prints_.saw("]HifRequest Config(D0) Passed 0x00000000"));
  EXPECT_TRUE(prints_.saw("]Sanity Check - BAR_REG @0x6084 is: 0x00000001"));
  EXPECT_FALSE(
      prints_.saw("]**** WARNING **** Oxa2 HIFRequest response failed - rsp_cdata[0] "
                  "!= cmd_id - 2 != 2"));
  testing::Device d(paths_[0]);
  EXPECT_EQ(d.read32(kOxaSectionBar2, 0x1104), 0u);
  // The register window is programmed and the PCIe block's reset released.
  EXPECT_EQ(d.read32(kOxaSectionBar0, 0x640), 0x27u);
  EXPECT_EQ(d.read32(kOxaSectionBar0, 0x648), 0x10000000u);
  EXPECT_EQ(d.read32(kOxaSectionBar2, 0x6020) & (1u << 13), 0u);
  EXPECT_TRUE(prints_.saw("]***** Programming the ATU *****"));
  EXPECT_EQ(chips_[0]->stats().hif_underflow, 0u);
}

TEST_F(PowerTest, ProgrammedTranslationIsLeftAlone) {
  start(1, [](auto& chips) {
    // Entry 2 of table 0 programmed already (control word other than its reset value).
    chips[0]->pci().mmio_write32(0, 0x640, 0x27);
    chips[0]->pci().mmio_write32(0, 0x648, 0x10000000);
  });
  ASSERT_EQ(paths_.size(), 1u);
  EXPECT_FALSE(prints_.saw("]***** Programming the ATU *****"));
  EXPECT_EQ(power_requests(*chips_[0]), 1u);
}

TEST_F(PowerTest, UnreachableChipFailsD0Entry) {
  start(1, [](auto& chips) { chips[0]->blocks().set_sanity(0xFFFFFFFF); });
  EXPECT_TRUE(paths_.empty());
  EXPECT_EQ(DriverHost::instance().start_statuses(), std::vector<NTSTATUS>{STATUS_UNSUCCESSFUL});
  EXPECT_TRUE(prints_.saw("]***** FATAL ERROR ***** - BAR_REG @0x6084 is invalid - 0xFFFFFFFF"));
  EXPECT_TRUE(prints_.saw("]******* Critical **** ConfigureOxa2ForD0 Failed, error: 0xC0000001"));
  EXPECT_EQ(power_requests(*chips_[0]), 0u);
}

TEST_F(PowerTest, UnansweredPowerRequestOnlyWarns) {
  start(1, [](auto& chips) { chips[0]->faults().arm("hif.drop", sim::FaultArming::times(1)); });
  ASSERT_EQ(paths_.size(), 1u);
  EXPECT_TRUE(context(0)->in_d0);
  EXPECT_TRUE(prints_.saw(
      "]**** WARNING **** Oxa2 HIFRequest - timed out, retries: 30, rdata: 0x00000000 is less "
      "than: 0x10"));
  EXPECT_TRUE(prints_.saw("]Oxa2 HIFRequest polling done, rdata: 0x00000000, retries: 30"));
  EXPECT_TRUE(prints_.saw("]**** WARNING **** HifRequest Config(D0) Failed 0xC0000001"));
}

TEST_F(PowerTest, RefusedPowerStateWarnsAndD0EntryGoesOn) {
  start(1, [](auto& chips) {
    sim::FaultArming arming = sim::FaultArming::times(1);
    arming.args = {0xFAB0E0F0};
    chips[0]->faults().arm("hif.status", arming);
  });
  ASSERT_EQ(paths_.size(), 1u);
  EXPECT_TRUE(prints_.saw("]**** WARNING **** Oxa2 HIFRequest response failed - 0xFAB0E0F0"));
  EXPECT_TRUE(prints_.saw("]**** WARNING **** HifRequest Config(D0) Failed 0xC0000001"));
}

// Host sleep: set-power IRPs while in D0 send state 1 and put the controller and the function
// into their D3 settings; D0 exit sends nothing; D0 entry after the power loss programs the
// register window again and sends state 2.
TEST_F(PowerTest, HostSleepSendsD3WhileInD0AndD0AfterResume) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  prints_.take();
  sim::Chip& chip = *chips_[0];
  PDEVICE_CONTEXT ctx = context(0);  // the host holds its PnP lock while the host sleeps
  uint64_t during_sleep = 0;
  const NTSTATUS status = DriverHost::instance().host_sleep([&] {
    during_sleep = power_requests(chip);
    EXPECT_FALSE(ctx->in_d0);
    chip.power_loss();
  });
  EXPECT_EQ(status, STATUS_SUCCESS);
  const auto lines = prints_.take();
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.ends_with(text); });
  };
  // Two set-power IRPs (system, then device) arrive while in D0: each sends state 1.
  EXPECT_EQ(count("]HifRequest Config(D3) Passed 0x00000000"), 2);
  EXPECT_EQ(during_sleep, 3u);
  EXPECT_EQ(count("]Oxa2 HIFRequest response - state: 0x00000001, lock: 0x00000001"), 2);
  // After the power loss the translation is at its reset value again and is reprogrammed.
  EXPECT_EQ(count("]***** Programming the ATU *****"), 1);
  EXPECT_EQ(count("]HifRequest Config(D0) Passed 0x00000000"), 1);
  EXPECT_EQ(power_requests(chip), during_sleep + 1);  // D0 entry sent one more
  EXPECT_TRUE(context(0)->in_d0);
  EXPECT_EQ(context(0)->target_power_state, static_cast<ULONG>(WdfPowerDeviceD3));
  testing::Device d(paths_[0]);
  EXPECT_EQ(d.read32(kOxaSectionBar2, 0x5114), 0u);  // the register window works again
}

TEST_F(PowerTest, D3SettingsReachTheControllerAndThePmControlWord) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  (void)DriverHost::instance().host_sleep(nullptr);
  testing::Device d(paths_[0]);
  EXPECT_EQ(d.read32(kOxaSectionBar0, 0x198) & 0x120, 0x120u);
  EXPECT_EQ(chips_[0]->stats().errors(), 0u);
}

// Without a PM capability its offset is 0: the D3 path must not write the control word into the
// header (offset 0x10 is BAR0).
TEST_F(PowerTest, MissingPmCapabilitySkipsThePmWrite) {
  start(2, [](auto& chips) { ASSERT_TRUE(chips[0]->remove_capability(0x01)); });
  ASSERT_EQ(paths_.size(), 2u);
  EXPECT_EQ(context(0)->pm_cap_offset, 0);
  const uint64_t writes0 = chips_[0]->stats().config_writes;
  const uint64_t writes1 = chips_[1]->stats().config_writes;
  (void)DriverHost::instance().host_sleep(nullptr);
  const uint64_t delta0 = chips_[0]->stats().config_writes - writes0;
  const uint64_t delta1 = chips_[1]->stats().config_writes - writes1;
  // Chip 1 took one PM control write per D3 configuration; chip 0 none.
  EXPECT_EQ(delta1 - delta0, 2u);
  EXPECT_TRUE(prints_.saw("]Failed to read current PCI Power Mgmt capability"));
}

TEST_F(PowerTest, DeviceStartRegistersOneComponentWithTheFramework) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  POHANDLE h = handle(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(context(0)->pofx_handle, h);
  const PoFxRecord r = PowerFramework::instance().record(h);
  EXPECT_TRUE(r.started);
  ASSERT_EQ(r.idle_states.size(), 1u);
  ASSERT_EQ(r.idle_states[0].size(), 2u);
  EXPECT_EQ(r.idle_states[0][0].TransitionLatency, 0u);
  EXPECT_EQ(r.idle_states[0][0].ResidencyRequirement, 0u);
  EXPECT_EQ(r.idle_states[0][1].TransitionLatency, 50000u);
  EXPECT_EQ(r.idle_states[0][1].ResidencyRequirement, 500000u);
  EXPECT_EQ(r.idle_states[0][1].NominalPower, platform::kmdf::PO_FX_UNKNOWN_POWER);
  EXPECT_EQ(r.latency, std::vector<ULONGLONG>{50001});
  EXPECT_EQ(r.residency, std::vector<ULONGLONG>{500001});
  // Started with idling stopped: the device stays powered until the framework lets it go.
  EXPECT_EQ(device(0)->stop_idle_count.load(), 1);

  // Removal ends the registration.
  dev::restart_driver_stack(1);
  EXPECT_TRUE(PowerFramework::instance().record(h).unregistered);
}

TEST_F(PowerTest, FrameworkNotificationsAreAnswered) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  POHANDLE h = handle(0);
  ASSERT_NE(h, nullptr);
  auto& framework = PowerFramework::instance();

  ASSERT_TRUE(framework.device_power_not_required(h));
  EXPECT_EQ(device(0)->stop_idle_count.load(), 0);
  EXPECT_EQ(framework.record(h).not_required_completions, 1);

  // Power required: a work item stops idling and reports the device powered on.
  ASSERT_TRUE(framework.device_power_required(h));
  EXPECT_TRUE(eventually([&] { return framework.record(h).powered_on_reports == 1; }));
  EXPECT_EQ(device(0)->stop_idle_count.load(), 1);

  ASSERT_TRUE(framework.component_idle(h, 0));
  EXPECT_FALSE(PfhGetDeviceContext(device(0))->component_active);
  EXPECT_EQ(framework.record(h).idle_condition_completions, 1);
  ASSERT_TRUE(framework.component_active(h, 0));
  EXPECT_TRUE(PfhGetDeviceContext(device(0))->component_active);
  ASSERT_TRUE(framework.idle_state(h, 0, 1));
  EXPECT_EQ(framework.record(h).idle_state_completions, 1);

  // A system working set-power reports the device powered on at the next D0 entry.
  (void)DriverHost::instance().host_sleep(nullptr);
  EXPECT_EQ(framework.record(h).powered_on_reports, 2);
}

TEST_F(PowerTest, PagingPathWithoutTheSettingBreaksIntoTheVerifier) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  POFX_DEVICE_CONTEXT* pofx = PfhGetDeviceContext(device(0));
  pofx->in_paging_path = true;
  const int breaks = DriverHost::instance().verifier_breaks();
  ASSERT_TRUE(PowerFramework::instance().device_power_required(handle(0)));
  EXPECT_EQ(DriverHost::instance().verifier_breaks(), breaks + 1);
  EXPECT_TRUE(
      prints_.saw("is in the paging path, but PfhSetNotPowerPageable has not been "
                  "invoked for it."));
  PfhSetNotPowerPageable(device(0));
  ASSERT_TRUE(PowerFramework::instance().device_power_required(handle(0)));
  EXPECT_EQ(DriverHost::instance().verifier_breaks(), breaks + 1);
  WdfWorkItemFlush(pofx->power_required_item);
}

TEST_F(PowerTest, SupportStepsOutOfOrderAreRefused) {
  start(1);
  ASSERT_EQ(paths_.size(), 1u);
  const int breaks = DriverHost::instance().verifier_breaks();
  PPFH_INITIALIZER init = nullptr;
  ASSERT_EQ(PfhInitializerCreate(&init), STATUS_SUCCESS);
  // Nothing set yet.
  EXPECT_EQ(PfhInitializeDeviceSettings(device(0), init), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(prints_.saw("]Power framework support: PnP power callbacks not set"));
  // Every step done, but the device has its settings already.
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  PfhSetPnpPowerEventCallbacks(init, &pnp);
  platform::kmdf::DeviceInitRec device_init;
  ASSERT_EQ(PfhAssignWdmPowerIrpPreProcessCallback(&device_init, init, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(PfhAssignWdmPowerIrpPreProcessCallback(&device_init, init, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);
  PfhSetS0IdleConfiguration(init, PfhS0IdleModeStopResumeIdle);
  EXPECT_EQ(PfhInitializeDeviceSettings(device(0), init), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(prints_.saw("]Power framework support: device settings initialised twice"));
  EXPECT_EQ(DriverHost::instance().verifier_breaks(), breaks + 3);
  PfhInitializerCleanup(&init);
  EXPECT_EQ(init, nullptr);
}

}  // namespace
}  // namespace vlt::zeu::oxalink
