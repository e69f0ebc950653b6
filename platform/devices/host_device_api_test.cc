/*
 * Exercises the device calls end to end against the simulated OxaLink stack: enumeration and the
 * size protocol for interface details, the driver list and its version, error codes for bad
 * handles and arguments, device removal after a restart, another IDeviceApi standing in,
 * per-thread last error, and concurrent register traffic on two chips. Calls go through the routed
 * functions of device_api.h, which reach HostDeviceApi unless set_device_api installs another
 * implementation. Each test picks its chip count with restart_driver_stack. TearDown clears the
 * variable and restarts again so no chips or handles carry over.
 */
#include "platform/devices/host_device_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/device_api.h"
#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/registry.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::platform::devices {
namespace {

using oxalink::GUID_DEVINTERFACE_OXALINK;

// The host fills a set only when DIGCF_DEVICEINTERFACE is given with a class.
constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// The enumeration the service runs: every interface path of the class, in order.
std::vector<std::string> enumerate_paths() {
  std::vector<std::string> paths;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_OXALINK, nullptr, nullptr, kFlags);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  // Enumerates until ERROR_NO_MORE_ITEMS, the only expected way out of the loop.
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_OXALINK, i, &data)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    DWORD needed = 0;
    // The first call only asks for the size and must fail with ERROR_INSUFFICIENT_BUFFER; the
    // second fills a buffer of exactly that size.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize is the fixed record size, not the buffer size.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
    paths.emplace_back(detail->DevicePath);
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return paths;
}

HANDLE open_path(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

// Discards driver debug output while a test runs; the sink goes back to null when the test object
// is destroyed.
class QuietDriver {
 public:
  QuietDriver() {
    kmdf::set_debug_print_sink([](std::string_view) {});
  }
  ~QuietDriver() { kmdf::set_debug_print_sink(nullptr); }
};

class DevicesTest : public ::testing::Test {
 protected:
  // Clears the chip-count variable before restarting so a value set by one test never reaches the
  // next. This runs before quiet_ is destroyed, so the restart's output is still discarded.
  void TearDown() override {
    unsetenv(oxa2sim::kChipCountVariable);
    restart_driver_stack();
  }
  QuietDriver quiet_;
};

TEST_F(DevicesTest, EnumerationFindsOneInterfacePerSimulatedChip) {
  // Zero chips checks an empty enumeration; 16 checks a larger one.
  for (int chips : {0, 1, 3, 16}) {
    SCOPED_TRACE(chips);
    restart_driver_stack(chips);
    const auto paths = enumerate_paths();
    ASSERT_EQ(paths.size(), static_cast<size_t>(chips));
    std::set<uint64_t> bars;
    for (const auto& path : paths) {
      HANDLE h = open_path(path);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      oxalink::OXALINK_BAR_DETAILS details{};
      DWORD bytes = 0;
      ASSERT_TRUE(DeviceIoControl(h, oxalink::IOCTL_OXALINK_GET_PCI_BAR_DETAILS, nullptr, 0,
                                  &details, sizeof details, &bytes, nullptr));
      EXPECT_EQ(bytes, sizeof details);
      for (const auto& bar : details.bars) {
        bars.insert(bar.bus_address);
      }
      EXPECT_TRUE(CloseHandle(h));
    }
    // Three distinct bus addresses per chip, so no BAR address repeats on one chip or across
    // chips.
    EXPECT_EQ(bars.size(), 3u * static_cast<size_t>(chips));
  }
}

TEST_F(DevicesTest, ChipCountComesFromTheEnvironment) {
  setenv(oxa2sim::kChipCountVariable, "3", 1);
  // Without an argument the restart takes the count from the variable set just above.
  restart_driver_stack();
  EXPECT_EQ(enumerate_paths().size(), 3u);
}

TEST_F(DevicesTest, InterfaceDetailFollowsTheSizeProtocol) {
  restart_driver_stack(2);
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_OXALINK, nullptr, nullptr, kFlags);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_OXALINK, 1, &data));
  EXPECT_EQ(data.Flags, SPINT_ACTIVE);
  DWORD needed = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Eight spare bytes show that the call checks cbSize, not the buffer size.
  std::vector<uint8_t> buffer(needed + 8);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  detail->cbSize = needed;  // the size of the record, not of the buffer
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  // One byte short of the needed size fails even with a valid record.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed - 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, &info));
  EXPECT_EQ(std::string(detail->DevicePath),
            "\\\\?\\oxa2sim#dev_oxa2#1#{528c87da-32d2-4261-b00c-19d34410fbd8}");
  // The second interface belongs to device index 1, which the host reports as DevInst 2.
  EXPECT_EQ(info.DevInst, 2u);
  // Interfaces of one device only.
  SP_DEVICE_INTERFACE_DATA only{};
  only.cbSize = sizeof only;
  // Passing info limits the sequence to that device, which has a single interface.
  EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_OXALINK, 0, &only));
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_OXALINK, 1, &only));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DevicesTest, DriverVersionComesFromTheDriverList) {
  restart_driver_stack(1);
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_OXALINK, nullptr, nullptr, kFlags);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  SP_DRVINFO_DATA_A driver{};
  driver.cbSize = sizeof driver;
  // Enumerating drivers before the list is built finds nothing.
  EXPECT_FALSE(SetupDiEnumDriverInfoA(set, &info, SPDIT_COMPATDRIVER, 0, &driver));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER));
  ASSERT_TRUE(SetupDiEnumDriverInfoA(set, &info, SPDIT_COMPATDRIVER, 0, &driver));
  EXPECT_EQ(driver.DriverVersion, 0x0001000000060005ull);  // 1.0.6.5
  EXPECT_FALSE(SetupDiEnumDriverInfoA(set, &info, SPDIT_COMPATDRIVER, 1, &driver));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // With one chip only device index 0 exists.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DevicesTest, BadHandlesAndArgumentsSetTheirErrors) {
  restart_driver_stack(1);
  const auto paths = enumerate_paths();
  ASSERT_EQ(paths.size(), 1u);
  HANDLE h = open_path(paths[0]);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t buf[64];
  DWORD bytes = 0;
  // A class with no interfaces in this stack, used to build a set that enumerates nothing.
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  HDEVINFO other_set = SetupDiGetClassDevsA(&other, nullptr, nullptr, kFlags);
  struct Case {
    const char* name;
    std::function<BOOL()> call;
    DWORD error;
  };
  // Each case must fail with exactly its own error.
  const Case cases[] = {
      {"unknown path", [&] { return BOOL(open_path(paths[0] + "x") != INVALID_HANDLE_VALUE); },
       ERROR_FILE_NOT_FOUND},
      {"no count",
       [&] {
         return DeviceIoControl(h, oxalink::IOCTL_OXALINK_GET_PA_VA, nullptr, 0, buf, 24, nullptr,
                                nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"null buffer with a size",
       [&] {
         return DeviceIoControl(h, oxalink::IOCTL_OXALINK_GET_PA_VA, nullptr, 0, nullptr, 24,
                                &bytes, nullptr);
       },
       ERROR_NOACCESS},
      {"unknown handle",
       [&] {
         return DeviceIoControl(reinterpret_cast<HANDLE>(0x77), oxalink::IOCTL_OXALINK_GET_PA_VA,
                                nullptr, 0, buf, 24, &bytes, nullptr);
       },
       ERROR_INVALID_HANDLE},
      {"other class has no interfaces",
       [&] {
         SP_DEVICE_INTERFACE_DATA data{};
         data.cbSize = sizeof data;
         return SetupDiEnumDeviceInterfaces(other_set, nullptr, &other, 0, &data);
       },
       ERROR_NO_MORE_ITEMS},
      {"read queue", [&] { return ReadFile(h, buf, sizeof buf, &bytes, nullptr); },
       ERROR_INVALID_FUNCTION},
      {"write queue", [&] { return WriteFile(h, buf, sizeof buf, &bytes, nullptr); },
       ERROR_INVALID_FUNCTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first so a stale error from an earlier case cannot satisfy the check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other_set));
  // A set handle is valid only until destroyed; a second destroy fails.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(other_set));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A handle just used is refused once closed, and another handle to the same device still
  // works.
  ASSERT_TRUE(DeviceIoControl(h, oxalink::IOCTL_OXALINK_GET_PA_VA, nullptr, 0, buf, 24, &bytes,
                              nullptr));
  HANDLE second = open_path(paths[0]);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(
      DeviceIoControl(h, oxalink::IOCTL_OXALINK_GET_PA_VA, nullptr, 0, buf, 24, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(DeviceIoControl(second, oxalink::IOCTL_OXALINK_GET_PA_VA, nullptr, 0, buf, 24,
                              &bytes, nullptr));
  // Closing twice fails the same way.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(second));
}

TEST_F(DevicesTest, HandlesOfARestartedStackSeeTheDeviceRemoved) {
  restart_driver_stack(1);
  HANDLE h = open_path(enumerate_paths().at(0));
  restart_driver_stack(1);
  uint8_t buf[24];
  // Seeded with 7 so the check below shows that the failing call zeroed the count.
  DWORD bytes = 7;
  EXPECT_FALSE(DeviceIoControl(h, oxalink::IOCTL_OXALINK_GET_PA_VA, nullptr, 0, buf, sizeof buf,
                               &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_REMOVED);
  EXPECT_EQ(bytes, 0u);
  // Closing still succeeds because it only drops the handle's entry.
  EXPECT_TRUE(CloseHandle(h));
}

// Counts calls to the two methods the test uses; every other method fails without setting an
// error.
class FakeApi : public IDeviceApi {
 public:
  HDEVINFO SetupDiGetClassDevsA(const GUID*, PCSTR, HWND, DWORD) override {
    ++calls;
    return reinterpret_cast<HDEVINFO>(0x42);
  }
  BOOL SetupDiEnumDeviceInfo(HDEVINFO, DWORD, SP_DEVINFO_DATA*) override { return 0; }
  BOOL SetupDiBuildDriverInfoList(HDEVINFO, SP_DEVINFO_DATA*, DWORD) override { return 0; }
  BOOL SetupDiEnumDriverInfoA(HDEVINFO, SP_DEVINFO_DATA*, DWORD, DWORD,
                              SP_DRVINFO_DATA_A*) override {
    return 0;
  }
  BOOL SetupDiDestroyDriverInfoList(HDEVINFO, SP_DEVINFO_DATA*, DWORD) override { return 0; }
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, SP_DEVINFO_DATA*, const GUID*, DWORD,
                                   SP_DEVICE_INTERFACE_DATA*) override {
    return 0;
  }
  BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO, SP_DEVICE_INTERFACE_DATA*,
                                        SP_DEVICE_INTERFACE_DETAIL_DATA_A*, DWORD, DWORD*,
                                        SP_DEVINFO_DATA*) override {
    return 0;
  }
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) override { return 0; }
  HANDLE CreateFileA(PCSTR, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) override {
    return INVALID_HANDLE_VALUE;
  }
  BOOL CloseHandle(HANDLE) override { return 0; }
  BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, OVERLAPPED*) override {
    ++calls;
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, OVERLAPPED*) override { return 0; }
  BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, OVERLAPPED*) override { return 0; }
  int calls = 0;
};

TEST_F(DevicesTest, AnotherImplementationCanStandInForTheHost) {
  FakeApi fake;
  set_device_api(&fake);
  EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVINTERFACE_OXALINK, nullptr, nullptr, kFlags),
            reinterpret_cast<HDEVINFO>(0x42));
  DWORD bytes = 0;
  // The error comes from the fake, not from a handle lookup in the host.
  EXPECT_FALSE(DeviceIoControl(nullptr, 0, nullptr, 0, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  // Null restores the host, as the last check confirms, before fake goes out of scope.
  set_device_api(nullptr);
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(&device_api(), &HostDeviceApi::instance());
}

TEST_F(DevicesTest, LastErrorBelongsToEachThread) {
  SetLastError(ERROR_GEN_FAILURE);
  DWORD seen = 1;
  // A new thread starts with ERROR_SUCCESS, and its own error does not leak back.
  std::thread other([&] {
    seen = GetLastError();
    SetLastError(ERROR_NOT_FOUND);
  });
  other.join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

// Threads on two chips write and read back registers of their own: every call succeeds and
// each value lands on its own chip.
TEST_F(DevicesTest, ConcurrentCallsOnSeveralDevicesStayApart) {
  restart_driver_stack(2);
  const auto paths = enumerate_paths();
  ASSERT_EQ(paths.size(), 2u);
  // Three threads per chip, each with its own register at 0x100 + 4 * t on BAR0.
  constexpr int kThreadsPerChip = 3;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> failures(2 * kThreadsPerChip, 0);
  for (int chip = 0; chip < 2; ++chip) {
    for (int t = 0; t < kThreadsPerChip; ++t) {
      const int slot = chip * kThreadsPerChip + t;
      threads.emplace_back([&, chip, t, slot] {
        HANDLE h = open_path(paths[chip]);
        oxalink::OXA2_IO_CMD cmd{};
        cmd.section = oxalink::kOxaSectionBar0;
        cmd.access_width = 1;
        cmd.offset = 0x100 + 4 * static_cast<uint32_t>(t);
        for (int i = 0; i < kRounds; ++i) {
          // Chip in bits 24 and up, thread in bits 16 to 23, round below: chip 1, thread 2, round
          // 5 gives 0x01020005, so a value that lands on the wrong chip or register is detected.
          const uint32_t value = (static_cast<uint32_t>(chip) << 24) | (t << 16) | i;
          DWORD bytes = 0;
          cmd.command = oxalink::kOxaIoCmdWrite;
          uint32_t v = value;
          if (!DeviceIoControl(h, oxalink::IOCTL_OXALINK_WRITE_MMIO, &v, 4, &cmd, sizeof cmd,
                               &bytes, nullptr)) {
            ++failures[slot];
          }
          cmd.command = oxalink::kOxaIoCmdRead;
          uint32_t back = 0;
          // Read back at once; a write by any other thread to this register would show up as a
          // mismatch.
          if (!DeviceIoControl(h, oxalink::IOCTL_OXALINK_READ_MMIO, &cmd, sizeof cmd, &back, 4,
                               &bytes, nullptr) ||
              back != value) {
            ++failures[slot];
          }
        }
        CloseHandle(h);
      });
    }
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, std::vector<int>(2 * kThreadsPerChip, 0));
  for (int chip = 0; chip < 2; ++chip) {
    auto c = oxa2sim::Registry::instance().chip(chip);
    for (int t = 0; t < kThreadsPerChip; ++t) {
      // Reads the simulated chip directly, without the driver: each register must hold its
      // thread's last round, 199.
      EXPECT_EQ(c->pci().mmio_read32(0, 0x100 + 4 * t),
                (static_cast<uint32_t>(chip) << 24) | (t << 16) | (kRounds - 1));
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::platform::devices
