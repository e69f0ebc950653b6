#include "proxy/flows/model_unload_flows.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/master_map.h"
#include "proxy/flows/flow_factory.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/flows/flow_test_devices.h"
#include "proxy/flows/inference_flow.h"
#include "proxy/flows/model_load_test_util.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/tensor_test_util.h"
#include "sysapi/hif.h"
#include "testing/fake_connected_client.h"
#include "testing/fake_map_client.h"

namespace vlt::zeu::proxy::flows {
namespace {

using namespace std::chrono_literals;
using device_manager::ENDPOINT_STATE;
using device_manager::ENDPOINT_STATE_BAD;
using device_manager::ENDPOINT_STATE_NOT_READY;
using device_manager::ENDPOINT_STATE_NOT_RESPONDING;
using device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
using device_manager::ENDPOINT_STATE_WORKING;
using logger::testing::LogFileCapture;
using testing::LoadDevice;

constexpr auto kLong = 60s;  // a wait expected to succeed
using ModelPtr = std::shared_ptr<model::IModel>;
using Ids = std::vector<uint64_t>;

using fakes::MapClient;

// The real factory, except for the sub-flows it is told not to make; counts what it made.
class CountingFactory : public IFlowFactory {
 public:
  void create(std::optional<std::shared_ptr<IFlow>>& flow, int32_t type,
              std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
              std::shared_ptr<transporter::FdAttributesList> outputs,
              std::shared_ptr<client_manager::IConnectedClient> client,
              std::shared_ptr<IFlow> parent_flow, std::shared_ptr<device_manager::IDevice> device,
              std::shared_ptr<model::IModel> model, std::shared_ptr<DeviceList> devices) override {
    if (device && static_cast<int64_t>(device->get_id()) == unmade_device &&
        type != kModelUnloadBarrierFlowType) {
      return;
    }
    std::optional<std::shared_ptr<IFlow>> made;
    get_flow_factory()->create(made, type, std::move(request), std::move(payload),
                               std::move(outputs), std::move(client), std::move(parent_flow),
                               std::move(device), std::move(model), std::move(devices));
    if (made) {
      std::lock_guard lock(mu_);
      ++made_[type];
      flow = std::move(made);
    }
  }
  int made(int32_t type) {
    std::lock_guard lock(mu_);
    return made_[type];
  }

  int64_t unmade_device = -1;

 private:
  std::mutex mu_;
  std::map<int32_t, int> made_;
};

// The tasks of one device on a thread of its own: inference, results and (unless held) model queue.
class DeviceTasks {
 public:
  explicit DeviceTasks(std::shared_ptr<LoadDevice> device, bool model_queue = true)
      : device_(std::move(device)), thread_([this, model_queue] {
          while (!stop_.load()) {
            if (!device_->wait_for_work(model_queue, 20ms)) {
              continue;
            }
            (void)device_->run_infer_task();
            (void)device_->run_results_task();
            if (model_queue) {
              (void)device_->run_model_task();
            }
          }
        }) {}
  ~DeviceTasks() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<LoadDevice> device_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stand-in inference on the inference queue: records, when the results task ends it, whether
// the model was still bound on its device.
class ProbeInference : public BaseFlow, public std::enable_shared_from_this<ProbeInference> {
 public:
  ProbeInference(std::shared_ptr<LoadDevice> device, uint32_t model_id)
      : BaseFlow("ProbeInference_1", nullptr, nullptr, nullptr, nullptr, 1, 0, device),
        device_(std::move(device)),
        model_id_(model_id) {}
  int begin() override { return 0; }
  int wait() override {
    bound_at_end = device_->get_model_device_bind_by_id(model_id_).has_value();
    ended = true;
    return 0;
  }
  int finish() override { return 0; }
  int abort() override { return 0; }
  std::optional<double> get_latency() override { return 0.0; }

  std::atomic<bool> bound_at_end{false};
  std::atomic<bool> ended{false};

 private:
  const std::shared_ptr<LoadDevice> device_;
  const uint32_t model_id_;
};

class ModelUnloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A case that sets up afresh ends the manager it had first.
    if (manager_) {
      manager_->exit();
    }
    // The manager's making resets the log: the capture starts after it.
    capture_.reset();
    devices_.clear();
    free_before_.clear();
    manager_ = testing::manager_with(&devices_, 2);
    capture_.emplace();
  }
  // The flows the manager queues hold it.
  void TearDown() override { manager_->exit(); }

  std::shared_ptr<MapClient> client(uint64_t id) {
    auto made = std::make_shared<MapClient>(id);
    EXPECT_TRUE(manager_->insert_client_model_device_map(made, made->map()));
    return made;
  }

  // The model as a load leaves it on the devices (a section, buffer sets, a CP index, the
  // binding), held by the client there and registered with the device manager.
  void hold(const std::shared_ptr<MapClient>& holder, const ModelPtr& model, const Ids& ids) {
    for (const uint64_t id : ids) {
      LoadDevice& device = *devices_[id];
      if (!free_before_.count(&device)) {
        free_before_[&device] = {device.free_memory(), device.free_cp_count()};
      }
      if (!device.get_model_device_bind_by_id(model->get_model_id())) {
        const auto tensors = device.get_tensor_manager();
        const auto section = tensors->allocate_tensor(8192);
        ASSERT_TRUE(section.has_value());
        ASSERT_TRUE(tensors->allocate_ios_buffer(model));
        const auto cp = device.alloc_cp_idx();
        ASSERT_TRUE(cp.has_value());
        ASSERT_TRUE(device.insert_in_model_device_bind_map(
            model->get_model_id(),
            std::make_shared<model::ModelDeviceBinding>(
                model, nullptr, std::make_shared<device_manager::DeviceTensorList>(1, *section),
                tensors, nullptr, *cp)));
      }
      holder->get_client_model_map()->add_device(model, devices_[id]);
    }
    if (!ids.empty()) {
      (void)manager_->insert_into_model_map(model->get_model_id(), model);
    }
  }

  // Whether what the host booked for the model on the device is free again: binding, memory, CP
  // index and buffer sets.
  bool freed_on(uint64_t id, const ModelPtr& model) {
    LoadDevice& device = *devices_[id];
    const auto before = free_before_[&device];
    return !device.get_model_device_bind_by_id(model->get_model_id()) &&
           device.free_memory() == before.first && device.free_cp_count() == before.second &&
           device.get_tensor_manager()->get_ios_buffers(model) == nullptr;
  }
  // Whether the model left the device whole: freed on the host and the firmware told.
  bool unloaded_from(uint64_t id, const ModelPtr& model) {
    const auto request = devices_[id]->last_request();
    return freed_on(id, model) && request && request->code() == sysapi::kHifVisionUnload;
  }
  bool still_bound(uint64_t id, const ModelPtr& model) {
    return devices_[id]->get_model_device_bind_by_id(model->get_model_id()).has_value();
  }
  bool registered(const ModelPtr& model) {
    const auto found = manager_->get_model_by_id(model->get_model_id());
    return found && *found;
  }

  std::shared_ptr<ModelUnloadFlow> unload_flow(const std::shared_ptr<MapClient>& holder,
                                               const ModelPtr& model, const Ids& ids) {
    auto listed = std::make_shared<DeviceList>();
    for (const uint64_t id : ids) {
      listed->push_back(devices_[id]);
    }
    auto request = std::make_shared<protocol::proxy_req>();
    request->req_type = protocol::PROXY_REQ_MODEL_REMOVE;
    request->req_id = ++request_id_;
    return std::make_shared<ModelUnloadFlow>("ModelUnloadFlow_1", request, nullptr, holder, nullptr,
                                             1, listed, model, manager_, &factory_);
  }

  // The client's task (init, run), then the device manager's task (begin, wait, finish) on a
  // thread; the status of the answer the client received.
  int unload(const std::shared_ptr<MapClient>& holder, const ModelPtr& model, const Ids& ids) {
    auto flow = unload_flow(holder, model, ids);
    const std::size_t answers = holder->sent().size();
    EXPECT_EQ(start_flow(*flow), 0);
    auto stepped = std::async(std::launch::async, [flow] { return step_flow(*flow); });
    EXPECT_EQ(stepped.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(holder->wait_for_sent(answers + 1, 1000ms));
    const auto sent = holder->sent();
    return sent.size() > answers ? sent[answers].header.status : -1;
  }

  std::shared_ptr<ClientDisconnectModelUnloadFlow> disconnect_flow(
      const std::shared_ptr<MapClient>& holder) {
    return std::make_shared<ClientDisconnectModelUnloadFlow>("ClientDisconnectModelUnloadFlow_1",
                                                             nullptr, nullptr, holder, nullptr, 1,
                                                             manager_, &factory_);
  }
  void disconnect(const std::shared_ptr<MapClient>& holder) {
    auto flow = disconnect_flow(holder);
    EXPECT_EQ(start_flow(*flow), 0);
    auto stepped = std::async(std::launch::async, [flow] { return step_flow(*flow); });
    EXPECT_EQ(stepped.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(holder->get_client_model_map()->get_models().empty());
  }

  device_manager::testing::ScopedProxyConfig config_;
  std::optional<LogFileCapture> capture_;
  std::vector<std::shared_ptr<LoadDevice>> devices_;
  std::shared_ptr<device_manager::DeviceManager> manager_;
  CountingFactory factory_;
  std::map<LoadDevice*, std::pair<uint64_t, std::size_t>> free_before_;
  uint64_t request_id_ = 0;
};

TEST_F(ModelUnloadTest, UnloadRequestOutcomes) {
  struct Case {
    const char* name;
    Ids mine;          // devices this client holds the model on
    Ids others;        // devices another client holds it on
    Ids listed;        // devices of the request
    int thermal = -1;  // device that turns thermally inactive after the request was accepted
    int unmade = -1;   // device whose sub-flow is not made
    int status;
    Ids unloaded;     // devices the model left
    bool entry_kept;  // the device manager's model entry
    Ids still_mine;   // devices the client's map holds the model on after the answer
  };
  const Case cases[] = {
      {"this client only, two devices", {0, 1}, {}, {0, 1}, -1, -1, 0, {0, 1}, false, {}},
      {"another client on device 1", {0, 1}, {1}, {0, 1}, -1, -1, 0, {0}, true, {}},
      {"every device held by another client", {0, 1}, {0, 1}, {0, 1}, -1, -1, 0, {}, true, {}},
      {"device 1 thermally inactive", {0, 1}, {}, {0, 1}, 1, -1, 523, {0}, true, {1}},
      {"one device of two listed", {0, 1}, {}, {0}, -1, -1, 0, {0}, true, {1}},
      {"sub-flow of device 1 not made", {0, 1}, {}, {0, 1}, -1, 1, 523, {}, true, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    factory_.unmade_device = c.unmade;
    auto model = tensor_manager::testing::vision_model(0x51, 4096, 4096, 0);
    auto me = client(1);
    auto other = client(2);
    hold(me, model, c.mine);
    hold(other, model, c.others);
    // Each barrier is queued only once every earlier one has passed.
    std::atomic<int> barriers{0};
    std::atomic<bool> overtaken{false};
    for (const auto& device : devices_) {
      device->on_submit = [&](lb::IWorkItem& item) {
        if (item.get_work_type() != kModelUnloadBarrierFlowType) {
          return;
        }
        int passed = 0;
        for (const auto& d : devices_) {
          passed += d->results_reached();
        }
        overtaken = overtaken || passed != barriers.load();
        ++barriers;
      };
    }
    if (c.thermal >= 0) {
      devices_[c.thermal]->on_submit = [&, d = devices_[c.thermal].get()](lb::IWorkItem& item) {
        if (item.get_work_type() == kModelUnloadBarrierFlowType) {
          ++barriers;
          (void)d->set_device_state(ENDPOINT_STATE_THERMAL_INACTIVE);
        }
      };
    }
    int status = -1;
    {
      DeviceTasks tasks0(devices_[0]);
      DeviceTasks tasks1(devices_[1]);
      status = unload(me, model, c.listed);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(overtaken.load());
    for (uint64_t id = 0; id < 2; ++id) {
      SCOPED_TRACE(id);
      const bool expected = std::count(c.unloaded.begin(), c.unloaded.end(), id) > 0;
      const bool held = std::count(c.mine.begin(), c.mine.end(), id) > 0 ||
                        std::count(c.others.begin(), c.others.end(), id) > 0;
      if (expected) {
        EXPECT_TRUE(unloaded_from(id, model));
      } else {
        EXPECT_EQ(still_bound(id, model), held);
        EXPECT_EQ(devices_[id]->last_request(), nullptr);
      }
      EXPECT_EQ(devices_[id]->load_items(), 0);
    }
    EXPECT_EQ(registered(model), c.entry_kept);
    EXPECT_EQ(me->devices_of(model), c.still_mine);
    EXPECT_EQ(other->devices_of(model), c.others);
    manager_->erase_from_master_map(me);
    manager_->erase_from_master_map(other);
  }
}

TEST_F(ModelUnloadTest, DisconnectOutcomes) {
  struct Case {
    const char* name;
    Ids a_mine;    // devices the leaving client holds model A on
    Ids b_mine;    // ... and model B
    Ids a_others;  // devices another client holds A on
    int state_device = -1;
    ENDPOINT_STATE state = ENDPOINT_STATE_WORKING;
    int sub_flows;
    Ids a_unloaded;
    bool a_kept;
    bool b_unloaded;
    Ids a_freed_untold = {};  // devices out of service: A freed on the host, the chip not told
  };
  const Case cases[] = {
      {"A on devices 0 and 1, B on device 0",
       {0, 1},
       {0},
       {},
       -1,
       ENDPOINT_STATE_WORKING,
       3,
       {0, 1},
       false,
       true},
      {"A shared on device 1", {0, 1}, {}, {1}, -1, ENDPOINT_STATE_WORKING, 1, {0}, true, false},
      {"no models", {}, {}, {}, -1, ENDPOINT_STATE_WORKING, 0, {}, false, false},
      {"thermally inactive device unloads",
       {0},
       {},
       {},
       0,
       ENDPOINT_STATE_THERMAL_INACTIVE,
       1,
       {0},
       false,
       false},
      {"bad device: freed on the host only", {0}, {}, {}, 0, ENDPOINT_STATE_BAD, 1, {}, false,
       false, {0}},
      {"device not responding: freed on the host only, B too",
       {0, 1},
       {0},
       {},
       0,
       ENDPOINT_STATE_NOT_RESPONDING,
       3,
       {1},
       false,
       false,
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    CountingFactory counting;
    auto a = tensor_manager::testing::vision_model(0xA, 4096, 4096, 0);
    auto b = tensor_manager::testing::vision_model(0xB, 4096, 4096, 0);
    auto me = client(1);
    auto other = client(2);
    hold(me, a, c.a_mine);
    hold(me, b, c.b_mine);
    hold(other, a, c.a_others);
    if (c.state_device >= 0) {
      (void)devices_[c.state_device]->set_device_state(c.state);
    }
    auto flow = std::make_shared<ClientDisconnectModelUnloadFlow>(
        "ClientDisconnectModelUnloadFlow_1", nullptr, nullptr, me, nullptr, 1, manager_, &counting);
    {
      DeviceTasks tasks0(devices_[0]);
      DeviceTasks tasks1(devices_[1]);
      EXPECT_EQ(start_flow(*flow), 0);
      EXPECT_TRUE(me->get_client_model_map()->get_models().empty());
      auto stepped = std::async(std::launch::async, [flow] { return step_flow(*flow); });
      ASSERT_EQ(stepped.wait_for(kLong), std::future_status::ready);
    }
    EXPECT_EQ(counting.made(kDisconnectUnloadSubFlowType), c.sub_flows);
    EXPECT_TRUE(me->sent().empty());
    for (uint64_t id = 0; id < 2; ++id) {
      SCOPED_TRACE(id);
      const bool expected = std::count(c.a_unloaded.begin(), c.a_unloaded.end(), id) > 0;
      const bool held = std::count(c.a_mine.begin(), c.a_mine.end(), id) > 0;
      if (std::count(c.a_freed_untold.begin(), c.a_freed_untold.end(), id) > 0) {
        EXPECT_TRUE(freed_on(id, a));
        EXPECT_EQ(devices_[id]->last_request(), nullptr);
      } else {
        EXPECT_EQ(expected ? unloaded_from(id, a) : still_bound(id, a), expected || held);
      }
    }
    if (c.b_unloaded) {
      EXPECT_TRUE(unloaded_from(0, b));
    } else if (!c.b_mine.empty()) {
      EXPECT_TRUE(freed_on(0, b));
    }
    // The entry of a model no client holds goes, whatever the devices answered.
    EXPECT_EQ(registered(a), c.a_kept);
    EXPECT_FALSE(registered(b));
    manager_->erase_from_master_map(me);
    manager_->erase_from_master_map(other);
  }
}

// Clients giving up one model together: each client's task has run its unload (or its clean-up
// has run its disconnect) before the device manager's task steps any of them, as when they queue
// behind another flow. Exactly one of them unloads the model from each device, and every unload
// is answered 0.
TEST_F(ModelUnloadTest, ClientsGivingUpOneModelTogetherUnloadItOnce) {
  struct Case {
    const char* name;
    int unloads;
    int disconnects;
  };
  const Case cases[] = {
      {"unloads", 4, 0}, {"unloads and disconnects", 2, 2}, {"disconnects", 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::atomic<int> unbound[2] = {0, 0};
    for (uint64_t id = 0; id < 2; ++id) {
      devices_[id]->on_unbind = [&unbound, id] { ++unbound[id]; };
    }
    auto model = tensor_manager::testing::vision_model(0x54, 4096, 4096, 0);
    std::vector<std::shared_ptr<MapClient>> clients;
    std::vector<std::shared_ptr<IFlow>> flows;
    for (int i = 0; i < c.unloads + c.disconnects; ++i) {
      clients.push_back(client(static_cast<uint64_t>(i + 1)));
      hold(clients.back(), model, {0, 1});
    }
    for (int i = 0; i < c.unloads + c.disconnects; ++i) {
      if (i < c.unloads) {
        flows.push_back(unload_flow(clients[i], model, {0, 1}));
      } else {
        manager_->erase_from_master_map(clients[i]);  // the connection ends first
        flows.push_back(disconnect_flow(clients[i]));
      }
      ASSERT_EQ(start_flow(*flows.back()), 0);
      EXPECT_TRUE(clients[i]->devices_of(model).empty());
    }
    {
      DeviceTasks tasks0(devices_[0]);
      DeviceTasks tasks1(devices_[1]);
      auto stepped = std::async(std::launch::async, [&flows] {
        for (const auto& flow : flows) {
          (void)step_flow(*flow);
        }
      });
      ASSERT_EQ(stepped.wait_for(kLong), std::future_status::ready);
    }
    for (int i = 0; i < c.unloads; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(clients[i]->sent().size(), 1U);
      EXPECT_EQ(clients[i]->sent()[0].header.status, 0);
    }
    for (uint64_t id = 0; id < 2; ++id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(unbound[id].load(), 1);
      EXPECT_TRUE(unloaded_from(id, model));
      devices_[id]->on_unbind = nullptr;
    }
    EXPECT_FALSE(registered(model));
    EXPECT_EQ(capture_->contents().find("binding doesn't exist"), std::string::npos);
    for (const auto& holder : clients) {
      manager_->erase_from_master_map(holder);
    }
  }
}

// Model ids are shared between clients: after the leaving client's model object went, another
// client may hold a new object of the same model under the same id. The leaving client's clean-up
// leaves that binding and the device manager's entry alone.
TEST_F(ModelUnloadTest, DisconnectLeavesAModelHeldByAnotherClientUnderTheSameId) {
  auto mine = tensor_manager::testing::vision_model(0xA, 4096, 4096, 0);
  auto again = tensor_manager::testing::vision_model(0xA, 4096, 4096, 0);
  ASSERT_NE(mine, again);
  auto me = client(1);
  auto other = client(2);
  hold(me, mine, {0, 1});
  hold(other, again, {0});  // device 0 keeps its binding; the other client holds it by id
  (void)manager_->remove_from_model_map(0xA);
  (void)manager_->insert_into_model_map(0xA, again);
  CountingFactory counting;
  auto flow = std::make_shared<ClientDisconnectModelUnloadFlow>(
      "ClientDisconnectModelUnloadFlow_1", nullptr, nullptr, me, nullptr, 1, manager_, &counting);
  {
    DeviceTasks tasks0(devices_[0]);
    DeviceTasks tasks1(devices_[1]);
    EXPECT_EQ(start_flow(*flow), 0);
    auto stepped = std::async(std::launch::async, [flow] { return step_flow(*flow); });
    ASSERT_EQ(stepped.wait_for(kLong), std::future_status::ready);
  }
  EXPECT_EQ(counting.made(kDisconnectUnloadSubFlowType), 1);  // device 1 only
  EXPECT_TRUE(still_bound(0, again));
  EXPECT_TRUE(unloaded_from(1, mine));
  const auto found = manager_->get_model_by_id(0xA);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(*found, again);
  manager_->erase_from_master_map(me);
  manager_->erase_from_master_map(other);
}

// The sub-flow's own check, without its parent's look at who holds the id: a disconnect's
// sub-flow that finds, under its model's id, the binding of another model object (a later load of
// the same model) frees none of it and tells the chip nothing.
TEST_F(ModelUnloadTest, DisconnectSubFlowLeavesTheBindingOfAnotherModelObject) {
  auto mine = tensor_manager::testing::vision_model(0xB, 4096, 4096, 0);
  auto again = tensor_manager::testing::vision_model(0xB, 4096, 4096, 0);
  auto other = client(2);
  hold(other, again, {0});
  auto me = client(1);
  const std::size_t cp_free = devices_[0]->free_cp_count();
  const uint64_t memory_free = devices_[0]->free_memory();
  auto sub = std::make_shared<ClientDisconnectModelUnloadSubFlow>(
      "ClientDisconnectModelUnloadSubFlow_1", nullptr, nullptr, me, nullptr, 1, devices_[0], mine);
  ASSERT_EQ(sub->init(), 0);
  ASSERT_EQ(sub->run(), 0);
  ASSERT_TRUE(devices_[0]->run_model_task());
  EXPECT_EQ(sub->wait(), 0);
  EXPECT_EQ(sub->get_state(), FLOW_SUCCESS);
  const auto binding = devices_[0]->get_model_device_bind_by_id(0xB);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ((*binding)->get_model(), again);
  EXPECT_EQ(devices_[0]->free_cp_count(), cp_free);
  EXPECT_EQ(devices_[0]->free_memory(), memory_free);
  EXPECT_NE(devices_[0]->get_tensor_manager()->get_ios_buffers(again), nullptr);
  EXPECT_EQ(devices_[0]->last_request(), nullptr);
  manager_->erase_from_master_map(me);
  manager_->erase_from_master_map(other);
}

TEST_F(ModelUnloadTest, SubFlowThatNeverEndsInTimeGivesUpAndFreesNothing) {
  concurrent::ScopedWaitScale scale(0.001);  // 50 s become 50 ms
  auto model = tensor_manager::testing::vision_model(0x52, 4096, 4096, 0);
  auto me = client(1);
  hold(me, model, {0});
  {
    DeviceTasks barrier_only(devices_[0], /*model_queue=*/false);
    EXPECT_EQ(unload(me, model, {0}), 523);
  }
  // The device's model task reaches the sub-flow late: the parent gave up, so it frees nothing.
  ASSERT_TRUE(devices_[0]->run_model_task());
  EXPECT_TRUE(still_bound(0, model));
  EXPECT_EQ(devices_[0]->last_request(), nullptr);
  EXPECT_EQ(me->devices_of(model), Ids{0});
  EXPECT_TRUE(registered(model));
}

TEST_F(ModelUnloadTest, InferenceQueuedBeforeTheUnloadEndsFirstAndOneAfterFindsNoDevice) {
  auto model = tensor_manager::testing::vision_model(0x53, 4096, 4096, 0);
  auto me = client(1);
  hold(me, model, {0});
  auto earlier = std::make_shared<ProbeInference>(devices_[0], 0x53);
  ASSERT_EQ(devices_[0]->submit(earlier), 0);
  auto flow = unload_flow(me, model, {0});
  ASSERT_EQ(start_flow(*flow), 0);
  auto stepped = std::async(std::launch::async, [flow] { return step_flow(*flow); });
  // The barrier is queued behind the inference before the device's tasks run at all.
  ASSERT_TRUE(devices_[0]->wait_for_infer_queued(2, kLong));
  // The inference is held until the unload has gone as far as it can: waiting behind its barrier
  // (which takes itself out of the device's load as the wait starts) or, were it not to wait,
  // queued for the model task.
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (devices_[0]->queued() == 0 && devices_[0]->load_items() != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The model task runs before the inference begins: an unload that did not wait for its barrier
  // would free the model under it here.
  (void)devices_[0]->run_model_task();
  {
    DeviceTasks tasks(devices_[0]);
    ASSERT_EQ(stepped.wait_for(kLong), std::future_status::ready);
  }
  EXPECT_TRUE(earlier->ended.load());
  EXPECT_TRUE(earlier->bound_at_end.load());
  EXPECT_TRUE(unloaded_from(0, model));
  ASSERT_TRUE(me->wait_for_sent(1, 1000ms));
  EXPECT_EQ(me->sent()[0].header.status, 0);

  // An inference of the client after the unload's run has no device for the model.
  class Services : public IInferenceServices {
   public:
    explicit Services(ModelPtr model) : model_(std::move(model)) {}
    ModelPtr get_model_by_id(uint32_t) override { return model_; }
    std::shared_ptr<device_manager::IDevice> get_best_endpoint(
        std::shared_ptr<lb::IWorkItem>, std::shared_ptr<const lb::DeviceSet> devices) override {
      return devices && !devices->empty() ? *devices->begin() : nullptr;
    }
    std::optional<double> get_model_latency(int32_t, uint32_t) override { return 1.0; }
    void update_model_latency(uint32_t, int32_t, double) override {}
    bool write_tse_debug_info() override { return false; }
    bool firmware_logging_en() override { return false; }
    bool dump_firmware_log(std::shared_ptr<device_manager::IDevice>,
                           std::shared_ptr<lb::IWorkItem>) override {
      return false;
    }

   private:
    ModelPtr model_;
  } services(model);
  auto request = std::make_shared<protocol::proxy_req>();
  request->req_type = protocol::PROXY_REQ_INFER;
  request->u.model.model_id = 0x53;
  auto later = std::make_shared<InferenceFlow>("InferenceFlow_2", request,
                                               std::make_shared<transporter::PayloadBytes>(4096),
                                               nullptr, me, 2, &services);
  EXPECT_EQ(later->init(), ZQ_ENDPOINT_NOT_FOUND);
}

TEST_F(ModelUnloadTest, QueueDrainEndsTheWaitingUnload) {
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect sub-flow on the model queue" : "unload on its barrier");
    SetUp();
    auto model = tensor_manager::testing::vision_model(0x54, 4096, 4096, 0);
    auto me = client(1);
    hold(me, model, {0});
    std::shared_ptr<IFlow> flow;
    if (disconnect) {
      flow = disconnect_flow(me);
    } else {
      flow = unload_flow(me, model, {0});
    }
    ASSERT_EQ(start_flow(*flow), 0);
    auto stepped = std::async(std::launch::async, [flow] { return step_flow(*flow); });
    // No device task runs: the barrier (or the sub-flow) stays queued until host sleep drains it.
    if (disconnect) {
      ASSERT_TRUE(devices_[0]->wait_for_queued(1, kLong));
    } else {
      ASSERT_TRUE(devices_[0]->wait_for_infer_queued(1, kLong));
    }
    (void)devices_[0]->set_device_state(ENDPOINT_STATE_NOT_READY);
    ASSERT_EQ(devices_[0]->abort_queued_flows(), 0);
    ASSERT_EQ(stepped.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(still_bound(0, model));
    EXPECT_EQ(devices_[0]->load_items(), 0);
    if (disconnect) {
      // Nobody holds the model any more: the entry goes although the device still has it.
      EXPECT_FALSE(registered(model));
    } else {
      ASSERT_TRUE(me->wait_for_sent(1, 1000ms));
      EXPECT_EQ(me->sent()[0].header.status, 523);
      EXPECT_EQ(me->devices_of(model), Ids{0});
      EXPECT_TRUE(registered(model));
    }
    manager_->erase_from_master_map(me);
  }
}

// Host sleep drains the model queue while the device's task is freeing the model: the freeing
// goes on, and the parent hears how it ended, not the drain. Told "aborted", a client's unload
// would answer 523 and keep the client's hold of a model no longer on the device, so that a load
// of it again would find it loaded and its inferences would find no binding.
TEST_F(ModelUnloadTest, ADrainWhileTheDeviceFreesTheModelLeavesItUnloaded) {
  for (const bool client_gone : {false, true}) {
    SCOPED_TRACE(client_gone ? "disconnect" : "unload request");
    SetUp();
    auto model = tensor_manager::testing::vision_model(0x5B, 4096, 4096, 0);
    auto me = client(1);
    hold(me, model, {0});
    std::atomic<ModelUnloadSubFlowBase*> freeing{nullptr};
    devices_[0]->on_submit = [&](lb::IWorkItem& item) {
      if (auto* sub = dynamic_cast<ModelUnloadSubFlowBase*>(&item)) {
        freeing = sub;
      }
    };
    // The drain reaches the sub-flow its device's task is running, as the device's own drain
    // does (its finish is left to the task).
    devices_[0]->on_unbind = [&] {
      if (ModelUnloadSubFlowBase* sub = freeing.exchange(nullptr)) {
        (void)sub->abort();
      }
    };
    {
      DeviceTasks tasks(devices_[0]);
      if (client_gone) {
        disconnect(me);
      } else {
        EXPECT_EQ(unload(me, model, {0}), 0);
      }
    }
    EXPECT_EQ(freeing.load(), nullptr) << "the drain did not come during the freeing";
    EXPECT_TRUE(freed_on(0, model));
    EXPECT_TRUE(me->devices_of(model).empty());
    EXPECT_FALSE(registered(model));
  }
}

TEST_F(ModelUnloadTest, FailedUnloadCanBeRetriedAndTheDisconnectFreesTheRest) {
  auto model = tensor_manager::testing::vision_model(0x55, 4096, 4096, 0);
  auto me = client(1);
  hold(me, model, {0});
  (void)devices_[0]->set_device_state(ENDPOINT_STATE_THERMAL_INACTIVE);
  {
    DeviceTasks tasks(devices_[0]);
    EXPECT_EQ(unload(me, model, {0}), 523);
  }
  EXPECT_EQ(me->devices_of(model), Ids{0});
  EXPECT_TRUE(still_bound(0, model));
  (void)devices_[0]->set_device_state(ENDPOINT_STATE_WORKING);
  {
    DeviceTasks tasks(devices_[0]);
    EXPECT_EQ(unload(me, model, {0}), 0);
  }
  EXPECT_TRUE(unloaded_from(0, model));
  EXPECT_FALSE(registered(model));

  // A failure on the second device stays in the client's map, and its disconnect frees it.
  auto again = tensor_manager::testing::vision_model(0x56, 4096, 4096, 0);
  hold(me, again, {0, 1});
  (void)devices_[1]->set_device_state(ENDPOINT_STATE_THERMAL_INACTIVE);
  {
    DeviceTasks tasks0(devices_[0]);
    DeviceTasks tasks1(devices_[1]);
    EXPECT_EQ(unload(me, again, {0, 1}), 523);
    EXPECT_EQ(me->devices_of(again), Ids{1});
    disconnect(me);
  }
  EXPECT_TRUE(unloaded_from(0, again));
  EXPECT_TRUE(unloaded_from(1, again));
  EXPECT_FALSE(registered(again));
}

TEST_F(ModelUnloadTest, RefusedBarrierFreesNothing) {
  auto model = tensor_manager::testing::vision_model(0x57, 4096, 4096, 0);
  auto me = client(1);
  hold(me, model, {0});
  devices_[0]->refuse_submit = ZQ_INVALID_OPERATION;
  EXPECT_EQ(unload(me, model, {0}), 523);
  EXPECT_TRUE(still_bound(0, model));
  EXPECT_EQ(devices_[0]->load_items(), 0);
  EXPECT_EQ(me->devices_of(model), Ids{0});
}

TEST_F(ModelUnloadTest, DisconnectTakesModelsThatCameBackAfterItsRun) {
  auto model = tensor_manager::testing::vision_model(0x58, 4096, 4096, 0);
  auto me = client(1);
  hold(me, model, {0});
  auto flow = disconnect_flow(me);
  ASSERT_EQ(start_flow(*flow), 0);
  // An unload that ended before the disconnect's turn put its device back.
  auto late = tensor_manager::testing::vision_model(0x59, 4096, 4096, 0);
  hold(me, late, {1});
  {
    DeviceTasks tasks0(devices_[0]);
    DeviceTasks tasks1(devices_[1]);
    auto stepped = std::async(std::launch::async, [flow] { return step_flow(*flow); });
    ASSERT_EQ(stepped.wait_for(kLong), std::future_status::ready);
  }
  EXPECT_TRUE(unloaded_from(0, model));
  EXPECT_TRUE(unloaded_from(1, late));
  EXPECT_FALSE(registered(late));
}

TEST_F(ModelUnloadTest, SubFlowFreeingFailures) {
  enum Fault { kNoBinding, kTensorNotFreed };
  struct Case {
    const char* name;
    Fault fault;
    int status;
  };
  const Case cases[] = {
      {"no binding", kNoBinding, 505},
      {"a section tensor not given back", kTensorNotFreed, 506},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto model = tensor_manager::testing::vision_model(0x5A, 4096, 4096, 0);
    auto me = client(1);
    hold(me, model, {0});
    if (c.fault == kNoBinding) {
      ASSERT_TRUE(devices_[0]->remove_from_model_device_bind_map(0x5A));
    } else {
      // A tensor the manager cannot give back.
      (*devices_[0]->get_model_device_bind_by_id(0x5A))->get_bin_tensors()->push_back(nullptr);
    }
    auto sub = std::make_shared<ModelUnloadSubFlow>("ModelUnloadSubFlow_1", nullptr, nullptr, me,
                                                    nullptr, 1, devices_[0], model, nullptr);
    ASSERT_EQ(sub->init(), 0);
    ASSERT_EQ(sub->run(), 0);  // no barrier made: straight to the model queue
    ASSERT_TRUE(devices_[0]->run_model_task());
    EXPECT_EQ(sub->wait(), c.status);
    EXPECT_EQ(sub->get_state(), FLOW_FAILURE);
    EXPECT_EQ(devices_[0]->last_request(), nullptr);
    if (c.fault == kTensorNotFreed) {
      // The CP index, buffer sets and binding stay for a later try.
      EXPECT_TRUE(still_bound(0, model));
      EXPECT_EQ(devices_[0]->free_cp_count(), free_before_[devices_[0].get()].second - 1);
      EXPECT_NE(devices_[0]->get_tensor_manager()->get_ios_buffers(model), nullptr);
    }
    manager_->erase_from_master_map(me);
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
