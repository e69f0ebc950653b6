/*
 * Builds legacy model files: a JSON header document assembled from a LegacyModelDesc, dumped as
 * text into a fixed, NUL-padded header area, optionally enciphered, then followed by a body.
 * legacy_header_json fills every key with fixed defaults plus the described inputs and outputs;
 * legacy_layer_offset builds single entries for its "layer_offsets" array. The header text is
 * enciphered with AES-128 under the key from build_model_key, while the body is appended
 * afterwards and always stays plain.
 */
#include "tools/oxa-modelgen/legacy_header.h"

#include <cstring>

#include "client_lib/model/model_key.h"
#include "client_lib/model/oxa1_model_parser.h"
#include "tools/oxa-modelgen/aes_encrypt.h"

namespace vlt::zeu::tools::modelgen {
namespace {

using json = nlohmann::json;

// An empty shape gives 0 instead of 1, so an input without "size" adds nothing to the input total.
int64_t product(const std::vector<int64_t>& v) {
  int64_t p = 1;
  for (const int64_t x : v) {
    p *= x;
  }
  return v.empty() ? 0 : p;
}

template <typename Io>
void put_blob_triple(json& o, const Io& io) {
  if (io.blob_id) {
    o["blob_id"] = *io.blob_id;
    o["blob_name"] = io.blob_name;
    o["layout"] = io.layout;
  }
}

}  // namespace

json legacy_header_json(const LegacyModelDesc& desc) {
  json h;
  if (desc.model_name) {
    h["model_name"] = *desc.model_name;
  }
  h["network_type"] = desc.network_type;
  h["checksum"] = desc.checksum;
  json ins = json::array();
  int64_t in_total = 0;
  for (const LegacyInput& in : desc.inputs) {
    json o{{"size", in.size},       {"layer_id", in.layer_id},
           {"mean", in.mean},       {"scale", in.scale},
           {"inputQn", 1.0},        {"mirror", false},
           {"bgr2rgb", false},      {"center_crop", false},
           {"aspect_resize", false}, {"interpolation", 0},
           {"name", in.name},       {"type", in.type}};
    if (in.bpp) {
      o["bpp"] = *in.bpp;
    }
    put_blob_triple(o, in);
    // e.g. the default shape {1, 3, 4, 4} with no bpp counts as 48 × 1 = 48 bytes.
    in_total += product(in.size) * in.bpp.value_or(1);
    ins.push_back(o);
  }
  json outs = json::array();
  int64_t out_total = 0;
  for (const LegacyOutput& out : desc.outputs) {
    json o{{"size", out.size},
           {"fused_parent_id", out.fused_parent_id},
           {"output_buffer_size", out.output_buffer_size},
           {"num_classes", out.num_classes},
           {"bpp", out.bpp},
           {"outputQn", 1.0},
           {"isStructFormat", false},
           {"isOutputFloat", false},
           {"isSigned", false},
           {"name", out.name},
           {"fused_parent_name", out.fused_parent_name},
           {"type", out.type},
           {"layer_output_type", out.layer_output_type}};
    if (out.max_dynamic_id) {
      o["max_dynamic_id"] = *out.max_dynamic_id;
    }
    put_blob_triple(o, out);
    // Outputs count their buffer size, not their shape.
    out_total += out.output_buffer_size;
    outs.push_back(o);
  }
  h["inputs"] = {{"num_inputs", desc.inputs.size()}, {"input_list", ins}};
  h["outputs"] = {{"num_outputs", desc.outputs.size()}, {"output_list", outs}};
  if (desc.layer_offsets) {
    h["layer_offsets"] = *desc.layer_offsets;
  }
  h["number_of_io_slots"] = 3;
  h["page_size"] = 4096;
  h["scratch_size"] = 0;
  json bins = json::array();
  for (int i = 0; i < 7; ++i) {
    bins.push_back({{"id", i},
                    {"devloc", 0},
                    {"addrmode", 0},
                    {"filename", "bin" + std::to_string(i)},
                    {"filesize", 0},
                    {"fileoffset", 0},
                    {"checksum", 0},
                    {"isLoadable", true},
                    {"isCompressed", false}});
  }
  h["modelbins"] = bins;
  auto config = [](bool first, int32_t cp) {
    json c{{"Cycles", 1000}, {"DDR_BW", 1}, {"ZQ1_CONFIG", "default"}, {"IPS", 1}};
    if (first) {
      c["number_of_CP_layers: "] = cp;
    }
    return c;
  };
  h["ppa"] = {{"CONFIG1", config(true, desc.cp_layers)}, {"CONFIG2", config(false, 0)}};
  // An explicit size replaces the computed sum even when it disagrees with it.
  h["input_size"] = desc.input_size.value_or(in_total);
  h["output_size"] = desc.output_size.value_or(out_total);
  return h;
}

json legacy_layer_offset(std::size_t width, int32_t kind, int32_t layer_id, int32_t blob_id,
                         int32_t offset, int32_t size) {
  json e = json::array();
  for (std::size_t i = 0; i < width; ++i) {
    e.push_back(0);
  }
  // Widths up to 18 drop the blob id, so the offset moves to position 1. E.g. width 18: layer 0,
  // offset 1, "layer" 3, size 4, kind 15, mark 16. Width 20: blob 1, offset 2, size 5, kind 16,
  // mark 17. Width 24 and above: kind 18, mark 19.
  const bool narrow = width <= 18;
  const std::size_t kind_pos = narrow ? 15 : (width <= 23 ? 16 : 18);
  const std::size_t offset_pos = narrow ? 1 : 2;
  const std::size_t mark_pos = width < 24 ? (narrow ? 16 : 17) : (narrow ? 18 : 19);
  e[0] = layer_id;
  if (!narrow) {
    e[1] = blob_id;
  }
  e[offset_pos] = offset;
  e[offset_pos + 3] = size;
  e[3] = "layer";  // the text among the numbers; never read
  // Kind and mark are written only when their position fits inside the width.
  if (kind_pos < width) {
    e[kind_pos] = kind;
  }
  if (mark_pos < width) {
    e[mark_pos] = 1;
  }
  return e;
}

void encipher_model_header(uint8_t* buf, std::size_t length) {
  const std::string key = client_lib::model::build_model_key();
  AesEncryptor aes;
  // Reads the first 16 bytes of the key string as an AES-128 key.
  if (aes.set_key(reinterpret_cast<const uint8_t*>(key.data()), 128)) {
    aes.encrypt_ecb(buf, length);
  }
}

std::vector<uint8_t> legacy_model_file_from_text(std::string_view header_text, bool encipher,
                                                 const std::vector<uint8_t>& body) {
  constexpr std::size_t kHeader = client_lib::model::kLegacyHeaderSize;
  // Text exactly as long as the header area still fits, with no NUL after it.
  if (header_text.size() > kHeader) {
    return {};
  }
  std::vector<uint8_t> file(kHeader, 0);
  std::memcpy(file.data(), header_text.data(), header_text.size());
  if (encipher) {
    // The whole header area, padding included, is enciphered; the body is appended afterwards and
    // stays plain.
    encipher_model_header(file.data(), kHeader);
  }
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

std::vector<uint8_t> legacy_model_file(const json& header, bool encipher,
                                       const std::vector<uint8_t>& body) {
  // dump() with no indent gives compact text, which leaves the most room in the header area.
  return legacy_model_file_from_text(header.dump(), encipher, body);
}

}  // namespace vlt::zeu::tools::modelgen
