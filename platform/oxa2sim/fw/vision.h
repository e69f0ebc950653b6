// The firmware's vision model slots: request 0x100 loads a model context into slot 1..127
// (checking it against the command stream it names), 0x101 frees a slot. A slot keeps the 204-byte
// context and what the model's descriptor says the chip computes; an MCP boot or stop and a power
// loss forget every slot.
//
// Requests run on firmware threads under Firmware::exec_mutex(); slot() may be called from any
// thread (it holds the firmware still while it copies).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/hif.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;
class Firmware;

// What the chip computes for a vision model; see SimVisionHeader.
struct VisionModel {
  SimVisionHeader header;
  std::vector<SimVisionOutput> outputs;
};

// The descriptor at the start of a parameters section of `n` bytes; nullopt when there is none
// (an opaque model) or it is malformed (no magic, more than 16 outputs, cut short).
[[nodiscard]] std::optional<VisionModel> parse_vision_descriptor(const uint8_t* bytes, size_t n);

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
  static constexpr uint32_t kSlots = 128;  // indices 1..127 are usable

  // Registers the requests and the state reset with `firmware`.
  VisionSlots(Chip& chip, Firmware& firmware);

  // A copy of slot `cp`; nullopt when it is free or out of range.
  [[nodiscard]] std::optional<VisionSlot> slot(uint32_t cp);

 private:
  void load(const Hif::Request& req, Hif::Response* rsp);
  void unload(const Hif::Request& req, Hif::Response* rsp);
  // The status of a context's checks against the command stream it names.
  [[nodiscard]] uint32_t check_context(const std::array<uint8_t, vision_context::kSize>& ctx);

  Chip& chip_;
  Firmware& firmware_;
  std::array<std::optional<VisionSlot>, kSlots> slots_;  // guarded by the firmware's exec mutex
};

}  // namespace vlt::zeu::platform::oxa2sim
