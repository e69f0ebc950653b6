// The simulated chip under the OxaLink driver: the driver's D0 entry sends its power request on
// host-interface queue 0 and the chip's boot stage answers it before anything else booted; the
// registers the service reads first answer through the driver's control codes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/base/mutex.h"
#include "platform/devices/device_api.h"
#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/sim.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::platform::devices {
namespace {

using oxa2sim::Registry;

class ChipDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kmdf::set_debug_print_sink([this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    restart_driver_stack();
    kmdf::set_debug_print_sink(nullptr);
  }
  int count(std::string_view text) {
    MutexLock lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The interface paths of the driver's class, as the service enumerates them.
  static std::vector<std::string> paths() {
    std::vector<std::string> out;
    const GUID* cls = &oxalink::GUID_DEVINTERFACE_OXALINK;
    HDEVINFO set =
        SetupDiGetClassDevsA(cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    for (DWORD i = 0;; ++i) {
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, cls, i, &data)) {
        break;
      }
      DWORD needed = 0;
      SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
      std::vector<uint8_t> buffer(needed);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) {
        out.emplace_back(detail->DevicePath);
      }
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
  }
  // One 32-bit register read through BAR2, as the service's register access makes it.
  static uint32_t read_register(HANDLE h, uint32_t offset) {
    oxalink::OXA2_IO_CMD cmd{};
    cmd.command = oxalink::kOxaIoCmdRead;
    cmd.section = oxalink::kOxaSectionBar2;
    cmd.access_width = 4;
    cmd.offset = offset;
    uint32_t value = 0;
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, oxalink::IOCTL_OXALINK_READ_MMIO, &cmd, sizeof cmd, &value,
                                sizeof value, &bytes, nullptr));
    return value;
  }

  Mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ChipDriverTest, D0EntryPowerRequestIsAnsweredWhileTheMcpIsHalted) {
  restart_driver_stack(2);
  const auto found = paths();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(count("HifRequest Config(D0) Passed"), 2);
  EXPECT_EQ(count("WARNING"), 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto chip = Registry::instance().chip(i);
    ASSERT_TRUE(chip);
    const oxa2sim::Stats stats = chip->stats();
    EXPECT_EQ(stats.requests_by_code.at(0x211), 1u);
    EXPECT_EQ(stats.errors(), 0u);
    EXPECT_EQ(chip->read32(0x10001104), 0u);      // the driver read the whole answer
    EXPECT_EQ(chip->read32(0x10007020) & 2, 2u);  // the MCP is still held

    HANDLE h = CreateFileA(found[static_cast<size_t>(i)].c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_register(h, 0x6088) & 1, 1u);                    // boot status
    EXPECT_EQ(read_register(h, 0x6090), 0x2210u);                   // firmware version
    EXPECT_EQ(read_register(h, 0x608C), (303u << 16) | (2u << 8));  // temperature, level 2
    EXPECT_EQ(read_register(h, 0x6020) & (1u << 13), 0u);           // D0 released the block reset
    EXPECT_TRUE(CloseHandle(h));
  }
}

}  // namespace
}  // namespace vlt::zeu::platform::devices
