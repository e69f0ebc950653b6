#include "client_lib/model/oxa1_model_parser.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <oxa/zq_status.h>

#include "client_lib/model/blob_view.h"
#include "client_lib/model/model_key.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib::model {
namespace {

using json = nlohmann::json;

logger::LoggerPtr& oxa1_parser_log() {
  static logger::LoggerPtr logger = logger::get_logger("Oxa1ModelParser");
  return logger;
}

// A header value that is missing, of the wrong type or out of the field's range.
class HeaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON number (or true/false as 1/0) as the field's type T. Values T cannot hold are refused
// rather than converted with undefined results.
template <typename T>
T number(const json& v) {
  if (v.is_boolean()) {
    return static_cast<T>(v.get<bool>() ? 1 : 0);
  }
  if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) {
      const double d = v.get<double>();
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
        throw HeaderError("number out of range: " + v.dump());
      }
      return static_cast<T>(d);
    }
  } else {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        throw HeaderError("number out of range: " + v.dump());
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        throw HeaderError("number out of range: " + v.dump());
      }
      return static_cast<T>(i);
    }
    if (v.is_number_float()) {
      const double d = std::trunc(v.get<double>());
      if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
            d <= static_cast<double>(std::numeric_limits<T>::max()))) {
        throw HeaderError("number out of range: " + v.dump());
      }
      return static_cast<T>(d);
    }
  }
  throw HeaderError(std::string("type must be number, but is ") + v.type_name());
}

template <typename T>
T number_at(const json& obj, const char* key) {
  return number<T>(obj.at(key));
}

template <typename T>
T number_or(const json& obj, const char* key, T fallback) {
  const auto it = obj.find(key);
  return it == obj.end() ? fallback : number<T>(*it);
}

const json& array_at(const json& obj, const char* key) {
  const json& v = obj.at(key);
  if (!v.is_array()) {
    throw HeaderError(std::string("type must be array, but is ") + v.type_name() + " for " + key);
  }
  return v;
}

const json& object_at(const json& obj, const char* key) {
  const json& v = obj.at(key);
  if (!v.is_object()) {
    throw HeaderError(std::string("type must be object, but is ") + v.type_name() + " for " + key);
  }
  return v;
}

// Dimensions from "size": [a, b, c, d] or [a, b, c, d, e]; any other length leaves them 0.
template <typename Rec>
void read_dims(const json& obj, Rec& rec) {
  const json& size = array_at(obj, "size");
  if (size.size() == 4) {
    rec.outer_dim = number<int32_t>(size[0]);
    rec.depth = number<int32_t>(size[1]);
    rec.height = number<int32_t>(size[2]);
    rec.width = number<int32_t>(size[3]);
    rec.nc = 1;
  } else if (size.size() == 5) {
    rec.outer_dim = number<int32_t>(size[0]);
    rec.depth = number<int32_t>(size[1]);
    rec.nc = number<int32_t>(size[2]);
    rec.height = number<int32_t>(size[3]);
    rec.width = number<int32_t>(size[4]);
  }
}

// "mean" or "scale": the first five elements of an array, or one number in elements 0 to 2.
void read_vector(const json& obj, const char* key, float (&dst)[kVectorLen]) {
  const json& v = obj.at(key);
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size() && i < kVectorLen; ++i) {
      dst[i] = number<float>(v[i]);
    }
  } else {
    const auto f = number<float>(v);
    dst[0] = dst[1] = dst[2] = f;
  }
}

void read_text(const json& obj, const char* key, char* dst, int dst_len) {
  copy_text(dst, dst_len, obj.at(key).get<std::string>(), dst_len - 1);
}

// The blob id, name and layout: taken only when all three keys are present. For outputs a
// non-text name or layout is an error; for inputs it selects the defaults.
template <typename Rec>
void read_blob_triple(const json& obj, Rec& rec, bool strict) {
  rec.blob_id = 0;
  copy_text(rec.blob_name, kNameLen, "default", kNameLen - 1);
  copy_text(rec.layout, kShortTextLen, "undefined", kShortTextLen - 1);
  if (!obj.contains("blob_id") || !obj.contains("blob_name") || !obj.contains("layout")) {
    return;
  }
  if (!strict && (!obj["blob_name"].is_string() || !obj["layout"].is_string())) {
    return;
  }
  rec.blob_id = number_at<int32_t>(obj, "blob_id");
  read_text(obj, "blob_name", rec.blob_name, kNameLen);
  read_text(obj, "layout", rec.layout, kShortTextLen);
}

void read_input(const json& obj, modelInput& rec) {
  if (!obj.is_object()) {
    throw HeaderError(std::string("input must be an object, but is ") + obj.type_name());
  }
  read_dims(obj, rec);
  rec.layer_id = number_at<int32_t>(obj, "layer_id");
  rec.bpp = number_or<int32_t>(obj, "bpp", 1);
  read_vector(obj, "mean", rec.mean);
  read_vector(obj, "scale", rec.scale);
  rec.aspect_resize_scale = number_or<float>(obj, "aspect_resize_scale", 0.0f);
  rec.inputQn = number_at<float>(obj, "inputQn");
  rec.mirror = obj.at("mirror").get<bool>();
  rec.bgr2rgb = obj.at("bgr2rgb").get<bool>();
  rec.center_crop = obj.at("center_crop").get<bool>();
  rec.aspect_resize = obj.at("aspect_resize").get<bool>();
  rec.interpolation = static_cast<float>(number_at<int32_t>(obj, "interpolation"));
  rec.outputScale = number_or<float>(obj, "outputScale", 1.0f);
  rec.isSigned = obj.contains("isSigned") ? obj["isSigned"].get<bool>() : true;
  read_text(obj, "name", rec.name, kNameLen);
  read_text(obj, "type", rec.type, kShortTextLen);
  read_blob_triple(obj, rec, false);
  rec.reserved = 0;
}

void read_output(const json& obj, modelOutput& rec) {
  if (!obj.is_object()) {
    throw HeaderError(std::string("output must be an object, but is ") + obj.type_name());
  }
  read_dims(obj, rec);
  rec.fused_parent_id = number_at<int32_t>(obj, "fused_parent_id");
  rec.output_buffer_size = number_at<int32_t>(obj, "output_buffer_size");
  rec.num_classes = number_at<int32_t>(obj, "num_classes");
  rec.bpp = number_at<int32_t>(obj, "bpp");
  rec.outputQn = number_at<float>(obj, "outputQn");
  rec.isStructFormat = obj.at("isStructFormat").get<bool>();
  rec.isOutputFloat = obj.at("isOutputFloat").get<bool>();
  rec.isSigned = obj.at("isSigned").get<bool>();
  rec.outputScale = number_or<float>(obj, "outputScale", 1.0f);
  rec.offset = number_or<int32_t>(obj, "offset", 0);
  read_text(obj, "name", rec.name, kNameLen);
  read_text(obj, "fused_parent_name", rec.fused_parent_name, kNameLen);
  read_text(obj, "type", rec.type, kShortTextLen);
  rec.layer_output_type = output_type_from_text(obj.at("layer_output_type").get<std::string>());
  rec.max_dynamic_id = number_or<int32_t>(obj, "max_dynamic_id", 1);
  read_blob_triple(obj, rec, true);
  rec.aux_value = 0;
}

// The model name: "model_name" and the checksum, or when there is none a name made from the
// network type, the first output and input names and the first input's dimensions.
std::string model_name(const json& hdr) {
  const auto checksum = number_at<uint32_t>(hdr, "checksum");
  const auto it = hdr.find("model_name");
  if (it != hdr.end()) {
    const auto name = it->get<std::string>();
    if (!name.empty()) {
      return name + "_" + std::to_string(checksum);
    }
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kWarning,
                   "Model file has no model_name, constructing model name from other fields");
  const json& first_in = array_at(object_at(hdr, "inputs"), "input_list").at(0);
  const json& first_out = array_at(object_at(hdr, "outputs"), "output_list").at(0);
  const json& size = array_at(first_in, "size");
  std::string dims[5];
  auto dim = [&size](std::size_t i) { return std::to_string(number<int64_t>(size[i])); };
  if (size.size() == 4) {
    dims[0] = dim(0), dims[1] = dim(1), dims[2] = dim(2), dims[3] = dim(3), dims[4] = "1";
  } else if (size.size() == 5) {
    dims[0] = dim(0), dims[1] = dim(1), dims[2] = dim(3), dims[3] = dim(4), dims[4] = dim(2);
  }
  return hdr.at("network_type").get<std::string>() + "_" + first_out.at("name").get<std::string>() +
         "_" + first_in.at("name").get<std::string>() + "_" + dims[0] + "x" + dims[1] + "x" +
         dims[2] + "x" + dims[3] + "x" + dims[4] + "_" + std::to_string(checksum);
}

// One element of "layer_offsets" as the reorder and the dynamic sizes use it.
struct LayerOffset {
  int32_t layer_id = 0;
  int32_t blob_id = 0;
  int32_t offset = 0;
  int32_t size = 0;
};

// Sorts by offset, ascending as signed values: position i is exchanged with every later element
// whose offset is smaller.
void sort_offsets(std::vector<LayerOffset>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (std::size_t j = i + 1; j < v.size(); ++j) {
      if (v[j].offset < v[i].offset) {
        std::swap(v[i], v[j]);
      }
    }
  }
}

// Fills the input and output layer offsets from a complete "layer_offsets". Every position read is
// checked against the element's own length. False on any failure.
bool read_layer_offsets(const json& list, std::vector<LayerOffset>& ins,
                        std::vector<LayerOffset>& outs) {
  if (list.empty()) {
    return true;
  }
  const json& first = list[0];
  if (!first.is_array()) {
    return false;
  }
  const std::size_t big_w = first.size();
  const std::size_t kind_pos = big_w <= 18 ? 15 : (big_w <= 23 ? 16 : 18);
  const std::size_t blob_pos = 1;  // only when big_w >= 19
  const std::size_t offset_pos = big_w <= 18 ? 1 : 2;
  const std::size_t size_pos = offset_pos + 3;
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  for (const json& e : list) {
    if (!e.is_array() || e.size() <= kind_pos) {
      return false;
    }
    const auto kind = number<int32_t>(e[kind_pos]);
    if (kind != 2 && kind != 3) {
      continue;
    }
    const std::size_t w = e.size();
    const std::size_t nonzero_pos = w < 24 ? (big_w <= 18 ? 16 : 17) : (big_w <= 18 ? 18 : 19);
    if (w <= nonzero_pos || w <= size_pos) {
      return false;
    }
    if (number<int64_t>(e[nonzero_pos]) == 0) {
      return false;
    }
    LayerOffset lo;
    lo.layer_id = number<int32_t>(e[0]);
    lo.blob_id = big_w >= 19 ? number<int32_t>(e[blob_pos]) : 0;
    lo.offset = number<int32_t>(e[offset_pos]);
    lo.size = number<int32_t>(e[size_pos]);
    if (kind == 2) {
      if (n_out == outs.size()) {
        return false;
      }
      outs[n_out++] = lo;
    } else {
      if (n_in == ins.size()) {
        return false;
      }
      ins[n_in++] = lo;
    }
  }
  sort_offsets(ins);
  sort_offsets(outs);
  return true;
}

// Moves into each position i the first record at i or later whose (parent or layer id, blob id)
// equals the i-th layer offset's (layer id, blob id).
template <typename Rec, typename KeyOf>
void reorder(Rec* recs, std::size_t n, const std::vector<LayerOffset>& offs, KeyOf key_of) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t m = i; m < n; ++m) {
      if (key_of(recs[m]) == std::pair{offs[i].layer_id, offs[i].blob_id}) {
        if (m != i) {
          std::swap(recs[i], recs[m]);
        }
        break;
      }
    }
  }
}

// Checks the keys that are read but not used further: 243 on a wrong count of "modelbins".
bool check_unused_sections(const json& hdr) {
  number_at<double>(hdr, "scratch_size");
  const json& bins = array_at(hdr, "modelbins");
  if (bins.size() != 7) {
    return false;
  }
  for (const json& bin : bins) {
    if (!bin.is_object()) {
      return false;
    }
    for (const char* key : {"id", "devloc", "addrmode", "filesize", "fileoffset", "checksum"}) {
      number_at<double>(bin, key);
    }
    bin.at("filename").get<std::string>();
    bin.at("isLoadable").get<bool>();
    bin.at("isCompressed").get<bool>();
  }
  const json& ppa = object_at(hdr, "ppa");
  for (const char* cfg_name : {"CONFIG1", "CONFIG2"}) {
    const json& cfg = object_at(ppa, cfg_name);
    number_at<double>(cfg, "Cycles");
    number_at<double>(cfg, "DDR_BW");
    cfg.at("ZQ1_CONFIG").get<std::string>();
    number_at<double>(cfg, "IPS");
  }
  return true;
}

// Parses the header text; false (after the debug line) when it is not JSON.
bool parse_json(const std::vector<uint8_t>& hdr, json& out) {
  const auto* text = reinterpret_cast<const char*>(hdr.data());
  const std::size_t len = strnlen(text, hdr.size());
  try {
    out = json::parse(text, text + len);
    return true;
  } catch (const json::parse_error& e) {
    oxa1_parser_log()->debug("failed to parse json file. err: ", e.what(), ", id:", e.id, ", pos:",
                        e.byte);
    return false;
  }
}

// The fields of the header, steps after the text has parsed. Throws on a missing key or a value of
// the wrong type; returns 243 with its own message for the other failures.
int read_header(const json& hdr, modelNode& node) {
  copy_text(node.name, kNameLen, model_name(hdr), kNameLen - 1);
  const json& inputs = object_at(hdr, "inputs");
  const json& outputs = object_at(hdr, "outputs");
  node.num_inputs = number_at<int32_t>(inputs, "num_inputs");
  node.num_outputs = number_at<int32_t>(outputs, "num_outputs");
  if (const auto it = hdr.find("is_dynamic_input"); it != hdr.end() && it->get<bool>()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError,
                     "dynamic input size models currently unsupported");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  const json& input_list = array_at(inputs, "input_list");
  const json& output_list = array_at(outputs, "output_list");
  if (node.num_inputs < 0 || static_cast<std::size_t>(node.num_inputs) != input_list.size()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError, "input list != number of inputs");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  if (node.num_outputs < 0 || static_cast<std::size_t>(node.num_outputs) != output_list.size()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError, "output list != number of outputs");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  const auto n_in = static_cast<std::size_t>(node.num_inputs);
  const auto n_out = static_cast<std::size_t>(node.num_outputs);
  const json* layer_offsets = nullptr;
  if (const auto it = hdr.find("layer_offsets"); it != hdr.end()) {
    if (!it->is_array()) {
      throw HeaderError(std::string("type must be array, but is ") + it->type_name() +
                        " for layer_offsets");
    }
    layer_offsets = &*it;
  }
  const bool complete = layer_offsets != nullptr && layer_offsets->size() == n_in + n_out;

  number_at<double>(hdr, "number_of_io_slots");
  number_at<double>(hdr, "page_size");
  node.inputs.reset(new (std::nothrow) modelInput[n_in == 0 ? 1 : n_in]());
  node.input_sizes.reset(new (std::nothrow) int32_t[n_in == 0 ? 1 : n_in]());
  node.outputs.reset(new (std::nothrow) modelOutput[n_out == 0 ? 1 : n_out]());
  node.output_sizes.reset(new (std::nothrow) int32_t[n_out == 0 ? 1 : n_out]());
  if (!node.inputs || !node.input_sizes || !node.outputs || !node.output_sizes) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError,
                     "failed to allocate memory for input/output parsing");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  std::vector<LayerOffset> in_offs(n_in);
  std::vector<LayerOffset> out_offs(n_out);
  if (complete) {
    bool ok = false;
    try {
      ok = read_layer_offsets(*layer_offsets, in_offs, out_offs);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError,
                       "failed to parse input/output layer offsets");
      return ZQ_MODEL_PARSE_FAILURE;
    }
  }

  // Outputs: records in list order, then in layer-offset order; dynamic outputs take their size
  // from their layer offset.
  for (std::size_t k = 0; k < n_out; ++k) {
    read_output(output_list[k], node.outputs[k]);
  }
  reorder(node.outputs.get(), n_out, out_offs,
          [](const modelOutput& r) { return std::pair{r.fused_parent_id, r.blob_id}; });
  const auto declared_out = number_at<int32_t>(hdr, "output_size");
  int64_t out_total = 0;
  bool out_ok = true;
  for (std::size_t i = 0; i < n_out; ++i) {
    modelOutput& rec = node.outputs[i];
    if (rec.max_dynamic_id > 1) {
      rec.output_buffer_size = out_offs[i].size;
    }
    out_ok = out_ok && rec.output_buffer_size > 0;
    node.output_sizes[i] = rec.output_buffer_size;
    out_total += rec.output_buffer_size;
  }
  if (!out_ok || out_total == 0 || declared_out == 0 || declared_out < out_total) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError, "failed to parse output params");
    return ZQ_MODEL_PARSE_FAILURE;
  }

  // Inputs: records in list order with their sizes, then in layer-offset order when complete.
  bool in_ok = true;
  for (std::size_t k = 0; k < n_in; ++k) {
    modelInput& rec = node.inputs[k];
    read_input(input_list[k], rec);
    in_ok = in_ok &&
            tensor_size(rec.outer_dim, rec.depth, rec.height, rec.width, rec.bpp, rec.nc, rec.size);
  }
  if (complete) {
    reorder(node.inputs.get(), n_in, in_offs,
            [](const modelInput& r) { return std::pair{r.layer_id, r.blob_id}; });
  }
  // Each size follows its record, so input_sizes[j] is the size of inputs[j] after the reorder.
  int64_t in_total = 0;
  for (std::size_t j = 0; j < n_in; ++j) {
    node.input_sizes[j] = node.inputs[j].size;
    in_total += node.inputs[j].size;
  }
  const auto declared_in = number_at<int32_t>(hdr, "input_size");
  if (!in_ok || in_total == 0 || declared_in == 0 || declared_in < in_total) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError, "failed to parse input params");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  node.input_size = static_cast<int32_t>(in_total);

  if (!check_unused_sections(hdr)) {
    return ZQ_MODEL_PARSE_FAILURE;
  }
  const json& config1 = object_at(object_at(hdr, "ppa"), "CONFIG1");
  node.has_cp_layers = number_at<double>(config1, "number_of_CP_layers: ") != 0.0;
  return ZQ_SUCCESS;
}

}  // namespace

Oxa1ModelParser::Oxa1ModelParser(std::string name) : name_(std::move(name)) { oxa1_parser_log(); }

int Oxa1ModelParser::parse(std::shared_ptr<modelNode> node, const zq_blob* blob) {
  return parse_blob_bytes(node, blob, ZQ_MODEL_PARSE_FAILURE,
                          [this](const uint8_t* data, uint64_t length, modelNode& n) {
                            return parse_model_header(data, length, n);
                          });
}

void Oxa1ModelParser::free(modelNode* node) {
  if (node != nullptr) {
    release_io_blocks(*node);
  }
}

int Oxa1ModelParser::parse_model_header(const uint8_t* data, uint64_t length,
                                        modelNode& node) const {
  clear_node(node);
  if (data == nullptr && length != 0) {
    return ZQ_MODEL_PARSE_FAILURE;
  }
  // A blob shorter than the header reads as if padded with NUL bytes.
  std::vector<uint8_t> hdr(kLegacyHeaderSize, 0);
  if (length != 0) {
    std::memcpy(hdr.data(), data, length < kLegacyHeaderSize ? length : kLegacyHeaderSize);
  }
  json doc;
  try {
    if (!parse_json(hdr, doc)) {
      oxa1_parser_log()->debug("failed to parse decrypted model, check after decrypting");
      if (!decrypt_model_header(build_model_key(), hdr.data(),
                                static_cast<uint32_t>(hdr.size())) ||
          !parse_json(hdr, doc)) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError, "parsing model header failed");
        return ZQ_MODEL_PARSE_FAILURE;
      }
    }
  } catch (const std::exception&) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError, "failed to parse model header");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  try {
    return read_header(doc, node);
  } catch (const std::bad_alloc&) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError,
                     "failed to allocate memory for input/output parsing");
    return ZQ_MODEL_PARSE_FAILURE;
  } catch (const std::exception& e) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*oxa1_parser_log(), logger::kError,
                     "Failed to parse model file, error: ", e.what());
    return ZQ_MODEL_PARSE_FAILURE;
  }
}

}  // namespace vlt::zeu::client_lib::model
