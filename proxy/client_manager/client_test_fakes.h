// Stand-ins for the client tests: a model with a settable id and input count, device services
// over a settable device list and model table, a flow factory that records what it was asked to
// make and hands out recording flows, and a receiver that records every reply. Thread-safe where
// the client's tasks reach them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/concurrent/spare_core.h"
#include "proxy/client_manager/device_services.h"
#include "proxy/client_manager/i_connected_client.h"
#include "testing/fake_connected_client.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/flows/i_flow_factory.h"
#include "proxy/flows/stub_flow.h"
#include "proxy/model/model_base.h"

namespace vlt::zeu::proxy::client_manager::testing {

// The watching policy opens its files at the first watch, on whichever thread watches first:
// opened before main, so that no descriptor number a test checks is taken meanwhile.
inline const bool kWatchFilesOpened = concurrent::runnable_threads() >= 0;

// A model whose id, input count and input size are fixed at construction. Every other property
// returns zero, false, a fixed name or null, and update_latency reports 0.
class FakeModel : public model::ModelBase {
 public:
  FakeModel(uint32_t id, int32_t inputs, uint64_t input_size = 0)
      : ModelBase(logger::get_logger("FakeModel")),
        id_(id),
        inputs_(inputs),
        input_size_(input_size) {}
  std::string get_instance_name() const override { return "FakeModel"; }
  uint32_t get_model_id() const override { return id_; }
  std::pair<uint32_t, bool> get_model_version() const override { return {0, false}; }
  uint64_t get_ip_size() const override { return input_size_; }
  uint64_t get_op_size() const override { return 0; }
  int32_t get_num_ip() const override { return inputs_; }
  int32_t get_num_op() const override { return 1; }
  uint64_t get_scratch_size() const override { return 0; }
  std::string get_model_name() const override { return "fake"; }
  std::shared_ptr<model::ByteBuffer> get_model_stream() const override { return nullptr; }
  std::shared_ptr<model::ModelBins> get_model_bins() const override { return nullptr; }
  int32_t get_cycles() const override { return 0; }
  float get_ips() const override { return 0; }
  int32_t get_last_sg_qid() const override { return 0; }
  int32_t get_last_sg_pktid() const override { return 0; }
  int32_t get_last_sg_cmdid() const override { return 0; }
  uint32_t get_model_flag() const override { return 0; }
  int32_t get_model_type() const override { return model::kModelTypeVision; }
  std::shared_ptr<model::OffsetSizePairs> get_ip_offset_size_pair_vec() const override {
    return nullptr;
  }
  std::shared_ptr<model::OffsetSizePairs> get_op_offset_size_pair_vec() const override {
    return nullptr;
  }
  std::shared_ptr<model::model_context> get_proxy_model_metadata_ptr() const override {
    return nullptr;
  }
  std::pair<double, bool> get_latency(int32_t) override { return {0, false}; }
  int update_latency(int32_t, double) override { return 0; }

 private:
  const uint32_t id_;
  const int32_t inputs_;
  const uint64_t input_size_;
};

// Device services over a list of good devices, a table of models by id and a master map of client
// maps. All three sit under one mutex, so client tasks and the test can use them at the same time.
class FakeDeviceServices : public IDeviceServices {
 public:
  std::optional<DeviceList> get_list_of_good_devices() override {
    std::lock_guard lock(mu_);
    // An empty list is reported as no list at all, not as an empty one.
    if (good_.empty()) {
      return std::nullopt;
    }
    return good_;
  }
  // Bit i of the mask selects the good device whose id is i; ids of 64 or more are never selected.
  // Example: mask 0b101 selects devices 0 and 2 when both are good. No match gives nullopt.
  std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) override {
    std::lock_guard lock(mu_);
    DeviceList out;
    for (const auto& d : good_) {
      if (d->get_id() < 64 && ((mask >> d->get_id()) & 1) != 0) {
        out.push_back(d);
      }
    }
    if (out.empty()) {
      return std::nullopt;
    }
    return out;
  }
  // An absent id gives nullopt; a stored model is returned as it is.
  std::optional<model_map::ModelPtr> get_model_by_id(uint32_t id) override {
    std::lock_guard lock(mu_);
    const auto it = models_.find(id);
    if (it == models_.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  // Entries are keyed by the client's address. A second insert for the same client replaces its
  // map and still returns true.
  bool insert_client_model_device_map(
      const std::shared_ptr<IConnectedClient>& client,
      const std::shared_ptr<model_map::ClientModelDeviceMap>& map) override {
    std::lock_guard lock(mu_);
    master_[client.get()] = map;
    return true;
  }
  // Counts every call, whether or not the client had an entry.
  void erase_from_master_map(const std::shared_ptr<IConnectedClient>& client) override {
    std::lock_guard lock(mu_);
    master_.erase(client.get());
    ++erases_;
  }

  void add_good(std::shared_ptr<device_manager::IDevice> device) {
    std::lock_guard lock(mu_);
    good_.push_back(std::move(device));
  }
  // Keyed by the model's id, so a later model with the same id replaces the earlier one.
  void add_model(const std::shared_ptr<model::IModel>& model) {
    std::lock_guard lock(mu_);
    models_[model->get_model_id()] = model;
  }
  std::size_t master_entries() {
    std::lock_guard lock(mu_);
    return master_.size();
  }
  int erases() {
    std::lock_guard lock(mu_);
    return erases_;
  }

 private:
  std::mutex mu_;
  DeviceList good_;
  std::map<uint32_t, model_map::ModelPtr> models_;
  std::map<const IConnectedClient*, std::shared_ptr<model_map::ClientModelDeviceMap>> master_;
  int erases_ = 0;
};

// A flow that records its steps and answers its request with status 0 from finish.
class RecordingFlow : public flows::testing::StubFlow {
 public:
  // request and client may be null; finish then sends nothing.
  RecordingFlow(int32_t type, std::shared_ptr<protocol::proxy_req> request,
                std::shared_ptr<IConnectedClient> client)
      : type_(type), request_(std::move(request)), client_(std::move(client)) {}
  // A function-local static, so the returned reference outlives the call.
  const std::string& get_instance_name() override {
    static const std::string kName = "RecordingFlow";
    return kName;
  }
  // Each step is recorded under its name and reports success.
  int run() override { return step("run"); }
  int begin() override { return step("begin"); }
  int wait() override { return step("wait"); }
  int finish() override {
    (void)step("finish");
    // A reply is sent only when both request and client were given, and it carries no payload.
    if (request_ && client_) {
      (void)client_->send_response(
          std::make_shared<protocol::proxy_resp>(protocol::make_response(*request_, 0, 0)),
          nullptr);
    }
    return 0;
  }
  int abort() override { return step("abort"); }
  // The hook runs before init is recorded, so a test that waits for the init step sees the hook's
  // effects already done.
  int init() override {
    if (on_init) {
      on_init();
    }
    return step("init");
  }

  // A copy, so the caller reads it without holding the flow's lock.
  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // The steps once there are at least `count` of them (or whatever there is after `timeout`).
  std::vector<std::string> steps(std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wake-ups; on timeout the shorter list is returned as
    // it stands.
    cv_.wait_for(lock, timeout, [&] { return steps_.size() >= count; });
    return steps_;
  }
  const int32_t type_;
  // Runs first in init (set before the flow is started).
  std::function<void()> on_init;

 private:
  // Every step wakes the waiters of steps(count), which recheck the count under the same mutex.
  int step(const char* name) {
    std::lock_guard lock(mu_);
    steps_.emplace_back(name);
    cv_.notify_all();
    return 0;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
  std::shared_ptr<protocol::proxy_req> request_;
  std::shared_ptr<IConnectedClient> client_;
};

// Records each create; makes RecordingFlows for the types in `makes` (all when empty).
class FakeFlowFactory : public flows::IFlowFactory {
 public:
  // One record per create call: its arguments and the flow handed out.
  struct Made {
    int32_t type;
    std::shared_ptr<protocol::proxy_req> request;
    flows::PayloadPtr payload;
    std::shared_ptr<transporter::FdAttributesList> outputs;
    std::shared_ptr<device_manager::IDevice> device;
    std::shared_ptr<model::IModel> model;
    std::shared_ptr<flows::DeviceList> devices;
    std::shared_ptr<RecordingFlow> flow;
  };

  // The unnamed IFlow argument is ignored. init_hooks is read here without the mutex, which relies
  // on it being filled before any create.
  void create(std::optional<std::shared_ptr<flows::IFlow>>& flow, int32_t type,
              std::shared_ptr<protocol::proxy_req> request, flows::PayloadPtr payload,
              std::shared_ptr<transporter::FdAttributesList> outputs,
              std::shared_ptr<IConnectedClient> client, std::shared_ptr<flows::IFlow>,
              std::shared_ptr<device_manager::IDevice> device,
              std::shared_ptr<model::IModel> model,
              std::shared_ptr<flows::DeviceList> devices) override {
    // Every call makes a RecordingFlow, whatever its type. It is built before locking and only
    // then recorded and handed out.
    auto made = std::make_shared<RecordingFlow>(type, request, std::move(client));
    if (const auto hook = init_hooks.find(type); hook != init_hooks.end()) {
      made->on_init = hook->second;
    }
    std::lock_guard lock(mu_);
    made_.push_back(Made{type, std::move(request), std::move(payload), std::move(outputs),
                         std::move(device), std::move(model), std::move(devices), made});
    flow = made;
    cv_.notify_all();
  }

  // True once count flows were made; false when the timeout passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return made_.size() >= count; });
  }
  std::vector<Made> made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  // What the flows of a type run first in init; set before any request arrives.
  std::map<int32_t, std::function<void()>> init_hooks;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Made> made_;
};

// Records every reply handed to send; exit only counts.
class RecordingReceiver : public transporter::ITransReceiver {
 public:
  // The header is stored by value, so later changes by the sender do not reach the record.
  struct Reply {
    protocol::proxy_resp header{};
    std::shared_ptr<transporter::PayloadBytes> payload;
  };
  void send(std::shared_ptr<protocol::proxy_resp> header,
            std::shared_ptr<transporter::PayloadBytes> payload) override {
    std::lock_guard lock(mu_);
    replies_.push_back(Reply{*header, std::move(payload)});
    cv_.notify_all();
  }
  void disconnect() override {}
  std::string get_instance_name() override { return "RecordingReceiver"; }
  void init() override {}
  int32_t run() override { return 0; }
  void exit() override {
    std::lock_guard lock(mu_);
    ++exits_;
  }
  // A fresh non-null hold each time. ConnectedClient::register_shm refuses only on a null hold, so
  // no registration is refused here for the user's limit.
  std::shared_ptr<void> hold_registered_memory() override { return std::make_shared<int>(0); }
  // Every caller gets the same connection_ object, so connection_held shows whether any copy is
  // still alive.
  std::shared_ptr<void> hold_connection() override { return connection_; }

  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return replies_.size() >= count; });
  }
  // Whether anyone but the receiver keeps the connection's hold.
  [[nodiscard]] bool connection_held() const { return connection_.use_count() > 1; }
  // Copies, which the caller can read while send keeps appending.
  std::vector<Reply> replies() {
    std::lock_guard lock(mu_);
    return replies_;
  }
  int exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  int exits_ = 0;
  // Created once per receiver; any use count beyond this member's own is a hold that
  // connection_held reports.
  const std::shared_ptr<int> connection_ = std::make_shared<int>(0);
};

using fakes::HeapShmBuffer;

}  // namespace vlt::zeu::proxy::client_manager::testing
