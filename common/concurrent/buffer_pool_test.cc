#include "common/concurrent/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vlt::zeu::concurrent {
namespace {

TEST(BufferPool, AGivenBackBufferIsTakenAgainWithItsMemory) {
  BufferPool pool(2, 64, 1024);
  uint8_t* memory = nullptr;
  {
    auto buffer = pool.take(256);
    ASSERT_EQ(buffer->size(), 256u);
    std::fill(buffer->begin(), buffer->end(), uint8_t{0xA5});
    memory = buffer->data();
    EXPECT_EQ(pool.idle(), 0u);
  }
  EXPECT_EQ(pool.idle(), 1u);
  // Same size: the same memory, not zeroed again. Smaller: cut. Larger: the new tail is zero.
  auto same = pool.take(256);
  EXPECT_EQ(same->data(), memory);
  EXPECT_EQ((*same)[255], 0xA5);
  same.reset();
  auto smaller = pool.take(100);
  EXPECT_EQ(smaller->size(), 100u);
  smaller.reset();
  auto larger = pool.take(512);
  ASSERT_EQ(larger->size(), 512u);
  EXPECT_EQ((*larger)[0], 0xA5);
  EXPECT_TRUE(std::all_of(larger->begin() + 100, larger->end(), [](uint8_t b) { return b == 0; }));
}

TEST(BufferPool, KeepsOnlyBuffersInItsRangeAndAtMostItsCount) {
  BufferPool pool(2, 64, 1024);
  struct Case {
    size_t size;
    size_t idle_after;
  };
  const Case cases[] = {{0, 0}, {63, 0}, {1025, 0}, {64, 1}, {1024, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto buffer = pool.take(c.size);
    ASSERT_EQ(buffer->size(), c.size);
    EXPECT_TRUE(std::all_of(buffer->begin(), buffer->end(), [](uint8_t b) { return b == 0; }));
    buffer.reset();
    EXPECT_EQ(pool.idle(), c.idle_after);
  }
  // An owner that grew a buffer beyond the range or cut it below: not kept.
  auto grown = pool.take(1024);
  grown->resize(4096);
  grown.reset();
  auto cut = pool.take(64);
  cut->clear();
  cut.reset();
  EXPECT_EQ(pool.idle(), 0u);

  auto a = pool.take(100);
  auto b = pool.take(100);
  auto c = pool.take(100);
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(pool.idle(), 2u);
}

// Buffers of mixed sizes given back in turn: a take gets the last one given back that has room
// (the warmest), and grows the last one given back only when none has room.
TEST(BufferPool, TakesTheLastGivenBackThatHasRoom) {
  BufferPool pool(4, 64, 1 << 20);
  auto a = pool.take(1000);
  auto b = pool.take(4000);
  auto c = pool.take(2000);
  const uint8_t* const memory_b = b->data();
  const uint8_t* const memory_c = c->data();
  a.reset();
  b.reset();
  c.reset();
  ASSERT_EQ(pool.idle(), 3u);
  auto first = pool.take(1500);
  EXPECT_EQ(first->data(), memory_c);
  auto second = pool.take(3000);  // c is out: b is the last with room, a is passed over
  EXPECT_EQ(second->data(), memory_b);
  EXPECT_EQ(second->size(), 3000u);
  auto third = pool.take(5000);  // no room anywhere: a, the last left, grows
  EXPECT_EQ(third->size(), 5000u);
  EXPECT_EQ(pool.idle(), 0u);
}

// A pool that is full keeps the buffer given back last and lets the one given back longest ago go.
TEST(BufferPool, AFullPoolLetsTheColdestGo) {
  BufferPool pool(2, 64, 1 << 20);
  std::vector<std::shared_ptr<std::vector<uint8_t>>> out;
  std::vector<const uint8_t*> memory;
  for (int i = 0; i < 3; ++i) {
    out.push_back(pool.take(256));
    memory.push_back(out.back()->data());
  }
  out.clear();  // given back in the order taken
  EXPECT_EQ(pool.idle(), 2u);
  auto warmest = pool.take(256);
  auto next = pool.take(256);
  EXPECT_EQ(warmest->data(), memory[2]);
  EXPECT_EQ(next->data(), memory[1]);
  EXPECT_EQ(pool.idle(), 0u);
}

// A caller sized by a peer's word: a fresh buffer is no larger than the limit, a kept one with room
// is the whole size at once; sizes outside the range are never kept.
TEST(BufferPool, AFreshBufferStaysWithinItsLimitUnlessAKeptOneHasRoom) {
  BufferPool pool(2, 64, 1 << 20);
  auto fresh = pool.take(10000, 1024);
  ASSERT_EQ(fresh->size(), 1024u);
  fresh->resize(10000);  // the bytes came: its owner grew it
  const uint8_t* const memory = fresh->data();
  fresh.reset();
  auto kept = pool.take(8000, 1024);
  EXPECT_EQ(kept->data(), memory);
  EXPECT_EQ(kept->size(), 8000u);
  auto beyond = pool.take(std::size_t{4} << 20, 1024);
  EXPECT_EQ(beyond->size(), 1024u);
  beyond->resize(std::size_t{4} << 20);
  beyond.reset();
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(BufferPool, BuffersMayOutliveThePool) {
  std::shared_ptr<std::vector<uint8_t>> kept;
  {
    BufferPool pool(1, 1, 1024);
    kept = pool.take(512);
  }
  (*kept)[511] = 1;
  kept.reset();  // freed, not given back to the pool that is gone
}

TEST(BufferPool, ThreadsTakeAndGiveBackAtOnce) {
  BufferPool pool(4, 1, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 400; ++i) {
        auto buffer = pool.take(1024 + static_cast<size_t>(t));
        (*buffer)[0] = static_cast<uint8_t>(t);
        // Given back on another thread half the time.
        if (i % 2 == 0) {
          std::thread([b = std::move(buffer)] { (void)b->size(); }).join();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_LE(pool.idle(), 4u);
}

}  // namespace
}  // namespace vlt::zeu::concurrent
