/*
 * Tests how a PackedVersion's four bytes are laid out, how the version table is filled from the
 * built-in list and from JSON text, and how is_version_compatible answers and logs for an
 * installed version against a product's list of allowed versions. The table maps each product name
 * to a vector of allowed versions and iterates products in name order. Every check and parse
 * writes to a logger the test passes in, usually a CapturingLogger, so the tests can assert the
 * exact level and text of each line. An optional RepeatedLine given to the check limits how often
 * the minor-version warning is written.
 */
#include "common/utils/version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/log_capture_test_util.h"

namespace vlt::zeu::utils {
namespace {

using testing::CapturingLogger;

// Builds a version in field order major, minor, patch, patch_minor, so the tables below read like
// dotted versions.
PackedVersion v(uint8_t major, uint8_t minor, uint8_t patch, uint8_t patch_minor) {
  return PackedVersion{major, minor, patch, patch_minor};
}

TEST(PackedVersionTest, BytesAreMajorMinorPatchPatchMinorAsLittleEndianWord) {
  const uint32_t word = 0x01000101;
  PackedVersion version{};
  // Copies the word's bytes into the record in memory order; on a little-endian host 0x01000101
  // lays down the bytes 01 01 00 01, giving major 1, minor 1, patch 0, patch_minor 1.
  std::memcpy(&version, &word, sizeof(version));
  EXPECT_EQ(version, v(1, 1, 0, 1));
  const uint32_t firmware = 0x00020500;
  std::memcpy(&version, &firmware, sizeof(version));
  EXPECT_EQ(version, v(0, 5, 2, 0));
}

TEST(VersionTableTest, BuiltInTableListsSixProductsInNameOrder) {
  VersionTable table;
  load_version_table(table);
  const std::vector<std::pair<std::string, PackedVersion>> expected = {
      {"client_lib", v(1, 0, 0, 0)}, {"cnn_model", v(1, 0, 0, 0)},  {"firmware", v(0, 5, 2, 0)},
      {"llm_model", v(1, 0, 0, 0)},  {"pci_driver", v(1, 0, 4, 0)}, {"proxy", v(0, 8, 0, 0)},
  };
  // The built-in list holds exactly one version per product, and the loop below walks the table
  // and the expected list side by side, so both order and count must match.
  ASSERT_EQ(table.size(), expected.size());
  auto it = table.begin();
  for (const auto& [name, version] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second, std::vector<PackedVersion>{version});
    ++it;
  }
  // A product the table lacks gives an empty list, which refuses every version.
  CapturingLogger capture;
  EXPECT_FALSE(is_version_compatible(table["sysapi"], v(1, 1, 56, 0), capture.log));
}

TEST(VersionTableTest, LoadingAgainAppendsAgain) {
  VersionTable table;
  load_version_table(table);
  // Loading does not clear the table: the same six product keys are reused, so the size stays 6
  // while each product's list gains a second copy of its version.
  load_version_table(table);
  EXPECT_EQ(table.size(), 6u);
  EXPECT_EQ(table["proxy"], (std::vector<PackedVersion>{v(0, 8, 0, 0), v(0, 8, 0, 0)}));
}

TEST(VersionTableTest, LogsEachVersionAndTheEnd) {
  CapturingLogger capture;
  VersionTable table;
  detail::parse_version_table(
      R"({"config":[{"product":"proxy","versions":[{"major":0,"minor":8,"patch":0,"patch_minor":0}]}]})",
      table, capture.log);
  // One debug line is written per version read, plus the closing line, so a single version gives
  // exactly two lines; the fields are joined with " . ".
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].level, logger::kDebug);
  EXPECT_EQ(capture.lines()[0].text, "product: proxy version: 0 . 8 . 0 . 0");
  EXPECT_EQ(capture.lines()[1].level, logger::kDebug);
  EXPECT_EQ(capture.lines()[1].text, "done with version json parsing");
}

TEST(VersionTableTest, FaultyTextKeepsWhatWasReadAndNeverThrows) {
  struct Case {
    const char* name;
    const char* text;
    size_t products;           // entries in the table afterwards
    const char* error_part;    // expected within the error line
  };
  // In the first case product "a" is fully read and "b" already has its entry when its string
  // major fails, so 2 entries remain; the other cases fail before any product is entered, so 0.
  const Case cases[] = {
      {"bad number type",
       R"({"config":[{"product":"a","versions":[{"major":1,"minor":0,"patch":0,"patch_minor":0}]},
                     {"product":"b","versions":[{"major":"1","minor":0,"patch":0,"patch_minor":0}]}]})",
       2, "type must be number, but is string"},
      {"product not a string",
       R"({"config":[{"product":7,"versions":[]}]})", 0, "type must be string, but is number"},
      {"comment", R"({"config":[]} // trailing)", 0, "parse"},
      {"two values", R"({"config":[]} {})", 0, "parse"},
      {"no config", R"({"other":[]})", 0, "config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger capture;
    VersionTable table;
    EXPECT_NO_THROW(detail::parse_version_table(c.text, table, capture.log));
    EXPECT_EQ(table.size(), c.products);
    ASSERT_GE(capture.lines().size(), 2u);
    // The error line is always next to last, because the closing line is written even when parsing
    // stops early.
    const auto& error = capture.lines()[capture.lines().size() - 2];
    EXPECT_EQ(error.level, logger::kError);
    EXPECT_NE(error.text.find(c.error_part), std::string::npos) << error.text;
    EXPECT_EQ(capture.lines().back().text, "done with version json parsing");
  }
}

TEST(VersionTableTest, BooleansAndFloatsConvertAsNumbers) {
  CapturingLogger capture;
  VersionTable table;
  // true converts to 1 and false to 0, and 2.9 becomes 2, so the expected version is 1.2.3.0.
  detail::parse_version_table(
      R"({"config":[{"product":"p","versions":[{"major":true,"minor":2.9,"patch":3,"patch_minor":false}]}]})",
      table, capture.log);
  EXPECT_EQ(table["p"], std::vector<PackedVersion>{v(1, 2, 3, 0)});
}

TEST(VersionCheckTest, FieldsAreLookedUpAmongAllEntries) {
  const std::vector<PackedVersion> client_lib = {v(1, 0, 0, 0)};
  const std::vector<PackedVersion> two = {v(1, 0, 0, 0), v(2, 3, 0, 0)};
  const std::vector<PackedVersion> none;
  struct Case {
    const char* name;
    const std::vector<PackedVersion>& allowed;
    PackedVersion installed;
    bool compatible;
    std::optional<logger::LogLevel> level;  // no line when empty
    const char* line;
  };
  const Case cases[] = {
      {"client 1.1.0.1", client_lib, v(1, 1, 0, 1), true, logger::kWarning,
       "installed products minor versions are not compatible."},
      {"major 2", client_lib, v(2, 0, 0, 0), false, logger::kError,
       "can not work with this version of product. installed product requires upgrade"},
      {"exact", client_lib, v(1, 0, 0, 0), true, std::nullopt, ""},
      {"patch", client_lib, v(1, 0, 3, 0), true, logger::kDebug, "this seems like a patch release"},
      {"patch_minor", client_lib, v(1, 0, 0, 7), true, logger::kDebug,
       "seems like some code factoring, alignment or variable name change is done"},
      {"minor from another entry", two, v(1, 3, 0, 0), true, std::nullopt, ""},
      {"empty list refuses 0.0.0.0", none, v(0, 0, 0, 0), false, logger::kError,
       "can not work with this version of product. installed product requires upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger capture;
    EXPECT_EQ(is_version_compatible(c.allowed, c.installed, capture.log), c.compatible);
    // A case without a level expects the check to write nothing at all.
    if (!c.level) {
      EXPECT_TRUE(capture.lines().empty());
      continue;
    }
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, *c.level);
    EXPECT_EQ(capture.lines()[0].text, c.line);
  }
}

// The check that every connection makes: the warning of another minor version is written once a
// period and the others only counted (at debug level they are written as they are); the answer is
// the same each time, and the refusal of another major version is written every time.
TEST(VersionCheckTest, AnotherMinorVersionThroughARepeatedLineIsWrittenOnceAPeriod) {
  const std::vector<PackedVersion> client_lib = {v(1, 0, 0, 0)};
  CapturingLogger capture;
  // With an hour as the period, all three calls below fall within one period, so only the first is
  // written at warning level and the next two at debug.
  logger::RepeatedLine line(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(is_version_compatible(client_lib, v(1, 1, 0, 1), capture.log, &line));
  }
  // The refusal does not pass through the repeated line, so both calls write their error.
  EXPECT_FALSE(is_version_compatible(client_lib, v(2, 0, 0, 0), capture.log, &line));
  EXPECT_FALSE(is_version_compatible(client_lib, v(2, 0, 0, 0), capture.log, &line));
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {logger::kWarning, "installed products minor versions are not compatible."},
      {logger::kDebug, "installed products minor versions are not compatible."},
      {logger::kDebug, "installed products minor versions are not compatible."},
      {logger::kError,
       "can not work with this version of product. installed product requires upgrade"},
      {logger::kError,
       "can not work with this version of product. installed product requires upgrade"},
  };
  ASSERT_EQ(capture.lines().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(capture.lines()[i].level, expected[i].first);
    EXPECT_EQ(capture.lines()[i].text, expected[i].second);
  }
}

TEST(VersionCheckTest, BuiltInTableAcceptsOwnComponentsSilently) {
  VersionTable table;
  load_version_table(table);
  CapturingLogger capture;
  EXPECT_TRUE(is_version_compatible(table["firmware"], v(0, 5, 2, 0), capture.log));
  EXPECT_TRUE(is_version_compatible(table["pci_driver"], v(1, 0, 4, 0), capture.log));
  // This call passes no logger, so whatever it writes goes to the function's default and not to
  // capture.
  EXPECT_TRUE(is_version_compatible(table["cnn_model"], v(1, 0, 0, 0)));
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace vlt::zeu::utils
