// The firmware's vision model slots: request 0x100 loads a model context into slot 1..127
// (checking it against the command stream it names), 0x101 frees a slot, 0x102 runs the model of
// a slot on one of its three buffer sets. A slot keeps the 204-byte context, what the model's
// descriptor says the chip computes and the number of inferences since the load; an MCP boot or
// stop and a power loss forget every slot. The ref:: functions predict what an inference writes.
//
// Requests run on firmware threads under Firmware::exec_mutex(); slot() may be called from any
// thread (it holds the firmware still while it copies).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/hif.h"

namespace vlt::zeu::platform::oxa2sim {

class Firmware;

// What the chip computes for a vision model; see SimVisionHeader.
struct VisionModel {
  SimVisionHeader header;
  std::vector<SimVisionOutput> outputs;
};

// The descriptor at the start of a parameters section of `n` bytes; nullopt when there is none
// (an opaque model) or it is malformed (no magic, more than 16 outputs, cut short).
[[nodiscard]] std::optional<VisionModel> parse_vision_descriptor(const uint8_t* bytes, size_t n);

namespace ref {

// FNV-1a, 32 bits (basis 0x811C9DC5, prime 0x01000193).
[[nodiscard]] uint32_t fnv1a32(std::span<const uint8_t> bytes);

// The outputs, in descriptor order, of an inference of `model` on input `in` (its first in_size
// bytes count; missing bytes read as 0). Pattern: output k byte j = byte (j mod 4) of the input's
// FNV-1a hash XOR (j + 31k + seed) mod 256. Echo: output k byte j = input byte
// (sum of the sizes of the outputs before k + j) mod in_size.
[[nodiscard]] std::vector<std::vector<uint8_t>> vision_outputs(const VisionModel& model,
                                                               std::span<const uint8_t> in);

// The same outputs handed over in pieces, in order: `piece(k, at, bytes)` gives bytes [at,
// at + bytes.size()) of output k. The bytes live only for the call; an echo's are runs of `in`.
using OutputPieceFn = std::function<void(size_t k, size_t at, std::span<const uint8_t> bytes)>;
void for_each_output_piece(const VisionModel& model, std::span<const uint8_t> in,
                           const OutputPieceFn& piece);

// An echo's outputs as runs of its input, in order: `run(k, at, from, length)` gives bytes [at,
// at + length) of output k as input bytes [from, from + length). Nothing for another kind or an
// empty input.
using EchoRunFn = std::function<void(size_t k, size_t at, size_t from, size_t length)>;
void for_each_echo_run(const VisionModel& model, const EchoRunFn& run);

// The cycles an inference of `model` reports (the descriptor's, 100000 when it gives 0); 1 for an
// opaque model.
[[nodiscard]] uint32_t vision_cycles(const std::optional<VisionModel>& model);

}  // namespace ref

// The model context the host writes before a load (little-endian byte offsets).
namespace vision_context {
inline constexpr size_t kSize = 204;
inline constexpr size_t kParamsAddr = 20;
inline constexpr size_t kCmdAddr = 40;
inline constexpr size_t kCmdLength = 48;
inline constexpr size_t kLastQid = 56;
inline constexpr size_t kLastPktid = 64;
inline constexpr size_t kLastCmdid = 72;
inline constexpr size_t kLastWordAddr = 80;
inline constexpr size_t kInputs = 88;    // 3 x u64, one per buffer set
inline constexpr size_t kOutputs = 112;  // 3 x u64
}  // namespace vision_context

struct VisionSlot {
  std::array<uint8_t, vision_context::kSize> context{};
  std::optional<VisionModel> model;  // none: opaque
  uint32_t served = 0;               // inferences since the load
};

class VisionSlots {
 public:
  static constexpr uint32_t kLoadCode = 0x100;
  static constexpr uint32_t kUnloadCode = 0x101;
  static constexpr uint32_t kInferCode = 0x102;
  static constexpr uint32_t kBufferSets = 3;
  static constexpr uint32_t kSlots = 128;  // indices 1..127 are usable

  // Registers the requests and the state reset with `firmware`.
  explicit VisionSlots(Firmware& firmware);

  // A copy of slot `cp`; nullopt when it is free or out of range.
  [[nodiscard]] std::optional<VisionSlot> slot(uint32_t cp);

 private:
  void load(const Hif::Request& req, Hif::Response* rsp);
  void unload(const Hif::Request& req, Hif::Response* rsp);
  void infer(const Hif::Request& req, Hif::Response* rsp);
  // Copies `n` bytes of chip memory from `from` to `to` (ranges apart), memory to memory.
  void copy_memory(uint64_t to, uint64_t from, size_t n);
  // The status of a context's checks against the command stream it names.
  [[nodiscard]] uint32_t check_context(const std::array<uint8_t, vision_context::kSize>& ctx);

  Firmware& firmware_;
  std::array<std::optional<VisionSlot>, kSlots> slots_;  // guarded by the firmware's exec mutex
  // The input of the inference being run, kept between inferences (a megabyte block per
  // inference was a fresh allocation); guarded by the firmware's exec mutex.
  std::vector<uint8_t> input_;
};

}  // namespace vlt::zeu::platform::oxa2sim
