// The DDR controller (CTL n at 0x10010000 + 4n), its training interface (PI n at 0x10012000 +
// 4n), PHY (0x10014000 + 4n) and misc block (0x10018000), up to 0x1001BFFF: storage with the
// behaviours the DDR bring-up waits for, and whether the DDR memory is usable.
//   CTL 0 bit 0 written 1 (controller start): the DDR becomes usable only when CTL 797 holds the
//     profile id of the generated register file ("ddr.broken": never); its contents are dropped;
//     misc+0x88 bit 1 (DFI initialised; not with "ddr.no_dfi") and CTL 350 bit 25 (initialisation
//     done) are set; "ddr.phy_fc" raises one PHY frequency-change request of the type of its first
//     argument: misc+0x84 bit 2 and bits 13:9, cleared by writing misc+0x0C bit 1.
//   PHY 2624 bit 24 written 1 (pad calibration): PHY 2627 := done bit 23 and the pvt codes.
//   Training go bits (self-clearing): step 1 CA PI 60 bit 16, 2 write leveling PI 31 bit 0, 3 read
//     gate PI 40 bit 24, 4 read DQ PI 40 bit 16, 5 write DQ PI 74 bit 24: each sets PI 91 bit 12
//     unless "ddr.train_fail" is armed for the step (its code). PI 91 is read-only; writing 1s to
//     PI 92 clears those bits of PI 91; PI 92 reads 0.
//   CTL 225 bit 8 0->1 (controller BIST) and PI 466 bit 8 0->1 (PI BIST): done bits, a result that
//     passes while the memory is usable, error count 0 (1 when not).
//   misc+0x00/0x0C: the controller frequency-change handshake (request, acknowledge, done bits in
//     misc+0x84 bits 1, 3, 4).
// An unusable DDR drops writes and reads 0xBAD0BAD0. Not locked: used under the chip lock.
#pragma once

#include <cstdint>

#include "platform/oxa2sim/bus.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/storage_block.h"

namespace vlt::zeu::platform::oxa2sim {

class DdrModel : public StorageBlock {
 public:
  static constexpr uint64_t kBase = 0x10010000;
  static constexpr uint64_t kSize = 0xC000;
  static constexpr uint64_t ctl(uint32_t n) { return 0x10010000 + 4ull * n; }
  static constexpr uint64_t pi(uint32_t n) { return 0x10012000 + 4ull * n; }
  static constexpr uint64_t phy(uint32_t n) { return 0x10014000 + 4ull * n; }
  static constexpr uint64_t kMisc = 0x10018000;
  enum TrainingStep : uint32_t { kCa = 1, kWriteLeveling, kReadGate, kReadDq, kWriteDq };

  // `usable_at_power_on`: the DDR holds data from power-on without a bring-up.
  DdrModel(ChipBus& bus, Faults& faults, bool usable_at_power_on);

  uint32_t read32(uint64_t addr) override;
  void write32(uint64_t addr, uint32_t value) override;
  void reset() override;

  [[nodiscard]] bool usable() const { return bus_.ddr_usable(); }
  // The memory fails now (until the next successful controller start or power loss).
  void break_memory() { bus_.set_ddr_usable(false); }

 private:
  void start_controller();

  ChipBus& bus_;
  Faults& faults_;
  const bool usable_at_power_on_;
  bool dfi_done_ = false;
  bool phy_fc_ = false;
  uint32_t phy_fc_type_ = 0;
  uint32_t dfs_bits_ = 0;  // misc+0x84 bits 1, 3, 4
};

}  // namespace vlt::zeu::platform::oxa2sim
