// The firmware's LLM state: request 0x110 loads the LLM whose parameter record lies at the given
// address (its type from the record, what the chip computes from the descriptor at offset 0x1000
// of the model file), 0x111 forgets it, 0x114 stores the host's 48-byte configuration record for
// it. An MCP boot or stop and a power loss forget the LLM and its configuration.
//
// Requests run on firmware threads under Firmware::exec_mutex(); snapshot() may be called from
// any thread (it holds the firmware still while it copies).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/hif.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;
class Firmware;

// Model type codes of the loaded LLM.
inline constexpr uint32_t kLlmTypeV1 = 2;
inline constexpr uint32_t kLlmTypeV1Dynamic = 3;
inline constexpr uint32_t kLlmTypeV2 = 4;

// The 48-byte configuration record of request 0x114: twelve words, request words 4..15.
using LlmConfig = std::array<uint32_t, 12>;

struct LlmModel {
  uint32_t type = 0;
  uint64_t base = 0;            // where the model file (and its parameter record) lies
  std::vector<uint8_t> record;  // the parameter record, llm_record::kSize bytes
  SimLlmDescriptor sim;         // the defaults when the file has none
  uint32_t served = 0;          // prompt and token steps since the load
};

class LlmState {
 public:
  static constexpr uint32_t kLoadCode = 0x110;
  static constexpr uint32_t kUnloadCode = 0x111;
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
  void unload(Hif::Response* rsp);
  void configure(const Hif::Request& req, Hif::Response* rsp);

  Chip& chip_;
  Firmware& firmware_;
  // Guarded by the firmware's exec mutex.
  std::optional<LlmModel> model_;
  std::optional<LlmConfig> config_;
};

}  // namespace vlt::zeu::platform::oxa2sim
