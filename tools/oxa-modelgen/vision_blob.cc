/*
 * Builds FlatBuffers model blobs for vision models from a plain description. Nested objects are
 * created first: sections, then tensors, inputs and outputs, then the io table and version. After
 * that, one ModelBlob root records their offsets, because a FlatBuffers table cannot be built
 * while another is open. Empty sections and empty strings become null offsets and are left out of
 * the blob. simple_vision_model makes a description with consecutive tensors. add_sim_sections
 * then fills its sections from that description: the simulated chip's descriptor, a command stream
 * with known commands, and filler images.
 */
#include "tools/oxa-modelgen/vision_blob.h"

#include <algorithm>
#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "client_lib/model/model_blob_generated.h"
#include "platform/oxa2sim/fw/formats.h"

namespace vlt::zeu::tools::modelgen {
namespace {

namespace fb = model_blob;
namespace oxa2sim = platform::oxa2sim;

flatbuffers::Offset<flatbuffers::String> opt_string(flatbuffers::FlatBufferBuilder& b,
                                                    const std::string& s) {
  // A null offset leaves the field out of the table, so an empty name is never written as a
  // string.
  return s.empty() ? flatbuffers::Offset<flatbuffers::String>() : b.CreateString(s);
}

flatbuffers::Offset<flatbuffers::Vector<float>> opt_floats(flatbuffers::FlatBufferBuilder& b,
                                                           const std::vector<float>& v) {
  return v.empty() ? flatbuffers::Offset<flatbuffers::Vector<float>>() : b.CreateVector(v);
}

flatbuffers::Offset<fb::InputLayer> build_input(flatbuffers::FlatBufferBuilder& b,
                                                const InputDesc& in) {
  // Every string and vector is created before InputLayerBuilder starts, because FlatBuffers
  // forbids creating objects while a table is open.
  const auto name = opt_string(b, in.name);
  const auto blob_name = opt_string(b, in.blob_name);
  const auto layout = opt_string(b, in.layout);
  const auto type = opt_string(b, in.type);
  const auto mean = opt_floats(b, in.mean);
  const auto scale = opt_floats(b, in.scale);
  fb::InputLayerBuilder l(b);
  l.add_inputQn(in.inputQn);
  l.add_aspect_resize(in.aspect_resize);
  l.add_aspect_resize_scale(in.aspect_resize_scale);
  l.add_bgr2rgb(in.bgr2rgb);
  l.add_blob_id(in.blob_id);
  l.add_blob_name(blob_name);
  l.add_bpp(in.bpp);
  l.add_center_crop(in.center_crop);
  l.add_interpolation(in.interpolation);
  l.add_isSigned(in.isSigned);
  l.add_layer_id(in.layer_id);
  l.add_layout(layout);
  l.add_mean(mean);
  l.add_mirror(in.mirror);
  l.add_name(name);
  l.add_outputScale(in.outputScale);
  l.add_qmode(in.qmode);
  l.add_scale(scale);
  l.add_width(in.width);
  l.add_height(in.height);
  l.add_nc(in.nc);
  l.add_depth(in.depth);
  l.add_outer_dim(in.outer_dim);
  l.add_type(type);
  return l.Finish();
}

flatbuffers::Offset<fb::OutputLayer> build_output(flatbuffers::FlatBufferBuilder& b,
                                                  const OutputDesc& out) {
  const auto blob_name = opt_string(b, out.blob_name);
  const auto name = opt_string(b, out.name);
  const auto parent = opt_string(b, out.fused_parent_name);
  const auto layout = opt_string(b, out.layout);
  const auto type = opt_string(b, out.type);
  // Unlike the other strings, a set but empty layer_output_type is still written. Only an unset
  // optional leaves the field out.
  const auto lot = out.layer_output_type ? b.CreateString(*out.layer_output_type)
                                         : flatbuffers::Offset<flatbuffers::String>();
  fb::OutputLayerBuilder l(b);
  l.add_blob_id(out.blob_id);
  l.add_blob_name(blob_name);
  l.add_bpp(out.bpp);
  l.add_fused_parent_id(out.fused_parent_id);
  l.add_name(name);
  l.add_aux_value(out.aux_value);
  l.add_fused_parent_name(parent);
  l.add_isOutputFloat(out.isOutputFloat);
  l.add_isSigned(out.isSigned);
  l.add_isStructFormat(out.isStructFormat);
  l.add_layer_output_type(lot);
  l.add_layout(layout);
  l.add_max_dynamic_id(out.max_dynamic_id);
  l.add_num_classes(out.num_classes);
  l.add_offset(out.offset);
  l.add_outputQn(out.outputQn);
  l.add_outputScale(out.outputScale);
  l.add_width(out.width);
  l.add_height(out.height);
  l.add_nc(out.nc);
  l.add_depth(out.depth);
  l.add_outer_dim(out.outer_dim);
  l.add_output_buffer_size(out.output_buffer_size);
  l.add_type(type);
  return l.Finish();
}

// A section table of type Section over `bytes`, or nothing for an empty section.
template <typename Section, typename Builder>
flatbuffers::Offset<void> build_section(flatbuffers::FlatBufferBuilder& b,
                                        const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    // The null offset makes build_vision_blob leave out both the union type and its value.
    return 0;
  }
  const auto data = b.CreateVector(bytes);
  Builder s(b);
  s.add_data(data);
  return s.Finish().Union();
}

void put_u32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    // The value is written least significant byte first, whatever the host order. For example,
    // 0x01020304 becomes 04 03 02 01.
    out[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// A small non-empty image for a section that only has to exist.
std::vector<uint8_t> filler(const char* tag, std::size_t size) {
  std::vector<uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Bytes cycle through the tag's characters, and each full pass adds 1. With "nnp", bytes 0..2
    // are 'n','n','p' and byte 3 is 'n' + 1. The tag must be non-empty, since its length is a
    // divisor.
    v[i] = static_cast<uint8_t>(tag[i % std::strlen(tag)] + i / std::strlen(tag));
  }
  return v;
}

}  // namespace

std::vector<uint8_t> build_vision_blob(const VisionModelDesc& desc) {
  // 1024 is only the starting capacity, and the builder grows as needed.
  flatbuffers::FlatBufferBuilder b(1024);
  const SectionsDesc& s = desc.sections;
  const auto nnp =
      build_section<fb::NnpKernelSection, fb::NnpKernelSectionBuilder>(b, s.nnp_kernel);
  const auto params = build_section<fb::ParamsSection, fb::ParamsSectionBuilder>(b, s.params);
  const auto vpu_params =
      build_section<fb::VpuParamsSection, fb::VpuParamsSectionBuilder>(b, s.vpu_params);
  const auto vpu_kernel =
      build_section<fb::VpuKernelSection, fb::VpuKernelSectionBuilder>(b, s.vpu_kernel);
  const auto weights = build_section<fb::WeightsSection, fb::WeightsSectionBuilder>(b, s.weights);
  const auto cmd =
      build_section<fb::CmdStreamSection, fb::CmdStreamSectionBuilder>(b, s.cmd_stream);

  flatbuffers::Offset<void> io;
  if (desc.with_io_table) {
    // Each TensorInfo is finished before the next starts, and the vectors of offsets are made only
    // after all the children exist.
    std::vector<flatbuffers::Offset<fb::TensorInfo>> tensors;
    for (const TensorDesc& t : desc.tensors) {
      fb::TensorInfoBuilder tb(b);
      tb.add_id(t.id);
      tb.add_offset(t.offset);
      tb.add_size(t.size);
      tensors.push_back(tb.Finish());
    }
    std::vector<flatbuffers::Offset<fb::InputLayer>> inputs;
    for (const InputDesc& in : desc.inputs) {
      inputs.push_back(build_input(b, in));
    }
    std::vector<flatbuffers::Offset<fb::OutputLayer>> outputs;
    for (const OutputDesc& out : desc.outputs) {
      outputs.push_back(build_output(b, out));
    }
    const auto tv = b.CreateVector(tensors);
    const auto iv = b.CreateVector(inputs);
    const auto ov = b.CreateVector(outputs);
    fb::IoTableBuilder ib(b);
    ib.add_tensors(tv);
    ib.add_inputs(iv);
    ib.add_outputs(ov);
    // Explicit counts may disagree with the lists, which lets a fixture declare a different number
    // of inputs or outputs than it carries.
    ib.add_num_inputs(desc.num_inputs.value_or(static_cast<int32_t>(desc.inputs.size())));
    ib.add_num_outputs(desc.num_outputs.value_or(static_cast<int32_t>(desc.outputs.size())));
    ib.add_scratch_size(desc.scratch_size);
    io = ib.Finish().Union();
  }
  flatbuffers::Offset<fb::ModelVersion> version;
  if (desc.with_version) {
    version = fb::CreateModelVersion(b, desc.version[0], desc.version[1], desc.version[2],
                                     desc.version[3]);
  }
  fb::ModelBlobBuilder root(b);
  // Each union needs its type tag set together with its value. A section left null gets neither.
  if (!nnp.IsNull()) {
    root.add_nnp_kernel_type(fb::NnpKernelUnion_NnpKernelSection);
    root.add_nnp_kernel(nnp);
  }
  if (!params.IsNull()) {
    root.add_params_type(fb::ParamsUnion_ParamsSection);
    root.add_params(params);
  }
  if (!vpu_params.IsNull()) {
    root.add_vpu_params_type(fb::VpuParamsUnion_VpuParamsSection);
    root.add_vpu_params(vpu_params);
  }
  if (!vpu_kernel.IsNull()) {
    root.add_vpu_kernel_type(fb::VpuKernelUnion_VpuKernelSection);
    root.add_vpu_kernel(vpu_kernel);
  }
  if (!weights.IsNull()) {
    root.add_weights_type(fb::WeightsUnion_WeightsSection);
    root.add_weights(weights);
  }
  if (!cmd.IsNull()) {
    root.add_cmd_stream_type(fb::CmdStreamUnion_CmdStreamSection);
    root.add_cmd_stream(cmd);
  }
  if (!io.IsNull()) {
    root.add_io_table_type(fb::IoTableUnion_IoTable);
    root.add_io_table(io);
  }
  if (!version.IsNull()) {
    root.add_version(version);
  }
  // The crc is written even when it is 0.
  root.add_crc(desc.crc);
  fb::FinishModelBlobBuffer(b, root.Finish());
  // The bytes are copied out because the buffer belongs to the builder, which is destroyed on
  // return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

VisionModelDesc simple_vision_model(const std::vector<int32_t>& in_sizes,
                                    const std::vector<int32_t>& out_sizes) {
  VisionModelDesc d;
  int32_t offset = 0;
  for (std::size_t i = 0; i < in_sizes.size(); ++i) {
    InputDesc in;
    in.blob_id = static_cast<int32_t>(1 + i);
    in.layer_id = static_cast<int32_t>(i);
    in.name = "input" + std::to_string(i);
    in.width = in_sizes[i];
    d.inputs.push_back(in);
    // Input tensors are packed one after another from offset 0. For example, sizes {12, 4} give
    // offsets 0 and 12.
    d.tensors.push_back({in.blob_id, offset, in_sizes[i]});
    offset += in_sizes[i];
  }
  // Outputs restart at offset 0 because they lie in a separate output area. Sizes {8, 2} give
  // offsets 0 and 8.
  offset = 0;
  for (std::size_t k = 0; k < out_sizes.size(); ++k) {
    OutputDesc out;
    out.blob_id = static_cast<int32_t>(101 + k);
    // Each output's fused parent id is one less than its blob id.
    out.fused_parent_id = static_cast<int32_t>(100 + k);
    out.name = "output" + std::to_string(k);
    out.width = out_sizes[k];
    out.output_buffer_size = out_sizes[k];
    out.layer_output_type = "classification";
    d.outputs.push_back(out);
    d.tensors.push_back({out.blob_id, offset, out_sizes[k]});
    offset += out_sizes[k];
  }
  return d;
}

std::vector<uint8_t> sim_vision_descriptor(const VisionModelDesc& desc,
                                           const SimVisionOptions& sim) {
  uint32_t in_size = 0;
  std::vector<TensorDesc> outs;
  for (const TensorDesc& t : desc.tensors) {
    // Tensors are classified by blob id. An id found among the inputs counts as an input even if
    // an output shares it, and a tensor matching neither is ignored.
    const bool is_input = std::any_of(desc.inputs.begin(), desc.inputs.end(),
                                      [&](const InputDesc& in) { return in.blob_id == t.id; });
    const bool is_output = std::any_of(desc.outputs.begin(), desc.outputs.end(),
                                       [&](const OutputDesc& o) { return o.blob_id == t.id; });
    if (is_input) {
      // in_size is the sum of the sizes of every input tensor. For example, inputs of 12 and 4
      // bytes give 16.
      in_size += static_cast<uint32_t>(t.size);
    } else if (is_output) {
      outs.push_back(t);
    }
  }
  // Output records follow offset order. stable_sort keeps tensors with equal offsets in their
  // order in the tensor list.
  std::stable_sort(outs.begin(), outs.end(),
                   [](const TensorDesc& a, const TensorDesc& b) { return a.offset < b.offset; });
  oxa2sim::SimVisionHeader h;
  h.kind = sim.kind;
  h.in_size = in_size;
  h.n_out = static_cast<uint32_t>(outs.size());
  h.cycles = sim.cycles;
  h.seed = sim.seed;
  // The descriptor is the header image followed by one offset and size record for each output.
  std::vector<uint8_t> d(sizeof h + outs.size() * sizeof(oxa2sim::SimVisionOutput));
  std::memcpy(d.data(), &h, sizeof h);
  for (std::size_t k = 0; k < outs.size(); ++k) {
    const oxa2sim::SimVisionOutput o{static_cast<uint32_t>(outs[k].offset),
                                     static_cast<uint32_t>(outs[k].size)};
    std::memcpy(d.data() + sizeof h + k * sizeof o, &o, sizeof o);
  }
  return d;
}

std::vector<uint8_t> sim_cmd_stream(uint32_t netid) {
  // Commands of known ids with their lengths in bytes.
  constexpr struct {
    uint8_t id;
    uint32_t len;
  } kCommands[] = {{2, 64}, {8, 32}, {4, 96}, {10, 32}, {9, 64}};
  constexpr uint32_t kHeader = 28;
  // The declared size covers the header and the five commands: 28 + 64 + 32 + 96 + 32 + 64 = 316.
  uint32_t size = kHeader;
  for (const auto& c : kCommands) {
    size += c.len;
  }
  // The 8 extra bytes lie past the declared size, and bytes 12 to 15 of the header stay zero.
  std::vector<uint8_t> s(size + 8);
  put_u32(s, 0, netid);
  put_u32(s, 4, 1);  // csid
  put_u32(s, 8, 0);  // qset
  put_u32(s, 16, sizeof(kCommands) / sizeof(kCommands[0]));
  put_u32(s, 20, size);
  put_u32(s, 24, 0);  // prefetchSize
  uint32_t at = kHeader;
  uint8_t qid = 1;
  for (const auto& c : kCommands) {
    s[at] = c.id;
    // Queue ids run from 1 to 5 in command order.
    s[at + 1] = qid++;
    for (uint32_t i = 2; i < c.len; ++i) {
      // The rest of each command is filled with the low byte of its absolute position in the
      // stream.
      s[at + i] = static_cast<uint8_t>(at + i);
    }
    at += c.len;
  }
  for (uint32_t i = size; i < s.size(); ++i) {
    // The trailing bytes take the values 0xA0 to 0xA7.
    s[i] = static_cast<uint8_t>(0xA0 + (i - size));
  }
  return s;
}

void add_sim_sections(VisionModelDesc& desc, const SimVisionOptions& sim, int32_t crc) {
  desc.crc = crc;
  // The descriptor is derived from the tensors, inputs and outputs already in desc, so those must
  // be set before this call.
  desc.sections.params = sim_vision_descriptor(desc, sim);
  // The crc also becomes the command stream's netid.
  desc.sections.cmd_stream = sim_cmd_stream(static_cast<uint32_t>(crc));
  desc.sections.nnp_kernel = filler("nnp", 64);
  desc.sections.vpu_params = filler("vpup", 32);
  desc.sections.vpu_kernel = filler("vpuk", 64);
  desc.sections.weights = filler("wts", 256);
}

}  // namespace vlt::zeu::tools::modelgen
