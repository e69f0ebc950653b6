/*
 * Tests Oxa2ModelParser on model descriptions that build_vision_blob turns into buffers. The
 * fixture creates a fresh node for each parse and keeps it in node_, so each case can inspect the
 * records, size arrays and version afterwards. The cases cover field copying, ordering by tensor
 * offset, flag conversion, output-type text and version checks against the table. They also cover
 * refusal of malformed, truncated, random and corrupted buffers, a buffer starting at an unaligned
 * address, and release through free.
 */
#include "client_lib/model/oxa2_model_parser.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include "client_lib/model/model_test_util.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::client_lib::model {
namespace {

using testing::blob_of;
using tools::modelgen::build_vision_blob;
using tools::modelgen::InputDesc;
using tools::modelgen::OutputDesc;
using tools::modelgen::simple_vision_model;
using tools::modelgen::VisionModelDesc;

class Oxa2ModelParserTest : public ::testing::Test {
 protected:
  // parse goes from a description to bytes. parse_bytes takes raw bytes directly, so cases can
  // feed truncated or corrupted buffers.
  int parse(const VisionModelDesc& desc) { return parse_bytes(build_vision_blob(desc)); }
  int parse_bytes(const std::vector<uint8_t>& bytes) {
    // A new node on each call, so a failed parse cannot inherit arrays from an earlier success.
    node_ = std::make_shared<modelNode>();
    const zq_blob blob = blob_of(bytes);
    return parser_.parse(node_, &blob);
  }

  // No table loader is passed, so the parser uses the constructor's default.
  Oxa2ModelParser parser_{"oxa2_model_parser"};
  std::shared_ptr<modelNode> node_;
};

TEST_F(Oxa2ModelParserTest, RgbInputGivesItsByteSizeAndThePayloadSize) {
  VisionModelDesc d = simple_vision_model({1}, {1000});
  InputDesc& in = d.inputs[0];
  // The size is 1·3·224·224·1·1 = 150528 bytes. It must appear as the record size, the per-input
  // size and the total.
  in.outer_dim = 1, in.depth = 3, in.height = 224, in.width = 224, in.bpp = 1, in.nc = 1;
  d.tensors[0].size = 224 * 224 * 3;
  ASSERT_EQ(parse(d), ZQ_SUCCESS);
  EXPECT_EQ(node_->model_type, kModelTypeVision);
  EXPECT_EQ(node_->num_inputs, 1);
  EXPECT_EQ(node_->num_outputs, 1);
  EXPECT_EQ(node_->inputs[0].size, 224 * 224 * 3);
  EXPECT_EQ(node_->input_sizes[0], 224 * 224 * 3);
  EXPECT_EQ(node_->input_size, 224 * 224 * 3);
  EXPECT_EQ(node_->output_sizes[0], 1000);
  // The major part sits in the lowest byte, so 0x00000001 is version 1.0.0.0.
  EXPECT_EQ(node_->packed_version(), 0x00000001u);
}

TEST_F(Oxa2ModelParserTest, InputsAndOutputsFollowTheirTensorOffsets) {
  VisionModelDesc d = simple_vision_model({10, 20}, {30, 40});
  // Sorting by offset puts blob 2 (offset 0) before blob 1 (offset 4096). Sizes travel with their
  // layers, so input_sizes reads 20 then 10, and the total is 30.
  d.tensors[0].offset = 4096;  // input blob 1
  d.tensors[1].offset = 0;     // input blob 2
  d.tensors[2].offset = 512;   // output blob 101
  d.tensors[3].offset = -8;    // output blob 102: offsets compare as signed values
  ASSERT_EQ(parse(d), ZQ_SUCCESS);
  EXPECT_EQ(node_->inputs[0].blob_id, 2);
  EXPECT_EQ(node_->inputs[1].blob_id, 1);
  EXPECT_EQ(node_->input_sizes[0], 20);
  EXPECT_EQ(node_->input_sizes[1], 10);
  EXPECT_EQ(node_->input_size, 30);
  // Outputs sort by -8 then 512, so blob 102 comes before blob 101.
  EXPECT_EQ(node_->outputs[0].blob_id, 102);
  EXPECT_EQ(node_->outputs[1].blob_id, 101);
  EXPECT_EQ(node_->output_sizes[0], 40);
  EXPECT_EQ(node_->output_sizes[1], 30);
}

TEST_F(Oxa2ModelParserTest, EveryFieldReachesItsRecord) {
  VisionModelDesc d = simple_vision_model({1}, {1});
  d.version = {1, 0, 2, 3};
  InputDesc& in = d.inputs[0];
  // A 300-character name and a 60-character layout exercise the truncation: 255 and 49 characters
  // survive.
  in.layer_id = 7, in.name = std::string(300, 'n'), in.blob_name = "blob_in";
  in.layout = std::string(60, 'L'), in.type = "uint8";
  in.outer_dim = 2, in.depth = 3, in.height = 4, in.width = 5, in.nc = 6, in.bpp = 2;
  in.inputQn = 0.25f, in.aspect_resize = 0.5f, in.aspect_resize_scale = 1.5f;
  // bgr2rgb of 9 must still read as true.
  in.bgr2rgb = 9, in.center_crop = 1, in.interpolation = 2, in.isSigned = 1, in.mirror = 1;
  // Six mean values and two scale values. The expected arrays keep only the first five means and
  // pad scale with zeros.
  in.outputScale = 3, in.mean = {1, 2, 3, 4, 5, 6}, in.scale = {0.5f, 0.25f};
  // 2·3·4·5·6·2 = 1440, the size r.size must show. The parser derives that size from the layer
  // dimensions, not from this tensor field.
  d.tensors[0].size = 2 * 3 * 4 * 5 * 6 * 2;
  OutputDesc& out = d.outputs[0];
  out.fused_parent_id = 55, out.aux_value = 66, out.bpp = 4, out.isOutputFloat = 1;
  // isStructFormat of 2 becomes true like any nonzero value.
  out.isSigned = 0, out.isStructFormat = 2, out.max_dynamic_id = 3, out.num_classes = 1000;
  out.offset = -12, out.outputScale = 8, out.outputQn = 0.125f;
  out.width = 10, out.height = 11, out.nc = 12, out.depth = 13, out.outer_dim = 14;
  out.output_buffer_size = 4000, out.name = "prob", out.blob_name = "prob_blob";
  out.fused_parent_name = "fc", out.layout = "NC", out.type = "float";
  out.layer_output_type = "semantic_segmentation";
  ASSERT_EQ(parse(d), ZQ_SUCCESS);
  // {1, 0, 2, 3} packs one byte per part with major lowest, giving 0x03020001.
  EXPECT_EQ(node_->packed_version(), 0x03020001u);

  const modelInput& r = node_->inputs[0];
  EXPECT_EQ(r.layer_id, 7);
  EXPECT_EQ(r.blob_id, 1);
  EXPECT_EQ(r.size, 1440);
  EXPECT_EQ(r.outer_dim, 2);
  EXPECT_EQ(r.depth, 3);
  EXPECT_EQ(r.height, 4);
  EXPECT_EQ(r.width, 5);
  EXPECT_EQ(r.nc, 6);
  EXPECT_EQ(r.bpp, 2);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(std::string(r.name), std::string(255, 'n'));
  EXPECT_STREQ(r.blob_name, "blob_in");
  EXPECT_EQ(std::string(r.layout), std::string(49, 'L'));
  EXPECT_STREQ(r.type, "uint8");
  EXPECT_TRUE(r.aspect_resize);
  EXPECT_TRUE(r.mirror);
  EXPECT_TRUE(r.center_crop);
  EXPECT_TRUE(r.bgr2rgb);
  EXPECT_TRUE(r.isSigned);
  EXPECT_FLOAT_EQ(r.inputQn, 0.25f);
  EXPECT_FLOAT_EQ(r.aspect_resize_scale, 1.5f);
  EXPECT_FLOAT_EQ(r.interpolation, 2.0f);
  EXPECT_FLOAT_EQ(r.outputScale, 3.0f);
  const float mean[kVectorLen] = {1, 2, 3, 4, 5};
  const float scale[kVectorLen] = {0.5f, 0.25f, 0, 0, 0};
  for (int i = 0; i < kVectorLen; ++i) {
    EXPECT_FLOAT_EQ(r.mean[i], mean[i]) << i;
    EXPECT_FLOAT_EQ(r.scale[i], scale[i]) << i;
  }

  const modelOutput& o = node_->outputs[0];
  EXPECT_EQ(o.fused_parent_id, 55);
  EXPECT_EQ(o.blob_id, 101);
  EXPECT_EQ(o.aux_value, 66);
  EXPECT_EQ(o.output_buffer_size, 4000);
  EXPECT_EQ(node_->output_sizes[0], 4000);
  EXPECT_EQ(o.width, 10);
  EXPECT_EQ(o.height, 11);
  EXPECT_EQ(o.nc, 12);
  EXPECT_EQ(o.depth, 13);
  EXPECT_EQ(o.outer_dim, 14);
  EXPECT_EQ(o.bpp, 4);
  EXPECT_EQ(o.num_classes, 1000);
  EXPECT_TRUE(o.isStructFormat);
  EXPECT_TRUE(o.isOutputFloat);
  EXPECT_FALSE(o.isSigned);
  EXPECT_FLOAT_EQ(o.outputQn, 0.125f);
  EXPECT_FLOAT_EQ(o.outputScale, 8.0f);
  EXPECT_EQ(o.offset, -12);
  EXPECT_STREQ(o.name, "prob");
  EXPECT_STREQ(o.blob_name, "prob_blob");
  EXPECT_STREQ(o.fused_parent_name, "fc");
  EXPECT_STREQ(o.layout, "NC");
  EXPECT_STREQ(o.type, "float");
  EXPECT_EQ(o.max_dynamic_id, 3);
  EXPECT_EQ(o.layer_output_type, kOutputSemanticSegmentation);
}

TEST_F(Oxa2ModelParserTest, AbsentFieldsReadAsZeroAndEmpty) {
  VisionModelDesc d = simple_vision_model({4}, {4});
  // An emptied name must arrive as empty text, not leftover bytes.
  d.inputs[0].name.clear();
  d.outputs[0].layer_output_type.reset();
  ASSERT_EQ(parse(d), ZQ_SUCCESS);
  EXPECT_STREQ(node_->inputs[0].name, "");
  EXPECT_STREQ(node_->inputs[0].layout, "");
  EXPECT_FLOAT_EQ(node_->inputs[0].mean[0], 0.0f);
  // Resetting the type text exercises the absent-string branch, which must give kOutputOther.
  EXPECT_EQ(node_->outputs[0].layer_output_type, kOutputOther);
}

TEST_F(Oxa2ModelParserTest, PreprocessingFlagsFromTheirFileValues) {
  const struct {
    const char* name;
    float aspect_resize;
    int32_t output_scale;
    bool expect_aspect;
  } cases[] = {
      {"half", 0.5f, 3, true},
      {"zero", 0.0f, 1, false},
      {"negative zero", -0.0f, 1, false},
      {"nan", std::numeric_limits<float>::quiet_NaN(), -2, true},
  };
  // -0.0f equals 0.0f, so it counts as unset. NaN compares unequal to zero, so it counts as set.
  // The integer outputScale values, -2 included, must convert to float unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionModelDesc d = simple_vision_model({4}, {4});
    d.inputs[0].aspect_resize = c.aspect_resize;
    d.inputs[0].outputScale = c.output_scale;
    ASSERT_EQ(parse(d), ZQ_SUCCESS);
    EXPECT_EQ(node_->inputs[0].aspect_resize, c.expect_aspect);
    EXPECT_FLOAT_EQ(node_->inputs[0].outputScale, static_cast<float>(c.output_scale));
  }
}

TEST_F(Oxa2ModelParserTest, LayerOutputTypeTexts) {
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {{"classification", 0}, {"detection", 1}, {"Detection", 3},
               {"semantic_segmentation", 2}, {"detection\n", 3}};
  // Matching is exact: "Detection" and "detection\n" both get 3, not the code of "detection".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VisionModelDesc d = simple_vision_model({4}, {4});
    d.outputs[0].layer_output_type = c.text;
    ASSERT_EQ(parse(d), ZQ_SUCCESS);
    EXPECT_EQ(node_->outputs[0].layer_output_type, c.expected);
  }
}

TEST_F(Oxa2ModelParserTest, VersionIsCheckedAgainstTheCnnModelEntry) {
  const struct {
    const char* name;
    std::array<uint8_t, 4> version;
    int expected;
  } cases[] = {
      {"listed", {1, 0, 0, 0}, ZQ_SUCCESS},
      {"patch release", {1, 0, 3, 0}, ZQ_SUCCESS},
      {"other minor", {1, 4, 0, 0}, ZQ_SUCCESS},
      {"other major", {2, 0, 0, 0}, ZQ_MODEL_UNSUPPORTED_VERSION},
      {"no version", {0, 0, 0, 0}, ZQ_MODEL_UNSUPPORTED_VERSION},
  };
  // With the default table, 1.0.x and 1.4 are accepted, while major 2 and all-zero are refused. A
  // refusal leaves the records null because the version check comes before allocation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionModelDesc d = simple_vision_model({4}, {4});
    d.version = c.version;
    EXPECT_EQ(parse(d), c.expected);
    if (c.expected != ZQ_SUCCESS) {
      EXPECT_EQ(node_->inputs, nullptr);
      EXPECT_EQ(node_->outputs, nullptr);
    }
  }
}

TEST_F(Oxa2ModelParserTest, TableWithoutCnnModelRejectsEveryVisionModel) {
  // The loader fills only "llm_model", so the "cnn_model" lookup finds nothing that accepts a
  // model.
  Oxa2ModelParser parser("oxa2_model_parser", [](utils::VersionTable& t) {
    t["llm_model"].push_back({1, 0, 0, 0});
  });
  auto node = std::make_shared<modelNode>();
  const auto bytes = build_vision_blob(simple_vision_model({4}, {4}));
  const zq_blob blob = blob_of(bytes);
  EXPECT_EQ(parser.parse(node, &blob), ZQ_MODEL_UNSUPPORTED_VERSION);
}

// Files the parser refuses with 243 instead of reading past the buffer or announcing sizes that
// differ from the tensors the service will find.
TEST_F(Oxa2ModelParserTest, MalformedModelsAreRefused) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    const char* name;
    void (*mutate)(VisionModelDesc&);
  } cases[] = {
      {"no io table", [](VisionModelDesc& d) { d.with_io_table = false; }},
      {"no version table", [](VisionModelDesc& d) { d.with_version = false; }},
      {"duplicate tensor id", [](VisionModelDesc& d) { d.tensors.push_back({1, 64, 4}); }},
      {"two inputs with one blob id",
       [](VisionModelDesc& d) { d.inputs.push_back(d.inputs[0]); }},
      {"two outputs with one blob id",
       [](VisionModelDesc& d) { d.outputs.push_back(d.outputs[0]); }},
      {"input without tensor", [](VisionModelDesc& d) { d.inputs[0].blob_id = 77; }},
      {"output without tensor", [](VisionModelDesc& d) { d.outputs[0].blob_id = 77; }},
      {"no tensors at all", [](VisionModelDesc& d) { d.tensors.clear(); }},
      {"zero dimension", [](VisionModelDesc& d) { d.inputs[0].height = 0; }},
      {"two negative dimensions",
       [](VisionModelDesc& d) { d.inputs[0].height = -2, d.inputs[0].width = -2; }},
      {"size wraps in 32 bits",
       [](VisionModelDesc& d) { d.inputs[0].height = 65536, d.inputs[0].width = 65536; }},
      {"total input size too large",
       [](VisionModelDesc& d) {
         // Width kMax in the first input and 2 in the second must end in refusal, whether
         // tensor_size or the running-total check trips first.
         d.inputs[0].width = kMax;
         d.inputs[1].width = 2;
       }},
      {"output size zero", [](VisionModelDesc& d) { d.outputs[0].output_buffer_size = 0; }},
      {"output size negative", [](VisionModelDesc& d) { d.outputs[0].output_buffer_size = -4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two inputs, so the cases that copy or change a second input have one to work on.
    VisionModelDesc d = simple_vision_model({4, 4}, {4});
    c.mutate(d);
    EXPECT_EQ(parse(d), ZQ_MODEL_PARSE_FAILURE);
    EXPECT_EQ(node_->inputs, nullptr) << "a failed parse leaves no blocks";
    EXPECT_EQ(node_->input_sizes, nullptr);
    EXPECT_EQ(node_->outputs, nullptr);
    EXPECT_EQ(node_->output_sizes, nullptr);
  }
}

TEST_F(Oxa2ModelParserTest, InputAndOutputMayShareOneTensorId) {
  // The input uses blob id 1, and the added output reuses it. Uniqueness is checked per direction,
  // so this passes, and both sizes read 8.
  VisionModelDesc d = simple_vision_model({8}, {});
  OutputDesc out;
  out.blob_id = 1;
  out.output_buffer_size = 8;
  d.outputs.push_back(out);
  ASSERT_EQ(parse(d), ZQ_SUCCESS);
  EXPECT_EQ(node_->input_size, 8);
  EXPECT_EQ(node_->output_sizes[0], 8);
}

TEST_F(Oxa2ModelParserTest, EmptyNullAndTruncatedBuffersAreRefused) {
  // An empty vector reaches the zero-length refusal.
  EXPECT_EQ(parse_bytes({}), ZQ_MODEL_PARSE_FAILURE);
  zq_blob null_blob{};
  // Null data with a nonzero length, then a null node, then a null blob: each must give the parse
  // failure code.
  null_blob.length = 64;
  auto node = std::make_shared<modelNode>();
  EXPECT_EQ(parser_.parse(node, &null_blob), ZQ_MODEL_PARSE_FAILURE);
  EXPECT_EQ(parser_.parse(nullptr, &null_blob), ZQ_MODEL_PARSE_FAILURE);
  EXPECT_EQ(parser_.parse(node, nullptr), ZQ_MODEL_PARSE_FAILURE);

  const auto full = build_vision_blob(simple_vision_model({16, 8}, {4, 4}));
  // Every strict prefix, from zero bytes up, must fail either the length check or verification.
  for (std::size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    // Exactly `len` bytes on the heap, so that any read past them is caught by the sanitizer.
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(parse_bytes(prefix), ZQ_MODEL_PARSE_FAILURE);
  }
  // The full buffer succeeds, showing that the prefixes failed only because they were short.
  EXPECT_EQ(parse_bytes(full), ZQ_SUCCESS);
}

TEST_F(Oxa2ModelParserTest, BufferNotStartingAlignedParsesTheSame) {
  const auto bytes = build_vision_blob(simple_vision_model({16, 8}, {4}));
  // Starting three bytes into a heap block makes the address unaligned for uint64_t, which forces
  // the aligned-copy path. The total 16 + 8 = 24 must match an aligned parse.
  std::vector<uint8_t> shifted(bytes.size() + 3);
  std::memcpy(shifted.data() + 3, bytes.data(), bytes.size());
  const zq_blob blob = blob_of(reinterpret_cast<const char*>(shifted.data() + 3), bytes.size());
  auto node = std::make_shared<modelNode>();
  ASSERT_EQ(parser_.parse(node, &blob), ZQ_SUCCESS);
  EXPECT_EQ(node->input_size, 24);
}

TEST_F(Oxa2ModelParserTest, RandomAndCorruptedBuffersNeverCrash) {
  // The fixed seed makes the run repeatable.
  testing::Lcg rng(42);
  for (int i = 0; i < 2000; ++i) {
    // Random lengths under 512 bytes, all of which must be refused.
    const auto bytes = rng.bytes(rng.next() % 512);
    EXPECT_EQ(parse_bytes(bytes), ZQ_MODEL_PARSE_FAILURE);
  }
  const auto valid = build_vision_blob(simple_vision_model({16, 8, 4}, {4, 2}));
  for (int i = 0; i < 3000; ++i) {
    auto bytes = valid;
    // One to four random byte replacements in a valid buffer, which may or may not still verify.
    for (int flips = 1 + static_cast<int>(rng.next() % 4); flips > 0; --flips) {
      bytes[rng.next() % bytes.size()] = static_cast<uint8_t>(rng.next());
    }
    if (parse_bytes(bytes) == ZQ_SUCCESS) {
      // Whatever was accepted is consistent: the sizes add up to the payload size.
      int64_t total = 0;
      for (int j = 0; j < node_->num_inputs; ++j) {
        EXPECT_GT(node_->input_sizes[j], 0);
        EXPECT_EQ(node_->input_sizes[j], node_->inputs[j].size);
        total += node_->input_sizes[j];
      }
      EXPECT_EQ(total, node_->input_size);
      for (int k = 0; k < node_->num_outputs; ++k) {
        EXPECT_GT(node_->output_sizes[k], 0);
      }
    }
  }
}

// free must null all four arrays, and free(nullptr) must do nothing.
TEST_F(Oxa2ModelParserTest, FreeReleasesTheArraysAndIgnoresNull) {
  ASSERT_EQ(parse(simple_vision_model({4}, {4})), ZQ_SUCCESS);
  ASSERT_NE(node_->inputs, nullptr);
  parser_.free(node_.get());
  EXPECT_EQ(node_->inputs, nullptr);
  EXPECT_EQ(node_->input_sizes, nullptr);
  EXPECT_EQ(node_->outputs, nullptr);
  EXPECT_EQ(node_->output_sizes, nullptr);
  parser_.free(nullptr);
}

TEST_F(Oxa2ModelParserTest, SimulatedChipFixturesParse) {
  VisionModelDesc d = simple_vision_model({150528}, {1000, 16});
  // Extra sections added by add_sim_sections must not disturb the io table. The input size 150528
  // is 224·224·3.
  tools::modelgen::add_sim_sections(d, {}, 577);
  ASSERT_EQ(parse(d), ZQ_SUCCESS);
  EXPECT_EQ(node_->input_size, 150528);
}

}  // namespace
}  // namespace vlt::zeu::client_lib::model
