/*
 * Tests the LLM model classes by building files with the model tool, patching chosen bytes,
 * writing them to a temporary directory and reading them back, either through LLMModelParser or
 * LLMv2ModelParser or by calling read_llm_model_file and constructing the model directly. The
 * fixture's capture receives every log line from both paths, so tests can assert on logged text as
 * well as on getters. The cases cover field offsets, the type chosen by parser and dynamic word,
 * the single mapped section, the configuration record and its concurrent replacement, and
 * llm_model_mismatch with llm_file_identity.
 */
#include "proxy/model/llm_model.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <oxa/zq_status.h>

#include "proxy/model/llm_model_parser.h"
#include "proxy/model/model.h"
#include "proxy/model/model_test_util.h"
#include "tools/oxa-modelgen/llm_file.h"

namespace vlt::zeu::proxy::model {
namespace {

using testing::Capture;
using testing::path_payload;
using testing::TempDir;
using testing::write_file;
using tools::modelgen::LlmKind;

// Length of the parameter record. llm_bytes places `extra` bytes after it, and the context check
// compares exactly this many bytes against the file.
constexpr std::size_t kParamsSize = 60396;

// The bytes of a model-tool LLM file of `kind`, with `extra` bytes after the parameter record.
std::vector<uint8_t> llm_bytes(LlmKind kind, uint64_t extra = 0) {
  tools::modelgen::LlmFileDesc desc;
  desc.params = tools::modelgen::llm_header(kind);
  // With extra 4096 the requested file size is 60396 + 4096 = 64492. With extra 0, a file_size of
  // 0 is passed, not kParamsSize.
  desc.file_size = extra == 0 ? 0 : kParamsSize + extra;
  return tools::modelgen::build_llm_file(desc);
}

// Copies the first `width` bytes of `value`'s object representation, which are its low bytes only
// on a little-endian host.
void put(std::vector<uint8_t>& bytes, std::size_t offset, uint64_t value, std::size_t width) {
  // ASSERT_LE fails the test but returns only from put, so the caller goes on with the unpatched
  // bytes.
  ASSERT_LE(offset + width, bytes.size());
  std::memcpy(bytes.data() + offset, &value, width);
}

class LlmModelTest : public ::testing::Test {
 protected:
  // Builds a fresh parser on each call, logging into the capture. EXPECT_TRUE records a failed
  // parse but still returns the model, which may then be null, so callers ASSERT_NE on it.
  std::shared_ptr<IModel> parse(bool v2, const std::filesystem::path& file) {
    auto [model, ok] = v2 ? LLMv2ModelParser(cap_.log).parse(path_payload(file))
                          : LLMModelParser(cap_.log).parse(path_payload(file));
    EXPECT_TRUE(ok);
    return model;
  }

  // A model over `file` made directly, logging into the capture.
  std::shared_ptr<IModel> direct(bool v2, const std::filesystem::path& file) {
    LlmModelParts parts;
    auto payload = path_payload(file);
    // Service rights and the default size limit. On failure the test is marked failed and nullptr
    // is returned.
    if (!read_llm_model_file(payload.get(), utils::FileUser::service(), *cap_.log, parts)) {
      ADD_FAILURE() << "cannot map " << file;
      return nullptr;
    }
    if (v2) {
      return std::make_shared<LLMv2Model>(std::move(parts), LlmV2Values{}, cap_.log);
    }
    return std::make_shared<LLMModel>(std::move(parts), cap_.log);
  }

  TempDir dir_;
  Capture cap_;
};

// Every value the LLM v2 flows use comes from its documented byte offset of the file's record.
TEST_F(LlmModelTest, V2ValuesComeFromTheirOffsetsInTheFile) {
  struct Field {
    const char* name;
    std::size_t offset;
    std::size_t width;
    uint64_t value;
    std::function<uint64_t(const IModel&)> get;
  };
  // Each row is written at its offset and width before parsing. The 64-bit values have non-zero
  // high bytes, so a getter that narrowed to 32 bits would return only the low part and fail.
  const Field fields[] = {
      {"p_ip_size", 0x66A8, 8, 0x1111000000000010, [](const IModel& m) { return m.get_p_ip_size(); }},
      {"t_ip_size", 0x66B0, 8, 0x2222000000000020, [](const IModel& m) { return m.get_t_ip_size(); }},
      {"op_size", 0x66B8, 8, 0x3333000000000030, [](const IModel& m) { return m.get_op_size(); }},
      {"scratch_addr", 0x40, 8, 0x90100000, [](const IModel& m) { return m.get_scratch_addr(); }},
      {"ks_addr", 0x68, 8, 0x900F0000, [](const IModel& m) { return m.get_ks_addr(); }},
      {"ip_addr", 0x98, 8, 0x90D10000, [](const IModel& m) { return m.get_ip_addr(); }},
      {"op_addr (unaligned)", 0x667C, 8, 0x90D00000ABCDull,
       [](const IModel& m) { return m.get_op_addr(); }},
      {"version bytes", 4, 4, 0x04030201,
       [](const IModel& m) { return uint64_t{m.get_model_version().first}; }},
      {"aux_output_en in the context", 0x6684, 4, 7,
       [](const IModel& m) { return m.get_proxy_model_metadata_ptr()->read<uint32_t>(0x6684); }},
      {"kv_scale_end_addr in the context", 0x6688, 8, 0x90EF0000,
       [](const IModel& m) { return m.get_proxy_model_metadata_ptr()->read<uint64_t>(0x6688); }},
  };
  // The 4096 extra bytes make the file longer than the record.
  auto bytes = llm_bytes(LlmKind::kV2, 4096);
  // All rows are patched into one file, so a single parse checks every getter.
  for (const Field& f : fields) {
    put(bytes, f.offset, f.value, f.width);
  }
  auto model = parse(true, write_file(dir_, "v2.bin", bytes));
  ASSERT_NE(model, nullptr);
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.get(*model), f.value);
  }
  EXPECT_TRUE(model->get_model_version().second);
  // The debug line carries the patched p_ip_size in decimal.
  EXPECT_TRUE(cap_.has(logger::kDebug, " p_ip_size:  " + std::to_string(fields[0].value)));

  // The context is the record as read, zero-padded to 60400 bytes.
  const auto context = model->get_proxy_model_metadata_ptr();
  EXPECT_EQ(std::memcmp(context->data(), bytes.data(), kParamsSize), 0);
  // The read at offset 60396 covers exactly the four padding bytes.
  EXPECT_EQ(context->read<uint32_t>(kParamsSize), 0u);
}

// The simulated chip's LLM v2 fixtures, as the model tool writes them for the service.
TEST_F(LlmModelTest, SimulatorFixtureThroughTheV2Parser) {
  // Both fixture variants are checked. Of the values below, only op_size is expected to differ: 16
  // when speculative, 4 otherwise.
  for (bool speculative : {false, true}) {
    SCOPED_TRACE(speculative);
    const auto desc =
        tools::modelgen::sim_llm_model(LlmKind::kV2, tools::modelgen::SimLlmOptions{}, speculative);
    const auto bytes = tools::modelgen::build_llm_file(desc);
    auto model = parse(true, write_file(dir_, "llm_v2.bin", bytes));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->get_model_type(), kModelTypeLlmV2);
    EXPECT_EQ(model->get_ks_addr(), 0x900F0000u);
    EXPECT_EQ(model->get_scratch_addr(), 0x90100000u);
    EXPECT_EQ(model->get_op_addr(), 0x90D00000u);
    EXPECT_EQ(model->get_ip_addr(), 0x90D10000u);
    // 4 × 4096 = 16384.
    EXPECT_EQ(model->get_p_ip_size(), 4u * 4096u);
    EXPECT_EQ(model->get_t_ip_size(), 16u);
    EXPECT_EQ(model->get_op_size(), speculative ? 16u : 4u);
    // The single bin's size equals the length of the whole generated file.
    EXPECT_EQ(model->get_model_bins()->front()->get_bin_meta()->size, bytes.size());
  }
}

// The type depends on both the parser and the word at 0x6654. Through the v1 parser, zero gives
// kModelTypeLlm and any non-zero value gives kModelTypeLlmDynamic, even for a v2 file. The v2
// parser gives kModelTypeLlmV2.
TEST_F(LlmModelTest, TypeFromParserAndDynamicWord) {
  struct Case {
    const char* what;
    LlmKind kind;
    uint32_t is_dynamic;  // word at 0x6654
    bool v2;
    int32_t type;
    const char* name;
  };
  const Case cases[] = {
      {"v1 single", LlmKind::kV1Single, 0, false, kModelTypeLlm, "LLMModel_instance"},
      {"v1 dynamic", LlmKind::kV1Dynamic, 1, false, kModelTypeLlmDynamic, "LLMModel_instance"},
      {"v2 file through the v1 parser", LlmKind::kV2, 1, false, kModelTypeLlmDynamic,
       "LLMModel_instance"},
      {"any non-zero word", LlmKind::kV1Single, 0x100, false, kModelTypeLlmDynamic,
       "LLMModel_instance"},
      {"v2", LlmKind::kV2, 1, true, kModelTypeLlmV2, "LLMv2Model_instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = llm_bytes(c.kind);
    put(bytes, 0x6654, c.is_dynamic, 4);
    auto model = parse(c.v2, write_file(dir_, "m.bin", bytes));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->get_model_type(), c.type);
    EXPECT_EQ(model->get_instance_name(), c.name);
    // Id, name and flag are expected to be the same for every kind the tool writes.
    EXPECT_EQ(model->get_model_id(), 12345u);
    EXPECT_EQ(model->get_model_name(), "llm_model");
    EXPECT_EQ(model->get_model_flag(), 1u);
    // Every listed state is expected to answer {-1.0, true}, and update_latency to return 0.
    for (int32_t state : {1, 4, 5, 8}) {
      EXPECT_EQ(model->get_latency(state), (std::pair<double, bool>{-1.0, true}));
    }
    EXPECT_EQ(model->update_latency(4, 3.0), 0);
  }
}

TEST_F(LlmModelTest, TheWholeFileIsTheOneMappedSection) {
  const auto bytes = llm_bytes(LlmKind::kV2, 1000);
  // Built directly, so the bins come from read_llm_model_file without going through a parser.
  auto model = direct(true, write_file(dir_, "v2.bin", bytes));
  ASSERT_NE(model, nullptr);
  // Clearing the capture first means the has() check below can only match lines from
  // get_model_bins.
  cap_.clear();
  const auto bins = model->get_model_bins();
  EXPECT_TRUE(cap_.has(logger::kDebug, "LLMv2Model_instance get_model_bins not implemented"));
  ASSERT_NE(bins, nullptr);
  ASSERT_EQ(bins->size(), 1u);
  const auto& bin = bins->front();
  EXPECT_EQ(bin->get_name(), "llm_unified_bin");
  EXPECT_EQ(bin->get_bin_type(), 0);
  EXPECT_EQ(bin->get_bin_id(), 12345);
  // The bin carries no data buffer. The bytes are reached through meta->host_address, with
  // in_memory 0 and an owner set.
  EXPECT_EQ(bin->get_data(), nullptr);
  const auto meta = bin->get_bin_meta();
  EXPECT_EQ(meta->in_memory, 0);
  ASSERT_NE(meta->owner, nullptr);
  EXPECT_EQ(meta->size, bytes.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(meta->host_address), bytes.data(),
                        bytes.size()),
            0);
  // What the LLM classes do not serve.
  EXPECT_EQ(model->get_model_stream(), nullptr);
  EXPECT_EQ(model->get_ip_offset_size_pair_vec(), nullptr);
  EXPECT_EQ(model->get_num_ip(), 1);
  EXPECT_EQ(model->get_num_op(), 1);
  EXPECT_EQ(model->get_ip_size(), 0u);
  EXPECT_EQ(model->get_p_op_size(), 0u);
}

TEST_F(LlmModelTest, ConfigurationRecordOfV2Models) {
  auto v2 = direct(true, write_file(dir_, "v2.bin", llm_bytes(LlmKind::kV2)));
  auto v1 = direct(false, write_file(dir_, "v1.bin", llm_bytes(LlmKind::kV1Single)));
  ASSERT_NE(v2, nullptr);
  ASSERT_NE(v1, nullptr);

  zq_llm_cfg_upd_req_t out{};
  // Before any set_llm_cfg_params, the v2 model returns 247 and logs a warning.
  EXPECT_EQ(v2->get_llm_cfg_params(out), 247);
  EXPECT_TRUE(cap_.has(logger::kWarning, "llm params were not set"));
  EXPECT_FALSE(v2->is_target_token_pre_mcp());
  EXPECT_FALSE(v2->is_target_prompt_post_mcp());

  auto record = std::make_shared<zq_llm_cfg_upd_req_t>();
  record->top_k = 40;
  record->top_p = 0.9F;
  record->temperature = 0.7F;
  record->repeat_penalty = 1.1F;
  v2->set_llm_cfg_params(record);
  ASSERT_EQ(v2->get_llm_cfg_params(out), 0);
  // The returned record matches the stored one byte for byte.
  EXPECT_EQ(std::memcmp(&out, record.get(), sizeof(out)), 0);
  // The model keeps its own copy.
  record->top_k = 1;
  ASSERT_EQ(v2->get_llm_cfg_params(out), 0);
  EXPECT_EQ(out.top_k, 40u);

  // The v1 model keeps none: 205 and the caller's record untouched.
  cap_.clear();
  v1->set_llm_cfg_params(record);
  // Filling with 0x5A shows whether get_llm_cfg_params writes anything into `out`.
  std::memset(&out, 0x5A, sizeof(out));
  EXPECT_EQ(v1->get_llm_cfg_params(out), ZQ_OPERATION_NOT_SUPPORTED);
  EXPECT_EQ(out.top_k, 0x5A5A5A5Au);
  EXPECT_TRUE(cap_.has(logger::kWarning, "not supported"));
  EXPECT_FALSE(v1->is_target_token_pre_mcp());
}

TEST_F(LlmModelTest, EachTargetWordSetsOnlyItsPredicate) {
  auto model = parse(true, write_file(dir_, "v2.bin", llm_bytes(LlmKind::kV2)));
  ASSERT_NE(model, nullptr);
  struct Case {
    std::size_t offset;
    const char* predicate;
  };
  // Each case sets the word at one of these byte offsets of zq_llm_cfg_upd_req_t to 1 and expects
  // only the matching predicate to turn true.
  const Case cases[] = {{16, "token_post"}, {20, "token_pre"}, {24, "prompt_post"},
                        {28, "prompt_pre"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto record = std::make_shared<zq_llm_cfg_upd_req_t>();
    std::memset(record.get(), 0, sizeof(*record));
    const uint32_t one = 1;
    std::memcpy(reinterpret_cast<uint8_t*>(record.get()) + c.offset, &one, sizeof(one));
    // Each case replaces the whole record, so the previous case's word does not carry over.
    model->set_llm_cfg_params(record);
    const std::string p = c.predicate;
    EXPECT_EQ(model->is_target_token_post_mcp(), p == "token_post");
    EXPECT_EQ(model->is_target_token_pre_mcp(), p == "token_pre");
    EXPECT_EQ(model->is_target_prompt_post_mcp(), p == "prompt_post");
    EXPECT_EQ(model->is_target_prompt_pre_mcp(), p == "prompt_pre");
  }
  // After a null record, is_target_prompt_pre_mcp reports false.
  model->set_llm_cfg_params(nullptr);
  EXPECT_FALSE(model->is_target_prompt_pre_mcp());
}

// The configuration update flow replaces the record while inference flows read it: every read
// sees one whole record.
TEST_F(LlmModelTest, ConcurrentReplaceAndReadOfTheConfigurationRecord) {
  auto model = parse(true, write_file(dir_, "v2.bin", llm_bytes(LlmKind::kV2)));
  ASSERT_NE(model, nullptr);
  cap_.log->set_level(logger::kError);  // readers must not log: the capture is not for threads
  // Every record has top_k equal to all four target words. A reader that sees, say, top_k 7 with
  // target_prompt_pre_mcp 0 has read parts of two records.
  auto make = [](uint32_t v) {
    auto r = std::make_shared<zq_llm_cfg_upd_req_t>();
    std::memset(r.get(), 0, sizeof(*r));
    r->top_k = v;
    r->target_token_post_mcp = v;
    r->target_token_pre_mcp = v;
    r->target_prompt_post_mcp = v;
    r->target_prompt_pre_mcp = v;
    return r;
  };
  const auto a = make(0);
  const auto b = make(7);
  model->set_llm_cfg_params(a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  // Four readers loop until `done`. Each counts a non-zero return or any mismatch within one read
  // as torn.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        zq_llm_cfg_upd_req_t out{};
        if (model->get_llm_cfg_params(out) != 0 || out.top_k != out.target_prompt_pre_mcp ||
            out.top_k != out.target_token_post_mcp) {
          torn.fetch_add(1);
        }
        (void)model->is_target_token_pre_mcp();
        (void)model->is_target_prompt_post_mcp();
      }
    });
  }
  // 2000 replacements alternating between b and a while the readers run.
  for (int i = 0; i < 2000; ++i) {
    model->set_llm_cfg_params(i % 2 == 0 ? b : a);
  }
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(torn.load(), 0);
}

// What the load flow uses to tell another file or kind from the model registered under 12345.
TEST_F(LlmModelTest, MismatchByFileIdentityHeaderAndType) {
  const auto bytes = llm_bytes(LlmKind::kV2, 256);
  const auto file = write_file(dir_, "v2.bin", bytes);
  auto registered = parse(true, file);
  ASSERT_NE(registered, nullptr);

  // Parsing the same path again gives no mismatch.
  EXPECT_EQ(llm_model_mismatch(*registered, *parse(true, file)), nullptr);
  // The same path text through the other parser: another kind.
  EXPECT_STREQ(llm_model_mismatch(*registered, *parse(false, file)), "llm model type differs");
  // Another file with the very same bytes.
  EXPECT_STREQ(llm_model_mismatch(*registered, *parse(true, write_file(dir_, "copy.bin", bytes))),
               "llm model file differs");
  // A vision model is no LLM model.
  EXPECT_STREQ(llm_model_mismatch(*registered, Model(VisionModelInfo{}, cap_.log)),
               "not an llm model");

  // The same path rewritten in place with other weights: same inode, later modification time.
  const auto before = std::filesystem::last_write_time(file);
  // Only the last byte is flipped, in place, so the size and inode stay the same.
  auto changed = bytes;
  changed.back() ^= 0xFF;
  {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(changed.size() - 1));
    out.put(static_cast<char>(changed.back()));
  }
  // The modification time is moved one second past the original, so the rewrite shows even if it
  // lands within the same timestamp tick.
  std::filesystem::last_write_time(file, before + std::chrono::seconds(1));
  auto rewritten = parse(true, file);
  EXPECT_EQ(llm_file_identity(*rewritten)->inode, llm_file_identity(*registered)->inode);
  EXPECT_STREQ(llm_model_mismatch(*registered, *rewritten), "llm model file differs");

  // A different header in a replaced file.
  auto other_header = bytes;
  // The other header goes into a new file at the same path, after removal. Only a non-null reason
  // is asserted, since both file identity and header may differ.
  put(other_header, 0x66A8, 99, 8);
  std::filesystem::remove(file);
  write_file(dir_, "v2.bin", other_header);
  const auto replaced = parse(true, file);
  EXPECT_NE(llm_model_mismatch(*registered, *replaced), nullptr);
  // A vision model has no file identity.
  EXPECT_FALSE(llm_file_identity(Model(VisionModelInfo{}, cap_.log)).has_value());
}

}  // namespace
}  // namespace vlt::zeu::proxy::model
