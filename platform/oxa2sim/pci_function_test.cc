/*
 * Drives PciFunction on chip 0 the way a driver host does. It checks the three BAR resources,
 * BAR2/BAR4 windows switched through translation entries written over BAR0, all ones past a BAR's
 * end or for a BAR that does not exist, and block forms against single accesses. It also covers
 * the bar.unreachable and config.short_read faults and checks that the post-access hooks run
 * without the chip lock.
 */
#include "platform/oxa2sim/pci_function.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/faults.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Programs one translation entry through BAR0 as the driver and the service do.
void program_entry(PciFunction& f, uint32_t table, uint32_t index, uint64_t src, uint64_t dst,
                   uint32_t size_code) {
  // An entry is four words: the low source word with bit 0 set and the size code shifted left by
  // 1, then the high source word, the low destination word and the high destination word.
  const uint32_t r = Atu::entry_offset(table, index);
  f.mmio_write32(0, r, (static_cast<uint32_t>(src) & 0xFFFFF001u) | (size_code << 1) | 1u);
  f.mmio_write32(0, r + 4, static_cast<uint32_t>(src >> 32));
  f.mmio_write32(0, r + 8, static_cast<uint32_t>(dst));
  f.mmio_write32(0, r + 12, static_cast<uint32_t>(dst >> 32));
}

class PciFunctionTest : public ::testing::Test {
 protected:
  Chip chip_{0};
  PciFunction& f_ = chip_.pci();
};

TEST_F(PciFunctionTest, ResourcesAreTheThreeBarsInOrder) {
  const auto r = f_.resources();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].bus_address, 0xD0000000u);
  EXPECT_EQ(r[0].length, 0x4000u);
  EXPECT_EQ(r[1].bus_address, 0xD0100000u);
  EXPECT_EQ(r[1].length, 0x100000u);
  EXPECT_EQ(r[2].bus_address, 0xD0200000u);
  EXPECT_EQ(r[2].length, 0x100000u);
}

TEST_F(PciFunctionTest, Bar2ReachesRegistersOnlyAfterItsEntryIsProgrammed) {
  // Power-on entry: a 4 KB window onto chip address 0.
  EXPECT_EQ(f_.mmio_read32(0, 0x640), 0x17u);
  EXPECT_EQ(f_.mmio_read32(0, 0x648), 0u);
  f_.mmio_write32(2, 0x10, 0x11223344);
  // The power-on destination is 0, so BAR2 offset 0x10 reaches chip address 0x10.
  EXPECT_EQ(chip_.read32(0x10), 0x11223344u);
  EXPECT_EQ(f_.mmio_read32(2, 0x5114), 0xFFFFFFFFu);
  f_.mmio_write32(2, 0x5114, 0x5A5A5A5A);  // dropped: outside the window
  EXPECT_EQ(chip_.read32(0x10005114), 0u);

  // Entry 2 of table 0 is BAR2's entry. With destination 0x10000000, BAR offset 0x5114 reaches
  // 0x10005114.
  program_entry(f_, 0, 2, 0, 0x10000000, 19);
  // 0x27 is the size code 19 << 1 | 1 that program_entry wrote.
  EXPECT_EQ(f_.mmio_read32(0, 0x640), 0x27u);
  f_.mmio_write32(2, 0x5114, 0xCAFEF00D);
  EXPECT_EQ(chip_.read32(0x10005114), 0xCAFEF00Du);
  EXPECT_EQ(f_.mmio_read32(2, 0x5114), 0xCAFEF00Du);
  // The earlier read and write at 0x5114 fell outside the window and moved this counter.
  EXPECT_GT(f_.stats().unmapped_bar, 0u);
}

TEST_F(PciFunctionTest, Bar4FollowsItsEntryAtEveryAccess) {
  EXPECT_EQ(f_.mmio_read32(4, 0), 0xFFFFFFFFu);
  EXPECT_EQ(f_.mmio_read64(4, 0x100), 0xFFFFFFFFFFFFFFFFull);

  program_entry(f_, 0, 4, 0, 0x12000000, 19);
  f_.mmio_write64(4, 0x80, 0x0102030405060708ull);
  uint64_t l2 = 0;
  chip_.read(0x12000080, &l2, 8);
  EXPECT_EQ(l2, 0x0102030405060708ull);

  // Reprogramming moves the window at the next access, and the untouched DDR there reads 0.
  program_entry(f_, 0, 4, 0, 0x80100000, 19);  // move the window onto DDR
  EXPECT_EQ(f_.mmio_read64(4, 0x80), 0u);
  f_.mmio_write16(4, 0x80, 0xBEEF);
  EXPECT_EQ(chip_.read32(0x80100080) & 0xFFFF, 0xBEEFu);
  // Little-endian: byte 0x81 of the 16-bit write of 0xBEEF at 0x80 holds 0xBE.
  EXPECT_EQ(f_.mmio_read8(4, 0x81), 0xBE);
}

TEST_F(PciFunctionTest, AccessesPastTheBarReadAllOnes) {
  program_entry(f_, 0, 4, 0, 0x12000000, 19);
  uint8_t buf[8];
  // The read starts 4 bytes before the end of BAR4, so bytes 4..7 fall outside it.
  f_.mmio_read(4, 0x100000 - 4, buf, sizeof buf);
  for (int i = 4; i < 8; ++i) {
    EXPECT_EQ(buf[i], 0xFF) << i;
  }
  EXPECT_EQ(f_.mmio_read32(0, 0x4000), 0xFFFFFFFFu);
  EXPECT_EQ(f_.mmio_read32(1, 0), 0xFFFFFFFFu);  // no such BAR
}

TEST_F(PciFunctionTest, BlockFormsEqualTheSequenceOfSingleAccesses) {
  program_entry(f_, 0, 4, 0, 0x80000000, 19);
  std::array<uint8_t, 37> data{};
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // Offset 3 and length 37 make the block start and end in the middle of words.
  f_.mmio_write(4, 3, data.data(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(f_.mmio_read8(4, 3 + i), data[i]) << i;
  }
  std::array<uint8_t, 37> back{};
  f_.mmio_read(4, 3, back.data(), back.size());
  EXPECT_EQ(back, data);
}

TEST_F(PciFunctionTest, UnreachableBarReadsAllOnesUntilDisarmed) {
  chip_.faults().arm("bar.unreachable");
  EXPECT_EQ(f_.mmio_read32(0, 0x640), 0xFFFFFFFFu);
  chip_.faults().disarm("bar.unreachable");
  EXPECT_EQ(f_.mmio_read32(0, 0x640), 0x17u);
}

TEST_F(PciFunctionTest, ShortConfigurationReadFault) {
  FaultArming arming = FaultArming::times(1);
  arming.code = 0;
  chip_.faults().arm("config.short_read", arming);
  uint8_t header[64];
  // The read at offset 4 is not shortened and leaves the single arming in place. The read at 0
  // loses one byte, and the one after it is full again.
  EXPECT_EQ(f_.config_read(4, header, 4), 4u);  // another offset
  EXPECT_EQ(f_.config_read(0, header, 64), 63u);
  EXPECT_EQ(f_.config_read(0, header, 64), 64u);
}

TEST_F(PciFunctionTest, PostAccessHooksRunAfterEachAccessWithoutTheLock) {
  int runs = 0;
  chip_.add_post_access_hook([&] {
    // The lock is free: a hook may access the chip itself. (Branched on directly, not through
    // ASSERT_TRUE, so that the lock analysis sees which way holds the lock.)
    if (!chip_.mutex().try_lock()) {
      FAIL() << "the chip's lock is held while a post-access hook runs";
    }
    chip_.mutex().unlock();
    ++runs;
  });
  // The BAR0 write, the BAR0 read and the configuration read each run the hook once, giving 3.
  f_.mmio_write32(0, 0x198, 1);
  (void)f_.mmio_read32(0, 0x198);
  uint8_t b = 0;
  f_.config_read(0, &b, 1);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
