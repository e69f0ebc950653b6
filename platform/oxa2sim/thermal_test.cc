/*
 * Checks the temperature-to-code conversion, the level thresholds, sensors set through options and
 * the firmware throttle, all read back through register 0x1000608C of a TestChip; state_of maps
 * each level to the service's thermal state, so the expected states are pinned as well.
 */
#include "platform/oxa2sim/thermal.h"

#include <gtest/gtest.h>

#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// The service's thermal state for a level read from 0x1000608C.
int state_of(uint32_t reg) {
  // Levels 4 and 5 share state 8; level 0 and levels 6 to 15 fall to state 9.
  switch ((reg >> 8) & 0xF) {
    case 1:
      return 3;
    case 2:
      return 4;
    case 3:
      return 5;
    case 4:
    case 5:
      return 8;
    default:
      return 9;
  }
}

TEST(ThermalTest, TemperatureToCodeFollowsTheSensorCurve) {
  // The last two temperatures are the curve's two ends, giving codes 0 and 1023.
  const std::pair<double, uint32_t> cases[] = {
      {5.0, 225},   {25.0, 303},  {0.0, 207},  {-40.0, 71},  {100.0, 663},
      {125.0, 817}, {130.0, 850}, {59.0, 450}, {-62.861, 0}, {155.263, 1023}};
  for (const auto& [celsius, code] : cases) {
    SCOPED_TRACE(celsius);
    EXPECT_EQ(temperature_to_code(celsius), code);
  }
}

TEST(ThermalTest, CodesGiveLevelsAndTheServiceStates) {
  TestChip t;
  EXPECT_EQ(t.read(0x1000608C), (303u << 16) | (2u << 8));  // 25 degrees at power-on
  struct Case {
    uint32_t code;
    uint32_t level;
    int state;
  };
  // Each threshold is tested on both sides (70/71, 662/663, 816/817, 849/850), so every bound is
  // exclusive.
  const Case cases[] = {{0, 1, 3},   {70, 1, 3},  {71, 2, 4},  {303, 2, 4},
                        {662, 2, 4}, {663, 3, 5}, {816, 3, 5}, {817, 4, 8},
                        {849, 4, 8}, {850, 5, 8}, {1023, 5, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    t->blocks().set_temperature_code(c.code);
    const uint32_t reg = t.read(0x1000608C);
    EXPECT_EQ((reg >> 16) & 0x3FF, c.code);
    EXPECT_EQ((reg >> 8) & 0xF, c.level);
    EXPECT_EQ(state_of(reg), c.state);
  }
}

TEST(ThermalTest, FixedLevelsMapToStates) {
  TestChip t;
  // A fixed level is used as given, so 0, 6 and 7 also reach the register and map to state 9.
  const int states[] = {9, 3, 4, 5, 8, 8, 9, 9};
  for (uint32_t level = 0; level < 8; ++level) {
    SCOPED_TRACE(level);
    t->blocks().set_thermal_level(level);
    EXPECT_EQ(state_of(t.read(0x1000608C)), states[level]);
  }
  // With the override gone, the power-on code 303 gives level 2 and so state 4.
  t->blocks().set_thermal_level(std::nullopt);
  EXPECT_EQ(state_of(t.read(0x1000608C)), 4);
}

TEST(ThermalTest, SettingsComeFromTheOptions) {
  ChipOptions by_code;
  by_code.temp_code = 850;
  ChipOptions by_celsius;
  by_celsius.temp_c = 100.0;
  ChipOptions fixed;
  fixed.thermal_level = 4;
  EXPECT_EQ(TestChip(by_code).read(0x1000608C), (850u << 16) | (5u << 8));
  EXPECT_EQ(TestChip(by_celsius).read(0x1000608C), (663u << 16) | (3u << 8));
  // A fixed level leaves the code at its default 303.
  EXPECT_EQ(TestChip(fixed).read(0x1000608C), (303u << 16) | (4u << 8));
}

TEST(ThermalTest, ThrottleThresholdRaisesTheLevelToThree) {
  TestChip t;
  t.boot();
  t->blocks().set_temperature_code(600);  // level 2 on its own
  struct Case {
    uint32_t enable;
    uint32_t threshold;
    uint32_t level;
  };
  // The threshold is inclusive at code 600, and an enable word of 0 ignores it.
  const Case cases[] = {{1, 500, 3}, {1, 600, 3}, {1, 601, 2}, {0, 500, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    t.push(6, TestChip::request(0xABCA0000, 0x120,
                                {{4, c.enable}, {5, 1000000}, {6, c.threshold}, {7, 225}}));
    const TestChip::Response rsp = t.pop(6);
    EXPECT_EQ(rsp[0], 0xABCA0000u);
    EXPECT_EQ(rsp[4], kHifPositive);
    EXPECT_EQ((t.read(0x1000608C) >> 8) & 0xF, c.level);
  }
  // The throttle is firmware state: an MCP stop or a power loss forgets it.
  t.push(6, TestChip::request(0xABCA0000, 0x120, {{4, 1}, {6, 500}}));
  t.pop(6);
  EXPECT_EQ((t.read(0x1000608C) >> 8) & 0xF, 3u);
  // Stopping the MCP alone is enough to forget the throttle.
  t.mcp_power(false);
  EXPECT_EQ((t.read(0x1000608C) >> 8) & 0xF, 2u);
  t.boot();
  t.push(6, TestChip::request(0xABCA0000, 0x120, {{4, 1}, {6, 500}}));
  t.pop(6);
  t->power_loss();
  // The code is 600 again, so level 2 can only mean that the power loss cleared the throttle.
  t->blocks().set_temperature_code(600);
  EXPECT_EQ((t.read(0x1000608C) >> 8) & 0xF, 2u);
  EXPECT_EQ(t->stats().errors(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
