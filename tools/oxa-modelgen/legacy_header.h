// Writes legacy model files: a JSON description in the first 64 KiB (NUL-padded), plain or
// enciphered with the model-header key, followed by the model's other bytes. Stateless: any
// thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlt::zeu::tools::modelgen {

struct LegacyInput {
  std::vector<int64_t> size{1, 3, 4, 4};
  int32_t layer_id = 0;
  std::string name = "data";
  std::string type = "uint8";
  std::optional<int32_t> bpp;         // absent: the reader's default 1
  nlohmann::json mean = 0;            // one number or an array
  nlohmann::json scale = 1;           // one number or an array
  std::optional<int32_t> blob_id;     // with blob_name and layout: all three written, or none
  std::string blob_name = "default";
  std::string layout = "NCHW";
};

struct LegacyOutput {
  std::vector<int64_t> size{1, 1, 1, 10};
  int32_t fused_parent_id = 0;
  int32_t output_buffer_size = 10;
  int32_t num_classes = 10;
  int32_t bpp = 1;
  std::string name = "prob";
  std::string fused_parent_name = "fc";
  std::string type = "uint8";
  std::string layer_output_type = "classification";
  std::optional<int32_t> max_dynamic_id;
  std::optional<int32_t> blob_id;  // with blob_name and layout: all three written, or none
  std::string blob_name = "default";
  std::string layout = "NCHW";
};

struct LegacyModelDesc {
  std::optional<std::string> model_name = "model";
  std::string network_type = "cls";
  uint32_t checksum = 0;
  std::vector<LegacyInput> inputs{LegacyInput{}};
  std::vector<LegacyOutput> outputs{LegacyOutput{}};
  std::optional<nlohmann::json> layer_offsets;  // an array of arrays
  std::optional<int64_t> input_size;            // default: the sum of the input sizes
  std::optional<int64_t> output_size;           // default: the sum of the output sizes
  int32_t cp_layers = 0;
};

// The header document described (every required key present).
[[nodiscard]] nlohmann::json legacy_header_json(const LegacyModelDesc& desc);

// One "layer_offsets" element of `width` numbers (with one text among them) at the positions the
// reader uses for that width: kind 2 output or 3 input, layer id, blob id, offset, size, and a
// non-zero mark.
[[nodiscard]] nlohmann::json legacy_layer_offset(std::size_t width, int32_t kind, int32_t layer_id,
                                                 int32_t blob_id, int32_t offset, int32_t size);

// The file: `header_text` NUL-padded to 64 KiB, enciphered when asked, then `body`. An empty
// result when the text does not fit the header.
[[nodiscard]] std::vector<uint8_t> legacy_model_file_from_text(
    std::string_view header_text, bool encipher, const std::vector<uint8_t>& body = {});

// The same from a document.
[[nodiscard]] std::vector<uint8_t> legacy_model_file(const nlohmann::json& header, bool encipher,
                                                     const std::vector<uint8_t>& body = {});

// Enciphers `buf` in place (whole 16-byte blocks) with the model-header key.
void encipher_model_header(uint8_t* buf, std::size_t length);

}  // namespace vlt::zeu::tools::modelgen
