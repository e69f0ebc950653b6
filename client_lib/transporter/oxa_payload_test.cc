/*
 * Checks the lists each payload kind builds: their order and values, the edge cases of a zero
 * count, unequal or missing lists and an empty vector, and that each call gives a separate list.
 */
#include "client_lib/transporter/oxa_payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vlt::zeu::client_lib {
namespace {

TEST(OxaRawPayload, OneEntryPerPieceInOrder) {
  uint8_t a[4];
  uint8_t b[8];
  const uint64_t addresses[] = {reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b),
                                0x1000};
  const uint32_t sizes[] = {4, 8, 4000000000u};
  auto payload = std::make_shared<OxaRawPayload>(addresses, sizes, 3);
  auto list = payload->get_buffers();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->address, a);
  EXPECT_EQ((*list)[0]->size, 4u);
  EXPECT_EQ((*list)[1]->address, b);
  EXPECT_EQ((*list)[1]->offset, 0u);
  // Sizes above the int32 range read back unchanged.
  EXPECT_EQ((*list)[2]->size, 4000000000u);
  // A count of 0 reads neither array and gives an empty list.
  EXPECT_TRUE(std::make_shared<OxaRawPayload>(addresses, sizes, 0)->get_buffers()->empty());
}

TEST(OxaRawPayload, EveryCallBuildsANewList) {
  uint8_t a[4];
  const uint64_t addresses[] = {reinterpret_cast<uintptr_t>(a)};
  const uint32_t sizes[] = {4};
  auto payload = std::make_shared<OxaRawPayload>(addresses, sizes, 1);
  auto first = payload->get_buffers();
  auto second = payload->get_buffers();
  // Each call allocates both a new list and new entries.
  ASSERT_NE(first, second);
  ASSERT_NE((*first)[0], (*second)[0]);
  (*first)[0]->size = 1;
  first->clear();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]->size, 4u);
}

TEST(OxaSfdPayload, HandleTextsWithOffsetsAndSizes) {
  char h1[] = "1234";
  char h2[] = "7";
  auto texts = std::make_shared<std::vector<char*>>(std::vector<char*>{h1, h2});
  auto offsets = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{0, 4096});
  auto sizes = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{100, 0x1'0000'0000});
  auto payload = std::make_shared<OxaSfdPayload>(texts, offsets, sizes);
  auto list = payload->get_buffers();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_STREQ(static_cast<const char*>((*list)[0]->address), "1234");
  // The entry's address is the handle text pointer itself, not a copy of the text.
  EXPECT_EQ((*list)[1]->address, h2);
  EXPECT_EQ((*list)[1]->offset, 4096u);
  EXPECT_EQ((*list)[1]->size, 0x1'0000'0000u);
  // The lists are shared with the maker, not copied.
  EXPECT_EQ(texts.use_count(), 2);
}

TEST(OxaSfdPayload, NeverIndexesPastTheShortestList) {
  char h1[] = "3";
  char h2[] = "4";
  auto texts = std::make_shared<std::vector<char*>>(std::vector<char*>{h1, h2});
  auto offsets = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{0});
  auto sizes = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{8, 8});
  // offsets holds one value, so only the first handle text gets an entry.
  EXPECT_EQ(std::make_shared<OxaSfdPayload>(texts, offsets, sizes)->get_buffers()->size(), 1u);
  // With no handle texts at all the list is empty, whatever the other two lists are.
  EXPECT_TRUE(std::make_shared<OxaSfdPayload>(nullptr, nullptr, nullptr)->get_buffers()->empty());
}

TEST(OxaVectorPayload, OneEntryOverTheVector) {
  auto data = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  auto list = std::make_shared<OxaVectorPayload>(data)->get_buffers();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->address, data->data());
  EXPECT_EQ((*list)[0]->size, 3u);

  auto empty = std::make_shared<OxaVectorPayload>(std::make_shared<std::vector<uint8_t>>());
  auto empty_list = empty->get_buffers();
  // Unlike the other kinds, an empty vector still gives one entry, of size 0.
  ASSERT_EQ(empty_list->size(), 1u);
  EXPECT_EQ((*empty_list)[0]->size, 0u);
}

TEST(OxaPayloads, AreUsedThroughTheInterface) {
  auto data = std::make_shared<std::vector<uint8_t>>(16);
  std::shared_ptr<IOxaPayload> payload = std::make_shared<OxaVectorPayload>(data);
  // at(0) cannot throw here because a vector payload's list always has one entry.
  EXPECT_EQ(payload->get_buffers()->at(0)->size, 16u);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
