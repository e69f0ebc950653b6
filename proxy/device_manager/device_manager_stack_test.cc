// The device manager over simulated chips through the whole driver stack: the real listing,
// bring-up of every device and the versions read through a device in service.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/logging/log_capture.h"
#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/registry.h"
#include "platform/oxa2sim/thermal.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/lb/load_balancer.h"
#include "sysapi/sysapi_io.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using logger::testing::LogFileCapture;

// `chips` fresh simulated chips; the proxy configuration names the generated firmware and DDR
// register file, and the system API's fixed sleeps are recorded instead of slept.
class SimChips {
 public:
  // Silences the kernel-mode debug prints, restarts the simulated driver stack with `chips` fresh
  // chips, and points the proxy configuration at the generated firmware directory and DDR register
  // file.
  explicit SimChips(int chips) {
    platform::kmdf::set_debug_print_sink([](std::string_view) {});
    platform::devices::restart_driver_stack(chips);
    config_.config().device_manager.dm_firmware_path = fakes::sim_data_dir() + "/fw";
    config_.config().dram.cfg_bin = fakes::sim_data_dir() + "/ddr/ddr_cfg.bin";
  }
  // Undoes the constructor in reverse order: the stack is restarted without a chip count while
  // prints are still discarded, and only then is the sink cleared.
  ~SimChips() {
    platform::devices::restart_driver_stack();
    platform::kmdf::set_debug_print_sink(nullptr);
  }
  SimChips(const SimChips&) = delete;
  SimChips& operator=(const SimChips&) = delete;

  // A copy of the device-manager section. With an id it also names that one Oxa2 device, which
  // limits bring-up to that device. Without one, every listed chip is brought up.
  conf_mgmnt::proxy::DeviceManager manager_config(std::optional<uint64_t> id) {
    auto config = config_.config().device_manager;
    if (id) {
      config.oxa2_devices.push_back({*id});
    }
    return config;
  }
  std::shared_ptr<platform::oxa2sim::Chip> chip(int i) {
    return platform::oxa2sim::Registry::instance().chip(i);
  }

 private:
  // Built before the constructor body, which writes the firmware and DDR paths into it. Both
  // overrides last until the SimChips is destroyed.
  testing::ScopedProxyConfig config_;
  sysapi::ScopedSleepOverride sleeps_;
};

// With no configured id, every chip becomes a device, numbered 0, 1, 2 in order. With id 1 of two
// chips, only device 1 exists. The stdout listing line counts every chip either way.
TEST(DeviceManagerOnSimChips, EveryChipOrTheConfiguredOneComesUpWithItsVersions) {
  struct Case {
    const char* name;
    int chips;
    std::optional<uint64_t> configured;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {"three chips", 3, std::nullopt, {0, 1, 2}},
      {"configured id 1 of two", 2, 1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture log;
    SimChips sim(c.chips);
    DeviceManager manager("DeviceManager");
    fakes::StdoutCapture out;
    manager.init(sim.manager_config(c.configured));
    EXPECT_NE(out.text().find("Found " + std::to_string(c.chips) + " Oxa2 PCIe devices"),
              std::string::npos);

    const auto devices = manager.get_list_of_devices();
    ASSERT_TRUE(devices);
    std::vector<uint64_t> ids;
    for (const auto& device : *devices) {
      ids.push_back(device->get_id());
      EXPECT_EQ(device->get_name(), "Device_" + std::to_string(device->get_id()));
      EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
    }
    EXPECT_EQ(ids, c.ids);

    // The firmware's version register, its bytes lowest first, read from a device in service.
    const uint32_t word = sim.chip(static_cast<int>(c.ids.front()))->read32(kFirmwareVersionRegister);
    // A zero word would let an unread, zeroed version pass the comparisons below.
    ASSERT_NE(word, 0u);
    const auto& current = manager.get_current_versions();
    ASSERT_TRUE(current.count("firmware") != 0 && current.at("firmware"));
    const auto& firmware = *current.at("firmware");
    EXPECT_EQ(firmware.major, word & 0xFF);
    EXPECT_EQ(firmware.minor, (word >> 8) & 0xFF);
    EXPECT_EQ(firmware.patch, (word >> 16) & 0xFF);
    EXPECT_EQ(firmware.patch_minor, word >> 24);
    EXPECT_TRUE(current.count("pci_driver") != 0 && current.at("pci_driver"));
    // Ends the devices while the simulated stack still exists. SimChips restarts the stack when
    // this iteration closes.
    manager.exit();
  }
}

// A chip at thermal level 4 reads as thermal state 8 through the driver: the balancer marks its
// device 8 and chooses another.
TEST(DeviceManagerOnSimChips, TheBalancerPassesOverAThermallyInactiveChip) {
  LogFileCapture log;
  SimChips sim(2);
  DeviceManager manager("DeviceManager");
  {
    fakes::StdoutCapture out;
    manager.init(sim.manager_config(std::nullopt));
  }
  const auto hot = manager.get_device_by_id(1);
  const auto cool = manager.get_device_by_id(0);
  ASSERT_TRUE(hot && cool);
  {
    auto chip = sim.chip(1);
    // The chip's thermal block is changed under the chip's mutex, and the mutex is released before
    // the balancer reads the chip.
    MutexLock lock(chip->mutex());
    chip->blocks().thermal().set_level(4);
  }
  lb::LoadBalancer balancer("LoadBalancer");
  // With only the hot device offered, no endpoint is returned. The call itself reads the thermal
  // state and marks the device inactive, as the next line checks.
  EXPECT_FALSE(balancer.get_best_endpoint(nullptr, std::make_shared<lb::DeviceSet>(
                                                       lb::DeviceSet{*hot})));
  EXPECT_EQ((*hot)->get_device_state(), ENDPOINT_STATE_THERMAL_INACTIVE);
  // Given both devices, the balancer passes over the now inactive hot device and returns the cool
  // one.
  const auto chosen =
      balancer.get_best_endpoint(nullptr, std::make_shared<lb::DeviceSet>(lb::DeviceSet{*hot, *cool}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, *cool);
  EXPECT_NE(log.contents().find("LoadBalancer device is bad.. marking it inactive"),
            std::string::npos);
  manager.exit();
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
