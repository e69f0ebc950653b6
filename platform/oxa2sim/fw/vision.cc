#include "platform/oxa2sim/fw/vision.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/metrics/stage_marks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/fw/firmware.h"
#include "platform/oxa2sim/fw/mcp.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// The longest command stream a context may name; a longer one is a broken context.
constexpr uint64_t kMaxCmdStream = 1ull << 32;

uint64_t ctx_u64(const std::array<uint8_t, vision_context::kSize>& ctx, size_t at) {
  return load_le<uint64_t>(ctx.data() + at);
}

}  // namespace

namespace ref {

uint32_t fnv1a32(std::span<const uint8_t> bytes) {
  uint32_t h = 0x811C9DC5;
  for (uint8_t b : bytes) {
    h = (h ^ b) * 0x01000193;
  }
  return h;
}

void for_each_output_piece(const VisionModel& model, std::span<const uint8_t> in,
                           const OutputPieceFn& piece) {
  const uint32_t in_size = model.header.in_size;
  // The input as the model sees it: its first in_size bytes, missing ones 0. Copied only when
  // short: at a megabyte per inference the chip's own work is the copies.
  std::span<const uint8_t> input = in.first(std::min<size_t>(in.size(), in_size));
  std::vector<uint8_t> padded;
  if (input.size() < in_size) {
    padded.assign(in_size, 0);
    std::copy(input.begin(), input.end(), padded.begin());
    input = padded;
  }
  const bool echo = model.header.kind == kSimVisionEcho;
  if (echo && in_size != 0) {
    for_each_echo_run(model, [&](size_t k, size_t at, size_t from, size_t length) {
      piece(k, at, input.subspan(from, length));
    });
    return;
  }
  const uint32_t hash = echo ? 0 : fnv1a32(input);
  for (size_t k = 0; k < model.outputs.size(); ++k) {
    std::vector<uint8_t> out(model.outputs[k].size, 0);
    for (size_t j = 0; !echo && j < out.size(); ++j) {
      out[j] = static_cast<uint8_t>((hash >> (8 * (j % 4))) ^
                                    static_cast<uint8_t>(j + 31 * k + model.header.seed));
    }
    piece(k, 0, out);
  }
}

void for_each_echo_run(const VisionModel& model, const EchoRunFn& run) {
  const uint32_t in_size = model.header.in_size;
  if (model.header.kind != kSimVisionEcho || in_size == 0) {
    return;
  }
  uint64_t before = 0;  // bytes of the outputs before this one
  for (size_t k = 0; k < model.outputs.size(); ++k) {
    const size_t size = model.outputs[k].size;
    // The input repeated from byte (before mod in_size) on, in runs as long as they go.
    size_t at = 0;
    for (size_t from = before % in_size; at < size; from = 0) {
      const size_t length = std::min<size_t>(size - at, in_size - from);
      run(k, at, from, length);
      at += length;
    }
    before += size;
  }
}

std::vector<std::vector<uint8_t>> vision_outputs(const VisionModel& model,
                                                 std::span<const uint8_t> in) {
  std::vector<std::vector<uint8_t>> outs(model.outputs.size());
  for (size_t k = 0; k < outs.size(); ++k) {
    outs[k].reserve(model.outputs[k].size);
  }
  for_each_output_piece(model, in,
                        [&outs](size_t k, size_t, std::span<const uint8_t> bytes) {
                          outs[k].insert(outs[k].end(), bytes.begin(), bytes.end());
                        });
  return outs;
}

uint32_t vision_cycles(const std::optional<VisionModel>& model) {
  if (!model) {
    return 1;
  }
  return model->header.cycles != 0 ? model->header.cycles : kSimVisionDefaultCycles;
}

}  // namespace ref

std::optional<VisionModel> parse_vision_descriptor(const uint8_t* bytes, size_t n) {
  VisionModel m;
  if (n < sizeof m.header) {
    return std::nullopt;
  }
  std::memcpy(&m.header, bytes, sizeof m.header);
  if (std::memcmp(m.header.magic, SimVisionHeader{}.magic, sizeof m.header.magic) != 0 ||
      m.header.n_out > kSimVisionMaxOutputs ||
      n < sizeof m.header + m.header.n_out * sizeof(SimVisionOutput)) {
    return std::nullopt;
  }
  m.outputs.resize(m.header.n_out);
  std::memcpy(m.outputs.data(), bytes + sizeof m.header, m.header.n_out * sizeof(SimVisionOutput));
  return m;
}

VisionSlots::VisionSlots(Firmware& firmware) : firmware_(firmware) {
  firmware_.register_request(
      kLoadCode, {10},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { load(req, rsp); });
  firmware_.register_request(
      kUnloadCode, {10},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { unload(req, rsp); });
  firmware_.register_request(
      kInferCode, {12},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { infer(req, rsp); });
  firmware_.add_state_reset_hook([this] { slots_.fill(std::nullopt); });
}

std::optional<VisionSlot> VisionSlots::slot(uint32_t cp) {
  Firmware::Hold hold(firmware_);
  if (cp >= kSlots) {
    return std::nullopt;
  }
  return slots_[cp];
}

uint32_t VisionSlots::check_context(const std::array<uint8_t, vision_context::kSize>& ctx) {
  namespace c = vision_context;
  const uint64_t cmd = ctx_u64(ctx, c::kCmdAddr);
  const uint64_t length = ctx_u64(ctx, c::kCmdLength);
  // The stream's last word and the packet id just past the stream's end must be readable.
  if (length < 4 || length > kMaxCmdStream || cmd + length + 5 < cmd ||
      !firmware_.memory_readable(cmd, length + 5)) {
    return kHifBadContext;
  }
  uint8_t tail[9] = {};
  firmware_.read_memory(cmd + length - 4, tail, sizeof tail);
  const bool ok = ctx_u64(ctx, c::kLastWordAddr) == cmd + length - 4 &&
                  ctx_u64(ctx, c::kLastCmdid) == tail[0] && ctx_u64(ctx, c::kLastQid) == tail[1] &&
                  static_cast<uint32_t>(ctx_u64(ctx, c::kLastPktid)) == load_le<uint32_t>(tail + 5);
  return ok ? kHifPositive : kHifBadContext;
}

void VisionSlots::load(const Hif::Request& req, Hif::Response* rsp) {
  const uint32_t cp = req[4];
  const uint64_t addr = req[5] | static_cast<uint64_t>(req[6]) << 32;
  uint32_t& status = (*rsp)[10];
  if (cp == 0 || cp >= kSlots) {
    status = kHifSlotOutOfRange;
    return;
  }
  VisionSlot s;
  if (!firmware_.memory_readable(addr, s.context.size())) {
    status = kHifBadContext;
    return;
  }
  firmware_.read_memory(addr, s.context.data(), s.context.size());
  status = check_context(s.context);
  if (status != kHifPositive) {
    return;
  }
  if (slots_[cp] && slots_[cp]->context == s.context) {
    status = kHifAlreadyHeld;  // the slot and its count stay
    return;
  }
  // The descriptor heads the parameters section; a model without one is opaque.
  const uint64_t params = ctx_u64(s.context, vision_context::kParamsAddr);
  std::vector<uint8_t> head(sizeof(SimVisionHeader) +
                            kSimVisionMaxOutputs * sizeof(SimVisionOutput));
  if (firmware_.memory_readable(params, head.size())) {
    firmware_.read_memory(params, head.data(), head.size());
    s.model = parse_vision_descriptor(head.data(), head.size());
  }
  // Another context in an occupied slot replaces it: the host may reuse a slot index it freed
  // without telling the firmware.
  slots_[cp] = std::move(s);
  firmware_.mcp().log(LogMessage::kVisionSlotLoaded, {cp});
}

void VisionSlots::unload(const Hif::Request& req, Hif::Response* rsp) {
  const uint32_t cp = req[4];
  if (cp == 0 || cp >= kSlots) {
    (*rsp)[10] = kHifSlotOutOfRange;
    return;
  }
  slots_[cp].reset();  // freeing a free slot is no fault
  (*rsp)[10] = kHifPositive;
}

  // In pieces, so that the chip's lock is let go between them.
void VisionSlots::copy_memory(uint64_t to, uint64_t from, size_t n) {
  constexpr size_t kPiece = 64 * 1024;
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min(n - done, kPiece);
    firmware_.copy_memory(to + done, from + done, piece);
    done += piece;
  }
}

void VisionSlots::infer(const Hif::Request& req, Hif::Response* rsp) {
  const uint32_t cp = req[4];
  const uint32_t set = req[5];
  uint32_t& status = (*rsp)[12];
  if (req[6] != 1) {
    status = kHifMalformed;
    return;
  }
  if (cp == 0 || cp >= kSlots) {
    status = kHifSlotOutOfRange;
    return;
  }
  if (set >= kBufferSets) {
    status = kHifBadBufferSet;
    return;
  }
  if (!slots_[cp]) {
    status = kHifNotLoaded;
    return;
  }
  VisionSlot& slot = *slots_[cp];
  OXA_STAGE_MARK(kFirmwareStarted);
  if (slot.model) {
    const VisionModel& m = *slot.model;
    const uint64_t in_addr = ctx_u64(slot.context, vision_context::kInputs + 8 * set);
    const uint64_t out_addr = ctx_u64(slot.context, vision_context::kOutputs + 8 * set);
    uint64_t out_end = 0;
    for (const SimVisionOutput& o : m.outputs) {
      out_end = std::max<uint64_t>(out_end, uint64_t{o.offset} + o.size);
    }
    if (!firmware_.memory_readable(in_addr, m.header.in_size) ||
        !firmware_.memory_readable(out_addr, out_end)) {
      status = kHifBadContext;  // the context names buffers the chip cannot reach
      return;
    }
    const uint64_t in_size = m.header.in_size;
    if (m.header.kind == kSimVisionEcho && in_size != 0 &&
        (in_addr + in_size <= out_addr || out_addr + out_end <= in_addr)) {
      // An echo's outputs are runs of its input: copied within chip memory in pieces that stay
      // in the cache, rather than the whole input read out first (a megabyte pass more). Only
      // where the outputs do not overlap the input, which must be read before it is written.
      ref::for_each_echo_run(m, [&](size_t k, size_t at, size_t from, size_t length) {
        copy_memory(out_addr + m.outputs[k].offset + at, in_addr + from, length);
      });
    } else {
      // Filled whole by the read; only growth is zeroed.
      input_.resize(in_size);
      if (!input_.empty()) {
        firmware_.read_memory(in_addr, input_.data(), input_.size());
      }
      // Each piece goes to chip memory as it comes.
      ref::for_each_output_piece(
          m, {input_.data(), input_.size()},
          [&](size_t k, size_t at, std::span<const uint8_t> bytes) {
            firmware_.write_memory(out_addr + m.outputs[k].offset + at, bytes.data(),
                                   bytes.size());
          });
    }
  }
  OXA_STAGE_MARK(kFirmwareEnded);
  ++slot.served;
  (*rsp)[7] = ref::vision_cycles(slot.model);
  (*rsp)[10] = slot.served;
  (*rsp)[11] = 0;
  status = kHifPositive;
}

}  // namespace vlt::zeu::platform::oxa2sim
