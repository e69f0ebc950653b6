// Device bring-up through the whole stack: the lister's Oxa2PcieIO objects, the OxaLink driver in
// the driver host and the simulated chips with their generated firmware and DDR files.
#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/registry.h"
#include "platform/oxa2sim/thermal.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/device_manager/pcie_device_lister.h"
#include "sysapi/sysapi_io.h"
#include "testing/scoped_env.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using concurrent::ScopedWaitScale;
using fakes::ScopedEnv;
using logger::testing::LogFileCapture;
using platform::oxa2sim::Chip;
using platform::oxa2sim::FaultArming;
using testing::ScopedProxyConfig;
using testing::TempFolder;

// Address of one occupancy register of the simulated chip, read with read32 at the end of every
// failure case; the test needs only that it reads zero.
constexpr uint64_t kIpcuHostToMcpOccupancy = 0x1000724C + 4 * 16;

// Reads the whole file as raw bytes. A path that does not open gives an empty string, which is why
// the NNP test asserts non-empty images before comparing them.
std::string read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A fresh driver stack with the chips OXA2SIM_CHIPS names (or `chips`), listed as the device
// manager lists them; the proxy configuration points at the generated firmware, and the system
// API's fixed sleeps are recorded instead of slept.
class SimDevices {
 public:
  // The default of one chip gives each test a single device at index 0. std::nullopt leaves the
  // count to OXA2SIM_CHIPS, and 0 builds a stack with no chips. The driver's debug prints go to a
  // sink that drops them, and the stdout capture covers only the listing, whose text listed()
  // returns.
  explicit SimDevices(std::optional<int> chips = 1) {
    platform::kmdf::set_debug_print_sink([](std::string_view) {});
    platform::devices::restart_driver_stack(chips);
    fakes::StdoutCapture out;
    ios_ = list_oxa2_pcie_devices("SimDevices");
    listed_ = out.text();
    // Both paths are set after listing and before any Device is made, so init() uses the generated
    // firmware folder and DDR register file unless a case overrides them through config() first.
    config_.config().device_manager.dm_firmware_path = fakes::sim_data_dir() + "/fw";
    config_.config().dram.cfg_bin = fakes::sim_data_dir() + "/ddr/ddr_cfg.bin";
  }
  // The I/O objects are released first, then the stack is restarted with no count and the sink
  // reset, so the next SimDevices starts from a stack of its own.
  ~SimDevices() {
    ios_.clear();
    platform::devices::restart_driver_stack();
    platform::kmdf::set_debug_print_sink(nullptr);
  }
  SimDevices(const SimDevices&) = delete;
  SimDevices& operator=(const SimDevices&) = delete;

  conf_mgmnt::proxy::Proxy& config() { return config_.config(); }
  [[nodiscard]] const std::vector<std::shared_ptr<IOxaIO>>& ios() const { return ios_; }
  [[nodiscard]] const std::string& listed() const { return listed_; }
  // Chips come from the process-wide registry under the same index the lister gave its I/O
  // objects; OneIoObjectPerSimulatedChip pairs chip(i) with device(i).
  std::shared_ptr<Chip> chip(int i = 0) { return platform::oxa2sim::Registry::instance().chip(i); }
  // Each call builds a new Device named Device_i over the i-th listed I/O object. at() throws for
  // an index past the listed count rather than reading past the vector.
  std::shared_ptr<Device> device(int i = 0) {
    return std::make_shared<Device>("Device_" + std::to_string(i), i, ios_.at(i), false);
  }
  // The override records the system API's fixed sleeps for the object's whole life; the NNP test
  // counts kNnpImageSettleMs among them.
  sysapi::ScopedSleepOverride& sleeps() { return sleeps_; }

 private:
  ScopedProxyConfig config_;
  sysapi::ScopedSleepOverride sleeps_;
  std::vector<std::shared_ptr<IOxaIO>> ios_;
  std::string listed_;
};

// Takes the chip's mutex for the read and returns a copy, so the settings checked afterwards stay
// fixed after the lock is released.
platform::oxa2sim::ThrottleSettings throttle_of(Chip& chip) {
  MutexLock lock(chip.mutex());
  return chip.blocks().thermal().throttle();
}

TEST(DeviceInitOnSimChip, TrainingOffNoNnpImagesComesUp) {
  LogFileCapture log;
  SimDevices sim;
  ASSERT_EQ(sim.ios().size(), 1u);
  auto device = sim.device();
  ASSERT_EQ(device->init(), 0);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
  // kScratchInitialised is what a completed init() leaves in the scratch register;
  // OneIoObjectPerSimulatedChip runs the same check for each chip.
  EXPECT_EQ(sim.chip()->read32(kScratchRegister), kScratchInitialised);
  const auto throttle = throttle_of(*sim.chip());
  EXPECT_TRUE(throttle.enabled);
  EXPECT_EQ(throttle.delay_us, 1000000u);
  // 663 and 225 are the codes temperature_to_sensor_code gives for 100 °C and 5 °C in the curve
  // test, so the chip received sensor codes converted from temperatures, not raw values.
  EXPECT_EQ(throttle.threshold_code, 663u);
  EXPECT_EQ(throttle.code_of_5c, 225u);
  EXPECT_NE(device->get_tensor_manager(), nullptr);
  // The default firmware folder has no NNP images. Their absence is only logged, since init()
  // returned 0 above.
  EXPECT_NE(log.contents().find("nnp firmware files not found "), std::string::npos);
  // The tasks were made: they run and stop.
  ASSERT_EQ(device->run(), 0);
  EXPECT_EQ(device->exit(), 0);
}

TEST(DeviceInitOnSimChip, FailuresEndBringUp) {
  struct Case {
    const char* name;
    void (*arrange)(SimDevices&, TempFolder&);
    int status;
    ENDPOINT_STATE state;
  };
  // Each case changes one thing before the Device is made, and init() must return that case's
  // status. The two throttle cases fail only that step, so those devices still end WORKING; all
  // other cases stop at NOT_READY.
  const Case cases[] = {
      {"boot status 0",
       [](SimDevices& sim, TempFolder&) { sim.chip()->blocks().set_boot_status(0); },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_NOT_READY},
      {"firmware 0.34.15",
       [](SimDevices& sim, TempFolder&) { sim.chip()->blocks().set_fw_version(0x220F); },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_NOT_READY},
      {"training on, register file without the profile",
       [](SimDevices& sim, TempFolder&) {
         sim.config().dram.training_enable = true;
         sim.config().dram.cfg_bin = fakes::sim_data_dir() + "/ddr/ddr_cfg_no_profile.bin";
       },
       ZQ_ENDPOINT_NOT_AVAILABLE, ENDPOINT_STATE_NOT_READY},
      {"mcp silent", [](SimDevices& sim, TempFolder&) { sim.chip()->faults().arm("mcp.silent"); },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_NOT_READY},
      {"bad mcp image",
       [](SimDevices& sim, TempFolder& folder) {
         std::string image = read_bytes(fakes::mcp_image_path());
         // One payload digit changed: the image's checksum no longer holds.
         const auto last = image.find_last_of("0123456789abcdefABCDEF");
         // The digit always changes: a '1' becomes '2' and any other hex digit becomes '1', so a
         // trailing 'F', for example, turns into '1'.
         image[last] = image[last] == '1' ? '2' : '1';
         // The altered text is written as the file "hex" in a temporary folder, and the firmware
         // path points there, so only this case sees the broken image.
         folder.write("hex", image);
         sim.config().device_manager.dm_firmware_path = folder.path();
       },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_NOT_READY},
      {"mcp held and no image",
       [](SimDevices& sim, TempFolder& folder) {
         // A path under the temporary folder that is never created, so no image is found there.
         sim.config().device_manager.dm_firmware_path = folder.path() / "misspelt";
       },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, ENDPOINT_STATE_NOT_READY},
      {"negative throttle answer",
       [](SimDevices& sim, TempFolder&) {
         // The fault is armed only for kHifMcpThrottle requests, with one argument word. Bring-up
         // reports kThrottleRefused and still leaves the device WORKING.
         FaultArming arming;
         arming.code = sysapi::kHifMcpThrottle;
         arming.args = {0xFAB0E0F0};
         sim.chip()->faults().arm("hif.status", arming);
       },
       kThrottleRefused, ENDPOINT_STATE_WORKING},
      {"throttle request dropped",
       [](SimDevices& sim, TempFolder&) {
         // Armed with no args. The throttle's answer wait then ends at its scaled bound, and
         // init() returns kThrottleNoAnswer.
         FaultArming arming;
         arming.code = sysapi::kHifMcpThrottle;
         sim.chip()->faults().arm("hif.drop", arming);
       },
       kThrottleNoAnswer, ENDPOINT_STATE_WORKING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh log capture, wait scale, SimDevices and folder, so a fault armed in
    // one case never reaches the stack of the next.
    LogFileCapture log;
    // The throttle's answer wait (0x600000 ms) ends within about 0.1 s.
    ScopedWaitScale fast(0.00002);
    SimDevices sim;
    TempFolder folder;
    c.arrange(sim, folder);
    auto device = sim.device();
    EXPECT_EQ(device->init(), c.status);
    EXPECT_EQ(device->get_device_state(), c.state);
    // A boot message the MCP never took is not left for a later MCP.
    EXPECT_EQ(sim.chip()->read32(kIpcuHostToMcpOccupancy), 0u);
  }
}

TEST(DeviceInitOnSimChip, QueueDepthOfEightRowsComesUp) {
  LogFileCapture log;
  TempFolder folder;
  const auto options = folder.write("chips.json", R"({"defaults": {"hif_depth_rows": 8}})");
  // Set before SimDevices is built, so the stack restart in its constructor sees the options file.
  ScopedEnv env("OXA2SIM_CONFIG", options.string());
  SimDevices sim;
  auto device = sim.device();
  ASSERT_EQ(device->init(), 0);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
  // Eight rows is the smallest depth the request path accepts. has_room needs depth * 4 to reach
  // the request's words, and 8 * 4 = 32, the 32 words a PCIe request writes. The throttle code
  // arriving shows the request fit.
  EXPECT_EQ(throttle_of(*sim.chip()).threshold_code, 663u);
}

TEST(DeviceInitOnSimChip, TrainingOnWithTheGeneratedRegisterFile) {
  LogFileCapture log;
  SimDevices sim;
  // Training is switched on after SimDevices pointed cfg_bin at the generated ddr_cfg.bin, so
  // init() trains with that file.
  sim.config().dram.training_enable = true;
  auto device = sim.device();
  ASSERT_EQ(device->init(), 0);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
  uint32_t check = 0;
  // The check word is read back through the listed I/O object rather than the simulated chip, so
  // it also covers the host's read path into DDR after training.
  ASSERT_EQ(sim.ios()[0]->buf_read(kDdrCheckAddress, &check, sizeof(check), nullptr), 0);
  EXPECT_EQ(check, kDdrCheckWord);
}

TEST(DeviceInitOnSimChip, NnpImagesAreCopiedByTheTransferEngine) {
  const std::string folder = fakes::sim_data_dir() + "/fw-nnp";
  const std::string iram = read_bytes(folder + "/nnp.iram.bin");
  const std::string dram = read_bytes(folder + "/nnp.dram.bin");
  // Two empty strings would compare equal to two empty reads from the chip. Non-empty images make
  // the compares below meaningful.
  ASSERT_FALSE(iram.empty());
  ASSERT_FALSE(dram.empty());
  {
    LogFileCapture log;
    SimDevices sim;
    sim.config().device_manager.dm_firmware_path = folder;
    auto device = sim.device();
    ASSERT_EQ(device->init(), 0);
    // landed is sized to the image and filled from the chip at the code address, so the compare
    // covers every byte of the image and no more.
    std::string landed(iram.size(), '\0');
    sim.chip()->read(kNnpIramCode, landed.data(), landed.size());
    EXPECT_EQ(landed, iram);
    landed.assign(dram.size(), '\0');
    sim.chip()->read(kNnpDramCode, landed.data(), landed.size());
    EXPECT_EQ(landed, dram);
    const auto sleeps = sim.sleeps().sleeps();
    // Two images, two settle sleeps. Recorded sleeps are not slept, so this count costs the test
    // no time.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), kNnpImageSettleMs), 2);
    EXPECT_EQ(log.contents().find("dat file readback comparison failed"), std::string::npos);
  }
  {
    // A transfer engine that never reports the copy: the wait ends at its bound, bring-up goes on.
    LogFileCapture log;
    // A scale of 0.01 shortens the copy wait a hundredfold. times(1) lets the fault hit only the
    // first copy.
    ScopedWaitScale fast(0.01);
    SimDevices sim;
    sim.config().device_manager.dm_firmware_path = folder;
    sim.chip()->faults().arm("tse.no_done", FaultArming::times(1));
    auto device = sim.device();
    // init() still returns 0: the missed copy is only logged, with the queue named.
    EXPECT_EQ(device->init(), 0);
    EXPECT_NE(log.contents().find(": nnp image copy not done on tse queue"), std::string::npos);
  }
}

TEST(DeviceInitOnSimChip, ErrorInjectionBootsTheRwcp) {
  LogFileCapture log;
  SimDevices sim;
  sim.config().err_inj_en = true;
  auto device = sim.device();
  ASSERT_EQ(device->init(), 0);
  EXPECT_NE(log.contents().find("RWCP Booted for Error Injection"), std::string::npos);
  const std::string image = read_bytes(fakes::sim_data_dir() + "/fw/rwcp.iram.bin");
  ASSERT_GE(image.size(), 4u);
  uint32_t first = 0;
  // The four bytes are copied byte for byte into a uint32_t, so the word takes the host's byte
  // order. read32 at kRwcpIram must return that same value.
  std::copy_n(image.data(), 4, reinterpret_cast<char*>(&first));
  EXPECT_EQ(sim.chip()->read32(kRwcpIram), first);
  // Bit 16 of the RWCP control register stays set after the boot; BootRwcp checks the same bit on
  // the recording I/O.
  EXPECT_NE(sim.chip()->read32(kRwcpControlRegister) & kRwcpControlBit16, 0u);
}

TEST(DeviceInitOnSimChip, LiveLoggingStartsTheLoggersTasks) {
  LogFileCapture log;
  SimDevices sim;
  sim.config().fw_live_logging.live_logging = true;
  // mcp0 is the only processor listed. The log line shows a logger thread was launched, and exit()
  // returning 0 covers its stop.
  sim.config().fw_live_logging.proc_list = {"mcp0"};
  auto device = sim.device();
  ASSERT_EQ(device->init(), 0);
  EXPECT_NE(log.contents().find("launching thread for fw_logging for proc"), std::string::npos);
  EXPECT_EQ(device->exit(), 0);
}

TEST(ListOxa2PcieDevices, OneIoObjectPerSimulatedChip) {
  LogFileCapture log;
  ScopedEnv env("OXA2SIM_CHIPS", "3");
  // std::nullopt leaves the count to OXA2SIM_CHIPS, set to 3 above.
  SimDevices sim(std::nullopt);
  ASSERT_EQ(sim.ios().size(), 3u);
  EXPECT_NE(sim.listed().find("Found 3 Oxa2 PCIe devices"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each I/O object's name carries the lister's index, the same index chip(i) uses in the
    // registry.
    EXPECT_EQ(sim.ios()[i]->get_name(), "Oxa2PcieIO_" + std::to_string(i));
    auto device = sim.device(i);
    EXPECT_EQ(device->init(), 0);
    EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
    EXPECT_EQ(sim.chip(i)->read32(kScratchRegister), kScratchInitialised);
  }
}

TEST(ListOxa2PcieDevices, NoChipsNoObjects) {
  LogFileCapture log;
  // With zero chips the lister still prints its line, with a count of 0.
  SimDevices sim(0);
  EXPECT_TRUE(sim.ios().empty());
  EXPECT_NE(sim.listed().find("Found 0 Oxa2 PCIe devices"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
