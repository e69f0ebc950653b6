// The DMA engine of the PCIe controller: two channels in BAR0, channel c at K = 0x400 + 0x40*c:
// K+0x00 control 0 (bit 2: destination is a host bus address), K+0x04 control 1 (bit 2: source
// is a host bus address), K+0x08/0x0C source, K+0x10/0x14 destination, K+0x18 size, K+0x1C
// doorbell, K+0x20 status (bit 0 done, bit 3 error).
//
// A doorbell write with bit 0 set moves the data at once and shows done. A failed transfer (a
// host range outside registered host memory, an unmapped chip range, both sides on the same bus,
// or an armed "dma.error") shows busy at the first status read and done + error (0x9) after it,
// and raises AER uncorrectable status bit 15 with the header log {0x4A000001, channel, source
// low, destination low}. With "dma.stuck" armed the status never shows done.
// Not locked: used under the chip lock.
#pragma once

#include <array>
#include <cstdint>

#include "platform/oxa2sim/bus.h"
#include "platform/oxa2sim/controller.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/host_memory.h"
#include "platform/oxa2sim/pci_config.h"
#include "platform/oxa2sim/stats.h"

namespace vlt::zeu::platform::oxa2sim {

class DmaEngine {
 public:
  static constexpr uint32_t kBase = 0x400;
  static constexpr uint32_t kStride = 0x40;
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kDoorbell = 0x1C;
  static constexpr uint32_t kStatus = 0x20;
  static constexpr uint32_t kDone = 0x1;
  static constexpr uint32_t kError = 0x8;
  static constexpr uint32_t kAerBit = 1u << 15;

  DmaEngine(ControllerRegs& regs, ChipBus& bus, const HostMemories& host, PciConfig& config,
            Faults& faults, Stats& stats);

  // True for the BAR0 words of the channel registers.
  static bool handles(uint32_t offset) {
    return offset >= kBase && offset < kBase + kChannels * kStride;
  }
  uint32_t read_word(uint32_t offset);
  void write_word(uint32_t offset, uint32_t value);
  void reset();

 private:
  enum class Phase { kIdle, kErrorHidden, kStuck };
  void run(uint32_t channel);
  [[nodiscard]] bool transfer(uint32_t channel);

  ControllerRegs& regs_;
  ChipBus& bus_;
  const HostMemories& host_;
  PciConfig& config_;
  Faults& faults_;
  Stats& stats_;
  std::array<Phase, kChannels> phase_{};
};

}  // namespace vlt::zeu::platform::oxa2sim
