// The firmware's LLM state: request 0x110 loads the LLM whose parameter record lies at the fixed
// address 0x90000000 (its type from the record, what the chip computes from the descriptor at
// offset 0x1000 of the model file), 0x111 forgets it (both refuse a request whose fixed words
// differ), 0x114 stores the host's 48-byte configuration record for it, 0x112 (prompt) and 0x113
// (token) run one step: the token history grows by the step's input ids (an id outside the
// vocabulary stands for the host's own row at its position, an image's), and the outputs (logit
// rows or device-sampled tokens) follow the history's target. An MCP boot or stop and a power
// loss forget the LLM and its configuration. The ref:: functions predict every output.
//
// Requests run on firmware threads under Firmware::exec_mutex(); snapshot() may be called from
// any thread (it holds the firmware still while it copies).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/hif.h"
#include "platform/oxa2sim/stats.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;
class Firmware;

// Model type codes of the loaded LLM.
inline constexpr uint32_t kLlmTypeV1 = 2;
inline constexpr uint32_t kLlmTypeV1Dynamic = 3;
inline constexpr uint32_t kLlmTypeV2 = 4;

// Entries of a v1 logit row (i16 for type 2, i32 for type 3).
inline constexpr size_t kV1LogitEntries = 151936;
// Embedding rows the host writes for a v1 model: bytes per row, and rows of a type-2 prompt.
inline constexpr size_t kV1RowBytes = 8192;
inline constexpr size_t kV1DynamicRowBytes = 4096;
inline constexpr size_t kV1PromptRows = 256;

// The 48-byte configuration record of request 0x114: twelve words, request words 4..15. Words
// 4..7 are the targets: token post, token pre, prompt post, prompt pre (1: on the chip).
using LlmConfig = std::array<uint32_t, 12>;
inline constexpr size_t kTargetTokenPost = 4;
inline constexpr size_t kTargetTokenPre = 5;
inline constexpr size_t kTargetPromptPost = 6;
inline constexpr size_t kTargetPromptPre = 7;

struct LlmModel {
  uint32_t type = 0;
  uint64_t base = 0;            // where the model file (and its parameter record) lies
  std::vector<uint8_t> record;  // the parameter record, llm_record::kSize bytes
  SimLlmDescriptor sim;         // the defaults when the file has none
  uint32_t served = 0;          // prompt and token steps since the load
  std::vector<uint32_t> history;
  size_t prompt_len = 0;     // history length after the last prompt
  uint32_t token_steps = 0;  // token steps since the last prompt
};

namespace ref {

// Ids are taken modulo this: the descriptor's id_limit, or the vocabulary size when it is 0.
[[nodiscard]] uint32_t id_limit(const SimLlmDescriptor& sim, uint32_t vocab);

// The id of an embedding row: its first word when the second is that word's complement (the
// generated tables), else FNV-1a of the row modulo `limit`.
[[nodiscard]] uint32_t row_id(std::span<const uint8_t> row, uint32_t limit);

// The target after history `h`, n = |h|: successor rule (sum of (i+1) h_i + n) mod limit; script
// rule: script[min(n - prompt_len, script_len - 1)].
[[nodiscard]] uint32_t llm_target(std::span<const uint32_t> h, const SimLlmDescriptor& sim,
                                  uint32_t limit, size_t prompt_len = 0);

// A greedy generation after history `h`: t(h), t(h + t), ... up to and with `eos`, at most
// `budget` tokens.
[[nodiscard]] std::vector<uint32_t> greedy_chain(std::vector<uint32_t> h,
                                                 const SimLlmDescriptor& sim, uint32_t limit,
                                                 size_t prompt_len, uint32_t eos, size_t budget);

// The three speculative proposals after `h`: the chain's tokens, each from the spec_accept-th on
// replaced by its successor (so that a host drawing greedily accepts exactly spec_accept).
[[nodiscard]] std::array<uint32_t, 3> proposals(std::span<const uint32_t> h,
                                                const SimLlmDescriptor& sim, uint32_t limit,
                                                size_t prompt_len);

// A logit row of `entries` values for target t: entries t..t+3 (mod limit) get 1000000,
// 900000, 800000, 700000 (i16: 8000, 7000, 6000, 5000); entries at or above `vocab` get
// -1000000 (i16: -8000); every other entry e that value plus (e * 2654435761 mod 2^32) >> 29.
[[nodiscard]] std::vector<int32_t> logit_row_i32(uint32_t t, uint32_t limit, uint32_t vocab,
                                                 size_t entries);
[[nodiscard]] std::vector<int16_t> logit_row_i16(uint32_t t, uint32_t limit, uint32_t vocab,
                                                 size_t entries);

}  // namespace ref

class LlmState {
 public:
  static constexpr uint32_t kLoadCode = 0x110;
  static constexpr uint32_t kUnloadCode = 0x111;
  static constexpr uint32_t kPromptCode = 0x112;
  static constexpr uint32_t kTokenCode = 0x113;
  static constexpr uint32_t kConfigCode = 0x114;

  // Registers the requests and the state reset with `firmware`.
  LlmState(Chip& chip, Firmware& firmware);

  struct Snapshot {
    std::optional<LlmModel> model;
    std::optional<LlmConfig> config;
  };
  [[nodiscard]] Snapshot snapshot();

 private:
  void load(const Hif::Request& req, Hif::Response* rsp);
  void unload(const Hif::Request& req, Hif::Response* rsp);
  void configure(const Hif::Request& req, Hif::Response* rsp);
  void step(bool prompt, const Hif::Request& req, Hif::Response* rsp);
  // The steps of each generation; the status word of the answer.
  [[nodiscard]] uint32_t step_v1(bool prompt, const Hif::Request& req, LlmModel& m);
  [[nodiscard]] uint32_t step_v2(bool prompt, const Hif::Request& req, LlmModel& m,
                                 uint32_t* tokens);
  // Soft checks: counted, never refused.
  void check_fill(uint64_t from, uint64_t to);
  // The v2 step's host rows at input_addr, one per id: an id outside the vocabulary (the image
  // marker) becomes its row's id, as a v1 row's; another id whose row decodes otherwise is counted.
  void take_host_rows(const LlmModel& m, std::vector<uint32_t>& ids);
  void count(uint64_t Stats::*counter);

  Chip& chip_;
  Firmware& firmware_;
  // Guarded by the firmware's exec mutex.
  std::optional<LlmModel> model_;
  std::optional<LlmConfig> config_;
};

}  // namespace vlt::zeu::platform::oxa2sim
