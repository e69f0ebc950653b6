// The clock-and-reset block (0x10006000-0x10006FFF) with the chip's identification registers.
// PLL configuration and control, clock select, clock enables, resets and the auxiliary control
// registers are storage with power-on values chosen so that every clock the service reports is
// distinct; 0x10006084 (sanity), 0x10006088 (boot status) and 0x10006090 (firmware version)
// answer the chip's settings and 0x1000608C the thermal register; writes to them are ignored.
//
// The MCP is powered while its clock blocks 16 and 18 are enabled and out of reset and its
// auxiliary bit 13 is clear in both auxiliary registers; losing power stops it. Not locked: used
// under the chip lock.
#pragma once

#include <array>
#include <cstdint>

#include "platform/oxa2sim/fw/events.h"
#include "platform/oxa2sim/options.h"
#include "platform/oxa2sim/storage_block.h"
#include "platform/oxa2sim/thermal.h"

namespace vlt::zeu::platform::oxa2sim {

class Car : public StorageBlock {
 public:
  static constexpr uint64_t kBase = 0x10006000;
  static constexpr uint64_t kSize = 0x1000;
  // Offsets from kBase.
  static constexpr uint32_t kPllConfig[4] = {0x00, 0x08, 0x3C, 0x44};
  static constexpr uint32_t kPllControl[4] = {0x04, 0x0C, 0x40, 0x48};
  static constexpr uint32_t kClockSelect = 0x10;
  static constexpr uint32_t kEnable0 = 0x14;
  static constexpr uint32_t kEnable1 = 0x18;
  static constexpr uint32_t kEnable2 = 0x54;
  static constexpr uint32_t kReset0 = 0x1C;
  static constexpr uint32_t kReset1 = 0x20;
  static constexpr uint32_t kReset2 = 0x58;
  static constexpr uint32_t kAux0 = 0x30;
  static constexpr uint32_t kAux1 = 0x34;
  static constexpr uint32_t kSanity = 0x84;
  static constexpr uint32_t kBootStatus = 0x88;
  static constexpr uint32_t kThermal = 0x8C;
  static constexpr uint32_t kFwVersion = 0x90;

  Car(const ChipOptions& options, Thermal& thermal, IEventSink& events);

  uint32_t read32(uint64_t addr) override;
  void write32(uint64_t addr, uint32_t value) override;
  void reset() override;

  [[nodiscard]] bool mcp_powered() const;
  // The twelve clock frequencies as the service's clock read-out computes them from the PLL and
  // clock-select registers (sys, usb, mcp, vpu, mcp uncore, vpu uncore, nnp, pcie, apb, xspi,
  // sbp, ddr).
  [[nodiscard]] std::array<uint32_t, 12> clock_frequencies() const;

  // The chip's identification answers; they hold across power loss.
  void set_boot_status(uint32_t v) { boot_status_ = v; }
  void set_fw_version(uint32_t v) { fw_version_ = v; }
  void set_sanity(uint32_t v) { sanity_ = v; }

 private:
  [[nodiscard]] uint32_t reg(uint32_t offset) const { return stored(kBase + offset); }

  Thermal& thermal_;
  IEventSink& events_;
  uint32_t boot_status_;
  uint32_t fw_version_;
  uint32_t sanity_;
};

}  // namespace vlt::zeu::platform::oxa2sim
