/*
 * Checks option parsing and where the options take effect. A table feeds apply_chip_options good
 * and bad objects, expecting every refusal to name the offending key and leave the options
 * unchanged. chip_options_from is checked for how defaults, per-chip entries and the latency
 * variable combine, and for falling back with warnings. Two tests follow options into chips:
 * faults armed at power-on through TestChip, and the environment through the Registry.
 */
#include "platform/oxa2sim/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/oxa2sim/registry.h"
#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

TEST(OptionsTest, KeysAreAppliedAndBadOnesRefusedWithTheirName) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;
  };
  // The first five cases pass. 8719 is 0x220F, 4294967295 is the largest 32-bit value, and depths
  // 7 and 4096 lie just outside 8..4095.
  const Case cases[] = {
      {R"({"fw_version": 8719, "boot_status": 0, "sanity": 4294967295})", true, ""},
      {R"({"temp_code": 850, "thermal_level": 4, "hif_depth_rows": 8})", true, ""},
      {R"({"temp_c": 100.5, "thermal_level": "auto", "latency_us": 5000})", true, ""},
      {R"({"ddr_trained_at_boot": false, "check_images": false})", true, ""},
      {R"({"faults": ["hif.drop", {"name": "hif.status", "code": 258, "args": [1], "count": 2}]})",
       true, ""},
      {R"({"hif_depth_rows": 7})", false, "hif_depth_rows"},
      {R"({"hif_depth_rows": 4096})", false, "hif_depth_rows"},
      {R"({"temp_code": 1024})", false, "temp_code"},
      {R"({"boot_status": -1})", false, "boot_status"},
      {R"({"check_images": 1})", false, "check_images"},
      {R"({"thermal_level": "hot"})", false, "thermal_level"},
      {R"({"faults": [{"code": 1}]})", false, "faults"},
      {R"({"faults": [{"name": "x", "args": [-1]}]})", false, "faults"},
      {R"({"colour": 1})", false, "colour"},
      {R"([1])", false, "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ChipOptions o;
    std::string error;
    EXPECT_EQ(apply_chip_options(nlohmann::json::parse(c.json), &o, &error), c.ok);
    // Good cases use an empty error_part, which every string contains, so in effect only failures
    // check the message.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    if (!c.ok) {
      // A failing case such as depth 7 has already written into the function's copy, so seeing the
      // default here shows that copy was dropped.
      EXPECT_EQ(o.hif_depth_rows, 64u);  // unchanged
      EXPECT_TRUE(o.faults.empty());
    }
  }
  ChipOptions o;
  std::string error;
  // cases[4] holds the faults list: the bare string arms hif.drop with defaults, and the object
  // sets every other FaultArming field.
  ASSERT_TRUE(apply_chip_options(nlohmann::json::parse(cases[4].json), &o, &error));
  ASSERT_EQ(o.faults.size(), 2u);
  EXPECT_EQ(o.faults[1].first, "hif.status");
  EXPECT_EQ(o.faults[1].second.code, 258u);
  EXPECT_EQ(o.faults[1].second.count, 2u);
  EXPECT_EQ(o.faults[1].second.args, std::vector<uint64_t>{1});
}

TEST(OptionsTest, DefaultsChipsAndTheLatencyVariable) {
  std::vector<std::string> warnings;
  // Chip 0 has an empty entry and chip 2 none; both keep the defaults' temp_code 700, and only
  // chip 1 overrides it.
  const auto chips = chip_options_from(
      R"({"defaults": {"temp_code": 700}, "chips": [{}, {"temp_code": 100, "latency_us": 10}]})",
      "250", 3, &warnings);
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(chips[0].temp_code, 700u);
  EXPECT_EQ(chips[1].temp_code, 100u);
  EXPECT_EQ(chips[2].temp_code, 700u);
  // The variable gives the default latency; a chip's own setting wins.
  EXPECT_EQ(chips[0].latency_us, 250u);
  EXPECT_EQ(chips[1].latency_us, 10u);
  EXPECT_EQ(chips[2].latency_us, 250u);
  EXPECT_EQ(chip_options_from("", "40", 1, &warnings)[0].latency_us, 40u);
  // An unusable file or variable is reported and changes nothing.
  const char* bad_files[] = {"not json", R"({"chips": {}})", R"({"defaults": {"x": 1}})",
                             R"({"other": 1})"};
  for (const char* text : bad_files) {
    SCOPED_TRACE(text);
    warnings.clear();
    // Each bad file warns once and the latency text "x" once more, hence two warnings. Every chip
    // keeps latency 0 and no temp_code.
    const auto d = chip_options_from(text, "x", 2, &warnings);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].latency_us, 0u);
    EXPECT_FALSE(d[1].temp_code.has_value());
    EXPECT_EQ(warnings.size(), 2u);
  }
}

// The silent fault applies to the first start only; the host takes back its two words before the
// second start gets the normal answer.
TEST(OptionsTest, FaultsOfTheOptionsAreArmedAtPowerOn) {
  ChipOptions o;
  o.faults.push_back({"mcp.silent", FaultArming::times(1)});
  TestChip t(o);
  EXPECT_TRUE(t.start_mcp().empty());
  t.ipcu_get(16);  // the host takes its message back
  t.ipcu_get(16);
  EXPECT_EQ(t.start_mcp(), (std::vector<uint32_t>{0, 0x2210}));
}

// The file name carries the process id so that concurrent runs do not collide. reset(2) rebuilds
// two chips from the environment. Unsetting the variables before the final reset() keeps the
// rebuilt chips from seeing them.
TEST(OptionsTest, RegistryChipsTakeTheirOptionsFromTheEnvironment) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("oxa2sim_options_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"chips": [{"boot_status": 0}, {"fw_version": 8719}]})";
  setenv(kConfigVariable, path.c_str(), 1);
  setenv(kLatencyVariable, "7", 1);
  Registry::instance().reset(2);
  const auto chips = Registry::instance().chips();
  ASSERT_EQ(chips.size(), 2u);
  // These are the boot-status and firmware-version registers named in ChipOptions.
  EXPECT_EQ(chips[0]->read32(0x10006088), 0u);
  EXPECT_EQ(chips[1]->read32(0x10006090), 8719u);
  EXPECT_EQ(chips[1]->options().latency_us, 7u);
  unsetenv(kConfigVariable);
  unsetenv(kLatencyVariable);
  Registry::instance().reset();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
