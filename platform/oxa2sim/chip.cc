/*
 * Implements Chip's locked access layer. Each access holds the chip mutex only around the ChipBus
 * call, then runs the post-access hooks with the mutex released, so work that blocks posted under
 * the lock is carried out afterwards. The constructor wires the PCI parts to each other.
 * power_loss resets them under the lock while the firmware is held.
 */
#include "platform/oxa2sim/chip.h"

#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/pci_function.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

std::array<uint64_t, 3> bars_of(int index) {
  // Chip 1, for example, gets 0xD1000000, 0xD1100000 and 0xD1200000.
  const uint64_t bar0 = Chip::kBar0Base + Chip::kBarStride * static_cast<uint64_t>(index);
  return {bar0, bar0 + 0x100000, bar0 + 0x200000};
}

}  // namespace

Chip::Chip(int index, ChipOptions options, std::shared_ptr<Trace> trace)
    : index_(index),
      config_(bars_of(index)),
      atu_(controller_),
      bus_(stats_, atu_, host_),
      dma_(controller_, bus_, host_, config_, faults_, stats_),
      pci_(std::make_unique<PciFunction>(*this)),
      options_(std::move(options)),
      trace_(std::move(trace)) {
  // Built in the body, after every member is initialized, because ChipBlocks receives the whole
  // chip.
  blocks_ = std::make_unique<ChipBlocks>(*this);
}

Chip::~Chip() = default;

std::array<uint64_t, 3> Chip::bar_addresses() const { return bars_of(index_); }

Stats Chip::stats() const {
  MutexLock lock(mu_);
  // Returns a copy taken under the lock, so the counters form one consistent snapshot.
  return stats_;
}

void Chip::read(uint64_t addr, void* dst, size_t n) {
  {
    MutexLock lock(mu_);
    bus_.read(addr, dst, n);
  }
  // Hooks run outside the lock, so a hook may call read, write or power_loss, which take the lock
  // again.
  run_post_access_hooks();
}

void Chip::write(uint64_t addr, const void* src, size_t n) {
  {
    MutexLock lock(mu_);
    bus_.write(addr, src, n);
  }
  run_post_access_hooks();
}

void Chip::copy(uint64_t to, uint64_t from, size_t n) {
  {
    MutexLock lock(mu_);
    bus_.copy(to, from, n);
  }
  run_post_access_hooks();
}

uint32_t Chip::read32(uint64_t addr) {
  uint32_t v = 0;
  read(addr, &v, 4);
  return v;
}

void Chip::write32(uint64_t addr, uint32_t value) { write(addr, &value, 4); }

void Chip::power_loss() {
  // No firmware work runs across the loss; what it was doing is forgotten.
  Firmware::Hold hold(blocks_->firmware());
  {
    MutexLock lock(mu_);
    // The parts are reset before the blocks, all under one lock hold, so no access sees a partly
    // reset chip.
    config_.reset();
    controller_.reset();
    dma_.reset();
    bus_.reset();
    blocks_->power_loss_locked();
  }
  // Runs after the lock is released but while the hold still keeps firmware work from starting.
  blocks_->firmware().forget_state();
}

bool Chip::settle(std::chrono::milliseconds timeout) {
  // Takes no chip lock; the wait is left entirely to the firmware.
  return blocks_->firmware().settle(timeout);
}

void Chip::inject_aer(uint32_t uncor, uint32_t cor, const std::array<uint32_t, 4>& header_log) {
  MutexLock lock(mu_);
  config_.raise_aer(uncor, cor, header_log);
}

bool Chip::remove_capability(uint8_t id) {
  MutexLock lock(mu_);
  return config_.remove_capability(id);
}

bool Chip::map_block(uint64_t base, uint64_t size, std::shared_ptr<IRegisterBlock> block) {
  MutexLock lock(mu_);
  return bus_.map_block(base, size, std::move(block));
}

void Chip::define_register(uint64_t addr, RegDef def) {
  MutexLock lock(mu_);
  bus_.regs().define(addr, std::move(def));
}

void Chip::add_post_access_hook(std::function<void()> hook) {
  // Not locked: hooks are added during set-up, before any access runs them.
  post_access_hooks_.push_back(std::move(hook));
}

void Chip::run_post_access_hooks() {
  for (const auto& hook : post_access_hooks_) {
    hook();
  }
}

}  // namespace vlt::zeu::platform::oxa2sim
