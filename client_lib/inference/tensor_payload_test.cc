/*
 * Checks how TensorPayload lists its pieces, sums its size and copies ranges across piece
 * boundaries and its owned tail.
 */
#include "client_lib/inference/tensor_payload.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace vlt::zeu::client_lib::inference {
namespace {

TEST(TensorPayload, ListsThePiecesThenItsOwnBlock) {
  std::vector<uint8_t> a(10, 1);
  std::vector<uint8_t> b(0);
  std::vector<uint8_t> c(5, 3);
  // Pieces of 10, 0 and 5 bytes plus an 8-byte tail give 23 in total; the empty piece still takes
  // a slot, so the tail is the fourth entry.
  TensorPayload payload({{a.data(), 0, a.size()}, {b.data(), 0, 0}, {c.data(), 0, c.size()}}, 8);
  EXPECT_EQ(payload.total_size(), 23u);
  const auto list = payload.get_buffers();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0]->address, a.data());
  EXPECT_EQ((*list)[2]->size, 5u);
  EXPECT_EQ((*list)[3]->address, payload.owned_tail().data());
  EXPECT_EQ((*list)[3]->size, 8u);
  // A new list on every call.
  EXPECT_NE(payload.get_buffers()->front(), list->front());
}

TEST(TensorPayload, CopiesAnyRangeAcrossPieces) {
  std::vector<uint8_t> a{0, 1, 2, 3};
  std::vector<uint8_t> b{4, 5};
  TensorPayload payload({{a.data(), 0, a.size()}, {b.data(), 0, b.size()}}, 4);
  // The tail becomes 6..9, so byte i of the whole payload equals i, and each copy is checked
  // against offset + i.
  std::iota(payload.owned_tail().begin(), payload.owned_tail().end(), uint8_t{6});
  // {8,3} runs one past the 10-byte end, {11,0} starts past it, and the largest offset would wrap
  // offset + length; each must fail and leave out untouched.
  const struct {
    uint64_t offset;
    std::size_t length;
    bool ok;
  } cases[] = {{0, 10, true}, {3, 4, true},  {6, 4, true},   {9, 1, true},
               {10, 0, true}, {8, 3, false}, {11, 0, false}, {~uint64_t{0}, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    std::vector<uint8_t> out(c.length, 0xEE);
    ASSERT_EQ(payload.copy_out(c.offset, out), c.ok);
    for (std::size_t i = 0; c.ok && i < c.length; ++i) {
      EXPECT_EQ(out[i], c.offset + i);
    }
    if (!c.ok) {
      EXPECT_EQ(out, std::vector<uint8_t>(c.length, 0xEE));
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib::inference
