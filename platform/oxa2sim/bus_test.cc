/*
 * Tests the bus through a whole Chip: unmapped and wrapping addresses, copy() measured against a
 * read followed by a write, the SPI and register width rules, block mapping and its reset, defined
 * register masks, sparse DDR allocation and the host window through an outbound ATU entry. Most
 * checks read Stats counters of a chip built fresh for the test.
 */
#include "platform/oxa2sim/bus.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/memory.h"
#include "platform/oxa2sim/pci_function.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// read32 returns the address XOR the last written value, so a read shows both which word was
// decoded and what reached the block.
class CountingBlock : public IRegisterBlock {
 public:
  uint32_t read32(uint64_t addr) override {
    ++reads;
    return static_cast<uint32_t>(addr) ^ value;
  }
  void write32(uint64_t, uint32_t v) override { value = v; }
  void reset() override {
    value = 0;
    ++resets;
  }
  uint32_t value = 0;
  int reads = 0;
  int resets = 0;
};

class BusTest : public ::testing::Test {
 protected:
  Chip chip_{0};
};

TEST_F(BusTest, UnmappedChipAddressesReadZeroAndDropWrites) {
  // A gap, the word just past the registers, the word just past proc_local, the word just past DDR
  // (0x80000000 + 0x400000000) and the top of the address space; each write and each read counts
  // once, giving at least 10.
  for (uint64_t addr :
       {0x20000000ull, 0x10060000ull, 0x00100000ull, 0x480000000ull, 0xFFFFFFFFFFFFFFF0ull}) {
    SCOPED_TRACE(addr);
    chip_.write32(addr, 0x12345678);
    EXPECT_EQ(chip_.read32(addr), 0u);
  }
  EXPECT_GE(chip_.stats().unmapped_chip, 10u);
  uint8_t buf[32];
  // No region starts above this address, so decode reports the largest run and all 32 bytes are
  // zeroed as one unmapped piece.
  chip_.read(0xFFFFFFFFFFFFFFF0ull, buf, sizeof buf);  // wraps past the top: still zeros
  for (uint8_t b : buf) {
    EXPECT_EQ(b, 0);
  }
}

// A copy within chip memory leaves what a read of the source and a write of its bytes would:
// across page ends, from pages never written (zeros), into another memory, between overlapping
// ranges and with the DDR not usable.
TEST_F(BusTest, CopiesLeaveWhatAReadAndAWriteWould) {
  // One chip uses copy() and the other does an explicit read then write; the test then compares a
  // window reaching one page past either end of the destination.
  constexpr uint64_t kPage = SparseMemory::kPageSize;
  constexpr uint64_t kDdr = ChipBus::kDdr;
  struct Case {
    const char* what;
    uint64_t to;
    uint64_t from;
    size_t n;
    bool ddr_usable;
  };
  // The first three cases take the direct page path; L2 to DDR, the overlapping case and the
  // unusable DDR case go through the buffer, and n = 0 returns early. Only the first 3 pages are
  // written, so page 40 reads zeros.
  const Case cases[] = {
      {"DDR, pages apart", kDdr + 5 * kPage + 100, kDdr + kPage - 300, 2 * kPage + 77, true},
      {"DDR, from pages never written", kDdr + 9 * kPage, kDdr + 40 * kPage - 10, kPage, true},
      {"DDR, one page", kDdr + 3 * kPage + 10, kDdr + 3 * kPage + 2000, 1000, true},
      {"L2 to DDR", kDdr + 7 * kPage, ChipBus::kL2 + 123, 5000, true},
      {"DDR, overlapping", kDdr + kPage + 64, kDdr + kPage, 3000, true},
      {"DDR not usable", kDdr + 5 * kPage, kDdr, 4096, false},
      {"nothing", kDdr + 5 * kPage, kDdr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chip copied(0);
    Chip moved(1);
    for (Chip* chip : {&copied, &moved}) {
      std::vector<uint8_t> bytes(3 * kPage);
      for (size_t i = 0; i < bytes.size(); ++i) {
        // A position-dependent pattern, so a byte that lands at the wrong offset shows up.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
      }
      chip->write(kDdr, bytes.data(), bytes.size());
      chip->write(ChipBus::kL2, bytes.data(), 8192);
      chip->write(c.to, bytes.data(), 64);  // something to overwrite at the destination
    }
    copied.bus().set_ddr_usable(c.ddr_usable);
    moved.bus().set_ddr_usable(c.ddr_usable);
    copied.copy(c.to, c.from, c.n);
    std::vector<uint8_t> through(c.n);
    moved.read(c.from, through.data(), c.n);
    moved.write(c.to, through.data(), c.n);
    // Restored before comparing, so the reads show stored bytes and not the unusable-DDR pattern.
    copied.bus().set_ddr_usable(true);
    moved.bus().set_ddr_usable(true);
    std::vector<uint8_t> want(c.n + 2 * kPage);
    std::vector<uint8_t> got(want.size());
    moved.read(c.to - kPage, want.data(), want.size());
    copied.read(c.to - kPage, got.data(), got.size());
    EXPECT_EQ(got, want);
  }
}

TEST_F(BusTest, SpiMemTakesWholeAlignedWordsOnly) {
  // The 2-byte write, the misaligned write32 at 0x14000012 and the misaligned read at 0x14000011
  // each count once, for 3 in all; the stored word is left unchanged.
  chip_.write32(0x14000010, 0xA1B2C3D4);
  EXPECT_EQ(chip_.read32(0x14000010), 0xA1B2C3D4u);
  const uint16_t half = 0xFFFF;
  chip_.write(0x14000010, &half, 2);
  chip_.write32(0x14000012, 0);
  EXPECT_EQ(chip_.read32(0x14000010), 0xA1B2C3D4u);
  EXPECT_EQ(chip_.read32(0x14000011), 0u);
  EXPECT_EQ(chip_.stats().spi_unaligned, 3u);
}

// The 8-byte write splits into two little-endian words; the 1-byte write and the 1-byte read each
// count as partial, giving 2.
TEST_F(BusTest, RegistersTakeWholeWordsAndSplitLongerAccesses) {
  const uint64_t v = 0x1111222233334444ull;
  chip_.write(0x10005110, &v, 8);
  EXPECT_EQ(chip_.read32(0x10005110), 0x33334444u);
  EXPECT_EQ(chip_.read32(0x10005114), 0x11112222u);
  const uint8_t b = 0x55;
  chip_.write(0x10005111, &b, 1);
  EXPECT_EQ(chip_.read32(0x10005110), 0x33334444u);
  uint8_t r = 0xEE;
  chip_.read(0x10005110, &r, 1);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(chip_.stats().partial_register, 2u);
}

TEST_F(BusTest, BlocksServeTheirRangeAndResetAtPowerLoss) {
  auto block = std::make_shared<CountingBlock>();
  // Mapping resets the block once; 0x1000AFFC is its last word, while 0x1000B000 falls to the
  // register map, so the block sees only that one read. Power loss resets it again and clears the
  // map word.
  ASSERT_TRUE(chip_.map_block(0x1000A000, 0x1000, block));
  EXPECT_EQ(block->resets, 1);
  chip_.write32(0x1000A400, 0x00FF);
  EXPECT_EQ(block->value, 0x00FFu);
  EXPECT_EQ(chip_.read32(0x1000AFFC), 0x1000AFFCu ^ 0xFFu);
  chip_.write32(0x1000B000, 7);  // just past the block: the register map
  EXPECT_EQ(chip_.read32(0x1000B000), 7u);
  EXPECT_EQ(block->reads, 1);
  chip_.power_loss();
  EXPECT_EQ(block->resets, 2);
  EXPECT_EQ(chip_.read32(0x1000B000), 0u);
}

TEST_F(BusTest, BlockRangesMustBeFreeAlignedAndInsideRegisterSpace) {
  // Refused in order: running over the end of the existing block, running into its start, inside
  // it, below register space, past the end of register space, an unaligned base, zero size, a base
  // past the space and a size that is not a multiple of 4; the last word and the word right after
  // the block both fit.
  ASSERT_TRUE(chip_.map_block(0x10040000, 0x4000, std::make_shared<CountingBlock>()));
  struct Case {
    uint64_t base, size;
  };
  const Case refused[] = {{0x10043FFC, 8}, {0x1003FFFC, 8}, {0x10041000, 4},
                          {0x0FFFFFFC, 8}, {0x1005FFFC, 8}, {0x10000002, 4},
                          {0x10000000, 0}, {0x10060000, 4}, {0x10000000, 6}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.base);
    EXPECT_FALSE(chip_.map_block(c.base, c.size, std::make_shared<CountingBlock>()));
  }
  EXPECT_TRUE(chip_.map_block(0x1005FFFC, 4, std::make_shared<CountingBlock>()));
  EXPECT_TRUE(chip_.map_block(0x10044000, 4, std::make_shared<CountingBlock>()));
}

TEST_F(BusTest, DefinedRegistersKeepReadOnlyBitsAndClearWriteOneBits) {
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  chip_.define_register(
      0x10005000,
      {.reset = 0xF0F0000F,
       .ro_mask = 0xF0000000,
       .w1c_mask = 0x0000000F,
       .on_read = [](uint32_t stored) { return stored | 0x100; },
       .on_write = [&](uint32_t before, uint32_t after) { writes.emplace_back(before, after); }});
  // Per the expected values, bits 31..28 keep their stored value, written ones clear bits 3..0
  // (0xF becomes 0xC), the rest take the written value, and on_read sets bit 8.
  EXPECT_EQ(chip_.read32(0x10005000), 0xF0F0010Fu);
  chip_.write32(0x10005000, 0x0000AB03);
  EXPECT_EQ(chip_.read32(0x10005000), 0xF000AB0Cu | 0x100u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, 0xF0F0000Fu);
  chip_.power_loss();
  EXPECT_EQ(chip_.read32(0x10005000), 0xF0F0010Fu);
}

// 0x400000000 lies inside DDR; reading three pages of it allocates nothing, while writing one word
// allocates exactly one page. The chip lock is held to look at the bus directly.
TEST_F(BusTest, DdrIsSparseAndReadsDoNotAllocate) {
  std::vector<uint8_t> buf(3 * SparseMemory::kPageSize, 0xAA);
  chip_.read(0x400000000ull, buf.data(), buf.size());
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  {
    MutexLock lock(chip_.mutex());
    EXPECT_EQ(chip_.bus().ddr().page_count(), 0u);
  }
  chip_.write32(0x47FFFFFFCull, 0x900DF00D);  // last word of DDR
  EXPECT_EQ(chip_.read32(0x47FFFFFFCull), 0x900DF00Du);
  MutexLock lock(chip_.mutex());
  EXPECT_EQ(chip_.bus().ddr().page_count(), 1u);
}

// The write before any entry is unmapped, so the count is 1. The entry's upper target word of 1
// puts chip 0x40000000 onto host address 0x100000000. The bytes land little-endian, and 0x40400000
// is the first byte past the 4 MB window.
TEST_F(BusTest, HostWindowGoesThroughTheOutboundEntry) {
  std::vector<uint8_t> host(0x400000, 0);
  chip_.pci().attach_host_memory({0x100000000ull, host.data(), host.size()});
  chip_.write32(0x40000010, 1);
  EXPECT_EQ(chip_.stats().unmapped_chip, 1u);
  // Table 2 entry 0: chip 0x40000000 (4 MB) onto the buffer, as the service programs it.
  auto& pci = chip_.pci();
  pci.mmio_write32(0, 0x800, 0x40000000u | (21u << 1) | 1u);
  pci.mmio_write32(0, 0x804, 0);
  pci.mmio_write32(0, 0x808, 0x00000000);
  pci.mmio_write32(0, 0x80C, 0x1);
  chip_.write32(0x40000010, 0xFEEDBEEF);
  EXPECT_EQ(host[0x10], 0xEF);
  EXPECT_EQ(host[0x13], 0xFE);
  EXPECT_EQ(chip_.read32(0x40000010), 0xFEEDBEEFu);
  EXPECT_EQ(chip_.read32(0x40400000), 0u);  // past the 4 MB window
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
