// Formats of the simulated chip's firmware images and data files, shared by the firmware model
// and the data generator (tools/oxa2sim-gen).
//
// MCP image ("hex": hexadecimal 32-bit words, loaded at 0x83800000): header words
//   0 magic 0x4D435030, 1 version (major 31:16, minor 15:8, patch 7:0), 2/3 git commit low/high,
//   4 total words (header included), 5 sum of words 6..end mod 2^32; then the payload.
// NNP and RWCP images (raw bytes, at most 32 KB): u32 magic ("NNPI", "NNPD", "RWCI", "RWCD" as
//   little-endian bytes), u32 payload length in bytes, u32 byte sum of the payload mod 2^32,
//   u32 0; then the payload.
// DDR register file: u32 count, then count x {u32 offset from 0x10010000, u32 value}.
#pragma once

#include <cstdint>

namespace vlt::zeu::platform::oxa2sim {

inline constexpr uint32_t kMcpImageMagic = 0x4D435030;
inline constexpr uint32_t kMcpImageVersion = 0x00002210;  // 0.34.16
inline constexpr uint64_t kFirmwareCommit = 0x2210A2D5C0DE0516ull;
inline constexpr uint64_t kMcpLoadAddress = 0x83800000;
inline constexpr uint32_t kMcpHeaderWords = 6;
inline constexpr uint32_t kMcpMaxWords = 0x100000;  // 4 MB: what the MCP reads at most

inline constexpr uint32_t image_magic(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
inline constexpr uint32_t kNnpIramMagic = image_magic('N', 'N', 'P', 'I');
inline constexpr uint32_t kNnpDramMagic = image_magic('N', 'N', 'P', 'D');
inline constexpr uint32_t kRwcpIramMagic = image_magic('R', 'W', 'C', 'I');
inline constexpr uint32_t kRwcpDramMagic = image_magic('R', 'W', 'C', 'D');
inline constexpr uint32_t kProcImageHeaderBytes = 16;
inline constexpr uint32_t kProcImageMaxBytes = 32 * 1024;

// Where the images land on the chip.
inline constexpr uint64_t kNnpStaging = 0x12200000;
inline constexpr uint64_t kNnpIram = 0x40000;
inline constexpr uint64_t kNnpDram = 0x60000;
inline constexpr uint64_t kRwcpIram = 0x10050000;
inline constexpr uint64_t kRwcpDram = 0x10058000;

// The DDR profile id that the register file writes into CTL 797 and the controller start checks.
inline constexpr uint32_t kDdrProfileOffset = 0xC74;
inline constexpr uint32_t kDdrProfileId = 0x0A2D5111;

// Host-interface answer words.
inline constexpr uint32_t kHifPositive = 0xFAB0FAB0;
inline constexpr uint32_t kHifAlreadyHeld = 0xFAB0FAB1;
inline constexpr uint32_t kHifUnknownCode = 0xFAB0E000;
inline constexpr uint32_t kHifMalformed = 0xFAB0E001;
inline constexpr uint32_t kHifSlotOutOfRange = 0xFAB0E002;
inline constexpr uint32_t kHifBadContext = 0xFAB0E003;
inline constexpr uint32_t kHifNotLoaded = 0xFAB0E004;
inline constexpr uint32_t kHifBadBufferSet = 0xFAB0E005;
inline constexpr uint32_t kHifBadLlmParameters = 0xFAB0E006;
inline constexpr uint32_t kHifInjected = 0xFAB0E0F0;

}  // namespace vlt::zeu::platform::oxa2sim
