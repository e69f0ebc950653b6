/*
 * Checks both file readers against small files in a temporary directory, with standard error
 * captured. The range test runs a table of offset and count cases over a ten-byte file, comparing
 * each status, the bytes read back through table_bytes and the exact error line. It then covers a
 * missing path, a directory and an empty file. The whole-file test checks its two error lines,
 * then size, rows, read and holds on an eight-byte table.
 */
#include "llm/host_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/llm_test_support.h"

namespace vlt::zeu::llm {
namespace {

using testing_support::ConsoleCapture;
using testing_support::line;
using testing_support::table_bytes;
using testing_support::TempDir;

TEST(HostTable, RangeReaderTakesOnlyRangesInsideTheFile) {
  TempDir dir;
  ConsoleCapture console;
  const std::string path = dir.file("t.bin", std::string("0123456789"));
  struct Case {
    uint64_t offset;
    uint64_t count;
    int status;
    std::string bytes;
  };
  const Case cases[] = {
      {0, 10, ZQ_SUCCESS, "0123456789"},
      {4, 6, ZQ_SUCCESS, "456789"},
      {10, 0, ZQ_SUCCESS, ""},
      {0, kWholeFile, ZQ_SUCCESS, "0123456789"},
      {4, 7, ZQ_INVALID_VALUE, ""},
      {11, 0, ZQ_INVALID_VALUE, ""},
      // offset + count wraps to a small number in 64 bits.
      {~uint64_t{0} - 1, 4, ZQ_INVALID_VALUE, ""},
      {4, ~uint64_t{0} - 2, ZQ_INVALID_VALUE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.count);
    // The capture keeps every line, so clearing per case leaves only this case's line to compare.
    console.clear();
    HostTablePtr table;
    ASSERT_EQ(read_file_range(path, c.offset, c.count, &table), c.status);
    if (c.status == ZQ_SUCCESS) {
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table_bytes(*table), c.bytes);
      EXPECT_EQ(console.err(), "");
    } else {
      // A failed call returns before make_table, so the pointer stays null.
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(console.err(),
                line("Error : Provided file : " + path + " doesn't have embedding lookup of size " +
                     std::to_string(c.count) + " from position " + std::to_string(c.offset)));
    }
  }
  HostTablePtr table;
  EXPECT_EQ(read_file_range(dir.path() + "/none", 0, 1, &table), ZQ_RESOURCE_NOT_FOUND);
  // A directory opens but fails the regular-file check, giving the same status as a missing path.
  EXPECT_EQ(read_file_range(dir.path(), 0, 1, &table), ZQ_RESOURCE_NOT_FOUND);
  // With kWholeFile an empty file gives count 0 and an empty table, where read_whole_file rejects
  // it.
  EXPECT_EQ(read_file_range(dir.file("e.bin", std::string()), 0, kWholeFile, &table), ZQ_SUCCESS);
  EXPECT_EQ(table->size(), 0u);
}

TEST(HostTable, WholeFileReaderAndRowBounds) {
  TempDir dir;
  ConsoleCapture console;
  HostTablePtr table;
  const std::string empty = dir.file("e.bin", std::string());
  EXPECT_EQ(read_whole_file(empty, &table), ZQ_INVALID_VALUE);
  EXPECT_EQ(console.err(), line("Error : Provided file : " + empty + " is Empty"));
  console.clear();
  EXPECT_EQ(read_whole_file(dir.path() + "/none", &table), ZQ_RESOURCE_NOT_FOUND);
  EXPECT_EQ(console.err(), line("Failed to open file " + dir.path() + "/none"));
  ASSERT_EQ(read_whole_file(dir.file("t.bin", std::string("abcdefgh")), &table), ZQ_SUCCESS);
  EXPECT_EQ(table->size(), 8u);
  // 8 / 3 = 2; the two trailing bytes make no whole row.
  EXPECT_EQ(table->rows(3), 2u);
  EXPECT_EQ(table->rows(0), 0u);
  uint8_t byte[3] = {};
  ASSERT_EQ(table->read(6, 2, byte), ZQ_SUCCESS);
  EXPECT_EQ(byte[0], 'g');
  const struct {
    uint64_t offset;
    uint64_t length;
  } kOutside[] = {{6, 3}, {9, 0}, {~uint64_t{0}, 2}, {2, ~uint64_t{0}}};
  // {6, 3} ends at 9, past size 8; the huge values would wrap if summed, which holds avoids by
  // subtracting.
  for (const auto& c : kOutside) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    EXPECT_FALSE(table->holds(c.offset, c.length));
    EXPECT_EQ(table->read(c.offset, c.length, byte), ZQ_INVALID_VALUE);
  }
}

}  // namespace
}  // namespace vlt::zeu::llm
