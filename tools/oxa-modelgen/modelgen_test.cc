/*
 * Tests the generator's pieces against their consumers. The AES encryptor is checked against fixed
 * key and ciphertext pairs and the runtime's decryption. Vision blobs are checked with the
 * FlatBuffers verifier and by reading back the simulated chip's descriptor and command stream byte
 * by byte. LLM headers are checked for each kind, legacy files for padding and enciphering, and
 * JSON descriptions for accepted and rejected kinds. The helpers hex and u32_at turn text into
 * bytes and read little fields back out of built files.
 */
#include <cstring>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_lib/model/model_blob_generated.h"
#include "client_lib/model/model_key.h"
#include "client_lib/model/oxa1_model_parser.h"
#include "common/utils/aes.h"
#include "tools/oxa-modelgen/aes_encrypt.h"
#include "tools/oxa-modelgen/description.h"
#include "tools/oxa-modelgen/legacy_header.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::tools::modelgen {
namespace {

using json = nlohmann::json;

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  // Each pair of characters becomes one byte, and a trailing odd character is dropped.
  for (std::size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

uint32_t u32_at(const std::vector<uint8_t>& v, std::size_t at) {
  uint32_t x = 0;
  // The value is read in host byte order, matching how the builders copy structs with memcpy.
  std::memcpy(&x, v.data() + at, 4);
  return x;
}

TEST(AesEncryptorTest, StandardExampleVectors) {
  const struct {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const auto plain = hex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = hex(c.key);
    AesEncryptor aes;
    // The key length in bits is the byte count × 8, so the three cases cover 128, 192 and 256
    // bits.
    ASSERT_TRUE(aes.set_key(key.data(), static_cast<int>(key.size() * 8)));
    std::vector<uint8_t> block = plain;
    aes.encrypt_block(block.data(), block.data());
    EXPECT_EQ(block, hex(c.cipher));

    // The runtime's decryption undoes it.
    utils::AesContext ctx;
    ASSERT_EQ(utils::aes_set_key(ctx, key.data(), static_cast<int>(key.size() * 8)), 0);
    utils::aes_decrypt_ecb(ctx, block.data(), 16);
    EXPECT_EQ(block, plain);
  }
  AesEncryptor bad;
  // A key length of 100 bits and a null key pointer must both be refused.
  EXPECT_FALSE(bad.set_key(plain.data(), 100));
  EXPECT_FALSE(bad.set_key(nullptr, 128));
}

TEST(VisionBlobTest, BlobVerifiesAndCarriesItsSections) {
  // The inputs of 12 and 4 bytes make in_size 16. The outputs of 8 and 2 bytes sit at offsets 0
  // and 8 of the output area.
  VisionModelDesc d = simple_vision_model({12, 4}, {8, 2});
  // The options are kind 1, cycles 900 and seed 5, and 77 becomes both the crc and the command
  // stream's netid.
  add_sim_sections(d, {1, 900, 5}, 77);
  const auto blob = build_vision_blob(d);
  flatbuffers::Verifier verifier(blob.data(), blob.size());
  ASSERT_TRUE(model_blob::VerifyModelBlobBuffer(verifier));
  const auto* root = model_blob::GetModelBlob(blob.data());
  EXPECT_EQ(root->crc(), 77);
  ASSERT_NE(root->io_table_as_IoTable(), nullptr);
  EXPECT_EQ(root->io_table_as_IoTable()->num_inputs(), 2);
  for (const void* section :
       {static_cast<const void*>(root->nnp_kernel_as_NnpKernelSection()),
        static_cast<const void*>(root->params_as_ParamsSection()),
        static_cast<const void*>(root->vpu_params_as_VpuParamsSection()),
        static_cast<const void*>(root->vpu_kernel_as_VpuKernelSection()),
        static_cast<const void*>(root->weights_as_WeightsSection()),
        static_cast<const void*>(root->cmd_stream_as_CmdStreamSection())}) {
    EXPECT_NE(section, nullptr);
  }

  // The simulated chip's descriptor: magic, kind, input size, outputs by offset.
  const auto* params = root->params_as_ParamsSection()->data();
  const std::vector<uint8_t> p(params->begin(), params->end());
  EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "OXSIMVS1");
  EXPECT_EQ(u32_at(p, 8), 1u);    // kind
  EXPECT_EQ(u32_at(p, 12), 16u);  // in_size
  EXPECT_EQ(u32_at(p, 16), 2u);   // n_out
  // Cycles sit at offset 20 and the seed at 24. Output records start at 32 and take 8 bytes each.
  EXPECT_EQ(u32_at(p, 20), 900u);
  EXPECT_EQ(u32_at(p, 24), 5u);
  EXPECT_EQ(u32_at(p, 32), 0u);  // output 0 offset, size
  EXPECT_EQ(u32_at(p, 36), 8u);
  EXPECT_EQ(u32_at(p, 40), 8u);  // output 1 offset, size
  EXPECT_EQ(u32_at(p, 44), 2u);

  // The command stream: size at +20, five commands of known ids, room for the last-word reads.
  const auto* cmd = root->cmd_stream_as_CmdStreamSection()->data();
  const std::vector<uint8_t> c(cmd->begin(), cmd->end());
  const uint32_t size = u32_at(c, 20);
  EXPECT_EQ(u32_at(c, 16), 5u);
  // The section must hold at least 5 bytes past the declared size, for the trailing bytes after
  // the commands.
  EXPECT_GE(c.size(), size + 5);
  const std::vector<uint8_t> known{2, 3, 4, 5, 8, 9, 10, 14, 20, 30};
  const std::vector<std::pair<uint8_t, uint32_t>> lengths{{2, 64}, {3, 64}, {4, 96}, {5, 96},
                                                          {8, 32}, {9, 64}, {10, 32}, {14, 32},
                                                          {20, 32}, {30, 64}};
  // The walk starts after the 28-byte header and steps by each command's length, looked up from
  // its id byte. 28 + 64 + 32 + 96 + 32 + 64 gives 316, which must equal the declared size.
  uint32_t at = 28;
  for (int i = 0; i < 5; ++i) {
    const uint8_t id = c[at];
    const auto it = std::find_if(lengths.begin(), lengths.end(),
                                 [id](const auto& l) { return l.first == id; });
    ASSERT_NE(it, lengths.end()) << "command " << i << " id " << int{id};
    at += it->second;
  }
  EXPECT_EQ(at, size);
}

TEST(VisionBlobTest, LeftOutTablesAreAbsent) {
  VisionModelDesc d = simple_vision_model({4}, {4});
  d.with_io_table = false;
  d.with_version = false;
  const auto blob = build_vision_blob(d);
  const auto* root = model_blob::GetModelBlob(blob.data());
  EXPECT_EQ(root->io_table_as_IoTable(), nullptr);
  EXPECT_EQ(root->version(), nullptr);
}

TEST(LlmFileTest, KindsAndSimulatedChipSettings) {
  const struct {
    LlmKind kind;
    uint32_t magic;
    int32_t dyn_v1;
    int32_t dyn;
  } cases[] = {
      {LlmKind::kV1Single, 0, 0, 0},
      {LlmKind::kV1Dynamic, 0, 1, 1},
      {LlmKind::kV2, client_lib::model::kLlmV2Magic, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto file = build_llm_file(sim_llm_model(c.kind, {}));
    ASSERT_GE(file.size(), client_lib::model::kLlmParamsSize);
    EXPECT_EQ(u32_at(file, 0), c.magic);
    // These offsets in the built file are where the test expects the dyn_v1 flag, the dynamic flag
    // and vocab_size.
    EXPECT_EQ(u32_at(file, 0x6630), static_cast<uint32_t>(c.dyn_v1));
    EXPECT_EQ(u32_at(file, 0x6654), static_cast<uint32_t>(c.dyn));
    EXPECT_NE(u32_at(file, 0x6658), 0u);  // vocab_size
    EXPECT_EQ(std::string(file.begin() + 0x1000, file.begin() + 0x1008), "OXSIMLM1");
    // kSimLlmBase 0x90000000 plus 0xC00000 gives 0x90C00000. The check reads only the low 32 bits,
    // in host byte order.
    EXPECT_EQ(u32_at(file, 72), 0x90C00000u);  // final_output_addr, low word
  }
  LlmFileDesc big = llm_file(LlmKind::kV2);
  big.file_size = 70000;
  big.regions.push_back({69990, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}});
  // 69990 + 12 = 70002 exceeds file_size 70000, so the region's end sets the size.
  EXPECT_EQ(build_llm_file(big).size(), 70002u);
}

TEST(LegacyHeaderTest, HeaderIsPaddedAndEnciphered) {
  const json h = legacy_header_json(LegacyModelDesc{});
  // Two body bytes follow the header, and the same body is written with and without enciphering.
  const auto plain = legacy_model_file(h, false, {9, 9});
  const auto secret = legacy_model_file(h, true, {9, 9});
  ASSERT_EQ(plain.size(), client_lib::model::kLegacyHeaderSize + 2);
  ASSERT_EQ(secret.size(), plain.size());
  const std::string text = h.dump();
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(text.size())),
            text);
  // The JSON text is followed by a zero byte within the fixed-size header.
  EXPECT_EQ(plain[text.size()], 0);
  EXPECT_NE(std::vector<uint8_t>(secret.begin(), secret.begin() + 16),
            std::vector<uint8_t>(plain.begin(), plain.begin() + 16));
  // Only the header is enciphered, so the last body byte stays 9.
  EXPECT_EQ(secret.back(), 9) << "the body is not enciphered";

  auto deciphered = secret;
  ASSERT_TRUE(client_lib::model::decrypt_model_header(
      client_lib::model::build_model_key(), deciphered.data(),
      static_cast<uint32_t>(client_lib::model::kLegacyHeaderSize)));
  EXPECT_EQ(deciphered, plain);

  // A 70000-character text must produce no file at all.
  EXPECT_TRUE(legacy_model_file_from_text(std::string(70000, ' '), false).empty());
}

TEST(DescriptionTest, EveryKindFromJson) {
  const struct {
    const char* name;
    const char* desc;
    bool ok;
  } cases[] = {
      {"vision",
       R"({"kind": "vision", "crc": 3, "inputs": [{"blob_id": 1, "width": 8}],
           "outputs": [{"blob_id": 2, "output_buffer_size": 4}], "sim": {"kind": 0}})",
       true},
      {"llm v2", R"({"kind": "llm", "variant": "v2", "sim": {"rule": 1, "script": [5, 6]}})", true},
      {"llm v1", R"({"kind": "llm", "variant": "v1_dynamic", "version": [1, 0, 0, 0]})", true},
      {"legacy", R"({"kind": "legacy", "encipher": true, "header_patch": {"checksum": 9}})", true},
      {"unknown kind", R"({"kind": "audio"})", false},
      {"unknown variant", R"({"kind": "llm", "variant": "v9"})", false},
      {"no kind", R"({})", false},
      {"wrong type", R"({"kind": "vision", "crc": "x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_EQ(model_from_description(json::parse(c.desc), out, error), c.ok) << error;
    // A description must succeed exactly when no error message is set, and fail exactly when one
    // is.
    EXPECT_EQ(error.empty(), c.ok);
  }
}

}  // namespace
}  // namespace vlt::zeu::tools::modelgen
