// Test helpers of the endpoint and debug-access flows: a device with device information, clocks,
// temperatures, models, a busy flag and memory that its accesses read and write, and a device
// manager of its own holding such devices.
#pragma once

#include <oxa/zq_status.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/tensor_test_util.h"

namespace vlt::zeu::proxy::flows::testing {

class QueryDevice : public device_manager::testing::FakeDevice {
 public:
  explicit QueryDevice(uint64_t id) : FakeDevice(id) {
    info_.info[0] = 0x1000 + static_cast<uint32_t>(id);
    info_.info[5] = 77;
    info_.info[6] = 0xC41F;
    info_.dram_info = 0xA5B6C7D800000400ULL;
    info_.interface_type = kOxaInterfacePcie;
    info_.interface_info[0] = 3;
    info_.sysfs_path = "/sys/oxa/" + std::to_string(id);
  }

  dev_info& get_device_info(dev_info& info) override {
    info = info_;
    return info;
  }
  std::string get_chip_name(uint32_t word) override { return "OXA-" + std::to_string(word); }
  std::string get_chip_revision(uint32_t) override { return "B0"; }
  uint32_t get_sys_clk() override { return 800; }
  int get_device_temp(uint32_t sensor) override { return 0x1400 | static_cast<int>(sensor + 5); }
  device_manager::ENDPOINT_STATE get_device_thermal_state() override { return thermal_; }
  uint32_t get_aux_value() override { return 0xBEEF; }
  bool is_executing() override { return busy_; }
  uint32_t get_model_count() override { return static_cast<uint32_t>(models_.size()); }
  std::shared_ptr<device_manager::ModelBindingList> get_models() override {
    auto list = std::make_shared<device_manager::ModelBindingList>();
    for (const auto& model : models_) {
      list->push_back(std::make_shared<model::ModelDeviceBinding>(model, nullptr, nullptr, nullptr,
                                                                  nullptr, 0));
    }
    return list;
  }
  void add_model(uint32_t id, uint64_t ip, uint64_t op) {
    models_.push_back(tensor_manager::testing::vision_model(id, ip, op, 0));
  }

  // Register and memory accesses on a sparse byte memory; refused with `refusal` when
  // `refuse_access` is set (the access still counts).
  int reg_read(uint64_t address, uint32_t* value, ContextPtr) override {
    return buf_read(address, value, 4, nullptr);
  }
  int reg_write(uint64_t address, uint32_t value, ContextPtr) override {
    return buf_write(address, &value, 4, nullptr);
  }
  int buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr) override {
    std::lock_guard lock(mem_mu_);
    ++accesses_;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < size; ++i) {
      const auto it = memory_.find(address + i);
      out[i] = it == memory_.end() ? 0 : it->second;
    }
    return refuse_access ? refusal : ZQ_SUCCESS;
  }
  int buf_write(uint64_t address, const void* buffer, uint64_t size, ContextPtr) override {
    std::lock_guard lock(mem_mu_);
    ++accesses_;
    if (refuse_access) {
      return refusal;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; i < size; ++i) {
      memory_[address + i] = in[i];
    }
    return ZQ_SUCCESS;
  }
  int accesses() {
    std::lock_guard lock(mem_mu_);
    return accesses_;
  }

  bool busy_ = false;
  bool refuse_access = false;
  int refusal = ZQ_ENDPOINT_NOT_REACHABLE;
  device_manager::ENDPOINT_STATE thermal_ = device_manager::ENDPOINT_STATE_THERMAL_LEVEL_1;

 private:
  dev_info info_;
  std::vector<std::shared_ptr<model::IModel>> models_;
  std::mutex mem_mu_;
  std::map<uint64_t, uint8_t> memory_;
  int accesses_ = 0;
};

// A device manager of the test's own with devices 0 .. count-1, brought up (state 4). The test
// holds a device_manager::testing::ScopedProxyConfig while it makes one.
template <typename Device>
std::shared_ptr<device_manager::DeviceManager> manager_with(
    std::vector<std::shared_ptr<Device>>* devices, int count) {
  auto manager = std::make_shared<device_manager::DeviceManager>("TestDeviceManager");
  {
    // Its task is not started: the flows it takes wait in its queue while the test steps them.
    // It finds no chip of its own (its lines are kept out of the test's log).
    logger::testing::LogFileCapture capture;
    manager->init(conf_mgmnt::proxy::DeviceManager{});
  }
  for (int i = 0; i < count; ++i) {
    auto device = std::make_shared<Device>(static_cast<uint64_t>(i));
    (void)device->set_device_state(device_manager::ENDPOINT_STATE_WORKING);
    (void)manager->enumerate_device(device);
    devices->push_back(device);
  }
  return manager;
}

}  // namespace vlt::zeu::proxy::flows::testing
