#include "platform/oxa2sim/blocks.h"

#include <cstdio>
#include <cstdlib>

#include "platform/oxa2sim/chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

template <typename B>
std::shared_ptr<B> mapped(Chip& chip, std::shared_ptr<B> block) {
  if (!chip.map_block(B::kBase, B::kSize, block)) {
    // The block ranges are fixed and disjoint: only a change of the skeleton's map gets here.
    std::fprintf(stderr, "oxa2sim: cannot map the block at %#llx\n",
                 static_cast<unsigned long long>(B::kBase));
    std::abort();
  }
  return block;
}

}  // namespace

ChipBlocks::ChipBlocks(Chip& chip) : chip_(chip), thermal_(chip.options()) {
  const ChipOptions& o = chip.options();
  firmware_ = std::make_unique<Firmware>(chip, *this);
  car_ = mapped(chip, std::make_shared<Car>(o, thermal_, *firmware_));
  {
    MutexLock lock(chip.mutex());
    hif_ = std::make_shared<Hif>(o.hif_depth_rows, chip.counters(), *firmware_);
    ipcu_ = std::make_shared<Ipcu>(chip.counters(), *firmware_,
                                   [car = car_.get()] { return car->mcp_powered(); });
    ddr_ = std::make_shared<DdrModel>(chip.bus(), chip.faults(), o.ddr_trained_at_boot);
    tse_ = std::make_shared<Tse>(chip.bus(), chip.faults(), chip.counters(), *firmware_);
  }
  hif_ = mapped(chip, hif_);
  ipcu_ = mapped(chip, ipcu_);
  ddr_ = mapped(chip, ddr_);
  tse_ = mapped(chip, tse_);
  for (const auto& [name, spec] : o.faults) {
    chip.faults().arm(name, spec);
  }
  chip.add_post_access_hook([fw = firmware_.get()] { fw->kick(); });
}

ChipBlocks::~ChipBlocks() { firmware_->stop(); }

void ChipBlocks::set_temperature_code(uint32_t code) {
  MutexLock lock(chip_.mutex());
  thermal_.set_code(code);
}

void ChipBlocks::set_temperature(double celsius) {
  MutexLock lock(chip_.mutex());
  thermal_.set_celsius(celsius);
}

void ChipBlocks::set_thermal_level(std::optional<uint32_t> level) {
  MutexLock lock(chip_.mutex());
  thermal_.set_level(level);
}

void ChipBlocks::set_boot_status(uint32_t value) {
  MutexLock lock(chip_.mutex());
  car_->set_boot_status(value);
}

void ChipBlocks::set_fw_version(uint32_t value) {
  MutexLock lock(chip_.mutex());
  car_->set_fw_version(value);
}

void ChipBlocks::set_sanity(uint32_t value) {
  MutexLock lock(chip_.mutex());
  car_->set_sanity(value);
}

void ChipBlocks::break_ddr() {
  MutexLock lock(chip_.mutex());
  ddr_->break_memory();
}

void ChipBlocks::emit_log(uint32_t proc, uint32_t count) {
  {
    MutexLock lock(chip_.mutex());
    firmware_->post_locked({Event::Kind::kLogEmit, proc, count});
  }
  firmware_->kick();
}

void ChipBlocks::set_latency(std::chrono::microseconds latency) { firmware_->set_latency(latency); }

void ChipBlocks::power_loss_locked() { firmware_->power_loss_locked(); }

}  // namespace vlt::zeu::platform::oxa2sim
