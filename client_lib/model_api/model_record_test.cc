/*
 * Builds model records from parsed or hand-made nodes and checks every field the builder copies,
 * converts or leaves zero. Vision nodes come from a generated model blob run through the Oxa2
 * parser, so expected values follow the parser's output; LLM nodes and nodes of no known type are
 * filled by hand. Records are held in a unique_ptr whose deleter calls free_model_record, so each
 * case also exercises the free path. The last case frees a record that holds a kept blob and extra
 * text, so the sanitizer's leak checker can see anything left behind.
 */
#include "client_lib/model_api/model_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "client_lib/model/model_test_util.h"
#include "client_lib/model/oxa2_model_parser.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::client_lib::model_api {
namespace {

using model::modelNode;
using tools::modelgen::build_vision_blob;
using tools::modelgen::simple_vision_model;
using tools::modelgen::VisionModelDesc;

// Lets a unique_ptr release a record through free_model_record when a test ends or an ASSERT
// returns early.
struct RecordDeleter {
  void operator()(zq_model_t* record) const { free_model_record(record); }
};
using Record = std::unique_ptr<zq_model_t, RecordDeleter>;

// Serialises the description and parses it into a fresh node. The EXPECT records a parse failure
// without stopping, and the node is returned either way.
std::shared_ptr<modelNode> parse_vision(const VisionModelDesc& desc) {
  const auto bytes = build_vision_blob(desc);
  auto node = std::make_shared<modelNode>();
  const zq_blob blob = model::testing::blob_of(bytes);
  model::Oxa2ModelParser parser("oxa2_model_parser");
  EXPECT_EQ(parser.parse(node, &blob), ZQ_SUCCESS);
  return node;
}

TEST(ModelRecord, VisionRecordCopiesEveryInputAndOutputField) {
  // One input and one output, with every field set to a distinct value so that a swapped or
  // dropped copy shows up.
  VisionModelDesc d = simple_vision_model({1}, {1});
  auto& in = d.inputs[0];
  in.layer_id = 3, in.name = "image", in.blob_name = "data", in.layout = "NCHW", in.type = "uint8";
  in.outer_dim = 1, in.depth = 3, in.height = 4, in.width = 5, in.nc = 1, in.bpp = 1;
  in.inputQn = 0.5F, in.aspect_resize = 1, in.aspect_resize_scale = 1.25F, in.bgr2rgb = 1;
  in.center_crop = 1, in.interpolation = 2, in.isSigned = 1, in.mirror = 1, in.outputScale = 3;
  in.mean = {1, 2, 3, 4, 5};
  in.scale = {0.5F, 0.25F, 0.125F, 1, 2};
  // 60 equals depth 3 × height 4 × width 5 at one byte per element, and the record's input size is
  // expected to match it.
  d.tensors[0].size = 60;
  auto& out = d.outputs[0];
  out.name = "prob", out.blob_name = "prob_blob", out.fused_parent_name = "fc", out.layout = "NC";
  out.type = "float", out.num_classes = 1000, out.isOutputFloat = 1, out.isSigned = 1;
  out.isStructFormat = 1, out.outputQn = 0.75F, out.outputScale = 4, out.offset = 9;
  out.aux_value = 6, out.max_dynamic_id = 1, out.width = 1000, out.bpp = 4;
  out.output_buffer_size = 4000, out.layer_output_type = "detection";
  d.tensors[1].size = 4000;
  d.version = {1, 0, 0, 0};
  const auto node = parse_vision(d);
  // The builder only stores the session pointer, so any address can be passed and compared
  // unchanged.
  zq_session* session = reinterpret_cast<zq_session*>(0x10);
  zq_endpoint endpoint{};
  const Record record(build_model_record(session, &endpoint, *node, "mine", 42));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->session, session);
  EXPECT_EQ(record->endpoint, &endpoint);
  EXPECT_STREQ(record->name, "mine");
  EXPECT_EQ(record->value, 42u);
  // Vision models get kind 1.
  EXPECT_EQ(record->kind, 1u);
  EXPECT_EQ(record->version, node->packed_version());
  EXPECT_EQ(record->num_inputs, 1);
  EXPECT_EQ(record->num_outputs, 1);
  EXPECT_EQ(record->llm_params, nullptr);
  EXPECT_EQ(record->extra, nullptr);
  ASSERT_NE(record->handle, nullptr);
  // A fresh handle is zeroed except for owns_blob and has no blob until keep_blob is called.
  EXPECT_EQ(record->handle->model_id, 0u);
  EXPECT_EQ(record->handle->owns_blob, 1);
  EXPECT_EQ(record->handle->blob.data, nullptr);

  const zq_model_input& i = record->inputs[0];
  EXPECT_EQ(i.layer_id, 3u);
  EXPECT_EQ(i.blob_id, 1u);
  EXPECT_STREQ(i.name, "image");
  EXPECT_STREQ(i.blob_name, "data");
  EXPECT_STREQ(i.layout, "NCHW");
  EXPECT_STREQ(i.type, "uint8");
  EXPECT_EQ(i.size, 60u);
  EXPECT_EQ(i.width, 5u);
  EXPECT_EQ(i.height, 4u);
  EXPECT_EQ(i.depth, 3u);
  EXPECT_EQ(i.reserved, 0u);
  ASSERT_NE(i.preproc, nullptr);
  // Float preprocessing values are compared as bit patterns because the record stores them in
  // uint32 fields.
  EXPECT_EQ(i.preproc->inputQn, std::bit_cast<uint32_t>(0.5F));
  ASSERT_NE(i.preproc->mean, nullptr);
  ASSERT_NE(i.preproc->scale, nullptr);
  // All five mean and scale entries are checked against the parsed node rather than the
  // description, so the test follows what the parser produced.
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(i.preproc->mean[k], node->inputs[0].mean[k]) << k;
    EXPECT_EQ(i.preproc->scale[k], node->inputs[0].scale[k]) << k;
  }
  EXPECT_EQ(i.preproc->interpolation, 2);
  EXPECT_EQ(i.preproc->bgr2rgb, 1);
  EXPECT_EQ(i.preproc->mirror, 1);
  EXPECT_EQ(i.preproc->aspect_resize_scale, std::bit_cast<uint32_t>(1.25F));
  // The description sets outputScale to 3; comparing against the parsed node's float keeps the
  // check independent of how the parser stores it.
  EXPECT_EQ(i.preproc->outputScale, std::bit_cast<uint32_t>(node->inputs[0].outputScale));

  const zq_model_output& o = record->outputs[0];
  EXPECT_STREQ(o.name, "prob");
  EXPECT_STREQ(o.blob_name, "prob_blob");
  EXPECT_STREQ(o.fused_parent_name, "fc");
  EXPECT_EQ(o.output_buffer_size, 4000u);
  EXPECT_EQ(o.num_classes, 1000u);
  EXPECT_EQ(o.layer_output_type, 1u);
  EXPECT_EQ(o.aux_value, 6u);
  ASSERT_NE(o.quant, nullptr);
  // Quantisation values are stored as plain values, so 0.75 compares directly here, unlike the
  // input's inputQn.
  EXPECT_EQ(o.quant->outputQn, 0.75F);
  EXPECT_EQ(o.quant->isOutputFloat, 1);
  EXPECT_EQ(o.quant->offset, 9u);
  EXPECT_EQ(o.quant->outputScale, node->outputs[0].outputScale);

  // Every vision record gets exactly two "NA" entries with zero numbers.
  ASSERT_EQ(record->num_compiler_stats, 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_STREQ(record->compiler_stats[k].text, "NA");
    EXPECT_EQ(record->compiler_stats[k].value, 0u);
    EXPECT_EQ(record->compiler_stats[k].count, 0);
  }
}

// Depth 4 is above the limit of 3, so the record is still built, but scale and mean stay null.
TEST(ModelRecord, DeepInputsCarryNoMeanOrScale) {
  VisionModelDesc d = simple_vision_model({1}, {1});
  d.inputs[0].depth = 4;
  d.tensors[0].size = 4;
  const auto node = parse_vision(d);
  const Record record(build_model_record(nullptr, nullptr, *node, "deep", 1));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->inputs[0].preproc->mean, nullptr);
  EXPECT_EQ(record->inputs[0].preproc->scale, nullptr);
}

// Interpolation is a float in the model and an int in the record. Each case shows the truncation
// or clamping done by to_int, including NaN becoming 0.
TEST(ModelRecord, InterpolationFromAnyFloatIsDefined) {
  const auto node = parse_vision(simple_vision_model({1}, {1}));
  const struct {
    float value;
    int32_t expected;
  } cases[] = {
      {2.7F, 2},
      {-3.5F, -3},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e20F, std::numeric_limits<int32_t>::max()},
      {-1e20F, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same node is reused with a new interpolation each round, and each record is freed at the
    // end of its iteration.
    node->inputs[0].interpolation = c.value;
    const Record record(build_model_record(nullptr, nullptr, *node, "x", 1));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->inputs[0].preproc->interpolation, c.expected);
  }
}

// The header values differ from the fixed constants, so the plain LLM branch shows that it ignores
// them and the dynamic-v2 branch shows that it copies them.
TEST(ModelRecord, LlmParametersAreZeroedAndCarryTheInputCount) {
  auto header = tools::modelgen::llm_header(tools::modelgen::LlmKind::kV1Dynamic);
  header.vocab_size = 32000;
  header.embedding_size = 2048;
  header.max_num_tokens = 1024;
  header.input_precision = 2;
  header.output_precision = 3;
  header.pad_token_id = 1;
  header.eos_token_id = 2;
  header.bos_token_id = 3;
  header.is_dynamic = 1;
  header.embedding_lookup_addr = 0x88000000ULL;
  header.embedding_lookup_scale_addr = 0x89000000ULL;
  for (const int32_t type : {model::kModelTypeLlm, model::kModelTypeLlmDynV2}) {
    SCOPED_TRACE(type);
    modelNode node;
    node.model_type = type;
    // Each type gets a different input count, showing that num_inputs comes from the node, not
    // from the header.
    node.num_inputs = type == model::kModelTypeLlm ? 2 : 1;
    node.num_outputs = 1;
    std::strcpy(node.name, "llm_model");
    node.llm_params = std::make_unique<model::llm_params_t>(header);
    const Record record(build_model_record(nullptr, nullptr, node, "llm", 1));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, static_cast<uint32_t>(type));
    // LLM records get no vision arrays or compiler statistics.
    EXPECT_EQ(record->inputs, nullptr);
    EXPECT_EQ(record->compiler_stats, nullptr);
    ASSERT_NE(record->llm_params, nullptr);
    const zq_llm_params& p = *record->llm_params;
    EXPECT_EQ(p.num_inputs, static_cast<uint32_t>(node.num_inputs));
    if (type == model::kModelTypeLlm) {
      EXPECT_EQ(p.vocab_size, kLlmVocabSize);
      EXPECT_EQ(p.embedding_size, kLlmEmbeddingSize);
      EXPECT_EQ(p.input_precision, 1u);
      EXPECT_EQ(p.output_precision, 1u);
      EXPECT_EQ(p.max_num_tokens, kLlmMaxTokens);
      EXPECT_EQ(p.is_dynamic, 1u);  // is_dynamic_v1
      EXPECT_EQ(p.pad_token_id, kLlmSpecialToken);
      EXPECT_EQ(p.eos_token_id, kLlmSpecialToken);
      EXPECT_EQ(p.bos_token_id, kLlmSpecialToken);
      EXPECT_EQ(p.embedding_lookup_addr, 0u);  // not a field of this format: zero
      EXPECT_EQ(p.embedding_lookup_scale_addr, 0u);
    } else {
      EXPECT_EQ(p.vocab_size, 32000u);
      EXPECT_EQ(p.embedding_size, 2048u);
      EXPECT_EQ(p.input_precision, 2u);
      EXPECT_EQ(p.output_precision, 3u);
      EXPECT_EQ(p.max_num_tokens, 1024u);
      EXPECT_EQ(p.is_dynamic, 1u);
      EXPECT_EQ(p.pad_token_id, 1u);
      EXPECT_EQ(p.eos_token_id, 2u);
      EXPECT_EQ(p.bos_token_id, 3u);
      EXPECT_EQ(p.embedding_lookup_addr, 0x88000000ULL);
      EXPECT_EQ(p.embedding_lookup_scale_addr, 0x89000000ULL);
    }
  }
}

// Without llm_params, build_llm_params fails and the partly built record is freed, so null comes
// back and nothing leaks.
TEST(ModelRecord, AnLlmWithoutItsHeaderGivesNoRecord) {
  modelNode node;
  node.model_type = model::kModelTypeLlmDynV2;
  node.num_inputs = 1;
  EXPECT_EQ(build_model_record(nullptr, nullptr, node, "llm", 1), nullptr);
}

// A default node's type matches neither vision nor LLM, as the expected kind 0 shows, so the
// record carries only scalar fields.
TEST(ModelRecord, AModelOfNoKnownTypeHasNeitherTensorsNorLlmParameters) {
  modelNode node;
  node.num_inputs = 1;
  const Record record(build_model_record(nullptr, nullptr, node, "legacy", 1));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, 0u);
  EXPECT_EQ(record->inputs, nullptr);
  EXPECT_EQ(record->llm_params, nullptr);
}

// The blob and the extra text come from malloc and strdup, matching the free calls in
// free_model_record.
TEST(ModelRecord, TheHandleFreesTheBlobItKeepsAndTheExtraText) {
  const auto node = parse_vision(simple_vision_model({1}, {1}));
  zq_model_t* record = build_model_record(nullptr, nullptr, *node, "x", 1);
  ASSERT_NE(record, nullptr);
  zq_blob blob{std::malloc(64), 0, 64, 0};
  // keep_blob stores the blob under the handle's mutex, and owns_blob makes free_handle release
  // it.
  keep_blob(record->handle, blob);
  EXPECT_EQ(record->handle->blob.data, blob.data);
  EXPECT_EQ(record->handle->blob.length, 64u);
  record->extra = static_cast<char**>(std::malloc(sizeof(char*)));
  *record->extra = strdup("extra");
  free_model_record(record);  // the leak checker of the sanitizer build sees anything left
  // A null record is ignored.
  free_model_record(nullptr);
}

}  // namespace
}  // namespace vlt::zeu::client_lib::model_api
