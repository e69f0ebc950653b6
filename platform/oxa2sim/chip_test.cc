#include "platform/oxa2sim/chip.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

constexpr uint64_t kScratch = 0x10005114;

TEST(ChipTest, PowerLossBringsBackThePowerOnState) {
  TestChip t;
  PciFunction& f = t->pci();
  t.boot();
  t.push(6, TestChip::request(0xABCA0000, 0x120, {{4, 1}, {6, 100}}));  // throttle on, answered
  t.write(0x10000060, 5);                                               // part of a request
  t.ipcu_put(7, 9);
  t.write(0x10030FEC, 0x12341234);
  t.write(0x10012000, 1);
  t.write(kScratch, 0x5E5E5E5E);
  t.write(0x10021284, 100);
  t.clear_bits(0x10006020, 1u << 13);
  f.mmio_write32(0, 0x648, 0x10000000);
  f.mmio_write32(0, 0x640, 0x27);
  t->inject_aer(0x8000, 1, {1, 2, 3, 4});
  t.write(0x12000000, 0xAB);
  t.write(0x40000, 0xCD);
  t.write(0x8E000000, 0xEF);
  t->blocks().break_ddr();
  ASSERT_EQ((t.read(0x1000608C) >> 8) & 0xF, 3u);

  t->power_loss();

  const std::pair<uint64_t, uint32_t> registers[] = {
      {0x10001004 + 4 * 6, 0},  // request FIFO empty
      {0x10001104 + 4 * 6, 0},  // response FIFO empty
      {0x1000724C + 4 * 7, 0},  // IPCU queue empty
      {0x10030FEC, 0},          // TSE done id
      {0x10012000, 0},          // DDR registers
      {kScratch, 0},            // the sentinel is gone
      {0x10021284, 0},
      {0x10006020, 0x007F6000},
      {0x10007020, 2},                         // MCP held
      {0x1000608C, (303u << 16) | (2u << 8)},  // throttle forgotten
      {0x127FF700 + 0x18, 0},                  // log contexts gone
      {0x12000000, 0},
      {0x40000, 0},
      {0x8E000000, 0},  // DDR usable again and empty
  };
  for (const auto& [addr, value] : registers) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(t.read(addr), value);
  }
  EXPECT_EQ(f.mmio_read32(0, 0x640), 0x17u);
  EXPECT_EQ(f.mmio_read32(0, 0x648), 0u);
  uint32_t uncor = 1;
  f.config_read(0x204, &uncor, 4);
  EXPECT_EQ(uncor, 0u);
  EXPECT_EQ(t->bus().ddr().page_count(), 0u);
  // The MCP is halted: queue 6 waits, the boot stage still answers queue 0.
  t.push(6, TestChip::request(1, 0x120));
  EXPECT_EQ(t.response_occupancy(6), 0u);
  t.push(0, TestChip::request(2, 0x211, {{4, 2}}));
  EXPECT_EQ(t.pop(0)[4], 0u);
}

TEST(ChipTest, InjectedAerIsReadAndClearedTheWayTheServiceDoes) {
  TestChip t;
  PciFunction& f = t->pci();
  t->inject_aer(0x8010, 0x41, {0x4A000001, 2, 3, 4});
  uint32_t v = 0;
  const uint32_t ones = 0xFFFFFFFF;
  f.config_read(0x204, &v, 4);
  EXPECT_EQ(v, 0x8010u);
  f.config_write(0x204, &ones, 4);
  f.config_read(0x210, &v, 4);
  EXPECT_EQ(v, 0x41u);
  f.config_write(0x210, &ones, 4);
  uint32_t log[4];
  f.config_read(0x21C, log, 16);
  for (uint32_t w : log) {
    EXPECT_EQ(w, 0u);  // the header log clears with the uncorrectable status
  }
  f.config_read(0x20C, &v, 4);
  const uint32_t zero = 0;
  f.config_write(0x20C, &zero, 4);
  f.config_read(0x20C, &v, 4);
  EXPECT_EQ(v, 0u);
}

TEST(ChipTest, CorruptMemoryFlipsBytes) {
  TestChip t;
  for (uint64_t addr : {0x8E000000ull, 0x12200000ull, 0x60000ull}) {
    SCOPED_TRACE(addr);
    t.write(addr, 0x11223344);
    t->blocks().corrupt_memory(addr + 1, 2);
    EXPECT_EQ(t.read(addr), 0x11DDCC44u);
  }
}

TEST(ChipTest, WatchRunsItsActionAfterAMatchingWrite) {
  TestChip t;
  int fired = 0;
  ASSERT_TRUE(t->blocks().watch(kScratch, 0xC0FFEE, [&] {
    ++fired;
    t.write(kScratch, 0);  // clobbers the mark right after it was written
  }));
  EXPECT_FALSE(t->blocks().watch(0x10006088, 1, [] {}));  // owned by the clock-and-reset block
  t.write(kScratch, 1);
  EXPECT_EQ(t.read(kScratch), 1u);  // watching does not change the register
  t.write(kScratch, 0xC0FFEE);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(t.read(kScratch), 0u);
  // Through the BAR window as well, and across a power loss.
  t->power_loss();
  PciFunction& f = t->pci();
  f.mmio_write32(0, 0x648, 0x10000000);
  f.mmio_write32(0, 0x640, 0x27);
  f.mmio_write32(2, 0x5114, 0xC0FFEE);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(f.mmio_read32(2, 0x5114), 0u);
  t->blocks().unwatch(kScratch);
  t.write(kScratch, 0xC0FFEE);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(t.read(kScratch), 0xC0FFEEu);
  // An action may cut the power.
  ASSERT_TRUE(t->blocks().watch(kScratch, 7, [&] { t->power_loss(); }));
  t.boot();
  t.write(kScratch, 7);
  EXPECT_EQ(t.read(kScratch), 0u);
  EXPECT_EQ(t.read(0x10007020), 2u);
}


// Every access asks the plan; the answer must follow arming, use and disarming exactly, also when
// the plan goes from empty to armed and back.
TEST(FaultsTest, ArmedFollowsArmingUseAndDisarming) {
  Faults faults;
  EXPECT_FALSE(faults.armed("dma.error"));
  EXPECT_FALSE(faults.take("dma.error"));
  EXPECT_FALSE(faults.arming("dma.error").has_value());
  faults.arm("dma.error", FaultArming::times(2));
  faults.arm("hif.stall", FaultArming{std::nullopt, 6, {}});
  struct Step {
    const char* what;
    std::function<void()> act;
    bool dma_error;
    bool stall_6;
    bool stall_7;
  };
  const Step steps[] = {
      {"armed", [] {}, true, true, false},
      {"one use of two", [&] { EXPECT_TRUE(faults.take("dma.error")); }, true, true, false},
      {"last use", [&] { EXPECT_TRUE(faults.take("dma.error")); }, false, true, false},
      {"none left", [&] { EXPECT_FALSE(faults.take("dma.error")); }, false, true, false},
      {"other code", [&] { EXPECT_FALSE(faults.take("hif.stall", 7)); }, false, true, false},
      {"armed again", [&] { faults.arm("dma.error"); }, true, true, false},
      {"count 0 disarms", [&] { faults.arm("dma.error", FaultArming::times(0)); }, false, true,
       false},
      {"disarmed", [&] { faults.disarm("hif.stall"); }, false, false, false},
      {"unlimited", [&] { faults.arm("hif.stall"); }, false, true, true},
      {"cleared", [&] { faults.clear(); }, false, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(faults.armed("dma.error"), step.dma_error);
    EXPECT_EQ(faults.arming("dma.error").has_value(), step.dma_error);
    EXPECT_EQ(faults.armed("hif.stall", 6), step.stall_6);
    EXPECT_EQ(faults.armed("hif.stall", 7), step.stall_7);
  }
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
