// Writes vision-model blobs (the FlatBuffers model buffer) from a short description, through the
// schema's builder. Stateless: any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlt::zeu::tools::modelgen {

struct TensorDesc {
  int32_t id = 0;
  int32_t offset = 0;
  int32_t size = 0;
};

// One InputLayer; strings left empty are not written (they read as empty texts).
struct InputDesc {
  int32_t layer_id = 0;
  int32_t blob_id = 0;
  std::string name;
  std::string blob_name;
  std::string layout;
  std::string type;
  int32_t outer_dim = 1;
  int32_t depth = 1;
  int32_t height = 1;
  int32_t width = 1;
  int32_t nc = 1;
  int32_t bpp = 1;
  float inputQn = 0;
  float aspect_resize = 0;
  float aspect_resize_scale = 0;
  int32_t bgr2rgb = 0;
  int32_t center_crop = 0;
  int32_t interpolation = 0;
  int32_t isSigned = 0;
  int32_t mirror = 0;
  int32_t outputScale = 1;
  int32_t qmode = 0;
  std::vector<float> mean;   // written when not empty
  std::vector<float> scale;  // written when not empty
};

// One OutputLayer.
struct OutputDesc {
  int32_t blob_id = 0;
  int32_t fused_parent_id = 0;
  int32_t aux_value = 0;
  int32_t bpp = 1;
  int32_t isOutputFloat = 0;
  int32_t isSigned = 0;
  int32_t isStructFormat = 0;
  int32_t max_dynamic_id = 1;
  int32_t num_classes = 0;
  int32_t offset = 0;
  int32_t outputScale = 1;
  int32_t width = 1;
  int32_t height = 1;
  int32_t nc = 1;
  int32_t depth = 1;
  int32_t outer_dim = 1;
  int32_t output_buffer_size = 0;
  float outputQn = 0;
  std::string name;
  std::string blob_name;
  std::string fused_parent_name;
  std::string layout;
  std::string type;
  std::optional<std::string> layer_output_type;  // absent when unset
};

// The six sections, as the device takes them. An empty section is not written.
struct SectionsDesc {
  std::vector<uint8_t> nnp_kernel;
  std::vector<uint8_t> params;
  std::vector<uint8_t> vpu_params;
  std::vector<uint8_t> vpu_kernel;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> cmd_stream;
};

struct VisionModelDesc {
  // The client library accepts the versions the built-in table lists for "cnn_model".
  std::array<uint8_t, 4> version{1, 0, 0, 0};
  int32_t crc = 0;
  SectionsDesc sections;
  std::vector<TensorDesc> tensors;
  std::vector<InputDesc> inputs;
  std::vector<OutputDesc> outputs;
  std::optional<int32_t> num_inputs;   // default: inputs.size()
  std::optional<int32_t> num_outputs;  // default: outputs.size()
  int32_t scratch_size = 0;
  // For malformed fixtures: leave out the io table or the version table.
  bool with_io_table = true;
  bool with_version = true;
};

// The blob described.
[[nodiscard]] std::vector<uint8_t> build_vision_blob(const VisionModelDesc& desc);

// A model whose inputs and outputs are consecutive tensors: input i is one tensor of in_sizes[i]
// bytes (shape 1 x 1 x 1 x size, bpp 1) with blob id 1 + i, output k one of out_sizes[k] bytes with
// blob id 101 + k; inputs from offset 0, outputs from offset 0 of the output area, in order.
[[nodiscard]] VisionModelDesc simple_vision_model(const std::vector<int32_t>& in_sizes,
                                                  const std::vector<int32_t>& out_sizes);

// What the simulated chip computes for a vision model (descriptor "OXSIMVS1" at the start of the
// params section).
struct SimVisionOptions {
  uint32_t kind = 0;  // 0 pattern, 1 echo
  uint32_t cycles = 0;
  uint32_t seed = 0;
};

// Makes `desc` ready for the simulated chip: the params section starts with the descriptor (input
// size, the output tensors' offsets and sizes in offset order), the command stream has a header and
// five known commands, the other sections are small non-empty images, and crc is the given id.
void add_sim_sections(VisionModelDesc& desc, const SimVisionOptions& sim, int32_t crc);

// The descriptor bytes alone.
[[nodiscard]] std::vector<uint8_t> sim_vision_descriptor(const VisionModelDesc& desc,
                                                         const SimVisionOptions& sim);

// A command stream: header (netid, csid, qset, ncmds, size at +20, prefetchSize) and five commands
// of known ids, followed by 8 trailing bytes so that the last-word reads stay inside the section.
[[nodiscard]] std::vector<uint8_t> sim_cmd_stream(uint32_t netid);

}  // namespace vlt::zeu::tools::modelgen
