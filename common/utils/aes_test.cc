/*
 * Checks the AES decryption routines against the standard's known answers, the key-expansion
 * words, ECB handling of whole and partial blocks, and the refusal of bad key lengths. Each test
 * prepares its own context with aes_set_key before decrypting, because an unprepared or refused
 * context leaves data unchanged; hex() turns the vector text into bytes.
 */
#include "common/utils/aes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vlt::zeu::utils {
namespace {

// Reads two hex digits per byte. A trailing odd digit is dropped because i + 1 must still fall
// inside the text, an empty text yields no bytes, and std::stoul throws on a non-hex pair.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct KnownAnswer {
  const char* name;
  const char* key;
  const char* cipher;
  const char* plain;
  // Zero means the entry has no expected word, and the check is then skipped.
  uint32_t last_round_key_word;  // last word of the expanded key
};

// The worked examples and example vectors of the AES standard (FIPS-197, appendices A to C).
const KnownAnswer kVectors[] = {
    {"AES-128 example", "2b7e151628aed2a6abf7158809cf4f3c", "3925841d02dc09fbdc118597196a0b32",
     "3243f6a8885a308d313198a2e0370734", 0xb6630ca6},
    {"AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a",
     "00112233445566778899aabbccddeeff", 0},
    {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "dda97ca4864cdfe06eaf70a0ec0d7191", "00112233445566778899aabbccddeeff", 0},
    {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089", "00112233445566778899aabbccddeeff", 0},
};

TEST(AesTest, KnownAnswersDecrypt) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto key = hex(v.key);
    AesContext ctx;
    ASSERT_EQ(aes_set_key(ctx, key.data(), static_cast<int>(key.size() * 8)), 0);
    // The key word count is bytes / 4, so 16, 24 and 32 bytes give 4, 6 and 8.
    EXPECT_EQ(ctx.nk, static_cast<int>(key.size() / 4));
    if (v.last_round_key_word != 0) {
      // 4 * (nk + 7) - 1 is the last expanded word: nk 4 gives 4 * 11 - 1 = 43, the last of 44
      // words for 10 rounds plus one.
      EXPECT_EQ(ctx.enc_keys[4 * (ctx.nk + 7) - 1], v.last_round_key_word);
    }
    const auto cipher = hex(v.cipher);
    std::vector<uint8_t> out(16);
    aes_decrypt_block(ctx, cipher.data(), out.data());
    EXPECT_EQ(out, hex(v.plain));
    // In place.
    auto buf = cipher;
    // Passes the same pointer for input and output, which the header allows.
    aes_decrypt_block(ctx, buf.data(), buf.data());
    EXPECT_EQ(buf, hex(v.plain));
  }
}

TEST(AesTest, KeyExpansionMatchesTheStandardsWorkedExamples) {
  struct Case {
    const char* key;
    uint32_t last_word;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 0xb6630ca6},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 0x01002202},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 0x706c631e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = hex(c.key);
    AesContext ctx;
    ASSERT_EQ(aes_set_key(ctx, key.data(), static_cast<int>(key.size() * 8)), 0);
    // The first expanded words are the key itself, packed with the first byte most significant.
    EXPECT_EQ(ctx.enc_keys[0], (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) |
                                   (uint32_t{key[2]} << 8) | key[3]);
    // For the 256-bit key nk is 8, so the index is 59, the last slot of enc_keys.
    EXPECT_EQ(ctx.enc_keys[4 * (ctx.nk + 7) - 1], c.last_word);
  }
}

TEST(AesTest, EcbDecryptsWholeBlocksOnlyAndEachOnItsOwn) {
  const auto key = hex(kVectors[1].key);
  const auto cipher = hex(kVectors[1].cipher);
  const auto plain = hex(kVectors[1].plain);
  AesContext ctx;
  ASSERT_EQ(aes_set_key(ctx, key.data(), 128), 0);

  // 33 bytes: two equal cipher blocks give two equal plain blocks; the last byte stays.
  std::vector<uint8_t> buf = cipher;
  // Two copies of one cipher block plus one extra byte: 33 / 16 gives two blocks, and 33 % 16
  // leaves one byte untouched.
  buf.insert(buf.end(), cipher.begin(), cipher.end());
  buf.push_back(0x5C);
  aes_decrypt_ecb(ctx, buf.data(), static_cast<uint32_t>(buf.size()));
  std::vector<uint8_t> expected = plain;
  expected.insert(expected.end(), plain.begin(), plain.end());
  expected.push_back(0x5C);
  EXPECT_EQ(buf, expected);

  // Lengths 15 and 0 both hold no whole block, so all 15 bytes must come back unchanged.
  for (uint32_t length : {15u, 0u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> partial(cipher.begin(), cipher.begin() + 15);
    aes_decrypt_ecb(ctx, partial.data(), length);
    EXPECT_EQ(partial, std::vector<uint8_t>(cipher.begin(), cipher.begin() + 15));
  }
}

TEST(AesTest, KeyLengthsOtherThan128_192_256AreRefused) {
  // 64 bytes cover the largest length tried, 512 bits, so refused lengths never read past the key.
  const std::vector<uint8_t> key(64, 0x11);
  const auto cipher = hex(kVectors[1].cipher);
  // Zero, negative and off-by-one lengths, and multiples of 32 bits other than 128, 192 and 256,
  // must all be refused.
  for (int bits : {0, -128, 64, 127, 129, 160, 224, 255, 257, 288, 512}) {
    SCOPED_TRACE(bits);
    AesContext ctx;
    EXPECT_EQ(aes_set_key(ctx, key.data(), bits), kAesInvalidKey);
    // A refused context decrypts nothing.
    auto buf = cipher;
    aes_decrypt_ecb(ctx, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(buf, cipher);
  }
  AesContext ctx;
  EXPECT_EQ(aes_set_key(ctx, nullptr, 128), kAesInvalidKey);
  // A context prepared once and then refused a new key is no longer usable.
  ASSERT_EQ(aes_set_key(ctx, key.data(), 128), 0);
  // After a successful key, a refused one must leave the context unable to decrypt, as the buffer
  // check below shows.
  EXPECT_EQ(aes_set_key(ctx, key.data(), 100), kAesInvalidKey);
  auto buf = cipher;
  aes_decrypt_ecb(ctx, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_EQ(buf, cipher);
}

TEST(AesTest, KeyTextOf32CharactersUsesItsFirst16Bytes) {
  // The model-header key text: 32 characters, length in bits given as four times the length.
  const std::string text = "0123456789abcdefFEDCBA9876543210";
  AesContext from_text;
  AesContext from_prefix;
  // 32 characters times 4 gives 128 bits, so only the first 16 characters become key bytes and
  // both contexts must decrypt alike.
  ASSERT_EQ(aes_set_key(from_text, reinterpret_cast<const uint8_t*>(text.data()),
                        static_cast<int>(text.size() * 4)),
            0);
  ASSERT_EQ(aes_set_key(from_prefix, reinterpret_cast<const uint8_t*>(text.data()), 128), 0);
  const auto cipher = hex(kVectors[1].cipher);
  std::vector<uint8_t> a(16);
  std::vector<uint8_t> b(16);
  aes_decrypt_block(from_text, cipher.data(), a.data());
  aes_decrypt_block(from_prefix, cipher.data(), b.data());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace vlt::zeu::utils
