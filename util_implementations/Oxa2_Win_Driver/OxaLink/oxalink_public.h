// What user mode shares with the OxaLink driver: the device-interface class, the device-control
// codes and their records. Every record is little-endian. No state; any thread.
#pragma once

#include <cstdint>

#include "platform/kmdf/win_types.h"

namespace vlt::zeu::oxalink {

using platform::CTL_CODE;
using platform::FILE_ANY_ACCESS;
using platform::METHOD_IN_DIRECT;
using platform::METHOD_OUT_DIRECT;

// Version of the driver package, also the one the driver prints.
inline constexpr char kOxaLinkVersion[] = "1.0.6.5";

// {528C87DA-32D2-4261-B00C-19D34410FBD8}
inline constexpr platform::GUID GUID_DEVINTERFACE_OXALINK = {
    0x528C87DA, 0x32D2, 0x4261, {0xB0, 0x0C, 0x19, 0xD3, 0x44, 0x10, 0xFB, 0xD8}};

inline constexpr uint32_t kOxaLinkDeviceType = 0x9F61;

constexpr uint32_t oxalink_code(uint32_t function, uint32_t method) {
  return CTL_CODE(kOxaLinkDeviceType, function, method, FILE_ANY_ACCESS);
}

inline constexpr uint32_t IOCTL_OXALINK_GET_PCI_CONFIGURATION =
    oxalink_code(0xABC, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_GET_PCI_BAR_DETAILS = oxalink_code(0xABD, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_READ_PCI_CONFIGURATION =
    oxalink_code(0xABE, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_WRITE_PCI_CONFIGURATION =
    oxalink_code(0xABF, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_GET_PA_VA = oxalink_code(0xAC0, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_READ_DMA_DATA = oxalink_code(0xAC1, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_WRITE_DMA_DATA = oxalink_code(0xAC2, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_SET_ATU = oxalink_code(0xAC3, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_READ_MMIO = oxalink_code(0xAC4, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_WRITE_MMIO = oxalink_code(0xAC5, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_NOTIFY_DEVICE = oxalink_code(0xAB9, METHOD_IN_DIRECT);
// Codes that only answer a text.
inline constexpr uint32_t IOCTL_OXALINK_PLACEHOLDER_AB0 = oxalink_code(0xAB0, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_PLACEHOLDER_AB1 = oxalink_code(0xAB1, METHOD_OUT_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_PLACEHOLDER_AB2 = oxalink_code(0xAB2, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_PLACEHOLDER_AB3 = oxalink_code(0xAB3, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_PLACEHOLDER_AB4 = oxalink_code(0xAB4, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_PLACEHOLDER_ABA = oxalink_code(0xABA, METHOD_IN_DIRECT);
inline constexpr uint32_t IOCTL_OXALINK_PLACEHOLDER_ABB = oxalink_code(0xABB, METHOD_IN_DIRECT);

inline constexpr char kOxaLinkNotifiedText[] = "Notified Device";
inline constexpr char kOxaLinkDebugOnlyText[] = "Only Available in Debug Mode.";
inline constexpr char kOxaLinkNotBuiltText[] =
    "This capability is not yet avaiable, it's being built.";

// Sections of the MMIO codes.
inline constexpr uint8_t kOxaSectionBar0 = 0;
inline constexpr uint8_t kOxaSectionBar2 = 1;
inline constexpr uint8_t kOxaSectionBar4 = 2;
inline constexpr uint8_t kOxaIoCmdWrite = 1;
inline constexpr uint8_t kOxaIoCmdRead = 2;

// The DMA common buffer: the chip fills the read half from offset 0, the write half from
// kOxaLinkDmaWriteOffset is read by the chip.
inline constexpr uint64_t kOxaLinkCommonBufferLength = 0x400000;
inline constexpr uint64_t kOxaLinkDmaWriteOffset = 0x200000;
inline constexpr uint64_t kOxaLinkDmaHalf = 0x200000;

// Command of IOCTL_OXALINK_READ_MMIO (input) and IOCTL_OXALINK_WRITE_MMIO (output buffer).
struct OXA2_IO_CMD {
  uint8_t command;  // kOxaIoCmdRead or kOxaIoCmdWrite
  uint8_t section;  // 0 BAR0, 1 BAR2, 2 BAR4
  uint8_t reserved0;
  uint8_t access_width;  // 4: 32-bit words in section 2; other values: bytes and 64-bit words
  uint32_t offset;       // byte offset inside the section
  uint8_t reserved1[8];
};
static_assert(sizeof(OXA2_IO_CMD) == 16);

// Input of IOCTL_OXALINK_WRITE_PCI_CONFIGURATION; the `size` data bytes follow at offset 16.
// `data` holds the caller's address of those bytes; the driver takes the bytes that follow.
struct config_rw {
  uint32_t offset;
  uint32_t size;
  uint64_t data;
};
static_assert(sizeof(config_rw) == 16);

// Input of IOCTL_OXALINK_READ_PCI_CONFIGURATION (8 bytes or more; callers send 16).
struct OXALINK_CONFIG_READ {
  uint32_t offset;
  uint32_t size;
  uint64_t reserved;
};
static_assert(sizeof(OXALINK_CONFIG_READ) == 16);

// Input of IOCTL_OXALINK_SET_ATU (28 bytes): one translation entry, written at BAR0
// 0x600 + (table * 8 + index) * 0x20.
#pragma pack(push, 4)
struct OXALINK_ATU_ENTRY {
  uint64_t source;
  uint64_t destination;
  uint32_t size_code;  // a window of 2^(size_code + 1) bytes
  uint32_t table;
  uint32_t index;  // below 8
};
#pragma pack(pop)
static_assert(sizeof(OXALINK_ATU_ENTRY) == 28);

// Output of IOCTL_OXALINK_GET_PCI_BAR_DETAILS: BAR0, BAR2, BAR4 in this order.
struct OXALINK_BAR_ENTRY {
  uint64_t bus_address;
  uint32_t length;
  uint32_t reserved;
};
struct OXALINK_BAR_DETAILS {
  OXALINK_BAR_ENTRY bars[3];
};
static_assert(sizeof(OXALINK_BAR_DETAILS) == 48);

// Output of IOCTL_OXALINK_GET_PA_VA.
struct OXALINK_PA_VA {
  uint64_t logical_address;
  uint64_t virtual_address;
  uint64_t length;
};
static_assert(sizeof(OXALINK_PA_VA) == 24);

}  // namespace vlt::zeu::oxalink
