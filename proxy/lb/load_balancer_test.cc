/*
 * Tests the load balancer's choice and its use while a client's device set changes. Devices are
 * ordered by address before being configured, so index i is also the i-th device a DeviceSet
 * visits and each table case states its devices in visiting order. The concurrent test has one
 * thread repeatedly add and remove four devices in a client's model map while two threads choose
 * among that model's devices and query the master map. A device that stays in the set throughout
 * must always be found.
 */
#include "proxy/lb/load_balancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/client_manager/client_model_map.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/device_manager/master_map.h"
#include "testing/fake_connected_client.h"

namespace vlt::zeu::proxy::lb {
namespace {

using device_manager::ENDPOINT_STATE;
using device_manager::ENDPOINT_STATE_BAD;
using device_manager::ENDPOINT_STATE_NOT_READY;
using device_manager::ENDPOINT_STATE_NOT_RESPONDING;
using device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
using device_manager::ENDPOINT_STATE_WORKING;
using logger::testing::LogFileCapture;

// Defaults describe an idle working device: no load, no inferences and a working chip; cases list
// the fields in declaration order.
struct Settings {
  ENDPOINT_STATE state = ENDPOINT_STATE_WORKING;
  std::optional<double> load;
  uint64_t inferences = 0;
  ENDPOINT_STATE thermal = ENDPOINT_STATE_WORKING;
};

// A device with a settable name, pending load, inference count and chip thermal state; set
// before the device is shared.
class BalancedDevice : public device_manager::testing::FakeDevice {
 public:
  // The id-based name is replaced when devices_in_set_order reconfigures the device.
  explicit BalancedDevice(uint64_t id, const Settings& settings = {}) : FakeDevice(id) {
    configure("Device_" + std::to_string(id), settings);
  }
  void configure(std::string name, const Settings& settings) {
    name_ = std::move(name);
    settings_ = settings;
    (void)set_device_state(settings.state);
  }
  std::string get_name() override { return name_; }
  std::optional<double> get_worker_load() override { return settings_.load; }
  uint64_t get_inference_counter() override { return settings_.inferences; }
  ENDPOINT_STATE get_device_thermal_state() override { return settings_.thermal; }

 private:
  std::string name_;
  Settings settings_;
};

// Devices for `settings`, configured by address so that a device set visits them in the order
// given; the i-th is named "Device_<i>".
std::vector<std::shared_ptr<BalancedDevice>> devices_in_set_order(
    const std::vector<Settings>& settings) {
  std::vector<std::shared_ptr<BalancedDevice>> devices;
  for (size_t i = 0; i < settings.size(); ++i) {
    devices.push_back(std::make_shared<BalancedDevice>(i));
  }
  // DeviceSet orders its shared pointers by address, so sorting by raw pointer reproduces the
  // set's visiting order.
  std::sort(devices.begin(), devices.end(),
            [](const auto& l, const auto& r) { return l.get() < r.get(); });
  for (size_t i = 0; i < settings.size(); ++i) {
    // Names follow the sorted position, not the construction id, so "Device_2" in an expected line
    // means the third device visited.
    devices[i]->configure("Device_" + std::to_string(i), settings[i]);
  }
  return devices;
}

TEST(LoadBalancerTest, ChoosesTheIdleOrLeastLoadedWorkingDevice) {
  struct Case {
    const char* name;
    std::vector<Settings> devices;  // in set order
    int chosen;                     // -1: none
    const char* line;
  };
  const ENDPOINT_STATE W = ENDPOINT_STATE_WORKING;
  // Cases with an empty expected line check only the choice, since an empty text is found in any
  // capture. In "50, 45, 41" the reference moves from 50 to 45 to 41, but neither later device has
  // fewer inferences than the first, so the first stays chosen.
  const Case cases[] = {
      {"empty set", {}, -1, "LoadBalancer: returning null. passing empty worker list"},
      {"states 1, 10 and 11 only",
       {{ENDPOINT_STATE_NOT_READY, std::nullopt, 0},
        {ENDPOINT_STATE_BAD, std::nullopt, 0},
        {ENDPOINT_STATE_NOT_RESPONDING, std::nullopt, 0}},
       -1,
       "LoadBalancer: returning null. no suitable device for load= 1.79769e+308"},
      {"an idle device after two busy ones", {{W, 20.0, 0}, {W, 30.0, 0}, {W, std::nullopt, 9}}, 2,
       "LoadBalancer: found device with empty-queue:  Device_2"},
      {"100 and 95: the smaller count", {{W, 100.0, 7}, {W, 95.0, 3}}, 1, ""},
      {"100 and 85: the lesser load", {{W, 100.0, 0}, {W, 85.0, 9}}, 1,
       "LoadBalancer: found a worker with lesser load:  Device_1"},
      {"100 and 90: exactly 10 apart", {{W, 100.0, 7}, {W, 90.0, 3}}, 0, ""},
      {"50, 45, 41: the reference moves, the first stays",
       {{W, 50.0, 1}, {W, 45.0, 5}, {W, 41.0, 9}}, 0, ""},
      {"thermal state 8 is marked and passed over",
       {{W, std::nullopt, 0, ENDPOINT_STATE_THERMAL_INACTIVE}, {W, 60.0, 4}}, 1,
       "LoadBalancer device is bad.. marking it inactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture capture;
    LoadBalancer balancer("LoadBalancer");
    const auto devices = devices_in_set_order(c.devices);
    auto set = std::make_shared<DeviceSet>(devices.begin(), devices.end());
    ASSERT_EQ(set->size(), devices.size());
    size_t at = 0;
    for (const auto& device : *set) {
      ASSERT_EQ(device, devices[at++]);
    }

    // The work item is unused by the balancer, so null is passed.
    const auto chosen = balancer.get_best_endpoint(nullptr, set);
    if (c.chosen < 0) {
      EXPECT_FALSE(chosen);
    } else {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(*chosen, devices[c.chosen]);
    }
    // Only a device whose chip reports thermal inactivity has its state changed; every other
    // device keeps its configured state.
    for (size_t i = 0; i < c.devices.size(); ++i) {
      const bool marked = c.devices[i].thermal == ENDPOINT_STATE_THERMAL_INACTIVE;
      EXPECT_EQ(devices[i]->get_device_state(),
                marked ? ENDPOINT_STATE_THERMAL_INACTIVE : c.devices[i].state);
    }
    // The capture is streamed on failure, so a mismatch shows every line that was logged.
    EXPECT_NE(capture.contents().find(c.line), std::string::npos) << capture.contents();
  }
}

// The load and unload flows add and remove devices of a client's set while inferences choose
// among them and other flows ask the master map: each query works on a copy or under the client
// map's lock.
TEST(LoadBalancerTest, QueriesRunWhileTheClientsDeviceSetChanges) {
  LogFileCapture capture;
  LoadBalancer balancer("LoadBalancer");
  model_map::MasterMap master;
  const auto map = std::make_shared<model_map::ClientModelDeviceMap>();
  model_map::ClientModelMap view;
  view.set_map(map);
  const auto model = std::make_shared<client_manager::testing::FakeModel>(5, 1);
  const auto client = std::make_shared<fakes::FakeConnectedClient>();
  master.insert(client, map);

  // The kept device is working and loaded and stays in the set, so every choice must find at least
  // this device.
  const auto kept = std::make_shared<BalancedDevice>(0, Settings{ENDPOINT_STATE_WORKING, 40.0, 1});
  std::vector<std::shared_ptr<BalancedDevice>> moving;
  // The moving devices have loads 10, 20, 30 and 40 and inference counts 1 to 4.
  for (uint64_t id = 1; id <= 4; ++id) {
    moving.push_back(
        std::make_shared<BalancedDevice>(id, Settings{ENDPOINT_STATE_WORKING, 10.0 * id, id}));
  }
  view.add_device(model, kept);

  std::atomic<bool> done{false};
  // Each of the 300 rounds adds all four moving devices, then removes them.
  std::thread changer([&] {
    for (int round = 0; round < 300; ++round) {
      for (const auto& device : moving) {
        view.add_device(model, device);
      }
      for (const auto& device : moving) {
        (void)view.remove_device(model, device);
      }
    }
    done = true;
  });
  std::atomic<int> failures{0};
  auto query = [&] {
    while (!done) {
      const auto devices = view.get_devices(model);
      // A missing device list or no choice counts as a failure, because the kept device is always
      // present.
      if (!devices || !balancer.get_best_endpoint(nullptr, devices)) {
        ++failures;
      }
      if (!master.is_model_loaded_on_device(model, kept) || !master.is_model_loaded(model)) {
        ++failures;
      }
      (void)master.is_model_loaded_on_device(model, moving[1]);
    }
  };
  std::thread chooser(query);
  // The main thread queries as well, so two threads query against the changer.
  query();
  changer.join();
  chooser.join();
  EXPECT_EQ(failures.load(), 0);
  // Every round ends by removing the moving devices, so none remains loaded after the changer
  // finishes.
  EXPECT_FALSE(master.is_model_loaded_on_device(model, moving[0]));
}

}  // namespace
}  // namespace vlt::zeu::proxy::lb
