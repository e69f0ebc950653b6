/*
 * Helpers the model parsers share for filling a modelNode: bounded text copies into fixed-width
 * fields, output-type lookup from text, overflow-checked tensor sizes, and release or full reset
 * of the record's owned blocks.
 */
#include "client_lib/model/model_node.h"

#include <cstring>
#include <limits>

namespace vlt::zeu::client_lib::model {

// Zeroes the whole field first, so the result is always terminated and no earlier bytes survive.
// For example, with src "ab\0cd", max_chars 255 and dst_len 256, n stops at the NUL at 2, under
// the limit of 255, so the result is "ab".
void copy_text(char* dst, int dst_len, std::string_view src, int max_chars) {
  std::memset(dst, 0, static_cast<std::size_t>(dst_len));
  std::size_t n = src.size();
  if (const auto nul = src.find('\0'); nul != std::string_view::npos) {
    n = nul;
  }
  // The limit is the smaller of max_chars and dst_len - 1, so at least the last byte stays NUL.
  const auto limit = static_cast<std::size_t>(max_chars < dst_len ? max_chars : dst_len - 1);
  if (n > limit) {
    n = limit;
  }
  if (n != 0) {
    std::memcpy(dst, src.data(), n);
  }
}

int32_t output_type_from_text(std::string_view text) {
  if (text == "classification") {
    return kOutputClassification;
  }
  if (text == "detection") {
    return kOutputDetection;
  }
  if (text == "semantic_segmentation") {
    return kOutputSemanticSegmentation;
  }
  return kOutputOther;
}

bool tensor_size(int32_t outer_dim, int32_t depth, int32_t height, int32_t width, int32_t bpp,
                 int32_t nc, int32_t& size_out) {
  // size_out is written only when every factor passes; any refusal leaves it as the caller had it.
  int64_t product = 1;
  for (const int32_t factor : {outer_dim, depth, height, width, bpp, nc}) {
    if (factor <= 0) {
      return false;
    }
    // Both operands are below 2^31, so the product cannot overflow 64 bits before the check.
    product *= factor;
    if (product > std::numeric_limits<int32_t>::max()) {
      return false;
    }
  }
  size_out = static_cast<int32_t>(product);
  return true;
}

void release_io_blocks(modelNode& node) {
  node.input_sizes.reset();
  node.output_sizes.reset();
  node.inputs.reset();
  node.outputs.reset();
}

// Assigning a fresh record resets every field and destroys the owned arrays and header block.
void clear_node(modelNode& node) { node = modelNode{}; }

}  // namespace vlt::zeu::client_lib::model
