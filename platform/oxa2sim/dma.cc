/*
 * Runs the DMA channels of BAR0: write_word stores register values in ControllerRegs and, on a
 * doorbell with bit 0 set, runs the whole transfer before returning. run consults the dma.stuck
 * and dma.error faults, moves data between host memory and the chip bus, and records the outcome
 * in the status register and the stats. A per-channel phase then shapes what status reads return,
 * until the next doorbell or reset.
 */
#include "platform/oxa2sim/dma.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Bit 2 of a control word marks that side as a host bus address.
constexpr uint32_t kHostSide = 1u << 2;

}  // namespace

DmaEngine::DmaEngine(ControllerRegs& regs, ChipBus& bus, const HostMemories& host,
                     PciConfig& config, Faults& faults, Stats& stats)
    : regs_(regs), bus_(bus), host_(host), config_(config), faults_(faults), stats_(stats) {}

uint32_t DmaEngine::read_word(uint32_t offset) {
  // An offset inside the channel block gives its channel and register: 0x460 gives channel 1,
  // register 0x20, the status.
  const uint32_t channel = (offset - kBase) / kStride;
  if (offset - kBase - channel * kStride == kStatus) {
    switch (phase_[channel]) {
      case Phase::kStuck:
        // Status reads 0 for as long as the channel is stuck, and only a new doorbell ends that.
        return 0;
      case Phase::kErrorHidden:
        // The first look after a failed doorbell shows busy; the error shows from the next one.
        phase_[channel] = Phase::kIdle;
        return 0;
      case Phase::kIdle:
        break;
    }
  }
  // An idle channel shows the stored status: kDone, or kDone | kError.
  return regs_.word(offset);
}

void DmaEngine::write_word(uint32_t offset, uint32_t value) {
  const uint32_t channel = (offset - kBase) / kStride;
  const uint32_t reg = offset - kBase - channel * kStride;
  if (reg == kStatus) {
    return;  // status is the engine's
  }
  // Stored first, so plain registers read back what was written, and the doorbell word is kept
  // too.
  regs_.set_word(offset, value);
  if (reg == kDoorbell && (value & 1u) != 0) {
    run(channel);
  }
}

void DmaEngine::run(uint32_t channel) {
  const uint32_t k = kBase + channel * kStride;
  // Clearing status and phase first lets a new doorbell drop an earlier done, error or stuck
  // state.
  regs_.set_word(k + kStatus, 0);
  phase_[channel] = Phase::kIdle;
  // Checked first: a stuck run uses up a dma.stuck count, and dma.error is not consulted.
  if (faults_.take("dma.stuck")) {
    phase_[channel] = Phase::kStuck;
    return;
  }
  // A fault is taken even when the transfer would succeed, and when one is taken the short-circuit
  // skips the transfer.
  const bool injected = faults_.take("dma.error");
  if (!injected && transfer(channel)) {
    ++stats_.dma_transfers;
    regs_.set_word(k + kStatus, kDone);
    return;
  }
  ++stats_.dma_errors;
  regs_.set_word(k + kStatus, kDone | kError);
  phase_[channel] = Phase::kErrorHidden;
  // The header log holds a fixed first word, the channel, the source low word and the destination
  // low word.
  config_.raise_aer(kAerBit, 0, {0x4A000001u, channel, regs_.word(k + 0x08), regs_.word(k + 0x10)});
}

bool DmaEngine::transfer(uint32_t channel) {
  const uint32_t k = kBase + channel * kStride;
  const bool dst_host = (regs_.word(k + 0x00) & kHostSide) != 0;
  const bool src_host = (regs_.word(k + 0x04) & kHostSide) != 0;
  const uint64_t src = regs_.word(k + 0x08) | (static_cast<uint64_t>(regs_.word(k + 0x0C)) << 32);
  const uint64_t dst = regs_.word(k + 0x10) | (static_cast<uint64_t>(regs_.word(k + 0x14)) << 32);
  // Size is a single 32-bit register.
  const uint64_t size = regs_.word(k + 0x18);
  // The engine moves data between the chip and the host only.
  if (src_host == dst_host) {
    return false;
  }
  // A zero size succeeds without looking up either range.
  if (size == 0) {
    return true;
  }
  if (src_host) {
    const uint8_t* from = host_.find(src, size);
    if (from == nullptr || !bus_.mapped(dst, size)) {
      return false;
    }
    // faults_ is passed in, so a host write can also hit memory faults such as mem.corrupt.
    bus_.host_write(faults_, dst, from, size);
  } else {
    uint8_t* to = host_.find(dst, size);
    if (to == nullptr || !bus_.mapped(src, size)) {
      return false;
    }
    bus_.read(src, to, size);
  }
  return true;
}

// Only the phases are reset; the register words stay as they are.
void DmaEngine::reset() { phase_.fill(Phase::kIdle); }

}  // namespace vlt::zeu::platform::oxa2sim
