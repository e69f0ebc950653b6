#include "sysapi/car.h"

#include <gtest/gtest.h>

#include "oxadevice/fake_oxa_io.h"

namespace vlt::zeu::sysapi {
namespace {

using oxadevice::testing::FakeOxaIO;

// PLL settings of the simulated chip at power-on: PLL0 800/400/800/400, PLL1 1200/600/400/600,
// PLL2 1000/500/500/100 with output 3 bypassed, PLL3 200/300/600/900, DDR on PLL3 output 3.
void power_on_plls(FakeOxaIO& io) {
  io.set_word(0x10006000, 0x18988FC0);
  io.set_word(0x10006004, 0x100);
  io.set_word(0x10006008, 0x09080BC0);
  io.set_word(0x1000600C, 0x100);
  io.set_word(0x1000603C, 0x488809C0);
  io.set_word(0x10006040, 0x20100);
  io.set_word(0x10006044, 0x092C11C0);
  io.set_word(0x10006048, 0x100);
  io.set_word(0x10006010, 0x4);
}

TEST(Car, PllFrequenciesFollowDividersAndBypass) {
  auto io = FakeOxaIO::make();
  // M = 0, N = 31, P = 1, D0 = 1: vco 800, output 0 of 400.
  io->set_word(0x10006000, (31u << 6) | (1u << 15));
  io->set_word(0x10006004, 1u << 8);
  uint32_t out[4] = {};
  ASSERT_EQ(car_pll_get(io, 0, &out[0], &out[1], &out[2], &out[3]), 0);
  EXPECT_EQ(out[0], 400u);
  EXPECT_EQ(out[1], 800u);
  // P = 0 divides by 2 as P = 1 does.
  io->set_word(0x10006004, 0);
  ASSERT_EQ(car_pll_get(io, 0, &out[0], &out[1], &out[2], &out[3]), 0);
  EXPECT_EQ(out[0], 400u);
  // Output 0 bypassed reads 25.
  ASSERT_EQ(car_pll_out_set(io, 1, 0, 0), 0);
  EXPECT_EQ(io->word(0x10006004), 1u << 14);
  uint32_t state = 0;
  ASSERT_EQ(car_pll_get_out_state(io, &state, 0, 0), 0);
  EXPECT_EQ(state, 1u);
  ASSERT_EQ(car_pll_get(io, 0, &out[0], &out[1], &out[2], &out[3]), 0);
  EXPECT_EQ(out[0], 25u);
  EXPECT_EQ(car_pll_get(io, 4, &out[0], &out[1], &out[2], &out[3]), -3);
  EXPECT_EQ(car_pll_out_set(io, 1, 0, 4), -3);
}

TEST(Car, ClockTableOfThePowerOnSettings) {
  auto io = FakeOxaIO::make();
  power_on_plls(*io);
  uint32_t values[kCarClockCount] = {};
  ASSERT_EQ(car_get_clk_freqs(io, values), 0);
  const uint32_t expected[kCarClockCount] = {800,  400, 1200, 1200, 600, 600,
                                             1000, 25,  200,  300,  600, 900};
  for (uint32_t i = 0; i < kCarClockCount; ++i) {
    EXPECT_EQ(values[i], expected[i]) << i;
  }
  uint32_t one = 0;
  ASSERT_EQ(car_get_clk_freq(io, 11, &one), 0);
  EXPECT_EQ(one, 900u);
  io->take_calls();
  EXPECT_EQ(car_get_clk_freq(io, 12, &one), -3);
  EXPECT_TRUE(io->take_calls().empty());
}

TEST(Car, ResetDeassertClearsOneBitOfTheBlocksRegister) {
  auto io = FakeOxaIO::make();
  io->set_word(0x10006020, 0x007F6000);
  io->set_word(0x10006058, 0x7F);
  ASSERT_EQ(car_reset_deassert(io, 45), 0);
  EXPECT_EQ(io->word(0x10006020), 0x007F4000u);
  ASSERT_EQ(car_reset_deassert(io, 70), 0);
  EXPECT_EQ(io->word(0x10006058), 0x3Fu);
  EXPECT_EQ(car_reset_deassert(io, 71), -3);
}

}  // namespace
}  // namespace vlt::zeu::sysapi
