/*
 * Checks the clock-and-reset model from outside, through chip bus reads and writes: power-on
 * clocks and register values, the identification registers, the MCP power conditions and the halt
 * of a running MCP. read_clocks recomputes the clock read-out from raw register reads, so
 * comparing it and Car::clock_frequencies with the same expected list checks both. Direct calls
 * into Car take the chip mutex first, as the block expects.
 */
#include "platform/oxa2sim/car.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// The clock read-out as the service computes it from the registers.
std::array<uint32_t, 12> read_clocks(TestChip& t) {
  uint32_t out[4][4];
  const uint32_t cfg[4] = {0x00, 0x08, 0x3C, 0x44};
  const uint32_t ctl[4] = {0x04, 0x0C, 0x40, 0x48};
  for (int p = 0; p < 4; ++p) {
    const uint32_t c = t.read(0x10006000 + cfg[p]);
    const uint32_t k = t.read(0x10006000 + ctl[p]);
    const uint32_t vco =
        (50 * (((c >> 6) & 0x1FF) + 1) / ((c & 0x3F) + 1)) / std::max(2u, 1u << ((k >> 8) & 7));
    for (int o = 0; o < 4; ++o) {
      out[p][o] = ((k >> (14 + o)) & 1) ? 25 : vco / (((c >> (15 + 4 * o)) & 0xF) + 1);
    }
  }
  // 0x10006010 is kClockSelect. Only its low three bits choose the DDR source.
  const uint32_t s = t.read(0x10006010) & 7;
  const uint32_t ddr = s == 0 ? out[0][2] : s == 1 ? out[1][2] : s == 2 ? out[2][2] : out[3][3];
  return {out[0][0], out[0][1], out[1][0], out[1][0], out[1][1], out[1][1],
          out[2][0], out[2][3], out[3][0], out[3][1], out[3][2], ddr};
}

TEST(CarTest, PowerOnClocksAreDistinctAndThePcieFixupGivesOneHundred) {
  TestChip t;
  // The order is sys, usb, mcp, vpu, mcp uncore, vpu uncore, nnp, pcie, apb, xspi, sbp, ddr. The
  // 25 at position 7 is PLL 2 output 3 in bypass.
  const std::array<uint32_t, 12> expected = {800,  400, 1200, 1200, 600, 600,
                                             1000, 25,  200,  300,  600, 900};
  EXPECT_EQ(read_clocks(t), expected);
  {
    MutexLock lock(t->mutex());
    EXPECT_EQ(t->blocks().car().clock_frequencies(), expected);
  }
  // The I/O bring-up's fix-up: PLL 2 output 3 bypass cleared, pcie_ctlr_misc gets its frequency.
  ASSERT_EQ((t.read(0x10006040) >> 17) & 1, 1u);
  t.clear_bits(0x10006040, 1u << 17);
  const uint32_t pcie = read_clocks(t)[7];
  EXPECT_EQ(pcie, 100u);
  // Keeps the top ten bits and puts the frequency in the low 22 bits, which the next line reads
  // back.
  t.write(0x10021284, (t.read(0x10021284) & 0xFFC00000) + pcie);
  EXPECT_EQ(t.read(0x10021284) & 0x3FFFFF, 100u);
  EXPECT_EQ(t->stats().errors(), 0u);
}

TEST(CarTest, PowerOnRegisterValues) {
  TestChip t;
  // Offsets 0x14, 0x18 and 0x54 are the three clock-enable registers. They are not in the reset
  // table and are expected to read zero at power-on.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x1C, 0x00FFFFFF}, {0x20, 0x007F6000}, {0x58, 0x3},    {0x14, 0},
      {0x18, 0},          {0x54, 0},          {0x30, 0x7FF8}, {0x34, 0x7FF8},
      {0x10, 0x4},        {0x00, 0x18988FC0}, {0x48, 0x100},  {0x0C, 0x100}};
  for (const auto& [offset, value] : cases) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(t.read(0x10006000 + offset), value);
  }
  // The driver's D0 configuration releases block reset bit 13 of 0x10006020.
  t.clear_bits(0x10006020, 1u << 13);
  // 0x007F6000 with bit 13 (0x2000) cleared is 0x007F4000. power_loss must bring back the table
  // value.
  EXPECT_EQ(t.read(0x10006020), 0x007F4000u);
  t->power_loss();
  EXPECT_EQ(t.read(0x10006020), 0x007F6000u);
}

TEST(CarTest, IdentificationRegistersAnswerTheSettingsAndIgnoreWrites) {
  ChipOptions o;
  o.boot_status = 0;
  o.fw_version = 0x0000220F;
  o.sanity = 0x5A5A0001;
  TestChip t(o);
  struct Case {
    uint64_t addr;
    uint32_t value;
  };
  const Case cases[] = {{0x10006088, 0}, {0x10006090, 0x220F}, {0x10006084, 0x5A5A0001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // Each identification register is written with all ones and must still read its option value.
    t.write(c.addr, 0xFFFFFFFF);
    EXPECT_EQ(t.read(c.addr), c.value);
  }
  t->blocks().set_boot_status(1);
  t->blocks().set_fw_version(0x2210);
  t->blocks().set_sanity(0xFFFFFFFF);
  t->power_loss();  // the chip's flash answers survive
  EXPECT_EQ(t.read(0x10006088), 1u);
  EXPECT_EQ(t.read(0x10006090), 0x2210u);
  EXPECT_EQ(t.read(0x10006084), 0xFFFFFFFFu);
  TestChip defaults;
  // A default ChipOptions gives boot status 1, firmware version 0x2210 and sanity 1.
  EXPECT_EQ(defaults.read(0x10006088), 1u);
  EXPECT_EQ(defaults.read(0x10006090), 0x00002210u);
  EXPECT_EQ(defaults.read(0x10006084), 0x00000001u);
}

TEST(CarTest, McpIsPoweredOnlyWithClocksResetsAndAuxBitsAllRight) {
  TestChip t;
  auto powered = [&] {
    MutexLock lock(t->mutex());
    return t->blocks().car().mcp_powered();
  };
  // Power-on leaves kReset0 bits 16 and 18 set and aux bit 13 set (0x7FF8 includes 0x2000), so the
  // MCP starts unpowered.
  EXPECT_FALSE(powered());
  t.mcp_power(true);
  EXPECT_TRUE(powered());
  // Any one of the conditions taken away removes power.
  const std::pair<uint64_t, uint32_t> breakers[] = {
      {0x10006014, 0}, {0x1000601C, 1}, {0x10006030, 1}, {0x10006034, 1}};
  for (const auto& [addr, set] : breakers) {
    SCOPED_TRACE(addr);
    const uint32_t bit = addr == 0x10006014 || addr == 0x1000601C ? 1u << 18 : 1u << 13;
    if (set) {
      t.set_bits(addr, bit);
    } else {
      t.clear_bits(addr, bit);
    }
    EXPECT_FALSE(powered());
    // Every condition is restored before the next breaker is tried, so each breaker is tested
    // alone.
    t.mcp_power(true);
    EXPECT_TRUE(powered());
  }
  t.mcp_power(false);
  EXPECT_FALSE(powered());
  // Powering off is expected to set aux bit 13 and both MCP bits of reset 0x1C (0x50000 is bits 16
  // and 18).
  EXPECT_EQ(t.read(0x10006030) & (1u << 13), 1u << 13);
  EXPECT_EQ(t.read(0x1000601C) & 0x50000u, 0x50000u);
}

TEST(CarTest, PowerOffHaltsARunningMcp) {
  TestChip t;
  t.boot();
  t.push(6, TestChip::request(0xABCD0000, 0x999));
  EXPECT_EQ(t.response_occupancy(6), 16u);
  t.pop(6);
  // The power cut goes through Car::write32, so the next request is not taken up.
  t.mcp_power(false);
  t.push(6, TestChip::request(0xABCD0001, 0x999));
  // settle waits out pending firmware work, so an empty response FIFO means no answer was
  // produced, not that one is still on its way.
  ASSERT_TRUE(t->settle());
  EXPECT_EQ(t.request_occupancy(6), 32u);  // waits in the FIFO
  EXPECT_EQ(t.response_occupancy(6), 0u);
  EXPECT_EQ(t->stats().errors(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
