// The simulated chip beyond its PCIe controller: the clock-and-reset block with the
// identification and thermal registers, the host interface, the IPCU, the DDR controller, the TSE
// and the firmware that serves them. Created with the chip (Chip::blocks()), its blocks mapped
// onto the chip bus and the firmware kicked after every access.
//
// Thread-safe where noted; the part accessors hand out objects that are used under the chip lock
// (the blocks) or under the firmware's rules (Firmware).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/oxa2sim/car.h"
#include "platform/oxa2sim/ddr.h"
#include "platform/oxa2sim/fw/firmware.h"
#include "platform/oxa2sim/fw/llm.h"
#include "platform/oxa2sim/fw/mcp.h"
#include "platform/oxa2sim/fw/vision.h"
#include "platform/oxa2sim/fwlog.h"
#include "platform/oxa2sim/hif.h"
#include "platform/oxa2sim/ipcu.h"
#include "platform/oxa2sim/thermal.h"
#include "platform/oxa2sim/tse.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;

class ChipBlocks {
 public:
  explicit ChipBlocks(Chip& chip);
  ~ChipBlocks();
  ChipBlocks(const ChipBlocks&) = delete;
  ChipBlocks& operator=(const ChipBlocks&) = delete;

  // Parts (blocks: use under the chip lock).
  Thermal& thermal() { return thermal_; }
  Car& car() { return *car_; }
  Hif& hif() { return *hif_; }
  Ipcu& ipcu() { return *ipcu_; }
  DdrModel& ddr() { return *ddr_; }
  Tse& tse() { return *tse_; }
  Firmware& firmware() { return *firmware_; }
  // The firmware's model state (vision slots, the LLM and its configuration).
  VisionSlots& vision() { return *vision_; }
  LlmState& llm() { return *llm_; }

  // What tests and the fault plan change on a running chip. Thread-safe.
  void set_temperature_code(uint32_t code);
  void set_temperature(double celsius);
  // A fixed thermal level, or the automatic one (nullopt).
  void set_thermal_level(std::optional<uint32_t> level);
  void set_boot_status(uint32_t value);
  void set_fw_version(uint32_t value);
  void set_sanity(uint32_t value);
  // The DDR memory fails from now on (until a controller start with a good profile).
  void break_ddr();
  // "log.emit": `count` heartbeat messages on processor `proc`'s rings (once the MCP has booted).
  void emit_log(uint32_t proc, uint32_t count);
  // Answer latency of host-interface queues 1..63.
  void set_latency(std::chrono::microseconds latency);
  // Flips every byte of [addr, addr + length) of chip memory at once (the "mem.corrupt" arming
  // does it after the next host write into the range instead).
  void corrupt_memory(uint64_t addr, uint64_t length);
  // "watch": after every write that leaves `value` in the register at `addr`, `action` runs on
  // the writing thread once the access is over (without the chip lock; it may access the chip or
  // cut its power). Only registers of the plain register map can be watched (the scratch
  // register 0x10005114, for one); false for an address a block owns. unwatch() ends it.
  bool watch(uint64_t addr, uint32_t value, std::function<void()> action);
  void unwatch(uint64_t addr);

  // Power loss, called by Chip::power_loss with the chip lock held after the bus reset.
  void power_loss_locked();

 private:
  Chip& chip_;
  Thermal thermal_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<VisionSlots> vision_;
  std::unique_ptr<LlmState> llm_;
  std::shared_ptr<Car> car_;
  std::shared_ptr<Hif> hif_;
  std::shared_ptr<Ipcu> ipcu_;
  std::shared_ptr<DdrModel> ddr_;
  std::shared_ptr<Tse> tse_;
  std::vector<std::function<void()>> watch_actions_;  // guarded by the chip lock
  // Set with the chip lock held when an action is added: every access asks, and the usual
  // answer (none) then takes no lock.
  std::atomic<bool> watch_actions_due_{false};
};

}  // namespace vlt::zeu::platform::oxa2sim
