// Host sleep through the whole stack: the service's host-sleep handling on the in-process service
// over simulated chips, with chips losing power while the host sleeps. The chips come back with
// their models and inferences give what they gave before; a chip that kept its state is only
// read; a chip reset again during its reinitialisation is marked failed; a suspend in the middle
// of the reinitialisations stops the rest.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger_facade.h"
#include "platform/oxa2sim/blocks.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/host_sleep_handler.h"
#include "testing/host_sleep.h"
#include "testing/scoped_env.h"
#include "testing/sim_chip_stack.h"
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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

uint64_t requests(platform::oxa2sim::Chip& chip, uint32_t code) {
  const auto stats = chip.stats();
  const auto it = stats.requests_by_code.find(code);
  return it == stats.requests_by_code.end() ? 0 : it->second;
}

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

  // The generated pattern model loaded on endpoint `index`.
  zq_model_t* load(int index) {
    const std::string path = fakes::sim_data_dir() + "/models/vision_pattern.blob";
    zq_model_t* model = nullptr;
    EXPECT_EQ(zq_model_load_from_file(session_, &endpoints_[index], path.c_str(), "pattern", 0,
                                      &model),
              ZQ_SUCCESS);
    if (model != nullptr) {
      models_.push_back(model);
    }
    return model;
  }
  // One inference of `model` on endpoint `index`; its outputs, or nothing when it failed.
  std::vector<Bytes> infer(int index, zq_model_t* model, uint8_t seed) {
    std::vector<Bytes> inputs;
    std::vector<zq_tensor_buffer> in;
    for (int i = 0; i < model->num_inputs; ++i) {
      Bytes bytes(model->inputs[i].size);
      for (size_t j = 0; j < bytes.size(); ++j) {
        bytes[j] = static_cast<uint8_t>(j * 7 + seed);
      }
      inputs.push_back(std::move(bytes));
      in.push_back({inputs.back().data(), 0, inputs.back().size(), 0});
    }
    std::vector<Bytes> outputs;
    std::vector<zq_tensor_buffer> out;
    for (int i = 0; i < model->num_outputs; ++i) {
      outputs.emplace_back(model->outputs[i].output_buffer_size, 0);
    }
    for (auto& bytes : outputs) {
      out.push_back({bytes.data(), 0, bytes.size(), 0});
    }
    zq_infer_request* request = nullptr;
    const int status = zq_infer_sync(session_, &endpoints_[index], model, in.data(), out.data(),
                                     static_cast<int>(kTimeout.count()), 0, &request);
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    EXPECT_EQ(status, ZQ_SUCCESS);
    return status == ZQ_SUCCESS ? outputs : std::vector<Bytes>{};
  }
  bool logged(const std::string& text) {
    return stack_->log().contents().find(text) != std::string::npos;
  }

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

  ASSERT_TRUE(fakes::sleep_host({chip(0)}, kTimeout));
  ASSERT_TRUE(recovered());
  EXPECT_EQ(state(0), ENDPOINT_STATE_WORKING);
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
  EXPECT_EQ(chip(0)->stats().hif_requests, requests_before);

  // Since the resume: the two register reads, then at most the thermal readings of a working
  // device; nothing written.
  std::ifstream file(trace);
  file.seekg(static_cast<std::streamoff>(asleep));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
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

}  // namespace
}  // namespace vlt::zeu::integration
