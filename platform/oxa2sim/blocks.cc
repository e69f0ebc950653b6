/*
 * Builds the simulated chip's functional blocks around one firmware model, maps each block into
 * the chip's address space and arms the configured faults. Two hooks run after each chip access:
 * one kicks the firmware, and the other runs actions that register watches have collected. The
 * setters for test conditions take the chip mutex around the block they change. watch() redefines
 * a plain register so that writing a chosen value to it queues an action for the hook.
 */
#include "platform/oxa2sim/blocks.h"

#include <cstdio>
#include <cstdlib>

#include "platform/oxa2sim/chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Returns the block it mapped so that construction can store it in one step; a mapping failure
// aborts.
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

bool owned_by_a_block(uint64_t addr) {
  const std::pair<uint64_t, uint64_t> ranges[] = {{Hif::kBase, Hif::kSize},
                                                  {Car::kBase, Car::kSize},
                                                  {Ipcu::kBase, Ipcu::kSize},
                                                  {DdrModel::kBase, DdrModel::kSize},
                                                  {Tse::kBase, Tse::kSize}};
  for (const auto& [base, size] : ranges) {
    // Compares addr - base with size so that base + size cannot overflow; each range is half open.
    if (addr >= base && addr - base < size) {
      return true;
    }
  }
  return false;
}

}  // namespace

ChipBlocks::ChipBlocks(Chip& chip) : chip_(chip), thermal_(chip.options()) {
  const ChipOptions& o = chip.options();
  // The firmware comes first because the blocks take it by reference, and the car is built next
  // because the IPCU's power query reads it.
  firmware_ = std::make_unique<Firmware>(chip, *this);
  vision_ = std::make_unique<VisionSlots>(*firmware_);
  llm_ = std::make_unique<LlmState>(chip, *firmware_);
  car_ = mapped(chip, std::make_shared<Car>(o, thermal_, *firmware_));
  {
    // The other blocks are built under the chip mutex and mapped once it is released.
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
  for (const auto& [name, arming] : o.faults) {
    chip.faults().arm(name, arming);
  }
  // Every access ends by kicking the firmware.
  chip.add_post_access_hook([fw = firmware_.get()] { fw->kick(); });
  chip.add_post_access_hook([this] {
    if (!watch_actions_due_.load(std::memory_order_acquire) ||
        firmware_->on_firmware_thread()) {
      return;  // none, or the firmware's own accesses: the host's next access runs them
    }
    std::vector<std::function<void()>> actions;
    {
      MutexLock lock(chip_.mutex());
      actions.swap(watch_actions_);
      watch_actions_due_.store(false, std::memory_order_relaxed);
    }
    for (const auto& action : actions) {
      action();
    }
  });
}

// The firmware is stopped before the members it refers to are destroyed.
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
    // The event is posted under the lock, and the kick follows after the lock is released.
    firmware_->post_locked({Event::Kind::kLogEmit, proc, count});
  }
  firmware_->kick();
}

void ChipBlocks::set_latency(std::chrono::microseconds latency) { firmware_->set_latency(latency); }

void ChipBlocks::power_loss_locked() { firmware_->power_loss_locked(); }

void ChipBlocks::corrupt_memory(uint64_t addr, uint64_t length) {
  MutexLock lock(chip_.mutex());
  chip_.bus().flip(addr, length);
}

bool ChipBlocks::watch(uint64_t addr, uint32_t value, std::function<void()> action) {
  // Only aligned words inside the register window that no mapped block owns can be watched.
  if (addr % 4 != 0 || addr < ChipBus::kRegisters ||
      addr - ChipBus::kRegisters >= ChipBus::kRegistersSize || owned_by_a_block(addr)) {
    return false;
  }
  MutexLock lock(chip_.mutex());
  RegMap& regs = chip_.bus().regs();
  const uint32_t now = regs.peek(addr);
  RegDef def;
  // on_write only queues the action and raises the flag; the post-access hook runs the action.
  def.on_write = [this, value, action = std::move(action)](uint32_t, uint32_t after) {
    if (after == value) {
      watch_actions_.push_back(action);
      watch_actions_due_.store(true, std::memory_order_release);
    }
  };
  regs.define(addr, std::move(def));
  regs.poke(addr, now);  // defining resets the register; a watch must not change it
  return true;
}

// Puts back a plain definition while keeping the register's current value.
void ChipBlocks::unwatch(uint64_t addr) {
  MutexLock lock(chip_.mutex());
  RegMap& regs = chip_.bus().regs();
  const uint32_t now = regs.peek(addr);
  regs.define(addr, RegDef{});
  regs.poke(addr, now);
}

}  // namespace vlt::zeu::platform::oxa2sim
