/*
 * Checks the DMA engine end to end through a Chip's PCI function: BAR0 writes program a channel
 * and ring its doorbell, and the tests then read status, the AER registers, chip memory and stats.
 * SetUp registers a zeroed 4 MiB host buffer at bus address kHostBus, which serves as both the
 * source and the destination side.
 */
#include "platform/oxa2sim/dma.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/pci_function.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

constexpr uint64_t kHostBus = 0x100000000ull;
// 2 MiB: the buffer's upper half is the source and its lower half the destination in the round
// trip.
constexpr uint32_t kHalf = 0x200000;

class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.assign(2 * kHalf, 0);
    f_.attach_host_memory({kHostBus, host_.data(), host_.size()});
  }

  // Programs channel c and rings its doorbell, as the service's transfer code does.
  void start(uint32_t c, uint32_t ctrl0, uint32_t ctrl1, uint64_t src, uint64_t dst,
             uint32_t size) {
    const uint32_t k = 0x400 + 0x40 * c;
    f_.mmio_write32(0, k + 0x00, ctrl0);
    f_.mmio_write32(0, k + 0x04, ctrl1);
    f_.mmio_write32(0, k + 0x08, static_cast<uint32_t>(src));
    f_.mmio_write32(0, k + 0x0C, static_cast<uint32_t>(src >> 32));
    f_.mmio_write32(0, k + 0x10, static_cast<uint32_t>(dst));
    f_.mmio_write32(0, k + 0x14, static_cast<uint32_t>(dst >> 32));
    f_.mmio_write32(0, k + 0x18, size);
    // Reading the size back shows that plain channel registers keep what was written.
    EXPECT_EQ(f_.mmio_read32(0, k + 0x18), size);
    // 0x21 has bit 0 set, which starts the transfer; the other bits are only stored.
    f_.mmio_write32(0, k + 0x1C, 0x21);
  }
  // 0x420 is register 0x20, the status, of channel 0.
  uint32_t status(uint32_t c) { return f_.mmio_read32(0, 0x420 + 0x40 * c); }

  Chip chip_{0};
  PciFunction& f_ = chip_.pci();
  std::vector<uint8_t> host_;
};

TEST_F(DmaTest, WriteThenReadOfTwoMegabytesRoundTrips) {
  for (uint32_t i = 0; i < kHalf; ++i) {
    host_[kHalf + i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
  }
  // Channel 1 copies host to chip (control 1 has bit 4), then channel 0 copies chip to host into
  // the lower half, so equal halves prove the round trip.
  start(1, 0, 4, kHostBus + kHalf, 0x80000000, kHalf);
  EXPECT_EQ(status(1), DmaEngine::kDone);
  start(0, 4, 0, 0x80000000, kHostBus, kHalf);
  EXPECT_EQ(status(0), DmaEngine::kDone);
  EXPECT_TRUE(std::equal(host_.begin(), host_.begin() + kHalf, host_.begin() + kHalf));
  const Stats s = chip_.stats();
  EXPECT_EQ(s.dma_transfers, 2u);
  EXPECT_EQ(s.dma_errors, 0u);
}

TEST_F(DmaTest, NextDoorbellClearsDone) {
  start(0, 4, 0, 0x12000000, kHostBus, 64);
  EXPECT_EQ(status(0), DmaEngine::kDone);
  // times(1): only the next doorbell gets stuck.
  chip_.faults().arm("dma.stuck", FaultArming::times(1));
  start(0, 4, 0, 0x12000000, kHostBus, 64);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status(0), 0u);
  }
  // A third doorbell resets the phase and completes normally.
  start(0, 4, 0, 0x12000000, kHostBus, 64);
  EXPECT_EQ(status(0), DmaEngine::kDone);
}

TEST_F(DmaTest, FailuresShowBusyFirstThenDoneWithErrorAndRaiseAer) {
  struct Case {
    const char* name;
    uint32_t ctrl0, ctrl1;
    uint64_t src, dst;
    bool inject;
  };
  const Case cases[] = {
      {"host range past the buffer", 4, 0, 0x80000000, kHostBus + 2 * kHalf - 0x10, false},
      {"host address unregistered", 4, 0, 0x80000000, 0x900000000ull, false},
      {"chip range unmapped", 4, 0, 0x20000000, kHostBus, false},
      {"both sides chip", 0, 0, 0x80000000, 0x80001000, false},
      {"injected error", 4, 0, 0x80000000, kHostBus, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dma_errors total of 5 after the loop shows that power_loss does not reset stats.
    chip_.power_loss();
    if (c.inject) {
      chip_.faults().arm("dma.error", FaultArming::times(1));
    }
    start(0, c.ctrl0, c.ctrl1, c.src, c.dst, 0x20);
    EXPECT_EQ(status(0), 0u);
    EXPECT_EQ(status(0), DmaEngine::kDone | DmaEngine::kError);
    uint32_t aer[5] = {};
    f_.config_read(0x204, &aer[0], 4);
    // Sixteen bytes fill aer[1] to aer[4] with the header log, so aer[3] is the source low word.
    f_.config_read(0x21C, &aer[1], 16);
    EXPECT_EQ(aer[0] & DmaEngine::kAerBit, DmaEngine::kAerBit);
    EXPECT_EQ(aer[1], 0x4A000001u);
    EXPECT_EQ(aer[3], static_cast<uint32_t>(c.src));
  }
  EXPECT_EQ(chip_.stats().dma_errors, 5u);
}

TEST_F(DmaTest, ReachesChipMemoryAndRegisters) {
  host_[kHalf] = 0x78;
  host_[kHalf + 1] = 0x56;
  host_[kHalf + 2] = 0x34;
  host_[kHalf + 3] = 0x12;
  // The four bytes land on a register address and read back little-endian as 0x12345678.
  start(1, 0, 4, kHostBus + kHalf, 0x10005114, 4);
  EXPECT_EQ(status(1), DmaEngine::kDone);
  EXPECT_EQ(chip_.read32(0x10005114), 0x12345678u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
