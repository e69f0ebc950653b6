// Writes LLM model files: the 60396-byte parameter header followed by whatever the description
// places after it. Stateless: any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client_lib/model/llm_params.h"
#include "platform/oxa2sim/fw/formats.h"

namespace vlt::zeu::tools::modelgen {

namespace oxa2sim = platform::oxa2sim;

enum class LlmKind {
  kV1Single,   // no magic, is_dynamic_v1 0, is_dynamic 0: one input
  kV1Dynamic,  // no magic, is_dynamic_v1 1, is_dynamic 1: two inputs
  kV2,         // the v2 magic, is_dynamic 1
};

// Bytes placed at a file offset (inside or after the header).
struct Region {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

struct LlmFileDesc {
  client_lib::model::llm_params_t params{};  // the header; llm_header() sets the kind's fields
  std::vector<Region> regions;
  uint64_t file_size = 0;  // at least the header and every region; 0: exactly that
};

// A header of `kind`: magic and the two dynamic flags, everything else 0.
[[nodiscard]] client_lib::model::llm_params_t llm_header(LlmKind kind);

// A description of a plain file of `kind`: the header of llm_header and nothing after it.
[[nodiscard]] LlmFileDesc llm_file(LlmKind kind);

// The file described.
[[nodiscard]] std::vector<uint8_t> build_llm_file(const LlmFileDesc& desc);

// What the simulated chip computes for an LLM (descriptor "OXSIMLM1" at file offset 0x1000).
struct SimLlmOptions {
  uint32_t rule = 0;  // 0 successor, 1 script
  uint32_t id_limit = 0;
  uint32_t spec_accept = 3;
  uint32_t proposal_q = 500;
  uint32_t ring_len = 4;
  uint32_t cycles_prompt = 500000;
  uint32_t cycles_token = 50000;
  std::vector<uint32_t> script;  // at most 64 ids
};

using oxa2sim::kSimLlmDescriptorOffset;
inline constexpr uint64_t kSimLlmBase = 0x90000000;  // where the whole file is written on the chip

// Row `id` of an embedding table as the simulated chip's fixtures hold it: u32 id, u32 ~id, then
// filler bytes; the chip takes such a row for its id.
[[nodiscard]] std::vector<uint8_t> sim_embedding_row(uint32_t id, std::size_t row_bytes);

// The descriptor bytes.
[[nodiscard]] std::vector<uint8_t> sim_llm_descriptor(const SimLlmOptions& sim);

// A file of `kind` for the simulated chip: the device addresses of the area the load books, the
// token and vocabulary settings of the chip's fixtures, and the descriptor at 0x1000. A v2 file
// also carries its embedding table (one sim_embedding_row per id) and a zero scale table, at the
// addresses its header names. `speculative` gives a v2 output size of 16 bytes (4 otherwise).
[[nodiscard]] LlmFileDesc sim_llm_model(LlmKind kind, const SimLlmOptions& sim,
                                        bool speculative = false);

}  // namespace vlt::zeu::tools::modelgen
