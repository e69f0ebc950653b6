// Oxa2PcieIO through the whole stack: DeviceIoControl, the OxaLink driver in the driver host and
// the simulated chip.
#include "oxadevice/oxa2_pcie_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "oxa/zq_status.h"
#include "oxadevice/device_test_util.h"
#include "platform/devices/driver_stack.h"
#include "platform/devices/host_device_api.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/registry.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

namespace sim = platform::oxa2sim;
using logger::testing::LogFileCapture;
using testing::contains;
using testing::count_of;

// 1 MiB (1048576 bytes); also the largest transfer that the window-only paths below carry in one
// call.
constexpr uint64_t kMiB = 1 << 20;
// Start of the DDR addresses the transfers use; some cases add offsets to it, others read it back
// as the hex "80000000" in log lines.
constexpr uint64_t kDdr = 0x80000000;

// Builds an uninitialised object for driver interface `index`. Its name is "Oxa2PcieIO_<index>",
// which the init test checks. `dma` is passed through, and the start fixture turns it off to force
// window-only transfers.
std::shared_ptr<Oxa2PcieIO> make_io(int index, bool dma = true) {
  return std::make_shared<Oxa2PcieIO>(index, "Oxa2PcieIO_" + std::to_string(index), "", L"", false,
                                      dma, 1, 0x200000);
}

// Bytes that differ from one position and one pattern to the next.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  // Filled by a 32-bit linear congruential generator; unsigned wraparound is defined, so every
  // seed gives the same bytes on every run.
  std::vector<uint8_t> bytes(n);
  // The seed is mixed first, so consecutive seeds (1, 2, 3 …) start far apart and adjacent cases
  // never write the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    // Only the top byte is kept, because the low bits of a power-of-two-modulus generator repeat
    // with short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}


// Keeps the driver's debug prints out of the test output while it lives.
class QuietDriver {
 public:
  // Installs a sink that discards every debug print. Tests hold one as their first member, so it
  // is built before, and torn down after, everything that talks to the driver.
  QuietDriver() {
    platform::kmdf::set_debug_print_sink([](std::string_view) {});
  }
  // Hands nullptr to the sink setter when the guard dies.
  ~QuietDriver() { platform::kmdf::set_debug_print_sink(nullptr); }
};

// Each test starts with a one-chip driver stack and `io_` on interface 0 already initialised.
// `chip_` is the registry's simulated chip 0, which lets tests inspect memory and statistics
// directly, past the driver.
class Oxa2PcieIOTest : public ::testing::Test {
 protected:
  // Every test begins from a freshly restarted stack with one chip.
  void SetUp() override { start(1); }
  void TearDown() override {
    // The object is released before the stack it opened is rebuilt, so nothing keeps a handle into
    // the old driver instance.
    io_.reset();
    platform::devices::restart_driver_stack();
  }
  // Called again by tests that need other options. `io_` is dropped first for the same reason as
  // in TearDown. An ASSERT here only returns from this helper, but the test is still marked
  // failed.
  void start(int chips, bool dma = true) {
    io_.reset();
    platform::devices::restart_driver_stack(chips);
    io_ = make_io(0, dma);
    ASSERT_EQ(io_->init(), 0);
    // Re-fetched after every restart, because the restart replaces the registry's chips.
    chip_ = sim::Registry::instance().chip(0);
    ASSERT_NE(chip_, nullptr);
  }
  // A counter that keeps growing over the chip's life; tests compare before and after values.
  uint64_t dma_transfers() { return chip_->stats().dma_transfers; }

  QuietDriver quiet_;
  // Collects the log text that tests search with contains and count_of.
  LogFileCapture log_;
  std::shared_ptr<Oxa2PcieIO> io_;
  std::shared_ptr<sim::Chip> chip_;
};

// After init, the device info is made once and reused, and set_pcie_interface changes that same
// object in place rather than making a new one.
TEST_F(Oxa2PcieIOTest, InitFillsDeviceInfoAndProgramsTheWindows) {
  auto info = io_->get_device_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ep_core_clk, 800u);
  EXPECT_EQ(info->ep_sbp_clk, 600u);
  EXPECT_EQ(info->ep_nnp_clk, 1000u);
  EXPECT_EQ(info->ep_ddr_clk, 900u);
  EXPECT_EQ(info->info[6], 0u);
  EXPECT_EQ(info->interface_type, kOxaInterfaceNone);
  // The same pointer as before, so repeated calls do not rebuild the info.
  EXPECT_EQ(io_->get_device_info(), info);
  EXPECT_EQ(io_->set_pcie_interface(), 0);
  EXPECT_EQ(io_->get_device_info(), info);
  EXPECT_EQ(info->interface_type, kOxaInterfacePcie);

  // The PLL fix-up put PLL 2's output 3 into the PCIe controller's misc register.
  EXPECT_EQ(chip_->read32(0x10021284) & 0x3FFFFF, 100u);
  // AER read and cleared, severity set to non-fatal.
  uint32_t word = 0xFFFFFFFF;
  // The same offset the DMA-error test reads as uncorrectable status; init left it zero.
  ASSERT_TRUE(io_->DoPCIeCfgRead(0x204, &word, 4, nullptr));
  EXPECT_EQ(word, 0u);
  ASSERT_TRUE(io_->DoPCIeCfgRead(0x20C, &word, 4, nullptr));
  EXPECT_EQ(word, 0u);
  uint8_t command = 0;
  // A one-byte read of the PCI command register. Bits 1 and 2 are memory space and bus master
  // enable, which must both be set.
  ASSERT_TRUE(io_->DoPCIeCfgRead(4, &command, 1, nullptr));
  EXPECT_EQ(command & 0x6, 0x6);

  // BAR0 holds the registers this object reads at 0x640 and 0x800. BAR2's base, 0xd0200000,
  // appears in the log line checked below.
  const auto bars = io_->bars();
  EXPECT_EQ(bars[0].bus_address, 0xD0000000u);
  EXPECT_EQ(bars[0].length, 0x4000u);
  EXPECT_EQ(bars[1].bus_address, 0xD0100000u);
  EXPECT_EQ(bars[2].length, 0x100000u);
  // The movable window starts at the base of the 0x12000000 region.
  EXPECT_EQ(io_->window_base(), 0x12000000u);
  EXPECT_TRUE(io_->dma_enabled());
  ASSERT_TRUE(io_->dma_bus_address().has_value());
  // Translation entries: BAR2 onto the registers, BAR4 onto L2, the DMA buffer at 0x40000000.
  EXPECT_EQ(io_->read_bar0_reg(0x640), 0x27u);
  EXPECT_EQ(io_->read_bar0_reg(0x648), 0x10000000u);
  EXPECT_EQ(io_->read_bar0_reg(0x688), 0x12000000u);
  // 0x40000000 | 42 | 1 = 0x4000002B.
  EXPECT_EQ(io_->read_bar0_reg(0x800), 0x40000000u | (21u << 1) | 1u);
  // Only the low 32 bits of the DMA buffer's bus address are expected in this register.
  EXPECT_EQ(io_->read_bar0_reg(0x808), static_cast<uint32_t>(*io_->dma_bus_address()));

  auto version = io_->record_driver_version();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->major, 1);
  EXPECT_EQ(version->minor, 0);
  EXPECT_EQ(version->build, 6);
  EXPECT_EQ(version->revision, 5);
  EXPECT_EQ(io_->get_name(), "Oxa2PcieIO_0");
  EXPECT_EQ(io_->reserved(), 0);
  EXPECT_EQ(io_->run(), 0);
  EXPECT_EQ(io_->exit(), 0);

  // Log lines confirm the success path ran in full, and the chip recorded no errors during
  // bring-up.
  const std::string text = log_.contents();
  EXPECT_TRUE(contains(text, "Oxa2PcieIO::init completed successfully!"));
  EXPECT_TRUE(contains(text, "BAR2 addr[0x0xd0200000] size[0x100000]"));
  EXPECT_TRUE(contains(text, "driver version: 1.0.6.5"));
  EXPECT_TRUE(contains(text, "successfully enabled pcie_ste_dma for pcie device"));
  EXPECT_EQ(chip_->stats().errors(), 0u);
}

// A second object on interface 0 that is never initialised. Before set_pcie_interface it has no
// device info; afterwards the info exists with the PCIe interface type and is reused on later
// calls.
TEST_F(Oxa2PcieIOTest, DeviceInfoIsMadeBySetPcieInterfaceBeforeInit) {
  auto fresh = make_io(0);
  EXPECT_EQ(fresh->get_device_info(), nullptr);
  EXPECT_EQ(fresh->set_pcie_interface(), 0);
  auto info = fresh->get_device_info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->interface_type, kOxaInterfacePcie);
  EXPECT_EQ(fresh->get_device_info(), info);
}

// The stack has one chip, so interface 3 cannot be found.
TEST_F(Oxa2PcieIOTest, InitOfAMissingInterfaceAnswersNotAvailableAndStillMakesDeviceInfo) {
  auto missing = make_io(3);
  EXPECT_EQ(missing->init(), ZQ_ENDPOINT_NOT_AVAILABLE);
  // The device info exists even though bring-up failed.
  EXPECT_NE(missing->get_device_info(), nullptr);
  // The enumeration got no interface, so a second bring-up tries again and fails the same way.
  EXPECT_EQ(missing->init(), ZQ_ENDPOINT_NOT_AVAILABLE);
  // Transfers before the window is known are refused without touching the driver.
  uint8_t byte = 0;
  EXPECT_EQ(missing->buf_read(kDdr, &byte, 1, nullptr), ZQ_ENDPOINT_NOT_AVAILABLE);
  const std::string text = log_.contents();
  EXPECT_TRUE(contains(text, "SetupDiEnumDeviceInterfaces failed, Error: "));
  EXPECT_EQ(count_of(text, "Oxa2PcieIO::init completed successfully!"), 1u);  // only io_'s
}

// Derived from the table: transfers of 128 bytes or less use only the window. Above that, DMA
// carries at most 2 MiB per chunk. For example, 5 MiB = 2 + 2 + 1 gives 3 transfers, and 16 MiB /
// 2 gives 8. The 129-byte case sends 128 by DMA and 1 through the window.
TEST_F(Oxa2PcieIOTest, BufferTransfersRoundTripByteExact) {
  struct Case {
    const char* name;
    uint64_t address;
    uint64_t length;
    uint64_t dma_transfers;  // per direction
  };
  const Case cases[] = {
      {"1 byte in L2", 0x12000001, 1, 0},
      {"3 bytes", 0x12000103, 3, 0},
      {"128 bytes go through the window", 0x12001000, 128, 0},
      {"129 bytes: 128 by DMA, 1 through the window", 0x12002000, 129, 1},
      {"256 bytes all by DMA", 0x12003000, 256, 1},
      {"odd size across the window end", 0x120FFF00, 1000, 1},
      {"1 MB + 1 in DDR", kDdr + 0x100, kMiB + 1, 1},
      {"5 MB in three chunks", kDdr + 0x1000000, 5 * kMiB, 3},
      {"16 MB", kDdr + 0x4000000, 16 * kMiB, 8},
      {"DDR far above 4 GB", 0x400000000, 4096 + 7, 1},
  };
  // Incremented per case, so no case can pass by finding the previous case's bytes still in place.
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = pattern(c.length, seed++);
    uint64_t before = dma_transfers();
    ASSERT_EQ(io_->buf_write(c.address, data.data(), c.length, nullptr), 0);
    EXPECT_EQ(dma_transfers() - before, c.dma_transfers);
    // The chip holds exactly these bytes.
    std::vector<uint8_t> in_chip(c.length);
    // Read straight from simulated memory, bypassing the driver, so a write and read that erred in
    // the same way would still be caught.
    chip_->read(c.address, in_chip.data(), c.length);
    EXPECT_TRUE(in_chip == data);

    before = dma_transfers();
    // Pre-filled with 0xEE, so bytes the read never stores will very likely differ from the
    // pattern.
    std::vector<uint8_t> back(c.length, 0xEE);
    ASSERT_EQ(io_->buf_read(c.address, back.data(), c.length, nullptr), 0);
    EXPECT_EQ(dma_transfers() - before, c.dma_transfers);
    EXPECT_TRUE(back == data);
  }
  EXPECT_EQ(chip_->stats().errors(), 0u);
}

// A one-shot corruption fires only on a write that overlaps its range. A write beside the range
// leaves it armed; the first overlapping write has its 8 bytes inverted; the next write lands
// intact.
TEST_F(Oxa2PcieIOTest, ArmedCorruptionSpoilsTheNextOverlappingWriteOnly) {
  struct Case {
    const char* name;
    uint64_t address;
    uint64_t length;  // 64 bytes go through the window, larger writes by DMA
  };
  const Case cases[] = {{"window", kDdr + 0x200000, 64}, {"DMA", kDdr + 0x400000, kMiB}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The midpoint of the target range. In the window case that is kDdr + 0x200000 + 32, so bytes
    // 32 to 39 are spoilt.
    const uint64_t spoilt = c.address + c.length / 2;
    // Armed for one use, with the address and byte count of the spoilt span.
    sim::FaultArming arming = sim::FaultArming::times(1);
    arming.args = {spoilt, 8};
    chip_->faults().arm("mem.corrupt", arming);
    // A write beside the range leaves the arming for the next one.
    const auto beside = pattern(c.length, seed++);
    // This range starts where the target ends, so it never reaches `spoilt` and must not use up
    // the arming.
    ASSERT_EQ(io_->buf_write(c.address + c.length, beside.data(), c.length, nullptr), 0);
    std::vector<uint8_t> back(c.length);
    ASSERT_EQ(io_->buf_read(c.address + c.length, back.data(), c.length, nullptr), 0);
    EXPECT_TRUE(back == beside);

    const auto data = pattern(c.length, seed++);
    ASSERT_EQ(io_->buf_write(c.address, data.data(), c.length, nullptr), 0);
    ASSERT_EQ(io_->buf_read(c.address, back.data(), c.length, nullptr), 0);
    for (uint64_t i = 0; i < c.length; ++i) {
      const bool in_range = c.address + i >= spoilt && c.address + i < spoilt + 8;
      // Inside the span each byte reads back as the bitwise inverse of what was written; outside
      // it, unchanged.
      ASSERT_EQ(back[i], in_range ? static_cast<uint8_t>(~data[i]) : data[i]) << "byte " << i;
    }
    // Used up: the same write again lands intact.
    ASSERT_EQ(io_->buf_write(c.address, data.data(), c.length, nullptr), 0);
    ASSERT_EQ(io_->buf_read(c.address, back.data(), c.length, nullptr), 0);
    EXPECT_TRUE(back == data);
  }
  EXPECT_EQ(chip_->stats().errors(), 0u);
}

// The window is 1 MiB and its base is aligned down to a multiple of 1 MiB.
TEST_F(Oxa2PcieIOTest, WindowMovesToTheMultipleBelowAndSplitsAtItsEnd) {
  // Just below the base: the window moves one window size down.
  const auto below = pattern(8, 7);
  // 0x11FFFFF8 rounded down to 1 MiB gives 0x11F00000.
  ASSERT_EQ(io_->buf_write(0x11FFFFF8, below.data(), 8, nullptr), 0);
  EXPECT_EQ(io_->window_base(), 0x11F00000u);
  // Across the end of a window: the first piece up to the end, then the window moves on.
  const auto across = pattern(16, 8);
  // The range 0x121FFFF8 to 0x12200008 crosses 0x12200000. 8 bytes go through the window at
  // 0x12100000, and the rest through the window moved to 0x12200000.
  ASSERT_EQ(io_->buf_write(0x121FFFF8, across.data(), 16, nullptr), 0);
  EXPECT_EQ(io_->window_base(), 0x12200000u);
  std::vector<uint8_t> in_chip(16);
  chip_->read(0x121FFFF8, in_chip.data(), 16);
  EXPECT_TRUE(in_chip == across);
  std::vector<uint8_t> back(16);
  ASSERT_EQ(io_->buf_read(0x121FFFF8, back.data(), 16, nullptr), 0);
  EXPECT_TRUE(back == across);
  // The read splits the same way and ends in the same window, so the base is unchanged.
  EXPECT_EQ(io_->window_base(), 0x12200000u);
}

// With DMA off, even a megabyte uses only the window.
TEST_F(Oxa2PcieIOTest, WithoutDmaAMegabyteGoesThroughTheWindowInWindowPieces) {
  start(1, /*dma=*/false);
  EXPECT_FALSE(io_->dma_enabled());
  const auto data = pattern(kMiB, 3);
  // The range kDdr + 0x80000 to kDdr + 0x180000 is carried in two pieces: first through the window
  // at kDdr, then through the one at kDdr + 0x100000, which is where the base ends.
  const uint64_t address = kDdr + 0x80000;  // straddles two windows
  ASSERT_EQ(io_->buf_write(address, data.data(), data.size(), nullptr), 0);
  EXPECT_EQ(io_->window_base(), kDdr + 0x100000);
  std::vector<uint8_t> back(kMiB);
  ASSERT_EQ(io_->buf_read(address, back.data(), back.size(), nullptr), 0);
  EXPECT_TRUE(back == data);
  // Zero, not a difference, because start restarted the stack and gave a new chip with fresh
  // counters.
  EXPECT_EQ(dma_transfers(), 0u);
}

// Register addresses from 0x10000000 up to 0x10060000 use the fixed register window. Addresses
// outside it become 4-byte buffer transfers that move the 1 MiB window.
TEST_F(Oxa2PcieIOTest, RegistersGoThroughTheRegisterWindowUpToItsEnd) {
  EXPECT_EQ(io_->reg_write(0x10005114, 0xA5A55A5A, nullptr), 0);
  EXPECT_EQ(io_->reg_read32(0x10005114, nullptr), 0xA5A55A5Au);
  EXPECT_EQ(chip_->read32(0x10005114), 0xA5A55A5Au);
  uint32_t value = 0;
  EXPECT_EQ(io_->reg_read(0x10006090, value, nullptr), 0);
  EXPECT_EQ(value, chip_->read32(0x10006090));
  // The last register word still uses the register window; the window base stays.
  (void)io_->reg_read32(0x1005FFFC, nullptr);
  EXPECT_EQ(io_->window_base(), 0x12000000u);
  // Beyond it a register access is a 4-byte buffer transfer through the movable window.
  EXPECT_EQ(io_->reg_write(0x12345678 & ~3u, 0x01020304, nullptr), 0);
  EXPECT_EQ(chip_->read32(0x12345678 & ~3u), 0x01020304u);
  // 0x10060000 is just past the register range, so the window moves down to 0x10000000. The
  // simulated chip holds zero there.
  EXPECT_EQ(io_->reg_read32(0x10060000, nullptr), 0u);
  EXPECT_EQ(io_->window_base(), 0x10000000u);
}

TEST_F(Oxa2PcieIOTest, RefusedRegisterReadYieldsZeroAndOneErrorLine) {
  // Sections 0 and 1 move one whole word: an offset past BAR2's end is refused by the driver.
  platform::devices::restart_driver_stack(1);
  // A snapshot, so the counts below cover only the lines logged after it.
  const std::string before = log_.contents();
  EXPECT_EQ(io_->reg_read32(0x10005114, nullptr), 0u);  // the device was removed under it
  uint32_t value = 0xFFFF;
  // reg_read still returns 0, but it stores 0 over the caller's value.
  EXPECT_EQ(io_->reg_read(0x10005114, value, nullptr), 0);
  EXPECT_EQ(value, 0u);
  // A failed register write returns 1.
  EXPECT_EQ(io_->reg_write(0x10005114, 1, nullptr), 1);
  const std::string text = log_.contents().substr(before.size());
  EXPECT_EQ(count_of(text, "RegRead: IOCTL IOCTL_OXALINK_READ_MMIO failed. Error: "), 2u);
  EXPECT_EQ(count_of(text, "RegRead: IOCTL IOCTL_OXALINK_WRITE_MMIO failed. Error: "), 1u);
}

// The 0x14000000 region moves only whole 32-bit words. 8 bytes is two words, and the read returns
// both unchanged.
TEST_F(Oxa2PcieIOTest, SpiMemoryMovesWholeWordsOnly) {
  const uint32_t words[2] = {0x11223344, 0x55667788};
  ASSERT_EQ(io_->buf_write(0x14000000, words, 8, nullptr), 0);
  uint32_t back[2] = {};
  ASSERT_EQ(io_->buf_read(0x14000000, back, 8, nullptr), 0);
  EXPECT_EQ(back[0], words[0]);
  EXPECT_EQ(back[1], words[1]);
  // The driver refuses a 32-bit access of 6 bytes: the transfer fails.
  uint8_t six[6] = {};
  // 6 is not a multiple of 4, so the driver refuses the transfer and the caller sees a DMA
  // failure.
  EXPECT_EQ(io_->buf_read(0x14000000, six, 6, nullptr), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_TRUE(contains(log_.contents(), "RegRead: IOCTL IOCTL_OXALINK_READ_MMIO failed. Error: "));
}

// One injected engine error costs exactly one retry ("iter= 0" appears once), and the data still
// arrives intact.
TEST_F(Oxa2PcieIOTest, OneDmaErrorIsRetriedAndTheDataArrives) {
  // Armed for a single use, so the retry finds a healthy engine.
  chip_->faults().arm("dma.error", sim::FaultArming::times(1));
  const auto data = pattern(4096, 11);
  ASSERT_EQ(io_->buf_write(kDdr, data.data(), data.size(), nullptr), 0);
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(io_->buf_read(kDdr, back.data(), back.size(), nullptr), 0);
  EXPECT_TRUE(back == data);
  const std::string text = log_.contents();
  EXPECT_EQ(count_of(text, "buf_write failed, iter= 0  retry"), 1u);
  // Records the status value the engine reported for the failed attempt.
  EXPECT_EQ(count_of(text, "pcie_wait_dma_done:DMA completed with error, rdata: 9"), 1u);
  // The simulated chip forgets the header log once the uncorrectable status is cleared, which
  // the read does before it reads the log.
  EXPECT_TRUE(contains(text, "ste_dma_buf_write: AER log: cor=0 uncor=8000 log=["));
  // The engine failure's AER status was read and cleared.
  uint32_t uncor = 1;
  ASSERT_TRUE(io_->DoPCIeCfgRead(0x204, &uncor, 4, nullptr));
  EXPECT_EQ(uncor, 0u);
}

// Armed with no count, so every attempt fails.
TEST_F(Oxa2PcieIOTest, DmaErrorOnEveryAttemptReachesTheCaller) {
  chip_->faults().arm("dma.error");
  std::vector<uint8_t> bytes(4 * kMiB, 0x5A);
  // 4 MiB is two 2 MiB chunks, but the call gives up after the first chunk's attempts.
  EXPECT_EQ(io_->buf_write(kDdr, bytes.data(), bytes.size(), nullptr), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_EQ(io_->buf_read(kDdr, bytes.data(), bytes.size(), nullptr), ZQ_ENDPOINT_DMA_FAILED);
  // Five attempts of the first chunk each way; the transfer stops there.
  EXPECT_EQ(chip_->stats().dma_errors, 10u);
  const std::string text = log_.contents();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(count_of(text, "buf_write failed, iter= " + std::to_string(i) + "  retry"), 1u);
    EXPECT_EQ(count_of(text, "buf_read failed, iter= " + std::to_string(i) + "  retry"), 1u);
  }
  // A register access outside the register range shares the fate of its buffer transfer.
  chip_->faults().disarm("dma.error");
  // Once the engine works again, a register write at a DDR address succeeds through a buffer
  // transfer.
  EXPECT_EQ(io_->reg_write(kDdr, 7, nullptr), 0);
}

// A stuck engine is abandoned after the set timeout on each of the 5 attempts. The whole call must
// finish well inside 10 s, so a short timeout must actually be honoured.
TEST_F(Oxa2PcieIOTest, EngineThatNeverFinishesEndsWithATimeOut) {
  io_->set_dma_done_timeout(std::chrono::milliseconds(20));
  chip_->faults().arm("dma.stuck");
  std::vector<uint8_t> bytes(256);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io_->buf_read(kDdr, bytes.data(), bytes.size(), nullptr), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string text = log_.contents();
  EXPECT_EQ(count_of(text, "[SYSAPI_PCIE]: pcie_wait_dma_done:Time Out count="), 5u);
  // "src=80000000" is kDdr printed in hex.
  EXPECT_EQ(count_of(text, "ste_dma_buf_read: Error in dma wait to done pci->axi, src=80000000"),
            5u);
  // With the engine healthy again the same object goes on working.
  chip_->faults().disarm("dma.stuck");
  // The same object recovers without being re-initialised.
  EXPECT_EQ(io_->buf_read(kDdr, bytes.data(), bytes.size(), nullptr), 0);
}

// Calls the wait directly with a poll count of 3. With the engine stuck it gives up after those
// polls, returns -1 and logs the count.
TEST_F(Oxa2PcieIOTest, WaitEndsAfterTheGivenNumberOfPolls) {
  chip_->faults().arm("dma.stuck");
  (void)io_->write_bar0_reg(0x41C, 0x21);
  EXPECT_EQ(io_->pcie_wait_dma_done(0, 3), -1);
  EXPECT_TRUE(contains(log_.contents(), "pcie_wait_dma_done:Time Out count= 3"));
}

TEST_F(Oxa2PcieIOTest, FailedTransferEndsTheProcessWhenConfiguredTo) {
  // The threadsafe style re-runs the test binary for the death test, which works with the threads
  // this fixture's stack may hold.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // When set, a transfer that fails ends the process with exit code 1.
  io_->set_exit_on_interface_error(true);
  // A healthy transfer does not end anything.
  std::vector<uint8_t> bytes(512, 1);
  ASSERT_EQ(io_->buf_write(kDdr, bytes.data(), bytes.size(), nullptr), 0);
  // The statement runs in a child process, so arming the fault there never reaches the parent's
  // chip.
  EXPECT_EXIT(
      {
        chip_->faults().arm("dma.error");
        (void)io_->buf_write(kDdr, bytes.data(), bytes.size(), nullptr);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(Oxa2PcieIOTest, CallerMistakesAreRefused) {
  // A null buffer with a nonzero length is refused in both directions.
  EXPECT_EQ(io_->buf_read(kDdr, nullptr, 4, nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(io_->buf_write(kDdr, nullptr, 4, nullptr), ZQ_INVALID_HOST_PTR);
  // A zero length is accepted even with a null buffer.
  EXPECT_EQ(io_->buf_read(kDdr, nullptr, 0, nullptr), 0);
  uint8_t two[2] = {};
  // An address of 2^64 - 1 plus 2 bytes wraps past the top of the address space, so the call is
  // refused as an invalid value.
  EXPECT_EQ(io_->buf_read(~uint64_t{0}, two, 2, nullptr), ZQ_INVALID_VALUE);
}

TEST_F(Oxa2PcieIOTest, ConfigurationSpaceReadsWritesAndAerClears) {
  // Injects uncorrectable status 0x8000, correctable status 0x41 and four header log words.
  chip_->inject_aer(0x8000, 0x41, {1, 2, 3, 4});
  uint32_t cor = 0;
  uint32_t uncor = 0;
  std::vector<uint32_t> words;
  EXPECT_TRUE(io_->read_aer_log(cor, uncor, words));
  EXPECT_EQ(cor, 0x41u);
  EXPECT_EQ(uncor, 0x8000u);
  ASSERT_EQ(words.size(), 4u);
  // A second read sees status and log all zero: the first read cleared them.
  EXPECT_TRUE(io_->read_aer_log(cor, uncor, words));
  EXPECT_EQ(cor, 0u);
  EXPECT_EQ(uncor, 0u);
  EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, 0, 0}));
  // A read past configuration space gets fewer bytes than asked.
  uint32_t tail = 0;
  // 4094 + 4 = 4098 runs past the 4096-byte configuration space. The driver returns only 2 bytes,
  // and the call reports failure.
  EXPECT_FALSE(io_->DoPCIeCfgRead(4094, &tail, 4, nullptr));
  EXPECT_TRUE(contains(log_.contents(), "DoPCIeCfgRead DeviceIoControl failed "));
  const uint16_t severity = 0x10;
  // A 2-byte write; the 4-byte read that follows returns 0x10, so the upper bytes stay zero.
  EXPECT_TRUE(io_->DoPCIeCfgWrite(0x20C, &severity, 2, nullptr));
  uint32_t back = 0;
  EXPECT_TRUE(io_->DoPCIeCfgRead(0x20C, &back, 4, nullptr));
  EXPECT_EQ(back, 0x10u);
}

TEST_F(Oxa2PcieIOTest, TemperatureAndThermalStateFromTheSensorRegister) {
  // The raw code comes back unchanged for both sensor index 0 and index 1.
  chip_->blocks().set_temperature_code(663);
  EXPECT_EQ(io_->get_temperature(0, nullptr), 663u);
  EXPECT_EQ(io_->get_temperature(1, nullptr), 663u);
  EXPECT_FALSE(contains(log_.contents(), "Temperature reg value"));
  // A context with flag bit 0 set turns on logging of the raw register value; a null context logs
  // nothing.
  auto flagged = std::make_shared<api_context::Context>(1);
  EXPECT_EQ(io_->get_temperature(0, flagged), 663u);
  EXPECT_TRUE(contains(log_.contents(), "Temperature reg value: 0x"));

  // The expected state for each level, 0 to 15. For example, level 3 gives 5, and every level from
  // 6 up gives 9.
  const int states[16] = {9, 3, 4, 5, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  for (uint32_t level = 0; level < 16; ++level) {
    SCOPED_TRACE(level);
    chip_->blocks().set_thermal_level(level);
    EXPECT_EQ(io_->get_thermal_state(nullptr), states[level]);
  }
  (void)io_->get_thermal_state(flagged);
  EXPECT_TRUE(contains(log_.contents(), "Thermal state reg value: 0x"));
}

namespace dev = platform::devices;

// The driver-host device calls with chosen ones failing, and a count of the calls made.
class FailingDeviceApi final : public dev::IDeviceApi {
 public:
  // Makes CreateFileA fail with ERROR_FILE_NOT_FOUND (2), which is the "Error:  2" in the log.
  bool fail_open = false;
  // ERROR_GEN_FAILURE is 31, which appears as "0x1f" in the logged failures.
  uint32_t fail_code = 0;  // a control code that fails with ERROR_GEN_FAILURE
  // Counted by enumeration, open and DeviceIoControl calls only. Destroy, close and read/write
  // calls pass through uncounted.
  int calls = 0;

  // Every call not made to fail is forwarded to the driver host's real API.
  dev::IDeviceApi& real() { return dev::HostDeviceApi::instance(); }
  dev::HDEVINFO SetupDiGetClassDevsA(const platform::GUID* g, dev::PCSTR e, dev::HWND p,
                                     dev::DWORD f) override {
    ++calls;
    return real().SetupDiGetClassDevsA(g, e, p, f);
  }
  dev::BOOL SetupDiEnumDeviceInfo(dev::HDEVINFO s, dev::DWORD i, dev::SP_DEVINFO_DATA* d) override {
    ++calls;
    return real().SetupDiEnumDeviceInfo(s, i, d);
  }
  dev::BOOL SetupDiBuildDriverInfoList(dev::HDEVINFO s, dev::SP_DEVINFO_DATA* d,
                                       dev::DWORD t) override {
    ++calls;
    return real().SetupDiBuildDriverInfoList(s, d, t);
  }
  dev::BOOL SetupDiEnumDriverInfoA(dev::HDEVINFO s, dev::SP_DEVINFO_DATA* d, dev::DWORD t,
                                   dev::DWORD i, dev::SP_DRVINFO_DATA_A* r) override {
    ++calls;
    return real().SetupDiEnumDriverInfoA(s, d, t, i, r);
  }
  dev::BOOL SetupDiDestroyDriverInfoList(dev::HDEVINFO s, dev::SP_DEVINFO_DATA* d,
                                         dev::DWORD t) override {
    return real().SetupDiDestroyDriverInfoList(s, d, t);
  }
  dev::BOOL SetupDiEnumDeviceInterfaces(dev::HDEVINFO s, dev::SP_DEVINFO_DATA* d,
                                        const platform::GUID* g, dev::DWORD i,
                                        dev::SP_DEVICE_INTERFACE_DATA* r) override {
    ++calls;
    return real().SetupDiEnumDeviceInterfaces(s, d, g, i, r);
  }
  dev::BOOL SetupDiGetDeviceInterfaceDetailA(dev::HDEVINFO s, dev::SP_DEVICE_INTERFACE_DATA* d,
                                             dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A* r,
                                             dev::DWORD n, dev::DWORD* q,
                                             dev::SP_DEVINFO_DATA* i) override {
    ++calls;
    return real().SetupDiGetDeviceInterfaceDetailA(s, d, r, n, q, i);
  }
  dev::BOOL SetupDiDestroyDeviceInfoList(dev::HDEVINFO s) override {
    return real().SetupDiDestroyDeviceInfoList(s);
  }
  dev::HANDLE CreateFileA(dev::PCSTR path, dev::DWORD a, dev::DWORD s, dev::SECURITY_ATTRIBUTES* x,
                          dev::DWORD d, dev::DWORD f, dev::HANDLE t) override {
    ++calls;
    if (fail_open) {
      dev::SetLastError(dev::ERROR_FILE_NOT_FOUND);
      return dev::INVALID_HANDLE_VALUE;
    }
    return real().CreateFileA(path, a, s, x, d, f, t);
  }
  dev::BOOL CloseHandle(dev::HANDLE h) override { return real().CloseHandle(h); }
  dev::BOOL DeviceIoControl(dev::HANDLE h, dev::DWORD code, dev::LPVOID in, dev::DWORD in_size,
                            dev::LPVOID out, dev::DWORD out_size, dev::LPDWORD returned,
                            dev::OVERLAPPED* o) override {
    ++calls;
    if (code == fail_code) {
      dev::SetLastError(dev::ERROR_GEN_FAILURE);
      return 0;
    }
    return real().DeviceIoControl(h, code, in, in_size, out, out_size, returned, o);
  }
  dev::BOOL ReadFile(dev::HANDLE h, dev::LPVOID b, dev::DWORD n, dev::LPDWORD r,
                     dev::OVERLAPPED* o) override {
    return real().ReadFile(h, b, n, r, o);
  }
  dev::BOOL WriteFile(dev::HANDLE h, dev::LPCVOID b, dev::DWORD n, dev::LPDWORD r,
                      dev::OVERLAPPED* o) override {
    return real().WriteFile(h, b, n, r, o);
  }
};

// Each test makes its own object on a fresh one-chip stack, with `api_` placed between that object
// and the driver host.
class Oxa2PcieIOFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev::restart_driver_stack(1);
    // Installed after the restart, so the rebuilt stack is used through `api_`.
    dev::set_device_api(&api_);
  }
  void TearDown() override {
    // Uninstalled before the restart, so nothing reaches `api_` once it is gone.
    dev::set_device_api(nullptr);
    dev::restart_driver_stack();
  }
  QuietDriver quiet_;
  LogFileCapture log_;
  FailingDeviceApi api_;
};

TEST_F(Oxa2PcieIOFaultTest, FailedOpenIsNotRetriedOnceTheInterfaceWasFound) {
  // The interface is found, but opening it fails.
  api_.fail_open = true;
  auto io = make_io(0);
  EXPECT_EQ(io->init(), ZQ_ENDPOINT_NOT_AVAILABLE);
  // The device info still exists after the failed bring-up.
  EXPECT_NE(io->get_device_info(), nullptr);
  const std::string text = log_.contents();
  EXPECT_TRUE(contains(text, "Oxa2 PCIe device handle creation failed.  Error:  2"));
  // The final steps still ran and their failed accesses were logged; no completion line.
  EXPECT_TRUE(contains(text, "RegRead: IOCTL IOCTL_OXALINK_READ_MMIO failed. Error: "));
  EXPECT_TRUE(contains(text, "DoPCIeCfgRead DeviceIoControl failed "));
  EXPECT_FALSE(contains(text, "Oxa2PcieIO::init completed successfully!"));
  // A second bring-up fails at once: no enumeration and no open.
  api_.fail_open = false;
  // A snapshot of calls and log, so the second bring-up can be compared against them.
  const int calls = api_.calls;
  const std::string before = log_.contents();
  EXPECT_EQ(io->init(), ZQ_ENDPOINT_NOT_AVAILABLE);
  EXPECT_FALSE(contains(log_.contents().substr(before.size()), "enumerated device"));
  EXPECT_GT(api_.calls, calls);  // the final steps' control codes still go out
  EXPECT_FALSE(contains(log_.contents().substr(before.size()), "Creating Oxa2 PCIe device handle"));
}

TEST_F(Oxa2PcieIOFaultTest, WithoutTheDmaBufferInitTurnsDmaOffAndTheWindowCarriesAll) {
  // With this one control code failing, init still succeeds but turns DMA off.
  api_.fail_code = oxalink::IOCTL_OXALINK_GET_PA_VA;
  auto io = make_io(0);
  EXPECT_EQ(io->init(), 0);
  EXPECT_FALSE(io->dma_enabled());
  EXPECT_TRUE(contains(log_.contents(), "could not enable pcie_ste_dma for pcie device"));
  // This fixture has no `chip_`, so the chip is fetched here.
  auto chip = sim::Registry::instance().chip(0);
  const auto data = pattern(kMiB, 21);
  ASSERT_EQ(io->buf_write(kDdr + 0x40, data.data(), data.size(), nullptr), 0);
  std::vector<uint8_t> back(kMiB);
  ASSERT_EQ(io->buf_read(kDdr + 0x40, back.data(), back.size(), nullptr), 0);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(chip->stats().dma_transfers, 0u);
  // The range kDdr + 0x40 to kDdr + 0x100040 ends in the window at kDdr + 0x100000.
  EXPECT_EQ(io->window_base(), kDdr + 0x100000);
}

TEST_F(Oxa2PcieIOFaultTest, RefusedDmaCopyFailsTheAttempt) {
  auto io = make_io(0);
  ASSERT_EQ(io->init(), 0);
  // Set after init, so only the transfers that follow are affected.
  api_.fail_code = oxalink::IOCTL_OXALINK_WRITE_DMA_DATA;
  std::vector<uint8_t> bytes(1024, 3);
  EXPECT_EQ(io->buf_write(kDdr, bytes.data(), bytes.size(), nullptr), ZQ_ENDPOINT_DMA_FAILED);
  // One failed copy for each of the 5 attempts.
  EXPECT_EQ(count_of(log_.contents(), "IOCTL_OXALINK_WRITE_DMA_DATA failed: 0x1f"), 5u);
  api_.fail_code = oxalink::IOCTL_OXALINK_READ_DMA_DATA;
  EXPECT_EQ(io->buf_read(kDdr, bytes.data(), bytes.size(), nullptr), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_EQ(count_of(log_.contents(), "IOCTL_OXALINK_READ_DMA_DATA failed 0x1f"), 5u);
  // The engine itself was healthy: no AER lines.
  EXPECT_FALSE(contains(log_.contents(), "AER log: cor=0 uncor=8000"));
}

// has_flags holds only when every bit of the mask is set. An empty mask always matches. For
// `both`: 3 contains mask 3, but 5 needs bit 2, which 3 lacks.
TEST(ApiContext, FlagsMatchWhenEveryMaskBitIsSet) {
  const api_context::Context none(0);
  const api_context::Context both(3);
  EXPECT_TRUE(none.has_flags(0));
  EXPECT_FALSE(none.has_flags(1));
  EXPECT_TRUE(both.has_flags(1));
  EXPECT_TRUE(both.has_flags(3));
  EXPECT_FALSE(both.has_flags(5));
  // The three words start at zero.
  EXPECT_EQ(both.word0 + both.word1 + both.word2, 0u);
}

// Several threads share one chip: every transfer, register access and temperature read is
// serialised by the object, so each thread finds exactly its own bytes.
TEST_F(Oxa2PcieIOTest, ConcurrentCallersKeepTheirOwnData) {
  // Six threads each do six rounds of write, read, register access and temperature read on the
  // shared object.
  constexpr int kThreads = 6;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // Window-only sizes on some threads (moving the window), DMA sizes on others.
        const size_t n = t % 2 == 0 ? 100 + 13 * round : 4096 * (round + 1) + 5;
        // Threads 0 and 3 use the 0x12000000 region; the others use DDR. Threads sit 1 MiB apart
        // and rounds 64 KiB apart. The largest transfer, 24581 bytes, is under 64 KiB, and six
        // rounds span 0x60000 < 1 MiB, so no two ranges overlap. Any mismatch therefore comes from
        // interference, not from shared addresses.
        const uint64_t address =
            (t % 3 == 0 ? 0x12000000 : kDdr + 0x200000) + 0x100000 * t + 0x10000 * round;
        const auto data = pattern(n, 100 * t + round);
        std::vector<uint8_t> back(n);
        // Counts a failed write, a failed read or wrong bytes as one mismatch.
        if (io_->buf_write(address, data.data(), n, nullptr) != 0 ||
            io_->buf_read(address, back.data(), n, nullptr) != 0 || back != data) {
          ++mismatches;
        }
        // Every thread writes the same register; its value is never checked.
        const uint32_t reg = 0x10005114;
        (void)io_->reg_write(reg, static_cast<uint32_t>(t), nullptr);
        (void)io_->reg_read32(reg, nullptr);
        (void)io_->get_temperature(0, nullptr);
      }
    });
  }
  // All threads are joined before the counts are checked.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(chip_->stats().errors(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::oxadevice::oxa2device
