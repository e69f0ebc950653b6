/*
 * Tests LLMModelParser by writing generated LLM header files into a temporary directory and
 * parsing them through a blob that holds the file's path. The fixture's write overloads build the
 * bytes, either raw or from an LlmFileDesc, and return the path. Its parse keeps the path text in
 * a member so the blob's pointer stays valid for the call. Cases that reuse the fixture first
 * replace node_ with a fresh record, because a parse fills the record it is given, and they
 * release the header block through free before the next round.
 */
#include "client_lib/model/llm_model_parser.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include "client_lib/model/model_test_util.h"
#include "tools/oxa-modelgen/description.h"
#include "tools/oxa-modelgen/llm_file.h"

namespace vlt::zeu::client_lib::model {
namespace {

using testing::blob_of;
using tools::modelgen::build_llm_file;
using tools::modelgen::llm_file;
using tools::modelgen::LlmFileDesc;
using tools::modelgen::LlmKind;

class LLMModelParserTest : public ::testing::Test {
 protected:
  // Writes raw bytes into the test's temporary directory; on a failed write the tool's error text
  // is reported, but the path is still returned.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.file(name);
    std::string error;
    EXPECT_TRUE(tools::modelgen::write_file(path, bytes, error)) << error;
    return path;
  }
  std::string write(const std::string& name, const LlmFileDesc& desc) {
    return write(name, build_llm_file(desc));
  }
  // Parses the file at `path` with a blob holding the path and its terminating NUL.
  int parse(const std::string& path) {
    // Copied into a member so the pointer the blob holds stays valid while the parser reads it.
    path_text_ = path;
    // The size counts the NUL, so the parser's search for the first NUL ends the path there.
    const zq_blob blob = blob_of(path_text_.c_str(), path_text_.size() + 1);
    return parser_.parse(node_, &blob);
  }

  testing::TempDir dir_;
  LLMModelParser parser_{"llm_model_parser"};
  std::shared_ptr<modelNode> node_ = std::make_shared<modelNode>();
  std::string path_text_;
};

TEST_F(LLMModelParserTest, KindOfHeaderDecidesTypeAndInputs) {
  const struct {
    const char* name;
    LlmKind kind;
    int32_t start_type;  // what the record holds before the parse
    int32_t type;
    int32_t inputs;
    int32_t dynamic_v1 = -1;  // the header's is_dynamic_v1 when not -1
  } cases[] = {
      {"v2 magic", LlmKind::kV2, 0, kModelTypeLlmDynV2, 1},
      {"dynamic v1", LlmKind::kV1Dynamic, 0, kModelTypeLlm, 2},
      {"single-input v1", LlmKind::kV1Single, 0, kModelTypeLlm, 1},
      {"single-input v1 over a set type", LlmKind::kV1Single, 5, kModelTypeLlm, 1},
      {"v1 with another dynamic flag keeps the type", LlmKind::kV1Single, 5, 5, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_ = std::make_shared<modelNode>();
    // Non-zero seeds show that the parse overwrites these fields: the endpoint mask, model id and
    // input size all end as 0.
    node_->model_type = c.start_type;
    node_->endpoint_mask = 0xFF;
    node_->model_id = 9;
    node_->input_size = 100;
    LlmFileDesc desc = llm_file(c.kind);
    // A dynamic_v1 of -1 keeps the generated flag. With 7, a single-input v1 header leaves start
    // type 5 as 5, while the same kind with its own flag ends as kModelTypeLlm.
    if (c.dynamic_v1 != -1) {
      desc.params.is_dynamic_v1 = c.dynamic_v1;
    }
    ASSERT_EQ(parse(write("m.bin", desc)), ZQ_SUCCESS);
    EXPECT_EQ(node_->model_type, c.type);
    EXPECT_EQ(node_->num_inputs, c.inputs);
    EXPECT_EQ(node_->num_outputs, 1);
    EXPECT_STREQ(node_->name, "llm_model");
    EXPECT_EQ(node_->endpoint_mask, 0u);
    EXPECT_EQ(node_->model_id, 0);
    EXPECT_EQ(node_->input_size, 0);
    ASSERT_NE(node_->llm_params, nullptr);
    // free releases the header block and resets the pointer, which the next line checks.
    parser_.free(node_.get());
    EXPECT_EQ(node_->llm_params, nullptr);
  }
}

TEST_F(LLMModelParserTest, HeaderIsKeptWhole) {
  LlmFileDesc desc = tools::modelgen::sim_llm_model(LlmKind::kV2, {});
  // The file is 200000 bytes, but only the first sizeof(llm_params_t) bytes are kept, equal byte
  // for byte to the file's start.
  desc.file_size = 200000;
  const auto file = build_llm_file(desc);
  ASSERT_EQ(parse(write("v2.bin", file)), ZQ_SUCCESS);
  EXPECT_EQ(std::memcmp(node_->llm_params.get(), file.data(), sizeof(llm_params_t)), 0);
  // Packed fields are copied into values first, since the gtest macros bind references and these
  // fields may be unaligned.
  EXPECT_EQ(uint32_t{node_->llm_params->vocab_size}, 4096u);
  EXPECT_EQ(uint64_t{node_->llm_params->op_addr}, 0x90D00000u);
}

// A file of exactly kLlmParamsSize bytes parses. One byte fewer fails and keeps no header block,
// though the name has already been written.
TEST_F(LLMModelParserTest, FileLengthAroundTheHeaderSize) {
  const auto full = build_llm_file(llm_file(LlmKind::kV2));
  ASSERT_EQ(full.size(), kLlmParamsSize);
  EXPECT_EQ(parse(write("exact.bin", full)), ZQ_SUCCESS);

  const std::vector<uint8_t> short_file(full.begin(), full.end() - 1);
  node_ = std::make_shared<modelNode>();
  EXPECT_EQ(parse(write("short.bin", short_file)), ZQ_MODEL_PARSE_FAILURE);
  EXPECT_EQ(node_->llm_params, nullptr);
  EXPECT_STREQ(node_->name, "llm_model");

  EXPECT_EQ(parse(dir_.file("missing.bin")), ZQ_MODEL_PARSE_FAILURE);
  // An empty path names no file and fails the same way a missing file does.
  EXPECT_EQ(parse(""), ZQ_MODEL_PARSE_FAILURE);
}

// All-zero version bytes skip the check, even with a parser whose table allows nothing. With the
// default table, major 1 passes, while major 2 or a lone patch_minor byte is refused.
TEST_F(LLMModelParserTest, VersionIsCheckedUnlessAllZero) {
  // A table that lists nothing for "llm_model" refuses every version it is asked about.
  LLMModelParser strict("llm_model_parser", [](utils::VersionTable&) {});
  const struct {
    const char* name;
    std::array<uint8_t, 4> version;
    LLMModelParser* parser;
    int expected;
  } cases[] = {
      {"no version skips the check", {0, 0, 0, 0}, &strict, ZQ_SUCCESS},
      {"listed version", {1, 0, 0, 0}, &parser_, ZQ_SUCCESS},
      {"other major", {2, 0, 0, 0}, &parser_, ZQ_MODEL_UNSUPPORTED_VERSION},
      {"only patch_minor set", {0, 0, 0, 1}, &parser_, ZQ_MODEL_UNSUPPORTED_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlmFileDesc desc = llm_file(LlmKind::kV2);
    // Overwrites the header's four version bytes at offset 4.
    std::memcpy(desc.params.version, c.version.data(), 4);
    const std::string path = write("v.bin", desc);
    node_ = std::make_shared<modelNode>();
    // The blob is built here rather than through the fixture's parse, because each case names its
    // own parser.
    const zq_blob blob = blob_of(path.c_str(), path.size() + 1);
    EXPECT_EQ(c.parser->parse(node_, &blob), c.expected);
    // Refused for its version, the record still holds the header until free.
    EXPECT_NE(node_->llm_params, nullptr);
    c.parser->free(node_.get());
    EXPECT_EQ(node_->llm_params, nullptr);
  }
}

// Without a terminating NUL, the parser must stop at the blob's length instead of reading past it.
TEST_F(LLMModelParserTest, PathIsReadOnlyWithinTheBlobsLength) {
  const std::string path = write("m.bin", llm_file(LlmKind::kV2));
  // No terminating NUL: exactly the path's bytes on the heap.
  const std::vector<char> unterminated(path.begin(), path.end());
  zq_blob blob = blob_of(unterminated.data(), unterminated.size());
  ASSERT_EQ(parser_.parse(node_, &blob), ZQ_SUCCESS);

  // A blob length that stops before the trailing bytes names the file without them.
  const std::string longer = path + "_other";
  blob = blob_of(longer.c_str(), path.size());
  node_ = std::make_shared<modelNode>();
  EXPECT_EQ(parser_.parse(node_, &blob), ZQ_SUCCESS);

  // A null pointer, a zero length, a null node and a null blob each fail.
  blob = blob_of(nullptr, 16);
  EXPECT_EQ(parser_.parse(node_, &blob), ZQ_MODEL_PARSE_FAILURE);
  blob = blob_of(path.c_str(), 0);
  EXPECT_EQ(parser_.parse(node_, &blob), ZQ_MODEL_PARSE_FAILURE);
  EXPECT_EQ(parser_.parse(nullptr, &blob), ZQ_MODEL_PARSE_FAILURE);
  EXPECT_EQ(parser_.parse(node_, nullptr), ZQ_MODEL_PARSE_FAILURE);
}

// Random bytes with the version zeroed always parse as some LLM kind, with one output and one or
// two inputs, whatever the first word and dynamic flag hold.
TEST_F(LLMModelParserTest, RandomHeadersParseAsSomeLlmKind) {
  // A fixed seed keeps the random files the same on every run.
  testing::Lcg rng(7);
  for (int i = 0; i < 20; ++i) {
    node_ = std::make_shared<modelNode>();
    // Files run from kLlmParamsSize up to 63 bytes longer; bytes after the header are not kept.
    auto bytes = rng.bytes(kLlmParamsSize + rng.next() % 64);
    // Bytes 4 to 7 are the version, so zeroing them skips the version check.
    bytes[4] = bytes[5] = bytes[6] = bytes[7] = 0;  // no version
    ASSERT_EQ(parse(write("r.bin", bytes)), ZQ_SUCCESS);
    EXPECT_EQ(node_->num_outputs, 1);
    EXPECT_TRUE(node_->num_inputs == 1 || node_->num_inputs == 2);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib::model
