// Host sleep through the whole stack: the service's host-sleep handling on the in-process service
// over simulated chips, with chips losing power while the host sleeps. The chips come back with
// their models and inferences give what they gave before; a chip that kept its state is only
// read; a chip reset again during its reinitialisation is marked failed; a suspend in the middle
// of the reinitialisations stops the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger_facade.h"
#include "platform/oxa2sim/blocks.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/host_sleep_handler.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"
#include "proxy/tensor_manager/tensor_test_util.h"
#include "sysapi/hif.h"
#include "testing/host_sleep.h"
#include "testing/scoped_env.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/host_sleep_util.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using namespace std::chrono_literals;
using proxy::device_manager::ENDPOINT_STATE;
using proxy::device_manager::ENDPOINT_STATE_NOT_READY;
using proxy::device_manager::ENDPOINT_STATE_REINIT_FAILED;
using proxy::device_manager::ENDPOINT_STATE_WORKING;
using proxy::device_manager::kScratchInitialised;
using proxy::device_manager::kScratchRegister;
using Bytes = std::vector<uint8_t>;

constexpr std::chrono::milliseconds kTimeout = ServiceStack::kTimeout;
constexpr uint32_t kVisionLoad = 0x100;
constexpr uint32_t kLlmLoad = 0x110;

// The service beside the host-sleep handling the application gives it: power notifications
// registered and the recovery task running. The handling ends before the stack.
class HostSleepStack : public ::testing::Test {
 protected:
  void start(int chips) {
    StackOptions options;
    options.chips = chips;
    stack_ = std::make_unique<ServiceStack>(std::move(options));
    sleep_ = std::make_unique<proxy::HostSleepHandler>(logger::get_logger("proxy"));
    sleep_->register_notifications();
    sleep_->start_recovery();
    session_ = stack_->open_session();
    ASSERT_NE(session_, nullptr);
    int count = 0;
    ASSERT_EQ(zq_endpoint_get_list(session_, &endpoints_, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, device_count());
  }
  void TearDown() override {
    // A request a failed test left held on a chip would keep the unloads below waiting for the
    // whole answer bound.
    for (int i = 0; stack_ && i < device_count(); ++i) {
      if (const auto held = chip(i)) {
        held->faults().clear();
      }
    }
    // A device that failed its reinitialisation, or a model shared by several loads, may refuse
    // the unload; the session's end unloads what is left.
    for (zq_model_t* model : models_) {
      if (zq_model_unload(model) != ZQ_SUCCESS) {
        EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
      }
    }
    sleep_.reset();
    stack_.reset();
    proxy::flows::inference_barrier = false;
  }

  [[nodiscard]] int device_count() const {
    const auto devices = stack_->device_manager().get_list_of_devices();
    return devices ? static_cast<int>(devices->size()) : 0;
  }
  std::shared_ptr<platform::oxa2sim::Chip> chip(int index) { return stack_->chip(index); }
  ENDPOINT_STATE state(uint64_t id) {
    const auto devices = stack_->device_manager().get_list_of_devices();
    for (const auto& device : devices ? *devices : proxy::device_manager::DeviceList{}) {
      if (device->get_id() == id) {
        return device->get_device_state();
      }
    }
    return proxy::device_manager::ENDPOINT_STATE_BAD;
  }
  // Every queued recovery flow has run.
  [[nodiscard]] bool recovered() { return sleep_->recovery_flows()->wait_empty(kTimeout); }

  // The generated pattern model loaded on endpoint `index` (kept for the clean-up).
  zq_model_t* load(int index) {
    zq_model_t* model = nullptr;
    EXPECT_EQ(try_load(index, "vision_pattern.blob", nullptr, &model), ZQ_SUCCESS);
    return model;
  }
  // The model file `name` of the simulated chip loaded on endpoint `index`, with `options` when
  // given: the load's status; the model, kept for the clean-up, into `model`. Not to be called
  // while another thread loads.
  int try_load(int index, const std::string& name, zq_model_load_options* options,
               zq_model_t** model) {
    const std::string path = fakes::sim_data_dir() + "/models/" + name;
    *model = nullptr;
    const int status =
        options == nullptr
            ? zq_model_load_from_file(session_, &endpoints_[index], path.c_str(), "pattern", 0,
                                      model)
            : zq_model_load_from_file_with_options(session_, &endpoints_[index], path.c_str(),
                                                   model, options);
    if (status == ZQ_SUCCESS && *model != nullptr) {
      models_.push_back(*model);
    }
    return status;
  }
  // The simulated chip's LLM v2 file loaded on endpoint `index`, as try_load.
  int load_llm(int index, zq_model_t** model) {
    std::string name = "llm";
    zq_model_load_options options{};
    options.model_name = name.data();
    options.value = 1;
    options.model_kind = 3;
    return try_load(index, "llm_v2.bin", &options, model);
  }
  // One inference of `model` on endpoint `index`: its status, the outputs into `outputs`.
  int run_inference(int index, zq_model_t* model, uint8_t seed, std::vector<Bytes>* outputs) {
    std::vector<Bytes> inputs;
    std::vector<zq_tensor_buffer> in;
    for (int i = 0; i < model->num_inputs; ++i) {
      Bytes bytes(model->inputs[i].size);
      for (size_t j = 0; j < bytes.size(); ++j) {
        bytes[j] = static_cast<uint8_t>(j * 7 + seed);
      }
      inputs.push_back(std::move(bytes));
    }
    for (auto& bytes : inputs) {
      in.push_back({bytes.data(), 0, bytes.size(), 0});
    }
    outputs->clear();
    std::vector<zq_tensor_buffer> out;
    for (int i = 0; i < model->num_outputs; ++i) {
      outputs->emplace_back(model->outputs[i].output_buffer_size, 0);
    }
    for (auto& bytes : *outputs) {
      out.push_back({bytes.data(), 0, bytes.size(), 0});
    }
    zq_infer_request* request = nullptr;
    const int status = zq_infer_sync(session_, &endpoints_[index], model, in.data(), out.data(),
                                     static_cast<int>(kTimeout.count()), 0, &request);
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    return status;
  }
  // The outputs of a successful inference; nothing (a failure of the test) otherwise.
  std::vector<Bytes> infer(int index, zq_model_t* model, uint8_t seed) {
    std::vector<Bytes> outputs;
    const int status = run_inference(index, model, seed, &outputs);
    EXPECT_EQ(status, ZQ_SUCCESS);
    return status == ZQ_SUCCESS ? outputs : std::vector<Bytes>{};
  }
  bool logged(const std::string& text) {
    return stack_->log().contents().find(text) != std::string::npos;
  }
  // The buffer sets of `model` on the first device; empty when it has none there.
  std::shared_ptr<proxy::tensor_manager::IOSBufferList> buffer_sets(zq_model_t* model) {
    const auto loaded = stack_->device_manager().get_model_by_id(model->handle->model_id);
    const auto devices = stack_->device_manager().get_list_of_devices();
    if (!loaded || !devices || devices->empty()) {
      return nullptr;
    }
    const auto tensors = devices->front()->get_tensor_manager();
    return tensors ? tensors->get_ios_buffers(*loaded) : nullptr;
  }
  // How many inferences wait for a buffer set of `model` on the first device.
  uint32_t borrowers_waiting(zq_model_t* model) {
    const auto loaded = stack_->device_manager().get_model_by_id(model->handle->model_id);
    const auto devices = stack_->device_manager().get_list_of_devices();
    if (!loaded || !devices || devices->empty()) {
      return 0;
    }
    const auto tensors =
        std::dynamic_pointer_cast<proxy::tensor_manager::PerModelIOSBufferTensorManager>(
            devices->front()->get_tensor_manager());
    return tensors ? tensors->borrowers_waiting(*loaded) : 0;
  }

  // Disarms the chip's stall when it goes. Made after the futures of the inferences the stall
  // holds, it goes before them: a step that fails lets them end at once, instead of each waiting
  // for its whole answer bound.
  struct StallDisarmed {
    std::shared_ptr<platform::oxa2sim::Chip> chip;
    ~StallDisarmed() { chip->faults().disarm("hif.stall"); }
  };

  std::unique_ptr<ServiceStack> stack_;
  std::unique_ptr<proxy::HostSleepHandler> sleep_;
  zq_session* session_ = nullptr;
  zq_endpoint* endpoints_ = nullptr;
  std::vector<zq_model_t*> models_;
};

TEST_F(HostSleepStack, AChipThatLostPowerComesBackWithItsModel) {
  start(1);
  zq_model_t* model = load(0);
  ASSERT_NE(model, nullptr);
  const auto before = infer(0, model, 3);
  ASSERT_FALSE(before.empty());
  const uint64_t loads = requests(*chip(0), kVisionLoad);
  // The device has handed out context slots and carries a mode flag before the host sleeps.
  const auto device = std::dynamic_pointer_cast<proxy::device_manager::Device>(
      stack_->device_manager().get_list_of_devices()->front());
  ASSERT_NE(device, nullptr);
  (void)device->next_context_index();
  EXPECT_GT(device->next_context_index(), 0u);
  device->set_mode_flag(2);

  ASSERT_TRUE(fakes::sleep_host({chip(0)}, kTimeout));
  ASSERT_TRUE(recovered());
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  // The first context slot after the reinitialisation is 0 again, and the mode flag 0.
  EXPECT_EQ(device->next_context_index(), 0u);
  EXPECT_EQ(device->mode_flag(), 0);
  EXPECT_FALSE(proxy::flows::inference_barrier.load());
  EXPECT_EQ(chip(0)->read32(kScratchRegister), kScratchInitialised);
  EXPECT_EQ(requests(*chip(0), kVisionLoad), loads + 1);  // the model written again
  EXPECT_TRUE(logged("device was recovered successfully, write scratch register to indicate OK"));

  EXPECT_EQ(infer(0, model, 3), before);
  EXPECT_EQ(chip(0)->stats().errors(), 0u);
}

TEST_F(HostSleepStack, AChipThatKeptItsStateIsOnlyRead) {
  const auto dir = logger::testing::make_temp_dir();
  const auto trace = dir / "trace";
  fakes::ScopedEnv tracing("OXA2SIM_TRACE", trace.string());
  start(1);
  ASSERT_NE(load(0), nullptr);

  ASSERT_TRUE(fakes::suspend_host({}, kTimeout));
  const auto asleep = std::filesystem::file_size(trace);
  const uint64_t requests_before = chip(0)->stats().hif_requests;
  ASSERT_TRUE(fakes::resume_host(kTimeout));
  ASSERT_TRUE(recovered());
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  EXPECT_TRUE(logged("device scratch is intact - no need to re-initialize settings"));
  // The driver's power request of its D0 entry, nothing of the service's.
  EXPECT_EQ(chip(0)->stats().hif_requests, requests_before + 1);

  // Since the resume, once the driver's D0 entry is done: the service's two register reads, then
  // at most the thermal readings of a working device; nothing written.
  std::ifstream file(trace);
  file.seekg(static_cast<std::streamoff>(asleep));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!lines.empty() || line.rfind("chip 0 bar2 read 0x5114 4", 0) == 0) {
      lines.push_back(line);
    }
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("chip 0 bar2 read 0x5114 4", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("chip 0 bar2 read 0x6084 4", 0), 0u) << lines[1];
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("chip 0 bar2 read 0x608c 4", 0), 0u) << lines[i];
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HostSleepStack, AChipResetDuringItsReinitialisationIsMarkedFailed) {
  start(1);
  ASSERT_NE(load(0), nullptr);
  auto lost = chip(0);
  // Right after the reinitialisation writes its in-progress mark, the chip loses it again.
  ASSERT_TRUE(lost->blocks().watch(kScratchRegister, proxy::device_manager::kScratchReinitInProgress,
                                   [lost] { lost->write32(kScratchRegister, 0); }));

  ASSERT_TRUE(fakes::sleep_host({lost}, kTimeout));
  ASSERT_TRUE(recovered());
  lost->blocks().unwatch(kScratchRegister);
  EXPECT_EQ(state(0), ENDPOINT_STATE_REINIT_FAILED);
  EXPECT_TRUE(logged("scratch register was reset, device was reset/modified, disallow all further "
                     "access"));
  EXPECT_TRUE(logged("caught exception when brinign up device, err= pre check failed, jump out of "
                     "current txn  marking flow as failed"));
  EXPECT_NE(lost->read32(kScratchRegister), kScratchInitialised);
  EXPECT_FALSE(proxy::flows::inference_barrier.load());
}

TEST_F(HostSleepStack, OneChipOfThreeLosesPowerTheOthersAreUntouched) {
  start(3);
  std::vector<zq_model_t*> models;
  std::vector<std::vector<Bytes>> before;
  std::vector<uint64_t> loads;
  for (int i = 0; i < 3; ++i) {
    models.push_back(load(i));
    ASSERT_NE(models.back(), nullptr);
    before.push_back(infer(i, models.back(), static_cast<uint8_t>(i)));
    ASSERT_FALSE(before.back().empty());
    loads.push_back(requests(*chip(i), kVisionLoad));
  }

  ASSERT_TRUE(fakes::sleep_host({chip(1)}, kTimeout));
  ASSERT_TRUE(recovered());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state(static_cast<uint64_t>(i)), ENDPOINT_STATE_WORKING);
    EXPECT_EQ(chip(i)->read32(kScratchRegister), kScratchInitialised);
    EXPECT_EQ(requests(*chip(i), kVisionLoad), loads[static_cast<size_t>(i)] + (i == 1 ? 1 : 0));
    EXPECT_EQ(infer(i, models[static_cast<size_t>(i)], static_cast<uint8_t>(i)),
              before[static_cast<size_t>(i)]);
  }
}

// The first of two chips is slow to answer its model reload; a suspend then waits for that
// reinitialisation, the second never runs, and the barrier stays set until the next resume,
// which brings both back.
TEST_F(HostSleepStack, ASuspendDuringTheReinitialisationsStopsTheRest) {
  start(2);
  std::vector<zq_model_t*> models = {load(0), load(1)};
  ASSERT_NE(models[0], nullptr);
  ASSERT_NE(models[1], nullptr);
  const auto before = infer(0, models[0], 9);
  const uint64_t loads = requests(*chip(0), kVisionLoad);
  platform::oxa2sim::FaultArming slow = platform::oxa2sim::FaultArming::times(1);
  slow.code = kVisionLoad;
  slow.args = {3000000};  // 3 s
  chip(0)->faults().arm("hif.delay", slow);

  ASSERT_TRUE(fakes::sleep_host({chip(0), chip(1)}, kTimeout));
  // Device 0's reinitialisation is reloading its model, whose answer takes its time.
  ASSERT_TRUE(wait_until([&] { return logged("Device_0 Reloading models"); }));
  ASSERT_TRUE(fakes::suspend_host({}, kTimeout));
  EXPECT_EQ(requests(*chip(0), kVisionLoad), loads + 1);  // answered before the suspend ended
  EXPECT_TRUE(sleep_->recovery_flows()->size() == 0);
  EXPECT_TRUE(proxy::flows::inference_barrier.load());
  EXPECT_EQ(state(0), ENDPOINT_STATE_NOT_READY);
  EXPECT_EQ(state(1), ENDPOINT_STATE_NOT_READY);
  EXPECT_EQ(chip(1)->read32(kScratchRegister), 0u);  // its reinitialisation never began

  ASSERT_TRUE(fakes::resume_host(kTimeout));
  ASSERT_TRUE(recovered());
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  EXPECT_EQ(state(1), ENDPOINT_STATE_WORKING);
  EXPECT_FALSE(proxy::flows::inference_barrier.load());
  EXPECT_EQ(infer(0, models[0], 9), before);
  EXPECT_FALSE(infer(1, models[1], 9).empty());
}

// Inferences in flight and an unload waiting for the inference pipeline when the host suspends
// and the chip loses power: after the resume every client request has its answer, the device
// manager takes the next request, and the model still has its three buffer sets.
TEST_F(HostSleepStack, RequestsInFlightAtASuspendAreAllAnswered) {
  start(1);
  zq_model_t* model = load(0);
  ASSERT_NE(model, nullptr);
  const auto before = infer(0, model, 5);
  ASSERT_FALSE(before.empty());
  // Inference answers take 2 s from now on, so the next ones are still in flight at the suspend.
  platform::oxa2sim::FaultArming slow;
  slow.code = 0x102;
  slow.args = {2000000};
  chip(0)->faults().arm("hif.delay", slow);

  std::vector<std::future<int>> inferences;
  for (uint8_t seed = 0; seed < 3; ++seed) {
    inferences.push_back(std::async(std::launch::async, [this, model, seed] {
      std::vector<Bytes> outputs;
      return run_inference(0, model, seed, &outputs);
    }));
  }
  ASSERT_TRUE(wait_until([&] { return logged(": input address:"); }));  // one has begun
  auto unloading = std::async(std::launch::async, [model] { return zq_model_unload(model); });
  ASSERT_TRUE(wait_until([&] { return logged(": modelUnloadBarrierFlow::init"); }));

  ASSERT_TRUE(fakes::sleep_host({chip(0)}, kTimeout));
  ASSERT_TRUE(recovered());
  chip(0)->faults().disarm("hif.delay");
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);

  for (auto& inference : inferences) {
    ASSERT_EQ(inference.wait_for(kTimeout), std::future_status::ready);
    (void)inference.get();  // answered, whatever the answer
  }
  ASSERT_EQ(unloading.wait_for(kTimeout), std::future_status::ready);
  if (unloading.get() == ZQ_SUCCESS) {
    std::erase(models_, model);  // the unload freed the record
  }

  // The device manager's task takes the next request: a load, then an inference of it.
  zq_model_t* again = load(0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(infer(0, again, 5), before);
  const auto sets = buffer_sets(again);
  ASSERT_NE(sets, nullptr);
  EXPECT_EQ(sets->size(), 3u);
}

// Inferences whose requests the chip holds when the host suspends are drained and answered, but
// each keeps its buffer set while the chip may still write its outputs there: a chip
// that kept its state answers the requests after the resume, a chip that lost power forgets them
// and the reinitialisation aborts them. Only then are the sets lent again; meanwhile the next
// inference has the model's third set and gives the outputs it gave before.
TEST_F(HostSleepStack, DrainedInferencesKeepTheirBufferSetsWhileTheChipHoldsTheirRequests) {
  start(1);
  zq_model_t* model = load(0);
  ASSERT_NE(model, nullptr);
  const auto expected = infer(0, model, 6);
  ASSERT_FALSE(expected.empty());
  const auto sets = buffer_sets(model);
  ASSERT_NE(sets, nullptr);
  ASSERT_EQ(sets->size(), 3U);
  const auto available = [&sets] { return proxy::tensor_manager::testing::lendable_sets(sets); };
  // The chip's count of request words waiting in the service's queue.
  const uint64_t occupancy_register = 0x10001004 + 4 * sysapi::kHifServiceQueue;
  const auto requests_held = [&](uint32_t count) {
    return chip(0)->read32(occupancy_register) == count * sysapi::kHifRequestWords;
  };

  struct Case {
    const char* what;
    bool power_loss;
  };
  for (const Case& c : {Case{"the chip keeps its state", false}, Case{"the chip loses power", true}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::future<int>> drained;
    std::future<std::vector<Bytes>> next;
    const StallDisarmed disarmed{chip(0)};
    platform::oxa2sim::FaultArming stall;
    stall.code = sysapi::kHifServiceQueue;
    chip(0)->faults().arm("hif.stall", stall);
    for (uint8_t seed = 0; seed < 2; ++seed) {
      drained.push_back(std::async(std::launch::async, [this, model, seed] {
        std::vector<Bytes> outputs;
        return run_inference(0, model, seed, &outputs);
      }));
    }
    ASSERT_TRUE(wait_until([&] { return requests_held(2); }));
    EXPECT_EQ(available(), 1);

    std::vector<std::shared_ptr<platform::oxa2sim::Chip>> losing_power;
    if (c.power_loss) {
      losing_power.push_back(chip(0));
    }
    // The drain aborts both (the flow a task holds is answered once that task is done with it).
    ASSERT_TRUE(fakes::suspend_host(losing_power, kTimeout));
    EXPECT_EQ(available(), 1);
    if (c.power_loss) {
      chip(0)->faults().disarm("hif.stall");  // the reinitialisation reloads through the queue
    }
    ASSERT_TRUE(fakes::resume_host(kTimeout));
    ASSERT_TRUE(recovered());
    EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);

    if (!c.power_loss) {
      // The chip still holds both requests: their sets stay lent, the next inference has the
      // third one and waits behind them.
      EXPECT_TRUE(requests_held(2));
      EXPECT_EQ(available(), 1);
      next = std::async(std::launch::async, [this, model] { return infer(0, model, 6); });
      ASSERT_TRUE(wait_until([&] { return requests_held(3); }));
      EXPECT_EQ(available(), 0);
      chip(0)->faults().disarm("hif.stall");
      ASSERT_EQ(next.wait_for(kTimeout), std::future_status::ready);
      EXPECT_EQ(next.get(), expected);
    }
    for (auto& inference : drained) {
      ASSERT_EQ(inference.wait_for(kTimeout), std::future_status::ready);
      EXPECT_NE(inference.get(), ZQ_SUCCESS);
    }
    EXPECT_TRUE(wait_until([&] { return available() == 3; }));
    EXPECT_EQ(infer(0, model, 6), expected);
  }
}

// An inference waiting for a free buffer set when the host suspends (the chip holds the requests
// of the others, whose sets stay lent) gets one only when the reinitialisation aborts those
// requests, in the middle of it: by then it was drained, and nothing of it may reach the chip,
// which is still being brought up. It is answered, and the next inference works.
TEST_F(HostSleepStack, AnInferenceWaitingForABufferSetTouchesNoChipBeforeItsReinitialisation) {
  start(1);
  zq_model_t* model = load(0);
  ASSERT_NE(model, nullptr);
  const auto expected = infer(0, model, 8);
  ASSERT_FALSE(expected.empty());
  const auto sets = buffer_sets(model);
  ASSERT_NE(sets, nullptr);
  ASSERT_EQ(sets->size(), 3U);
  const uint64_t occupancy_register = 0x10001004 + 4 * sysapi::kHifServiceQueue;

  std::vector<std::future<int>> inferences;
  const StallDisarmed disarmed{chip(0)};
  platform::oxa2sim::FaultArming stall;
  stall.code = sysapi::kHifServiceQueue;
  chip(0)->faults().arm("hif.stall", stall);
  for (uint8_t seed = 0; seed < 4; ++seed) {
    inferences.push_back(std::async(std::launch::async, [this, model, seed] {
      std::vector<Bytes> outputs;
      return run_inference(0, model, seed, &outputs);
    }));
  }
  // Three requests held by the chip with every set, the fourth taken by the device and waiting
  // for a set.
  ASSERT_TRUE(wait_until([&] {
    return chip(0)->read32(occupancy_register) == 3 * sysapi::kHifRequestWords &&
           borrowers_waiting(model) == 1;
  }));
  EXPECT_EQ(proxy::tensor_manager::testing::lendable_sets(sets), 0);

  ASSERT_TRUE(fakes::suspend_host({chip(0)}, kTimeout));
  chip(0)->faults().disarm("hif.stall");  // the reinitialisation reloads through the queue
  ASSERT_TRUE(fakes::resume_host(kTimeout));
  ASSERT_TRUE(recovered());
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  for (auto& inference : inferences) {
    ASSERT_EQ(inference.wait_for(kTimeout), std::future_status::ready);
    EXPECT_NE(inference.get(), ZQ_SUCCESS);
  }
  EXPECT_FALSE(logged("pre checks failed, disallow buf write"));
  EXPECT_TRUE(wait_until([&] { return proxy::tensor_manager::testing::lendable_sets(sets) == 3; }));
  EXPECT_EQ(infer(0, model, 8), expected);
}

// An LLM load whose model request the chip is working on when the host suspends and the chip
// loses power, with a vision load waiting behind it at the device manager: after the resume both
// are answered, the device manager takes the next request, and the LLM loads again.
TEST_F(HostSleepStack, AnLlmLoadOnTheChipAtASuspendIsAnswered) {
  start(1);
  const uint64_t llm_loads = requests(*chip(0), kLlmLoad);
  platform::oxa2sim::FaultArming slow = platform::oxa2sim::FaultArming::times(1);
  slow.code = kLlmLoad;
  slow.args = {60000000};  // beyond the suspend: the power loss forgets the request
  chip(0)->faults().arm("hif.delay", slow);

  zq_model_t* llm = nullptr;
  auto llm_loading = std::async(std::launch::async, [this, &llm] { return load_llm(0, &llm); });
  // Its sub-flow waits for the chip's answer to the model request, which the chip holds back.
  ASSERT_TRUE(wait_until([&] { return logged(" Device::wait_for_hif_resp"); }));
  zq_model_t* vision = nullptr;
  auto vision_loading = std::async(std::launch::async, [this, &vision] {
    return try_load(0, "vision_pattern.blob", nullptr, &vision);
  });

  ASSERT_TRUE(fakes::sleep_host({chip(0)}, kTimeout));
  ASSERT_TRUE(recovered());
  chip(0)->faults().disarm("hif.delay");
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);

  ASSERT_EQ(llm_loading.wait_for(kTimeout), std::future_status::ready);
  EXPECT_NE(llm_loading.get(), ZQ_SUCCESS);  // its sub-flow was aborted
  EXPECT_EQ(llm, nullptr);
  // The vision load may come to the device while it is still being reinitialised, and be
  // refused: answered either way.
  ASSERT_EQ(vision_loading.wait_for(kTimeout), std::future_status::ready);
  if (vision_loading.get() != ZQ_SUCCESS) {
    vision = load(0);
    ASSERT_NE(vision, nullptr);
  }
  EXPECT_FALSE(infer(0, vision, 4).empty());

  // Nothing of the aborted load is left behind: the LLM loads again.
  zq_model_t* again = nullptr;
  EXPECT_EQ(load_llm(0, &again), ZQ_SUCCESS);
  EXPECT_EQ(requests(*chip(0), kLlmLoad), llm_loads + 1);  // the first was lost with the power
}

// A copy of the simulated chip's LLM v2 file in a folder of the test's, grown to `size` bytes (the
// chip reads only the front), as a client would name a file of its own.
std::filesystem::path client_llm_file(const std::filesystem::path& dir, uint64_t size) {
  const auto path = dir / "client_llm_v2.bin";
  std::filesystem::copy_file(fakes::sim_data_dir() + "/models/llm_v2.bin", path,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(path, size);
  return path;
}

int load_llm_file(zq_session* session, zq_endpoint* endpoint, const std::filesystem::path& path,
                  zq_model_t** model) {
  std::string name = "llm";
  zq_model_load_options options{};
  options.model_name = name.data();
  options.value = 1;
  options.model_kind = 3;
  *model = nullptr;
  return zq_model_load_from_file_with_options(session, endpoint, path.c_str(), model, &options);
}

constexpr uint64_t kClientLlmSize = 32u << 20;
constexpr uint64_t kShrunkLlmSize = 64u << 10;

// The client's LLM file shrinks long after its load: the chip that loses power while the host
// sleeps gets the model written again from what the service read at the load, and the service
// never reads the shrunk file (a read of a shared mapping past a file's new end kills the process
// with SIGBUS). A load of the same model on the second chip afterwards works as well.
TEST_F(HostSleepStack, AnLlmFileThatShrankAfterItsLoadIsWrittenAgainFromTheServicesCopy) {
  start(2);
  const auto dir = logger::testing::make_temp_dir();
  const auto path = client_llm_file(dir, kClientLlmSize);
  zq_model_t* llm = nullptr;
  ASSERT_EQ(load_llm_file(session_, &endpoints_[0], path, &llm), ZQ_SUCCESS);
  models_.push_back(llm);
  const uint64_t loads = requests(*chip(0), kLlmLoad);
  std::filesystem::resize_file(path, kShrunkLlmSize);

  ASSERT_TRUE(fakes::sleep_host({chip(0)}, kTimeout));
  ASSERT_TRUE(recovered());
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  EXPECT_EQ(requests(*chip(0), kLlmLoad), loads + 1);  // written again
  EXPECT_EQ(chip(0)->read32(kScratchRegister), kScratchInitialised);

  // The shrunk file is another file now: refused as such, and the loaded model stays in service.
  zq_model_t* again = nullptr;
  const int status = load_llm_file(session_, &endpoints_[1], path, &again);
  if (status == ZQ_SUCCESS) {
    models_.push_back(again);
  } else {
    EXPECT_EQ(status, ZQ_MODEL_LOAD_FAILURE);
  }
  EXPECT_EQ(state(1), ENDPOINT_STATE_WORKING);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The client's LLM file shrinks and grows again while the service reads it for loads: each load
// either succeeds with the file as it was or fails (520 for the caller); the service goes on.
TEST_F(HostSleepStack, AnLlmFileShrinkingDuringItsLoadsFailsThoseLoads) {
  start(1);
  const auto dir = logger::testing::make_temp_dir();
  const auto path = client_llm_file(dir, kClientLlmSize);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> shrinks{0};
  std::thread shrinker([&] {
    while (!stop.load()) {
      std::error_code ec;
      std::filesystem::resize_file(path, kShrunkLlmSize, ec);
      std::filesystem::resize_file(path, kClientLlmSize, ec);
      shrinks.fetch_add(1);
    }
  });
  int loaded = 0;
  for (int i = 0; i < 8; ++i) {
    zq_model_t* llm = nullptr;
    const int status = load_llm_file(session_, &endpoints_[0], path, &llm);
    if (status == ZQ_SUCCESS) {
      ++loaded;
      EXPECT_EQ(zq_model_unload(llm), ZQ_SUCCESS);
    } else {
      EXPECT_EQ(status, ZQ_MODEL_LOAD_FAILURE);
      EXPECT_EQ(llm, nullptr);
    }
  }
  stop.store(true);
  shrinker.join();
  EXPECT_GT(shrinks.load(), 0u);
  // The service and the chip are as before: a file nobody changes loads.
  zq_model_t* steady = nullptr;
  ASSERT_EQ(load_llm(0, &steady), ZQ_SUCCESS);
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  RecordProperty("loads_that_succeeded", loaded);
}

// Holds every read of one file at the kernel's permission check until `on_read` (given the read's
// number, from 1) has run, so that a test can change the file between two reads the service makes.
// Only reads by system call are held (a mapping's page faults are not). Needs CAP_SYS_ADMIN; made
// and ended on the test thread, `on_read` runs on the gate's own thread.
class ReadGate {
 public:
  ReadGate(const std::filesystem::path& path, std::function<void(int)> on_read)
      : on_read_(std::move(on_read)) {
    group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group_ < 0) {
      error_ = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    if (::fanotify_mark(group_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
      error_ = std::string("fanotify_mark: ") + std::strerror(errno);
      return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
      error_ = std::string("eventfd: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the group lets any read still held go on.
  ~ReadGate() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
    for (const int fd : {stop_, group_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Empty when the gate holds reads; else why it cannot.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int reads() const { return reads_.load(); }

 private:
  void serve() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (true) {
      pollfd fds[2] = {{group_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        ADD_FAILURE() << "poll: " << std::strerror(errno);
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      const ssize_t got = ::read(group_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        ADD_FAILURE() << "reading the fanotify group: " << std::strerror(errno);
        return;
      }
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      ssize_t left = got;
      for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if ((event->mask & FAN_ACCESS_PERM) != 0) {
          on_read_(reads_.fetch_add(1) + 1);
          fanotify_response answer{event->fd, FAN_ALLOW};
          EXPECT_EQ(::write(group_, &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        }
        if (event->fd >= 0) {
          ::close(event->fd);
        }
      }
    }
  }

  std::function<void(int)> on_read_;
  int group_ = -1;
  int stop_ = -1;
  std::string error_;
  std::atomic<int> reads_{0};
  std::thread thread_;
};

// The client cuts its LLM file at the worst moment of a load: after the service has opened and
// sized it and read its first part, before the next read. Reads of this file are held one at a
// time: the first is the type test's word, the second the first part of the model's bytes; the
// file is cut to 64 KiB before the third goes on. The load fails with 520 for the caller, the
// service goes on (a shared mapping of the file read past its new end would have killed it), and
// the same session then loads a model as before.
TEST_F(HostSleepStack, AnLlmFileCutBetweenTheServicesReadsOfItFailsThatLoad) {
  start(1);
  const auto dir = logger::testing::make_temp_dir();
  const auto path = client_llm_file(dir, kClientLlmSize);
  std::atomic<bool> cut{false};
  {
    ReadGate gate(path, [&](int read) {
      if (read == 3) {
        std::filesystem::resize_file(path, kShrunkLlmSize);
        cut.store(true);
      }
    });
    if (!gate.error().empty()) {
      GTEST_SKIP() << "reads cannot be held on this machine (" << gate.error() << ")";
    }
    zq_model_t* llm = nullptr;
    EXPECT_EQ(load_llm_file(session_, &endpoints_[0], path, &llm), ZQ_MODEL_LOAD_FAILURE);
    EXPECT_EQ(llm, nullptr);
    if (llm != nullptr) {
      models_.push_back(llm);
    }
    EXPECT_TRUE(cut.load()) << "the service read the file in " << gate.reads() << " reads";
  }
  EXPECT_EQ(std::filesystem::file_size(path), kShrunkLlmSize);
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  zq_model_t* steady = nullptr;
  ASSERT_EQ(load_llm(0, &steady), ZQ_SUCCESS);
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vlt::zeu::integration
