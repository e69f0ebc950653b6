// Test helper: models from tools/oxa-modelgen placed in a simulated chip's memory the way the
// service places them (sections, buffer sets and the 204-byte vision model context; the LLM model
// file at 0x90000000), and the host-interface requests that load them. Test-only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/fw/vision.h"
#include "platform/oxa2sim/test_chip.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::platform::oxa2sim {

inline constexpr uint64_t kVisionContextAddr = 0x8E000000;
inline constexpr uint64_t kLlmBase = 0x90000000;

struct PlacedVision {
  tools::modelgen::VisionModelDesc desc;
  uint64_t cmd = 0;
  uint64_t params = 0;
  std::array<uint64_t, 3> inputs{};
  std::array<uint64_t, 3> outputs{};
  std::array<uint8_t, vision_context::kSize> context{};
};

// A pattern/echo model with the given tensor sizes and its sections and buffer sets in DDR from
// `base` (every piece 64 KB apart); the context is built but not written.
inline PlacedVision place_vision(TestChip& t, const std::vector<int32_t>& in_sizes,
                                 const std::vector<int32_t>& out_sizes,
                                 tools::modelgen::SimVisionOptions sim, int32_t crc, uint64_t base,
                                 bool with_descriptor = true) {
  namespace c = vision_context;
  PlacedVision p;
  p.desc = tools::modelgen::simple_vision_model(in_sizes, out_sizes);
  tools::modelgen::add_sim_sections(p.desc, sim, crc);
  if (!with_descriptor) {
    p.desc.sections.params.assign(64, 0x5A);
  }
  uint64_t at = base;
  auto put = [&](const std::vector<uint8_t>& bytes) {
    const uint64_t addr = at;
    t->write(addr, bytes.data(), bytes.size());
    at += (bytes.size() + 0xFFFF) / 0x10000 * 0x10000 + 0x10000;
    return addr;
  };
  const auto& s = p.desc.sections;
  p.cmd = put(s.cmd_stream);
  const uint64_t nnp = put(s.nnp_kernel);
  const uint64_t weights = put(s.weights);
  p.params = put(s.params);
  const uint64_t vpu_params = put(s.vpu_params);
  const uint64_t vpu_kernel = put(s.vpu_kernel);
  const uint64_t length = load_le<uint32_t>(s.cmd_stream.data() + 20);
  auto& ctx = p.context;
  store_le<uint32_t>(ctx.data() + 0, static_cast<uint32_t>(crc));
  store_le<uint64_t>(ctx.data() + 4, nnp);
  store_le<uint64_t>(ctx.data() + 12, weights);
  store_le<uint64_t>(ctx.data() + c::kParamsAddr, p.params);
  store_le<uint32_t>(ctx.data() + 28, static_cast<uint32_t>(vpu_kernel));
  store_le<uint64_t>(ctx.data() + 32, vpu_params);
  store_le<uint64_t>(ctx.data() + c::kCmdAddr, p.cmd);
  store_le<uint64_t>(ctx.data() + c::kCmdLength, length);
  store_le<uint64_t>(ctx.data() + c::kLastQid, s.cmd_stream[length - 3]);
  store_le<uint64_t>(ctx.data() + c::kLastPktid,
                     static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(
                         load_le<uint32_t>(s.cmd_stream.data() + length + 1)))));
  store_le<uint64_t>(ctx.data() + c::kLastCmdid, s.cmd_stream[length - 4]);
  store_le<uint64_t>(ctx.data() + c::kLastWordAddr, p.cmd + length - 4);
  for (size_t k = 0; k < 3; ++k) {
    p.inputs[k] = at;
    at += 0x100000;
    p.outputs[k] = at;
    at += 0x100000;
    store_le<uint64_t>(ctx.data() + c::kInputs + 8 * k, p.inputs[k]);
    store_le<uint64_t>(ctx.data() + c::kOutputs + 8 * k, p.outputs[k]);
    store_le<uint64_t>(ctx.data() + 136 + 8 * k, at);
    at += 0x10000;
  }
  store_le<uint64_t>(ctx.data() + 184, 500);
  return p;
}

// Writes `context` at the context address and sends the load of slot `cp`.
inline TestChip::Response load_vision(TestChip& t,
                                      const std::array<uint8_t, vision_context::kSize>& context,
                                      uint32_t cp, uint32_t cmd_id = 0xABCD0001) {
  t->write(kVisionContextAddr, context.data(), context.size());
  return t.call(TestChip::request(cmd_id, VisionSlots::kLoadCode,
                                  {{4, cp}, {5, static_cast<uint32_t>(kVisionContextAddr)}}));
}

// Writes the LLM model file at 0x90000000 and sends the load.
inline TestChip::Response load_llm(TestChip& t, const tools::modelgen::LlmFileDesc& desc,
                                   uint32_t cmd_id = 0xABCD0002) {
  const std::vector<uint8_t> file = tools::modelgen::build_llm_file(desc);
  t->write(kLlmBase, file.data(), file.size());
  return t.call(TestChip::request(cmd_id, 0x110,
                                  {{5, static_cast<uint32_t>(kLlmBase)}, {10, 1860}, {11, 140}}));
}

}  // namespace vlt::zeu::platform::oxa2sim
