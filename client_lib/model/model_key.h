// The key of enciphered legacy model headers: a 32-character text built once per process from a
// stored alphabet and position table (both in model_key.cc, the one place that defines the key).
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vlt::zeu::client_lib::model {

inline constexpr std::size_t kModelKeyLength = 32;

// The key text; built under a process-wide lock on first use, the same text afterwards.
[[nodiscard]] std::string build_model_key();

// Deciphers `buf` in place as independent 16-byte AES blocks (ECB, no padding) with the first 16
// bytes of `key` (key length in bits: four times the text's length). A trailing partial block stays
// as it is. Returns false, deciphering nothing, when the key does not give a 128, 192 or 256-bit key.
[[nodiscard]] bool decrypt_model_header(const std::string& key, uint8_t* buf, uint32_t length);

}  // namespace vlt::zeu::client_lib::model
