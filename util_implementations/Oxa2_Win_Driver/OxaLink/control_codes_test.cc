/*
 * Drives the OxaLink driver's control codes against simulated OXA2 chips, then checks what a
 * caller sees and what reaches the chip. Most calls go through the fixture's device_, the
 * Win32-style path that gives ok, error and byte count. Some also call the driver host directly on
 * an opened slot to see the raw NTSTATUS and information value. Small builders turn the input
 * records (config read and write, ATU entry, MMIO command) into byte vectors, so rows can cut them
 * short or feed odd values. Later tests program ATU windows and DMA channels through BAR0 and
 * compare the results with chip memory read through the simulator registry.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/kmdf/driver_host.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/registry.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_test_util.h"

namespace vlt::zeu::oxalink {
namespace {

using platform::NTSTATUS;
using testing::Device;
using Bytes = std::vector<uint8_t>;
namespace dev = platform::devices;

// Copies the object's bytes as they lie in memory, padding included, so a record can be sent as a
// raw buffer or cut short with truncated.
template <typename T>
Bytes bytes_of(const T& v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
Bytes zeros(size_t n) { return Bytes(n, 0); }
// The MMIO rows expect 15- and 17-byte versions of this record to be refused, so the driver
// accepts the command only at its exact size.
Bytes cmd(uint8_t op, uint8_t section, uint8_t width, uint32_t offset) {
  return bytes_of(Device::command(op, section, width, offset));
}
// The third field stays zero; the "cfg read, 8" row shows the driver needs only the first 8 bytes,
// the offset and the size.
Bytes cfg_read(uint32_t offset, uint32_t size) {
  return bytes_of(OXALINK_CONFIG_READ{offset, size, 0});
}
// Builds the record followed by its payload. The driver takes the payload from the bytes right
// after the record, not from the record's third field, which stays zero here. data may differ in
// length from size so rows can test short or over-long payloads.
Bytes cfg_write(uint32_t offset, uint32_t size, const Bytes& data) {
  Bytes b(sizeof(config_rw) + data.size());
  const config_rw record{offset, size, 0};
  std::memcpy(b.data(), &record, sizeof record);
  std::copy(data.begin(), data.end(), b.begin() + sizeof record);
  return b;
}
// Uses source 0, destination 0x12000000 and size code 19, the BAR4-onto-L2 values of the window
// tests; only table and index vary.
Bytes atu(uint32_t table, uint32_t index) {
  return bytes_of(OXALINK_ATU_ENTRY{0, 0x12000000, 19, table, index});
}
// When n exceeds the size, the tail is padded with zeros; that is how the 17-byte command row is
// built.
Bytes truncated(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// One table case: the code, the input and output buffers, the NTSTATUS the driver must return (the
// expected Win32 error is derived from it) and the byte count expected on success.
struct Row {
  const char* name;
  uint32_t code;
  Bytes in;
  Bytes out;
  NTSTATUS status;
  int64_t bytes;  // checked on success; -1: not checked
};

// device_, paths_, prints_ and restart come from the shared fixture, which has already started the
// driver on the simulated chips.
class ControlCodesTest : public testing::OxaLinkFixture {};

// Every code's buffer rules, through DeviceIoControl (the Windows error) and through the driver
// host (the driver's own status).
TEST_F(ControlCodesTest, BufferChecksOfEveryCode) {
  using namespace platform;  // NOLINT(google-build-using-namespace): status names
  // Edge sizes: header 64 bytes, BAR details 3 entries of 16 (48), PA/VA 24, configuration write
  // record 16, MMIO command 16, DMA half 0x200000. BAR2 and BAR4 windows take 0x100000 bytes; BAR0
  // reads up to 0x4000 succeed. In the wrap row, 16 + 0xFFFFFFF8 is 8 in 32-bit arithmetic, below
  // the 24 bytes given, so only a size check that does not wrap refuses it.
  const uint8_t kRd = kOxaIoCmdRead;
  // For the MMIO write code the data travels in the input buffer and the command in the output
  // buffer, the reverse of the read code, so the write rows swap the two columns.
  const uint8_t kWr = kOxaIoCmdWrite;
  // clang-format off
  const Row rows[] = {
      {"header, no output", IOCTL_OXALINK_GET_PCI_CONFIGURATION, {}, {}, STATUS_BUFFER_TOO_SMALL, -1},
      {"header, 63", IOCTL_OXALINK_GET_PCI_CONFIGURATION, {}, zeros(63), STATUS_INVALID_BUFFER_SIZE, -1},
      {"header, 64", IOCTL_OXALINK_GET_PCI_CONFIGURATION, {}, zeros(64), STATUS_SUCCESS, 64},
      {"header, 100", IOCTL_OXALINK_GET_PCI_CONFIGURATION, {}, zeros(100), STATUS_SUCCESS, 100},
      {"bars, no output", IOCTL_OXALINK_GET_PCI_BAR_DETAILS, {}, {}, STATUS_BUFFER_TOO_SMALL, -1},
      {"bars, 47", IOCTL_OXALINK_GET_PCI_BAR_DETAILS, {}, zeros(47), STATUS_INVALID_BUFFER_SIZE, -1},
      {"bars, 48", IOCTL_OXALINK_GET_PCI_BAR_DETAILS, {}, zeros(48), STATUS_SUCCESS, 48},
      {"bars, 144", IOCTL_OXALINK_GET_PCI_BAR_DETAILS, {}, zeros(144), STATUS_SUCCESS, 144},
      {"cfg read, no input", IOCTL_OXALINK_READ_PCI_CONFIGURATION, {}, zeros(4), STATUS_BUFFER_TOO_SMALL, -1},
      {"cfg read, 7", IOCTL_OXALINK_READ_PCI_CONFIGURATION, truncated(cfg_read(0, 4), 7), zeros(4),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"cfg read, 8", IOCTL_OXALINK_READ_PCI_CONFIGURATION, truncated(cfg_read(0x34, 1), 8), zeros(1),
       STATUS_SUCCESS, 1},
      {"cfg read, no output", IOCTL_OXALINK_READ_PCI_CONFIGURATION, cfg_read(0, 4), {},
       STATUS_BUFFER_TOO_SMALL, -1},
      {"cfg read, output 3 of 4", IOCTL_OXALINK_READ_PCI_CONFIGURATION, cfg_read(0, 4), zeros(3),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"cfg read, output 5 of 4", IOCTL_OXALINK_READ_PCI_CONFIGURATION, cfg_read(0, 4), zeros(5),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"cfg read, 4", IOCTL_OXALINK_READ_PCI_CONFIGURATION, cfg_read(0, 4), zeros(4), STATUS_SUCCESS, 4},
      {"cfg read past 4096", IOCTL_OXALINK_READ_PCI_CONFIGURATION, cfg_read(4094, 4), zeros(4),
       STATUS_UNSUCCESSFUL, -1},
      {"cfg write, no input", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, {}, {}, STATUS_BUFFER_TOO_SMALL, -1},
      {"cfg write, 15", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, truncated(cfg_write(4, 0, {}), 15), {},
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"cfg write, data short", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, cfg_write(4, 2, {6}), {},
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"cfg write, size wraps 32 bits", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION,
       cfg_write(4, 0xFFFFFFF8u, zeros(8)), {}, STATUS_INVALID_BUFFER_SIZE, -1},
      {"cfg write past 4096", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, cfg_write(4094, 4, zeros(4)), {},
       STATUS_INVALID_PARAMETER, -1},
      {"cfg write, offset huge", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION,
       cfg_write(0xFFFFFFFFu, 1, zeros(1)), {}, STATUS_INVALID_PARAMETER, -1},
      {"cfg write, 2", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, cfg_write(4, 2, {6, 0}), {},
       STATUS_SUCCESS, 2},
      {"cfg write, 0", IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, cfg_write(4, 0, {}), {}, STATUS_SUCCESS, 0},
      {"pa/va, no output", IOCTL_OXALINK_GET_PA_VA, {}, {}, STATUS_BUFFER_TOO_SMALL, -1},
      {"pa/va, 23", IOCTL_OXALINK_GET_PA_VA, {}, zeros(23), STATUS_INVALID_BUFFER_SIZE, -1},
      {"pa/va, 24", IOCTL_OXALINK_GET_PA_VA, {}, zeros(24), STATUS_SUCCESS, 24},
      {"dma read, none", IOCTL_OXALINK_READ_DMA_DATA, {}, {}, STATUS_BUFFER_TOO_SMALL, -1},
      {"dma read, half", IOCTL_OXALINK_READ_DMA_DATA, {}, zeros(0x200000), STATUS_SUCCESS, 0x200000},
      {"dma read, half + 1", IOCTL_OXALINK_READ_DMA_DATA, {}, zeros(0x200001), STATUS_INVALID_BUFFER_SIZE,
       -1},
      {"dma write, none", IOCTL_OXALINK_WRITE_DMA_DATA, {}, {}, STATUS_BUFFER_TOO_SMALL, -1},
      {"dma write, half", IOCTL_OXALINK_WRITE_DMA_DATA, zeros(0x200000), {}, STATUS_SUCCESS, 0x200000},
      {"dma write, half + 1", IOCTL_OXALINK_WRITE_DMA_DATA, zeros(0x200001), {},
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"atu, 27", IOCTL_OXALINK_SET_ATU, truncated(atu(0, 4), 27), {}, STATUS_INVALID_BUFFER_SIZE, -1},
      {"atu, table 0 index 4", IOCTL_OXALINK_SET_ATU, atu(0, 4), {}, STATUS_SUCCESS, 0},
      {"atu, index 8", IOCTL_OXALINK_SET_ATU, atu(0, 8), {}, STATUS_INVALID_PARAMETER, -1},
      {"atu, last entry in BAR0", IOCTL_OXALINK_SET_ATU, atu(57, 7), {}, STATUS_SUCCESS, 0},
      {"atu, past BAR0", IOCTL_OXALINK_SET_ATU, atu(58, 0), {}, STATUS_INVALID_PARAMETER, -1},
      {"atu, table huge", IOCTL_OXALINK_SET_ATU, atu(0xFFFFFFFFu, 7), {}, STATUS_INVALID_PARAMETER, -1},
      {"mmio read, no data", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 1, 1, 0), {}, STATUS_BUFFER_TOO_SMALL, -1},
      {"mmio read, no command", IOCTL_OXALINK_READ_MMIO, {}, zeros(4), STATUS_INVALID_BUFFER_SIZE, -1},
      {"mmio read, command 15", IOCTL_OXALINK_READ_MMIO, truncated(cmd(kRd, 1, 1, 0), 15), zeros(4),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"mmio read, command 17", IOCTL_OXALINK_READ_MMIO, truncated(cmd(kRd, 1, 1, 0), 17), zeros(4),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"mmio read, command byte 1", IOCTL_OXALINK_READ_MMIO, cmd(kWr, 1, 1, 0), zeros(4),
       STATUS_INVALID_PARAMETER, -1},
      {"mmio read, section 3", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 3, 1, 0), zeros(4),
       STATUS_INVALID_PARAMETER, -1},
      {"mmio read, BAR2 0xFFFFC", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 1, 1, 0xFFFFC), zeros(4),
       STATUS_SUCCESS, 0},
      {"mmio read, BAR2 0xFFFFD", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 1, 1, 0xFFFFD), zeros(4),
       STATUS_ARRAY_BOUNDS_EXCEEDED, -1},
      {"mmio read, BAR0 last word", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 0, 1, 0x3FFC), zeros(4),
       STATUS_SUCCESS, 0},
      {"mmio read, offset wraps", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 2, 1, 0xFFFFFFFFu), zeros(4),
       STATUS_ARRAY_BOUNDS_EXCEEDED, -1},
      {"mmio read, BAR0 2 bytes", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 0, 1, 0), zeros(2),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"mmio read, width 4 count 6", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 2, 4, 0), zeros(6),
       STATUS_INVALID_ADDRESS, -1},
      {"mmio read, width 4 unaligned", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 2, 4, 2), zeros(4),
       STATUS_INVALID_ADDRESS, -1},
      {"mmio read, BAR4 whole", IOCTL_OXALINK_READ_MMIO, cmd(kRd, 2, 1, 0), zeros(0x100000),
       STATUS_SUCCESS, 0},
      {"mmio write, no data", IOCTL_OXALINK_WRITE_MMIO, {}, cmd(kWr, 1, 1, 0), STATUS_INVALID_BUFFER_SIZE,
       -1},
      {"mmio write, no command", IOCTL_OXALINK_WRITE_MMIO, zeros(4), {}, STATUS_INVALID_BUFFER_SIZE, -1},
      {"mmio write, command 15", IOCTL_OXALINK_WRITE_MMIO, zeros(4), truncated(cmd(kWr, 1, 1, 0), 15),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"mmio write, command byte 2", IOCTL_OXALINK_WRITE_MMIO, zeros(4), cmd(kRd, 1, 1, 0),
       STATUS_INVALID_PARAMETER, -1},
      {"mmio write, section 3", IOCTL_OXALINK_WRITE_MMIO, zeros(4), cmd(kWr, 3, 1, 0),
       STATUS_INVALID_PARAMETER, -1},
      {"mmio write, BAR2 0xFFFFD", IOCTL_OXALINK_WRITE_MMIO, zeros(4), cmd(kWr, 1, 1, 0xFFFFD),
       STATUS_ARRAY_BOUNDS_EXCEEDED, -1},
      {"mmio write, BAR0 3 bytes", IOCTL_OXALINK_WRITE_MMIO, zeros(3), cmd(kWr, 0, 1, 0x198),
       STATUS_INVALID_BUFFER_SIZE, -1},
      {"mmio write, width 4 count 6", IOCTL_OXALINK_WRITE_MMIO, zeros(6), cmd(kWr, 2, 4, 0),
       STATUS_INVALID_ADDRESS, -1},
      {"mmio write, BAR0", IOCTL_OXALINK_WRITE_MMIO, zeros(4), cmd(kWr, 0, 1, 0x198), STATUS_SUCCESS, 0},
      {"notify", IOCTL_OXALINK_NOTIFY_DEVICE, {}, zeros(16), STATUS_SUCCESS, 16},
      {"notify, 15", IOCTL_OXALINK_NOTIFY_DEVICE, {}, zeros(15), STATUS_BUFFER_TOO_SMALL, -1},
      {"debug only AB2", IOCTL_OXALINK_PLACEHOLDER_AB2, {}, zeros(64), STATUS_SUCCESS, 30},
      {"debug only AB3", IOCTL_OXALINK_PLACEHOLDER_AB3, {}, zeros(30), STATUS_SUCCESS, 30},
      {"debug only ABA", IOCTL_OXALINK_PLACEHOLDER_ABA, {}, zeros(29), STATUS_BUFFER_TOO_SMALL, -1},
      {"not built AB0", IOCTL_OXALINK_PLACEHOLDER_AB0, {}, zeros(64), STATUS_NOT_IMPLEMENTED, -1},
      {"not built AB0, 10", IOCTL_OXALINK_PLACEHOLDER_AB0, {}, zeros(10), STATUS_BUFFER_TOO_SMALL, -1},
      {"not built AB1", IOCTL_OXALINK_PLACEHOLDER_AB1, {}, zeros(64), STATUS_NOT_IMPLEMENTED, -1},
      {"not built AB4", IOCTL_OXALINK_PLACEHOLDER_AB4, {}, zeros(64), STATUS_NOT_IMPLEMENTED, -1},
      {"not built ABB", IOCTL_OXALINK_PLACEHOLDER_ABB, {}, zeros(64), STATUS_NOT_IMPLEMENTED, -1},
      {"undefined", 0x9F612B19, {}, zeros(8), STATUS_INVALID_DEVICE_REQUEST, -1},
      {"undefined, other type", 0x12345678, {}, {}, STATUS_INVALID_DEVICE_REQUEST, -1},
  };
  // clang-format on
  auto slot = platform::kmdf::DriverHost::instance().open(paths_.at(0));
  // A null slot means the first device path did not open in the driver host; every raw call below
  // would dereference it.
  ASSERT_NE(slot, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh copy of its output buffer, because the call writes into it and the
    // same row is replayed through the driver host below.
    Bytes out = row.out;
    const auto result =
        device_->ioctl(row.code, row.in.data(), row.in.size(), out.data(), out.size());
    // The Win32 path must match the expected status both in success and in the error mapped from
    // it, so one table checks both layers.
    EXPECT_EQ(result.ok, NT_SUCCESS(row.status));
    EXPECT_EQ(result.error, dev::win32_error_from_ntstatus(row.status));
    // Counts are compared only when a row gives one. The MMIO rows expect 0 even on success, and
    // oversized header or BAR outputs expect their full length (100, 144).
    if (row.bytes >= 0) {
      EXPECT_EQ(result.bytes, static_cast<uint64_t>(row.bytes));
    }
    // Restores the buffer so the raw call gets the same bytes as the first.
    out = row.out;
    const auto raw = platform::kmdf::DriverHost::instance().device_io_control(
        *slot, row.code, row.in.data(), row.in.size(), out.data(), out.size());
    EXPECT_EQ(raw.status, row.status);
  }
}

TEST_F(ControlCodesTest, TextAnswersCarryTheirTextAndLength) {
  struct Case {
    uint32_t code;
    const char* text;
    NTSTATUS status;
  };
  const Case cases[] = {
      {IOCTL_OXALINK_NOTIFY_DEVICE, "Notified Device", platform::STATUS_SUCCESS},
      {IOCTL_OXALINK_PLACEHOLDER_AB2, "Only Available in Debug Mode.", platform::STATUS_SUCCESS},
      {IOCTL_OXALINK_PLACEHOLDER_AB3, "Only Available in Debug Mode.", platform::STATUS_SUCCESS},
      {IOCTL_OXALINK_PLACEHOLDER_ABA, "Only Available in Debug Mode.", platform::STATUS_SUCCESS},
      {IOCTL_OXALINK_PLACEHOLDER_AB0, "This capability is not yet avaiable, it's being built.",
       platform::STATUS_NOT_IMPLEMENTED},
      {IOCTL_OXALINK_PLACEHOLDER_AB1, "This capability is not yet avaiable, it's being built.",
       platform::STATUS_NOT_IMPLEMENTED},
      {IOCTL_OXALINK_PLACEHOLDER_AB4, "This capability is not yet avaiable, it's being built.",
       platform::STATUS_NOT_IMPLEMENTED},
      {IOCTL_OXALINK_PLACEHOLDER_ABB, "This capability is not yet avaiable, it's being built.",
       platform::STATUS_NOT_IMPLEMENTED},
  };
  auto slot = platform::kmdf::DriverHost::instance().open(paths_.at(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Prefilling with 'x' and checking the last byte shows the driver clears all 80 bytes.
    // information counts the terminating zero: "Notified Device" gives 16, matching the 16-byte
    // notify row.
    std::vector<char> out(80, 'x');
    const auto r = platform::kmdf::DriverHost::instance().device_io_control(
        *slot, c.code, nullptr, 0, out.data(), out.size());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, std::strlen(c.text) + 1);
    EXPECT_STREQ(out.data(), c.text);
    EXPECT_EQ(out[79], 0);  // the whole output is zeroed first
  }
  // Ten bytes is shorter than the placeholder text, so the driver must refuse before writing
  // anything and report 0 bytes.
  std::vector<char> small(10, 'x');
  const auto r = platform::kmdf::DriverHost::instance().device_io_control(
      *slot, IOCTL_OXALINK_PLACEHOLDER_AB0, nullptr, 0, small.data(), small.size());
  EXPECT_EQ(r.status, platform::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(small, std::vector<char>(10, 'x'));
}

TEST_F(ControlCodesTest, FailuresPrintTheirLines) {
  // Drains lines printed during setup, so the count below sees only this call's output.
  prints_.take();
  uint8_t out[8];
  device_->ioctl(0x9F612B19, nullptr, 0, out, sizeof out);
  const auto lines = prints_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[ERR][OxaLink-1.0.6.5:OxaLinkEvtIoDeviceControl:"));
  EXPECT_TRUE(lines[0].ends_with("]Invalid IOCTL Type 0x0AC6"));

  const Bytes read4 = cfg_read(0, 4);
  device_->ioctl(IOCTL_OXALINK_READ_PCI_CONFIGURATION, read4.data(), read4.size(), out, 3);
  // Each failure prints its reason followed by the NTSTATUS in hex, here 0xC0000206 for the 3-of-4
  // output mismatch.
  EXPECT_TRUE(prints_.saw("]OutputBufferLength: 3 doesn't match requested size: 4 0xC0000206"));
  const Bytes past = cfg_read(4094, 4);
  device_->ioctl(IOCTL_OXALINK_READ_PCI_CONFIGURATION, past.data(), past.size(), out, 4);
  // Offset 4094 leaves only 2 bytes below 4096, so the bus read returns 2 of 4 and the request
  // fails.
  EXPECT_TRUE(prints_.saw("]GetBusData failed, Requested: 4, Read: 2 0xC0000001"));
  Bytes big(0x200001);
  device_->ioctl(IOCTL_OXALINK_READ_DMA_DATA, nullptr, 0, big.data(), big.size());
  EXPECT_TRUE(prints_.saw("]Read DMA out of boundary."));
  // The same 0x200001-byte buffer, now as input, exceeds the write half by one byte.
  device_->ioctl(IOCTL_OXALINK_WRITE_DMA_DATA, big.data(), big.size(), nullptr, 0);
  EXPECT_TRUE(prints_.saw("]Write DMA out of boundary...."));
  const Bytes short_cmd = truncated(cmd(kOxaIoCmdRead, 1, 1, 0), 15);
  device_->ioctl(IOCTL_OXALINK_READ_MMIO, short_cmd.data(), short_cmd.size(), out, 4);
  EXPECT_TRUE(prints_.saw("]ioCmdBuf is NULL or too short."));
  const Bytes wrong = cmd(kOxaIoCmdWrite, 1, 1, 0);
  device_->ioctl(IOCTL_OXALINK_READ_MMIO, wrong.data(), wrong.size(), out, 4);
  EXPECT_TRUE(prints_.saw("]Invalid OXA2_IO_CMD 1"));
  const Bytes bounds = cmd(kOxaIoCmdRead, 1, 1, 0xFFFFD);
  device_->ioctl(IOCTL_OXALINK_READ_MMIO, bounds.data(), bounds.size(), out, 4);
  EXPECT_TRUE(prints_.saw("]Config/Reg/Mem read offset out of boundary."));
  EXPECT_TRUE(prints_.saw("]OxaLinkRegRead failed 0xC000008C"));
  Bytes odd = cmd(kOxaIoCmdWrite, 2, 4, 0);
  // Six data bytes with width 4 is not a whole number of 32-bit words.
  device_->ioctl(IOCTL_OXALINK_WRITE_MMIO, out, 6, odd.data(), odd.size());
  EXPECT_TRUE(prints_.saw("]Buffer size: 6 is not a DWORD multiple."));
  const Bytes atu27 = truncated(atu(0, 4), 27);
  device_->ioctl(IOCTL_OXALINK_SET_ATU, atu27.data(), atu27.size(), nullptr, 0);
  EXPECT_TRUE(prints_.saw("]InputBufferLength mismatch..."));
  // With no output buffer, retrieval fails as too small (0xC0000023) before any other check.
  device_->ioctl(IOCTL_OXALINK_GET_PA_VA, nullptr, 0, nullptr, 0);
  EXPECT_TRUE(prints_.saw("]WdfRequestRetrieveOutputBuffer failed 0xC0000023"));
}

TEST_F(ControlCodesTest, ConfigurationWriteTakesTheBytesBehindTheRecord) {
  // The record's address field points nowhere; the driver must use the bytes at offset 16, and
  // log only the bytes that are there.
  Bytes record = cfg_write(0x80, 2, {0x00, 0x00, 0xEE, 0xEE});
  // Bytes 8..15 are the record's address field; putting a value that is no usable pointer there
  // and still succeeding shows the driver ignores it.
  const uint64_t bogus = 0x10;
  std::memcpy(record.data() + 8, &bogus, 8);
  auto r = device_->ioctl(IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, record.data(), record.size(),
                          nullptr, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 2u);
  // Only the two payload bytes count; the 0xEE bytes past size are neither logged nor written.
  EXPECT_TRUE(prints_.saw("]config_rw->offset: 128, size: 2, data: 0"));
  Bytes one = cfg_write(0x44, 1, {0x03, 0xFF, 0xFF, 0xFF});
  r = device_->ioctl(IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, one.data(), one.size(), nullptr, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(prints_.saw("]config_rw->offset: 68, size: 1, data: 3"));
  uint8_t pm = 0;
  // Reading offset 0x44 back confirms the one-byte write took the payload's first byte, 3.
  const Bytes read1 = cfg_read(0x44, 1);
  ASSERT_TRUE(
      device_->ioctl(IOCTL_OXALINK_READ_PCI_CONFIGURATION, read1.data(), read1.size(), &pm, 1).ok);
  EXPECT_EQ(pm, 3);
}

TEST_F(ControlCodesTest, ConfigurationSpaceReadsShowThePreparedFunction) {
  std::array<uint8_t, 64> header{};
  auto r = device_->ioctl(IOCTL_OXALINK_GET_PCI_CONFIGURATION, nullptr, 0, header.data(), 64);
  ASSERT_TRUE(r.ok);
  auto word = [&](size_t at) { return header[at] | (header[at + 1] << 8); };
  // Bit 0x10 of the status word is the capabilities-list flag that OxaLinkFindCapability requires.
  EXPECT_EQ(word(6) & 0x10, 0x10);
  EXPECT_EQ(word(4) & 0x6, 0x6);  // memory space and bus master on since D0 entry
  uint32_t bar0 = 0;
  std::memcpy(&bar0, header.data() + 0x10, 4);
  // Header offset 0x10 holds BAR0 and 0x34 the capability pointer, here 0x40.
  EXPECT_EQ(bar0, 0xD0000004u);
  EXPECT_EQ(header[0x34], 0x40);
  // ASPM was switched off while preparing the hardware.
  uint16_t link_control = 0xFFFF;
  const Bytes lc = cfg_read(0x80, 2);
  ASSERT_TRUE(
      device_->ioctl(IOCTL_OXALINK_READ_PCI_CONFIGURATION, lc.data(), lc.size(), &link_control, 2)
          .ok);
  // The low two bits of Link Control are ASPM control; OxaLinkSetAspm(context, 0) during hardware
  // preparation clears them.
  EXPECT_EQ(link_control & 0x3, 0);
  // Extended space: the AER capability header at 0x200.
  uint32_t aer = 0;
  // Offset 0x200 lies beyond the 256-byte common space, so this shows the read code reaches
  // extended configuration space.
  const Bytes aer_read = cfg_read(0x200, 4);
  ASSERT_TRUE(
      device_
          ->ioctl(IOCTL_OXALINK_READ_PCI_CONFIGURATION, aer_read.data(), aer_read.size(), &aer, 4)
          .ok);
  EXPECT_EQ(aer & 0xFFFF, 0x0001u);
}

TEST_F(ControlCodesTest, ShortHeaderReadFails) {
  // Arms config.short_read for a single use with code 0, so only the next header read comes back
  // one byte short.
  platform::oxa2sim::FaultArming arming = platform::oxa2sim::FaultArming::times(1);
  arming.code = 0;
  platform::oxa2sim::Registry::instance().chip(0)->faults().arm("config.short_read", arming);
  std::array<uint8_t, 64> header{};
  auto r = device_->ioctl(IOCTL_OXALINK_GET_PCI_CONFIGURATION, nullptr, 0, header.data(), 64);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, dev::ERROR_GEN_FAILURE);
  // A 63-of-64 read is treated as failure and maps to ERROR_GEN_FAILURE.
  EXPECT_TRUE(prints_.saw("bytesRead: 63, outLength: 64 0xC0000001"));
  // The armed use is spent, so the same request now succeeds and logs a full 64-byte read.
  r = device_->ioctl(IOCTL_OXALINK_GET_PCI_CONFIGURATION, nullptr, 0, header.data(), 64);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(
      prints_.saw("]PCI_COMMON_CONFIGsz:256, PCI_COMMON_HDR_LENGTH: 64, OFFSET: 0, "
                  "bytesRead: 64, outLength: 64 0x00000000"));
}

TEST_F(ControlCodesTest, AtuEntryWords) {
  struct Case {
    OXALINK_ATU_ENTRY entry;
    uint32_t base;
    uint32_t words[4];
  };
  // In these cases the entry lands at BAR0 0x600 + 0x100*table + 0x20*index (table 1, index 7
  // gives 0x7E0). Word 0 is the source's low 32 bits with the low 12 replaced by size_code*2+1 (19
  // gives 0x27). Words 1..3 are source high, destination low and destination high. By that
  // placement table 57 index 7 ends at 0x3FF0 inside BAR0, while table 58 index 0 would start at
  // 0x4000.
  const Case cases[] = {
      {{0, 0x10000000, 19, 0, 2}, 0x640, {0x27, 0, 0x10000000, 0}},
      {{0, 0x12000000, 19, 0, 4}, 0x680, {0x27, 0, 0x12000000, 0}},
      {{0x40000000, 0x100000000ull, 21, 2, 0}, 0x800, {0x4000002B, 0, 0, 1}},
      {{0x123456FFFull, 0xAABBCCDD11223344ull, 11, 1, 7},
       0x7E0,
       {0x23456017, 1, 0x11223344, 0xAABBCCDD}},
  };
  auto chip = platform::oxa2sim::Registry::instance().chip(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ASSERT_TRUE(device_->set_atu(c.entry.source, c.entry.destination, c.entry.size_code,
                                 c.entry.table, c.entry.index));
    for (uint32_t i = 0; i < 4; ++i) {
      // Reads straight from the simulated BAR0, bypassing the driver.
      EXPECT_EQ(chip->pci().mmio_read32(0, c.base + 4 * i), c.words[i]) << i;
    }
  }
  // A refused entry touches nothing.
  const auto writes = chip->stats().bar_writes;
  // Index 8 is outside 0..7 and is refused before any BAR write, so the write count stays the
  // same.
  EXPECT_FALSE(device_->set_atu(0, 0, 19, 0, 8));
  EXPECT_EQ(chip->stats().bar_writes, writes);
}

TEST_F(ControlCodesTest, BarDetailsAndCommonBufferDetails) {
  std::array<uint8_t, 144> out{};
  out.fill(0xCC);
  ASSERT_TRUE(
      device_->ioctl(IOCTL_OXALINK_GET_PCI_BAR_DETAILS, nullptr, 0, out.data(), out.size()).ok);
  OXALINK_BAR_DETAILS details;
  std::memcpy(&details, out.data(), sizeof details);
  // The driver reports the three BARs in resource order, with the bus addresses and lengths the
  // simulator assigned.
  const auto resources = platform::oxa2sim::Registry::instance().chip(0)->pci().resources();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(details.bars[i].bus_address, resources[i].bus_address);
    EXPECT_EQ(details.bars[i].length, resources[i].length);
    EXPECT_EQ(details.bars[i].reserved, 0u);
  }
  // 144 bytes exceeds the 48 used by three entries; the rest must be cleared, not left at 0xCC.
  EXPECT_EQ(out[143], 0);  // zeroed beyond the entries
  OXALINK_PA_VA pa{};
  ASSERT_TRUE(device_->ioctl(IOCTL_OXALINK_GET_PA_VA, nullptr, 0, &pa, sizeof pa).ok);
  EXPECT_EQ(pa.length, kOxaLinkCommonBufferLength);
  // Chip 0's common buffer is at device address 0x100000000; EachChipAnswersOnlyForItself shows
  // later chips step by 0x10000000.
  EXPECT_EQ(pa.logical_address, 0x100000000ull);
  EXPECT_NE(pa.virtual_address, 0u);
}

TEST_F(ControlCodesTest, WindowMovesReachChipMemory) {
  auto chip = platform::oxa2sim::Registry::instance().chip(0);
  // BAR2 onto the register blocks, as the service's bring-up programs it.
  ASSERT_TRUE(device_->set_atu(0, 0x10000000, 19, 0, 2));
  EXPECT_EQ(device_->read32(kOxaSectionBar0, 0x640), 0x27u);
  ASSERT_TRUE(device_->write32(kOxaSectionBar2, 0x5114, 0x600DCAFE));
  // BAR2 offset 0x5114 plus the window base 0x10000000 gives chip address 0x10005114.
  EXPECT_EQ(chip->read32(0x10005114), 0x600DCAFEu);

  // BAR4 onto L2, then onto DDR: the same offset reaches the memory the window is on.
  ASSERT_TRUE(device_->set_atu(0, 0x12000000, 19, 0, 4));
  Bytes data(40);
  std::iota(data.begin(), data.end(), uint8_t{1});
  Bytes wcmd = cmd(kOxaIoCmdWrite, kOxaSectionBar4, 1, 0x100);
  ASSERT_TRUE(
      device_->ioctl(IOCTL_OXALINK_WRITE_MMIO, data.data(), data.size(), wcmd.data(), wcmd.size())
          .ok);
  Bytes l2(40);
  // chip->read bypasses the driver, so a match shows the MMIO write at BAR4 0x100 reached
  // 0x12000100.
  chip->read(0x12000100, l2.data(), l2.size());
  EXPECT_EQ(l2, data);
  chip->write32(0x80000100, 0xD0D0D0D0);
  // Moving the window changes where the same BAR4 offset lands: 0x100 now reaches 0x80000100.
  ASSERT_TRUE(device_->set_atu(0, 0x80000000, 19, 0, 4));
  EXPECT_EQ(device_->read32(kOxaSectionBar4, 0x100), 0xD0D0D0D0u);

  // 32-bit words in spi_mem, which takes whole words only.
  ASSERT_TRUE(device_->set_atu(0, 0x14000000, 19, 0, 4));
  // Width 4 makes the driver move 32-bit words; the third word goes to 0x20 + 8 = 0x28, and the
  // unaligned counter must stay at 0.
  Bytes w4 = cmd(kOxaIoCmdWrite, kOxaSectionBar4, 4, 0x20);
  const uint32_t words[3] = {1, 2, 3};
  ASSERT_TRUE(
      device_->ioctl(IOCTL_OXALINK_WRITE_MMIO, words, sizeof words, w4.data(), w4.size()).ok);
  EXPECT_EQ(chip->read32(0x14000028), 3u);
  EXPECT_EQ(chip->stats().spi_unaligned, 0u);
}

TEST_F(ControlCodesTest, ByteCopyFollowsTheCallersBufferAlignment) {
  auto chip = platform::oxa2sim::Registry::instance().chip(0);
  Bytes pattern(64);
  std::iota(pattern.begin(), pattern.end(), uint8_t{0x40});
  chip->write(0x12000000, pattern.data(), pattern.size());
  ASSERT_TRUE(device_->set_atu(0, 0x12000000, 19, 0, 4));
  struct Case {
    size_t misalign;
    size_t count;
  };
  // Each case places the destination misalign bytes past an 8-byte boundary and copies count bytes
  // from BAR4 offset 3, so the copy's ends are unaligned in different ways.
  for (const Case& c : {Case{5, 3}, Case{5, 19}, Case{0, 16}, Case{7, 1}, Case{1, 33}}) {
    // Encodes the case for the trace, e.g. misalign 5 with count 19 shows as 519.
    SCOPED_TRACE(c.misalign * 100 + c.count);
    alignas(8) uint8_t buffer[96];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint8_t* dest = buffer + 8 + c.misalign;
    const Bytes rcmd = cmd(kOxaIoCmdRead, kOxaSectionBar4, 1, 3);
    ASSERT_TRUE(
        device_->ioctl(IOCTL_OXALINK_READ_MMIO, rcmd.data(), rcmd.size(), dest, c.count).ok);
    // The bytes must equal the pattern from offset 3 (0x43 onward), and the 0xEE guard bytes on
    // both sides must stay, so no wide access strays past the caller's range.
    EXPECT_TRUE(std::equal(dest, dest + c.count, pattern.begin() + 3));
    EXPECT_TRUE(std::all_of(buffer, dest, [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(
        std::all_of(dest + c.count, buffer + sizeof buffer, [](uint8_t b) { return b == 0xEE; }));
  }
}

// The service's DMA road: data into the write half, the chip's engine moves it into DDR and back
// into the read half, the data comes out again.
TEST_F(ControlCodesTest, DmaRoundTripThroughTheCommonBuffer) {
  OXALINK_PA_VA pa{};
  ASSERT_TRUE(device_->ioctl(IOCTL_OXALINK_GET_PA_VA, nullptr, 0, &pa, sizeof pa).ok);
  const uint64_t b = pa.logical_address;
  // Exactly one half of the common buffer, the largest transfer the DMA rows accept.
  Bytes data(kOxaLinkDmaHalf);
  for (size_t i = 0; i < data.size(); ++i) {
    // The i >> 12 term shifts the pattern for each 4096-byte block, so a block copied to the wrong
    // place would not compare equal.
    data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  }
  ASSERT_TRUE(
      device_->ioctl(IOCTL_OXALINK_WRITE_DMA_DATA, data.data(), data.size(), nullptr, 0).ok);

  // Channel c's registers start at BAR0 0x400 + 0x40*c (channel 1 at 0x440). Seven words hold the
  // two control words, source and destination split into low and high halves, and the length. The
  // write at +0x1C starts the transfer and the status at +0x20 is checked.
  auto run_channel = [&](uint32_t c, uint32_t ctrl0, uint32_t ctrl1, uint64_t src, uint64_t dst) {
    const uint32_t k = 0x400 + 0x40 * c;
    const uint32_t regs[7] = {ctrl0,
                              ctrl1,
                              static_cast<uint32_t>(src),
                              static_cast<uint32_t>(src >> 32),
                              static_cast<uint32_t>(dst),
                              static_cast<uint32_t>(dst >> 32),
                              static_cast<uint32_t>(kOxaLinkDmaHalf)};
    for (uint32_t i = 0; i < 7; ++i) {
      ASSERT_TRUE(device_->write32(kOxaSectionBar0, k + 4 * i, regs[i]));
    }
    ASSERT_TRUE(device_->write32(kOxaSectionBar0, k + 0x1C, 0x21));
    EXPECT_EQ(device_->read32(kOxaSectionBar0, k + 0x20) & 0x9, 0x1u);
  };
  // Channel 1 copies the write half into chip DDR at 0x80000000, then channel 0 copies it back to
  // the buffer's start, which READ_DMA_DATA returns.
  run_channel(1, 0, 4, b + kOxaLinkDmaWriteOffset, 0x80000000);
  run_channel(0, 4, 0, 0x80000000, b);

  Bytes back(kOxaLinkDmaHalf);
  const auto r = device_->ioctl(IOCTL_OXALINK_READ_DMA_DATA, nullptr, 0, back.data(), back.size());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, kOxaLinkDmaHalf);
  EXPECT_EQ(back, data);
  EXPECT_EQ(platform::oxa2sim::Registry::instance().chip(0)->stats().dma_errors, 0u);
}

TEST_F(ControlCodesTest, EachChipAnswersOnlyForItself) {
  // Restarts the fixture with three chips, giving three device paths.
  restart(3);
  ASSERT_EQ(paths_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    Device d(paths_[i]);
    // Each chip gets a different value at the same BAR0 offset, so a request routed to the wrong
    // chip would show below.
    ASSERT_TRUE(d.write32(kOxaSectionBar0, 0x198, 0x1000u + static_cast<uint32_t>(i)));
  }
  for (int i = 0; i < 3; ++i) {
    auto chip = platform::oxa2sim::Registry::instance().chip(i);
    EXPECT_EQ(chip->pci().mmio_read32(0, 0x198), 0x1000u + static_cast<uint32_t>(i));
    OXALINK_PA_VA pa{};
    Device d(paths_[i]);
    ASSERT_TRUE(d.ioctl(IOCTL_OXALINK_GET_PA_VA, nullptr, 0, &pa, sizeof pa).ok);
    // Each chip's buffer is at 0x100000000 plus 0x10000000 per index, e.g. 0x120000000 for chip 2.
    EXPECT_EQ(pa.logical_address, 0x100000000ull + 0x10000000ull * static_cast<uint64_t>(i));
  }
}

}  // namespace
}  // namespace vlt::zeu::oxalink
