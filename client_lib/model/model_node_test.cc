/*
 * Tests the model record helpers: text copies cut at max_chars or at a NUL, whole-text and
 * case-sensitive output-type matching, the limits of tensor_size, and the byte order of
 * packed_version.
 */
#include "client_lib/model/model_node.h"

#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vlt::zeu::client_lib::model {
namespace {

TEST(ModelNodeTest, CopyTextCutsAtTheFieldWidthAndAtNul) {
  const struct {
    std::string src;
    int max_chars;
    std::string expected;
  } cases[] = {
      {"conv1", 255, "conv1"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {std::string(60, 'b'), 49, std::string(49, 'b')},
      {std::string("ab\0cd", 5), 255, "ab"},
      {"", 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    char dst[kNameLen];
    // Filled with 'x' so the checks show that copy_text zeroes the whole field, last byte
    // included.
    std::memset(dst, 'x', sizeof(dst));
    copy_text(dst, kNameLen, c.src, c.max_chars);
    EXPECT_EQ(std::string(dst), c.expected);
    EXPECT_EQ(dst[kNameLen - 1], '\0');
  }
}

TEST(ModelNodeTest, OutputTypeIsComparedWholeAndCaseSensitively) {
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"classification", 0}, {"detection", 1},  {"semantic_segmentation", 2},
      {"Detection", 3},      {"detection ", 3}, {"detect", 3},
      {"", 3},               {"other", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(output_type_from_text(c.text), c.expected);
  }
}

TEST(ModelNodeTest, TensorSizeIsA64BitProductThatMustBePositiveAndFit) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits. 2 * 2^30 is 2^31, one past INT32_MAX.
  // Two negatives would multiply to a positive, but each factor is refused on its own.
  const struct {
    const char* name;
    int32_t dims[6];  // outer_dim, depth, height, width, bpp, nc
    bool ok;
    int32_t size;
  } cases[] = {
      {"rgb image", {1, 3, 224, 224, 1, 1}, true, 224 * 224 * 3},
      {"five dims", {2, 3, 4, 5, 2, 6}, true, 2 * 3 * 4 * 5 * 2 * 6},
      {"largest", {kMax, 1, 1, 1, 1, 1}, true, kMax},
      {"zero factor", {1, 3, 0, 224, 1, 1}, false, 0},
      {"two negatives multiply to a positive", {-1, 3, 224, -224, 1, 1}, false, 0},
      {"wraps in 32 bits", {1, 1, 65536, 65536, 1, 1}, false, 0},
      {"one past the largest", {1, 1, 1, 1, 2, 1 << 30}, false, 0},
      {"huge in every factor", {kMax, kMax, kMax, kMax, kMax, kMax}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -7 so a refused case can show that size_out was left alone.
    int32_t size = -7;
    EXPECT_EQ(tensor_size(c.dims[0], c.dims[1], c.dims[2], c.dims[3], c.dims[4], c.dims[5], size),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_EQ(size, -7) << "a refused size is not written";
    }
  }
}

TEST(ModelNodeTest, PackedVersionPutsMajorInTheLowByte) {
  modelNode node;
  node.version[0] = 1;
  node.version[1] = 1;
  node.version[2] = 0;
  node.version[3] = 1;
  // Bytes 1, 1, 0, 1 give 0x01000101, with version[0] in the low byte and version[3] in the high
  // byte.
  EXPECT_EQ(node.packed_version(), 0x01000101u);
}

}  // namespace
}  // namespace vlt::zeu::client_lib::model
