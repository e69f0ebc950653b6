// Settings of one simulated chip: what its identification and thermal registers answer, its
// host-interface depth and answer latency, its DDR state at power-on, whether the firmware checks
// its images, and faults armed from the start. Read from the environment by the registry:
//   OXA2SIM_CONFIG      path of a JSON file {"defaults": {...}, "chips": [{...}, ...]}
//   OXA2SIM_LATENCY_US  default answer latency of host-interface queues 1..63 (the file's
//                       "latency_us" still wins for the chips it names)
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/oxa2sim/faults.h"

namespace vlt::zeu::platform::oxa2sim {

inline constexpr char kConfigVariable[] = "OXA2SIM_CONFIG";
inline constexpr char kLatencyVariable[] = "OXA2SIM_LATENCY_US";

struct ChipOptions {
  // Firmware version register 0x10006090: major 31:16, minor 15:8, patch 7:0 (0.34.16).
  uint32_t fw_version = 0x00002210;
  uint32_t boot_status = 1;               // 0x10006088
  uint32_t sanity = 0x00000001;           // 0x10006084
  std::optional<uint32_t> temp_code;      // 10-bit sensor code; wins over temp_c
  std::optional<double> temp_c;           // degrees C, turned into a code by the sensor curve
  std::optional<uint32_t> thermal_level;  // fixed level instead of the automatic one
  uint32_t hif_depth_rows = 64;           // request FIFO depth in rows of four words, 8..4095
  uint32_t latency_us = 0;                // answer delay of host-interface queues 1..63
  bool ddr_trained_at_boot = true;        // DDR usable from power-on
  bool check_images = true;               // the MCP checks its image header at start
  std::vector<std::pair<std::string, FaultArming>> faults;
};

inline constexpr uint32_t kMinHifDepthRows = 8;
inline constexpr uint32_t kMaxHifDepthRows = 0xFFF;
inline constexpr uint32_t kDefaultTempCode = 303;  // 25 degrees C

// Applies the keys of `json` (an object) over `*options`. False with `*error` naming the key when a
// key is unknown, a value has the wrong type or is out of range; `*options` is then unchanged.
[[nodiscard]] bool apply_chip_options(const nlohmann::json& json, ChipOptions* options,
                                      std::string* error);

// The options of chips 0..count-1 from the configuration text of OXA2SIM_CONFIG's file (empty
// text: defaults) and the latency variable's text (null: unset). Problems are reported in
// `*warnings`; an unusable file leaves every chip at the defaults.
[[nodiscard]] std::vector<ChipOptions> chip_options_from(const std::string& config_text,
                                                         const char* latency_text, int count,
                                                         std::vector<std::string>* warnings);

// The same from the process environment; warnings go to standard error.
[[nodiscard]] std::vector<ChipOptions> chip_options_from_environment(int count);

}  // namespace vlt::zeu::platform::oxa2sim
