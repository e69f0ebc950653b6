/*
 * AES encryption: set_key expands a 128-, 192- or 256-bit key into round keys, and encrypt_block
 * runs the rounds over one 16-byte block using those keys and a substitution table. encrypt_ecb
 * applies encrypt_block to each whole block of a buffer. The table is built once on first use and
 * shared read-only by every object, so set_key must succeed before anything is enciphered.
 */
#include "tools/oxa-modelgen/aes_encrypt.h"

#include <cstring>

namespace vlt::zeu::tools::modelgen {
namespace {

// Rotates a byte left by n bits; called here only with n from 1 to 4.
uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Multiplies by x in GF(2^8): shift left, and reduce by the field polynomial when the top bit
// falls out.
uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0)); }

// The S-box, derived from the multiplicative inverse in GF(2^8) and the affine map of the standard.
struct SBox {
  uint8_t v[256];
  // p steps through every non-zero field element by repeated multiplication by 3, while q tracks
  // its inverse by division by 3; the loop stops when p returns to 1.
  SBox() : v() {
    uint8_t p = 1;
    uint8_t q = 1;
    do {
      p = static_cast<uint8_t>(p ^ xtime(p));  // p * 3
      q = static_cast<uint8_t>(q ^ (q << 1));  // q / 3
      q = static_cast<uint8_t>(q ^ (q << 2));
      q = static_cast<uint8_t>(q ^ (q << 4));
      if ((q & 0x80) != 0) {
        q ^= 0x09;
      }
      v[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // Zero has no inverse, so the walk never reaches it and its entry is set directly.
    v[0] = 0x63;
  }
};

const SBox& sbox() {
  static const SBox box;
  return box;
}

}  // namespace

bool AesEncryptor::set_key(const uint8_t* key, int bits) {
  // Cleared first so a rejected key leaves even a previously prepared object unprepared.
  rounds_ = 0;
  if (key == nullptr || (bits != 128 && bits != 192 && bits != 256)) {
    return false;
  }
  const uint8_t* s = sbox().v;
  // nk is the key length in 32-bit words; e.g. 256 bits gives nk 8, 14 rounds and 60 words (240
  // bytes), which is exactly the size of keys_.
  const int nk = bits / 32;
  const int rounds = nk + 6;
  const int total_words = 4 * (rounds + 1);
  std::memcpy(keys_.data(), key, static_cast<std::size_t>(nk) * 4);
  uint8_t rcon = 1;
  for (int i = nk; i < total_words; ++i) {
    uint8_t t[4];
    std::memcpy(t, &keys_[static_cast<std::size_t>(4 * (i - 1))], 4);
    // At the start of each key-length group: rotate the word, substitute it and add the round
    // constant, which is then doubled in the field.
    if (i % nk == 0) {
      const uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(s[t[1]] ^ rcon);
      t[1] = s[t[2]];
      t[2] = s[t[3]];
      t[3] = s[first];
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      for (uint8_t& b : t) {
        b = s[b];
      }
    }
    for (int b = 0; b < 4; ++b) {
      keys_[static_cast<std::size_t>(4 * i + b)] =
          static_cast<uint8_t>(keys_[static_cast<std::size_t>(4 * (i - nk) + b)] ^ t[b]);
    }
  }
  rounds_ = rounds;
  return true;
}

void AesEncryptor::encrypt_block(const uint8_t* in, uint8_t* out) const {
  if (rounds_ == 0) {
    return;
  }
  const uint8_t* s = sbox().v;
  uint8_t st[16];
  for (int i = 0; i < 16; ++i) {
    st[i] = static_cast<uint8_t>(in[i] ^ keys_[static_cast<std::size_t>(i)]);
  }
  for (int round = 1; round <= rounds_; ++round) {
    // SubBytes and ShiftRows: byte (row r, column c) comes from column c + r.
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) {
        // ShiftRows folded into the read: e.g. row 1 of column 3 reads column (3 + 1) % 4 = 0.
        t[r + 4 * c] = s[st[r + 4 * ((c + r) % 4)]];
      }
    }
    // The final round leaves out MixColumns.
    if (round != rounds_) {
      for (int c = 0; c < 4; ++c) {
        uint8_t* col = &t[4 * c];
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        const uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        // Each result equals 2·a_i ^ 3·a_(i+1) ^ a_(i+2) ^ a_(i+3): XOR-ing in `all` cancels a_i,
        // and xtime supplies the doubled terms.
        col[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(static_cast<uint8_t>(a0 ^ a1)));
        col[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(static_cast<uint8_t>(a1 ^ a2)));
        col[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(static_cast<uint8_t>(a2 ^ a3)));
        col[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(static_cast<uint8_t>(a3 ^ a0)));
      }
    }
    for (int i = 0; i < 16; ++i) {
      st[i] = static_cast<uint8_t>(t[i] ^ keys_[static_cast<std::size_t>(16 * round + i)]);
    }
  }
  std::memcpy(out, st, 16);
}

void AesEncryptor::encrypt_ecb(uint8_t* buf, std::size_t length) const {
  // Stops before a partial tail; e.g. length 40 enciphers 2 blocks and leaves the last 8 bytes as
  // they are.
  for (std::size_t i = 0; i + 16 <= length; i += 16) {
    encrypt_block(buf + i, buf + i);
  }
}

}  // namespace vlt::zeu::tools::modelgen
