// The model fixtures the build writes into sim-data/models/: they parse with the client library's
// and the service's parsers, carry the settings the client and the chip expect, and load on a
// simulated chip.
#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_lib/model/llm_model_parser.h"
#include "client_lib/model/llm_params.h"
#include "client_lib/model/oxa2_model_parser.h"
#include "platform/oxa2sim/fw/llm.h"
#include "platform/oxa2sim/fw/test_models.h"
#include "platform/oxa2sim/fw/vision.h"
#include "proxy/model/llm_model_parser.h"
#include "proxy/model/model_test_util.h"
#include "proxy/model/oxa2_model_parser.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

namespace fs = std::filesystem;
using client_lib::model::llm_params_t;

// Directory the generator fills; OXA2SIM_DATA_DIR comes from the build, so every test here reads
// the files the build wrote.
const fs::path kModels = fs::path(OXA2SIM_DATA_DIR) / "models";
// 8ull << 20 is 8388608 bytes, the span a v2 file must leave between input_addr and
// input_addr_scale.
constexpr uint64_t kInputArea = 8ull << 20;  // [input_addr, input_addr_scale)

// A missing or unreadable file gives an empty vector, which is why callers assert a non-empty
// result or a minimum size before using the bytes.
std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns an empty vector when the file cannot be opened or holds fewer than n bytes past offset,
// so a short file shows up as a size mismatch rather than as zero-filled bytes.
std::vector<uint8_t> bytes_at(const fs::path& path, uint64_t offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> b(n);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  return in ? b : std::vector<uint8_t>{};
}

// Each blob goes through both parsers: the client side gives the input size and output count, the
// service side gives the model id and the output offset/size pairs, and the descriptor in the
// parameters bin must agree with those pairs.
TEST(SimFixturesTest, VisionBlobsParseOnBothSidesWithTheirDescriptors) {
  struct Case {
    const char* name;
    int32_t crc;
    int32_t input;
    std::vector<int32_t> outputs;
    // True when the parameters section holds no descriptor, so parse_vision_descriptor must return
    // nothing for it.
    bool opaque;
  };
  const Case cases[] = {
      {"vision_pattern.blob", 0x5A0001, 1024, {256, 64}, false},
      {"vision_echo.blob", 0x5A0002, 4096, {4096}, false},
      {"vision_opaque.blob", 0x5A0003, 64, {32}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = file_bytes(kModels / c.name);
    ASSERT_FALSE(bytes.empty());

    auto node = std::make_shared<client_lib::model::modelNode>();
    client_lib::model::Oxa2ModelParser client("oxa2_model_parser");
    zq_blob blob{};
    blob.data = const_cast<uint8_t*>(bytes.data());
    blob.length = bytes.size();
    ASSERT_EQ(client.parse(node, &blob), ZQ_SUCCESS);
    EXPECT_EQ(node->input_size, c.input);
    ASSERT_EQ(node->num_outputs, static_cast<int32_t>(c.outputs.size()));

    proxy::model::testing::Capture cap;
    auto [model, ok] =
        proxy::model::Oxa2ModelParser(cap.log).parse(std::make_shared<std::vector<uint8_t>>(bytes));
    ASSERT_TRUE(ok);
    EXPECT_EQ(model->get_model_id(), static_cast<uint32_t>(c.crc));
    const auto outs = model->get_op_offset_size_pair_vec();
    ASSERT_EQ(outs->size(), c.outputs.size());

    // The parameters section starts with the chip's descriptor, matching the outputs.
    const auto bins = model->get_model_bins();
    // Six bins are expected; index 3 is the parameters section whose leading descriptor is checked
    // below.
    ASSERT_EQ(bins->size(), 6u);
    const auto params = (*bins)[3]->get_data();
    ASSERT_NE(params, nullptr);
    const auto desc = parse_vision_descriptor(params->data(), params->size());
    // A descriptor must be present exactly when the case is not opaque.
    ASSERT_EQ(desc.has_value(), !c.opaque);
    if (desc) {
      EXPECT_EQ(desc->header.in_size, static_cast<uint32_t>(c.input));
      ASSERT_EQ(desc->outputs.size(), c.outputs.size());
      // Pairs are compared in order: output k of the descriptor must carry the same offset (first)
      // and size (second) as pair k from the service parser.
      for (size_t k = 0; k < outs->size(); ++k) {
        EXPECT_EQ(desc->outputs[k].offset, (*outs)[k].first);
        EXPECT_EQ(desc->outputs[k].size, (*outs)[k].second);
      }
    }
  }
}

// The leading llm_params_t header is copied out of each file and its addresses and token ids are
// checked against the load base and one another; the client parser gets the file's path, not its
// bytes.
TEST(SimFixturesTest, LlmFilesParseAndStayInsideTheBookedArea) {
  namespace cm = client_lib::model;
  struct Case {
    const char* name;
    int32_t client_type;  // the client library's numbering
    int32_t inputs;
    int32_t type;      // the service's
    uint64_t op_size;  // v2
  };
  const Case cases[] = {{"llm_v1_qwen.bin", cm::kModelTypeLlm, 1, 2, 0},
                        {"llm_v1_dyn.bin", cm::kModelTypeLlm, 2, 3, 0},
                        {"llm_v2.bin", cm::kModelTypeLlmDynV2, 1, 4, 4},
                        {"llm_v2_spec.bin", cm::kModelTypeLlmDynV2, 1, 4, 16},
                        {"llm_v2_chat.bin", cm::kModelTypeLlmDynV2, 1, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = kModels / c.name;
    const auto bytes = file_bytes(path);
    // The file must hold a whole header before memcpy; copying into a local also avoids reading
    // the struct through a misaligned pointer.
    ASSERT_GE(bytes.size(), sizeof(llm_params_t));
    llm_params_t p;
    std::memcpy(&p, bytes.data(), sizeof p);

    client_lib::model::LLMModelParser client("llm_model_parser");
    auto node = std::make_shared<client_lib::model::modelNode>();
    const std::string text = path.string();
    zq_blob blob{};
    blob.data = const_cast<char*>(text.c_str());
    // The length counts the terminating NUL of the path string.
    blob.length = text.size() + 1;
    ASSERT_EQ(client.parse(node, &blob), ZQ_SUCCESS);
    EXPECT_EQ(node->model_type, c.client_type);
    EXPECT_EQ(node->num_inputs, c.inputs);

    proxy::model::testing::Capture cap;
    auto payload = proxy::model::testing::path_payload(path);
    // Service type 4 marks a v2 file, which needs the v2 parser; types 2 and 3 go to the v1
    // parser.
    auto [model, ok] = c.type == 4 ? proxy::model::LLMv2ModelParser(cap.log).parse(payload)
                                   : proxy::model::LLMModelParser(cap.log).parse(payload);
    ASSERT_TRUE(ok);
    EXPECT_EQ(model->get_model_type(), c.type);

    // The whole file goes to 0x90000000 and ends below ks_addr; every address the chip is told
    // about lies in the area the load books.
    const uint64_t ks = p.ks_addr;
    // Exclusive upper bound of the area the addresses below must fall in: scratch_addr plus a
    // fixed 0x3200000 bytes.
    const uint64_t end = uint64_t{p.scratch_addr} + 0x3200000;
    EXPECT_LE(kLlmBase + bytes.size(), ks);
    for (const uint64_t a : {uint64_t{p.ks_addr}, uint64_t{p.scratch_addr}, uint64_t{p.input_addr},
                             uint64_t{p.input_addr_scale}, uint64_t{p.final_output_addr},
                             uint64_t{p.op_addr}, uint64_t{p.ip_addr}, uint64_t{p.l2m_pos_addr}}) {
      EXPECT_GE(a, kLlmBase);
      EXPECT_LT(a, end);
    }
    // Pad and eos ids must be below vocab_size so that they name rows of the embedding table.
    EXPECT_LT(uint64_t{p.pad_token_id}, uint64_t{p.vocab_size});
    EXPECT_LT(uint64_t{p.eos_token_id}, uint64_t{p.vocab_size});
    // Everything after this applies to v2 files only.
    if (c.type != 4) {
      continue;
    }
    EXPECT_EQ(uint64_t{p.op_size}, c.op_size);
    EXPECT_NE(uint32_t{p.aux_output_en}, 0u);
    EXPECT_NE(uint64_t{p.kv_scale_end_addr}, 0u);
    EXPECT_EQ(uint32_t{p.input_precision}, 8u);  // bits
    // Host rows of a prompt (and their scales) fit the input area.
    const uint64_t rows = uint64_t{p.p_ip_size} / 4 * p.embedding_size * (p.input_precision / 8);
    EXPECT_GT(rows, 0u);
    // Scales take one sixty-fourth of the rows on top, so 65536 needs 65536 + 1024 = 66560 bytes,
    // well within 8388608.
    EXPECT_LE(rows + rows / 64, kInputArea);
    EXPECT_EQ(uint64_t{p.input_addr_scale} - p.input_addr, kInputArea);
    // The embedding tables named at 0x88/0x90 are inside the file.
    const uint64_t table = uint64_t{p.embedding_lookup_addr} - kLlmBase;
    const uint64_t scales = uint64_t{p.embedding_lookup_scale_addr} - kLlmBase;
    // The scale table, taken as vocab_size bytes from its offset, must end inside the file.
    ASSERT_LE(scales + p.vocab_size, bytes.size());
    const size_t row = p.embedding_size;
    // First, second and id 4095 rows; row id sits at table + id * embedding_size and must decode
    // back to id.
    for (const uint32_t id : {0u, 1u, 4095u}) {
      const std::span<const uint8_t> r(bytes.data() + table + id * row, row);
      EXPECT_EQ(ref::row_id(r, p.vocab_size), id);
    }
  }
}

// Each table must be exactly rows * row bytes long even though most rows are holes, and every
// listed id's row must decode back to that id.
TEST(SimFixturesTest, EmbeddingTablesHoldTheRowsTheChipDecodes) {
  struct Case {
    const char* name;
    uint64_t rows;
    size_t row;
    std::vector<uint32_t> ids;  // rows with data
  };
  const Case cases[] = {
      {"embedded_wts_qwen.bin", 151936, 8192, {0, 10, 999, 1023, 151643}},
      {"embedded_wts_dyn.bin", 151936, 4096, {0, 20, 1023, 151643}},
      {"embedded_wts_v2.bin", 4096, 64, {0, 2, 4095}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = kModels / c.name;
    // file_size reports the logical size, holes included.
    ASSERT_EQ(fs::file_size(path), c.rows * c.row);
    for (const uint32_t id : c.ids) {
      // The product is taken in size_t; the largest offset here, 151643 * 8192, is 1242259456.
      const auto r = bytes_at(path, id * c.row, c.row);
      ASSERT_EQ(r.size(), c.row);
      EXPECT_EQ(ref::row_id(r, 1000), id);
    }
  }
  // One 64-byte scale row per vocabulary entry: 151936 * 64 = 9723904 bytes.
  EXPECT_EQ(fs::file_size(kModels / "embedded_wts_dyn_scales.bin"), 151936u * 64);
  EXPECT_EQ(fs::file_size(kModels / "embedded_wts_v2_scales.bin"), 4096u);
  // Every byte of the v2 scale table must be zero.
  EXPECT_EQ(bytes_at(kModels / "embedded_wts_v2_scales.bin", 0, 4096),
            std::vector<uint8_t>(4096, 0));
}

// One chip is booted for all cases; each file is written at kLlmBase over the previous one,
// request 0x110 must succeed and leave a model of the expected type in the LLM block, and request
// 0x111 must also succeed.
TEST(SimFixturesTest, FixturesLoadOnTheChip) {
  TestChip t;
  t.boot();
  struct Case {
    const char* name;
    uint32_t type;
  };
  const Case cases[] = {{"llm_v1_qwen.bin", kLlmTypeV1},
                        {"llm_v1_dyn.bin", kLlmTypeV1Dynamic},
                        {"llm_v2.bin", kLlmTypeV2},
                        {"llm_v2_spec.bin", kLlmTypeV2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = file_bytes(kModels / c.name);
    t->write(kLlmBase, bytes.data(), bytes.size());
    const auto rsp = t.call(TestChip::request(
        1, 0x110, {{5, static_cast<uint32_t>(kLlmBase)}, {10, 1860}, {11, 140}}));
    // Word 10 of the response carries the result the test compares against kHifPositive.
    EXPECT_EQ(rsp[10], kHifPositive);
    const auto llm = t->blocks().llm().snapshot();
    ASSERT_TRUE(llm.model);
    EXPECT_EQ(llm.model->type, c.type);
    EXPECT_EQ(t.call(TestChip::request(2, 0x111, {{5, static_cast<uint32_t>(kLlmBase)}}))[10],
              kHifPositive);
  }
  // Checked once after the loop, so it covers every request made for every case.
  EXPECT_EQ(t->stats().errors(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
