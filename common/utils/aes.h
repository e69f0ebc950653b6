// AES block decryption (FIPS-197) in electronic-codebook mode, keys of 128, 192 or 256 bits.
// The tables are constant; a prepared context may be read by several threads at once.
#pragma once

#include <cstdint>

namespace vlt::zeu::utils {

// ZQ_INVALID_VALUE: the key length is not 128, 192 or 256 bits, or the key pointer is null.
inline constexpr int kAesInvalidKey = 201;

inline constexpr int kAesBlockSize = 16;
inline constexpr int kAesMaxRoundKeyWords = 60;  // 4 * (14 + 1) for 256-bit keys

// Key schedule, owned by the caller. Filled by aes_set_key, then only read.
struct AesContext {
  int nk = 0;  // 32-bit key words: 4, 6 or 8 (rounds = nk + 6); 0 while not prepared
  // Round keys of the standard key expansion, words with the first byte most significant.
  uint32_t enc_keys[kAesMaxRoundKeyWords] = {};
  // Round keys of the equivalent inverse cipher: reversed, InvMixColumns on the inner rounds.
  uint32_t dec_keys[kAesMaxRoundKeyWords] = {};
};

// Prepares `ctx` for decryption from bits / 8 key bytes. Returns 0, or kAesInvalidKey for a
// length other than 128, 192 or 256 or a null key; a refused context decrypts nothing.
[[nodiscard]] int aes_set_key(AesContext& ctx, const uint8_t* key, int bits);

// Decrypts one 16-byte block; `in` and `out` may be the same memory. Does nothing when `ctx`
// was not prepared.
void aes_decrypt_block(const AesContext& ctx, const uint8_t* in, uint8_t* out);

// Decrypts length / 16 whole blocks of `buf` in place, each on its own; the trailing
// length % 16 bytes stay as they are. Does nothing when `ctx` was not prepared.
void aes_decrypt_ecb(const AesContext& ctx, uint8_t* buf, uint32_t length);

}  // namespace vlt::zeu::utils
