#include "platform/oxa2sim/hif.h"

#include <gtest/gtest.h>

#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

TEST(HifTest, PowerRequestOnQueueZeroIsAnsweredWhileTheMcpIsHalted) {
  struct Case {
    uint32_t state;
    uint32_t status;
    uint32_t reported;
  };
  // A state other than 1 (D3) or 2 (D0) is refused and leaves the recorded one.
  const Case cases[] = {{2, 0, 2}, {1, 0, 1}, {3, 1, 1}, {0, 1, 1}, {2, 0, 2}};
  TestChip t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const auto req = TestChip::request(c.state, 0x211, {{4, c.state}});
    for (int i = 0; i < 31; ++i) {
      t.write(0x10000000, req[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(t.request_occupancy(0), 31u);
    EXPECT_EQ(t.response_occupancy(0), 0u);
    t.write(0x10000000, req[31]);
    // Answered by the time the 32nd write returns.
    EXPECT_EQ(t.request_occupancy(0), 0u);
    ASSERT_EQ(t.response_occupancy(0), 16u);
    const auto rsp = t.pop(0);
    EXPECT_EQ(rsp[0], c.state);
    EXPECT_EQ(rsp[4], c.status);
    EXPECT_EQ(rsp[5], c.reported);
    EXPECT_EQ(rsp[6], 1u);
    for (size_t i = 7; i < rsp.size(); ++i) {
      EXPECT_EQ(rsp[i], 0u);
    }
  }
  // The boot stage serves the power request only; the MCP never ran.
  t.push(0, TestChip::request(7, 0x120));
  EXPECT_EQ(t.pop(0)[4], kHifUnknownCode);
  EXPECT_EQ(t->stats().errors(), 0u);
  EXPECT_EQ(t->stats().requests_by_code.at(0x211), 5u);
}

TEST(HifTest, PowerRequestThroughTheBarWindowAsTheDriverSendsIt) {
  TestChip t;
  PciFunction& f = t->pci();
  // D0 configuration: BAR2 onto the register space, block reset released, sanity read.
  f.mmio_write32(0, 0x648, 0x10000000);
  f.mmio_write32(0, 0x640, 0x27);
  f.mmio_write32(2, 0x6020, f.mmio_read32(2, 0x6020) & ~(1u << 13));
  EXPECT_EQ(f.mmio_read32(2, 0x6084), 1u);
  for (uint32_t w : TestChip::request(2, 0x211, {{4, 2}})) {
    f.mmio_write32(2, 0x0, w);
  }
  ASSERT_GE(f.mmio_read32(2, 0x1104), 16u);
  uint32_t rsp[16];
  for (uint32_t& w : rsp) {
    w = f.mmio_read32(2, 0x400);
  }
  EXPECT_EQ(rsp[0], 2u);
  EXPECT_EQ(rsp[4], 0u);
  EXPECT_EQ(rsp[5], 2u);
  EXPECT_EQ(rsp[6], 1u);
  EXPECT_EQ(t->stats().errors(), 0u);
}

TEST(HifTest, RequestsAreConsumedAtTheirThirtySecondWordAndEchoWordZero) {
  TestChip t;
  t.boot();
  for (uint32_t cmd : {0xABCA0000u, 5u, 0xABCD0005u}) {
    SCOPED_TRACE(cmd);
    const auto req = TestChip::request(cmd, 0x999, {{4, 0x1234}});
    for (uint32_t i = 0; i < 32; ++i) {
      EXPECT_EQ(t.request_occupancy(6), i);
      t.write(0x10000060, req[i]);
    }
    EXPECT_EQ(t.request_occupancy(6), 0u);
    ASSERT_EQ(t.response_occupancy(6), 16u);
    const auto rsp = t.pop(6);
    EXPECT_EQ(rsp[0], cmd);
    for (size_t i = 1; i < rsp.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rsp[i], i == 4 || i == 10 || i == 12 ? kHifUnknownCode : 0u);
    }
  }
  // 40 words: one request, eight words of the next one stay.
  const auto req = TestChip::request(0xABCD0006, 0x120, {{4, 0}});
  t.push(6, req);
  for (int i = 0; i < 8; ++i) {
    t.write(0x10000060, req[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(t.request_occupancy(6), 8u);
  EXPECT_EQ(t.response_occupancy(6), 16u);
  EXPECT_EQ(t.pop(6)[4], kHifPositive);
  EXPECT_EQ(t.read(0x10000A1C), 64u);  // depth of queue 6 in rows
  EXPECT_EQ(t->stats().errors(), 0u);
}

TEST(HifTest, DepthOfEightRowsTakesARequestOnlyIntoAnEmptyFifo) {
  ChipOptions o;
  o.hif_depth_rows = 8;
  TestChip t(o);
  EXPECT_EQ(t.read(0x10000A04 + 4 * 6), 8u);
  // Halted MCP: the request waits. Room is depth x 4 - 32 = 0 words.
  t.push(6, TestChip::request(0xABCD0000, 0x120));
  EXPECT_EQ(t.request_occupancy(6), 32u);
  t.write(0x10000060, 1);
  EXPECT_EQ(t.request_occupancy(6), 32u);
  EXPECT_EQ(t->stats().hif_overflow, 1u);
  // A running MCP takes each request at its 32nd word, so the FIFO is empty again.
  TestChip running(o);
  running.boot();
  for (uint32_t i = 0; i < 3; ++i) {
    running.push(6, TestChip::request(0xABCD0000 + i, 0x120));
    EXPECT_EQ(running.request_occupancy(6), 0u);
  }
  EXPECT_EQ(running.response_occupancy(6), 48u);
  EXPECT_EQ(running->stats().errors(), 0u);
  // Fewer rows than 8 are never used: the service computes the room unsigned.
  ChipOptions small;
  small.hif_depth_rows = 4;
  EXPECT_EQ(TestChip(small).read(0x10000A04), 8u);
}

TEST(HifTest, EmptyResponseFifoReadsZeroAndCounts) {
  TestChip t;
  EXPECT_EQ(t.read(0x10000460), 0u);
  EXPECT_EQ(t.read(0x10000060), 0u);  // the request port reads 0
  EXPECT_EQ(t->stats().hif_underflow, 1u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
