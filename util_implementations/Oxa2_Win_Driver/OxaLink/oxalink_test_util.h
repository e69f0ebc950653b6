// Test helpers: a driver stack on simulated chips, opened as the service opens it, and the
// driver's debug-print lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/device_api.h"
#include "platform/devices/driver_stack.h"
#include "platform/devices/win32_error.h"
#include "platform/kmdf/debug_print.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::oxalink::testing {

namespace dev = platform::devices;

// Keeps the driver's print lines while it lives.
class PrintCapture {
 public:
  // The sink lambda captures `this`, and lines may arrive from other threads, so each append is
  // made under mu_.
  PrintCapture() {
    platform::kmdf::set_debug_print_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink keeps the print path from calling the lambda after this object is gone.
  ~PrintCapture() { platform::kmdf::set_debug_print_sink(nullptr); }
  // Returns every line kept so far and empties the list, so later take() or saw() calls see only
  // newer lines.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // True when a line ends with `text` (the tag, version, function and line come before it).
  bool saw(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.ends_with(text); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Device-interface paths of the driver, in order.
inline std::vector<std::string> oxalink_paths() {
  // Walks the interfaces of GUID_DEVINTERFACE_OXALINK from index 0 until enumeration fails, then
  // frees the set.
  std::vector<std::string> paths;
  dev::HDEVINFO set = dev::SetupDiGetClassDevsA(&GUID_DEVINTERFACE_OXALINK, nullptr, nullptr,
                                                dev::DIGCF_PRESENT | dev::DIGCF_DEVICEINTERFACE);
  for (dev::DWORD i = 0;; ++i) {
    dev::SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!dev::SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_OXALINK, i, &data)) {
      break;
    }
    // Uses a fixed 512-byte detail buffer; an interface whose detail call fails is skipped, not
    // reported.
    std::vector<uint8_t> buffer(512);
    auto* detail = reinterpret_cast<dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize is the size of the fixed structure, not of the 512-byte buffer, as SetupAPI expects.
    detail->cbSize = sizeof(dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (dev::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, 512, nullptr, nullptr)) {
      paths.emplace_back(detail->DevicePath);
    }
  }
  dev::SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// `error` is ERROR_SUCCESS when `ok` is true, otherwise GetLastError; `bytes` is the count
// DeviceIoControl returned.
struct IoctlResult {
  bool ok = false;
  dev::DWORD error = 0;
  dev::DWORD bytes = 0;
};

// One opened device.
class Device {
 public:
  // A failed open leaves INVALID_HANDLE_VALUE, which valid() reports and the destructor skips.
  explicit Device(const std::string& path)
      : handle_(dev::CreateFileA(path.c_str(), dev::GENERIC_READ | dev::GENERIC_WRITE,
                                 dev::FILE_SHARE_READ | dev::FILE_SHARE_WRITE, nullptr,
                                 dev::OPEN_EXISTING, 0, nullptr)) {}
  ~Device() {
    if (valid()) {
      dev::CloseHandle(handle_);
    }
  }
  // Not copyable, so the handle is closed exactly once.
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  [[nodiscard]] bool valid() const { return handle_ != dev::INVALID_HANDLE_VALUE; }

  IoctlResult ioctl(uint32_t code, const void* in, size_t in_len, void* out, size_t out_len) {
    IoctlResult r;
    // Clearing the last error first keeps a stale code from an earlier call out of the result.
    dev::SetLastError(dev::ERROR_SUCCESS);
    r.ok =
        dev::DeviceIoControl(handle_, code, const_cast<void*>(in), static_cast<dev::DWORD>(in_len),
                             out, static_cast<dev::DWORD>(out_len), &r.bytes, nullptr) != 0;
    r.error = r.ok ? dev::ERROR_SUCCESS : dev::GetLastError();
    return r;
  }

  // The MMIO write code takes the value as the input buffer and the command as the output buffer.
  // Width 1 gives one 32-bit register write in sections 0 and 1, and byte access in section 2.
  bool write32(uint8_t section, uint32_t offset, uint32_t value) {
    OXA2_IO_CMD cmd = command(kOxaIoCmdWrite, section, 1, offset);
    return ioctl(IOCTL_OXALINK_WRITE_MMIO, &value, 4, &cmd, sizeof cmd).ok;
  }
  // The value is seeded so a value the driver never wrote stands out. A failed call is a test
  // failure, but the seed is still returned.
  uint32_t read32(uint8_t section, uint32_t offset) {
    OXA2_IO_CMD cmd = command(kOxaIoCmdRead, section, 1, offset);
    uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(ioctl(IOCTL_OXALINK_READ_MMIO, &cmd, sizeof cmd, &value, 4).ok);
    return value;
  }
  // Sends the 28-byte entry with no output buffer.
  bool set_atu(uint64_t src, uint64_t dst, uint32_t size_code, uint32_t table, uint32_t index) {
    const OXALINK_ATU_ENTRY entry{src, dst, size_code, table, index};
    return ioctl(IOCTL_OXALINK_SET_ATU, &entry, sizeof entry, nullptr, 0).ok;
  }

  static OXA2_IO_CMD command(uint8_t op, uint8_t section, uint8_t width, uint32_t offset) {
    OXA2_IO_CMD cmd{};
    cmd.command = op;
    cmd.section = section;
    cmd.access_width = width;
    cmd.offset = offset;
    return cmd;
  }

 private:
  dev::HANDLE handle_;
};

// A fresh stack of `chips` simulated chips for each test; device 0 opened.
class OxaLinkFixture : public ::testing::Test {
 protected:
  void SetUp() override { restart(1); }
  // Closes the device before restarting the stack so no handle outlives it.
  void TearDown() override {
    device_.reset();
    dev::restart_driver_stack();
  }
  // If no interface path is found, device_ stays null, so tests must check it before use.
  void restart(int chips) {
    device_.reset();
    dev::restart_driver_stack(chips);
    paths_ = oxalink_paths();
    if (!paths_.empty()) {
      device_ = std::make_unique<Device>(paths_[0]);
    }
  }

  // Declared first, so it is destroyed last; the sink stays installed while device_ closes.
  PrintCapture prints_;
  std::vector<std::string> paths_;
  std::unique_ptr<Device> device_;
};

}  // namespace vlt::zeu::oxalink::testing
