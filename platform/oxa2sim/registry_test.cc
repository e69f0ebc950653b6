/*
 * Checks chip-count parsing against a table of inputs. It then checks that the registry builds its
 * chips from OXA2SIM_CHIPS or a forced count and that power loss on one chip leaves the others
 * unchanged. TearDown unsets the variable and resets the registry so the next test builds from
 * scratch.
 */
#include "platform/oxa2sim/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/oxa2sim/pci_function.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

TEST(ChipCountTest, ParsesZeroToSixteenAndFallsBackToOne) {
  struct Case {
    const char* text;
    int count;
    bool valid;
  };
  // Includes the unset and empty cases (valid, 1), 17 just over the bound, a leading space, and a
  // number too long for int, which must still give 1 and invalid.
  const Case cases[] = {{nullptr, 1, true}, {"", 1, true},
                        {"0", 0, true},     {"3", 3, true},
                        {"16", 16, true},   {"17", 1, false},
                        {"-1", 1, false},   {"2x", 1, false},
                        {"abc", 1, false},  {"999999999999", 1, false},
                        {" 2", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    bool valid = false;
    EXPECT_EQ(parse_chip_count(c.text, &valid), c.count);
    EXPECT_EQ(valid, c.valid);
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kChipCountVariable);
    Registry::instance().reset();
  }
};

TEST_F(RegistryTest, ChipCountComesFromTheEnvironment) {
  setenv(kChipCountVariable, "3", 1);
  // The registry keeps its chips once made, so a reset is needed for the new variable value to
  // take effect.
  Registry::instance().reset();
  auto chips = Registry::instance().chips();
  ASSERT_EQ(chips.size(), 3u);
  std::set<uint64_t> bars;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chips[i]->index(), i);
    EXPECT_EQ(Registry::instance().chip(i), chips[i]);
    for (const auto& r : chips[i]->pci().resources()) {
      bars.insert(r.bus_address);
    }
  }
  // Nine distinct addresses means no two of the three chips share a BAR address.
  EXPECT_EQ(bars.size(), 9u);
  EXPECT_EQ(Registry::instance().chip(3), nullptr);
  EXPECT_EQ(Registry::instance().chip(-1), nullptr);

  unsetenv(kChipCountVariable);
  Registry::instance().reset();
  EXPECT_EQ(Registry::instance().chips().size(), 1u);
  setenv(kChipCountVariable, "40", 1);
  Registry::instance().reset();
  // "40" is out of range, so it gives 1 chip and a warning on standard error.
  EXPECT_EQ(Registry::instance().chips().size(), 1u);
  // A forced count of 0 is allowed and gives no chips.
  Registry::instance().reset(0);
  EXPECT_TRUE(Registry::instance().chips().empty());
}

TEST_F(RegistryTest, PowerLossOnOneChipLeavesTheOthersUntouched) {
  Registry::instance().reset(3);
  auto chips = Registry::instance().chips();
  for (auto& chip : chips) {
    // Each chip gets state in four places: a chip-specific memory word, a register word, the BAR0
    // translation entry, and the command register.
    chip->write32(0x80000000, 0xD0D0 + static_cast<uint32_t>(chip->index()));
    chip->write32(0x10005114, 0x5C5C);
    chip->pci().mmio_write32(0, 0x640, 0x27);
    uint16_t cmd = 6;
    chip->pci().config_write(4, &cmd, 2);
  }
  // After chips[1]->power_loss(), chip 1 reads 0 in memory and registers, the power-on entry 0x17
  // and command 0. Chips 0 and 2 keep their values.
  chips[1]->power_loss();
  for (auto& chip : chips) {
    SCOPED_TRACE(chip->index());
    const bool lost = chip->index() == 1;
    EXPECT_EQ(chip->read32(0x80000000), lost ? 0u : 0xD0D0u + chip->index());
    EXPECT_EQ(chip->read32(0x10005114), lost ? 0u : 0x5C5Cu);
    EXPECT_EQ(chip->pci().mmio_read32(0, 0x640), lost ? 0x17u : 0x27u);
    uint16_t cmd = 0;
    chip->pci().config_read(4, &cmd, 2);
    EXPECT_EQ(cmd, lost ? 0 : 6);
  }
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
