/*
 * Tests ZqEndpoint by feeding it wire records encoded with the test-support helpers. The cases
 * cover an empty cache, record and group contents for mixes of interface kinds, rejection of bad
 * counts and lengths, texts that fill their whole field, and refills that keep earlier pointers
 * readable. A last test races lock-free readers against repeated fills. fill encodes the records
 * and passes their count, so each test drives update the way a service answer would. Judging by
 * the find checks, endpoint_record(i, kind) carries the bit 1 << i.
 */
#include "client_lib/endpoint/zq_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/endpoint/endpoint_test_support.h"

namespace vlt::zeu::client_lib {
namespace {

using protocol::EndpointRecord;
using test_support::encode_records;
using test_support::endpoint_record;

// The handle is never dereferenced; it is only compared with the session field of each record.
zq_session* const kHandle = reinterpret_cast<zq_session*>(0x5E55000000000001);
constexpr uint32_t kPcie = 1;
constexpr uint32_t kUsb = 2;

int fill(ZqEndpoint& cache, const std::vector<EndpointRecord>& records) {
  const auto bytes = encode_records(records);
  return cache.update(kHandle, bytes, static_cast<int32_t>(records.size()));
}

// Checks every public field of `record` against the wire record it came from.
void expect_record(const zq_endpoint* record, const EndpointRecord& w) {
  // An ASSERT inside this void helper returns from the helper only, not from the calling test.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ep_mask, w.ep_bit);
  EXPECT_EQ(record->session, kHandle);
  EXPECT_EQ(record->num_ep, 1);
  // ep_type 0 marks a single endpoint of the list.
  EXPECT_EQ(record->ep_type, 0);
  ASSERT_NE(record->details, nullptr);
  const zq_endpoint_info* info = record->details[0];
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->word24, w.word24);
  EXPECT_EQ(info->word28, w.word28);
  EXPECT_EQ(info->word12, w.word12);
  EXPECT_EQ(info->word16, w.word16);
  EXPECT_EQ(info->word20, w.word20);
  EXPECT_EQ(info->reserved, 0U);
  EXPECT_STREQ(info->chip->id, w.chip_id.c_str());
  EXPECT_STREQ(info->chip->rev, w.chip_rev.c_str());
  EXPECT_EQ(info->chip->word52, w.word52);
  EXPECT_EQ(info->chip->word56, w.word56);
  EXPECT_EQ(info->chip->word60, w.word60);
  EXPECT_EQ(info->dram->word64, w.word64);
  EXPECT_STREQ(info->dram->vendor_name, w.vendor_name.c_str());
  EXPECT_EQ(info->dram->word78, static_cast<uint32_t>(w.qword78));
  EXPECT_EQ(info->dram->byte86, w.byte86);
  EXPECT_EQ(info->dram->byte89, w.byte89);
  EXPECT_EQ(info->iface->kind, w.interface_kind);
  EXPECT_EQ(info->iface->word96, w.word96);
  EXPECT_EQ(info->iface->word100, w.word100);
  EXPECT_EQ(info->iface->word104, w.word104);
  // Only PCIe endpoints get a sysfs path; every other kind must show null.
  if (w.interface_kind == kPcie) {
    EXPECT_STREQ(info->iface->sysfs_path, w.sysfs_path.c_str());
  } else {
    EXPECT_EQ(info->iface->sysfs_path, nullptr);
  }
}

TEST(ZqEndpointCache, EmptyCacheHasNothingToHandOut) {
  ZqEndpoint cache;
  EXPECT_EQ(cache.get_count(), 0);
  EXPECT_EQ(cache.get_records(), nullptr);
  EXPECT_EQ(cache.get_group(ZqEndpoint::kGroupAll), nullptr);
  EXPECT_EQ(cache.find(1), nullptr);
  EXPECT_EQ(cache.record_at(0), nullptr);
  // An answer without endpoints changes nothing and succeeds.
  EXPECT_EQ(cache.update(kHandle, {}, 0), ZQ_SUCCESS);
  EXPECT_EQ(cache.get_count(), 0);
}

// Worked masks: "three mixed" is USB, PCIe, USB, so PCIe holds bit 1 (0x2) and USB holds bits 0
// and 2 (0x5). In "interface not set", endpoint 0 joins neither group but still counts in the all
// mask.
TEST(ZqEndpointCache, FillsRecordsAndGroupsForEveryMix) {
  const struct {
    const char* name;
    std::vector<uint32_t> kinds;  // interface kind of endpoint i
    uint64_t pcie_mask;
    uint64_t usb_mask;
  } cases[] = {
      {"one PCIe", {kPcie}, 0x1, 0x0},
      {"two PCIe", {kPcie, kPcie}, 0x3, 0x0},
      {"PCIe and USB", {kPcie, kUsb}, 0x1, 0x2},
      {"three mixed", {kUsb, kPcie, kUsb}, 0x2, 0x5},
      {"interface not set", {0, kPcie, kUsb}, 0x2, 0x4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZqEndpoint cache;
    std::vector<EndpointRecord> wire;
    for (uint32_t i = 0; i < c.kinds.size(); ++i) {
      wire.push_back(endpoint_record(i, c.kinds[i]));
    }
    ASSERT_EQ(fill(cache, wire), ZQ_SUCCESS);
    const auto n = static_cast<int32_t>(wire.size());
    ASSERT_EQ(cache.get_count(), n);
    zq_endpoint* records = cache.get_records();
    ASSERT_NE(records, nullptr);
    for (int32_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      expect_record(&records[i], wire[static_cast<std::size_t>(i)]);
      EXPECT_EQ(cache.find(uint64_t{1} << i), &records[i]);
      EXPECT_EQ(cache.record_at(static_cast<uint64_t>(i)), &records[i]);
    }
    const struct {
      int32_t kind;
      uint64_t mask;
    } groups[] = {{ZqEndpoint::kGroupAll, (uint64_t{1} << n) - 1},
                  {ZqEndpoint::kGroupPcie, c.pcie_mask},
                  {ZqEndpoint::kGroupUsb, c.usb_mask}};
    for (const auto& g : groups) {
      SCOPED_TRACE(g.kind);
      const zq_endpoint* group = cache.get_group(g.kind);
      ASSERT_NE(group, nullptr);
      EXPECT_EQ(group->ep_mask, g.mask);
      EXPECT_EQ(group->ep_type, g.kind);
      EXPECT_EQ(group->session, kHandle);
      // The member count must equal the number of bits in the mask, and the member loop below
      // relies on it.
      ASSERT_EQ(group->num_ep, std::popcount(g.mask));
      // Members in the service's order, each the detail record of its endpoint.
      int member = 0;
      for (int32_t i = 0; i < n; ++i) {
        // Walks the bits from low to high, so the group's members must appear in the service's
        // order.
        if ((g.mask >> i) & 1U) {
          EXPECT_EQ(group->details[member++], records[i].details[0]);
        }
      }
    }
    // Kinds outside kGroupAll to kGroupUsb get null.
    EXPECT_EQ(cache.get_group(0), nullptr);
    EXPECT_EQ(cache.get_group(4), nullptr);
  }
}

TEST(ZqEndpointCache, LookupsStayInsideTheRecords) {
  ZqEndpoint cache;
  ASSERT_EQ(fill(cache, {endpoint_record(0, kPcie), endpoint_record(1, kPcie)}), ZQ_SUCCESS);
  // 0 and 0x3 are not single bits, 1 << 2 and 1 << 62 belong to no endpoint, 1 << 63 is always
  // refused, and all ones has many bits.
  const uint64_t no_record[] = {
      0, 0x3, uint64_t{1} << 2, uint64_t{1} << 62, uint64_t{1} << 63, ~uint64_t{0}};
  for (const uint64_t bit : no_record) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(cache.find(bit), nullptr);
  }
  EXPECT_EQ(cache.record_at(2), nullptr);
  EXPECT_EQ(cache.record_at(~uint64_t{0}), nullptr);

  // Sparse ids: the record is the one that carries the bit, not the one at the bit's index.
  ZqEndpoint sparse;
  ASSERT_EQ(fill(sparse, {endpoint_record(0, kPcie), endpoint_record(2, kPcie)}), ZQ_SUCCESS);
  // endpoint_record(2) carries bit 4 while sitting at index 1, so find(4) must search by bit.
  ASSERT_NE(sparse.find(4), nullptr);
  EXPECT_EQ(sparse.find(4)->ep_mask, 4U);
  EXPECT_EQ(sparse.find(2), nullptr);
}

// After every refused call, the records and count from the first fill must still be in place,
// because update checks before it changes anything.
TEST(ZqEndpointCache, RefusesCountsThePayloadDoesNotHold) {
  ZqEndpoint cache;
  const std::vector<EndpointRecord> two = {endpoint_record(0, kPcie), endpoint_record(1, kUsb)};
  ASSERT_EQ(fill(cache, two), ZQ_SUCCESS);
  zq_endpoint* before = cache.get_records();
  auto bytes = encode_records(two);
  const struct {
    const char* name;
    std::size_t size;
    int32_t count;
  } cases[] = {
      {"count above the records", bytes.size(), 3},
      {"short payload", bytes.size() - 1, 2},
      {"payload longer than the count", bytes.size(), 1},
      {"negative count", bytes.size(), -1},
      {"more endpoints than mask bits", bytes.size(), ZqEndpoint::kMaxEndpoints + 1},
      {"records without a count", bytes.size(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.update(kHandle, std::span<const uint8_t>(bytes.data(), c.size), c.count),
              ZQ_ENDPOINT_INVALID_PARAMS);
    EXPECT_EQ(cache.get_records(), before);
    EXPECT_EQ(cache.get_count(), 2);
  }
}

TEST(ZqEndpointCache, TextsEndAtTheirFieldsWidth) {
  // The offsets and widths match the bracketed wire offsets in zq_api.h. Each field is filled
  // completely with no zero byte, and the rev field starts right where the id field ends. The
  // expected texts are therefore exactly one field wide, and decoding must stop at the field
  // width.
  auto bytes = encode_records({endpoint_record(0, kPcie)});
  // Fields filled to the brim, without a terminating zero, next to each other.
  std::memset(bytes.data() + 32, 'I', 10);
  std::memset(bytes.data() + 42, 'R', 10);
  std::memset(bytes.data() + 68, 'V', 10);
  std::memset(bytes.data() + 108, 'P', 8192);
  ZqEndpoint cache;
  ASSERT_EQ(cache.update(kHandle, bytes, 1), ZQ_SUCCESS);
  const zq_endpoint_info* info = cache.get_records()->details[0];
  EXPECT_STREQ(info->chip->id, std::string(10, 'I').c_str());
  EXPECT_STREQ(info->chip->rev, std::string(10, 'R').c_str());
  EXPECT_STREQ(info->dram->vendor_name, std::string(10, 'V').c_str());
  EXPECT_EQ(std::strlen(info->iface->sysfs_path), 8192U);
}

// Runs one cache through unchanged, larger, renamed and smaller fills, and checks after each one
// which pointers change and which stay readable.
TEST(ZqEndpointCache, RefillsKeepHandedOutRecordsValid) {
  ZqEndpoint cache;
  const std::vector<EndpointRecord> one = {endpoint_record(0, kPcie)};
  ASSERT_EQ(fill(cache, one), ZQ_SUCCESS);
  zq_endpoint* first = cache.get_records();
  zq_endpoint* first_group = cache.get_group(ZqEndpoint::kGroupAll);

  // The same endpoints again: the same records; a state change alone is not shown publicly.
  std::vector<EndpointRecord> same = one;
  // state is not among the compared public fields, so this fill keeps the same generation and the
  // same pointer.
  same[0].state = 9;
  ASSERT_EQ(fill(cache, same), ZQ_SUCCESS);
  EXPECT_EQ(cache.get_records(), first);

  // More endpoints than the first fill: new records and groups built for all of them.
  const std::vector<EndpointRecord> three = {endpoint_record(0, kPcie), endpoint_record(1, kUsb),
                                             endpoint_record(2, kPcie)};
  // Three endpoints differ from one, so a new generation is built. Each of its records is checked
  // through find.
  ASSERT_EQ(fill(cache, three), ZQ_SUCCESS);
  ASSERT_EQ(cache.get_count(), 3);
  for (uint32_t i = 0; i < 3; ++i) {
    expect_record(cache.find(uint64_t{1} << i), three[i]);
  }
  // USB has only endpoint 1, so the USB group has one member, and the all mask is 0x7.
  EXPECT_EQ(cache.get_group(ZqEndpoint::kGroupAll)->ep_mask, 0x7U);
  EXPECT_EQ(cache.get_group(ZqEndpoint::kGroupUsb)->num_ep, 1);
  // What was handed out before is still readable, unchanged.
  expect_record(first, one[0]);
  EXPECT_EQ(first_group->num_ep, 1);
  EXPECT_EQ(first_group->details[0], first->details[0]);

  // A changed text makes new records; the old text stays readable.
  std::vector<EndpointRecord> renamed = three;
  // chip_rev is a public field, so this change alone forces a new generation.
  renamed[0].chip_rev = "B01 ";
  zq_endpoint* before_rename = cache.get_records();
  const char* old_rev = before_rename->details[0]->chip->rev;
  ASSERT_EQ(fill(cache, renamed), ZQ_SUCCESS);
  EXPECT_NE(cache.get_records(), before_rename);
  EXPECT_STREQ(cache.find(1)->details[0]->chip->rev, "B01 ");
  EXPECT_STREQ(old_rev, three[0].chip_rev.c_str());

  // Fewer endpoints: the groups follow.
  ASSERT_EQ(fill(cache, one), ZQ_SUCCESS);
  EXPECT_EQ(cache.get_count(), 1);
  EXPECT_EQ(cache.find(2), nullptr);
  EXPECT_EQ(cache.get_group(ZqEndpoint::kGroupUsb)->num_ep, 0);
  EXPECT_EQ(cache.get_group(ZqEndpoint::kGroupUsb)->details, nullptr);
}

// Readers never lock; a refill must never show them a torn record or a freed text.
TEST(ZqEndpointCacheConcurrency, ReadersSeeWholeRecordsWhileFillsReplaceThem) {
  ZqEndpoint cache;
  std::vector<std::vector<EndpointRecord>> contents;
  for (uint32_t n = 1; n <= 4; ++n) {
    std::vector<EndpointRecord> records;
    for (uint32_t i = 0; i < n; ++i) {
      records.push_back(endpoint_record(i, i % 2 == 0 ? kPcie : kUsb));
      // Giving each fill its own rev makes every switch between contents a change, so it publishes
      // a new generation instead of keeping the old one.
      records.back().chip_rev = "R" + std::to_string(n);  // differs per fill
    }
    contents.push_back(records);
  }
  ASSERT_EQ(fill(cache, contents[0]), ZQ_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // Four reader threads check records by index and by bit, and the all group's members, while the
  // main thread refills.
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (uint64_t i = 0; i < 4; ++i) {
          const zq_endpoint* byindex = cache.record_at(i);
          const zq_endpoint* bybit = cache.find(uint64_t{1} << i);
          for (const zq_endpoint* record : {byindex, bybit}) {
            // While the current fill has fewer endpoints, higher indices and bits return null, and
            // that case is skipped.
            if (record == nullptr) {
              continue;
            }
            const zq_endpoint_info* info = record->details[0];
            const std::string id = info->chip->id;
            const std::string rev = info->chip->rev;
            // A whole record carries its own bit, the id that endpoint_record gives endpoint i,
            // and a two-character rev starting with R from one of the fills.
            if (record->ep_mask != (uint64_t{1} << i) ||
                id != "OXA-" + std::to_string(i + 1) + " " || rev.size() != 2 || rev[0] != 'R') {
              bad.fetch_add(1);
            }
          }
        }
        if (const zq_endpoint* all = cache.get_group(ZqEndpoint::kGroupAll)) {
          for (int32_t m = 0; m < all->num_ep; ++m) {
            if (all->details[m]->chip->rev[0] != 'R') {
              bad.fetch_add(1);
            }
          }
        }
      }
    });
  }
  // Round 0 repeats the initial contents and keeps that generation. Each later round differs from
  // the one before it, so 199 new generations are published while the readers run.
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(fill(cache, contents[static_cast<std::size_t>(round) % contents.size()]), ZQ_SUCCESS);
  }
  stop.store(true);
  for (auto& reader : readers) {
    reader.join();
  }
  // Any torn record or unreadable text would have raised bad above zero.
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
