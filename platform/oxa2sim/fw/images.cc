/*
 * Builds the simulated firmware images and files as deterministic data, and checks them again. MCP
 * images are arrays of 32-bit words whose header holds the magic, the version, the commit split
 * into two words, the total word count and a wrapping sum of the payload words. Processor images
 * are bytes behind four little-endian header words: magic, payload length, byte sum and zero.
 * Builders and checkers share only these layouts and constants, so a change to a header field has
 * to be made on both sides. The DDR register file is a little-endian entry count followed by
 * offset and value pairs.
 */
#include "platform/oxa2sim/fw/images.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/oxa2sim/fw/formats.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// A fixed pseudo-random sequence, so that every build writes the same images.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Appends v low byte first, so 0x11223344 becomes the bytes 44 33 22 11 on any host.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// memcpy reads the four bytes at any alignment, in the host's byte order.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct DdrEntry {
  uint32_t offset;
  uint32_t value;
};
// Byte offset of register n in the controller, PI and PHY banks, which start at 0, 0x2000 and
// 0x4000; phy(257) is 0x4000 + 1028 = 0x4404.
constexpr uint32_t ctl(uint32_t n) { return 4 * n; }
constexpr uint32_t pi(uint32_t n) { return 0x2000 + 4 * n; }
constexpr uint32_t phy(uint32_t n) { return 0x4000 + 4 * n; }

// Controller class LPDDR4 (0xB) without the start bit, refresh and timing words, PI frequency
// map, PHY slice and pad settings. None of them is a start, go or request bit.
constexpr DdrEntry kProfile[] = {
    {ctl(0), 0x00000B00},    {ctl(1), 0x00000000},    {ctl(10), 0x0000003C},
    {ctl(11), 0x00000258},   {ctl(21), 0x01010000},   {ctl(22), 0x00010101},
    {ctl(56), 0x0A0A0A0A},   {ctl(57), 0x00001C1C},   {ctl(100), 0x000F000F},
    {ctl(101), 0x00300030},  {ctl(150), 0x02020202},  {ctl(300), 0x00000101},
    {pi(1), 0x00000B00},     {pi(8), 0x0000000A},     {pi(12), 0x00000200},
    {pi(13), 0x00000005},    {pi(100), 0x00010000},   {pi(200), 0x00000808},
    {phy(1), 0x00003200},    {phy(2), 0x00000100},    {phy(257), 0x00003200},
    {phy(513), 0x00003200},  {phy(769), 0x00003200},  {phy(2560), 0x00000001},
    {phy(2600), 0x00000004}, {phy(2700), 0x00000101},
};

}  // namespace

std::vector<uint32_t> make_mcp_image(uint32_t version, uint64_t commit, uint32_t payload_words) {
  std::vector<uint32_t> words(kMcpHeaderWords + payload_words);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < payload_words; ++i) {
    words[kMcpHeaderWords + i] = mix(i + 0x4D43u);
    // The 32-bit sum wraps, and check_mcp_image recomputes it the same way over the same payload
    // words.
    sum += words[kMcpHeaderWords + i];
  }
  words[0] = kMcpImageMagic;
  words[1] = version;
  words[2] = static_cast<uint32_t>(commit);
  words[3] = static_cast<uint32_t>(commit >> 32);
  // The count includes the header, so an image without payload states kMcpHeaderWords and carries
  // a sum of 0.
  words[4] = static_cast<uint32_t>(words.size());
  words[5] = sum;
  return words;
}

std::string mcp_image_text(const std::vector<uint32_t>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    text += fmt::format("{:08x}", words[i]);
    // A newline follows every eighth word and the last one, so 10 words give a line of 8 and a
    // line of 2; an empty image gives an empty string.
    text += (i % 8 == 7 || i + 1 == words.size()) ? '\n' : ' ';
  }
  return text;
}

McpImageInfo check_mcp_image(const uint32_t* words, size_t n) {
  McpImageInfo info;
  if (n < kMcpHeaderWords || words[0] != kMcpImageMagic) {
    return info;
  }
  // magic_ok is set before the length is checked, so a header with a bad count still reports its
  // version and commit while valid stays false.
  info.magic_ok = true;
  info.version = words[1];
  info.commit = words[2] | (static_cast<uint64_t>(words[3]) << 32);
  info.words = words[4];
  // The claimed count must cover the header, stay within kMcpMaxWords and not exceed the n words
  // given, so the sum loop never reads past words[n - 1].
  if (info.words < kMcpHeaderWords || info.words > kMcpMaxWords || info.words > n) {
    return info;
  }
  uint32_t sum = 0;
  for (size_t i = kMcpHeaderWords; i < info.words; ++i) {
    sum += words[i];
  }
  info.valid = sum == words[5];
  return info;
}

std::vector<uint8_t> make_proc_image(uint32_t magic, uint32_t payload_bytes) {
  std::vector<uint8_t> out;
  out.reserve(kProcImageHeaderBytes + payload_bytes);
  uint32_t sum = 0;
  std::vector<uint8_t> payload(payload_bytes);
  for (uint32_t i = 0; i < payload_bytes; ++i) {
    // Mixing the index with the magic makes images of different magics differ byte for byte.
    payload[i] = static_cast<uint8_t>(mix(i ^ magic));
    sum += payload[i];
  }
  put32(&out, magic);
  put32(&out, payload_bytes);
  put32(&out, sum);
  // The fourth header word is written as zero, and proc_image_valid does not read it.
  put32(&out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool proc_image_valid(const uint8_t* bytes, size_t n, uint32_t magic) {
  if (n < kProcImageHeaderBytes || get32(bytes) != magic) {
    return false;
  }
  const uint32_t length = get32(bytes + 4);
  // The length is compared with the room left after the header instead of being added to the
  // header size, so no sum of the two is formed; the payload must fit both the maximum image and
  // the n bytes given.
  if (length > kProcImageMaxBytes - kProcImageHeaderBytes || length > n - kProcImageHeaderBytes) {
    return false;
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) {
    sum += bytes[kProcImageHeaderBytes + i];
  }
  // Bytes after the stated length are not summed, so a longer buffer that starts with a valid
  // image passes.
  return sum == get32(bytes + 8);
}

std::vector<uint8_t> ddr_register_file(DdrFileVariant variant) {
  std::vector<DdrEntry> entries;
  // kEmpty writes only a count of zero, 4 bytes; the other variants take all 26 profile entries,
  // and kProfile appends the profile id entry last, for 27 entries and 4 + 27 * 8 = 220 bytes.
  if (variant != DdrFileVariant::kEmpty) {
    entries.assign(std::begin(kProfile), std::end(kProfile));
  }
  if (variant == DdrFileVariant::kProfile) {
    entries.push_back({kDdrProfileOffset, kDdrProfileId});
  }
  std::vector<uint8_t> out;
  put32(&out, static_cast<uint32_t>(entries.size()));
  for (const DdrEntry& e : entries) {
    put32(&out, e.offset);
    put32(&out, e.value);
  }
  return out;
}

// Lowercase hexadecimal without padding: commit 0x2a ends the line in "2a" and a newline.
std::string git_commit_text(uint64_t commit) { return fmt::format("oxa2sim {:x}\n", commit); }

}  // namespace vlt::zeu::platform::oxa2sim
