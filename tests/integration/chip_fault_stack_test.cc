// Every fault the simulated chip can be armed with, met by the whole service: the in-process
// service on two simulated chips, chip 1 faulty. Each row runs under a watchdog: the operation
// that meets the fault ends with the status and device state the service gives for it (success
// for the benign ones), never hangs, and chip 0 still loads and infers afterwards.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/model/llm_params.h"
#include "common/concurrent/wait_scale.h"
#include "oxadevice/oxa2_pcie_io.h"
#include "platform/oxa2sim/faults.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/dram_memory_stats.h"
#include "proxy/device_manager/endpoint_state.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "sysapi/hif.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/chip_sampling.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::oxa2sim;
using proxy::device_manager::ENDPOINT_STATE;
using proxy::device_manager::ENDPOINT_STATE_NOT_RESPONDING;
using proxy::device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
using proxy::device_manager::ENDPOINT_STATE_WORKING;

constexpr int kWaitMs = 30000;
constexpr int kFaultyChip = 1;
// A row that has not ended by then hangs.
constexpr std::chrono::seconds kWatchdogBound{120};
// The device's 250 s answer bound becomes one second.
constexpr double kAnswerBoundScale = 0.004;
// A chip gone from the bus is answered at once (a second on a quiet machine); the bound leaves
// room for a loaded one and stays far below the chip's 250 s bound on an answer.
constexpr std::chrono::seconds kGoneChipAnswered{10};
constexpr uint64_t kInjectedWord = 0xFAB0E0F0;
// Far more than a service on two chips logs at trace level for a few rows.
constexpr std::size_t kLogBound = 64 << 20;

// Ends the process when a row does not end within its bound: a hang fails loudly instead of
// holding the test run until the suite's own time-out.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds bound)
      : thread_([this, what = std::move(what), bound] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
            std::cerr << "watchdog: \"" << what << "\" did not end within " << bound.count() << " s"
                      << std::endl;
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::function<void(ServiceStack&)> arm(const char* name, std::optional<uint32_t> code = {},
                                       std::vector<uint64_t> args = {},
                                       std::optional<uint64_t> count = {}) {
  return [=](ServiceStack& stack) {
    sim::FaultArming arming;
    arming.code = code;
    arming.args = args;
    arming.count = count;
    stack.chip(kFaultyChip)->faults().arm(name, arming);
  };
}

std::shared_ptr<proxy::device_manager::IDevice> device(ServiceStack& stack, uint64_t id) {
  const auto found = stack.device_manager().get_device_by_id(id);
  return found ? *found : nullptr;
}

// The v2 LLM file of the build's sim-data and the id slots of its prompt.
struct LlmFile {
  std::string path = fakes::sim_data_dir() + "/models/llm_v2.bin";
  std::size_t prompt_slots = 0;
};

LlmFile llm_file() {
  LlmFile file;
  std::ifstream in(file.path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  client_lib::model::llm_params_t params{};
  EXPECT_GE(bytes.size(), sizeof(params));
  if (bytes.size() >= sizeof(params)) {
    std::memcpy(&params, bytes.data(), sizeof(params));
  }
  file.prompt_slots = params.p_ip_size / 4;
  return file;
}

class ChipFaultStackTest : public ::testing::Test {
 protected:
  enum class Operation { kVisionInfer, kVisionLoad, kLlmPrompt, kLlmConfiguration };

  struct Row {
    const char* what;
    Operation operation;
    std::function<void(ServiceStack&)> arrange;  // arms the fault on chip 1
    int status;
    ENDPOINT_STATE state;  // chip 1's device afterwards
    double wait_scale = 1.0;
    // Runs on the test thread while the operation is under way.
    std::function<void(ServiceStack&)> meanwhile = nullptr;
    // A line part the service logs for it.
    const char* logged = nullptr;
    // The chip is left unusable: the service is renewed after the row.
    bool renew = false;
    // When set, the operation is answered within this long of the fault (unscaled waits).
    std::optional<std::chrono::seconds> answered_within = std::nullopt;
  };

  void SetUp() override {
    dir_ = logger::testing::make_temp_dir();
    model_ = write_vision_model(dir_, 0x6100, kEchoKind, {256, 40}, {128, 64});
    other_ = write_vision_model(dir_, 0x6200, kPatternKind, {300}, {100}, 500, 9);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The session's endpoints, in id order.
  static std::vector<zq_endpoint*> endpoints(zq_session* session) {
    zq_endpoint* list = nullptr;
    int count = 0;
    EXPECT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    std::vector<zq_endpoint*> all;
    for (int i = 0; i < count; ++i) {
      all.push_back(&list[i]);
    }
    return all;
  }

  // One inference, waited for in the session's list: that wait is not scaled, so a scaled answer
  // bound of the device ends first.
  static int infer(zq_session* session, zq_endpoint* endpoint, zq_model_t* loaded,
                   VisionTensors& tensors, bool* reference, const SimVisionModel& model) {
    zq_infer_request* request = nullptr;
    int status = zq_infer_async(session, endpoint, loaded, tensors.inputs.data(),
                                tensors.output_buffers.data(), 0, &request);
    if (status == ZQ_SUCCESS) {
      zq_infer_request* finished = nullptr;
      status = zq_infer_wait_for_completion(session, nullptr, 0, kWaitMs, &finished);
      EXPECT_EQ(finished, request);
    }
    *reference =
        status == ZQ_SUCCESS ? vision_outputs_match(model, tensors) : tensors.outputs_untouched();
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    return status;
  }

  // The endpoint's chip loads a model and infers on it with the reference outputs.
  void expect_chip_serves(zq_session* session, zq_endpoint* endpoint) {
    SCOPED_TRACE("a chip that serves");
    ASSERT_NE(endpoint, nullptr);
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, endpoint, other_.path.c_str(), "other", 0, &loaded),
              ZQ_SUCCESS);
    VisionTensors tensors(other_, 77);
    bool reference = false;
    EXPECT_EQ(infer(session, endpoint, loaded, tensors, &reference, other_), ZQ_SUCCESS);
    EXPECT_TRUE(reference);
    EXPECT_EQ(zq_model_unload(loaded), ZQ_SUCCESS);
  }

  static zq_model_t* load_llm(zq_session* session, zq_endpoint* endpoint, const LlmFile& file) {
    std::string name = "llm";
    zq_model_load_options options{};
    options.model_name = name.data();
    options.value = 1;
    options.model_kind = 3;
    zq_model_t* model = nullptr;
    EXPECT_EQ(zq_model_load_from_file_with_options(session, endpoint, file.path.c_str(), &model,
                                                   &options),
              ZQ_SUCCESS);
    return model;
  }

  // The sampling record that has the chip pick the tokens.
  static int configure_llm(zq_session* session, zq_endpoint* endpoint, zq_model_t* model) {
    zq_llm_cfg_upd_req_t record = chip_sampling_record();
    return zq_model_set_llm_cfg_params(session, endpoint, model, &record);
  }

  // A prompt step of a few ids, the chip sampling the next one.
  static int llm_prompt(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                        const LlmFile& file) {
    std::vector<uint32_t> ids = {3, 1, 4, 1, 5};
    const auto used = static_cast<int32_t>(ids.size());
    ids.resize(file.prompt_slots, 0);
    zq_tensor_buffer input{ids.data(), 0, ids.size() * 4, 0};
    std::vector<uint8_t> output(16, 0);
    zq_tensor_buffer out{output.data(), 0, output.size(), 0};
    zq_infer_options options{1, 2, static_cast<uint64_t>(used), used};
    zq_infer_request* request = nullptr;
    const int status = zq_infer_sync_with_options(session, endpoint, model, &input, &out, kWaitMs,
                                                  &request, &options);
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
    return status;
  }

  // Runs the rows in turn, each on its own session; the service is renewed after a row that left
  // chip 1 out of service.
  template <std::size_t N>
  void run_rows(const Row (&rows)[N]) {
    std::unique_ptr<ServiceStack> stack;
    for (const Row& row : rows) {
      if (!stack) {
        stack = std::make_unique<ServiceStack>(2);
      }
      run_row(*stack, row);
      const auto faulty = device(*stack, kFaultyChip);
      if (row.renew || ::testing::Test::HasFailure() || !faulty ||
          faulty->get_device_state() != ENDPOINT_STATE_WORKING) {
        // The closing session's unload meets the fault too: at the row's bounds.
        const concurrent::ScopedWaitScale scale(row.wait_scale);
        stack.reset();
      }
    }
  }

  // What the service booked on a device for loaded models: its memory, CP indices and bindings.
  struct Booked {
    uint64_t allocated = 0;
    uint32_t free_cp_indices = 0;
    std::size_t bindings = 0;
    bool operator==(const Booked&) const = default;
  };
  static Booked booked(const std::shared_ptr<proxy::device_manager::IDevice>& device) {
    const auto concrete = std::dynamic_pointer_cast<proxy::device_manager::Device>(device);
    return {device->get_dram_memory_stats()->get_allocated_memory(),
            concrete ? concrete->free_cp_idx_count() : 0, device->get_models()->size()};
  }

  // The operation meets the fault on chip 1, then chip 0 serves. The row's session is closed at
  // the end: what it loaded is gone before the next row, from chip 1's device too when the fault
  // left it out of service (only the chip, which cannot be told, keeps its slot then).
  void run_row(ServiceStack& stack, const Row& row) {
    SCOPED_TRACE(row.what);
    const auto faulty = device(stack, kFaultyChip);
    ASSERT_NE(faulty, nullptr);
    const Booked before = booked(faulty);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    run_on(stack, session, row);
    stack.chip(kFaultyChip)->faults().clear();
    expect_chip_serves(session, endpoints(session).at(0));
    const bool in_service = !row.renew && faulty->get_device_state() == ENDPOINT_STATE_WORKING;
    // On a chip out of service the closing session's unload meets the fault too: at the row's
    // bounds.
    const concurrent::ScopedWaitScale scale(in_service ? 1.0 : row.wait_scale);
    stack.close_session(session);
    EXPECT_TRUE(proxy::transporter::testing::eventually(
        [&] {
          for (const uint32_t id : {static_cast<uint32_t>(model_.crc),
                                    static_cast<uint32_t>(other_.crc), proxy::model::kLlmModelId}) {
            const auto model = stack.device_manager().get_model_by_id(id);
            if (model && *model) {
              return false;
            }
          }
          return booked(faulty) == before && held_slots(stack.chip(0)).empty() &&
                 (!in_service || held_slots(stack.chip(kFaultyChip)).empty());
        },
        ServiceStack::kTimeout))
        << "the closed session's models stay";
  }

  void run_on(ServiceStack& stack, zq_session* session, const Row& row) {
    const std::vector<zq_endpoint*> all = endpoints(session);
    ASSERT_EQ(all.size(), 2U);
    zq_endpoint* faulty = all[kFaultyChip];
    const LlmFile llm = llm_file();

    zq_model_t* loaded = nullptr;
    if (row.operation == Operation::kVisionInfer) {
      ASSERT_EQ(zq_model_load_from_file(session, faulty, model_.path.c_str(), "m", 0, &loaded),
                ZQ_SUCCESS);
    } else if (row.operation != Operation::kVisionLoad) {
      loaded = load_llm(session, faulty, llm);
      ASSERT_NE(loaded, nullptr);
      if (row.operation == Operation::kLlmPrompt) {
        ASSERT_EQ(configure_llm(session, faulty, loaded), ZQ_SUCCESS);
      }
    }
    const auto faulty_device = device(stack, kFaultyChip);
    ASSERT_NE(faulty_device, nullptr);
    const std::size_t free_indices = free_cp_indices(*faulty_device);
    const std::size_t slots = held_slots(stack.chip(kFaultyChip)).size();
    row.arrange(stack);

    VisionTensors tensors(model_, 5);
    bool reference = false;
    int status = -1;
    {
      concurrent::ScopedWaitScale scale(row.wait_scale);
      Watchdog watchdog(row.what, kWatchdogBound);
      const auto started = std::chrono::steady_clock::now();
      std::thread operation([&] {
        switch (row.operation) {
          case Operation::kVisionInfer:
            status = infer(session, faulty, loaded, tensors, &reference, model_);
            break;
          case Operation::kVisionLoad:
            status = zq_model_load_from_file(session, faulty, model_.path.c_str(), "m", 0, &loaded);
            break;
          case Operation::kLlmPrompt:
            status = llm_prompt(session, faulty, loaded, llm);
            break;
          case Operation::kLlmConfiguration:
            status = configure_llm(session, faulty, loaded);
            break;
        }
      });
      if (row.meanwhile) {
        row.meanwhile(stack);
      }
      const auto fault = std::chrono::steady_clock::now();
      operation.join();
      if (row.answered_within) {
        const auto waited = std::chrono::steady_clock::now() - (row.meanwhile ? fault : started);
        EXPECT_LT(waited, *row.answered_within)
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
      }
    }
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(faulty_device->get_device_state(), row.state);
    if (row.logged != nullptr) {
      EXPECT_TRUE(logged(stack, row.logged)) << row.logged;
    }
    // Whatever the fault, the service's log does not flood.
    EXPECT_LT(stack.log().contents().size(), kLogBound);
    if (row.operation == Operation::kVisionInfer) {
      EXPECT_TRUE(reference) << (status == ZQ_SUCCESS ? "outputs differ from the chip's reference"
                                                      : "outputs written by a failed inference");
    }
    if (row.operation == Operation::kVisionLoad && status != ZQ_SUCCESS) {
      // Nothing of the refused load stays: its CP index can be taken again, no slot is held.
      EXPECT_EQ(free_cp_indices(*faulty_device), free_indices);
      EXPECT_EQ(held_slots(stack.chip(kFaultyChip)).size(), slots);
    }
    // The session's close unloads the model; its record is the test's to free.
    if (loaded != nullptr) {
      EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
    }
  }

  // Free CP indices of a device: all are taken and given back (only while no load runs).
  static std::size_t free_cp_indices(proxy::device_manager::IDevice& device) {
    std::vector<uint8_t> taken;
    while (const auto index = device.alloc_cp_idx()) {
      taken.push_back(*index);
    }
    for (const uint8_t index : taken) {
      EXPECT_TRUE(device.free_cp_idx(index));
    }
    return taken.size();
  }

  bool logged(const ServiceStack& stack, const std::string& part) const {
    return stack.log().contents().find(part) != std::string::npos;
  }

  fs::path dir_;
  SimVisionModel model_;  // what meets the fault on chip 1
  SimVisionModel other_;  // what chip 0 serves afterwards
};

// Firmware faults on the request queues: a request never answered, answered with a failure word,
// with another id, late, twice, or a queue the firmware stops taking.
TEST_F(ChipFaultStackTest, FirmwareAnswerFaults) {
  using Op = Operation;
  const Row rows[] = {
      {"hif.drop on the inference: time-out, device not responding", Op::kVisionInfer,
       arm("hif.drop", sysapi::kHifVisionInfer), 560, ENDPOINT_STATE_NOT_RESPONDING,
       kAnswerBoundScale},
      {"hif.drop on the inference at thermal level 4: thermally inactive", Op::kVisionInfer,
       arm("hif.drop", sysapi::kHifVisionInfer), 568, ENDPOINT_STATE_THERMAL_INACTIVE,
       kAnswerBoundScale,
       [](ServiceStack& stack) {
         // Hot only once the flow waits for the answer: an inactive device is not waited on.
         ASSERT_TRUE(proxy::transporter::testing::eventually(
             [&] {
               return stack.log().contents().find("before wait_for_hif_resp") != std::string::npos;
             },
             ServiceStack::kTimeout));
         stack.chip(kFaultyChip)->blocks().set_thermal_level(4);
       }},
      {"hif.status on the model load: refused, rolled back", Op::kVisionLoad,
       arm("hif.status", sysapi::kHifVisionLoad, {kInjectedWord}), ZQ_MODEL_LOAD_FAILURE,
       ENDPOINT_STATE_WORKING},
      {"hif.status on the inference", Op::kVisionInfer,
       arm("hif.status", sysapi::kHifVisionInfer, {kInjectedWord}), 561, ENDPOINT_STATE_WORKING},
      {"hif.status on the LLM prompt", Op::kLlmPrompt,
       arm("hif.status", sysapi::kHifLlmPrompt, {kInjectedWord}), 561, ENDPOINT_STATE_WORKING},
      {"hif.status on the LLM configuration", Op::kLlmConfiguration,
       arm("hif.status", sysapi::kHifLlmConfig, {kInjectedWord}), 247, ENDPOINT_STATE_WORKING},
      {"hif.wrong_id on the inference: time-out", Op::kVisionInfer,
       arm("hif.wrong_id", sysapi::kHifVisionInfer), 560, ENDPOINT_STATE_NOT_RESPONDING,
       kAnswerBoundScale},
      {"hif.delay on the inference: answered late", Op::kVisionInfer,
       arm("hif.delay", sysapi::kHifVisionInfer, {20000}), ZQ_SUCCESS, ENDPOINT_STATE_WORKING},
      {"hif.duplicate on the inference: the second answer is dropped", Op::kVisionInfer,
       arm("hif.duplicate", sysapi::kHifVisionInfer), ZQ_SUCCESS, ENDPOINT_STATE_WORKING},
      {"hif.stall of the service queue: time-out", Op::kVisionInfer,
       arm("hif.stall", sysapi::kHifServiceQueue), 560, ENDPOINT_STATE_NOT_RESPONDING,
       kAnswerBoundScale},
  };
  run_rows(rows);
}

// The transfer engine fails or never finishes during an inference: 500 and no outputs.
TEST_F(ChipFaultStackTest, TransferEngineFaults) {
  using Op = Operation;
  const auto quick_engine_bound = [](ServiceStack& stack) {
    auto io = std::dynamic_pointer_cast<oxadevice::oxa2device::Oxa2PcieIO>(
        device(stack, kFaultyChip)->get_oxa_io());
    ASSERT_NE(io, nullptr);
    io->set_dma_done_timeout(std::chrono::milliseconds(20));
  };
  const Row rows[] = {
      {"dma.error during the inference", Op::kVisionInfer, arm("dma.error"), ZQ_ENDPOINT_DMA_FAILED,
       ENDPOINT_STATE_WORKING},
      {"dma.stuck during the inference", Op::kVisionInfer,
       [&](ServiceStack& stack) {
         quick_engine_bound(stack);
         arm("dma.stuck")(stack);
       },
       ZQ_ENDPOINT_DMA_FAILED, ENDPOINT_STATE_WORKING},
  };
  run_rows(rows);
}

// Faults of the chip as a whole: its log areas, its PCIe error registers, a section spoilt in its
// memory, its transfer engine not ready for the debug dump, its temperature, its power, its BARs.
TEST_F(ChipFaultStackTest, ChipFaults) {
  using Op = Operation;
  // Where the load's parameter section lands on a fresh chip: learnt from chip 0, whose first
  // load of a model of the same shape books the same places.
  const SimVisionModel twin = write_vision_model(dir_, 0x6101, kEchoKind, {256, 40}, {128, 64});
  const auto spoil_params = [&](ServiceStack& stack) {
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, endpoints(session)[0], twin.path.c_str(), "twin", 0,
                                      &loaded),
              ZQ_SUCCESS);
    const auto binding = device(stack, 0)->get_model_device_bind_by_id(twin.crc);
    ASSERT_TRUE(binding && *binding);
    const uint64_t params = (*binding)->get_bin_tensors()->at(3)->get_address();
    stack.close_session(session);
    EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
    arm("mem.corrupt", {}, {params + 8, 4}, 1)(stack);
  };
  const Row rows[] = {
      // First, on fresh chips.
      {"mem.corrupt of a section: the load's integrity check fails", Op::kVisionLoad, spoil_params,
       ZQ_MODEL_LOAD_FAILURE, ENDPOINT_STATE_WORKING, 1.0, nullptr,
       "model bin integrity check failed"},
      {"log.emit: heartbeats in the firmware's log areas", Op::kVisionInfer,
       [](ServiceStack& stack) { stack.chip(kFaultyChip)->blocks().emit_log(0, 70000); },
       ZQ_SUCCESS, ENDPOINT_STATE_WORKING},
      {"log.commit: messages of another firmware build", Op::kVisionInfer,
       arm("log.commit", {}, {0x1234}), ZQ_SUCCESS, ENDPOINT_STATE_WORKING},
      {"aer.inject: PCIe errors recorded", Op::kVisionInfer,
       [](ServiceStack& stack) {
         stack.chip(kFaultyChip)->inject_aer(0x10, 0x1, {1, 2, 3, 4});
       },
       ZQ_SUCCESS, ENDPOINT_STATE_WORKING},
      {"tse.not_ready at the debug dump of a time-out", Op::kVisionInfer,
       [](ServiceStack& stack) {
         conf_mgmnt::proxy::get_proxy_config().write_tse_debug_info = true;
         arm("tse.not_ready")(stack);
         arm("hif.drop", sysapi::kHifVisionInfer)(stack);
       },
       560, ENDPOINT_STATE_NOT_RESPONDING, kAnswerBoundScale, nullptr,
       "transfer engine not ready, no tse debug info written"},
      {"thermal level 4: the device leaves service", Op::kVisionInfer,
       [](ServiceStack& stack) { stack.chip(kFaultyChip)->blocks().set_thermal_level(4); },
       ZQ_ENDPOINT_NOT_FOUND, ENDPOINT_STATE_THERMAL_INACTIVE},
      // The request queue's registers read all ones: the chip is gone, the request refused at
      // once (at the chip's own bound it took 250 s) and the device marked not responding.
      {"power_loss without a host sleep", Op::kVisionInfer,
       [](ServiceStack& stack) { stack.chip(kFaultyChip)->power_loss(); },
       ZQ_ENDPOINT_NOT_REACHABLE, ENDPOINT_STATE_NOT_RESPONDING, 1.0, nullptr, "reads all ones",
       true, kGoneChipAnswered},
      {"bar.unreachable: the chip is gone", Op::kVisionInfer, arm("bar.unreachable"),
       ZQ_ENDPOINT_NOT_REACHABLE, ENDPOINT_STATE_NOT_RESPONDING, 1.0, nullptr, "reads all ones",
       true, kGoneChipAnswered},
      // The chip goes while it holds the inference: the waiting inference ends aborted at once.
      {"bar.unreachable while an inference waits", Op::kVisionInfer,
       arm("hif.delay", sysapi::kHifVisionInfer, {600'000'000}, 1), ZQ_ENDPOINT_NOT_AVAILABLE,
       ENDPOINT_STATE_NOT_RESPONDING, 1.0,
       [](ServiceStack& stack) {
         ASSERT_TRUE(proxy::transporter::testing::eventually(
             [&] { return !stack.chip(kFaultyChip)->faults().arming("hif.delay"); },
             ServiceStack::kTimeout));
         stack.chip(kFaultyChip)->faults().arm("bar.unreachable");
       },
       "reads all ones", true, kGoneChipAnswered},
  };
  run_rows(rows);
}

using Config = conf_mgmnt::proxy::Proxy;

void with_training(Config& config) { config.dram.training_enable = true; }

// A fault of chip 1's bring-up, from power-on (chip 1's entry in the chips' settings).
struct BringUpCase {
  const char* what;
  const char* chip_one;
  bool left_out;       // chip 1 does not come up
  const char* logged;  // a part of the service's log or of what its bring-up printed
  std::function<void(Config&)> configure = nullptr;
  double wait_scale = 1.0;
};

class ChipBringUpFaultStackTest : public ChipFaultStackTest {
 protected:
  // A service per case: a chip 1 that does not come up is left out of the service and chip 0
  // serves; one that comes up serves too.
  template <std::size_t N>
  void run_cases(const BringUpCase (&cases)[N]) {
    for (const BringUpCase& c : cases) {
      SCOPED_TRACE(c.what);
      StackOptions options;
      options.chips = 2;
      options.chip_config = std::string(R"({"chips": [{}, )") + c.chip_one + "]}";
      options.configure = c.configure;
      std::optional<ServiceStack> stack;
      {
        concurrent::ScopedWaitScale scale(c.wait_scale);
        Watchdog watchdog(c.what, kWatchdogBound);
        stack.emplace(options);
      }
      EXPECT_TRUE(logged(*stack, c.logged) ||
                  stack->init_output().find(c.logged) != std::string::npos)
          << c.logged;
      EXPECT_EQ(device(*stack, kFaultyChip) == nullptr, c.left_out);
      zq_session* session = stack->open_session();
      ASSERT_NE(session, nullptr);
      const std::vector<zq_endpoint*> all = endpoints(session);
      ASSERT_EQ(all.size(), c.left_out ? 1U : 2U);
      for (zq_endpoint* endpoint : all) {
        expect_chip_serves(session, endpoint);
      }
    }
  }
};

// Boot faults: chip 1's bring-up fails with 502, or (a sanity register of all ones) the driver's
// power-up fails and the chip is not listed at all.
TEST_F(ChipBringUpFaultStackTest, BootFaultsLeaveChipOneOut) {
  const BringUpCase cases[] = {
      {"boot status 0", R"({"boot_status": 0})", true, "received incorrect tboot status"},
      {"flash firmware 0.34.15", R"({"fw_version": 8719})", true,
       "Unsupported firmware version on device"},
      {"sanity register all ones: not listed", R"({"sanity": 4294967295})", true,
       "Found 1 Oxa2 PCIe devices"},
      {"mcp.silent", R"({"faults": ["mcp.silent"]})", true, "couldn't load up mcp0"},
      {"mcp.status 2", R"({"faults": [{"name": "mcp.status", "args": [2]}]})", true,
       "couldn't load up mcp0"},
  };
  run_cases(cases);
}

// Memory that does not come up with training on: chip 1's bring-up fails with 233.
TEST_F(ChipBringUpFaultStackTest, MemoryFaultsLeaveChipOneOut) {
  const BringUpCase cases[] = {
      {"ddr.broken", R"({"faults": ["ddr.broken"]})", true, "failed to train DDR", with_training},
      {"ddr.phy_fc type 1", R"({"faults": [{"name": "ddr.phy_fc", "args": [1]}]})", true,
       "failed to train DDR", with_training},
      {"ddr.no_dfi", R"({"faults": ["ddr.no_dfi"]})", true, "failed to train DDR", with_training},
  };
  run_cases(cases);
}

// Faults the bring-up reports and gets past: chip 1 serves.
TEST_F(ChipBringUpFaultStackTest, FaultsTheBringUpGetsPast) {
  const BringUpCase cases[] = {
      {"ddr.train_fail of write leveling", R"({"faults": [{"name": "ddr.train_fail", "code": 2}]})",
       false, "Write leveling timed out", with_training},
      {"tse.no_done at the NNP image copy", R"({"faults": [{"name": "tse.no_done", "count": 1}]})",
       false, ": nnp image copy not done on tse queue",
       [](Config& config) {
         config.device_manager.dm_firmware_path = fakes::sim_data_dir() + "/fw-nnp";
       },
       0.01},
  };
  run_cases(cases);
}

// With exit_on_interface_error set, a failed transfer ends the service with status 1 instead.
TEST_F(ChipFaultStackTest, FailedTransferEndsTheServiceWhenConfiguredTo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StackOptions options;
        options.chips = 2;
        options.configure = [](conf_mgmnt::proxy::Proxy& config) {
          config.device_manager.exit_on_interface_error = true;
        };
        ServiceStack stack(options);
        zq_session* session = stack.open_session();
        zq_endpoint* faulty = endpoints(session).at(kFaultyChip);
        zq_model_t* loaded = nullptr;
        if (zq_model_load_from_file(session, faulty, model_.path.c_str(), "m", 0, &loaded) ==
            ZQ_SUCCESS) {
          arm("dma.error")(stack);
          std::cerr << "the transfer engine fails from here" << std::endl;
          VisionTensors tensors(model_, 5);
          bool reference = false;
          (void)infer(session, faulty, loaded, tensors, &reference, model_);
        }
        std::_Exit(2);  // the service went on
      },
      ::testing::ExitedWithCode(1), "the transfer engine fails from here");
}

}  // namespace
}  // namespace vlt::zeu::integration
