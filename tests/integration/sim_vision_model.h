// Vision models for the simulated chip in end-to-end tests: a model file made by oxa-modelgen, the
// host tensors of one inference and the check of its outputs and statistics against what the
// chip's reference computation predicts.
//
//   const SimVisionModel model = write_vision_model(dir, 0x1100, kEchoKind, {300}, {100, 40});
//   VisionTensors tensors(model, 1);
//   zq_infer_sync(session, endpoint, loaded, tensors.inputs.data(),
//                 tensors.output_buffers.data(), ...);
//   expect_vision_reference(model, tensors, request);
#pragma once

#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/logging/log_capture.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/fw/vision.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::integration {

inline constexpr uint32_t kPatternKind = 0;
inline constexpr uint32_t kEchoKind = 1;

// A vision model file for the simulated chip and what the chip computes for it.
struct SimVisionModel {
  std::string path;
  int32_t crc = 0;
  platform::oxa2sim::VisionModel computed;
  uint32_t input_size = 0;  // all inputs, one after another
  std::vector<uint32_t> input_sizes;
  std::vector<uint32_t> output_sizes;
};

// Writes the model file `vision_<crc>.bin` into `dir`; the model id is `crc`.
inline SimVisionModel write_vision_model(const std::filesystem::path& dir, int32_t crc,
                                         uint32_t kind, const std::vector<int32_t>& inputs,
                                         const std::vector<int32_t>& outputs, uint32_t cycles = 0,
                                         uint32_t seed = 0) {
  namespace gen = tools::modelgen;
  SimVisionModel model;
  auto desc = gen::simple_vision_model(inputs, outputs);
  gen::add_sim_sections(desc, gen::SimVisionOptions{kind, cycles, seed}, crc);
  const std::vector<uint8_t> bytes = gen::build_vision_blob(desc);
  model.path = (dir / ("vision_" + std::to_string(crc) + ".bin")).string();
  logger::testing::write_text(model.path, std::string(bytes.begin(), bytes.end()));
  model.crc = crc;
  const auto computed = platform::oxa2sim::parse_vision_descriptor(desc.sections.params.data(),
                                                                   desc.sections.params.size());
  EXPECT_TRUE(computed.has_value());
  if (computed) {
    model.computed = *computed;
  }
  for (const int32_t size : inputs) {
    model.input_size += static_cast<uint32_t>(size);
    model.input_sizes.push_back(static_cast<uint32_t>(size));
  }
  for (const int32_t size : outputs) {
    model.output_sizes.push_back(static_cast<uint32_t>(size));
  }
  return model;
}

inline std::vector<uint8_t> vision_input_bytes(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return bytes;
}

// One inference's host tensors: the inputs one after another in one host buffer, one buffer per
// output, each filled with 0xEE.
struct VisionTensors {
  VisionTensors(const SimVisionModel& model, uint8_t seed)
      : input(vision_input_bytes(model.input_size, seed)) {
    uint64_t at = 0;
    for (const uint32_t size : model.input_sizes) {
      inputs.push_back({input.data() + at, 0, size, 0});
      at += size;
    }
    for (const uint32_t size : model.output_sizes) {
      outputs.emplace_back(size, 0xEE);
    }
    for (auto& output : outputs) {
      output_buffers.push_back({output.data(), 0, output.size(), 0});
    }
  }
  VisionTensors(const VisionTensors&) = delete;
  VisionTensors& operator=(const VisionTensors&) = delete;

  // True while no output byte was written.
  [[nodiscard]] bool outputs_untouched() const {
    for (const auto& output : outputs) {
      if (output != std::vector<uint8_t>(output.size(), 0xEE)) {
        return false;
      }
    }
    return true;
  }

  std::vector<uint8_t> input;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<zq_tensor_buffer> inputs;
  std::vector<zq_tensor_buffer> output_buffers;
};

// True when the outputs are those the chip computes for the input.
inline bool vision_outputs_match(const SimVisionModel& model, const VisionTensors& tensors) {
  return platform::oxa2sim::ref::vision_outputs(model.computed, tensors.input) == tensors.outputs;
}

// Checks the outputs and the statistics of a finished inference against the chip's reference.
inline void expect_vision_reference(const SimVisionModel& model, const VisionTensors& tensors,
                                    const zq_infer_request* request) {
  const auto expected = platform::oxa2sim::ref::vision_outputs(model.computed, tensors.input);
  ASSERT_EQ(expected.size(), tensors.outputs.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE("output " + std::to_string(k));
    EXPECT_EQ(tensors.outputs[k], expected[k]);
  }
  ASSERT_NE(request, nullptr);
  ASSERT_NE(request->stats, nullptr);
  const zq_infer_stats& stats = *request->stats;
  EXPECT_EQ(stats.ep_core_clk, 800U);
  EXPECT_EQ(stats.ep_nnp_clk, 1000U);
  EXPECT_EQ(stats.ep_sbp_clk, 600U);
  EXPECT_EQ(stats.ep_dram_clk, 900U);
  const uint32_t cycles = platform::oxa2sim::ref::vision_cycles(model.computed);
  EXPECT_EQ(stats.hw_total_cycles, cycles);
  EXPECT_EQ(stats.hw_fp_computation_cycles, 0U);
  EXPECT_FLOAT_EQ(stats.latency, static_cast<float>(cycles) / 600.0F);
  EXPECT_GE(stats.value44, 1U);  // inferences the slot served, this one included
  EXPECT_EQ(stats.value48, 0U);
}

// The slots of `chip` that hold a model, by CP index.
inline std::vector<uint32_t> held_slots(const std::shared_ptr<platform::oxa2sim::Chip>& chip) {
  std::vector<uint32_t> held;
  for (uint32_t cp = 1; cp < platform::oxa2sim::VisionSlots::kSlots; ++cp) {
    if (chip->blocks().vision().slot(cp)) {
      held.push_back(cp);
    }
  }
  return held;
}

// A test of vision models on the service: a folder of its own for the model files it writes, and
// the session's group of every endpoint.
class VisionModelTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = logger::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The session's first chip, nullptr when it has none.
  static zq_endpoint* first_endpoint(zq_session* session) {
    zq_endpoint* list = nullptr;
    int count = 0;
    EXPECT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    return count > 0 ? list : nullptr;
  }
  static zq_endpoint* all_endpoints(zq_session* session) {
    zq_endpoint* group = nullptr;
    EXPECT_EQ(zq_endpoint_get_default_group(session, 0, &group), ZQ_SUCCESS);
    return group;
  }

  std::filesystem::path dir_;
};

}  // namespace vlt::zeu::integration
