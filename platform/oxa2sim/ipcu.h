// The inter-processor communication unit (0x10007000-0x10009FFF): processor controls, boot
// addresses and 32 message queues of 16 words.
//   0x10007020 + 4id (ids 0..9), 0x10007A78/7C (vpus)  control: bit 1 run-stall (1 at power-on),
//       bit 0 set by boot-address writes. MCP (id 0) bit 1 1->0 starts the MCP when it is
//       powered, 0->1 stops it; nnp ids 2..9 bit 1 1->0 release the NNP.
//   0x10007000 + 4n, 0x10007A80 + 8n (mcp), 0x10007A90 + 8n (vpu)  boot addresses: storage
//   0x100070CC + 4q  queue size (16, read-only)
//   0x1000724C + 4q  queue occupancy in words (read-only)
//   0x100072CC + 4q  queue port: a write pushes (full: dropped, counted), a read pops (empty: 0,
//       counted). Queue 16 carries the host's boot message to the MCP, queue 0 its answer.
// Not locked: used under the chip lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/oxa2sim/fw/events.h"
#include "platform/oxa2sim/stats.h"
#include "platform/oxa2sim/storage_block.h"

namespace vlt::zeu::platform::oxa2sim {

class Ipcu : public StorageBlock {
 public:
  static constexpr uint64_t kBase = 0x10007000;
  static constexpr uint64_t kSize = 0x3000;
  static constexpr uint32_t kQueues = 32;
  static constexpr uint32_t kQueueWords = 16;
  static constexpr uint64_t kControl = 0x10007020;
  static constexpr uint64_t kVpuControl = 0x10007A78;
  static constexpr uint64_t kMcpBootLow = 0x10007A80;
  static constexpr uint64_t kQueueSize = 0x100070CC;
  static constexpr uint64_t kOccupancy = 0x1000724C;
  static constexpr uint64_t kPort = 0x100072CC;
  static constexpr uint32_t kRunStall = 1u << 1;
  static constexpr uint32_t kHostToMcp = 16;
  static constexpr uint32_t kMcpToHost = 0;

  // `mcp_powered` tells whether the clock-and-reset block powers the MCP.
  Ipcu(Stats& stats, IEventSink& events, std::function<bool()> mcp_powered);

  uint32_t read32(uint64_t addr) override;
  void write32(uint64_t addr, uint32_t value) override;
  void reset() override;

  // Firmware side.
  [[nodiscard]] bool push(uint32_t q, uint32_t word);
  [[nodiscard]] bool pop(uint32_t q, uint32_t* word);
  [[nodiscard]] size_t occupancy(uint32_t q) const { return queues_[q].size(); }
  void clear(uint32_t q) { queues_[q].clear(); }
  [[nodiscard]] uint64_t mcp_boot_address() const;

 private:
  Stats& stats_;
  IEventSink& events_;
  std::function<bool()> mcp_powered_;
  std::array<std::deque<uint32_t>, kQueues> queues_;
};

}  // namespace vlt::zeu::platform::oxa2sim
