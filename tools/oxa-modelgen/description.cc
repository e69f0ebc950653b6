/*
 * Turns a parsed JSON description into model-file bytes and writes them to disk.
 * model_from_description picks a builder from "kind"; each builder copies the keys that are
 * present into a descriptor struct, leaving absent ones at their defaults, and hands it to the
 * vision, LLM or legacy file writer. Any JSON type or missing-key error thrown inside a builder is
 * caught at the top and turned into a message.
 */
#include "tools/oxa-modelgen/description.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/oxa-modelgen/legacy_header.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::tools::modelgen {
namespace {

using json = nlohmann::json;

// Copies a key only when it is present, so absent keys keep the struct's defaults; a value of the
// wrong JSON type throws json::exception, which model_from_description catches.
template <typename T>
void take(const json& j, const char* key, T& field) {
  if (const auto it = j.find(key); it != j.end()) {
    it->get_to(field);
  }
}

InputDesc input_from(const json& j) {
  InputDesc in;
  take(j, "layer_id", in.layer_id);
  take(j, "blob_id", in.blob_id);
  take(j, "name", in.name);
  take(j, "blob_name", in.blob_name);
  take(j, "layout", in.layout);
  take(j, "type", in.type);
  take(j, "outer_dim", in.outer_dim);
  take(j, "depth", in.depth);
  take(j, "height", in.height);
  take(j, "width", in.width);
  take(j, "nc", in.nc);
  take(j, "bpp", in.bpp);
  take(j, "inputQn", in.inputQn);
  take(j, "aspect_resize", in.aspect_resize);
  take(j, "aspect_resize_scale", in.aspect_resize_scale);
  take(j, "bgr2rgb", in.bgr2rgb);
  take(j, "center_crop", in.center_crop);
  take(j, "interpolation", in.interpolation);
  take(j, "isSigned", in.isSigned);
  take(j, "mirror", in.mirror);
  take(j, "outputScale", in.outputScale);
  take(j, "qmode", in.qmode);
  take(j, "mean", in.mean);
  take(j, "scale", in.scale);
  return in;
}

OutputDesc output_from(const json& j) {
  OutputDesc out;
  take(j, "blob_id", out.blob_id);
  take(j, "fused_parent_id", out.fused_parent_id);
  take(j, "aux_value", out.aux_value);
  take(j, "bpp", out.bpp);
  take(j, "isOutputFloat", out.isOutputFloat);
  take(j, "isSigned", out.isSigned);
  take(j, "isStructFormat", out.isStructFormat);
  take(j, "max_dynamic_id", out.max_dynamic_id);
  take(j, "num_classes", out.num_classes);
  take(j, "offset", out.offset);
  take(j, "outputScale", out.outputScale);
  take(j, "width", out.width);
  take(j, "height", out.height);
  take(j, "nc", out.nc);
  take(j, "depth", out.depth);
  take(j, "outer_dim", out.outer_dim);
  take(j, "output_buffer_size", out.output_buffer_size);
  take(j, "outputQn", out.outputQn);
  take(j, "name", out.name);
  take(j, "blob_name", out.blob_name);
  take(j, "fused_parent_name", out.fused_parent_name);
  take(j, "layout", out.layout);
  take(j, "type", out.type);
  if (const auto it = j.find("layer_output_type"); it != j.end()) {
    // Read as a string and assigned, so a non-string value throws here.
    out.layer_output_type = it->get<std::string>();
  }
  return out;
}

std::vector<uint8_t> vision_from(const json& d) {
  VisionModelDesc desc;
  take(d, "version", desc.version);
  take(d, "crc", desc.crc);
  take(d, "scratch_size", desc.scratch_size);
  for (const json& j : d.value("inputs", json::array())) {
    desc.inputs.push_back(input_from(j));
  }
  for (const json& j : d.value("outputs", json::array())) {
    desc.outputs.push_back(output_from(j));
  }
  // Explicit tensors need "id", "offset" and "size" in every entry; at() throws if one is missing.
  if (const auto it = d.find("tensors"); it != d.end()) {
    for (const json& t : *it) {
      desc.tensors.push_back({t.at("id").get<int32_t>(), t.at("offset").get<int32_t>(),
                              t.at("size").get<int32_t>()});
    }
  } else {
    // Without "tensors", inputs are packed back to back from offset 0: e.g. a first input of
    // 1·1·4·4 with bpp 1 and nc 3 takes 48 bytes, so the second starts at 48.
    int32_t offset = 0;
    for (const InputDesc& in : desc.inputs) {
      const int32_t size = in.outer_dim * in.depth * in.height * in.width * in.bpp * in.nc;
      desc.tensors.push_back({in.blob_id, offset, size});
      offset += size;
    }
    // Outputs are laid out in their own space, again starting from 0 rather than after the inputs.
    offset = 0;
    for (const OutputDesc& out : desc.outputs) {
      desc.tensors.push_back({out.blob_id, offset, out.output_buffer_size});
      offset += out.output_buffer_size;
    }
  }
  if (const auto it = d.find("sim"); it != d.end()) {
    SimVisionOptions sim;
    take(*it, "kind", sim.kind);
    take(*it, "cycles", sim.cycles);
    take(*it, "seed", sim.seed);
    // Runs after the tensor list is complete and before the blob is built, and uses the
    // description's crc.
    add_sim_sections(desc, sim, desc.crc);
  }
  return build_vision_blob(desc);
}

std::vector<uint8_t> llm_from(const json& d, std::string& error) {
  // A missing variant means "v1_single"; an unknown one sets `error` and yields no bytes.
  const std::string variant = d.value("variant", "v1_single");
  LlmKind kind;
  if (variant == "v1_single") {
    kind = LlmKind::kV1Single;
  } else if (variant == "v1_dynamic") {
    kind = LlmKind::kV1Dynamic;
  } else if (variant == "v2") {
    kind = LlmKind::kV2;
  } else {
    error = "unknown llm variant: " + variant;
    return {};
  }
  LlmFileDesc desc;
  if (const auto it = d.find("sim"); it != d.end()) {
    SimLlmOptions sim;
    take(*it, "rule", sim.rule);
    take(*it, "id_limit", sim.id_limit);
    take(*it, "spec_accept", sim.spec_accept);
    take(*it, "proposal_q", sim.proposal_q);
    take(*it, "ring_len", sim.ring_len);
    take(*it, "cycles_prompt", sim.cycles_prompt);
    take(*it, "cycles_token", sim.cycles_token);
    take(*it, "script", sim.script);
    // With "sim" the whole descriptor comes from the simulation builder; otherwise only the header
    // parameters are filled.
    desc = sim_llm_model(kind, sim, d.value("speculative", false));
  } else {
    desc.params = llm_header(kind);
  }
  // Applied in both cases, overwriting the version either path produced; absent, all four bytes
  // are 0.
  std::array<uint8_t, 4> version{};
  take(d, "version", version);
  std::memcpy(desc.params.version, version.data(), version.size());
  take(d, "file_size", desc.file_size);
  return build_llm_file(desc);
}

std::vector<uint8_t> legacy_from(const json& d, std::string& error) {
  json header;
  // A full "header" wins, and "header_patch" is then ignored; the patch only ever merges into the
  // default header, using JSON merge-patch rules.
  if (const auto it = d.find("header"); it != d.end()) {
    header = *it;
  } else {
    header = legacy_header_json(LegacyModelDesc{});
    if (const auto patch = d.find("header_patch"); patch != d.end()) {
      header.merge_patch(*patch);
    }
  }
  auto file = legacy_model_file(header, d.value("encipher", false));
  // The legacy writer returns nothing only when the dumped header is longer than the header area.
  if (file.empty()) {
    error = "legacy header does not fit 65536 bytes";
  }
  return file;
}

}  // namespace

bool model_from_description(const json& desc, std::vector<uint8_t>& out, std::string& error) {
  try {
    const std::string kind = desc.at("kind").get<std::string>();
    if (kind == "vision") {
      out = vision_from(desc);
    } else if (kind == "llm") {
      out = llm_from(desc, error);
    } else if (kind == "legacy") {
      out = legacy_from(desc, error);
    } else {
      error = "unknown kind: " + kind;
      return false;
    }
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
  // Success needs both no message from the builder and at least one byte.
  return error.empty() && !out.empty();
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The file is closed even after a short write, and a failed close is reported as a write failure
  // too.
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace vlt::zeu::tools::modelgen
