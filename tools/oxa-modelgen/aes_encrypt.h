// AES (FIPS-197) encryption in electronic-codebook mode, for writing enciphered model headers.
// The runtime itself only deciphers; this half lives with the model-file tool. A prepared object is
// only read and may be used by several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vlt::zeu::tools::modelgen {

class AesEncryptor {
 public:
  // Prepares the key schedule from bits / 8 key bytes. False for a length other than 128, 192 or
  // 256 or a null key; an unprepared object enciphers nothing.
  [[nodiscard]] bool set_key(const uint8_t* key, int bits);

  // Enciphers one 16-byte block; `in` and `out` may be the same memory.
  void encrypt_block(const uint8_t* in, uint8_t* out) const;

  // Enciphers length / 16 whole blocks of `buf` in place, each on its own; a trailing partial
  // block stays as it is.
  void encrypt_ecb(uint8_t* buf, std::size_t length) const;

 private:
  int rounds_ = 0;                      // 10, 12 or 14; 0 while not prepared
  std::array<uint8_t, 16 * 15> keys_{};  // round keys, 16 bytes per round
};

}  // namespace vlt::zeu::tools::modelgen
