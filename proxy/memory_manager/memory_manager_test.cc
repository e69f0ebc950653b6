/*
 * Drives MemoryManager only through its public calls and checks returned addresses, the copies of
 * both block lists, the shared Stats object and log lines kept by an in-memory backend. Most tests
 * use the fixture's manager after init with a small configuration of whole 4096-byte pages from
 * 0x1000000; tests needing several fresh managers build their own on the same logger. The cases
 * trace LLM-region placement on the default configuration, init's refusals, page rounding,
 * allocate_at's stop rules, merging on release, fragmentation, clear, and concurrent use.
 */
#include "proxy/memory_manager/memory_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/log_capture_test_util.h"

namespace vlt::zeu::proxy::memory_manager {
namespace {

using conf_mgmnt::proxy::MemoryManager;  // the configuration record
using Manager = memory_manager::MemoryManager;

constexpr uint64_t kPage = 4096;

// Keeps every line; safe to log into from several threads.
class LockedCapture final : public logger::ILogBackend {
 public:
  void write_prefix(std::ostream&, int32_t, const logger::LoggerFacade&) const override {}
  bool emit(int32_t level, const logger::LoggerFacade&, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, text});
    return false;
  }
  // rfind from position 0 can only match at index 0, which makes this a starts-with test.
  bool has_line_starting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.text.rfind(prefix, 0) == 0; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<utils::testing::CapturedLine> lines_;
};

// A small configuration: `pages` pages from 0x1000000, nothing reserved, no LLM region.
MemoryManager small_config(uint64_t pages) {
  MemoryManager c;
  c.mem_size = pages * kPage;
  c.page_size = kPage;
  c.start_addr = 0x1000000;
  c.reserved_occupancy_size = 0;
  c.llm_reserved_start_addr = 0;
  c.llm_reserved_size = 0;
  return c;
}

class MemoryManagerTest : public ::testing::Test {
 protected:
  // Trace level keeps the debug and trace lines, including the block dump, in the capture.
  MemoryManagerTest() {
    log_->set_level(logger::kTrace);
    mm_ = std::make_unique<Manager>("MemoryManager_0", log_);
  }

  void init(const MemoryManager& config) { ASSERT_EQ(mm_->init(config), 0); }

  // A failure is recorded but the test goes on with address 0.
  uint64_t must_allocate(uint64_t size) {
    auto a = mm_->allocate(size);
    EXPECT_TRUE(a.has_value()) << "size " << size;
    return a.value_or(0);
  }

  std::shared_ptr<LockedCapture> capture_ = std::make_shared<LockedCapture>();
  logger::LoggerPtr log_ = std::make_shared<logger::LoggerFacade>(capture_, "", "MemoryManager");
  std::unique_ptr<Manager> mm_;
};

// The assertions pin the default numbers: 0xF000000 reserved bytes of 0x200000000 leave 0x1F1000
// pages of 4096 bytes from 0x8F000000, ending at 0x280000000.
TEST_F(MemoryManagerTest, DefaultConfigurationStartsWithOneFreeBlockAboveTheReservedArea) {
  init(MemoryManager{});
  EXPECT_EQ(mm_->free_blocks(), (std::vector<MemoryBlock>{{0x8F000000, 0x1F1000}}));
  EXPECT_EQ(0x8F000000 + 0x1F1000 * kPage, 0x280000000u);
  const StatsValues s = mm_->get_stats()->snapshot();
  EXPECT_EQ(s.total_mem, 0x200000000u);
  EXPECT_EQ(s.free_mem, 0x1F1000000u);
  EXPECT_EQ(s.allocated_mem, 0xF000000u);
  EXPECT_EQ(s.reserved_occupancy_size, 0xF000000u);
  EXPECT_EQ(s.free_block_count, 0u);  // first counted by the first allocation or release
  EXPECT_EQ(s.allocated_block_count, 0u);
  EXPECT_EQ(s.fragmentation, 0.0F);
  EXPECT_TRUE(capture_->has_line_starting("Memory size of ddr:"));
}

// One sequence on the default configuration: the LLM region [0x90000000, 0x270000000) is left
// alone by first attempts and used by the second attempt or by allocate_at.
TEST_F(MemoryManagerTest, DefaultConfigurationAddressesKeepOutOfTheLlmRegion) {
  init(MemoryManager{});
  struct Step {
    const char* what;
    uint64_t at;  // 0: allocate
    uint64_t size;
    uint64_t expected;
  };
  // Traced with region [0x90000000, 0x270000000): step two ends at 0x8FFFF000; a full page from
  // there would end at 0x90000000, which the strict test refuses, so the block is split at
  // 0x270000000 and booked there; one byte passes 0x8FFFF000 + 1 < 0x90000000; for 0x10000000 only
  // the region and 0xFFFF000 bytes above it remain, so only the second pass succeeds; the last
  // allocate skips the region blocks split at 0x200000000 and takes 0x270001000.
  const Step steps[] = {
      {"first page", 0, 0x1000, 0x8F000000},
      {"fills up to one page below the region", 0, 0xFFE000, 0x8F001000},
      {"would end exactly at the region start", 0, 0x1000, 0x270000000},
      {"one byte still fits the last page below the region", 0, 1, 0x8FFFF000},
      {"no room outside the region: second attempt", 0, 0x10000000, 0x90000000},
      {"inside the region at an address", 0x200000000, 0x3000, 0x200000000},
      {"above the region again", 0, 0x2000, 0x270001000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto got = step.at == 0 ? mm_->allocate(step.size) : mm_->allocate_at(step.at, step.size);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, step.expected);
  }
  // Seven bookings, each its own record, kept in address order by take_pages.
  EXPECT_EQ(mm_->used_blocks().size(), std::size(steps));
  const auto used = mm_->used_blocks();
  EXPECT_TRUE(std::is_sorted(used.begin(), used.end(), [](const auto& a, const auto& b) {
    return a.start_addr < b.start_addr;
  }));
}

TEST_F(MemoryManagerTest, OneByteBooksAWholePageAndFreeReleasesIt) {
  init(small_config(8));
  const uint64_t a = must_allocate(1);
  EXPECT_EQ(mm_->used_blocks(), (std::vector<MemoryBlock>{{a, 1}}));
  EXPECT_EQ(mm_->get_stats()->get_allocated_mem(), kPage);
  EXPECT_EQ(must_allocate(1), a + kPage);  // the next page, not the rest of the first
  ASSERT_TRUE(mm_->free(a));
  // Only the second page is still booked, so 7 of the 8 pages count as free.
  EXPECT_EQ(mm_->get_stats()->get_allocated_mem(), kPage);
  EXPECT_EQ(mm_->get_stats()->get_free_mem(), 7 * kPage);
}

TEST_F(MemoryManagerTest, InitRefusesConfigurationsWithoutRoomOrOffPageBounds) {
  struct Case {
    const char* what;
    void (*edit)(MemoryManager&);
    int expected;
    const char* line;
  };
  // Each case edits a default configuration. LLM plus reserved equal to mem_size is refused, one
  // page less passes; UINT64_MAX makes that sum wrap; adding 0x800 to mem_size leaves the managed
  // size off a page multiple; start_addr UINT64_MAX - 4095 makes start_addr + mem_size wrap.
  const Case cases[] = {
      {"default", [](MemoryManager&) {}, 0, nullptr},
      {"llm + reserved == mem_size",
       [](MemoryManager& c) { c.llm_reserved_size = c.mem_size - c.reserved_occupancy_size; }, 551,
       "mem_size is less than llm_reserved_size"},
      {"llm + reserved one page below mem_size",
       [](MemoryManager& c) { c.llm_reserved_size = c.mem_size - c.reserved_occupancy_size - kPage; },
       0, nullptr},
      {"llm + reserved overflows",
       [](MemoryManager& c) { c.llm_reserved_size = UINT64_MAX; }, 551,
       "mem_size is less than llm_reserved_size"},
      {"page size 0", [](MemoryManager& c) { c.page_size = 0; }, 551,
       "page_size of memory manager is 0"},
      {"managed size not a page multiple", [](MemoryManager& c) { c.mem_size += 0x800; }, 551,
       "memory manager bounds are not aligned with page_size"},
      {"managed start off a page", [](MemoryManager& c) { c.start_addr += 0x10; }, 551,
       "memory manager bounds are not aligned with page_size"},
      {"LLM region start off a page", [](MemoryManager& c) { c.llm_reserved_start_addr += 1; },
       551, "memory manager bounds are not aligned with page_size"},
      {"LLM region end off a page", [](MemoryManager& c) { c.llm_reserved_size -= 1; }, 551,
       "memory manager bounds are not aligned with page_size"},
      {"empty LLM region anywhere",
       [](MemoryManager& c) {
         c.llm_reserved_size = 0;
         c.llm_reserved_start_addr = 0x123;
       },
       0, nullptr},
      {"range beyond 64 bits", [](MemoryManager& c) { c.start_addr = UINT64_MAX - kPage + 1; },
       551, "memory manager address range exceeds 64 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    MemoryManager config;
    c.edit(config);
    // A fresh manager per case that shares the fixture's logger, so capture_ sees its lines.
    Manager mm("MemoryManager_1", log_);
    EXPECT_EQ(mm.init(config), c.expected);
    if (c.line != nullptr) {
      EXPECT_TRUE(capture_->has_line_starting(c.line));
      // Nothing to hand out after a failed init.
      EXPECT_TRUE(mm.free_blocks().empty());
      EXPECT_FALSE(mm.allocate(kPage).has_value());
      // init zeroes the statistics before judging the configuration, so a refusal leaves
      // default-constructed values.
      EXPECT_EQ(mm.get_stats()->snapshot(), StatsValues{});
    }
  }
}

TEST_F(MemoryManagerTest, ZeroSizedRequestsAreRefused) {
  init(small_config(8));
  EXPECT_FALSE(mm_->allocate(0).has_value());
  EXPECT_FALSE(mm_->allocate_at(0x1000000, 0).has_value());
  // Address 0 takes the anywhere path and meets the same size check.
  EXPECT_FALSE(mm_->allocate_at(0, 0).has_value());
  EXPECT_TRUE(mm_->used_blocks().empty());
  // Without the refusal both would share 0x1000000 with the next real tensor.
  EXPECT_EQ(must_allocate(kPage), 0x1000000u);
  EXPECT_EQ(must_allocate(kPage), 0x1001000u);
}

TEST_F(MemoryManagerTest, AllocateAtFailures) {
  init(small_config(16));
  const uint64_t base = 0x1000000;
  const uint64_t a = must_allocate(4 * kPage);      // pages 0-3
  const uint64_t b = must_allocate(2 * kPage);      // pages 4-5
  ASSERT_TRUE(mm_->allocate_at(base + 8 * kPage, kPage));  // page 8: free blocks 6-7 and 9-15
  (void)b;
  struct Case {
    const char* what;
    uint64_t address;
    uint64_t size;
    const char* line;
  };
  // Each failure is decided before any list changes. A misaligned address fails before the search;
  // an address in a booked block lies below the first free start and stops the walk at once; pages
  // 6-7 hold only 2 pages, which ends the search although pages 9-15 could hold 3; page 15 has one
  // page left before the end.
  const Case cases[] = {
      {"not page-aligned", base + 6 * kPage + 8, kPage,
       "requested memory is not aligned with page_size of memory manager"},
      {"inside a used block", a + kPage, kPage, "failed to allocate requested memory size:"},
      {"too few pages before the block ends, although a later block is larger",
       base + 6 * kPage, 3 * kPage, "failed to allocate requested memory size:"},
      {"reaches past the end of memory", base + 15 * kPage, 2 * kPage,
       "failed to allocate requested memory size:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->clear();
    EXPECT_FALSE(mm_->allocate_at(c.address, c.size).has_value());
    EXPECT_TRUE(capture_->has_line_starting(c.line));
  }
  // The free space of the failed cases is still there, split where asked.
  EXPECT_EQ(*mm_->allocate_at(base + 7 * kPage, kPage), base + 7 * kPage);
  // Booking page 7 splits pages 6-7 and takes the upper page whole, so that record is erased,
  // leaving page 6 and pages 9-15.
  EXPECT_EQ(mm_->free_blocks(), (std::vector<MemoryBlock>{{base + 6 * kPage, 1}, {base + 9 * kPage, 7}}));
}

TEST_F(MemoryManagerTest, FailedAllocationReportsFragmentation) {
  init(small_config(5));
  uint64_t page[5];
  for (uint64_t& p : page) {
    p = must_allocate(kPage);
  }
  for (int i : {0, 2, 4}) {
    ASSERT_TRUE(mm_->free(page[i]));
  }
  capture_->clear();
  EXPECT_FALSE(mm_->allocate(2 * kPage).has_value());  // 3 pages free, none two in a row
  // Only the second pass logs; 3 free pages exceed the 2 requested, which produces the
  // fragmentation line.
  EXPECT_TRUE(capture_->has_line_starting("ep memory fragmentation detected, total free_mem:"));
}

// Three neighbouring blocks released in every order always end as the one block they came from.
TEST_F(MemoryManagerTest, ReleaseMergesNeighboursInEveryOrder) {
  // The six orders reach the empty free list, a release below the first free block with and
  // without a merge, a merge into the lower neighbour and a merge into both neighbours.
  std::vector<int> order{0, 1, 2};
  do {
    SCOPED_TRACE(::testing::Message() << "order " << order[0] << order[1] << order[2]);
    Manager mm("MemoryManager_2", log_);
    ASSERT_EQ(mm.init(small_config(8)), 0);
    uint64_t addr[3];
    for (uint64_t& a : addr) {
      a = mm.allocate(2 * kPage).value_or(0);
    }
    auto fence = mm.allocate(2 * kPage);  // keeps the three apart from the tail
    ASSERT_TRUE(fence.has_value());
    for (int i : order) {
      ASSERT_TRUE(mm.free(addr[i]));
    }
    // Whatever the order, pages 0-5 end as one free block while the fence still holds pages 6-7.
    EXPECT_EQ(mm.free_blocks(), (std::vector<MemoryBlock>{{0x1000000, 6}}));
    ASSERT_TRUE(mm.free(*fence));
    EXPECT_EQ(mm.free_blocks(), (std::vector<MemoryBlock>{{0x1000000, 8}}));
    const StatsValues s = mm.get_stats()->snapshot();
    EXPECT_EQ(s.free_block_count, 1u);
    EXPECT_EQ(s.allocated_block_count, 0u);
    EXPECT_EQ(s.allocated_mem, 0u);
    EXPECT_EQ(s.fragmentation, 0.0F);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(MemoryManagerTest, FreeOfAnAddressThatStartsNoBlockFails) {
  init(small_config(8));
  const uint64_t a = must_allocate(3 * kPage);
  // An address inside the booked block, the start of the free space just after it, and 0: none
  // starts a booked block.
  const uint64_t cases[] = {a + kPage, a + 3 * kPage, 0};
  for (uint64_t address : cases) {
    SCOPED_TRACE(address);
    capture_->clear();
    EXPECT_FALSE(mm_->free(address));
    EXPECT_TRUE(capture_->has_line_starting("invalid address for free:"));
  }
  EXPECT_TRUE(mm_->free(a));
  EXPECT_FALSE(mm_->free(a));  // twice
}

TEST_F(MemoryManagerTest, FragmentationOfFreeBlocksOfTwoAndSixPagesIs25Percent) {
  init(small_config(16));
  // The bookings 2, 1, 6 and 7 fill all 16 pages, so nothing is free and the zero-free guard gives
  // 0.
  const uint64_t two = must_allocate(2 * kPage);
  must_allocate(kPage);
  const uint64_t six = must_allocate(6 * kPage);
  must_allocate(7 * kPage);
  EXPECT_EQ(mm_->get_stats()->get_free_mem(), 0u);
  EXPECT_EQ(mm_->get_stats()->get_fragmentation(), 0.0F);  // nothing free
  // The booked page 2 keeps the released 2- and 6-page blocks apart: largest 6 of 8 free pages, (1
  // - 6/8) * 100 = 25.
  ASSERT_TRUE(mm_->free(two));
  ASSERT_TRUE(mm_->free(six));
  EXPECT_FLOAT_EQ(mm_->get_stats()->get_fragmentation(), 25.0F);
  EXPECT_EQ(mm_->get_stats()->get_free_block_count(), 2u);
}

TEST_F(MemoryManagerTest, StatsObjectIsSharedAndFollowsUpdates) {
  // Taken before init: init updates this same object through set, so the pointer stays equal and
  // shows later values.
  auto stats = mm_->get_stats();
  ASSERT_NE(stats, nullptr);
  init(small_config(8));
  EXPECT_EQ(mm_->get_stats(), stats);
  const uint64_t a = must_allocate(3 * kPage);
  EXPECT_EQ(stats->get_allocated_mem(), 3 * kPage);
  EXPECT_EQ(stats->get_allocated_block_count(), 1u);
  ASSERT_TRUE(mm_->free(a));
  EXPECT_EQ(stats->get_allocated_mem(), 0u);
}

TEST_F(MemoryManagerTest, ClearDropsBothListsAndKeepsTheCounters) {
  init(small_config(8));
  must_allocate(2 * kPage);
  const StatsValues before = mm_->get_stats()->snapshot();
  EXPECT_EQ(mm_->clear(), 0);
  EXPECT_TRUE(mm_->free_blocks().empty());
  EXPECT_TRUE(mm_->used_blocks().empty());
  // clear leaves the counters and statistics as they were.
  EXPECT_EQ(mm_->get_stats()->snapshot(), before);
  // page_size_ is still set, but with no free block every request fails.
  EXPECT_FALSE(mm_->allocate(kPage).has_value());
  init(small_config(8));  // a new init starts over
  EXPECT_EQ(must_allocate(kPage), 0x1000000u);
}

// Several threads book and release while others read the statistics: no two live ranges
// overlap, every snapshot adds up, and everything merges back at the end.
TEST_F(MemoryManagerTest, ConcurrentAllocationsNeverOverlapAndStatsStayConsistent) {
  // Raised from the fixture's trace level so the per-call lines of four writers stay out of the
  // capture.
  log_->set_level(logger::kWarning);
  MemoryManager config = small_config(4096);
  // 16 reserved pages and an LLM region of pages 1024-1535 bring the reserved accounting and both
  // placement passes into play.
  config.reserved_occupancy_size = 16 * kPage;
  config.llm_reserved_start_addr = config.start_addr + 1024 * kPage;
  config.llm_reserved_size = 512 * kPage;
  init(config);
  auto stats = mm_->get_stats();

  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad_snapshots{0};
  std::mutex live_mu;
  std::vector<std::pair<uint64_t, uint64_t>> live;  // [start, end) of every live booking

  // Each writer holds at most 8 of its own bookings, books in about 2 of 3 rounds while below 8
  // and otherwise releases a random one; every fifth booking uses allocate_at(0, ...), which never
  // enters the LLM region.
  auto writer = [&](int seed) {
    std::mt19937 rng(seed);
    std::vector<uint64_t> mine;
    for (int r = 0; r < kRounds; ++r) {
      if (mine.size() < 8 && rng() % 3 != 0) {
        const uint64_t size = 1 + rng() % (16 * kPage);
        auto a = r % 5 == 0 ? mm_->allocate_at(0, size) : mm_->allocate(size);
        if (a) {
          // Rounded up to whole pages, since that is what the manager books.
          const uint64_t end = *a + (size + kPage - 1) / kPage * kPage;
          std::lock_guard<std::mutex> lock(live_mu);
          for (const auto& [s, e] : live) {
            // Two half-open ranges overlap when each starts before the other ends.
            if (*a < e && s < end) {
              ADD_FAILURE() << "overlap at " << *a;
            }
          }
          live.emplace_back(*a, end);
          mine.push_back(*a);
        }
      } else if (!mine.empty()) {
        const uint64_t a = mine[rng() % mine.size()];
        {
          std::lock_guard<std::mutex> lock(live_mu);
          std::erase_if(live, [a](const auto& p) { return p.first == a; });
        }
        EXPECT_TRUE(mm_->free(a));
        std::erase(mine, a);
      }
    }
    for (uint64_t a : mine) {
      {
        std::lock_guard<std::mutex> lock(live_mu);
        std::erase_if(live, [a](const auto& p) { return p.first == a; });
      }
      EXPECT_TRUE(mm_->free(a));
    }
  };
  // The reserved area is counted as allocated from init on, so allocated_mem below
  // reserved_occupancy_size would also mark a bad snapshot.
  auto reader = [&] {
    while (!done.load()) {
      const StatsValues s = stats->snapshot();
      if (s.free_mem + s.allocated_mem != s.total_mem || s.fragmentation < 0.0F ||
          s.fragmentation > 100.0F || s.allocated_mem < s.reserved_occupancy_size) {
        bad_snapshots.fetch_add(1);
      }
    }
  };

  // Readers start first and stop only after every writer has joined, so they watch the whole run.
  std::thread r1(reader);
  std::thread r2(reader);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back(writer, i + 1);
  }
  for (auto& t : writers) {
    t.join();
  }
  done = true;
  r1.join();
  r2.join();

  EXPECT_EQ(bad_snapshots.load(), 0);
  // With every booking released, merging restores the single block above the 16 reserved pages:
  // 4096 - 16 = 4080 pages.
  EXPECT_EQ(mm_->free_blocks(), (std::vector<MemoryBlock>{{config.start_addr + 16 * kPage, 4080}}));
  EXPECT_EQ(stats->get_allocated_mem(), 16 * kPage);
  EXPECT_EQ(stats->get_allocated_block_count(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::proxy::memory_manager
