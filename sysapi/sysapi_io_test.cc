/*
 * Checks the sysapi access functions against a FakeOxaIO by counting and inspecting its logged
 * calls. The tests cover the poll's read limit and masking, the bulk write's routing by address,
 * and word accesses through the matching register or buffer operation. They also cover the real
 * sleep and the sleep under an override.
 */
#include "sysapi/sysapi_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "oxadevice/fake_oxa_io.h"

namespace vlt::zeu::sysapi {
namespace {

using oxadevice::testing::FakeOxaIO;
using Op = FakeOxaIO::Op;

TEST(SysapiRegPoll, ReadsAtMostTriesPlusOneTimes) {
  struct Case {
    const char* name;
    int64_t tries;
    std::vector<uint32_t> values;  // what the register answers, in order (then 0)
    uint32_t mask;
    int result;
    size_t reads;
  };
  // Register 0x10000010 answers the scripted values and then 0. With tries 3 and no match, the
  // reads run for made 0..3, four in all. With mask 0, both sides are 0, so the first read
  // matches.
  const Case cases[] = {
      {"tries 0 reads once", 0, {}, 0xFF, -1, 1},
      {"tries 3 reads four times", 3, {}, 0xFF, -1, 4},
      {"tries 3 stops at the match", 3, {0, 0x5A}, 0xFF, 0, 2},
      {"tries -2 reads nothing", -2, {0x5A}, 0xFF, -1, 0},
      {"mask 0 matches the first value", 3, {0x1234}, 0, 0, 1},
      {"only masked bits compare", 0, {0xFF5A}, 0xFF, 0, 1},
      {"no limit polls until it matches", -1, {1, 2, 3, 0x5A}, 0xFF, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = FakeOxaIO::make();
    io->script_reads(0x10000010, c.values);
    ChipHandle handle = io;
    EXPECT_EQ(sysapi_reg_poll(handle, 0x10000010, 0x5A, c.mask, c.tries), c.result);
    EXPECT_EQ(io->take_calls().size(), c.reads);
  }
}

TEST(SysapiBulkWrite, RoutesByAddress) {
  struct Case {
    const char* name;
    uint32_t address;
    uint32_t bytes;
    std::vector<FakeOxaIO::Call> calls;
  };
  const uint32_t words[4] = {0x11, 0x22, 0x33, 0x44};
  // 0x10030010 lies below both chip memory and DDR, so 16 bytes become four register writes to one
  // address, and 6 bytes give 6 / 4 = 1 write. 0x127FFFF8 + 8 = 0x12800000 equals the exclusive
  // end and still counts as inside. 0xFFFFFFF8 takes the DDR branch, which never adds the length.
  // A buffer write is expected to log its length and first word.
  const Case cases[] = {
      {"TSE port: one register write per word, one address",
       0x10030010,
       16,
       {{Op::kRegWrite, 0x10030010, 4, 0x11},
        {Op::kRegWrite, 0x10030010, 4, 0x22},
        {Op::kRegWrite, 0x10030010, 4, 0x33},
        {Op::kRegWrite, 0x10030010, 4, 0x44}}},
      {"chip memory: one buffer write", 0x127FFFF0, 8, {{Op::kBufWrite, 0x127FFFF0, 8, 0x11}}},
      // Ends exactly at the end of the chip memory area: still one buffer write, no word lost.
      {"chip memory up to its end", 0x127FFFF8, 8, {{Op::kBufWrite, 0x127FFFF8, 8, 0x11}}},
      {"start of chip memory", 0x12000000, 16, {{Op::kBufWrite, 0x12000000, 16, 0x11}}},
      {"DDR: one buffer write", 0x80000000, 12, {{Op::kBufWrite, 0x80000000, 12, 0x11}}},
      {"top of the 32-bit space does not wrap",
       0xFFFFFFF8,
       8,
       {{Op::kBufWrite, 0xFFFFFFF8, 8, 0x11}}},
      {"register space ignores a partial word",
       0x10000000,
       6,
       {{Op::kRegWrite, 0x10000000, 4, 0x11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = FakeOxaIO::make();
    sysapi_bulk_write(io, c.address, words, c.bytes);
    const auto calls = io->take_calls();
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].op, c.calls[i].op) << i;
      EXPECT_EQ(calls[i].address, c.calls[i].address) << i;
      EXPECT_EQ(calls[i].length, c.calls[i].length) << i;
      EXPECT_EQ(calls[i].value, c.calls[i].value) << i;
    }
  }
}

TEST(SysapiAccess, WordsGoThroughTheMatchingOperation) {
  auto io = FakeOxaIO::make();
  sysapi_reg_write(io, 0x10005114, 0xCAFE);
  EXPECT_EQ(sysapi_reg_read(io, 0x10005114), 0xCAFEu);
  sysapi_buf_write32(io, 0x12000100, 0x01020304);
  // The fake keeps what was written, so each read returns the preceding write's value.
  EXPECT_EQ(sysapi_buf_read32(io, 0x12000100), 0x01020304u);
  const auto calls = io->take_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, Op::kRegWrite);
  EXPECT_EQ(calls[1].op, Op::kRegRead);
  EXPECT_EQ(calls[2].op, Op::kBufWrite);
  EXPECT_EQ(calls[2].length, 4u);
  EXPECT_EQ(calls[3].op, Op::kBufRead);
}

TEST(SysapiAccess, FailedBufferReadYieldsZero) {
  auto io = FakeOxaIO::make();
  sysapi_buf_write32(io, 0x12000100, 0x01020304);
  // Once buffer transfers fail, the read yields 0 rather than the stored 0x01020304.
  io->fail_buffers(true);
  EXPECT_EQ(sysapi_buf_read32(io, 0x12000100), 0u);
}

TEST(SysapiSleep, WaitsAtLeastTheTimeAndNotForNothing) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // Zero and negative durations return without sleeping; the 20 ms bound leaves room for
  // scheduling.
  sysapi_sleep_ms(0);
  sysapi_sleep_ms(-5);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));
  start = Clock::now();
  sysapi_sleep_ms(15);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));
}

TEST(SysapiSleep, OverrideRecordsAndReturnsAtOnce) {
  using Clock = std::chrono::steady_clock;
  {
    ScopedSleepOverride sleeps;
    const auto start = Clock::now();
    sysapi_sleep_ms(50);
    // A sleep from another thread is recorded too, because the override covers the whole process;
    // the 60 s bound would fail if those two minutes were really slept.
    std::thread other([] { sysapi_sleep_ms(120000); });
    other.join();
    sysapi_sleep_ms(0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(sleeps.sleeps(), (std::vector<int64_t>{50, 120000, 0}));
    sleeps.clear();
    EXPECT_TRUE(sleeps.sleeps().empty());
  }
  // Gone with the override: sleeping again.
  const auto start = Clock::now();
  sysapi_sleep_ms(5);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace vlt::zeu::sysapi
