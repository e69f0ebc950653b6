/*
 * Simulates the DDR controller on top of StorageBlock: most registers are plain storage, while a
 * few status, acknowledge and go-bit addresses are intercepted in read32 and write32. A controller
 * start, each training step and each BIST consult Faults and the bus flag that says whether the
 * DDR memory is usable. reset returns the model to power-on state and restores that flag.
 */
#include "platform/oxa2sim/ddr.h"

#include "platform/oxa2sim/fw/formats.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

constexpr uint64_t kPiStatus = DdrModel::pi(91);
constexpr uint64_t kPiAck = DdrModel::pi(92);
constexpr uint64_t kMiscLpRequest = DdrModel::kMisc + 0x00;
constexpr uint64_t kMiscAck = DdrModel::kMisc + 0x0C;
constexpr uint64_t kMiscStatus = DdrModel::kMisc + 0x84;
constexpr uint64_t kMiscDfi = DdrModel::kMisc + 0x88;
// Bit 12 of PI 91, set by each training step that completes.
constexpr uint32_t kStepDone = 1u << 12;
constexpr uint32_t kPiBistDone = 1u << 13;

// Links a go bit to its training step; the step is passed to faults_.take, so "ddr.train_fail" can
// fail a single step.
struct GoBit {
  uint64_t addr;
  uint32_t bit;
  DdrModel::TrainingStep step;
};
// PI 40 holds two go bits, and the loop checks every entry, so one write can start and complete
// both steps.
constexpr GoBit kGoBits[] = {
    {DdrModel::pi(60), 1u << 16, DdrModel::kCa},
    {DdrModel::pi(31), 1u << 0, DdrModel::kWriteLeveling},
    {DdrModel::pi(40), 1u << 24, DdrModel::kReadGate},
    {DdrModel::pi(40), 1u << 16, DdrModel::kReadDq},
    {DdrModel::pi(74), 1u << 24, DdrModel::kWriteDq},
};

}  // namespace

DdrModel::DdrModel(ChipBus& bus, Faults& faults, bool usable_at_power_on)
    : bus_(bus), faults_(faults), usable_at_power_on_(usable_at_power_on) {}

void DdrModel::reset() {
  StorageBlock::reset();
  dfi_done_ = false;
  phy_fc_ = false;
  phy_fc_type_ = 0;
  dfs_bits_ = 0;
  // A broken memory becomes usable again here when the model is usable from power-on.
  bus_.set_ddr_usable(usable_at_power_on_);
}

uint32_t DdrModel::read32(uint64_t addr) {
  switch (addr) {
    case kMiscStatus:
      // Example: a pending frequency-change request of type 3 with no handshake bits reads 4 | (3
      // << 9) = 0x604.
      return dfs_bits_ | (phy_fc_ ? (1u << 2) | (phy_fc_type_ << 9) : 0);
    case kMiscDfi:
      return (stored(addr) & ~2u) | (dfi_done_ ? 2u : 0);
    case kPiAck:
      return 0;
    default:
      return stored(addr);
  }
}

void DdrModel::write32(uint64_t addr, uint32_t value) {
  const uint32_t before = stored(addr);
  switch (addr) {
    case kMiscStatus:
    case kMiscDfi:
    case kPiStatus:
      return;
    case kPiAck:
      // Writing 1s clears those bits: with PI 91 at 0x3000, writing 0x1000 leaves 0x2000.
      store(kPiStatus, stored(kPiStatus) & ~value);
      return;
    case kMiscLpRequest:
      store(addr, value);
      if ((value & 1u) != 0) {
        dfs_bits_ |= (1u << 4) | (1u << 1);
      } else {
        // Dropping the request clears bits 4 and 3 but leaves bit 1 if it was never acknowledged.
        dfs_bits_ &= ~((1u << 4) | (1u << 3));
      }
      return;
    case kMiscAck:
      store(addr, value);
      if ((value & 2u) != 0) {
        phy_fc_ = false;
        phy_fc_type_ = 0;
      }
      // Acknowledging moves a pending request (bit 1) to done (bit 3); without a request, only the
      // value is stored.
      if ((value & 1u) != 0 && (dfs_bits_ & (1u << 1)) != 0) {
        dfs_bits_ = (dfs_bits_ & ~(1u << 1)) | (1u << 3);
      }
      return;
    default:
      break;
  }
  uint32_t kept = value;
  for (const GoBit& g : kGoBits) {
    if (g.addr == addr && (value & g.bit) != 0) {
      // This bit is cleared in the stored value even when the step fails, so the go bit never
      // stays set.
      kept &= ~g.bit;  // go bits clear themselves
      if (!faults_.take("ddr.train_fail", g.step)) {
        store(kPiStatus, stored(kPiStatus) | kStepDone);
      }
    }
  }
  store(addr, kept);
  // This runs on every write with bit 0 set, not only on a change from 0, so each such write
  // restarts the controller.
  if (addr == ctl(0) && (value & 1u) != 0) {
    start_controller();
  } else if (addr == phy(2624) && (value & (1u << 24)) != 0) {
    store(phy(2627), (1u << 23) | (0x1Cu << 12) | (0x1Bu << 6) | 0x1Au);
  } else if (addr == ctl(225) && (before & (1u << 8)) == 0 && (value & (1u << 8)) != 0) {
    store(ctl(349), stored(ctl(349)) | (1u << 16));
    store(ctl(225), (stored(ctl(225)) & ~(1u << 16)) | (usable() ? 1u << 16 : 0));
    store(ctl(243), (stored(ctl(243)) & ~0xFFFu) | (usable() ? 0 : 1));
  } else if (addr == pi(466) && (before & (1u << 8)) == 0 && (value & (1u << 8)) != 0) {
    store(kPiStatus, stored(kPiStatus) | kPiBistDone);
    const uint32_t result = usable() ? (1u << 16) | (1u << 17) : 0;
    store(pi(466), (stored(pi(466)) & ~((1u << 16) | (1u << 17))) | result);
    store(pi(474), (stored(pi(474)) & ~0xFFFu) | (usable() ? 0 : 1));
  }
}

void DdrModel::start_controller() {
  const bool broken = faults_.take("ddr.broken");
  bus_.ddr().clear();
  // DDR contents are dropped on every start, even one that leaves the memory usable.
  bus_.set_ddr_usable(!broken && stored(ctl(797)) == kDdrProfileId);
  dfi_done_ = !faults_.take("ddr.no_dfi");
  store(ctl(350), stored(ctl(350)) | (1u << 25));
  // The arming is read before take, so its arguments are still there; the type is masked to the 5
  // bits of the status field.
  if (const auto arming = faults_.arming("ddr.phy_fc"); arming && faults_.take("ddr.phy_fc")) {
    phy_fc_ = true;
    phy_fc_type_ = arming->args.empty() ? 0 : static_cast<uint32_t>(arming->args[0] & 0x1F);
  }
}

}  // namespace vlt::zeu::platform::oxa2sim
