/*
 * Drives the DDR model through a TestChip, checking its register file, controller start, training
 * steps, built-in self-tests, start faults, frequency-change handshake and power-on state. The
 * fixture's apply, start and check_word helpers repeat the bring-up's steps, and check_word is the
 * usable-memory test each case ends with. Loops that try several cases on one chip call power_loss
 * first, so each case starts from the power-on state.
 */
#include "platform/oxa2sim/ddr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

constexpr uint64_t kMisc = DdrModel::kMisc;
// Address that check_word writes a pattern to and reads back, to judge whether memory keeps data.
constexpr uint64_t kCheckWord = 0x84100000;

class DdrTest : public ::testing::Test {
 protected:
  // Applies a register file as the bring-up does: each entry at 0x10010000 + offset.
  void apply(const std::vector<uint8_t>& file) {
    // The file is a 32-bit entry count followed by that many 8-byte (offset, value) pairs, so a
    // count of 2 needs 4 + 16 = 20 bytes; a failing ASSERT returns from apply only, and the test
    // goes on.
    uint32_t count = 0;
    std::memcpy(&count, file.data(), 4);
    ASSERT_EQ(file.size(), 4 + 8ull * count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t entry[2];
      std::memcpy(entry, file.data() + 4 + 8 * i, 8);
      // Each pair's offset is relative to 0x10010000.
      t_.write(0x10010000 + entry[0], entry[1]);
    }
  }
  // Sets bit 0 of pi(0), then bit 0 of ctl(0); the tests read DFI and initialisation status after
  // this.
  void start() {
    t_.set_bits(DdrModel::pi(0), 1);
    t_.set_bits(DdrModel::ctl(0), 1);
  }
  // True only when the pattern survives the round trip; an untrained or broken model returns
  // 0xBAD0BAD0 instead.
  bool check_word() {
    t_.write(kCheckWord, 0x00FABFAB);
    return t_.read(kCheckWord) == 0x00FABFAB;
  }
  TestChip t_;
};

TEST_F(DdrTest, ControllerStartWithTheProfileGivesUsableMemory) {
  // Written before the register file and the start, so the check after start can show that
  // starting the controller clears memory.
  t_.write(0x80000100, 0x11111111);
  apply(ddr_register_file(DdrFileVariant::kProfile));
  // ctl(797) holds the profile id once the file is applied, which proves the file reached the
  // controller.
  EXPECT_EQ(t_.read(DdrModel::ctl(797)), kDdrProfileId);
  // Bit 1 of misc + 0x88 stays clear until the start.
  EXPECT_EQ(t_.read(kMisc + 0x88) & 2, 0u);
  start();
  EXPECT_EQ(t_.read(kMisc + 0x88) & 2, 2u);                       // DFI initialised
  EXPECT_EQ(t_.read(DdrModel::ctl(350)) & (1u << 25), 1u << 25);  // initialisation done
  EXPECT_EQ(t_.read(kMisc + 0x84), 0u);                           // no frequency-change request
  EXPECT_EQ(t_.read(0x80000100), 0u);                             // contents dropped
  EXPECT_TRUE(check_word());
  EXPECT_EQ(t_->stats().errors(), 0u);
}

TEST_F(DdrTest, RegisterFileWithoutTheProfileLeavesTheMemoryUnusable) {
  for (auto variant : {DdrFileVariant::kWithoutProfile, DdrFileVariant::kEmpty}) {
    SCOPED_TRACE(static_cast<int>(variant));
    // Restores the power-on state, so each variant begins from the same chip.
    t_->power_loss();
    apply(ddr_register_file(variant));
    start();
    EXPECT_EQ(t_.read(kMisc + 0x88) & 2, 2u);  // the waits still end: a bounded failure
    EXPECT_FALSE(check_word());
    EXPECT_EQ(t_.read(kCheckWord), 0xBAD0BAD0u);
    // The data test of the bring-up: 1024 words at 0x80000000 do not come back.
    std::vector<uint32_t> words(1024);
    for (uint32_t i = 0; i < words.size(); ++i) {
      // The largest value, 1023 * 7919 = 8101137, fits in 32 bits, so every word is distinct.
      words[i] = i * 7919;
    }
    // One bulk write of 4096 bytes, then one bulk read of the same range.
    t_->write(0x80000000, words.data(), words.size() * 4);
    std::vector<uint32_t> back(words.size());
    t_->read(0x80000000, back.data(), back.size() * 4);
    EXPECT_NE(back, words);
    EXPECT_EQ(back[1], 0xBAD0BAD0u);
  }
}

TEST_F(DdrTest, TrainingStepsSetTheirDoneBitUnlessTheyAreMadeToFail) {
  struct Step {
    uint64_t reg;
    uint32_t bit;
    uint32_t number;
  };
  // Each training step is the register and go bit that start it, plus the step number the
  // train_fail fault is matched against.
  const Step steps[] = {{DdrModel::pi(60), 1u << 16, DdrModel::kCa},
                        {DdrModel::pi(31), 1u << 0, DdrModel::kWriteLeveling},
                        {DdrModel::pi(40), 1u << 24, DdrModel::kReadGate},
                        {DdrModel::pi(40), 1u << 16, DdrModel::kReadDq},
                        {DdrModel::pi(74), 1u << 24, DdrModel::kWriteDq}};
  // Pad calibration.
  t_.set_bits(DdrModel::phy(2624), 1u << 24);
  // Bit 23 of phy(2627) shows calibration done; bits 0-5, 6-11 and 12-17 carry the three results
  // checked below.
  const uint32_t cal = t_.read(DdrModel::phy(2627));
  EXPECT_EQ(cal >> 23 & 1, 1u);
  EXPECT_EQ(cal & 0x3F, 0x1Au);
  EXPECT_EQ(cal >> 6 & 0x3F, 0x1Bu);
  EXPECT_EQ(cal >> 12 & 0x3F, 0x1Cu);
  // No count is set, so the fault stays armed for the whole loop, and its code limits it to the
  // write-leveling step.
  FaultArming fail;
  fail.code = DdrModel::kWriteLeveling;
  t_->faults().arm("ddr.train_fail", fail);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.number);
    // Rewritten before every step; the check after the acknowledge expects pi(92) to read 0, so it
    // keeps none of these bits.
    t_.write(DdrModel::pi(92), 0x01000000);
    t_.set_bits(s.reg, s.bit);
    EXPECT_EQ(t_.read(s.reg) & s.bit, 0u);  // go bits clear themselves
    // Bit 12 of pi(91) reports the step's completion.
    const bool done = (t_.read(DdrModel::pi(91)) & (1u << 12)) != 0;
    EXPECT_EQ(done, s.number != DdrModel::kWriteLeveling);
    t_.set_bits(DdrModel::pi(92), 1u << 12);  // acknowledge
    EXPECT_EQ(t_.read(DdrModel::pi(91)) & (1u << 12), 0u);
    EXPECT_EQ(t_.read(DdrModel::pi(92)), 0u);
  }
  t_.write(DdrModel::pi(91), 0xFFFFFFFF);  // read-only
  EXPECT_EQ(t_.read(DdrModel::pi(91)), 0u);
}

TEST_F(DdrTest, BuiltInSelfTestsPassOnUsableMemoryOnly) {
  // With usable false, break_ddr runs after the power loss, so the next iteration's power_loss
  // would repair it again.
  for (bool usable : {true, false}) {
    SCOPED_TRACE(usable);
    t_->power_loss();
    if (!usable) {
      t_->blocks().break_ddr();
    }
    // Bit 8 of ctl(225) starts the controller test: bit 16 of ctl(349) shows it ended, bit 16 of
    // ctl(225) that it passed, and the low 12 bits of ctl(243) read 0 when usable and 1 when
    // broken.
    t_.set_bits(DdrModel::ctl(225), 1u << 8);
    EXPECT_EQ(t_.read(DdrModel::ctl(349)) >> 16 & 1, 1u);
    EXPECT_EQ(t_.read(DdrModel::ctl(225)) >> 16 & 1, usable ? 1u : 0u);
    EXPECT_EQ(t_.read(DdrModel::ctl(243)) & 0xFFF, usable ? 0u : 1u);
    // Clears the controller go bit before the PI test runs.
    t_.clear_bits(DdrModel::ctl(225), 1u << 8);
    t_.set_bits(DdrModel::pi(92), 1u << 13);
    t_.set_bits(DdrModel::pi(466), 1u << 8);
    EXPECT_EQ(t_.read(DdrModel::pi(91)) >> 13 & 1, 1u);
    // Two pass bits, 16 and 17 of pi(466), so a pass reads 3.
    EXPECT_EQ(t_.read(DdrModel::pi(466)) >> 16 & 3, usable ? 3u : 0u);
    EXPECT_EQ(t_.read(DdrModel::pi(474)) & 0xFFF, usable ? 0u : 1u);
  }
}

TEST_F(DdrTest, ControllerStartFaults) {
  struct Case {
    const char* name;
    std::vector<uint64_t> args;
    uint32_t misc84;
    bool dfi;
    bool usable;
  };
  // For ddr.phy_fc, args[0] lands at bit 9 beside bit 2: args {2} give (1 << 2) | (2 << 9) = 0x404
  // in misc + 0x84.
  const Case cases[] = {
      {"ddr.phy_fc", {0}, 1u << 2, true, true},
      {"ddr.phy_fc", {1}, (1u << 2) | (1u << 9), true, true},
      {"ddr.phy_fc", {2}, (1u << 2) | (2u << 9), true, true},
      {"ddr.phy_fc", {3}, (1u << 2) | (3u << 9), true, true},
      {"ddr.no_dfi", {}, 0, false, true},
      {"ddr.broken", {}, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_->power_loss();
    // times(1) makes only the first start hit the fault, which lets the second start check clean
    // behaviour.
    FaultArming arming = FaultArming::times(1);
    arming.args = c.args;
    t_->faults().arm(c.name, arming);
    apply(ddr_register_file(DdrFileVariant::kProfile));
    start();
    EXPECT_EQ(t_.read(kMisc + 0x84), c.misc84);
    EXPECT_EQ((t_.read(kMisc + 0x88) & 2) != 0, c.dfi);
    EXPECT_EQ(check_word(), c.usable);
    // The PHY request goes when the host acknowledges it.
    t_.set_bits(kMisc + 0x0C, 2);
    EXPECT_EQ(t_.read(kMisc + 0x84), 0u);
    t_.clear_bits(kMisc + 0x0C, 2);
    // One start per count: the next start is clean.
    start();
    EXPECT_EQ(t_.read(kMisc + 0x84), 0u);
    EXPECT_TRUE(check_word());
  }
}

TEST_F(DdrTest, ControllerFrequencyChangeHandshake) {
  t_.write(kMisc + 0x00, 1);  // LP_EXT request
  // Request bit 0 of misc + 0x00 shows bits 4 and 1; after the acknowledge, bit 1 gives way to bit
  // 3.
  EXPECT_EQ(t_.read(kMisc + 0x84), (1u << 4) | (1u << 1));
  t_.set_bits(kMisc + 0x0C, 1);  // controller acknowledge
  EXPECT_EQ(t_.read(kMisc + 0x84), (1u << 4) | (1u << 3));
  // Dropping both the request and the acknowledge brings misc + 0x84 back to 0.
  t_.write(kMisc + 0x00, 0);
  t_.clear_bits(kMisc + 0x0C, 1);
  EXPECT_EQ(t_.read(kMisc + 0x84), 0u);
}

TEST_F(DdrTest, PowerOnStateFollowsTheOption) {
  // A default TestChip powers on with trained memory.
  EXPECT_TRUE(check_word());
  ChipOptions o;
  o.ddr_trained_at_boot = false;
  // A second chip with ddr_trained_at_boot false keeps no data until it is trained.
  TestChip untrained(o);
  untrained.write(kCheckWord, 0x00FABFAB);
  EXPECT_EQ(untrained.read(kCheckWord), 0xBAD0BAD0u);
  // A power loss brings the power-on state back, registers included.
  t_->blocks().break_ddr();
  t_.write(DdrModel::ctl(797), kDdrProfileId);
  t_->power_loss();
  EXPECT_TRUE(check_word());
  EXPECT_EQ(t_.read(DdrModel::ctl(797)), 0u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
