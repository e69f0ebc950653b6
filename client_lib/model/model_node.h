// The client library's parsed model record, filled once by a model parser, then read (kept per
// session after a load and copied into the public model record). Not synchronised: one thread fills
// it, readers see it only after the fill.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "client_lib/model/llm_params.h"

namespace vlt::zeu::client_lib::model {

inline constexpr int kModelTypeNone = 0;
inline constexpr int kModelTypeVision = 1;
inline constexpr int kModelTypeLlm = 2;
inline constexpr int kModelTypeLlmDynV2 = 3;

// Widths of the text fields, terminating NUL included.
inline constexpr int kNameLen = 256;
inline constexpr int kShortTextLen = 50;
inline constexpr int kVectorLen = 5;  // elements of mean and scale

// layer_output_type values.
inline constexpr int32_t kOutputClassification = 0;
inline constexpr int32_t kOutputDetection = 1;
inline constexpr int32_t kOutputSemanticSegmentation = 2;
inline constexpr int32_t kOutputOther = 3;

// One model input.
struct modelInput {
  int32_t layer_id = 0;
  int32_t blob_id = 0;  // ties the input to its tensor
  int32_t size = 0;     // outer_dim * depth * height * width * bpp * nc bytes
  int32_t width = 0;
  int32_t height = 0;
  int32_t nc = 0;
  int32_t depth = 0;
  int32_t outer_dim = 0;
  int32_t reserved = 0;
  char name[kNameLen] = {};
  char blob_name[kNameLen] = {};
  char layout[kShortTextLen] = {};
  char type[kShortTextLen] = {};
  bool aspect_resize = false;
  bool mirror = false;
  bool center_crop = false;
  bool bgr2rgb = false;
  float mean[kVectorLen] = {};
  float scale[kVectorLen] = {};
  float inputQn = 0;
  float interpolation = 0;
  bool isSigned = false;
  int32_t bpp = 0;
  float outputScale = 0;
  float aspect_resize_scale = 0;
};

// One model output.
struct modelOutput {
  int32_t fused_parent_id = 0;
  int32_t blob_id = 0;  // ties the output to its tensor
  int32_t aux_value = 0;
  int32_t output_buffer_size = 0;  // byte size; the value in output_sizes
  int32_t width = 0;
  int32_t height = 0;
  int32_t nc = 0;
  int32_t depth = 0;
  int32_t outer_dim = 0;
  int32_t bpp = 0;
  int32_t num_classes = 0;
  bool isStructFormat = false;
  bool isOutputFloat = false;
  bool isSigned = false;
  float outputQn = 0;
  float outputScale = 0;
  int32_t offset = 0;
  char name[kNameLen] = {};
  char blob_name[kNameLen] = {};
  char fused_parent_name[kNameLen] = {};
  char layout[kShortTextLen] = {};
  char type[kShortTextLen] = {};
  int32_t max_dynamic_id = 0;     // greater than 1 marks a dynamic output
  int32_t layer_output_type = 0;  // kOutputClassification .. kOutputOther
};

// The parsed model. The arrays and the header block are owned by the record; the parser's free
// releases them early (they are released with the record in any case).
struct modelNode {
  int32_t model_type = kModelTypeNone;  // kModelTypeVision, kModelTypeLlm, kModelTypeLlmDynV2 or 0
  uint8_t version[4] = {};              // major, minor, patch, patch_minor
  char name[kNameLen] = {};
  uint64_t endpoint_mask = 0;
  int32_t model_id = 0;
  int32_t num_inputs = 0;
  int32_t num_outputs = 0;
  int32_t input_size = 0;  // sum of input sizes: the inference payload size
  std::unique_ptr<int32_t[]> input_sizes;   // num_inputs entries, in input order
  std::unique_ptr<int32_t[]> output_sizes;  // num_outputs entries, in output order
  std::unique_ptr<modelInput[]> inputs;     // num_inputs records
  std::unique_ptr<modelOutput[]> outputs;   // num_outputs records
  bool has_cp_layers = false;
  std::unique_ptr<llm_params_t> llm_params;  // LLM models: the file's header, kept whole

  // The version as one little-endian word: major in bits 0-7 ... patch_minor in bits 24-31.
  [[nodiscard]] uint32_t packed_version() const {
    return uint32_t{version[0]} | uint32_t{version[1]} << 8 | uint32_t{version[2]} << 16 |
           uint32_t{version[3]} << 24;
  }
};

// Shared by the parsers.

// Copies at most max_chars characters of `src` (stopping at a NUL) into `dst` and terminates it;
// the rest of `dst` is zeroed. max_chars must be smaller than dst_len.
void copy_text(char* dst, int dst_len, std::string_view src, int max_chars);

// layer_output_type from its text: compared whole and case-sensitively; any other text is 3.
[[nodiscard]] int32_t output_type_from_text(std::string_view text);

// Byte size of a tensor: the product of the six factors computed in 64 bits. Returns false when a
// factor is not positive or the product does not fit a positive int32.
[[nodiscard]] bool tensor_size(int32_t outer_dim, int32_t depth, int32_t height, int32_t width,
                               int32_t bpp, int32_t nc, int32_t& size_out);

// Clears every field; releases the arrays and the header block.
void clear_node(modelNode& node);

// Releases the input/output records and size arrays and clears the pointers (vision and legacy
// parsers' free).
void release_io_blocks(modelNode& node);

}  // namespace vlt::zeu::client_lib::model
