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
// Model descriptors (written by tools/oxa-modelgen into the models it makes for the chip, read by
//   the firmware): what the chip computes for a vision model ("OXSIMVS1" at the start of its
//   parameters section) or an LLM ("OXSIMLM1" at offset 0x1000 of the model file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vlt::zeu::platform::oxa2sim {

// A little-endian value at `p` (any alignment); the chip and its hosts are little-endian.
template <typename T>
T load_le(const void* p) {
  T v{};
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void store_le(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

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

// Vision descriptor: the header, then n_out entries {offset, size} equal to the model's output
// tensors in offset order. A model without it is opaque: it loads and answers, computing nothing.
inline constexpr uint32_t kSimVisionPattern = 0;
inline constexpr uint32_t kSimVisionEcho = 1;
inline constexpr uint32_t kSimVisionMaxOutputs = 16;
inline constexpr uint32_t kSimVisionDefaultCycles = 100000;
struct SimVisionHeader {
  char magic[8] = {'O', 'X', 'S', 'I', 'M', 'V', 'S', '1'};
  uint32_t kind = kSimVisionPattern;
  uint32_t in_size = 0;  // input bytes the computation reads
  uint32_t n_out = 0;    // at most kSimVisionMaxOutputs
  uint32_t cycles = 0;   // 0: kSimVisionDefaultCycles
  uint32_t seed = 0;
  uint32_t reserved = 0;
};
struct SimVisionOutput {
  uint32_t offset = 0;
  uint32_t size = 0;
};
static_assert(sizeof(SimVisionHeader) == 32 && sizeof(SimVisionOutput) == 8);

// LLM descriptor; absent, every field takes its default.
inline constexpr uint64_t kSimLlmDescriptorOffset = 0x1000;
inline constexpr uint32_t kSimLlmSuccessor = 0;
inline constexpr uint32_t kSimLlmScript = 1;
inline constexpr uint32_t kSimLlmMaxScript = 64;
struct SimLlmDescriptor {
  char magic[8] = {'O', 'X', 'S', 'I', 'M', 'L', 'M', '1'};
  uint32_t rule = kSimLlmSuccessor;  // kSimLlmSuccessor or kSimLlmScript
  uint32_t id_limit = 0;             // 0: the vocabulary size
  uint32_t spec_accept = 3;          // speculative proposals accepted, 0..3
  uint32_t proposal_q = 500;         // per mille
  uint32_t ring_len = 4;             // device-sampling output ring, in token steps
  uint32_t cycles_prompt = 500000;
  uint32_t cycles_token = 50000;
  uint32_t script_len = 0;  // at most kSimLlmMaxScript
  uint32_t script[kSimLlmMaxScript] = {};
};
static_assert(sizeof(SimLlmDescriptor) == 8 + 8 * 4 + kSimLlmMaxScript * 4);

// The LLM parameter record at the start of an LLM model file, as the firmware reads it: byte
// offsets of the fields it uses.
namespace llm_record {
inline constexpr size_t kSize = 60396;
inline constexpr uint32_t kV2Magic = 0xFAABC0DE;
inline constexpr size_t kVermagic = 0;
inline constexpr size_t kInputAddr = 32;
inline constexpr size_t kScratchAddr = 64;
inline constexpr size_t kFinalOutputAddr = 72;
inline constexpr size_t kKsAddr = 104;
inline constexpr size_t kL2mPosAddr = 120;
inline constexpr size_t kIpAddr = 152;
inline constexpr size_t kIsDynamic = 0x6654;
inline constexpr size_t kVocabSize = 0x6658;
inline constexpr size_t kEmbeddingSize = 0x6660;
inline constexpr size_t kMaxNumTokens = 0x6664;
inline constexpr size_t kInputPrecision = 0x6668;
inline constexpr size_t kEosTokenId = 0x6674;
inline constexpr size_t kOpAddr = 0x667C;
inline constexpr size_t kAuxOutputEn = 0x6684;
inline constexpr size_t kKvScaleEndAddr = 0x6688;
inline constexpr size_t kPIpSize = 0x66A8;
inline constexpr size_t kTIpSize = 0x66B0;
inline constexpr size_t kOpSize = 0x66B8;
}  // namespace llm_record

}  // namespace vlt::zeu::platform::oxa2sim
