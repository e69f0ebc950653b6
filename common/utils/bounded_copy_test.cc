/*
 * Table-driven checks of vlt_memcpy, vlt_memset and vlt_strncpy. Each case fills the destination
 * with kUntouched, makes one call, then checks the result code and every byte, so a refused call
 * that still wrote is caught. The overlap cases use views into one buffer.
 */
#include "common/utils/bounded_copy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace vlt::zeu::utils {
namespace {

// None of the tested calls writes this value in these cases, so any byte still holding it was not
// written.
constexpr uint8_t kUntouched = 0xAA;

TEST(VltMemcpyTest, ChecksInOrderAndRefusesWithoutWriting) {
  struct Case {
    const char* name;
    bool null_dest;
    bool null_src;
    size_t dest_size;
    size_t src_size;
    size_t count;
    int result;
  };
  // The null source with count 0 shows that the null check runs before any count shortcut; count 5
  // over both sizes shows that the destination check comes first.
  const Case cases[] = {
      {"count 0", false, false, 8, 8, 0, kCopyOk},
      {"count 0, null source", false, true, 8, 8, 0, kCopyNullPointer},
      {"null destination", true, false, 8, 8, 4, kCopyNullPointer},
      {"larger than both sizes: destination first", false, false, 4, 2, 5, kCopyDestTooSmall},
      {"larger than source", false, false, 8, 2, 3, kCopySourceTooSmall},
      {"equal to both sizes", false, false, 8, 8, 8, kCopyOk},
      {"part of the source", false, false, 8, 8, 3, kCopyOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 8> dest;
    dest.fill(kUntouched);
    const std::array<uint8_t, 8> src = {1, 2, 3, 4, 5, 6, 7, 8};
    const int rc = vlt_memcpy(c.null_dest ? nullptr : dest.data(), c.dest_size,
                              c.null_src ? nullptr : src.data(), c.src_size, c.count);
    EXPECT_EQ(rc, c.result);
    // On success exactly the first count bytes are copied and on failure none are, so every other
    // byte must still be kUntouched.
    const size_t copied = rc == kCopyOk ? c.count : 0;
    for (size_t i = 0; i < dest.size(); ++i) {
      EXPECT_EQ(dest[i], i < copied ? src[i] : kUntouched) << "byte " << i;
    }
  }
}

TEST(VltMemcpyTest, OverlappingRangesOfOneBufferCopyCorrectly) {
  std::array<uint8_t, 8> buf = {1, 2, 3, 4, 5, 6, 7, 8};
  // Forward overlap: bytes 0..5 move to 2..7, and the result keeps the original 1..6, as if read
  // through a temporary buffer.
  ASSERT_EQ(vlt_memcpy(buf.data() + 2, 6, buf.data(), 8, 6), kCopyOk);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{1, 2, 1, 2, 3, 4, 5, 6}));
  // Backward overlap on the new contents: bytes 2..7, now 1 to 6, move to 0..5, leaving the old 5
  // and 6 at the end.
  ASSERT_EQ(vlt_memcpy(buf.data(), 8, buf.data() + 2, 6, 6), kCopyOk);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 5, 6}));
}

TEST(VltMemsetTest, FillsWithLowByteWithinBounds) {
  struct Case {
    const char* name;
    bool null_dest;
    int value;
    size_t count;
    int result;
    uint8_t fill;
  };
  // 0x1FF stores 0xFF, only its low byte. The count-0 case's fill never applies because nothing is
  // written.
  const Case cases[] = {
      {"whole buffer", false, 0x5A, 8, kCopyOk, 0x5A},
      {"low byte of the value", false, 0x1FF, 8, kCopyOk, 0xFF},
      {"part", false, 0, 3, kCopyOk, 0},
      {"count 0", false, 1, 0, kCopyOk, 1},
      {"too large", false, 1, 9, kCopyDestTooSmall, 0},
      {"null destination", true, 1, 1, kCopyNullPointer, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 8> dest;
    dest.fill(kUntouched);
    EXPECT_EQ(vlt_memset(c.null_dest ? nullptr : dest.data(), dest.size(), c.value, c.count),
              c.result);
    const size_t filled = c.result == kCopyOk ? c.count : 0;
    for (size_t i = 0; i < dest.size(); ++i) {
      EXPECT_EQ(dest[i], i < filled ? c.fill : kUntouched) << "byte " << i;
    }
  }
}

TEST(VltStrncpyTest, CopiesAndTerminatesWithinBounds) {
  struct Case {
    const char* name;
    const char* src;
    bool null_dest;
    size_t count;
    int result;
    const char* copied;  // destination text when the copy succeeded
  };
  // The destination holds 8 bytes, so count 8 leaves no room for the zero and is refused, while
  // count 7 copies seven characters and terminates.
  const Case cases[] = {
      {"count equal to destination size", "abc", false, 8, kCopyDestTooSmall, nullptr},
      {"count one less: truncated and terminated", "abcdefghij", false, 7, kCopyOk, "abcdefg"},
      {"shorter source copied whole", "abc", false, 7, kCopyOk, "abc"},
      {"count 0 leaves an empty text", "abc", false, 0, kCopyOk, ""},
      {"null source", nullptr, false, 3, kCopyNullPointer, nullptr},
      {"null destination", "abc", true, 3, kCopyNullPointer, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dest[8];
    std::memset(dest, kUntouched, sizeof(dest));
    EXPECT_EQ(vlt_strncpy(c.null_dest ? nullptr : dest, sizeof(dest), c.src, c.count), c.result);
    if (c.copied != nullptr) {
      EXPECT_STREQ(dest, c.copied);
    } else {
      for (char ch : dest) {
        EXPECT_EQ(static_cast<uint8_t>(ch), kUntouched);
      }
    }
  }
}

// 315 stands for a failure of the bounded string copy itself: overlapping text, or a destination
// size so large that it can only be a negative number converted.
TEST(VltStrncpyTest, OverlapAndImplausibleSizeFailWith315) {
  struct Case {
    const char* name;
    size_t dest_offset;
    size_t dest_size;
    size_t src_offset;
    size_t count;
    int result;
  };
  // buf is abcdefgh; a copy writes length + 1 bytes at dest and reads length bytes at src.
  // Destination 0 size 4 with source 3 count 3 writes bytes 0..3 and reads 3..5, sharing byte 3;
  // destination 0 size 3 with source 3 writes 0..2 and reads 3..4, only touching.
  const Case cases[] = {
      {"destination inside the source text", 1, 7, 0, 5, kCopyStringFailed},
      {"same text", 0, 8, 0, 3, kCopyStringFailed},
      {"terminator lands on the source", 0, 4, 3, 3, kCopyStringFailed},
      {"destination after the copied characters", 4, 4, 0, 2, kCopyOk},
      {"source right after the destination", 0, 3, 3, 2, kCopyOk},
      {"destination size past half the address space", 0, SIZE_MAX, 0, 2, kCopyStringFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[9] = "abcdefgh";
    const std::string before(buf, sizeof(buf));
    const int rc = vlt_strncpy(buf + c.dest_offset, c.dest_size, buf + c.src_offset, c.count);
    EXPECT_EQ(rc, c.result);
    // Every failure must leave all nine bytes as they were.
    if (rc != kCopyOk) {
      EXPECT_EQ(std::string(buf, sizeof(buf)), before);
    }
  }
  // Uses a fresh buffer; copying two characters to offset 4 must yield the text ab there.
  char buf[9] = "abcdefgh";
  ASSERT_EQ(vlt_strncpy(buf + 4, 4, buf, 2), kCopyOk);
  EXPECT_STREQ(buf + 4, "ab");
}

}  // namespace
}  // namespace vlt::zeu::utils
