// Test helpers of the inference flows: a device whose firmware answers as the test says, services
// that answer one model and record the latencies reported, and a client whose model map and
// shared-memory buffers the test fills.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/concurrent/map.h"
#include "proxy/client_manager/client_model_map.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/flows/inference_flow.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_device_binding.h"
#include "sysapi/hif.h"
#include "testing/fake_connected_client.h"

namespace vlt::zeu::proxy::flows::testing {

// A working device that holds one model (CP index 3) and records what the flows hand it: the
// flows submitted, the loads taken off, the requests pushed. Its firmware answers each wait with
// the command id (plus `id_offset`), `firmware_word` at 16 and 48, `cycles` at 28, `token_count`
// at 36 and the replay counts 2 and 1; the device information gives the clocks 800, `nnp_clk`,
// `sbp_clk` and `ddr_clk`. Thread-safe.
class AnsweringDevice : public device_manager::testing::FakeDevice {
 public:
  explicit AnsweringDevice(uint64_t id) : FakeDevice(id) {
    (void)set_device_state(device_manager::ENDPOINT_STATE_WORKING);
  }

  // Binds `model`, with the tensors holding its sections and its context record when given;
  // null unbinds.
  void bind_model(const std::shared_ptr<model::IModel>& model,
                  std::shared_ptr<model::TensorList> sections = nullptr,
                  std::shared_ptr<model::model_context> context = nullptr) {
    std::lock_guard lock(answer_mu_);
    binding_ = model ? std::make_shared<model::ModelDeviceBinding>(
                           model, nullptr, std::move(sections), nullptr, std::move(context), 3)
                     : nullptr;
  }
  std::optional<std::shared_ptr<model::ModelDeviceBinding>> get_model_device_bind_by_id(
      uint32_t id) override {
    std::lock_guard lock(answer_mu_);
    if (binding_ && binding_->get_model()->get_model_id() == id) {
      return binding_;
    }
    return std::nullopt;
  }
  int submit(std::shared_ptr<lb::IWorkItem> item) override {
    std::function<void(const std::shared_ptr<lb::IWorkItem>&)> take;
    int status = 0;
    {
      std::lock_guard lock(answer_mu_);
      submitted.push_back(item);
      take = on_submit;
      status = submit_status;
    }
    if (take) {
      take(item);
    }
    return status;
  }
  int remove_from_active_load(double latency) override {
    std::lock_guard lock(answer_mu_);
    removed.push_back(latency);
    return 0;
  }
  int push_hif_req(std::shared_ptr<hif_handle::HifHandle> handle) override {
    std::lock_guard lock(answer_mu_);
    pushed.push_back(std::move(handle));
    return push_status;
  }
  int wait_for_hif_resp(std::shared_ptr<hif_handle::HifHandle> handle, uint32_t) override {
    std::lock_guard lock(answer_mu_);
    ++waits;
    if (wait_status == 0) {
      auto rsp = std::make_shared<sysapi::hif_rsp_t>();
      rsp->set_u32(0, handle->get_cmd_id() + id_offset);
      rsp->set_u32(16, firmware_word);
      rsp->set_u32(sysapi::kHifRspCycles, cycles);
      rsp->set_u32(36, token_count);
      rsp->set_u32(sysapi::kHifRspReplayTotal, 2);
      rsp->set_u32(sysapi::kHifRspReplayCurrent, 1);
      rsp->set_u32(48, firmware_word);
      handle->set_rsp(std::move(rsp));
    }
    return wait_status;
  }
  dev_info& get_device_info(dev_info& info) override {
    info.ep_core_clk = 800;
    info.ep_nnp_clk = nnp_clk;
    info.ep_sbp_clk = sbp_clk;
    info.ep_ddr_clk = ddr_clk;
    return info;
  }
  device_manager::ENDPOINT_STATE get_device_thermal_state() override { return thermal; }
  // An ended device lets go of what it recorded: the flows submitted hold it through their
  // client, the requests pushed through their flows.
  int exit() override {
    std::vector<std::shared_ptr<lb::IWorkItem>> items;
    std::vector<std::shared_ptr<hif_handle::HifHandle>> handles;
    std::shared_ptr<model::ModelDeviceBinding> binding;
    {
      std::lock_guard lock(answer_mu_);
      items.swap(submitted);
      handles.swap(pushed);
      binding.swap(binding_);
    }
    return FakeDevice::exit();
  }
  void write_tse_debug_info(const std::string& text) override {
    std::lock_guard lock(answer_mu_);
    tse_texts.push_back(text);
  }

  int submit_status = 0;
  // What the device side does with a submitted item before submit returns (a drain, say).
  std::function<void(const std::shared_ptr<lb::IWorkItem>&)> on_submit;
  int push_status = 0;
  int wait_status = 0;
  int waits = 0;
  uint32_t id_offset = 0;
  uint32_t firmware_word = sysapi::kHifStatusOk;
  uint32_t cycles = 6000;
  uint32_t token_count = 1;
  uint32_t nnp_clk = 700;
  uint32_t sbp_clk = 600;
  uint32_t ddr_clk = 1600;
  device_manager::ENDPOINT_STATE thermal = device_manager::ENDPOINT_STATE_WORKING;
  std::vector<std::shared_ptr<lb::IWorkItem>> submitted;
  std::vector<double> removed;
  std::vector<std::shared_ptr<hif_handle::HifHandle>> pushed;
  std::vector<std::string> tse_texts;

 private:
  std::mutex answer_mu_;
  std::shared_ptr<model::ModelDeviceBinding> binding_;
};

// The test's one model, the first of the model's devices (the balancer's own choice has its own
// tests), the model latency 2.5, the latencies reported, the switches for an unanswered request as
// the test sets them and the firmware log dumps asked for (device id, work id).
class Services : public IInferenceServices {
 public:
  std::shared_ptr<model::IModel> get_model_by_id(uint32_t id) override {
    return model && model->get_model_id() == id ? model : nullptr;
  }
  std::shared_ptr<device_manager::IDevice> get_best_endpoint(
      std::shared_ptr<lb::IWorkItem>, std::shared_ptr<const lb::DeviceSet> devices) override {
    return devices && !devices->empty() ? *devices->begin() : nullptr;
  }
  std::optional<double> get_model_latency(int32_t, uint32_t) override { return 2.5; }
  void update_model_latency(uint32_t, int32_t, double latency) override {
    updates.push_back(latency);
  }
  bool write_tse_debug_info() override { return tse_switch; }
  bool firmware_logging_en() override { return log_switch; }
  bool dump_firmware_log(std::shared_ptr<device_manager::IDevice> device,
                         std::shared_ptr<lb::IWorkItem> item) override {
    dumps.emplace_back(device->get_id(), item->get_work_id());
    return dump_result;
  }

  std::shared_ptr<model::IModel> model;
  std::vector<double> updates;
  bool tse_switch = false;
  bool log_switch = false;
  bool dump_result = true;
  std::vector<std::pair<uint64_t, uint64_t>> dumps;
};

// Host memory as a registered shared-memory buffer, filled with 0xEE.
class HostShm : public fakes::HeapShmBuffer {
 public:
  explicit HostShm(std::size_t size) : HeapShmBuffer(std::vector<uint8_t>(size, 0xEE)) {}
};

class Client : public fakes::FakeConnectedClient {
 public:
  Client() {
    map->set_map(concurrent::make_map<model_map::ModelPtr, std::shared_ptr<model_map::DeviceSet>>(
        "client_model_device_map"));
  }
  std::shared_ptr<model_map::IClientModelMap> get_client_model_map() override { return map; }
  std::shared_ptr<client_manager::ShmBuffer> get_shm_buffer(uint32_t id) override {
    return id < shm.size() ? shm[id] : nullptr;
  }
  // `device` holds `model` for this client.
  void holds(const std::shared_ptr<model::IModel>& model,
             const std::shared_ptr<device_manager::IDevice>& device) {
    map->insert(model, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{device}));
  }

  std::shared_ptr<model_map::ClientModelMap> map = std::make_shared<model_map::ClientModelMap>();
  std::vector<std::shared_ptr<HostShm>> shm;
};

}  // namespace vlt::zeu::proxy::flows::testing
