/*
 * Decodes a FlatBuffers vision-model buffer into a modelNode. parse forwards the blob to
 * parse_blob_bytes together with a callback into parse_model_header. That function verifies the
 * bytes, checks the model version against the loaded version table, pairs each input and output
 * layer with its tensor by blob id, orders the pairs by tensor offset, and fills freshly allocated
 * record and size arrays. The anonymous helpers copy one layer's fields into a record: nonzero
 * numbers become true flags, and text is cut to fit the record's buffers. The parser object holds
 * only its name and table loader, so each call works on its own locals and node.
 */
#include "client_lib/model/oxa2_model_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <oxa/zq_status.h>

#include "client_lib/model/blob_view.h"
#include "client_lib/model/model_blob_generated.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib::model {
namespace {

namespace fb = model_blob;

// One logger for the process, created on the first call. Function-local static initialization is
// thread-safe, so concurrent parsers share it.
logger::LoggerPtr& oxa2_parser_log() {
  static logger::LoggerPtr logger = logger::get_logger("Oxa2ModelParser", "Oxa2ModelParser");
  return logger;
}

// An absent string yields an empty view, so a missing name or layout reaches copy_text as empty
// text.
std::string_view text_of(const flatbuffers::String* s) {
  return s == nullptr ? std::string_view{} : std::string_view{s->c_str(), s->size()};
}

// Copies at most kVectorLen values. A shorter or absent vector leaves the remaining entries as
// they were, which is zero for records from allocate; a longer one keeps only its first kVectorLen
// values.
void copy_floats(float (&dst)[kVectorLen], const flatbuffers::Vector<float>* src) {
  if (src == nullptr) {
    return;
  }
  const auto n = std::min<flatbuffers::uoffset_t>(src->size(), kVectorLen);
  for (flatbuffers::uoffset_t i = 0; i < n; ++i) {
    dst[i] = src->Get(i);
  }
}

// Copies one input layer into its record. Integer flags become true for any nonzero value, so 9
// reads as true. interpolation and outputScale are converted to float. Each text field is cut to
// one less than its buffer length, leaving room for the terminator. Every field of the record is
// written, reserved included.
void fill_input(const fb::InputLayer& layer, modelInput& rec) {
  rec.inputQn = layer.inputQn();
  // -0.0f compares equal to 0.0f, so negative zero counts as unset.
  rec.aspect_resize = layer.aspect_resize() != 0.0f;  // NaN counts as set
  rec.aspect_resize_scale = layer.aspect_resize_scale();
  rec.bgr2rgb = layer.bgr2rgb() != 0;
  rec.blob_id = layer.blob_id();
  copy_text(rec.blob_name, kNameLen, text_of(layer.blob_name()), kNameLen - 1);
  rec.bpp = layer.bpp();
  rec.center_crop = layer.center_crop() != 0;
  rec.interpolation = static_cast<float>(layer.interpolation());
  rec.isSigned = layer.isSigned() != 0;
  rec.layer_id = layer.layer_id();
  copy_text(rec.layout, kShortTextLen, text_of(layer.layout()), kShortTextLen - 1);
  copy_floats(rec.mean, layer.mean());
  rec.mirror = layer.mirror() != 0;
  copy_text(rec.name, kNameLen, text_of(layer.name()), kNameLen - 1);
  rec.outputScale = static_cast<float>(layer.outputScale());
  copy_floats(rec.scale, layer.scale());
  rec.width = layer.width();
  rec.height = layer.height();
  rec.nc = layer.nc();
  rec.depth = layer.depth();
  rec.outer_dim = layer.outer_dim();
  copy_text(rec.type, kShortTextLen, text_of(layer.type()), kShortTextLen - 1);
  rec.reserved = 0;
}

// Same copy for an output layer. output_buffer_size is taken as written; the caller checks its
// range.
void fill_output(const fb::OutputLayer& layer, modelOutput& rec) {
  rec.blob_id = layer.blob_id();
  copy_text(rec.blob_name, kNameLen, text_of(layer.blob_name()), kNameLen - 1);
  rec.bpp = layer.bpp();
  rec.fused_parent_id = layer.fused_parent_id();
  copy_text(rec.name, kNameLen, text_of(layer.name()), kNameLen - 1);
  rec.aux_value = layer.aux_value();
  copy_text(rec.fused_parent_name, kNameLen, text_of(layer.fused_parent_name()), kNameLen - 1);
  rec.isOutputFloat = layer.isOutputFloat() != 0;
  rec.isSigned = layer.isSigned() != 0;
  rec.isStructFormat = layer.isStructFormat() != 0;
  // An absent type text gives kOutputOther without calling output_type_from_text. Present text
  // goes through that function, where the tests show the match is exact: "Detection" does not map
  // like "detection".
  rec.layer_output_type = layer.layer_output_type() == nullptr
                              ? kOutputOther
                              : output_type_from_text(text_of(layer.layer_output_type()));
  copy_text(rec.layout, kShortTextLen, text_of(layer.layout()), kShortTextLen - 1);
  rec.max_dynamic_id = layer.max_dynamic_id();
  rec.num_classes = layer.num_classes();
  rec.offset = layer.offset();
  rec.outputQn = layer.outputQn();
  rec.outputScale = static_cast<float>(layer.outputScale());
  rec.width = layer.width();
  rec.height = layer.height();
  rec.nc = layer.nc();
  rec.depth = layer.depth();
  rec.outer_dim = layer.outer_dim();
  rec.output_buffer_size = layer.output_buffer_size();
  copy_text(rec.type, kShortTextLen, text_of(layer.type()), kShortTextLen - 1);
}

// One input or output in tensor-offset order: its id, its tensor's offset and its layer.
template <typename Layer>
struct Pair {
  int32_t id;
  // Signed, so a negative offset sorts first: offsets 512 and -8 put the -8 layer ahead.
  int32_t offset;
  const Layer* layer;
};

// Pairs every layer with the tensor of its blob id. Refuses (false, with an error line) a layer
// whose id another layer of the same direction already has, or a layer without a tensor: either
// would make the announced sizes differ from the bytes the service expects.
template <typename Layer>
bool pair_layers(const flatbuffers::Vector<flatbuffers::Offset<Layer>>* layers,
                 const std::unordered_map<int32_t, const fb::TensorInfo*>& tensors,
                 const char* direction, std::vector<Pair<Layer>>& pairs) {
  // A missing layer vector is not an error. pairs stays empty, which matches the count of zero the
  // caller sets for an absent vector.
  if (layers == nullptr) {
    return true;
  }
  pairs.reserve(layers->size());
  // Ids need to be unique only within one call, so inputs and outputs are checked separately.
  std::unordered_set<int32_t> seen;
  seen.reserve(layers->size());
  for (const Layer* layer : *layers) {
    const int32_t id = layer->blob_id();
    if (!seen.insert(id).second) {
      OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "duplicate", direction, "blob id", id);
      return false;
    }
    const auto it = tensors.find(id);
    if (it == tensors.end()) {
      OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, direction,
                       "layer without tensor, blob id", id);
      return false;
    }
    // Only the tensor's offset is kept. The sizes come later from the layer's own dimensions.
    pairs.push_back({id, it->second->offset(), layer});
  }
  // Equal offsets keep their layer order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return true;
}

// Value-initializes each element, so fields nobody fills read as zero. Uses nothrow new, so a
// failed allocation shows up as a null pointer, which the caller turns into ZQ_HOST_OUT_OF_MEMORY.
// A count of zero still requests one element.
template <typename T>
std::unique_ptr<T[]> allocate(std::size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]());
}

}  // namespace

Oxa2ModelParser::Oxa2ModelParser(std::string name, VersionTableLoader load_table)
    : name_(std::move(name)), load_table_(or_builtin_table(std::move(load_table))) {
  // Creates the shared logger here instead of at the first parse.
  oxa2_parser_log();
}

int Oxa2ModelParser::parse(std::shared_ptr<modelNode> node, const zq_blob* blob) {
  oxa2_parser_log()->trace("entry into parse_model");
  // The lambda captures this and forwards to parse_model_header. parse_blob_bytes also receives
  // the node, the blob and ZQ_HOST_OUT_OF_MEMORY.
  return parse_blob_bytes(node, blob, ZQ_HOST_OUT_OF_MEMORY,
                          [this](const uint8_t* data, uint64_t length, modelNode& n) {
                            return parse_model_header(data, length, n);
                          });
}

void Oxa2ModelParser::free(modelNode* node) {
  // A null node is ignored.
  if (node != nullptr) {
    release_io_blocks(*node);
  }
}

int Oxa2ModelParser::parse_model_header(const uint8_t* data, uint64_t length,
                                        modelNode& node) const {
  oxa2_parser_log()->trace("entry to parse_model_header");
  clear_node(node);

  // The verifier (and every accessor after it) reads scalars at their natural alignment relative
  // to the buffer start, so a buffer that does not start 8-aligned is read from an aligned copy.
  if (data == nullptr || length == 0 || length >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "model blob is empty or too large, length",
                     length);
    return ZQ_MODEL_PARSE_FAILURE;
  }
  std::vector<uint64_t> aligned;
  const uint8_t* buf = data;
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(uint64_t) != 0) {
    // Rounds the byte count up to whole words: 13 bytes take (13 + 7) / 8 = 2 words, or 16 bytes,
    // of which only the first 13 are copied.
    aligned.resize((length + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(aligned.data(), data, length);
    buf = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  // The verifier gets the original length, not the padded size of the copy, so the copy's trailing
  // bytes never count as part of the buffer.
  flatbuffers::Verifier verifier(buf, static_cast<std::size_t>(length));
  if (!fb::VerifyModelBlobBuffer(verifier)) {
    OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "model blob failed verification");
    return ZQ_MODEL_PARSE_FAILURE;
  }

  // The root and every table below it are read only after the verifier has accepted the buffer.
  const fb::ModelBlob* root = fb::GetModelBlob(buf);
  // The union accessor returns null both when the union holds another table type and when it holds
  // nothing; either case is refused.
  const fb::IoTable* io = root->io_table_as_IoTable();
  if (io == nullptr) {
    OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "model blob has no io table");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  const fb::ModelVersion* version = root->version();
  if (version == nullptr) {
    OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "model blob has no version");
    return ZQ_MODEL_PARSE_FAILURE;
  }
  const auto* inputs = io->inputs();
  const auto* outputs = io->outputs();
  const auto* tensors = io->tensors();
  // A verified vector cannot hold more than 2^31 / 4 offsets, so the counts fit an int32.
  node.num_inputs = inputs == nullptr ? 0 : static_cast<int32_t>(inputs->size());
  node.num_outputs = outputs == nullptr ? 0 : static_cast<int32_t>(outputs->size());
  // The type is fixed to vision; nothing in the buffer chooses it.
  node.model_type = kModelTypeVision;

  const utils::PackedVersion installed{version->major(), version->minor(), version->patch(),
                                       version->patch_minor()};
  utils::VersionTable table;
  // The table is loaded on every parse rather than cached, so each call sees what the loader
  // returns at that moment.
  load_table_(table);
  // Only the "cnn_model" entry decides, so a table without that entry refuses every model. This
  // path returns without an error line, and before the version is written into the node.
  if (!utils::is_version_compatible(table["cnn_model"], installed)) {
    return ZQ_MODEL_UNSUPPORTED_VERSION;
  }
  // The version is written only after it has been accepted.
  node.version[0] = installed.major;
  node.version[1] = installed.minor;
  node.version[2] = installed.patch;
  node.version[3] = installed.patch_minor;

  // Tensors by id. A duplicate id would count one input's bytes twice in the total while its
  // own size is overwritten; an input and an output layer may still share one tensor id.
  std::unordered_map<int32_t, const fb::TensorInfo*> by_id;
  // Without a tensor vector the map stays empty, and the pairing below then refuses any layer.
  if (tensors != nullptr) {
    by_id.reserve(tensors->size());
    for (const fb::TensorInfo* t : *tensors) {
      if (!by_id.emplace(t->id(), t).second) {
        OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "duplicate tensor id", t->id());
        return ZQ_MODEL_PARSE_FAILURE;
      }
    }
  }
  std::vector<Pair<fb::InputLayer>> in_pairs;
  std::vector<Pair<fb::OutputLayer>> out_pairs;
  // Inputs are paired before outputs. The first failure stops the parse, so outputs are not
  // examined once an input fails.
  if (!pair_layers(inputs, by_id, "input", in_pairs) ||
      !pair_layers(outputs, by_id, "output", out_pairs)) {
    return ZQ_MODEL_PARSE_FAILURE;
  }

  // After successful pairing, in_pairs and out_pairs hold exactly one entry per layer. These
  // counts therefore equal the pair counts the loops below index by.
  const auto n_in = static_cast<std::size_t>(node.num_inputs);
  const auto n_out = static_cast<std::size_t>(node.num_outputs);
  node.inputs = allocate<modelInput>(n_in);
  node.input_sizes = allocate<int32_t>(n_in);
  if (node.inputs == nullptr || node.input_sizes == nullptr) {
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  node.outputs = allocate<modelOutput>(n_out);
  node.output_sizes = allocate<int32_t>(n_out);
  if (node.outputs == nullptr || node.output_sizes == nullptr) {
    return ZQ_HOST_OUT_OF_MEMORY;
  }

  // Kept in 64 bits so that adding one more int32 size cannot overflow before the range check.
  int64_t total = 0;
  for (std::size_t j = 0; j < in_pairs.size(); ++j) {
    modelInput& rec = node.inputs[j];
    fill_input(*in_pairs[j].layer, rec);
    // tensor_size writes the product of the six dimension fields into rec.size and reports failure
    // for values it cannot represent. For example, 1·3·224·224 with bpp and nc of 1 gives 150528.
    if (!tensor_size(rec.outer_dim, rec.depth, rec.height, rec.width, rec.bpp, rec.nc, rec.size)) {
      OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "input size out of range, blob id",
                       rec.blob_id);
      return ZQ_MODEL_PARSE_FAILURE;
    }
    total += rec.size;
    // Checked after each addition. Two inputs of 2^30 bytes each reach 2^31, one past INT32_MAX,
    // and are refused.
    if (total > std::numeric_limits<int32_t>::max()) {
      OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "total input size out of range");
      return ZQ_MODEL_PARSE_FAILURE;
    }
    node.input_sizes[j] = rec.size;
  }
  for (std::size_t j = 0; j < out_pairs.size(); ++j) {
    modelOutput& rec = node.outputs[j];
    fill_output(*out_pairs[j].layer, rec);
    // Output sizes come straight from output_buffer_size, not from the dimensions. Zero or
    // negative is refused.
    if (rec.output_buffer_size <= 0) {
      OXA_LOG_REPEATED(*oxa2_parser_log(), logger::kError, "output size out of range, blob id",
                       rec.blob_id);
      return ZQ_MODEL_PARSE_FAILURE;
    }
    node.output_sizes[j] = rec.output_buffer_size;
  }
  // The cast fits because the running total was bounded at every step.
  node.input_size = static_cast<int32_t>(total);
  oxa2_parser_log()->trace("exit from parse_model_header");
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib::model
