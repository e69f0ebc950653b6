/*
 * Models the simulated function's configuration space as three 4096-byte arrays: the values, a
 * per-byte mask of bits that take writes, and a per-byte mask of write-1-to-clear bits. reset()
 * builds the power-on image with set() for values and writable() for masks, including the
 * constructor's BAR addresses and both capability chains. write() then merges each incoming byte
 * through the masks, so bytes with neither mask keep their value. raise_aer() and set_byte()
 * change values directly, past the masks.
 */
#include "platform/oxa2sim/pci_config.h"

#include <algorithm>
#include <cstring>

namespace vlt::zeu::platform::oxa2sim {
namespace {

constexpr uint32_t kCommand = 0x04;
constexpr uint32_t kCapPointer = 0x34;

}  // namespace

PciConfig::PciConfig(const std::array<uint64_t, 3>& bars) : bars_(bars) { reset(); }

// Stores value little-endian over width bytes. It has no bounds check, so callers pass offsets
// inside the array.
void PciConfig::set(uint32_t offset, uint32_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) {
    bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Marks which bits of each byte take writes, in the same little-endian layout as set().
void PciConfig::writable(uint32_t offset, uint32_t width, uint32_t mask) {
  for (uint32_t i = 0; i < width; ++i) {
    rw_[offset + i] = static_cast<uint8_t>(mask >> (8 * i));
  }
}

// All three arrays are zeroed first, so anything not set below reads 0 and refuses writes.
void PciConfig::reset() {
  bytes_.fill(0);
  rw_.fill(0);
  w1c_.fill(0);
  // Identification placeholders; the system never reads them.
  set(0x00, 0x0A2D, 2);
  set(0x02, 0x0002, 2);
  set(kCommand, 0, 2);
  writable(kCommand, 2, 0x0006);  // memory space, bus master
  set(0x06, 0x0010, 2);           // status: capabilities list
  set(0x08, 0x12000001, 4);       // processing accelerator, revision 1
  set(0x0E, 0x00, 1);             // header type 0
  // BARs 0, 2 and 4 take two dwords each, at 0x10, 0x18 and 0x20. The low dword has its low 4
  // address bits cleared and type 0x4 (64-bit memory); the high dword holds the upper 32 bits. No
  // mask is set, so writes to them are ignored.
  for (int i = 0; i < 3; ++i) {
    const uint32_t reg = 0x10 + 8 * static_cast<uint32_t>(i);
    set(reg, static_cast<uint32_t>(bars_[i] & 0xFFFFFFF0u) | 0x4u, 4);  // 64-bit memory BAR
    set(reg + 4, static_cast<uint32_t>(bars_[i] >> 32), 4);
  }
  set(kCapPointer, kPmCap, 1);
  // Power management.
  set(kPmCap, 0x01 | (kMsiCap << 8), 2);
  set(kPmCap + 2, 0x0003, 2);
  // Only PM control takes writes, limited to bits 0, 1 and 8.
  writable(kPmCap + 4, 2, 0x0103);
  // MSI.
  set(kMsiCap, 0x05 | (kPcieCap << 8), 2);
  set(kMsiCap + 2, 0x0080, 2);
  // PCI Express: endpoint, ASPM L0s and L1 supported and enabled at power-on.
  set(kPcieCap, 0x10, 2);
  set(kPcieCap + 0x02, 0x0002, 2);
  set(kPcieCap + 0x08, 0x0010, 2);  // device control
  writable(kPcieCap + 0x08, 2, 0xFFFF);
  set(kPcieCap + 0x0C, 0x00000C43, 4);  // link capabilities
  set(kPcieCap + 0x10, 0x0003, 2);      // link control
  writable(kPcieCap + 0x10, 2, 0xFFFF);
  set(kPcieCap + 0x12, 0x0043, 2);       // link status
  writable(kPcieCap + 0x28, 2, 0xFFFF);  // device control 2
  writable(kPcieCap + 0x30, 2, 0xFFFF);  // link control 2
  // Extended capabilities: vendor-specific, then AER.
  set(0x100, (kAer << 20) | (1u << 16) | 0x000B, 4);
  set(kAer, (2u << 16) | 0x0001, 4);
  // Every bit of the uncorrectable and correctable status dwords is write-1-to-clear and takes no
  // other writes.
  std::fill_n(w1c_.begin() + kAerUncorStatus, 4, 0xFF);
  writable(kAerUncorMask, 4, 0xFFFFFFFF);
  set(kAerUncorSeverity, 0x00462030, 4);
  writable(kAerUncorSeverity, 4, 0xFFFFFFFF);
  std::fill_n(w1c_.begin() + kAerCorStatus, 4, 0xFF);
  set(kAerCorStatus + 4, 0x00002000, 4);
  writable(kAerCorStatus + 4, 4, 0xFFFFFFFF);
}

// Reads past the end are cut: offset 4094 with n 4 copies 2 bytes and returns 2.
uint32_t PciConfig::read(uint32_t offset, void* dst, uint32_t n) const {
  if (offset >= kSize) {
    return 0;
  }
  const uint32_t count = std::min(n, kSize - offset);
  std::memcpy(dst, bytes_.data() + offset, count);
  return count;
}

uint32_t PciConfig::write(uint32_t offset, const void* src, uint32_t n) {
  if (offset >= kSize) {
    return 0;
  }
  const uint32_t count = std::min(n, kSize - offset);
  const auto* in = static_cast<const uint8_t*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = offset + i;
    // Per bit: keep it when neither mask applies, take the new bit where rw, and for w1c keep the
    // old bit unless a 1 is written. Example: a w1c byte holding 0x05 written with 0x04 becomes
    // 0x01.
    const uint8_t keep = static_cast<uint8_t>(~(rw_[at] | w1c_[at]));
    bytes_[at] = static_cast<uint8_t>((bytes_[at] & keep) | (in[i] & rw_[at]) |
                                      (bytes_[at] & w1c_[at] & ~in[i]));
  }
  // When the last uncorrectable status bit clears, the 16-byte header log is zeroed with it.
  if (read32(kAerUncorStatus) == 0) {
    std::fill_n(bytes_.begin() + kAerHeaderLog, 16, 0);
  }
  return count;
}

// Walks from the pointer at 0x34; each entry keeps its next pointer one byte past its ID.
// Unlinking copies the removed entry's next pointer into the link that pointed to it. The 48-step
// guard ends a looping list.
bool PciConfig::remove_capability(uint8_t id) {
  uint32_t link = kCapPointer;
  for (int guard = 0; guard < 48; ++guard) {
    const uint8_t at = bytes_[link];
    if (at == 0) {
      return false;
    }
    if (bytes_[at] == id) {
      bytes_[link] = bytes_[at + 1];
      return true;
    }
    link = at + 1u;
  }
  return false;
}

// Status bits accumulate by OR, while the header log is replaced as a whole.
void PciConfig::raise_aer(uint32_t uncor, uint32_t cor, const std::array<uint32_t, 4>& header_log) {
  set(kAerUncorStatus, read32(kAerUncorStatus) | uncor, 4);
  set(kAerCorStatus, read32(kAerCorStatus) | cor, 4);
  for (uint32_t i = 0; i < 4; ++i) {
    set(kAerHeaderLog + 4 * i, header_log[i], 4);
  }
}

// Little-endian; bytes past the end contribute 0.
uint32_t PciConfig::read32(uint32_t offset) const {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4 && offset + i < kSize; ++i) {
    v |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
  }
  return v;
}

}  // namespace vlt::zeu::platform::oxa2sim
