// The TSE transfer engine (0x10030000-0x10033FFF).
//   0x10030000 + 16q (q 0..63)  descriptor port: words assemble one descriptor per queue. The
//       first word's byte 0 is the type, which fixes the size: 2, 3, 9, 30 -> 64 bytes; 4, 5 -> 96;
//       8, 10, 14, 20 -> 32; any other type drops the word (counted). The first word of a
//       descriptor sets the queue's done id to 0, so an earlier packet id cannot satisfy a wait.
//   A complete type 2..5 descriptor copies source u64@20 to destination u64@28 row by row (source
//       row length u16@36 + 1, pitch u32@38, rows u16@42 + 1; destination row length u16@44 + 1,
//       pitch u32@46, rows u16@50 + 1); both sides must move the same number of bytes, at most
//       64 MB, else nothing is copied and the done type carries bit 7. Types 8..30 move nothing.
//       Then the done id (0x10030FEC + 4q) := packet id u32@5 and the done type (0x100310EC + 4q)
//       := the type, for the port's queue and for the queue in byte 1 when that differs;
//       "tse.no_done" leaves them.
//   0x10030640 bit 0: ready ("tse.not_ready": 0).
//   0x10032788 RWCP control: storage; bit 1 cleared with bit 16 set releases the RWCP.
// Everything else (and tse_cp 0x10050000-0x1005FFFF, outside this block) is storage, zero at
// power-on. Not locked: used under the chip lock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/oxa2sim/bus.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/fw/events.h"
#include "platform/oxa2sim/stats.h"
#include "platform/oxa2sim/storage_block.h"

namespace vlt::zeu::platform::oxa2sim {

class Tse : public StorageBlock {
 public:
  static constexpr uint64_t kBase = 0x10030000;
  static constexpr uint64_t kSize = 0x4000;
  static constexpr uint32_t kQueues = 64;
  static constexpr uint64_t kPort = 0x10030000;
  static constexpr uint64_t kReady = 0x10030640;
  static constexpr uint64_t kDoneId = 0x10030FEC;
  static constexpr uint64_t kDoneType = 0x100310EC;
  static constexpr uint64_t kRwcpControl = 0x10032788;
  static constexpr uint64_t kMaxCopyBytes = 64ull << 20;
  static constexpr uint32_t kDoneError = 0x80;

  // Descriptor size in bytes by type; 0 for an unknown type.
  [[nodiscard]] static uint32_t descriptor_size(uint8_t type);

  Tse(ChipBus& bus, Faults& faults, Stats& stats, IEventSink& events);

  uint32_t read32(uint64_t addr) override;
  void write32(uint64_t addr, uint32_t value) override;
  void reset() override;

 private:
  void push_word(uint32_t q, uint32_t word);
  void complete(uint32_t q, const std::vector<uint8_t>& d);
  [[nodiscard]] bool copy(const std::vector<uint8_t>& d);

  ChipBus& bus_;
  Faults& faults_;
  Stats& stats_;
  IEventSink& events_;
  std::array<std::vector<uint8_t>, kQueues> assembly_;
};

}  // namespace vlt::zeu::platform::oxa2sim
