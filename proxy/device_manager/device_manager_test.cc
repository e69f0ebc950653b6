/*
 * Drives DeviceManager in-process: FakeDeviceLayer is passed as the lister and maker, so each test
 * decides which interfaces are listed, which are null and whose devices fail bring-up, while
 * FakeDevice, RendezvousDevice and LatencyModel record what the manager does to them. The tests
 * cover enumeration by configured id or over every interface, the versions init records, product
 * ids, moves between the good and bad maps, epid bit masks, exit ending devices concurrently, the
 * model and master maps, and the order the flow task steps flows in. Each test captures the log
 * and looks for the lines the manager writes.
 */
#include "proxy/device_manager/device_manager.h"

#include <gtest/gtest.h>

#include <oxa/zq_status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "oxadevice/fake_oxa_io.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/device_manager/device_test_util.h"
#include "proxy/device_manager/fake_device.h"
#include "testing/fake_connected_client.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using logger::testing::LogFileCapture;
using oxadevice::testing::FakeOxaIO;
using testing::FakeDevice;
using testing::StepFlow;
using utils::PackedVersion;

// Upper bound for each wait on a flow's steps, so a flow that never reaches them fails the test
// instead of hanging it.
constexpr auto kExpected = std::chrono::seconds(30);

// Interfaces as a fake driver lists them; the devices made over them fail bring-up with 500 when
// their interface is marked failing.
struct FakeDeviceLayer {
  // Read afresh on every listing, because the lister returns this vector by value at call time.
  // Interfaces added after the manager is built are therefore still seen.
  IoList interfaces;
  // Keyed by the interface object's address, so the mark still holds when the listing is copied.
  std::set<const IOxaIO*> failing;
  std::vector<std::shared_ptr<FakeDevice>> made;

  // The lambda captures this, so the layer must outlive any manager given the lister or maker.
  DeviceManager::IoLister lister() {
    return [this] { return interfaces; };
  }
  DeviceManager::DeviceMaker maker() {
    return [this](const std::string&, uint64_t id, std::shared_ptr<IOxaIO> io, bool) {
      auto device = std::make_shared<FakeDevice>(id, io);
      // A device on a failing interface reports 500 from bring-up. The enumeration cases expect
      // 500 back as the status when that device is the last one tried.
      device->init_status_ = failing.count(io.get()) != 0 ? 500 : 0;
      made.push_back(device);
      return device;
    };
  }
  std::shared_ptr<FakeOxaIO> add_interface() {
    auto io = FakeOxaIO::make();
    interfaces.push_back(io);
    return io;
  }
};

// The ids of `devices`, in order.
std::vector<uint64_t> ids_of(const std::optional<DeviceList>& devices) {
  // An absent list gives an empty vector, so "no list" and "an empty list" compare the same.
  std::vector<uint64_t> ids;
  if (devices) {
    for (const auto& device : *devices) {
      ids.push_back(device->get_id());
    }
  }
  return ids;
}

// With no id, oxa2_devices stays empty and enumeration covers every listed interface.
conf_mgmnt::proxy::DeviceManager config_with_id(std::optional<uint64_t> id) {
  conf_mgmnt::proxy::DeviceManager config;
  if (id) {
    config.oxa2_devices.push_back({*id});
  }
  return config;
}

// Ids go to devices in order of successful bring-up, not by interface index. With three interfaces
// and the second failing, device 0 is on interface 0 and device 1 is on interface 2. The status is
// that of the last interface tried: 0 in that case, 500 when the last one fails, and
// ZQ_ENDPOINT_NOT_AVAILABLE with no interfaces at all.
TEST(DeviceManagerEnumeration, DevicesForTheConfiguredIdOrForEveryInterface) {
  struct Case {
    const char* name;
    int interfaces;
    std::vector<int> failing;   // interfaces whose devices fail bring-up
    std::vector<int> null_at;   // interfaces listed as null
    std::optional<uint64_t> configured;
    int status;                            // of enumerate_oxa2_devices
    std::vector<std::pair<uint64_t, int>> devices;  // id -> interface
    const char* line;
  };
  const Case cases[] = {
      {"configured id 1 of two", 2, {}, {}, 1, 0, {{1, 1}}, "DeviceManager: device created device_id= 1"},
      {"configured id 5 of two", 2, {}, {}, 5, ZQ_ENDPOINT_INVALID_PARAMS, {},
       "DeviceManager: invalid device id passed: {#d} 5"},
      {"configured id on a null interface", 2, {}, {1}, 1, 1, {},
       "DeviceManager: device is not active for given index"},
      {"configured id that fails bring-up", 2, {1}, {}, 1, 500, {},
       "DeviceManager: device init failed "},
      {"all of three, the second failing", 3, {1}, {}, std::nullopt, 0, {{0, 0}, {1, 2}},
       "DeviceManager: device init failed"},
      {"all of three, the last failing", 3, {2}, {}, std::nullopt, 500, {{0, 0}, {1, 1}},
       "DeviceManager: device init failed"},
      {"all, a null interface skipped", 2, {}, {0}, std::nullopt, 0, {{0, 1}},
       "DeviceManager: device is not active for given index"},
      {"all of none", 0, {}, {}, std::nullopt, ZQ_ENDPOINT_NOT_AVAILABLE, {},
       "DeviceManager: required endpoints not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture capture;
    FakeDeviceLayer layer;
    for (int i = 0; i < c.interfaces; ++i) {
      auto io = layer.add_interface();
      if (std::count(c.failing.begin(), c.failing.end(), i) != 0) {
        layer.failing.insert(io.get());
      }
      if (std::count(c.null_at.begin(), c.null_at.end(), i) != 0) {
        // A null entry still counts as listed, so list_oxa2_devices returns true for it, but no
        // device is made on it.
        layer.interfaces.back() = nullptr;
      }
    }
    // Copy kept to compare each device's I/O object with the interface it was made on.
    const IoList listed = layer.interfaces;
    DeviceManager manager("DeviceManager", layer.lister(), layer.maker());
    // Listing succeeds whenever the driver lists any entry, null ones included.
    EXPECT_EQ(manager.list_oxa2_devices({}), c.interfaces != 0);
    std::vector<uint64_t> ids;
    if (c.configured) {
      ids.push_back(*c.configured);
    }
    EXPECT_EQ(manager.enumerate_oxa2_devices(ids), c.status);

    std::vector<uint64_t> expected_ids;
    for (const auto& [id, interface] : c.devices) {
      expected_ids.push_back(id);
      const auto device = manager.get_device_by_id(id);
      ASSERT_TRUE(device && *device);
      EXPECT_EQ((*device)->get_name(), "Device_" + std::to_string(id));
      EXPECT_EQ((*device)->get_oxa_io(), listed[interface]);
    }
    EXPECT_EQ(ids_of(manager.get_list_of_devices()), expected_ids);
    // The configured device is id 1 and interface 0 was passed over, so no device 0 may exist.
    if (c.configured && c.devices.size() == 1) {
      EXPECT_FALSE(manager.get_device_by_id(0));  // the unconfigured interface has no device
    }
    EXPECT_NE(capture.contents().find(c.line), std::string::npos) << capture.contents();
  }
}

// The lister is consulted on each call: the first listing sees no interface and fails, the second
// sees the one added. A soft device for id 0 is refused with 1.
TEST(DeviceManagerEnumeration, ListingWarnsOfUsbAndReportsAnEmptyDriver) {
  LogFileCapture capture;
  FakeDeviceLayer layer;
  DeviceManager manager("DeviceManager", layer.lister(), layer.maker());
  EXPECT_FALSE(manager.list_oxa2_devices({}));
  (void)layer.add_interface();
  EXPECT_TRUE(manager.list_oxa2_devices({}));
  const std::string text = capture.contents();
  EXPECT_NE(text.find("usb support is disabled in this build"), std::string::npos);
  EXPECT_NE(text.find("DeviceManager: no device enumerated"), std::string::npos);
  EXPECT_EQ(manager.enumerate_soft_devices({0}), 1);
}

// The versions come from a device in service: the lowest id in the good devices.
TEST(DeviceManagerEnumeration, FirmwareVersionIsReadThroughADeviceInService) {
  struct Case {
    const char* name;
    int interfaces;
    std::optional<uint64_t> configured;
    bool first_null;
    std::optional<PackedVersion> firmware;
  };
  // Without interfaces there is no good device, so no firmware entry is recorded and the failed
  // fetch is logged.
  const Case cases[] = {
      {"no interface", 0, std::nullopt, false, std::nullopt},
      {"configured id 1 of two", 2, 1, false, PackedVersion{0x10, 0x22, 1, 0}},
      {"the first interface null", 2, std::nullopt, true, PackedVersion{0x10, 0x22, 1, 0}},
      {"all of two", 2, std::nullopt, false, PackedVersion{0x10, 0x22, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture capture;
    FakeDeviceLayer layer;
    // Bytes lowest first: interface 1 answers 0x012210, which reads as PackedVersion{0x10, 0x22,
    // 1, 0}.
    for (int i = 0; i < c.interfaces; ++i) {
      // Interface 0 answers 0.34.16, interface 1 answers 1.34.16; an unopened interface 0.
      layer.add_interface()->set_word(kFirmwareVersionRegister, 0x2210 | (i << 16));
    }
    // With interface 0 null, device 0 is made on interface 1. The lowest-id good device therefore
    // answers patch 1 even though its id is 0.
    if (c.first_null) {
      layer.interfaces[0] = nullptr;
    }
    DeviceManager manager("DeviceManager", layer.lister(), layer.maker());
    manager.init(config_with_id(c.configured));  // completes, with or without devices

    const auto& current = manager.get_current_versions();
    EXPECT_TRUE(current.count("proxy") != 0 && current.count("sysapi") != 0);
    ASSERT_EQ(current.count("firmware") != 0, c.firmware.has_value());
    if (c.firmware) {
      EXPECT_EQ(*current.at("firmware"), *c.firmware);
    } else {
      EXPECT_NE(capture.contents().find("DeviceManager: fetching device flash version failed"),
                std::string::npos);
    }
    EXPECT_EQ(current.count("pci_driver"), 0u);  // the fake interfaces know no driver
  }
}

// Names must match exactly: a different case, a trailing space or an empty name gives -1.
TEST(DeviceManagerVersions, ProductIdsByName) {
  DeviceManager manager("DeviceManager");
  const std::pair<const char*, int> cases[] = {
      {"proxy", 0},      {"pci_driver", 1}, {"firmware", 2}, {"cnn_model", 3}, {"llm_model", 4},
      {"client_lib", 5}, {"sysapi", 6},     {"", -1},        {"Proxy", -1},    {"client_lib ", -1},
  };
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(manager.get_product_id(name), id);
  }
}

// Without devices, init records only proxy and sysapi. A second init leaves those same two entries
// and the same supported table instead of adding to them.
TEST(DeviceManagerVersions, InitRecordsTheOwnComponentsAndLoadsTheSupportedTableOnce) {
  LogFileCapture capture;
  FakeDeviceLayer layer;
  DeviceManager manager("DeviceManager", layer.lister(), layer.maker());
  EXPECT_TRUE(manager.get_supported_versions().empty());
  EXPECT_TRUE(manager.get_current_versions().empty());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    manager.init({});
    const auto& current = manager.get_current_versions();
    ASSERT_EQ(current.size(), 2u);
    ASSERT_TRUE(current.at("proxy") && current.at("sysapi"));
    EXPECT_EQ(*current.at("proxy"), (PackedVersion{1, 1, 0, 1}));
    EXPECT_EQ(*current.at("sysapi"), (PackedVersion{1, 1, 56, 0}));

    // The built-in table, loaded afresh by every init.
    const auto& supported = manager.get_supported_versions();
    std::vector<std::string> products;
    for (const auto& [product, versions] : supported) {
      products.push_back(product);
    }
    EXPECT_EQ(products, (std::vector<std::string>{"client_lib", "cnn_model", "firmware",
                                                  "llm_model", "pci_driver", "proxy"}));
    EXPECT_EQ(supported.at("client_lib"), std::vector<PackedVersion>{(PackedVersion{1, 0, 0, 0})});
  }
  const std::string text = capture.contents();
  EXPECT_NE(text.find("product: proxy    current version: 1.1.0.1"), std::string::npos);
  EXPECT_NE(text.find("product: sysapi    current version: 1.1.56.0"), std::string::npos);
  EXPECT_NE(text.find("number of products with supported product versions: 6"), std::string::npos);
  // Supported versions are logged with spaced dots, unlike the current versions above.
  EXPECT_NE(text.find("   supported version: 1 . 0 . 4 . 0"), std::string::npos);
}

// Three FakeDevices, ids 0, 1 and 2, go straight into the good map through enumerate_device. The
// layer's maker is never called here.
class DeviceManagerDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint64_t id = 0; id < 3; ++id) {
      devices_.push_back(std::make_shared<FakeDevice>(id));
      ASSERT_EQ(manager_.enumerate_device(devices_.back()), 0);
    }
  }

  LogFileCapture capture_;
  // Declared before manager_, so it is built first and destroyed last, because the lister and
  // maker capture it.
  FakeDeviceLayer layer_;
  DeviceManager manager_{"DeviceManager", layer_.lister(), layer_.maker()};
  std::vector<std::shared_ptr<FakeDevice>> devices_;
};

// Bit i selects the device whose id modulo 32 is i. For example, 0x5 sets bits 0 and 2 and gives
// devices 0 and 2; 0x8 sets bit 3, which no device has.
TEST_F(DeviceManagerDevices, EndpointBitMasks) {
  const std::pair<uint64_t, std::vector<uint64_t>> cases[] = {
      {0x0, {}},
      {0x5, {0, 2}},
      {0x7, {0, 1, 2}},
      {0x8, {}},
      {uint64_t{1} << 33, {}},
  };
  for (const auto& [mask, ids] : cases) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(ids_of(manager_.devices_by_epid_bitmask(mask)), ids);
  }
  // A device's bit is its id modulo 32.
  ASSERT_EQ(manager_.enumerate_device(std::make_shared<FakeDevice>(33)), 0);
  EXPECT_EQ(ids_of(manager_.devices_by_epid_bitmask(0x2)), (std::vector<uint64_t>{1, 33}));
  EXPECT_NE(capture_.contents().find("DeviceManager: invalid epid bit mask received"),
            std::string::npos);
}

// Moving a device to bad keeps it findable by id and in the full list, placed after the good ones.
// It drops out of the good list and the bit-mask look-up. A second move, or a null device, returns
// 1. Moving it back restores id order, because the good map is sorted by id.
TEST_F(DeviceManagerDevices, ABadDeviceStaysFindableAndListedAfterTheGoodOnes) {
  const auto device = devices_[1];
  ASSERT_EQ(manager_.update_device_state_as_bad(device), 0);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_BAD);
  const auto found = manager_.get_device_by_id(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, device);
  EXPECT_EQ(ids_of(manager_.get_list_of_good_devices()), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(ids_of(manager_.get_list_of_devices()), (std::vector<uint64_t>{0, 2, 1}));
  EXPECT_EQ(ids_of(manager_.devices_by_epid_bitmask(0x7)), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(manager_.update_device_state_as_bad(device), 1);
  EXPECT_EQ(manager_.update_device_state_as_bad(nullptr), 1);

  ASSERT_EQ(manager_.update_device_state_as_good(device), 0);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_WORKING);
  EXPECT_EQ(ids_of(manager_.get_list_of_devices()), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(manager_.update_device_state_as_good(device), 1);

  const std::string text = capture_.contents();
  EXPECT_NE(text.find("DeviceManager: device doesn't exist in the good device list"),
            std::string::npos);
  EXPECT_NE(text.find("DeviceManager: device doesn't exist in the bad device list"),
            std::string::npos);
  EXPECT_FALSE(manager_.get_device_by_id(7));
}

// exit ends the bad device as well as the good ones, then empties both maps, so a second exit ends
// nothing.
TEST_F(DeviceManagerDevices, ExitEndsEveryDevice) {
  ASSERT_EQ(manager_.update_device_state_as_bad(devices_[2]), 0);
  manager_.exit();
  for (const auto& device : devices_) {
    EXPECT_EQ(device->exits(), 1) << device->get_name();
  }
  // Ended devices are forgotten: neither listed nor ended again.
  EXPECT_FALSE(manager_.get_list_of_devices());
  EXPECT_FALSE(manager_.get_device_by_id(devices_[2]->get_id()));
  manager_.exit();
  EXPECT_EQ(devices_[0]->exits(), 1);
}

// Devices that finish ending only once all of them have begun to: a manager that ended them one
// after another would see the first one give up.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  // Each caller counts itself in and waits up to 20 s for `count` arrivals. It returns false when
  // the wait runs out, which is what the first device would see if exit ended devices one after
  // another.
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= count_; });
  }

 private:
  const int count_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

class RendezvousDevice : public FakeDevice {
 public:
  RendezvousDevice(uint64_t id, std::shared_ptr<Rendezvous> rendezvous)
      : FakeDevice(id), rendezvous_(std::move(rendezvous)) {}
  // The meeting is recorded before delegating, so exits() still counts this call.
  int exit() override {
    met_ = rendezvous_->arrive_and_wait();
    return FakeDevice::exit();
  }
  [[nodiscard]] bool met() const { return met_.load(); }

 private:
  const std::shared_ptr<Rendezvous> rendezvous_;
  std::atomic<bool> met_{false};
};

// All three devices, one of them bad, must be inside exit at the same time for any of them to
// meet. So exit has to end good and bad devices concurrently.
TEST(DeviceManagerExit, EndsTheDevicesSideBySide) {
  LogFileCapture capture;
  FakeDeviceLayer layer;
  DeviceManager manager("DeviceManager", layer.lister(), layer.maker());
  auto rendezvous = std::make_shared<Rendezvous>(3);
  std::vector<std::shared_ptr<RendezvousDevice>> devices;
  for (uint64_t id = 0; id < 3; ++id) {
    devices.push_back(std::make_shared<RendezvousDevice>(id, rendezvous));
    ASSERT_EQ(manager.enumerate_device(devices.back()), 0);
  }
  ASSERT_EQ(manager.update_device_state_as_bad(devices[1]), 0);
  manager.exit();
  for (const auto& device : devices) {
    EXPECT_TRUE(device->met()) << device->get_name();
    EXPECT_EQ(device->exits(), 1) << device->get_name();
  }
}

// A model whose latency can be set and refused.
class LatencyModel : public client_manager::testing::FakeModel {
 public:
  explicit LatencyModel(uint32_t id) : FakeModel(id, 1) {}
  // A state never set reports false, which the manager returns as no latency.
  std::pair<double, bool> get_latency(int32_t state) override {
    std::lock_guard lock(mu_);
    const auto it = latencies_.find(state);
    return it == latencies_.end() ? std::pair{0.0, false} : std::pair{it->second, true};
  }
  int update_latency(int32_t state, double latency) override {
    // Refuses every state but working, returning 1.
    if (state != ENDPOINT_STATE_WORKING) {
      return 1;
    }
    std::lock_guard lock(mu_);
    latencies_[state] = latency;
    return 0;
  }

 private:
  std::mutex mu_;
  std::map<int32_t, double> latencies_;
};

// A second insert under an existing id is refused and the first model stays; a null model is
// refused too. A latency update for an unknown model returns 565. An update for a state the model
// refuses returns 1 and leaves nothing to read.
TEST(DeviceManagerModels, ModelMapAndLatencies) {
  LogFileCapture capture;
  DeviceManager manager("DeviceManager");
  const auto first = std::make_shared<LatencyModel>(7);
  const auto second = std::make_shared<LatencyModel>(7);
  EXPECT_TRUE(manager.insert_into_model_map(7, first));
  EXPECT_FALSE(manager.insert_into_model_map(7, second));
  EXPECT_FALSE(manager.insert_into_model_map(8, nullptr));
  ASSERT_TRUE(manager.get_model_by_id(7));
  EXPECT_EQ(*manager.get_model_by_id(7), first);  // the first insert holds

  EXPECT_FALSE(manager.get_model_latency(ENDPOINT_STATE_WORKING, 7));
  EXPECT_EQ(manager.update_model_latency(7, ENDPOINT_STATE_WORKING, 12.5), 0);
  EXPECT_EQ(manager.get_model_latency(ENDPOINT_STATE_WORKING, 7), 12.5);
  EXPECT_EQ(manager.update_model_latency(7, ENDPOINT_STATE_BAD, 1.0), 1);
  EXPECT_EQ(manager.update_model_latency(9, ENDPOINT_STATE_WORKING, 1.0), 565);
  EXPECT_FALSE(manager.get_model_latency(ENDPOINT_STATE_WORKING, 9));

  EXPECT_TRUE(manager.remove_from_model_map(7));
  EXPECT_FALSE(manager.remove_from_model_map(7));
  EXPECT_FALSE(manager.get_model_by_id(7));

  const std::string text = capture.contents();
  for (const char* line :
       {"DeviceManager: model exist", "DeviceManager: model obj is empty",
        "DeviceManager: no inference has been run yet for this model_id: 7",
        "couldn't update latency map for model_id:  7", "DeviceManager: model doesnt exist",
        "DeviceManager: model_id entry not found with device_manager"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(DeviceManagerModels, ClientMapsEnterTheMasterMap) {
  LogFileCapture capture;
  DeviceManager manager("DeviceManager");
  const auto client = std::make_shared<fakes::FakeConnectedClient>();
  const auto map = std::make_shared<model_map::ClientModelDeviceMap>();
  const auto model = std::make_shared<client_manager::testing::FakeModel>(3, 1);
  map->set(model, std::make_shared<model_map::DeviceSet>());

  // Both the client and its map are required. Each null case logs its own line.
  EXPECT_FALSE(manager.insert_client_model_device_map(client, nullptr));
  EXPECT_FALSE(manager.insert_client_model_device_map(nullptr, map));
  EXPECT_FALSE(manager.insert_client_model_device_map(nullptr, nullptr));
  EXPECT_FALSE(manager.get_master_map()->is_model_loaded(model));
  EXPECT_TRUE(manager.insert_client_model_device_map(client, map));
  EXPECT_TRUE(manager.get_master_map()->is_model_loaded(model));
  manager.erase_from_master_map(client);
  // What a client that left still holds counts until its clean-up takes it.
  EXPECT_TRUE(manager.get_master_map()->is_model_loaded(model));
  // The master map sees the client's map as it is now, so erasing the model from that map is what
  // makes it unloaded.
  map->erase(model);
  EXPECT_FALSE(manager.get_master_map()->is_model_loaded(model));

  const std::string text = capture.contents();
  for (const char* line :
       {"DeviceManager: model device map is empty", "DeviceManager: client is empty",
        "DeviceManager: both client and model device map are empty"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// The task steps each flow: begin, wait only after 0 or 523, finish; one flow at a time.
TEST(DeviceManagerFlows, TheTaskStepsFlowsInOrderAndWaitsOnlyAfter0Or523) {
  concurrent::ScopedWaitScale fast(0.01);  // the idle polls run out
  LogFileCapture capture;
  FakeDeviceLayer layer;
  DeviceManager manager("DeviceManager", layer.lister(), layer.maker());
  // No queue exists before init, so the flow is refused.
  EXPECT_FALSE(manager.submit_flow(std::make_shared<StepFlow>("early", 0)));  // before init
  manager.init({});
  manager.run();
  EXPECT_FALSE(manager.submit_flow(nullptr));

  // Only a begin status of 0 or 523 leads to the wait step. Any other status, such as 401, goes
  // straight to finish.
  const std::pair<int, std::vector<std::string>> cases[] = {
      {0, {"begin", "wait", "finish"}},
      {523, {"begin", "wait", "finish"}},
      {401, {"begin", "finish"}},
      {ZQ_ENDPOINT_NOT_REACHABLE, {"begin", "finish"}},
  };
  for (const auto& [status, steps] : cases) {
    SCOPED_TRACE(status);
    const auto flow = std::make_shared<StepFlow>("flow", 0);
    flow->set_begin_status(status);
    ASSERT_TRUE(manager.submit_flow(flow));
    ASSERT_TRUE(flow->wait_for_steps(steps.size(), kExpected));
    EXPECT_EQ(flow->step_names(), steps);
    // Steps run on the task's own thread, named after the task with a task_ prefix.
    EXPECT_EQ(flow->steps().front().thread, "task_model_flow_processing_task");
  }

  // A second flow begins only after the first one's finish.
  const auto first = std::make_shared<StepFlow>("first", 0);
  const auto second = std::make_shared<StepFlow>("second", 0);
  // first is held inside begin, so second, queued behind it, must not start until first has
  // finished.
  first->hold_begin();
  ASSERT_TRUE(manager.submit_flow(first));
  ASSERT_TRUE(manager.submit_flow(second));
  ASSERT_TRUE(first->wait_for_steps(1, kExpected));
  EXPECT_TRUE(second->step_names().empty());
  first->release_begin();
  ASSERT_TRUE(second->wait_for_steps(3, kExpected));
  EXPECT_EQ(first->step_names().size(), 3u);

  // exit stops the task, which logs the abort.
  manager.exit();
  EXPECT_NE(capture.contents().find("DeviceManager: flow instance doesn't exist"),
            std::string::npos);
  EXPECT_NE(capture.contents().find("DeviceManager: aborting the model_flow_processing_task"),
            std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
