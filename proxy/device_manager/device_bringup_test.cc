// Device bring-up over the recording chip I/O: the sensor code of a temperature, the firmware
// version check, the throttle request, the steps that fail or go on, and the bounded waits.
#include "proxy/device_manager/device_bringup.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "oxadevice/fake_oxa_io.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_test_util.h"
#include "sysapi/sysapi_io.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using concurrent::ScopedWaitScale;
using logger::testing::LogFileCapture;
using oxadevice::testing::FakeOxaIO;
using testing::kReqDepth;
using testing::kReqOccupancy;
using testing::kReqPort;
using testing::kRspOccupancy;
using testing::kRspPort;
using testing::ScopedProxyConfig;
using testing::TempFolder;
using testing::writes_to;
using Op = FakeOxaIO::Op;

// 0x600000 ms of the throttle's answer wait become about 120 ms, its room wait 5 ms.
constexpr double kFastBound = 0.00002;
// The version word ready_chip writes. Every ready_chip init() here reaches WORKING under the
// default configuration, while 0x220F is refused in StopsEarlyAndStaysNotReady.
constexpr uint32_t kVersion0_34_16 = 0x2210;

// Half-open overlap: a call covering [address, address + length) touches [start, end) when each
// begins before the other ends. A 4-byte call at 0x10 touches [0x12, 0x20), since 0x10 < 0x20 and
// 0x12 < 0x14, but not [0x14, 0x20).
bool touches(const std::vector<FakeOxaIO::Call>& calls, uint64_t start, uint64_t end) {
  for (const auto& call : calls) {
    if (call.address < end && start < call.address + call.length) {
      return true;
    }
  }
  return false;
}

// A chip I/O whose chip booted, runs firmware 0.34.16 and an MCP, and answers the throttle
// request with `verdict`.
std::shared_ptr<FakeOxaIO> ready_chip(uint32_t verdict = sysapi::kHifStatusOk) {
  // Boot status 1 passes the tboot check; StopsEarlyAndStaysNotReady shows 0 failing it.
  auto io = FakeOxaIO::make();
  io->set_word(kBootStatusRegister, 1);
  io->set_word(kFirmwareVersionRegister, kVersion0_34_16);
  // A depth of 64 rows leaves room for the 32-word request: has_room needs depth * 4 ≥ 32, and 64
  // * 4 = 256.
  io->set_word(kReqDepth, 64);
  // The flush of queue 6 finds it empty; the throttle's answer is there at its first look.
  io->script_reads(kRspOccupancy, {0, 16});
  // Read in order from the response port: word 0 is the direct command id, and the fifth word
  // carries the verdict that set_mcp_throttle judges.
  io->script_reads(kRspPort, {sysapi::kHifCmdIdDirect, 0, 0, 0, verdict});
  return io;
}

std::shared_ptr<Device> make_device(std::shared_ptr<IOxaIO> io) {
  return std::make_shared<Device>("Device_0", 0, std::move(io), false);
}

TEST(TemperatureToSensorCode, NearestCurvePointAndTheEnds) {
  struct Case {
    float celsius;
    uint32_t code;
  };
  // Exact curve points map to their codes. -62.861 and 155.263 are the ends at 0 and 1023, and
  // anything colder or hotter clamps to them. NaN goes to 0 like a cold reading. 130 gives 850
  // even though the throttle test logs it as out of range.
  const Case cases[] = {
      {5.0f, 225},
      {25.0f, 303},
      {0.0f, 207},
      {-40.0f, 71},
      {100.0f, 663},
      {125.0f, 817},
      {130.0f, 850},
      {59.0f, 450},
      {-62.861f, 0},
      {155.263f, 1023},
      {-70.0f, 0},
      {160.0f, 1023},
      {-1000.0f, 0},
      {1000.0f, 1023},
      {std::numeric_limits<float>::infinity(), 1023},
      {-std::numeric_limits<float>::infinity(), 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.celsius);
    EXPECT_EQ(temperature_to_sensor_code(c.celsius), c.code);
  }
  // Every code is reached from its own curve point, and the codes never fall as it warms.
  uint32_t previous = 0;
  // Steps of 0.25 °C across the curve's span. Each code must be no lower than the previous one and
  // below 1024, so it fits in 10 bits.
  for (float t = -62.0f; t < 155.0f; t += 0.25f) {
    const uint32_t code = temperature_to_sensor_code(t);
    ASSERT_GE(code, previous) << t;
    ASSERT_LT(code, 1024u);
    previous = code;
  }
}

TEST(CheckFirmwareVersion, RegisterAgainstConfiguredEntries) {
  LogFileCapture log;
  ScopedProxyConfig config;
  struct Case {
    const char* name;
    std::vector<int32_t> entries;
    int status;
  };
  // The register holds 0x020105. The case names read an entry as major, minor and patch bytes, and
  // only an exact match passes, so 0x020104 and 0x030105 both fail. An empty list fails, and one
  // matching entry anywhere in the list is enough.
  const Case cases[] = {
      {"equal", {0x020105}, 0},
      {"patch 4", {0x020104}, ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE},
      {"major 3", {0x030105}, ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE},
      {"minor 0", {0x020005}, ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE},
      {"empty list", {}, ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE},
      {"second entry", {0x030105, 0x020105}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = FakeOxaIO::make();
    io->set_word(kFirmwareVersionRegister, 0x020105);
    auto device = make_device(io);
    // The list is set after the device is made, so check_firmware_version reads the configuration
    // at call time, not at construction.
    config.config().device_manager.dm_supported_firmware_versions = c.entries;
    EXPECT_EQ(device->check_firmware_version(), c.status);
  }
  auto io = FakeOxaIO::make();
  io->set_word(kFirmwareVersionRegister, 0x020105);
  // A failed register read fails the check even though the word and the list match, and the
  // failure is logged.
  io->fail_register_reads(true);
  config.config().device_manager.dm_supported_firmware_versions = {0x020105};
  EXPECT_EQ(make_device(io)->check_firmware_version(), ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE);
  EXPECT_NE(log.contents().find(": fetching device flash version failed"), std::string::npos);
}

TEST(DeviceInit, ThrottleRequestCarriesTheConfiguredSettings) {
  struct Case {
    float temperature;
    uint32_t disable;
    uint32_t code;
    uint32_t enable;
    bool range_error;
  };
  // 130 °C is out of range: it is logged but still sent, as code 850. A disable of 1 sends an
  // enable of 0, so the request carries the inverse of the configured flag.
  const Case cases[] = {
      {130.0f, 0, 850, 1, true},
      {100.0f, 1, 663, 0, false},
      {5.0f, 0, 225, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temperature);
    LogFileCapture log;
    ScopedProxyConfig config;
    config.config().mcp_throttling.dm_mcp_throttle_temperature = c.temperature;
    config.config().mcp_throttling.dm_mcp_throttle_disable = c.disable;
    config.config().mcp_throttling.dm_mcp_throttle_delay = 1234;
    auto io = ready_chip();
    auto device = make_device(io);
    ASSERT_EQ(device->init(), 0);
    EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);

    // The request is 32 words; words 2, 3 and 8 to 31 stay zero. Word 5 carries the configured
    // delay of 1234 unchanged, word 6 the code of the configured temperature, and word 7 is 225,
    // the code of 5 °C, in every case.
    std::vector<uint32_t> expected(32, 0);
    expected[0] = 0xABCA0000;
    expected[1] = 0x120;
    expected[4] = c.enable;
    expected[5] = 1234;
    expected[6] = c.code;
    expected[7] = 225;
    // take_calls drains the record, so the compare sees every write init() made to the port. A
    // second request would make the vector longer than 32.
    EXPECT_EQ(writes_to(io->take_calls(), kReqPort), expected);
    EXPECT_EQ(log.contents().find("mcp throttle temperature is not configured correctly") !=
                  std::string::npos,
              c.range_error);
  }
}

TEST(DeviceInit, WorkingDeviceWithTrainingOff) {
  LogFileCapture log;
  ScopedProxyConfig config;
  config.config().dram.training_enable = false;
  auto io = ready_chip();
  auto device = make_device(io);
  ASSERT_EQ(device->init(), 0);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
  // kScratchInitialised marks a finished bring-up. The next check makes sure it cannot be mistaken
  // for the reinit-in-progress value.
  EXPECT_EQ(io->word(kScratchRegister), kScratchInitialised);
  EXPECT_NE(kScratchInitialised, kScratchReinitInProgress);
  EXPECT_NE(device->get_tensor_manager(), nullptr);
  const auto calls = io->take_calls();
  // Neither the DDR controller blocks nor the check word were touched.
  EXPECT_FALSE(touches(calls, 0x10010000, 0x1001C000));
  EXPECT_FALSE(touches(calls, kDdrCheckAddress, kDdrCheckAddress + 4));
  EXPECT_NE(log.contents().find("skipping dram training, not enabled via config"),
            std::string::npos);
  // exit() returns 0 after a full bring-up, stopping the tasks init() made.
  EXPECT_EQ(device->exit(), 0);
}

TEST(DeviceInit, HostInterfaceFailureMarksTheDeviceBad) {
  LogFileCapture log;
  ScopedProxyConfig config;
  auto io = ready_chip();
  // The interface failure ends init() before any request is written. The device ends BAD, unlike
  // the NOT_READY of the early stops, and the request port stays empty.
  io->fail_set_pcie_interface(true);
  auto device = make_device(io);
  EXPECT_EQ(device->init(), ZQ_ENDPOINT_NOT_AVAILABLE);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_BAD);
  EXPECT_TRUE(writes_to(io->take_calls(), kReqPort).empty());
  EXPECT_NE(log.contents().find(": device initialization failed, marking as inactive"),
            std::string::npos);
}

TEST(DeviceInit, StopsEarlyAndStaysNotReady) {
  struct Case {
    const char* name;
    void (*arrange)(FakeOxaIO&);
    int status;
    const char* line;
  };
  // Each case breaks one step of ready_chip's healthy chip, and every one stops before the
  // throttle request. A failed register read ends the boot-status step with ZQ_ENDPOINT_DMA_FAILED
  // rather than a boot failure.
  const Case cases[] = {
      {"boot status clear", [](FakeOxaIO& io) { io.set_word(kBootStatusRegister, 0); },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, "received incorrect tboot status: 0x"},
      {"boot status unreadable", [](FakeOxaIO& io) { io.fail_register_reads(true); },
       ZQ_ENDPOINT_DMA_FAILED, ": fetching device tboot status failed"},
      {"firmware 0.34.15", [](FakeOxaIO& io) { io.set_word(kFirmwareVersionRegister, 0x220F); },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE, "Unsupported firmware version on device: "},
      {"mcp held, no image", [](FakeOxaIO& io) { io.set_word(kMcpControlRegister, kRunStallBit); },
       ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE,
       ": mcp is not running and no firmware could be loaded from folder:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture log;
    ScopedProxyConfig config;
    auto io = ready_chip();
    // arrange runs after ready_chip and before the Device is built, so its word overrides the
    // healthy one.
    c.arrange(*io);
    auto device = make_device(io);
    EXPECT_EQ(device->init(), c.status);
    EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_NOT_READY);
    EXPECT_TRUE(writes_to(io->take_calls(), kReqPort).empty());
    EXPECT_NE(log.contents().find(c.line), std::string::npos);
  }
}

// Without an image bring-up relies on an MCP that runs, and names the folder when it does not.
TEST(BootMcp, WithoutImageChecksThatTheMcpRuns) {
  TempFolder empty;
  const std::string missing = (empty.path() / "absent").string();
  struct Case {
    std::string folder;
    bool running;
    int status;
  };
  // An empty string, an empty folder and a folder that does not exist act the same: none yields an
  // image. The outcome rests only on whether kRunStallBit holds the MCP.
  const Case cases[] = {
      {"", true, 0},
      {empty.path().string(), true, 0},
      {missing, true, 0},
      {"", false, ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE},
      {empty.path().string(), false, ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE},
      {missing, false, ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + (c.running ? " running" : " held"));
    LogFileCapture log;
    ScopedProxyConfig config;
    config.config().device_manager.dm_firmware_path = c.folder;
    auto io = FakeOxaIO::make();
    io->set_word(kMcpControlRegister, c.running ? 0 : kRunStallBit);
    EXPECT_EQ(make_device(io)->boot_mcp(io), c.status);
    if (c.status != 0) {
      // The failure line ends with the configured folder, so the empty-path cases match the line's
      // prefix alone.
      EXPECT_NE(log.contents().find("no firmware could be loaded from folder: " + c.folder),
                std::string::npos);
    }
  }
}

TEST(LoadFwFromFile, HexadecimalWordsOnly) {
  struct Case {
    const char* text;
    bool loads;
    std::vector<uint32_t> words;
  };
  // Words are hex, split by spaces, tabs or newlines, and short words such as "1" and "a" are
  // allowed. An empty file loads no words yet succeeds. A non-hex token, nine digits (36 bits) or
  // a '-' fails, and then words stays empty even where a valid word came first, as in "12 zz".
  const Case cases[] = {
      {"4D435030 00002210\n1 a\tFFFFFFFF\n", true, {0x4D435030, 0x2210, 1, 0xA, 0xFFFFFFFF}},
      {"", true, {}},
      {"12 zz\n", false, {}},
      {"123456789\n", false, {}},
      {"12-34\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogFileCapture log;
    ScopedProxyConfig config;
    TempFolder folder;
    folder.write("hex", c.text);
    config.config().device_manager.dm_firmware_path = folder.path();
    std::vector<uint32_t> words;
    uint64_t address = 0;
    EXPECT_EQ(make_device(FakeOxaIO::make())->load_fw_from_file(&words, &address), c.loads);
    EXPECT_EQ(words, c.words);
    // The address is set only on success; a failed load leaves it at its starting 0.
    EXPECT_EQ(address, c.loads ? kMcpLoadAddress : 0);
  }
}

TEST(DeviceInit, MissingNnpImageIsLoggedAndBringUpGoesOn) {
  LogFileCapture log;
  ScopedProxyConfig config;
  TempFolder folder;
  // Only the DRAM image is written. The missing IRAM image is logged, NNP boot still reports
  // success, and nothing in the NNP window is touched, so one image alone is never loaded.
  folder.write("nnp.dram.bin", std::string(64, 'd'));
  config.config().device_manager.dm_firmware_path = folder.path();
  auto io = ready_chip();
  auto device = make_device(io);
  ASSERT_EQ(device->init(), 0);
  EXPECT_NE(log.contents().find("nnp firmware files not found "), std::string::npos);
  EXPECT_NE(log.contents().find("nnp boot successful"), std::string::npos);
  EXPECT_FALSE(touches(io->take_calls(), kNnpWindow, kNnpWindow + 0x10000));
}

TEST(LoadDatFileAndConfirm, RefusesImagesTheEngineCannotCopy) {
  LogFileCapture log;
  ScopedProxyConfig config;
  auto io = FakeOxaIO::make();
  auto device = make_device(io);
  // 0x10001 bytes is one past 0x10000. This size and an empty image are both refused before any
  // I/O, which the empty take_calls confirms.
  const std::vector<uint8_t> large(0x10001, 1);
  EXPECT_EQ(device->load_dat_file_and_confirm(large, kNnpWindow, true, large.size()),
            ZQ_INVALID_VALUE);
  EXPECT_EQ(device->load_dat_file_and_confirm({}, kNnpWindow, true, 0), ZQ_INVALID_VALUE);
  EXPECT_TRUE(io->take_calls().empty());
}

TEST(BootRwcp, ImagesWordByWordThenRelease) {
  LogFileCapture log;
  ScopedProxyConfig config;
  TempFolder folder;
  config.config().device_manager.dm_firmware_path = folder.path();
  auto io = FakeOxaIO::make();
  auto device = make_device(io);
  // Missing images.
  EXPECT_EQ(device->boot_rwcp(io), ZQ_INVALID_VALUE);
  EXPECT_NE(log.contents().find("Wrong fw path for rwcp is passed"), std::string::npos);

  // Six IRAM bytes, not a whole number of words, show how the tail is packed; the DRAM image is
  // exactly one word.
  folder.write("rwcp.iram.bin", std::string("\x01\x02\x03\x04\x05\x06", 6));
  folder.write("rwcp.dram.bin", std::string("\xAA\xBB\xCC\xDD", 4));
  // Discards the failed attempt's calls, so the checks below see only the successful boot.
  io->take_calls();
  EXPECT_EQ(device->boot_rwcp(io), 0);
  const auto calls = io->take_calls();
  // Bytes are packed little-endian, four per word: 01 02 03 04 becomes 0x04030201. The trailing 05
  // 06 becomes 0x0605, its missing high bytes zero.
  EXPECT_EQ(writes_to(calls, kRwcpIram), std::vector<uint32_t>{0x04030201});
  EXPECT_EQ(writes_to(calls, kRwcpIram + 4), std::vector<uint32_t>{0x0605});
  EXPECT_EQ(writes_to(calls, kRwcpDram), std::vector<uint32_t>{0xDDCCBBAA});
  EXPECT_NE(io->word(kRwcpControlRegister) & kRwcpControlBit16, 0u);
  EXPECT_EQ(io->word(kRwcpControlRegister) & 0x2u, 0u);  // released

  // An image longer than the RWCP memory is not written.
  const auto large = folder.write("large.bin", std::string(0x8004, 'x'));
  // An oversized file and an absent one both return ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE, and neither
  // writes to kRwcpIram.
  EXPECT_EQ(device->write_file_to_device(large, kRwcpIram), ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE);
  EXPECT_EQ(device->write_file_to_device(folder.path() / "absent", kRwcpIram),
            ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE);
  EXPECT_TRUE(writes_to(io->take_calls(), kRwcpIram).empty());
}

TEST(SetMcpThrottle, AnswersAndBoundedWaits) {
  struct Case {
    const char* name;
    void (*arrange)(FakeOxaIO&);
    int status;
    bool written;
    const char* line;
  };
  // The answering cases script a response occupancy of 16, the ready value ready_chip also uses.
  // "no answer" scripts nothing, so the answer wait runs to its scaled bound. An occupancy of 256
  // against a depth of 64 keeps the room wait from finding room, so nothing is written.
  const Case cases[] = {
      {"positive",
       [](FakeOxaIO& io) {
         io.script_reads(kRspOccupancy, {16});
         io.script_reads(kRspPort, {0xABCA0000, 0, 0, 0, sysapi::kHifStatusOk});
       },
       0, true, "received positive response for mcp throttling"},
      {"negative",
       [](FakeOxaIO& io) {
         io.script_reads(kRspOccupancy, {16});
         io.script_reads(kRspPort, {0xABCA0000, 0, 0, 0, 0xFAB0E0F0});
       },
       kThrottleRefused, true, "received negative response for mcp throttling:"},
      {"no answer", [](FakeOxaIO&) {}, kThrottleNoAnswer, true,
       "mcp didn't Respond for throttling"},
      {"request FIFO never drains", [](FakeOxaIO& io) { io.set_word(kReqOccupancy, 256); },
       kThrottleNoAnswer, false, "no room for the mcp throttle request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture log;
    ScopedProxyConfig config;
    ScopedWaitScale fast(kFastBound);
    auto io = FakeOxaIO::make();
    // The PCIe interface is set first, so a request goes out as 32 register writes, which the
    // write count checks.
    ASSERT_EQ(io->set_pcie_interface(), 0);
    io->set_word(kReqDepth, 64);
    c.arrange(*io);
    auto device = make_device(io);
    EXPECT_EQ(device->set_mcp_throttle(io), c.status);
    EXPECT_EQ(writes_to(io->take_calls(), kReqPort).size(), c.written ? 32u : 0u);
    EXPECT_NE(log.contents().find(c.line), std::string::npos);
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
