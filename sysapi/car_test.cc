/*
 * Checks the CAR operations against a FakeOxaIO that holds register words and records every read
 * and write. Tests seed registers with set_word, check results with word() and read call sequences
 * with take_calls. take_calls is also used to drop earlier calls so that a later step is checked
 * alone. Case tables cover the one-bit read-modify-writes and the clock selector, including the
 * selector's exact output captured from standard output.
 */
#include "sysapi/car.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "oxadevice/fake_oxa_io.h"
#include "testing/stderr_capture.h"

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
  // P = 1, and bit 17 (14 + 3) set bypasses output 3, which is why PCIE_CLK later reads 25.
  io.set_word(0x10006040, 0x20100);
  io.set_word(0x10006044, 0x092C11C0);
  io.set_word(0x10006048, 0x100);
  // DDR field 4, which car_get_clk_freqs reads as PLL3 output 3.
  io.set_word(0x10006010, 0x4);
}

// The addresses written since the last look, in order.
std::vector<uint32_t> written_addresses(FakeOxaIO& io) {
  std::vector<uint32_t> written;
  // Keeps only writes in order; reads are dropped.
  for (const auto& call : io.take_calls()) {
    if (call.op == FakeOxaIO::Op::kRegWrite) {
      written.push_back(static_cast<uint32_t>(call.address));
    }
  }
  return written;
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
  // The rest of the control word is still 0 from the write above, so only the bypass bit of output
  // 0 shows.
  EXPECT_EQ(io->word(0x10006004), 1u << 14);
  uint32_t state = 0;
  ASSERT_EQ(car_pll_get_out_state(io, &state, 0, 0), 0);
  EXPECT_EQ(state, 1u);
  ASSERT_EQ(car_pll_get(io, 0, &out[0], &out[1], &out[2], &out[3]), 0);
  EXPECT_EQ(out[0], 25u);
  // PLL 4 and output 4 are both refused.
  EXPECT_EQ(car_pll_get(io, 4, &out[0], &out[1], &out[2], &out[3]), -3);
  EXPECT_EQ(car_pll_out_set(io, 1, 0, 4), -3);
}

TEST(Car, ClockTableOfThePowerOnSettings) {
  auto io = FakeOxaIO::make();
  power_on_plls(*io);
  uint32_t values[kCarClockCount] = {};
  ASSERT_EQ(car_get_clk_freqs(io, values), 0);
  // PLL1 gives mcp and vpu 1200 and both uncore clocks 600. Index 7 is PLL2 output 3, which is
  // bypassed and reads 25.
  const uint32_t expected[kCarClockCount] = {800,  400, 1200, 1200, 600, 600,
                                             1000, 25,  200,  300,  600, 900};
  for (uint32_t i = 0; i < kCarClockCount; ++i) {
    EXPECT_EQ(values[i], expected[i]) << i;
  }
  uint32_t one = 0;
  ASSERT_EQ(car_get_clk_freq(io, 11, &one), 0);
  EXPECT_EQ(one, 900u);
  // Drops the calls so far, so the check below sees only the refused request, which must fail
  // before any register read.
  io->take_calls();
  EXPECT_EQ(car_get_clk_freq(io, 12, &one), -3);
  EXPECT_TRUE(io->take_calls().empty());
}

TEST(Car, ResetDeassertClearsOneBitOfTheBlocksRegister) {
  auto io = FakeOxaIO::make();
  // 0x6000 holds blocks 45 and 46 (bits 13 and 14); releasing 45 leaves 46 held.
  io->set_word(0x10006020, 0x007F6000);
  io->set_word(0x10006058, 0x7F);
  ASSERT_EQ(car_reset_deassert(io, 45), 0);
  EXPECT_EQ(io->word(0x10006020), 0x007F4000u);
  // Block 70 is bit 6 of the third reset register, so 0x7F becomes 0x3F.
  ASSERT_EQ(car_reset_deassert(io, 70), 0);
  EXPECT_EQ(io->word(0x10006058), 0x3Fu);
  EXPECT_EQ(car_reset_deassert(io, 71), -3);
}

TEST(Car, BlockBitsOfTheLastRegisters) {
  auto io = FakeOxaIO::make();
  ASSERT_EQ(car_clk_enable(io, 69), 0);
  // Block 69 is bit 69 - 64 = 5 of the third enable register.
  EXPECT_EQ(io->word(0x10006054), 1u << 5);
  io->take_calls();
  // Block 70 has a reset bit but no clock bit.
  EXPECT_EQ(car_clk_enable(io, 70), -3);
  EXPECT_EQ(car_clk_set(io, 70, 1), -3);
  EXPECT_TRUE(io->take_calls().empty());
  ASSERT_EQ(car_reset_assert(io, 70), 0);
  EXPECT_EQ(io->word(0x10006058), 1u << 6);
  EXPECT_EQ(car_reset_assert(io, 71), -3);
  ASSERT_EQ(car_clk_disable(io, 69), 0);
  EXPECT_EQ(io->word(0x10006054), 0u);
}

TEST(Car, ChangesAreOneBitReadModifyWrites) {
  using Op = int (*)(const ChipHandle&);
  struct Case {
    const char* name;
    Op op;
    uint32_t address;
    uint32_t before;
    uint32_t after;
  };
  // In every case, before and after differ only in the bits the operation owns: one bit, or bits
  // 15:0 for the low16 calls.
  const Case cases[] = {
      {"clock 33 on", [](const ChipHandle& h) { return car_clk_set(h, 33, 1); }, 0x10006018,
       0x80000000, 0x80000002},
      {"clock 0 off", [](const ChipHandle& h) { return car_clk_set(h, 0, 0); }, 0x10006014,
       0xFFFFFFFF, 0xFFFFFFFE},
      {"reset 31", [](const ChipHandle& h) { return car_reset_assert(h, 31); }, 0x1000601C, 0,
       0x80000000},
      {"low 16 into reset", car_reset_assert_low16, 0x1000601C, 0x00FF0000, 0x00FFFFFF},
      {"low 16 out of reset", car_reset_deassert_low16, 0x1000601C, 0x00FFFFFF, 0x00FF0000},
      {"aux 0 bit 14", [](const ChipHandle& h) { return car_aux_ctrl0_set(h, 14, 1); }, 0x10006030,
       0x1, 0x4001},
      {"aux 1 bit 3 off", [](const ChipHandle& h) { return car_aux_ctrl1_set(h, 3, 0); },
       0x10006034, 0x7FF8, 0x7FF0},
      {"nnp7 aux 0", [](const ChipHandle& h) { return car_proc_aux_ctrl0_set(h, 9, 0); },
       0x10006030, 0x7FF8, 0x7BF8},
      {"vpu1 aux 1", [](const ChipHandle& h) { return car_proc_aux_ctrl1_set(h, 11, 1); },
       0x10006034, 0, 1u << 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so the recorded calls are the operation's own: one read and one write
    // at the same address.
    auto io = FakeOxaIO::make();
    io->set_word(c.address, c.before);
    ASSERT_EQ(c.op(io), 0);
    const auto calls = io->take_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, FakeOxaIO::Op::kRegRead);
    EXPECT_EQ(calls[0].address, c.address);
    EXPECT_EQ(calls[1].op, FakeOxaIO::Op::kRegWrite);
    EXPECT_EQ(calls[1].address, c.address);
    EXPECT_EQ(calls[1].value, c.after);
  }
  auto io = FakeOxaIO::make();
  // Refused inputs: aux bit 15, the RWCP (type 12) for auxiliary and power, and type 13 for
  // clocks.
  EXPECT_EQ(car_aux_ctrl0_set(io, 15, 1), -3);
  EXPECT_EQ(car_proc_aux_ctrl0_set(io, 12, 1), -3);
  EXPECT_EQ(car_proc_clk_enable(io, 13, 1), -3);
  EXPECT_EQ(car_proc_power(io, 12, 1), -3);
  EXPECT_EQ(car_set_block35(io, 2), 0);  // any non-zero is on
  EXPECT_EQ(ddr_car_init(io, 2), -3);
}

TEST(Car, ProcessorPowerCycle) {
  auto io = FakeOxaIO::make();
  // Power-on values: MCP, NNP and VPU blocks in reset, clocks off, processor aux bits set.
  io->set_word(0x1000601C, 0x00FFFFFF);
  io->set_word(0x10006030, 0x7FF8);
  io->set_word(0x10006034, 0x7FF8);
  ASSERT_EQ(car_proc_power(io, 0, 1), 0);
  EXPECT_EQ(io->word(0x10006014), (1u << 16) | (1u << 18));
  // MCP0 releases blocks 16 and 18, removing 0x50000, and clears aux bit 13, removing 0x2000 to
  // give 0x5FF8.
  EXPECT_EQ(io->word(0x1000601C), 0x00FAFFFFu);
  EXPECT_EQ(io->word(0x10006030), 0x5FF8u);
  EXPECT_EQ(io->word(0x10006034), 0x5FF8u);
  io->take_calls();
  ASSERT_EQ(car_proc_power(io, 0, 0), 0);
  EXPECT_EQ(io->word(0x10006014), 0u);
  EXPECT_EQ(io->word(0x1000601C), 0x00FFFFFFu);
  EXPECT_EQ(io->word(0x10006030), 0x7FF8u);
  EXPECT_EQ(io->word(0x10006034), 0x7FF8u);
  // Off: both resets first, then the clocks, then auxiliary register 1 before register 0.
  const std::vector<uint32_t> written = written_addresses(*io);
  const std::vector<uint32_t> order = {0x1000601C, 0x1000601C, 0x10006014,
                                       0x10006014, 0x10006034, 0x10006030};
  EXPECT_EQ(written, order);

  // An NNP: blocks n - 2 and n + 6, auxiliary bit n + 1.
  ASSERT_EQ(car_proc_power(io, 4, 1), 0);
  EXPECT_EQ(io->word(0x10006014), (1u << 2) | (1u << 10));
  EXPECT_EQ(io->word(0x10006030), 0x7FD8u);
  // The RWCP's clocks sit in the third enable register.
  ASSERT_EQ(car_proc_clk_enable(io, 12, 1), 0);
  // Blocks 64 and 65 are bits 0 and 1 of the third enable register.
  EXPECT_EQ(io->word(0x10006054), 0x3u);
}

TEST(Car, BlocksAndDdrStages) {
  auto io = FakeOxaIO::make();
  // Every block 32..63 starts in reset, so each block turned on clears exactly one reset bit.
  io->set_word(0x10006020, 0xFFFFFFFF);
  ASSERT_EQ(car_set_block35(io, 1), 0);
  ASSERT_EQ(car_set_block36(io, 1), 0);
  // Blocks 35 and 36 are bits 3 and 4, so the enable register reads 0x18 and the reset register
  // loses 0x18.
  EXPECT_EQ(io->word(0x10006018), 0x18u);
  EXPECT_EQ(io->word(0x10006020), 0xFFFFFFE7u);
  ASSERT_EQ(car_set_block36(io, 0), 0);
  // Turning block 36 off sets reset bit 4 again and clears clock bit 4, while block 35 keeps its
  // bits.
  EXPECT_EQ(io->word(0x10006018), 0x08u);
  EXPECT_EQ(io->word(0x10006020), 0xFFFFFFF7u);

  io->set_word(0x10006030, 0x7FF8);
  io->set_word(0x10006034, 0x7FF8);
  io->take_calls();
  ASSERT_EQ(ddr_car_init(io, 0), 0);
  // Stage 0 replaces the whole word 0xFFFFFFF7 and adds DDR aux bit 2 (0x4) to 0x7FF8 in both
  // registers.
  EXPECT_EQ(io->word(0x10006020), 0x007F4000u);
  EXPECT_EQ(io->word(0x10006030), 0x7FFCu);
  EXPECT_EQ(io->word(0x10006034), 0x7FFCu);
  ASSERT_EQ(ddr_car_init(io, 1), 0);
  EXPECT_EQ(io->word(0x10006020), 0u);
  EXPECT_EQ(io->word(0x10006030), 0x7FF8u);
  EXPECT_EQ(io->word(0x10006034), 0x7FF8u);
  const std::vector<uint32_t> written = written_addresses(*io);
  const std::vector<uint32_t> order = {0x10006020, 0x10006034, 0x10006030,
                                       0x10006030, 0x10006034, 0x10006020};
  EXPECT_EQ(written, order);
}

TEST(Car, ClockSelect) {
  struct Case {
    uint32_t selector;
    uint32_t source;
    int result;
    uint32_t after;     // the clock select when it changed
    const char* error;  // the error text, or null
  };
  // Every case starts from 0x7FB: DDR field 3, ACLK bit 1, L2M field 3 and CLK_SOUT field 7.
  const Case cases[] = {
      {0, 17, 0, 0x7FC, nullptr},
      {0, 4, 0, 0x7F8, nullptr},
      {0, 12, 0, 0x7FA, nullptr},
      {0, 5, -3, 0, "[SYSAPI_CAR]: ERROR invalid DDR_SCLK"},
      {1, 0, 0, 0x7EB, nullptr},
      {1, 2, -3, 0, "[SYSAPI_CAR]: ERROR invalid ACLK_SCLK"},
      {2, 5, 0, 0x79B, nullptr},
      {2, 13, 0, 0x7DB, nullptr},
      {2, 17, -3, 0, "[SYSAPI_CAR]: ERROR invalid L2M_SCLK"},
      {3, 17, 0, 0xFFB, nullptr},
      {3, 2, 0, 0x0FB, nullptr},
      // 18 passes the range check and then is no CLK_SOUT source.
      {3, 18, -3, 0, "[SYSAPI_CAR]: ERROR invalid CLK_SOUT"},
      {3, 19, -3, 0, nullptr},
      {4, 0, -3, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "selector " << c.selector << " source " << c.source);
    auto io = FakeOxaIO::make();
    io->set_word(0x10006010, 0x7FB);
    fakes::StdoutCapture out;
    EXPECT_EQ(car_clk_sel(io, c.selector, c.source), c.result);
    const std::string text = out.text();
    // These two lines are printed before any check, so every case expects them.
    std::string expected =
        "[SYSAPI_CAR]: Reading car_clk_sel addr: 0x10006010, data: 0x7fb\n"
        "[SYSAPI_CAR]: In car_clk_sel: sel: " +
        std::to_string(c.selector) + ", src: " + std::to_string(c.source) + "\n";
    const auto calls = io->take_calls();
    if (c.result == 0) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "[SYSAPI_CAR]: Writing car_clk_sel addr: 0x10006010, data: 0x%x\n", c.after);
      expected += line;
      EXPECT_EQ(io->word(0x10006010), c.after);
      // After the read, the write and the read back.
      ASSERT_EQ(calls.size(), 3u);  // read, write, read back
      EXPECT_EQ(calls[1].op, FakeOxaIO::Op::kRegWrite);
      EXPECT_EQ(calls[2].op, FakeOxaIO::Op::kRegRead);
    } else {
      if (c.error != nullptr) {
        // Error lines end without a newline and are appended exactly as printed.
        expected += c.error;
      }
      EXPECT_EQ(io->word(0x10006010), 0x7FBu);
      // A refused call makes only the initial read, and the register keeps 0x7FB.
      EXPECT_EQ(calls.size(), 1u);
    }
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace vlt::zeu::sysapi
