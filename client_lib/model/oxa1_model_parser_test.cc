/*
 * Drives the legacy-format parser with headers built from a model description, checking model
 * names, field fallbacks, the blob triple, deciphering, short blobs, layer-offset reordering in
 * each element width and dynamic output sizes. Malformed and non-JSON headers must be refused with
 * 243, and a malformed one must also leave the node without input or output blocks. Random bytes
 * must fail, and randomly corrupted headers must either fail or keep their input-size invariants.
 * The fixture makes a fresh node for every parse, so node_ always reflects only the last call.
 */
#include "client_lib/model/oxa1_model_parser.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <oxa/zq_status.h>

#include "client_lib/model/model_test_util.h"
#include "tools/oxa-modelgen/legacy_header.h"

namespace vlt::zeu::client_lib::model {
namespace {

using json = nlohmann::json;
using testing::blob_of;
using tools::modelgen::legacy_header_json;
using tools::modelgen::legacy_layer_offset;
using tools::modelgen::legacy_model_file;
using tools::modelgen::LegacyInput;
using tools::modelgen::LegacyModelDesc;
using tools::modelgen::LegacyOutput;

class Oxa1ModelParserTest : public ::testing::Test {
 protected:
  int parse(const json& header, bool encipher = false) {
    // Wraps the header in a legacy model file, optionally enciphered, with the payload bytes 1 to
    // 4.
    return parse_bytes(legacy_model_file(header, encipher, {1, 2, 3, 4}));
  }
  int parse_bytes(const std::vector<uint8_t>& bytes) {
    // A new node each time, so nothing left by an earlier case can satisfy a later expectation.
    node_ = std::make_shared<modelNode>();
    const zq_blob blob = blob_of(bytes);
    return parser_.parse(node_, &blob);
  }

  Oxa1ModelParser parser_{"oxa1_model_parser"};
  std::shared_ptr<modelNode> node_;
};

// Two inputs and two outputs whose list order is the reverse of their layer-offset order.
LegacyModelDesc two_by_two() {
  LegacyModelDesc d;
  d.inputs.resize(2);
  // The reorder test expects the byte counts 8 and 16 from these two shapes, listed here in the
  // reverse of their offset order.
  d.inputs[0].name = "in_a", d.inputs[0].layer_id = 1, d.inputs[0].size = {1, 1, 1, 8};
  d.inputs[1].name = "in_b", d.inputs[1].layer_id = 2, d.inputs[1].size = {1, 1, 1, 16};
  d.outputs.resize(2);
  d.outputs[0].name = "out_a", d.outputs[0].fused_parent_id = 11;
  d.outputs[0].output_buffer_size = 4;
  d.outputs[1].name = "out_b", d.outputs[1].fused_parent_id = 12;
  d.outputs[1].output_buffer_size = 6;
  return d;
}

TEST_F(Oxa1ModelParserTest, ModelNames) {
  const struct {
    const char* name;
    void (*mutate)(LegacyModelDesc&);
    const char* expected;
  } cases[] = {
      {"given name", [](LegacyModelDesc& d) { d.model_name = "net", d.checksum = 7; }, "net_7"},
      {"constructed from a 4-element size",
       [](LegacyModelDesc& d) {
         d.model_name.reset();
         d.network_type = "cls", d.checksum = 7;
         // A 4-element size contributes its four values and then a trailing 1.
         d.inputs[0].name = "data", d.inputs[0].size = {1, 3, 224, 224};
         d.outputs[0].name = "prob";
       },
       "cls_prob_data_1x3x224x224x1_7"},
      {"constructed from a 5-element size",
       [](LegacyModelDesc& d) {
         // An empty model_name is treated like a missing one, so the name is constructed.
         d.model_name = "";
         // A 5-element size is written in the order a x b x d x e x c, so {1,2,3,4,5} gives
         // 1x2x4x5x3; the checksum above 2^31 still fits the unsigned 32-bit read.
         d.network_type = "det", d.checksum = 4000000000u;
         d.inputs[0].name = "x", d.inputs[0].size = {1, 2, 3, 4, 5};
         d.outputs[0].name = "y";
       },
       "det_y_x_1x2x4x5x3_4000000000"},
      {"cut to 255 characters",
       [](LegacyModelDesc& d) { d.model_name = std::string(300, 'm'); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyModelDesc d;
    c.mutate(d);
    ASSERT_EQ(parse(legacy_header_json(d)), ZQ_SUCCESS);
    if (c.expected != nullptr) {
      EXPECT_STREQ(node_->name, c.expected);
    } else {
      // The 300-character name is copied only up to kNameLen - 1 characters, which this expects to
      // be 255.
      EXPECT_EQ(std::string(node_->name), std::string(255, 'm'));
    }
  }
}

TEST_F(Oxa1ModelParserTest, RecordsFromTheListsWithDefaults) {
  LegacyModelDesc d;
  // A single number for mean fills elements 0 to 2 only; elements 3 and 4 keep the zero the
  // value-initialised record started with.
  d.inputs[0].mean = 2;
  // Of the six scale values only the first five, kVectorLen, are kept.
  d.inputs[0].scale = json::array({0.5, 0.25, 0.125, 1, 2, 3});
  d.inputs[0].size = {1, 3, 4, 4};
  d.cp_layers = 3;
  json h = legacy_header_json(d);
  h["inputs"]["input_list"][0]["bpp"] = true;  // true and false count as 1 and 0
  ASSERT_EQ(parse(h), ZQ_SUCCESS);
  EXPECT_EQ(node_->model_type, kModelTypeNone);
  EXPECT_EQ(node_->packed_version(), 0u);
  // Any non-zero CP-layer count in CONFIG1 sets this flag.
  EXPECT_TRUE(node_->has_cp_layers);

  const modelInput& in = node_->inputs[0];
  const float mean[kVectorLen] = {2, 2, 2, 0, 0};
  const float scale[kVectorLen] = {0.5f, 0.25f, 0.125f, 1, 2};
  for (int i = 0; i < kVectorLen; ++i) {
    EXPECT_FLOAT_EQ(in.mean[i], mean[i]) << i;
    EXPECT_FLOAT_EQ(in.scale[i], scale[i]) << i;
  }
  EXPECT_EQ(in.bpp, 1);
  // 1 x 3 x 4 x 4 with one byte per element gives 48, which is also the node total because there
  // is only one input.
  EXPECT_EQ(in.size, 48);
  EXPECT_EQ(node_->input_size, 48);
  EXPECT_FLOAT_EQ(in.outputScale, 1.0f);
  EXPECT_TRUE(in.isSigned);
  EXPECT_EQ(in.blob_id, 0);
  EXPECT_STREQ(in.blob_name, "default");
  EXPECT_STREQ(in.layout, "undefined");

  const modelOutput& out = node_->outputs[0];
  EXPECT_EQ(out.blob_id, 0);
  EXPECT_STREQ(out.blob_name, "default");
  EXPECT_STREQ(out.layout, "undefined");
  EXPECT_EQ(out.max_dynamic_id, 1);
  EXPECT_EQ(out.offset, 0);
  EXPECT_EQ(out.aux_value, 0);
  EXPECT_FLOAT_EQ(out.outputScale, 1.0f);
  EXPECT_EQ(out.layer_output_type, kOutputClassification);
  EXPECT_EQ(node_->output_sizes[0], 10);
}

TEST_F(Oxa1ModelParserTest, BlobTripleIsTakenOnlyWhole) {
  LegacyModelDesc d;
  d.inputs[0].blob_id = 5, d.inputs[0].blob_name = "ib", d.inputs[0].layout = "NHWC";
  d.outputs[0].blob_id = 6, d.outputs[0].blob_name = "ob", d.outputs[0].layout = "NC";
  ASSERT_EQ(parse(legacy_header_json(d)), ZQ_SUCCESS);
  EXPECT_EQ(node_->inputs[0].blob_id, 5);
  EXPECT_STREQ(node_->inputs[0].blob_name, "ib");
  EXPECT_STREQ(node_->inputs[0].layout, "NHWC");
  EXPECT_EQ(node_->outputs[0].blob_id, 6);
  EXPECT_STREQ(node_->outputs[0].layout, "NC");

  json h = legacy_header_json(d);
  h["inputs"]["input_list"][0]["layout"] = 3;  // inputs fall back to the defaults
  ASSERT_EQ(parse(h), ZQ_SUCCESS);
  // The triple is taken only whole, so the blob id 5 is dropped together with the name and layout.
  EXPECT_EQ(node_->inputs[0].blob_id, 0);
  EXPECT_STREQ(node_->inputs[0].blob_name, "default");

  h = legacy_header_json(d);
  h["outputs"]["output_list"][0]["blob_name"] = 3;  // outputs refuse
  // Outputs read the triple strictly, so reading the numeric blob_name as text throws and the
  // parse fails.
  EXPECT_EQ(parse(h), ZQ_MODEL_PARSE_FAILURE);
}

TEST_F(Oxa1ModelParserTest, PlainAndEncipheredHeadersParseAlike) {
  const json h = legacy_header_json(two_by_two());
  ASSERT_EQ(parse(h, false), ZQ_SUCCESS);
  const std::string plain_name = node_->name;
  const int32_t plain_size = node_->input_size;
  // The enciphered header fails its first JSON parse and is deciphered with the model-header key
  // before a second parse, which must give the same name and input size.
  ASSERT_EQ(parse(h, true), ZQ_SUCCESS);
  EXPECT_EQ(std::string(node_->name), plain_name);
  EXPECT_EQ(node_->input_size, plain_size);
}

TEST_F(Oxa1ModelParserTest, BlobShorterThanTheHeaderReadsAsNulPadded) {
  const std::string text = legacy_header_json(LegacyModelDesc{}).dump();
  // Exactly the text's bytes on the heap: the parser must not read the 64 KiB it expects.
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  // The parser copies only the blob's length into a NUL-filled 64 KiB buffer, so the text ends
  // where the blob does.
  EXPECT_EQ(parse_bytes(bytes), ZQ_SUCCESS);
  // An empty blob leaves the whole buffer NUL, which reads as empty text and fails both as plain
  // text and after deciphering.
  EXPECT_EQ(parse_bytes({}), ZQ_MODEL_PARSE_FAILURE);
}

TEST_F(Oxa1ModelParserTest, LayerOffsetsOrderRecordsInEveryWidth) {
  // Widths 17 and 18 put the kind at 15, the offset at 1 and the size at 4, with no blob id; 20
  // and 23 put the kind at 16 and read the blob id at 1, the offset at 2 and the size at 5; 24 and
  // 26 move the kind to 18 and the non-zero mark to 19.
  for (const std::size_t width : {std::size_t{17}, std::size_t{18}, std::size_t{20},
                                  std::size_t{23}, std::size_t{24}, std::size_t{26}}) {
    SCOPED_TRACE(width);
    LegacyModelDesc d = two_by_two();
    const bool with_blob = width >= 19;
    if (with_blob) {
      d.inputs[0].blob_id = 21, d.inputs[1].blob_id = 22;
      d.outputs[0].blob_id = 31, d.outputs[1].blob_id = 32;
    }
    // Below width 19 no blob id is read, so the records must carry 0 too for their (layer id, blob
    // id) keys to match.
    const int32_t b = with_blob ? 1 : 0;
    // Offsets are sorted ascending, so the records with offset 0, listed second, move to position
    // 0.
    d.layer_offsets = json::array({
        legacy_layer_offset(width, 3, 1, b * 21, 512, 8),   // input in_a second
        legacy_layer_offset(width, 2, 11, b * 31, 64, 4),   // output out_a second
        legacy_layer_offset(width, 3, 2, b * 22, 0, 16),    // input in_b first
        legacy_layer_offset(width, 2, 12, b * 32, 0, 6),    // output out_b first
    });
    ASSERT_EQ(parse(legacy_header_json(d)), ZQ_SUCCESS);
    EXPECT_STREQ(node_->inputs[0].name, "in_b");
    EXPECT_STREQ(node_->inputs[1].name, "in_a");
    // Each size stays with its record through the reorder.
    EXPECT_EQ(node_->input_sizes[0], 16);
    EXPECT_EQ(node_->input_sizes[1], 8);
    EXPECT_EQ(node_->input_size, 24);
    EXPECT_STREQ(node_->outputs[0].name, "out_b");
    EXPECT_STREQ(node_->outputs[1].name, "out_a");
    EXPECT_EQ(node_->output_sizes[0], 6);
    EXPECT_EQ(node_->output_sizes[1], 4);
  }
}

TEST_F(Oxa1ModelParserTest, DynamicOutputTakesItsSizeFromItsLayerOffset) {
  LegacyModelDesc d;
  // A max_dynamic_id above 1 makes the output take the size of its sorted output offset, 100 here,
  // in place of its own buffer size.
  d.outputs[0].max_dynamic_id = 4;
  d.outputs[0].fused_parent_id = 9;
  d.layer_offsets = json::array({legacy_layer_offset(18, 3, 0, 0, 0, 48),
                                 legacy_layer_offset(18, 2, 9, 0, 0, 100)});
  // output_size must be at least the new output total of 100.
  d.output_size = 100;
  ASSERT_EQ(parse(legacy_header_json(d)), ZQ_SUCCESS);
  EXPECT_EQ(node_->outputs[0].output_buffer_size, 100);
  EXPECT_EQ(node_->output_sizes[0], 100);
}

// Headers refused with 243, among them the crafted ones that used to be read past their data.
TEST_F(Oxa1ModelParserTest, MalformedHeadersAreRefused) {
  // Several values sit just past a limit: input_size 47 and output_size 9 are one below the
  // default totals, 2^32 fails the unsigned 32-bit checksum read, 1e300 and 5000000000 exceed
  // int32, and a two-element size leaves every dimension 0, so the input total is 0.
  const struct {
    const char* name;
    void (*mutate)(json&);
  } cases[] = {
      {"input_size below the sum", [](json& h) { h["input_size"] = 47; }},
      {"input_size zero", [](json& h) { h["input_size"] = 0; }},
      {"output_size below the sum", [](json& h) { h["output_size"] = 9; }},
      {"missing checksum", [](json& h) { h.erase("checksum"); }},
      {"checksum is text", [](json& h) { h["checksum"] = "7"; }},
      {"checksum beyond 32 bits", [](json& h) { h["checksum"] = 4294967296LL; }},
      {"missing inputs", [](json& h) { h.erase("inputs"); }},
      {"dynamic input", [](json& h) { h["is_dynamic_input"] = true; }},
      {"input count differs", [](json& h) { h["inputs"]["num_inputs"] = 2; }},
      {"output count differs", [](json& h) { h["outputs"]["num_outputs"] = 0; }},
      {"negative count", [](json& h) { h["inputs"]["num_inputs"] = -1; }},
      {"input list is an object", [](json& h) { h["inputs"]["input_list"] = json::object(); }},
      {"input is a number", [](json& h) { h["inputs"]["input_list"][0] = 5; }},
      {"mirror is a number", [](json& h) { h["inputs"]["input_list"][0]["mirror"] = 1; }},
      {"layer id out of range", [](json& h) { h["inputs"]["input_list"][0]["layer_id"] = 1e300; }},
      {"dimension out of range",
       [](json& h) { h["inputs"]["input_list"][0]["size"][3] = 5000000000LL; }},
      {"negative dimensions",
       [](json& h) {
         // Two negative dimensions multiply to a positive 48, yet the header must still be
         // refused.
         h["inputs"]["input_list"][0]["size"] = {1, -3, -4, 4};
         h["input_size"] = 100;
       }},
      {"input size wraps in 32 bits",
       [](json& h) {
         // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits; input_size is raised to the int32
         // maximum so that the declared size is not what refuses it.
         h["inputs"]["input_list"][0]["size"] = {1, 1, 65536, 65536};
         h["input_size"] = 2147483647;
       }},
      {"input size zero from a short size array",
       [](json& h) { h["inputs"]["input_list"][0]["size"] = {1, 2}; }},
      {"output size negative",
       [](json& h) { h["outputs"]["output_list"][0]["output_buffer_size"] = -5; }},
      {"six modelbins", [](json& h) { h["modelbins"].erase(0); }},
      {"modelbin without filename", [](json& h) { h["modelbins"][3].erase("filename"); }},
      {"no CONFIG2", [](json& h) { h["ppa"].erase("CONFIG2"); }},
      {"no CP layer count", [](json& h) { h["ppa"]["CONFIG1"].erase("number_of_CP_layers: "); }},
      {"layer offsets not an array", [](json& h) { h["layer_offsets"] = 3; }},
      {"layer offset element too short for its positions",
       [](json& h) {
         // Two elements match one input plus one output, so the offsets are read, and the
         // three-number element ends before the kind position 15.
         h["layer_offsets"] = {legacy_layer_offset(18, 3, 0, 0, 0, 48), json::array({0, 1, 2})};
       }},
      {"second element ends before its non-zero mark",
       [](json& h) {
         // 16 numbers: the kind at 15 is there, position 16 is not.
         h["layer_offsets"] = {legacy_layer_offset(18, 3, 0, 0, 0, 48),
                               legacy_layer_offset(16, 2, 0, 0, 0, 10)};
       }},
      {"zero in the must-not-be-zero position",
       [](json& h) {
         json e = legacy_layer_offset(18, 3, 0, 0, 0, 48);
         // Position 16 is the non-zero mark for elements narrower than 24 when the first element
         // is 18 wide.
         e[16] = 0;
         h["layer_offsets"] = {e, legacy_layer_offset(18, 2, 0, 0, 0, 10)};
       }},
      {"two input offsets for one input",
       [](json& h) {
         // Two kind-3 elements for a single input overflow the one input slot.
         h["layer_offsets"] = {legacy_layer_offset(18, 3, 0, 0, 0, 48),
                               legacy_layer_offset(18, 3, 0, 0, 0, 48)};
       }},
      {"text in a number position",
       [](json& h) {
         json e = legacy_layer_offset(18, 3, 0, 0, 0, 48);
         // Reading text as a number throws inside the offset reading, and that exception is turned
         // into the same 243 failure.
         e[1] = "x";
         h["layer_offsets"] = {e, legacy_layer_offset(18, 2, 0, 0, 0, 10)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json h = legacy_header_json(LegacyModelDesc{});
    c.mutate(h);
    EXPECT_EQ(parse(h), ZQ_MODEL_PARSE_FAILURE);
    EXPECT_EQ(node_->inputs, nullptr) << "a failed parse leaves no blocks";
    EXPECT_EQ(node_->outputs, nullptr);
  }
}

// The array case parses as JSON but fails once header keys are looked up in it; the 40000 brackets
// of the nesting case still fit inside the 64 KiB header.
TEST_F(Oxa1ModelParserTest, TextThatIsNotJsonEvenDecipheredIsRefused) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"garbage", "not json at all"},
      {"empty", ""},
      {"array", "[1, 2, 3]"},
      {"truncated object", legacy_header_json(LegacyModelDesc{}).dump().substr(0, 200)},
      {"deep nesting", std::string(20000, '[') + std::string(20000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_bytes(tools::modelgen::legacy_model_file_from_text(c.text, false)),
              ZQ_MODEL_PARSE_FAILURE);
  }
}

TEST_F(Oxa1ModelParserTest, RandomAndCorruptedHeadersNeverCrash) {
  testing::Lcg rng(11);
  // Up to 2047 pseudo-random bytes per buffer, from a fixed seed, so every run sees the same 300
  // inputs.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(parse_bytes(rng.bytes(rng.next() % 2048)), ZQ_MODEL_PARSE_FAILURE);
  }
  LegacyModelDesc d = two_by_two();
  d.layer_offsets = json::array({legacy_layer_offset(20, 3, 1, 0, 512, 8),
                                 legacy_layer_offset(20, 2, 11, 0, 64, 4),
                                 legacy_layer_offset(20, 3, 2, 0, 0, 16),
                                 legacy_layer_offset(20, 2, 12, 0, 0, 6)});
  const std::string text = legacy_header_json(d).dump();
  for (int i = 0; i < 1000; ++i) {
    std::string mutated = text;
    // One to three characters are replaced with JSON punctuation, digits or exponent characters,
    // so many mutations still parse.
    for (int flips = 1 + static_cast<int>(rng.next() % 3); flips > 0; --flips) {
      mutated[rng.next() % mutated.size()] = "0123456789[]{},:\"-.ex"[rng.next() % 21];
    }
    const std::vector<uint8_t> bytes(mutated.begin(), mutated.end());
    // A corrupted header may still parse; when it does, each input size must be positive, equal
    // its record's size after the reorder, and sum with the others to input_size.
    if (parse_bytes(bytes) == ZQ_SUCCESS) {
      int64_t total = 0;
      for (int j = 0; j < node_->num_inputs; ++j) {
        EXPECT_GT(node_->input_sizes[j], 0);
        EXPECT_EQ(node_->input_sizes[j], node_->inputs[j].size);
        total += node_->input_sizes[j];
      }
      EXPECT_EQ(total, node_->input_size);
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib::model
