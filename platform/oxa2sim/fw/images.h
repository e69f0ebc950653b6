// Building and checking the simulated chip's firmware images and DDR register files: the data
// generator writes what these functions build, the firmware model checks with them, and tests
// use both. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlt::zeu::platform::oxa2sim {

// An MCP image of `payload_words` deterministic payload words behind a valid header.
[[nodiscard]] std::vector<uint32_t> make_mcp_image(uint32_t version, uint64_t commit,
                                                   uint32_t payload_words);
// The image as the "hex" file holds it: eight words per line, each as 8 hexadecimal digits.
[[nodiscard]] std::string mcp_image_text(const std::vector<uint32_t>& words);

struct McpImageInfo {
  bool magic_ok = false;  // header magic present: version and commit are meaningful
  bool valid = false;     // magic, length and checksum all right
  uint32_t version = 0;
  uint64_t commit = 0;
  uint32_t words = 0;  // total words the header claims
};
// Checks an image from its first `n` words (the caller reads header word 4's count, bounded by
// kMcpMaxWords, or less when that many words are not there).
[[nodiscard]] McpImageInfo check_mcp_image(const uint32_t* words, size_t n);

// An NNP or RWCP image with `magic` and `payload_bytes` deterministic payload bytes.
[[nodiscard]] std::vector<uint8_t> make_proc_image(uint32_t magic, uint32_t payload_bytes);
// True when `bytes` (n of them available) start with a valid image of `magic`.
[[nodiscard]] bool proc_image_valid(const uint8_t* bytes, size_t n, uint32_t magic);

enum class DdrFileVariant { kProfile, kWithoutProfile, kEmpty };
// The DDR register file: a small LPDDR4x-like profile ending with the profile id in CTL 797;
// without that entry; or no entries at all.
[[nodiscard]] std::vector<uint8_t> ddr_register_file(DdrFileVariant variant);

// The git commit file of the message tables: "oxa2sim <commit in hexadecimal>".
[[nodiscard]] std::string git_commit_text(uint64_t commit);

}  // namespace vlt::zeu::platform::oxa2sim
