// Model files from a short JSON description (what the command-line tool reads). Stateless.
//
//   {"kind": "vision", "inputs": [{"blob_id": 1, "width": 224, ...}], "outputs": [...],
//    "tensors": [...] (default: consecutive per direction), "version": [1, 0, 0, 0], "crc": 7,
//    "sim": {"kind": 0, "cycles": 0, "seed": 0} (optional: sections for the simulated chip)}
//   {"kind": "llm", "variant": "v1_single" | "v1_dynamic" | "v2", "version": [0, 0, 0, 0],
//    "sim": {"rule": 0, "script": [...], ...} (optional), "speculative": false, "file_size": 0}
//   {"kind": "legacy", "encipher": false, "header": {...} (the whole header) or
//    "header_patch": {...} (merged into a default header)}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlt::zeu::tools::modelgen {

// The file bytes of `desc`; false with a message in `error` when the description is not usable.
[[nodiscard]] bool model_from_description(const nlohmann::json& desc, std::vector<uint8_t>& out,
                                          std::string& error);

// Writes `bytes` to `path`; false with a message when the file cannot be written.
[[nodiscard]] bool write_file(const std::string& path, const std::vector<uint8_t>& bytes,
                              std::string& error);

}  // namespace vlt::zeu::tools::modelgen
