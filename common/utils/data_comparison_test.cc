/*
 * Checks compare_data through CapturingLogger. Equal ranges must log nothing, and each difference
 * must produce exactly one warning whose text shows the index and the words cut off at the end of
 * the range. exact() sizes heap buffers to the range so that over-reads are visible.
 */
#include "common/utils/data_comparison.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/utils/log_capture_test_util.h"

namespace vlt::zeu::utils {
namespace {

using testing::CapturingLogger;

// Heap buffers of exactly the compared size, so that a read past the range trips the sanitizer.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& bytes) {
  auto buf = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.get());
  return buf;
}

TEST(CompareDataTest, EqualBuffersLogNothing) {
  CapturingLogger capture;
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  auto a = exact(bytes);
  auto b = exact(bytes);
  EXPECT_TRUE(compare_data(a.get(), b.get(), bytes.size(), capture.log));
  // Null buffers pass here because a zero count returns before the null check.
  EXPECT_TRUE(compare_data(nullptr, nullptr, 0, capture.log));
  // This overload logs to the UtilsDataComparison logger, not to the capture.
  EXPECT_TRUE(compare_data(a.get(), b.get(), bytes.size()));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(CompareDataTest, ReportsFirstDifferenceWithWordsInsideTheRange) {
  struct Case {
    const char* name;
    std::vector<uint8_t> actual;
    std::vector<uint8_t> expected;
    const char* line;
  };
  // In full words the difference is at 5, and bytes 5 to 8 read little-endian give 1a2b3c4d; in
  // two bytes left only bytes 4 and 5 remain, giving 2211 and 2233.
  const Case cases[] = {
      {"first byte", {0x0A, 2, 3, 4, 5}, {0x0B, 2, 3, 4, 5},
       "data mismatch happened at i:  0 , act:   403020a , exp:  403020b"},
      {"full words", {0, 0, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 0}, {0, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0},
       "data mismatch happened at i:  5 , act:   1a2b3c4d , exp:  deadbeef"},
      {"two bytes left", {0, 0, 0, 0, 0x11, 0x22}, {0, 0, 0, 0, 0x33, 0x22},
       "data mismatch happened at i:  4 , act:   2211 , exp:  2233"},
      {"last byte", {1, 2, 3, 0xFE}, {1, 2, 3, 0xFF},
       "data mismatch happened at i:  3 , act:   fe , exp:  ff"},
      {"single byte", {0}, {1}, "data mismatch happened at i:  0 , act:   0 , exp:  1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.actual.size(), c.expected.size());
    auto a = exact(c.actual);
    auto b = exact(c.expected);
    CapturingLogger capture;
    EXPECT_FALSE(compare_data(a.get(), b.get(), c.actual.size(), capture.log));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, logger::kWarning);
    EXPECT_EQ(capture.lines()[0].text, c.line);
  }
}

TEST(CompareDataTest, DifferenceBeyondCountIsIgnored) {
  CapturingLogger capture;
  // Byte 3 differs, but count 3 covers only bytes 0 to 2.
  auto a = exact({1, 2, 3, 9});
  auto b = exact({1, 2, 3, 8});
  EXPECT_TRUE(compare_data(a.get(), b.get(), 3, capture.log));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(CompareDataTest, NullBufferComparesUnequal) {
  CapturingLogger capture;
  auto a = exact({1, 2});
  // Either argument being null gives false and one warning each, two in all.
  EXPECT_FALSE(compare_data(a.get(), nullptr, 2, capture.log));
  EXPECT_FALSE(compare_data(nullptr, a.get(), 2, capture.log));
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].level, logger::kWarning);
}

}  // namespace
}  // namespace vlt::zeu::utils
