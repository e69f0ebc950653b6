/*
 * Checks the simulated configuration space only through its byte-count read/write interface: the
 * capability list walk from 0x34, the masking of the command register, the read-only BARs, the PM
 * and PCIe control registers, AER write-1-to-clear, short accesses at the 4096-byte end, and
 * capability removal undone by reset(). The helpers rd and wr add a non-fatal failure whenever
 * fewer than `width` bytes move, so every test also checks the full transfer of each access.
 */
#include "platform/oxa2sim/pci_config.h"

#include <gtest/gtest.h>

#include <map>

namespace vlt::zeu::platform::oxa2sim {
namespace {

// `v` starts at 0, so bytes above `width` stay zero when read fills only the low `width` bytes.
uint32_t rd(const PciConfig& c, uint32_t off, uint32_t width) {
  uint32_t v = 0;
  EXPECT_EQ(c.read(off, &v, width), width);
  return v;
}

void wr(PciConfig& c, uint32_t off, uint32_t v, uint32_t width) {
  EXPECT_EQ(c.write(off, &v, width), width);
}

// Capability id -> offset, following the list from 0x34.
std::map<uint32_t, uint32_t> walk(const PciConfig& c) {
  std::map<uint32_t, uint32_t> found;
  uint32_t at = rd(c, 0x34, 1);
  // The byte at a capability is its id and the byte after it is the next pointer. The guard of 48
  // steps ends the loop even if the list forms a cycle. A repeated id keeps only its last offset
  // in the map.
  for (int guard = 0; at != 0 && guard < 48; ++guard) {
    found[rd(c, at, 1)] = at;
    at = rd(c, at + 1, 1);
  }
  return found;
}

class PciConfigTest : public ::testing::Test {
 protected:
  // The three BAR bus addresses given to the configuration space, for BAR0, BAR2 and BAR4.
  PciConfig config_{{0xD0000000, 0xD0100000, 0xD0200000}};
};

TEST_F(PciConfigTest, CapabilityWalkFindsPmMsiAndPcie) {
  // Status bit 0x10 is the PCI capabilities-list bit, and header type 0 is a type 0 endpoint
  // header.
  EXPECT_EQ(rd(config_, 0x06, 2) & 0x10, 0x10u);
  EXPECT_EQ(rd(config_, 0x0E, 1), 0u);
  const auto caps = walk(config_);
  // By PCI capability id, these are power management at 0x40, MSI at 0x50 and PCI Express at 0x70.
  EXPECT_EQ(caps, (std::map<uint32_t, uint32_t>{{0x01, 0x40}, {0x05, 0x50}, {0x10, 0x70}}));
  // Bits 31:20 of the extended header at 0x100 point to 0x200, whose low 16 bits hold id 0x0001,
  // the AER capability.
  EXPECT_EQ(rd(config_, 0x100, 4) >> 20, 0x200u);
  EXPECT_EQ(rd(config_, 0x200, 4) & 0xFFFF, 0x0001u);
}

TEST_F(PciConfigTest, OnlyMemoryAndBusMasterBitsOfTheCommandStick) {
  // Writing all ones keeps only bits 1 and 2, memory space and bus master, so the register reads
  // 0x0006.
  wr(config_, 0x04, 0xFFFF, 2);
  EXPECT_EQ(rd(config_, 0x04, 2), 0x0006u);
  // A one-byte write covers both sticky bits because both sit in the low byte.
  wr(config_, 0x04, 0x0000, 1);
  EXPECT_EQ(rd(config_, 0x04, 2), 0u);
  wr(config_, 0x04, 0x02, 1);
  EXPECT_EQ(rd(config_, 0x04, 1), 0x02u);
}

TEST_F(PciConfigTest, BarsAreReadOnly) {
  // Each BAR reads its base with 0x4 in the low bits, which marks a 64-bit memory BAR. That is why
  // BAR2 and BAR4 sit at 0x18 and 0x20.
  EXPECT_EQ(rd(config_, 0x10, 4), 0xD0000004u);
  EXPECT_EQ(rd(config_, 0x18, 4), 0xD0100004u);
  EXPECT_EQ(rd(config_, 0x20, 4), 0xD0200004u);
  wr(config_, 0x10, 0xFFFFFFFF, 4);
  EXPECT_EQ(rd(config_, 0x10, 4), 0xD0000004u);
}

TEST_F(PciConfigTest, PmControlWriteAtCapabilityPlus0x10LeavesTheListIntact) {
  const auto before = walk(config_);
  // 0x50 is the MSI capability header, so this write must not change the ids or next pointers. PM
  // control/status at 0x44 does take a write.
  wr(config_, 0x40 + 0x10, 0x0100, 2);
  EXPECT_EQ(walk(config_), before);
  wr(config_, 0x44, 0x0103, 2);
  EXPECT_EQ(rd(config_, 0x44, 2), 0x0103u);
}

TEST_F(PciConfigTest, PcieControlRegistersAreWritable) {
  EXPECT_EQ(rd(config_, 0x80, 2) & 0x3, 0x3u);  // ASPM on at power-on
  wr(config_, 0x80, 0x0000, 2);
  EXPECT_EQ(rd(config_, 0x80, 2), 0u);
  wr(config_, 0x82, 0, 2);  // link status is read-only
  EXPECT_EQ(rd(config_, 0x82, 2), 0x0043u);
}

TEST_F(PciConfigTest, AerStatusIsWriteOneToClearAndClearsTheHeaderLog) {
  // The first status word appears at 0x204 and the first header-log word at 0x21C. Clearing bit
  // 0x10 leaves 0x8000 pending, which keeps the log. Clearing everything empties both the status
  // and the whole log. All-ones written at 0x210 reads back 0.
  config_.raise_aer(0x8000 | 0x10, 0x1, {1, 2, 3, 4});
  EXPECT_EQ(rd(config_, 0x204, 4), 0x8010u);
  EXPECT_EQ(rd(config_, 0x21C, 4), 1u);
  wr(config_, 0x204, 0x10, 4);
  EXPECT_EQ(rd(config_, 0x204, 4), 0x8000u);
  EXPECT_EQ(rd(config_, 0x228, 4), 4u);  // still an error pending
  wr(config_, 0x204, 0xFFFFFFFF, 4);
  EXPECT_EQ(rd(config_, 0x204, 4), 0u);
  EXPECT_EQ(rd(config_, 0x21C, 4), 0u);
  EXPECT_EQ(rd(config_, 0x228, 4), 0u);
  wr(config_, 0x210, 0xFFFFFFFF, 4);
  EXPECT_EQ(rd(config_, 0x210, 4), 0u);
  wr(config_, 0x20C, 0, 4);
  EXPECT_EQ(rd(config_, 0x20C, 4), 0u);
  wr(config_, 0x21C, 0xFFFFFFFF, 4);  // header log is read-only
  EXPECT_EQ(rd(config_, 0x21C, 4), 0u);
}

TEST_F(PciConfigTest, AccessesPastTheEndAreShort) {
  uint32_t v = 0;
  // Only 2 bytes are left between 4094 and 4096. An offset of 0xFFFFFFFF does not wrap around and
  // transfers nothing.
  EXPECT_EQ(config_.read(4094, &v, 4), 2u);
  EXPECT_EQ(config_.read(4096, &v, 4), 0u);
  EXPECT_EQ(config_.write(4095, &v, 4), 1u);
  EXPECT_EQ(config_.write(0xFFFFFFFF, &v, 4), 0u);
}

TEST_F(PciConfigTest, RemovedCapabilityIsUnlinked) {
  // Removing MSI relinks PM straight to PCIe. A second removal of the same id reports false.
  // Removing the head makes 0x34 point at 0x70.
  EXPECT_TRUE(config_.remove_capability(0x05));
  EXPECT_EQ(walk(config_), (std::map<uint32_t, uint32_t>{{0x01, 0x40}, {0x10, 0x70}}));
  EXPECT_FALSE(config_.remove_capability(0x05));
  EXPECT_TRUE(config_.remove_capability(0x01));
  EXPECT_EQ(walk(config_), (std::map<uint32_t, uint32_t>{{0x10, 0x70}}));
  config_.reset();
  EXPECT_EQ(walk(config_).size(), 3u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
