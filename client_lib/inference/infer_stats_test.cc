/*
 * Tests the statistics decoding against blocks that stats_block builds from chosen field values:
 * each field's offset, the millisecond conversion of the transfer times, the latency's signed
 * division and the endpoint index.
 */
#include "client_lib/inference/infer_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "client_lib/inference/inference_test_support.h"

namespace vlt::zeu::client_lib::inference {
namespace {

using testing::stats_block;
using testing::StatsValues;

// Builds the block from `values` and decodes it through a fixed-size span over the vector's first
// kStatsBlockSize bytes; the unit defaults to milliseconds.
zq_infer_stats copy(const StatsValues& values, TransferUnit unit = TransferUnit::kMilliseconds) {
  const std::vector<uint8_t> block = stats_block(values);
  zq_infer_stats stats{};
  copy_infer_stats(std::span<const uint8_t, kStatsBlockSize>(block.data(), kStatsBlockSize), unit,
                   &stats);
  return stats;
}

// Each field gets a distinct value, so a swapped offset shows. The cycles and clock are small
// enough to check the latency: 3000 / 2000 = 1.5.
TEST(InferStats, EveryFieldComesFromItsOffset) {
  StatsValues v;
  v.core_clk = 0x11111111;
  v.nnp_clk = 0x22222222;
  v.sbp_clk = 2000;
  v.dram_clk = 0x44444444;
  v.total_cycles = 3000;
  v.fp_cycles = 0x66666666;
  v.value44 = 0x77777777;
  v.value48 = 0x88888888;
  v.in_xfer = 1.5F;
  v.out_xfer = 2.25F;
  v.queue = -1.0F;
  v.value88 = 0xAAAAAAAA00000001ULL;
  v.value96 = 0xBBBBBBBB00000002ULL;
  v.tail_seed = 7;
  const zq_infer_stats s = copy(v);
  EXPECT_EQ(s.ep_core_clk, 0x11111111u);
  EXPECT_EQ(s.ep_nnp_clk, 0x22222222u);
  EXPECT_EQ(s.ep_sbp_clk, 2000u);
  EXPECT_EQ(s.ep_dram_clk, 0x44444444u);
  EXPECT_EQ(s.hw_total_cycles, 3000u);
  EXPECT_EQ(s.hw_fp_computation_cycles, 0x66666666u);
  EXPECT_EQ(s.value44, 0x77777777u);
  EXPECT_EQ(s.value48, 0x88888888u);
  EXPECT_EQ(s.in_xfer_time, 1.5F);
  EXPECT_EQ(s.out_xfer_time, 2.25F);
  EXPECT_EQ(s.queue_submission_time, -1.0F);
  EXPECT_EQ(s.value88, 1u);  // low halves
  EXPECT_EQ(s.value96, 2u);
  // The test expects byte i of the service data to be 7 + i, from the tail_seed of 7.
  for (std::size_t i = 0; i < sizeof(s.service_data); ++i) {
    EXPECT_EQ(s.service_data[i], static_cast<uint8_t>(7 + i)) << i;
  }
  EXPECT_FLOAT_EQ(s.latency, 1.5F);
}

// The caller's record carries milliseconds whatever unit the block's transfer times have.
TEST(InferStats, TransferTimesAreMilliseconds) {
  StatsValues v;
  v.in_xfer = 42.0F;
  v.out_xfer = 1500.0F;
  v.queue = -1.0F;
  const zq_infer_stats ms = copy(v, TransferUnit::kMilliseconds);
  EXPECT_EQ(ms.in_xfer_time, 42.0F);
  EXPECT_EQ(ms.out_xfer_time, 1500.0F);
  // With microseconds each transfer time is divided by 1000: 42 becomes 0.042 and 1500 becomes
  // 1.5. These are compared with float tolerance because 0.042 is not exact.
  const zq_infer_stats us = copy(v, TransferUnit::kMicroseconds);
  EXPECT_FLOAT_EQ(us.in_xfer_time, 0.042F);
  EXPECT_FLOAT_EQ(us.out_xfer_time, 1.5F);
  EXPECT_EQ(us.queue_submission_time, -1.0F);  // not a transfer time
}

TEST(InferStats, LatencyIsCyclesOverTheSignedSbpClock) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    uint32_t cycles;
    uint32_t sbp_clk;
    float latency;
  } cases[] = {
      {5000, 1000, 5.0F},
      {1, 3, static_cast<float>(1.0 / 3.0)},
      {0xFFFFFFFF, 1, 4294967295.0F},  // cycles are unsigned
      {100, 0xFFFFFFFF, -100.0F},      // the clock is read as signed: -1
      {1000, 0x80000000, static_cast<float>(1000.0 / -2147483648.0)},
      {7, 0, inf},  // no clock: IEEE division
  };
  // Each case sets only the cycles and the clock. A clock of 0xFFFFFFFF reads as -1, so 100 cycles
  // give -100, and 7 cycles over a zero clock give positive infinity.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cycles << " / " << c.sbp_clk);
    StatsValues v;
    v.total_cycles = c.cycles;
    v.sbp_clk = c.sbp_clk;
    EXPECT_EQ(copy(v).latency, c.latency);
  }
  // 0 / 0 gives not-a-number, which never compares equal to itself, so it is checked with isnan
  // rather than in the table.
  StatsValues none;
  none.total_cycles = 0;
  none.sbp_clk = 0;
  EXPECT_TRUE(std::isnan(copy(none).latency));
}

// The eight bytes of ep_id all differ, so a wrong offset, width or byte order would not match.
TEST(InferStats, EndpointIndexIsTheBlocksEpId) {
  StatsValues v;
  v.ep_id = 0x0102030405060708ULL;
  const std::vector<uint8_t> block = stats_block(v);
  EXPECT_EQ(stats_endpoint_index(
                std::span<const uint8_t, kStatsBlockSize>(block.data(), kStatsBlockSize)),
            0x0102030405060708ULL);
}

}  // namespace
}  // namespace vlt::zeu::client_lib::inference
