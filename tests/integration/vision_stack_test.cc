// Vision models end to end: client-library sessions load models made by oxa-modelgen for the
// simulated chip and run inferences on them, through the service's transport, client objects,
// flows, devices, the driver host and the simulated chips. Outputs and statistics are those the
// chip's reference computation predicts; faults armed on the chips reach the client as the
// service answers them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "conf_mgmnt/proxy_config.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/fw/vision.h"
#include "platform/oxa2sim/hif.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/endpoint_state.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "sysapi/hif.h"
#include "testing/process_descriptors.h"
#include "testing/sanitizer_build.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::oxa2sim;

// A wait expected to succeed: a 64 MiB echo under ThreadSanitizer on a machine running several
// times more test processes than it has cores took over 30 s.
constexpr int kWaitMs = 120000;
// An inference that timed out is answered after the service's diagnostics of the chip.
constexpr int kDiagnosedAnswerWaitMs = 240000;

class VisionStackTest : public VisionModelTest {
 protected:
  // `count` asynchronous inferences at once (inputs from seed `first_seed` on), then each waited
  // for in turn: finished, with the reference outputs and statistics, and freed.
  static void infer_burst(zq_session* session, zq_endpoint* endpoints, zq_model_t* loaded,
                          const SimVisionModel& model, int count, uint8_t first_seed,
                          const std::string& label) {
    std::vector<std::unique_ptr<VisionTensors>> tensors;
    std::vector<zq_infer_request*> requests(count, nullptr);
    for (int i = 0; i < count; ++i) {
      tensors.push_back(
          std::make_unique<VisionTensors>(model, static_cast<uint8_t>(first_seed + i)));
      ASSERT_EQ(zq_infer_async(session, endpoints, loaded, tensors[i]->inputs.data(),
                               tensors[i]->output_buffers.data(), 0, &requests[i]),
                ZQ_SUCCESS);
    }
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(label + std::to_string(i));
      zq_infer_request* finished = nullptr;
      ASSERT_EQ(zq_infer_wait_for_completion(session, &requests[i], 0, kWaitMs, &finished),
                ZQ_SUCCESS);
      EXPECT_EQ(requests[i]->state, 2);
      expect_vision_reference(model, *tensors[i], requests[i]);
      EXPECT_EQ(zq_infer_free(requests[i]), ZQ_SUCCESS);
    }
  }

  bool logged(const ServiceStack& stack, const std::string& part) const {
    return stack.log().contents().find(part) != std::string::npos;
  }

};

// Sanitizer builds run every thread many times slower: no answer of theirs comes at once.
constexpr bool kAnswersCanComeAtOnce = !fakes::kSanitizerBuild;

// A client that asks again as soon as it has its answer has the device's inference task watch
// for its next inference only while a core is spare and the chip answers at once: a chip of 2 ms
// never starts that watch, nor does a machine without a spare core. Every answer is its echo.
TEST_F(VisionStackTest, TheNextInferenceIsWatchedForOnlyOnAChipThatAnswersAtOnce) {
  const SimVisionModel model = write_vision_model(dir_, 0x9920, kEchoKind, {4096}, {4096});
  const struct {
    const char* what;
    int latency_us;
    bool spare;
    bool watches;
  } cases[] = {
      {"latency 0, a spare core", 0, true, true},
      {"latency 0, no spare core", 0, false, false},
      {"latency 2 ms, a spare core", 2000, true, false},
  };
  constexpr int kInferences = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const concurrent::ScopedSpareCore spare(c.spare);
    StackOptions options;
    options.chip_config =
        R"({"defaults": {"latency_us": )" + std::to_string(c.latency_us) + "}}";
    ServiceStack stack(options);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_endpoint* endpoint = first_endpoint(session);
    ASSERT_NE(endpoint, nullptr);
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "next", 0, &loaded),
              ZQ_SUCCESS);
    const auto found = stack.device_manager().get_device_by_id(0);
    ASSERT_TRUE(found && *found);
    const auto device = std::dynamic_pointer_cast<proxy::device_manager::Device>(*found);
    ASSERT_TRUE(device);
    // On a loaded machine few answers come at once: where a watch is due, the inferences go on
    // (for a bounded time) until one was made.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int done = 0;
    while (done < kInferences || (c.watches && kAnswersCanComeAtOnce &&
                                  device->next_submission_watches() == 0 &&
                                  std::chrono::steady_clock::now() < until)) {
      VisionTensors tensors(model, static_cast<uint8_t>(done));
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_sync(session, endpoint, loaded, tensors.inputs.data(),
                              tensors.output_buffers.data(), kWaitMs, 0, &request),
                ZQ_SUCCESS);
      expect_vision_reference(model, tensors, request);
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
      ++done;
    }
    if (!c.watches) {
      EXPECT_EQ(device->next_submission_watches(), 0U);
    } else if (kAnswersCanComeAtOnce) {
      EXPECT_GT(device->next_submission_watches(), 0U) << done << " inferences";
    }
    EXPECT_LE(device->next_submission_watches(), static_cast<uint64_t>(done));
    EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
  }
}

// Keeps every core busy while it lives, so that the service's threads wake late.
class CoreHogs {
 public:
  CoreHogs() {
    for (unsigned i = 0; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~CoreHogs() {
    stop_.store(true);
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  CoreHogs(const CoreHogs&) = delete;
  CoreHogs& operator=(const CoreHogs&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A chip whose time per answer falls while a client infers: from the second inference after the
// change on, the device's response task finds each answer by a look it planned long before the
// old time, also while every core is busy: no inference waits for a time learnt from the slower
// chip. The measure is the look's plan against the answer's arrival as the chip notes it, not the
// inference's duration: a loaded machine delays wake-ups and the test's own thread.
TEST_F(VisionStackTest, AfterTheChipsTimeChangesNoAnswerWaitsForTheOldTime) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const SimVisionModel model = write_vision_model(dir_, 0x9921, kEchoKind, {4096}, {4096});
  const struct {
    const char* what;
    microseconds before;
    microseconds after;
    int inferences_before;
    bool late_wake_ups;
  } cases[] = {
      {"200 ms -> 2 ms", milliseconds(200), milliseconds(2), 3, false},
      {"200 ms -> 2 ms, every core busy", milliseconds(200), milliseconds(2), 3, true},
      // The slowest once only: two inferences, the first learning the time, the second using it.
      {"2 s -> 2 ms", milliseconds(2000), milliseconds(2), 2, false},
  };
  constexpr int kInferencesAfter = 8;
  StackOptions options;
  options.chip_config = R"({"defaults": {"latency_us": 0}})";
  options.log_level = conf_mgmnt::LogLevel::INFO;
  ServiceStack stack(options);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoint = first_endpoint(session);
  ASSERT_NE(endpoint, nullptr);
  const auto found = stack.device_manager().get_device_by_id(0);
  ASSERT_TRUE(found && *found);
  const auto device = std::dynamic_pointer_cast<proxy::device_manager::Device>(*found);
  ASSERT_TRUE(device);
  const auto pause = concurrent::scaled_wait(proxy::device_manager::kResponsePoll);
  const auto arrived = [&stack] {
    return stack.chip(0)->blocks().hif().last_response_at(sysapi::kHifServiceQueue);
  };
  uint8_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case loads the model anew after the last case's unload.
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "changes", 0, &loaded),
              ZQ_SUCCESS);
    const auto infer = [&] {
      VisionTensors tensors(model, seed++);
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_sync(session, endpoint, loaded, tensors.inputs.data(),
                              tensors.output_buffers.data(), kWaitMs, 0, &request),
                ZQ_SUCCESS);
      expect_vision_reference(model, tensors, request);
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    };
    stack.chip(0)->blocks().set_latency(c.before);
    for (int i = 0; i < c.inferences_before; ++i) {
      infer();
    }
    stack.chip(0)->blocks().set_latency(c.after);
    // The bound catches a look planned at the old time: half the fall after the answer. Tighter
    // bounds are the schedule's own tests' (on a virtual clock, every fall and rise): here, on a
    // loaded machine, the chip's own answers come late by milliseconds now and then, and each
    // answer sooner than the ones before is a fall of its own, seen late once.
    const auto bound = std::max<std::chrono::nanoseconds>(pause, (c.before - c.after) / 2);
    std::optional<CoreHogs> hogs;
    if (c.late_wake_ups) {
      hogs.emplace();
    }
    for (int i = 0; i < kInferencesAfter; ++i) {
      SCOPED_TRACE("inference " + std::to_string(i) + " after the change");
      const auto before = arrived();
      infer();
      const auto arrival = arrived();
      ASSERT_GT(arrival, before) << "no answer noted";
      // The first answer after the change may be looked for at the old time.
      if (i == 0) {
        continue;
      }
      const auto planned_after = device->last_answer_look() - arrival;
      EXPECT_LE(planned_after, bound)
          << std::chrono::duration_cast<microseconds>(planned_after).count() << " us";
    }
    hogs.reset();
    EXPECT_EQ(zq_model_unload(loaded), ZQ_SUCCESS);
  }
}

// Pattern and echo models on one and on two chips: the model id is the crc, each chip holds the
// model in one slot, and synchronous and asynchronous inferences give the reference's bytes.
TEST_F(VisionStackTest, ModelsLoadAndInferOnOneAndTwoChips) {
  struct Case {
    const char* what;
    int chips;
    uint32_t kind;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    uint32_t cycles;
  };
  const Case cases[] = {
      {"pattern, one chip", 1, kPatternKind, {300}, {100, 40}, 0},
      {"echo, one chip", 1, kEchoKind, {64, 200}, {24, 300, 8}, 4200},
      {"pattern, two chips", 2, kPatternKind, {1000}, {256, 16}, 9000},
  };
  int32_t crc = 0x1100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SimVisionModel model =
        write_vision_model(dir_, ++crc, c.kind, c.inputs, c.outputs, c.cycles, 7);
    ServiceStack stack(c.chips);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_endpoint* endpoints = all_endpoints(session);
    ASSERT_NE(endpoints, nullptr);
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, endpoints, model.path.c_str(), "sim", 0, &loaded),
              ZQ_SUCCESS);
    EXPECT_EQ(loaded->handle->model_id, static_cast<uint32_t>(model.crc));
    for (int chip = 0; chip < c.chips; ++chip) {
      EXPECT_EQ(held_slots(stack.chip(chip)).size(), 1U) << "chip " << chip;
    }

    VisionTensors sync_tensors(model, 1);
    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_sync(session, endpoints, loaded, sync_tensors.inputs.data(),
                            sync_tensors.output_buffers.data(), kWaitMs, 0, &request),
              ZQ_SUCCESS);
    expect_vision_reference(model, sync_tensors, request);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);

    // Several at once: each finishes with its own input's outputs, on whichever chip took it.
    ASSERT_NO_FATAL_FAILURE(infer_burst(session, endpoints, loaded, model, 6, 10, "async "));
    EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
    for (int chip = 0; chip < c.chips; ++chip) {
      EXPECT_EQ(stack.chip(chip)->stats().errors(), 0U) << "chip " << chip;
    }
  }
}

// Big echoes of two sizes in turn, each with its own input: every answer holds its own
// inference's bytes and no other's (the buffers on the way are kept between inferences, and a
// smaller inference after a bigger one must not carry the bigger one's bytes).
TEST_F(VisionStackTest, BigEchoesOfTwoSizesInTurnAnswerTheirOwnBytes) {
  const SimVisionModel big = write_vision_model(dir_, 0x2100, kEchoKind, {300000}, {300000});
  const SimVisionModel small =
      write_vision_model(dir_, 0x2101, kEchoKind, {150000}, {100000, 50000});
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_model_t* loaded[2] = {};
  const SimVisionModel* models[2] = {&big, &small};
  for (int m = 0; m < 2; ++m) {
    ASSERT_EQ(zq_model_load_from_file(session, first_endpoint(session), models[m]->path.c_str(),
                                      "sim", 0, &loaded[m]),
              ZQ_SUCCESS);
  }
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const SimVisionModel& model = *models[i % 2];
    VisionTensors tensors(model, static_cast<uint8_t>(17 * i + 1));
    zq_infer_request* request = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zq_infer_sync(session, first_endpoint(session), loaded[i % 2],
                            tensors.inputs.data(), tensors.output_buffers.data(), kWaitMs, 0,
                            &request),
              ZQ_SUCCESS);
    const double call_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    expect_vision_reference(model, tensors, request);
    // The transfer times are milliseconds: some time for hundreds of kilobytes, and within the
    // call's own time (the service's microseconds taken as milliseconds were a thousand times
    // that).
    ASSERT_NE(request->stats, nullptr);
    EXPECT_GT(request->stats->in_xfer_time, 0.0F);
    EXPECT_LE(request->stats->in_xfer_time + request->stats->out_xfer_time, call_ms);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
  for (zq_model_t* model : loaded) {
    EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
  }
  EXPECT_EQ(stack.chip(0)->stats().errors(), 0U);
}

// Echoes from one byte to 64 MiB, around the sizes where the road changes (a 4 KiB page, the 1 MiB
// a read takes at most, the DMA granule's tail): every answer is its own input byte for byte and
// nothing is written past an output's end. Big and small alternate, so a kept buffer that still
// holds a bigger inference's bytes would show.
TEST_F(VisionStackTest, EchoesOfEverySizeAnswerExactlyTheirOwnBytes) {
  constexpr int32_t kKiB = 1024;
  constexpr int32_t kMiB = 1024 * 1024;
  constexpr size_t kGuard = 64;
  const int32_t sizes[] = {64 * kMiB,    1,        kMiB + 1, 4 * kKiB - 1, kMiB,
                           4 * kKiB + 1, kMiB - 1, 4 * kKiB};
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  std::vector<SimVisionModel> models;
  std::vector<zq_model_t*> loaded;
  for (size_t m = 0; m < std::size(sizes); ++m) {
    SCOPED_TRACE(sizes[m]);
    models.push_back(write_vision_model(dir_, static_cast<int32_t>(0x2200 + m), kEchoKind,
                                        {sizes[m]}, {sizes[m]}));
    zq_model_t* model = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, first_endpoint(session), models[m].path.c_str(),
                                      "sim", 0, &model),
              ZQ_SUCCESS);
    loaded.push_back(model);
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t m = 0; m < std::size(sizes); ++m) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(sizes[m]) + " bytes");
      // Bytes that do not repeat at any power of two, so a piece moved to the wrong place shows.
      std::vector<uint8_t> input(static_cast<size_t>(sizes[m]));
      uint32_t state = static_cast<uint32_t>(31 * m + 7 * round + 1);
      for (uint8_t& byte : input) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<uint8_t>(state >> 24);
      }
      std::vector<uint8_t> output(input.size() + kGuard, 0xEE);
      zq_tensor_buffer in{const_cast<uint8_t*>(input.data()), 0, input.size(), 0};
      zq_tensor_buffer out{output.data(), 0, input.size(), 0};
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_sync(session, first_endpoint(session), loaded[m], &in, &out, kWaitMs, 0,
                              &request),
                ZQ_SUCCESS);
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
      const auto expected = platform::oxa2sim::ref::vision_outputs(models[m].computed, input);
      ASSERT_EQ(expected.size(), 1U);
      EXPECT_TRUE(std::equal(expected[0].begin(), expected[0].end(), output.begin()));
      EXPECT_EQ(
          std::count(output.begin() + static_cast<ptrdiff_t>(input.size()), output.end(), 0xEE),
          static_cast<ptrdiff_t>(kGuard));
    }
  }
  for (zq_model_t* model : loaded) {
    EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
  }
  EXPECT_EQ(stack.chip(0)->stats().errors(), 0U);
}

// A second session loading the same file shares the first one's load: the same id, and the chip
// sees no second model load.
TEST_F(VisionStackTest, ASecondSessionSharesTheLoadedModel) {
  const SimVisionModel model = write_vision_model(dir_, 0x2200, kEchoKind, {128}, {64, 64});
  ServiceStack stack(1);
  zq_session* first = stack.open_session();
  zq_session* second = stack.open_session();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  zq_model_t* a = nullptr;
  zq_model_t* b = nullptr;
  ASSERT_EQ(zq_model_load_from_file(first, first_endpoint(first), model.path.c_str(), "a", 0, &a),
            ZQ_SUCCESS);
  const uint64_t loads = stack.chip(0)->stats().requests_by_code[sysapi::kHifVisionLoad];
  ASSERT_EQ(zq_model_load_from_file(second, first_endpoint(second), model.path.c_str(), "b", 0, &b),
            ZQ_SUCCESS);
  EXPECT_EQ(a->handle->model_id, b->handle->model_id);
  EXPECT_EQ(stack.chip(0)->stats().requests_by_code[sysapi::kHifVisionLoad], loads);
  EXPECT_EQ(held_slots(stack.chip(0)).size(), 1U);
  // Both infer on it.
  for (zq_session* session : {first, second}) {
    VisionTensors tensors(model, 3);
    zq_infer_request* request = nullptr;
    ASSERT_EQ(
        zq_infer_sync(session, first_endpoint(session), session == first ? a : b,
                      tensors.inputs.data(), tensors.output_buffers.data(), kWaitMs, 0, &request),
        ZQ_SUCCESS);
    expect_vision_reference(model, tensors, request);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
  EXPECT_EQ(zq_model_free_parameters(a), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_free_parameters(b), ZQ_SUCCESS);
}

// Kind-1 tensors: the input is read from, and the outputs land in, a registered memfd; the
// answer carries the statistics only.
TEST_F(VisionStackTest, SharedMemoryTensorsGetTheirOutputsInPlace) {
  const SimVisionModel model =
      write_vision_model(dir_, 0x3300, kPatternKind, {400}, {120, 36}, 0, 5);
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_model_t* loaded = nullptr;
  ASSERT_EQ(zq_model_load_from_file(session, first_endpoint(session), model.path.c_str(), "shm", 0,
                                    &loaded),
            ZQ_SUCCESS);

  constexpr int kSize = 1 << 16;
  const int fd = fakes::sealed_memory_file("vision_stack", kSize);
  ASSERT_GE(fd, 0);
  auto* base =
      static_cast<uint8_t*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(base, MAP_FAILED);
  std::memset(base, 0xEE, kSize);
  const auto input = vision_input_bytes(model.input_size, 9);
  constexpr uint64_t kInputAt = 64;
  constexpr uint64_t kOutputAt[] = {4096, 8192 + 4};
  std::memcpy(base + kInputAt, input.data(), input.size());

  zq_shm_desc* desc = nullptr;
  ASSERT_EQ(zq_shmfd_register(session, fd, kSize, 0, 0, &desc), ZQ_SUCCESS);
  zq_tensor_buffer inputs[] = {{desc, kInputAt, model.input_size, 1}};
  zq_tensor_buffer outputs[] = {{desc, kOutputAt[0], model.output_sizes[0], 1},
                                {desc, kOutputAt[1], model.output_sizes[1], 1}};
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_sync(session, first_endpoint(session), loaded, inputs, outputs, kWaitMs, 0,
                          &request),
            ZQ_SUCCESS);
  const auto expected = sim::ref::vision_outputs(model.computed, input);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE("output " + std::to_string(k));
    EXPECT_EQ(std::vector<uint8_t>(base + kOutputAt[k], base + kOutputAt[k] + expected[k].size()),
              expected[k]);
    EXPECT_EQ(base[kOutputAt[k] + expected[k].size()], 0xEE);  // nothing past the piece
  }
  ASSERT_NE(request->stats, nullptr);
  EXPECT_EQ(request->stats->hw_total_cycles, sim::ref::vision_cycles(model.computed));
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  EXPECT_EQ(zq_shmfd_unregister(desc), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
  ::munmap(base, kSize);
  ::close(fd);
}

// Faults on the inference's way: the firmware's failure word, a failing transfer engine. Each is
// answered with its status and no outputs, and the next inference works.
TEST_F(VisionStackTest, InferenceFaultsReachTheClient) {
  struct Case {
    const char* what;
    const char* fault;
    std::optional<uint32_t> code;
    std::vector<uint64_t> args;
    int status;
  };
  const Case cases[] = {
      {"failure word", "hif.status", sysapi::kHifVisionInfer, {0xFAB0E0F0}, 561},
      {"transfer engine fails", "dma.error", std::nullopt, {}, ZQ_ENDPOINT_DMA_FAILED},
  };
  const SimVisionModel model = write_vision_model(dir_, 0x4400, kEchoKind, {512}, {256, 128});
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoint = first_endpoint(session);
  zq_model_t* loaded = nullptr;
  ASSERT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "faults", 0, &loaded),
            ZQ_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FaultArming arming;
    arming.code = c.code;
    arming.args = c.args;
    stack.chip(0)->faults().arm(c.fault, arming);
    VisionTensors failed(model, 4);
    zq_infer_request* request = nullptr;
    EXPECT_EQ(zq_infer_sync(session, endpoint, loaded, failed.inputs.data(),
                            failed.output_buffers.data(), kWaitMs, 0, &request),
              c.status);
    for (const auto& output : failed.outputs) {
      EXPECT_EQ(output, std::vector<uint8_t>(output.size(), 0xEE));
    }
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    stack.chip(0)->faults().disarm(c.fault);

    VisionTensors tensors(model, 5);
    request = nullptr;
    ASSERT_EQ(zq_infer_sync(session, endpoint, loaded, tensors.inputs.data(),
                            tensors.output_buffers.data(), kWaitMs, 0, &request),
              ZQ_SUCCESS);
    expect_vision_reference(model, tensors, request);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
}

// The firmware refuses the model load: the client hears 520, the service rolls the load back
// (the chip holds no slot, the CP index is free again) and the next load of it succeeds.
TEST_F(VisionStackTest, ARefusedLoadIsRolledBackAndTheModelLoadsAfterwards) {
  const SimVisionModel model = write_vision_model(dir_, 0x5500, kPatternKind, {96}, {32});
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoint = first_endpoint(session);
  sim::FaultArming refuse = sim::FaultArming::times(1);
  refuse.code = sysapi::kHifVisionLoad;
  refuse.args = {0xFAB0E0F0};
  stack.chip(0)->faults().arm("hif.status", refuse);
  zq_model_t* loaded = nullptr;
  EXPECT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "refused", 0, &loaded),
            ZQ_MODEL_LOAD_FAILURE);
  EXPECT_TRUE(logged(stack, "model load via hif failed status = fab0e0f0"));
  EXPECT_TRUE(held_slots(stack.chip(0)).empty());
  const auto device = stack.device_manager().get_device_by_id(0);
  ASSERT_TRUE(device && *device);
  EXPECT_FALSE((*device)->get_model_device_bind_by_id(model.crc));
  // The index the refused load took is free again: all 127 can be taken.
  std::vector<uint8_t> free_indices;
  while (const auto index = (*device)->alloc_cp_idx()) {
    free_indices.push_back(*index);
  }
  EXPECT_EQ(free_indices.size(), sim::VisionSlots::kSlots - 1);
  for (const uint8_t index : free_indices) {
    EXPECT_TRUE((*device)->free_cp_idx(index));
  }

  loaded = nullptr;
  ASSERT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "again", 0, &loaded),
            ZQ_SUCCESS);
  EXPECT_EQ(held_slots(stack.chip(0)).size(), 1U);
  VisionTensors tensors(model, 6);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_sync(session, endpoint, loaded, tensors.inputs.data(),
                          tensors.output_buffers.data(), kWaitMs, 0, &request),
            ZQ_SUCCESS);
  expect_vision_reference(model, tensors, request);
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
}

// A section spoilt on its way into the chip fails the load's integrity check (the sub-flow's
// 546); the client hears 520 and nothing of the load stays. Where the section lands is learnt
// from a first service, whose fresh memory books the same places.
TEST_F(VisionStackTest, ASpoiltSectionFailsTheLoad) {
  const SimVisionModel model = write_vision_model(dir_, 0x6600, kEchoKind, {200}, {100});
  uint64_t params_address = 0;
  {
    ServiceStack stack(1);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, first_endpoint(session), model.path.c_str(), "one",
                                      0, &loaded),
              ZQ_SUCCESS);
    const auto device = stack.device_manager().get_device_by_id(0);
    ASSERT_TRUE(device && *device);
    const auto binding = (*device)->get_model_device_bind_by_id(model.crc);
    ASSERT_TRUE(binding && *binding);
    params_address = (*binding)->get_bin_tensors()->at(3)->get_address();
    EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
  }
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  sim::FaultArming spoil = sim::FaultArming::times(1);
  spoil.args = {params_address + 8, 4};
  stack.chip(0)->faults().arm("mem.corrupt", spoil);
  zq_model_t* loaded = nullptr;
  EXPECT_EQ(zq_model_load_from_file(session, first_endpoint(session), model.path.c_str(), "two", 0,
                                    &loaded),
            ZQ_MODEL_LOAD_FAILURE);
  EXPECT_TRUE(logged(stack, "model bin integrity check failed"));
  EXPECT_TRUE(held_slots(stack.chip(0)).empty());
  const auto device = stack.device_manager().get_device_by_id(0);
  ASSERT_TRUE(device && *device);
  EXPECT_FALSE((*device)->get_model_device_bind_by_id(model.crc));
}

// Polls `done` until it holds or the generous bound passes.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + ServiceStack::kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The firmware never answers: at the device's (scaled) bound the client hears 560 and the device
// is no longer responding, or 568 and thermally inactive when the chip got that hot meanwhile;
// with firmware logging on, the firmware's log memory is dumped into the working directory.
TEST_F(VisionStackTest, AnUnansweredInferenceTimesOut) {
  struct Case {
    const char* what;
    bool hot;
    bool fw_log;
    int status;
    proxy::device_manager::ENDPOINT_STATE state;
  };
  const Case cases[] = {
      {"no answer", false, true, 560, proxy::device_manager::ENDPOINT_STATE_NOT_RESPONDING},
      {"no answer, chip at thermal level 4", true, false, 568,
       proxy::device_manager::ENDPOINT_STATE_THERMAL_INACTIVE},
  };
  const SimVisionModel model = write_vision_model(dir_, 0x7700, kEchoKind, {128}, {64});
  const fs::path previous = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path run_dir = dir_ / (c.hot ? "hot" : "cool");
    fs::create_directories(run_dir);
    fs::current_path(run_dir);  // where the firmware log dump goes
    {
      ServiceStack stack(1);
      conf_mgmnt::proxy::get_proxy_config().firmware_logging_en = c.fw_log;
      zq_session* session = stack.open_session();
      ASSERT_NE(session, nullptr);
      zq_endpoint* endpoint = first_endpoint(session);
      zq_model_t* loaded = nullptr;
      ASSERT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "drop", 0, &loaded),
                ZQ_SUCCESS);
      sim::FaultArming drop = sim::FaultArming::times(1);
      drop.code = sysapi::kHifVisionInfer;
      stack.chip(0)->faults().arm("hif.drop", drop);
      // The device's 250 s bound becomes one second; the client's list wait is not scaled.
      concurrent::ScopedWaitScale fast(0.004);
      VisionTensors tensors(model, 8);
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_async(session, endpoint, loaded, tensors.inputs.data(),
                               tensors.output_buffers.data(), 0, &request),
                ZQ_SUCCESS);
      if (c.hot) {
        // Hot only once the flow waits for the answer: a device already marked inactive would
        // not be waited on.
        ASSERT_TRUE(eventually([&] { return logged(stack, "before wait_for_hif_resp"); }));
        stack.chip(0)->blocks().set_thermal_level(4);
      }
      zq_infer_request* finished = nullptr;
      // The answer comes once the flow has dumped the firmware's log areas (56 MiB read from the
      // chip) and checked the model's sections: under a sanitizer on a loaded machine that takes
      // longer than the other waits here allow.
      EXPECT_EQ(
          zq_infer_wait_for_completion(session, nullptr, 0, kDiagnosedAnswerWaitMs, &finished),
          c.status);
      EXPECT_EQ(finished, request);
      const auto device = stack.device_manager().get_device_by_id(0);
      ASSERT_TRUE(device && *device);
      EXPECT_EQ((*device)->get_device_state(), c.state);
      EXPECT_EQ(logged(stack, "Firmware logging enabled"), c.fw_log);
      EXPECT_FALSE(logged(stack, "Firmware logging failed"));
      EXPECT_FALSE(logged(stack, "model bin integrity check failed"));
      EXPECT_TRUE(logged(stack, " model cp_index: "));
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
      EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
    }
    fs::current_path(previous);
    std::vector<fs::path> dumps;
    for (const auto& name : fakes::directory_entries(run_dir.string())) {
      if (name.starts_with("fw_log_dev_id_0_flow_id_")) {
        dumps.push_back(run_dir / name);
      }
    }
    ASSERT_EQ(dumps.size(), c.fw_log ? 1U : 0U);
    for (const auto& dump : dumps) {
      EXPECT_EQ(fs::file_size(dump), 0x380E380U);
    }
    fs::remove_all(run_dir);
  }
}

// A host sleep drains the device's queues while three inferences wait for their answers: each
// gives its buffer set back, so a fourth inference of the model (three sets) still runs.
TEST_F(VisionStackTest, InferencesDrainedMidFlightLeaveTheBufferSets) {
  const SimVisionModel model = write_vision_model(dir_, 0x8800, kPatternKind, {256}, {128});
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoint = first_endpoint(session);
  zq_model_t* loaded = nullptr;
  ASSERT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "drain", 0, &loaded),
            ZQ_SUCCESS);
  sim::FaultArming slow = sim::FaultArming::times(3);
  slow.code = sysapi::kHifVisionInfer;
  slow.args = {2'000'000};
  stack.chip(0)->faults().arm("hif.delay", slow);
  std::vector<std::unique_ptr<VisionTensors>> drained;
  for (int i = 0; i < 3; ++i) {
    drained.push_back(std::make_unique<VisionTensors>(model, static_cast<uint8_t>(20 + i)));
    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_async(session, endpoint, loaded, drained.back()->inputs.data(),
                             drained.back()->output_buffers.data(), 0, &request),
              ZQ_SUCCESS);
  }
  ASSERT_TRUE(eventually(
      [&] { return stack.chip(0)->stats().requests_by_code[sysapi::kHifVisionInfer] == 3; }));
  const auto device = stack.device_manager().get_device_by_id(0);
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->abort_queued_flows(), 0);

  VisionTensors tensors(model, 30);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_sync(session, endpoint, loaded, tensors.inputs.data(),
                          tensors.output_buffers.data(), kWaitMs, 0, &request),
            ZQ_SUCCESS);
  expect_vision_reference(model, tensors, request);
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
}

// Every answer of the firmware comes 5 ms late: a burst of inferences queues up on the chip and
// each still finishes, in order, with its own input's outputs.
TEST_F(VisionStackTest, SlowFirmwareAnswersEveryInferenceInTurn) {
  const SimVisionModel model = write_vision_model(dir_, 0x9900, kEchoKind, {300}, {150, 150});
  StackOptions options;
  options.chip_config = R"({"defaults": {"latency_us": 5000}})";
  ServiceStack stack(options);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* endpoint = first_endpoint(session);
  zq_model_t* loaded = nullptr;
  ASSERT_EQ(zq_model_load_from_file(session, endpoint, model.path.c_str(), "slow", 0, &loaded),
            ZQ_SUCCESS);
  constexpr int kBurst = 12;
  ASSERT_NO_FATAL_FAILURE(infer_burst(session, endpoint, loaded, model, kBurst, 40, "inference "));
  EXPECT_EQ(stack.chip(0)->stats().requests_by_code[sysapi::kHifVisionInfer],
            static_cast<uint64_t>(kBurst));
  EXPECT_EQ(stack.chip(0)->stats().errors(), 0U);
  EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
}

}  // namespace
}  // namespace vlt::zeu::integration
