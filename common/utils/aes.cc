#include "common/utils/aes.h"

#include <array>
#include <cstddef>

namespace vlt::zeu::utils {
namespace {

using Table = std::array<uint32_t, 256>;
using ByteTable = std::array<uint8_t, 256>;

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t xtime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0x00));
}

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if ((b & 1) != 0) {
      product ^= a;
    }
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

constexpr uint8_t rotl8(uint8_t v, int s) {
  return static_cast<uint8_t>((v << s) | (v >> (8 - s)));
}

// The S-box from its definition: multiplicative inverse followed by the affine transform.
// p walks the powers of the generator 3 while q walks the same powers of its inverse, so q is
// always the inverse of p (a linear walk that stays cheap for every compiler's constexpr limits).
constexpr ByteTable make_sbox() {
  ByteTable sbox{};
  uint8_t p = 1;
  uint8_t q = 1;
  do {
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) {
      q = static_cast<uint8_t>(q ^ 0x09);
    }
    sbox[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  sbox[0] = 0x63;
  return sbox;
}

constexpr ByteTable make_inv_sbox(const ByteTable& sbox) {
  ByteTable inv{};
  for (int x = 0; x < 256; ++x) {
    inv[sbox[x]] = static_cast<uint8_t>(x);
  }
  return inv;
}

constexpr uint32_t pack(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (static_cast<uint32_t>(b0) << 24) | (static_cast<uint32_t>(b1) << 16) |
         (static_cast<uint32_t>(b2) << 8) | b3;
}

constexpr uint32_t rotr32(uint32_t v, int s) { return (v >> s) | (v << (32 - s)); }

// td[r][x]: the InvMixColumns column produced by the byte x in row r after InvSubBytes.
constexpr std::array<Table, 4> make_td(const ByteTable& inv_sbox) {
  std::array<Table, 4> td{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = inv_sbox[x];
    td[0][x] = pack(gf_mul(s, 0x0E), gf_mul(s, 0x09), gf_mul(s, 0x0D), gf_mul(s, 0x0B));
    for (int r = 1; r < 4; ++r) {
      td[r][x] = rotr32(td[0][x], 8 * r);
    }
  }
  return td;
}

constexpr ByteTable kSbox = make_sbox();
constexpr ByteTable kInvSbox = make_inv_sbox(kSbox);
constexpr std::array<Table, 4> kTd = make_td(kInvSbox);

static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0xED] == 0x53);

constexpr uint8_t byte_of(uint32_t w, int i) { return static_cast<uint8_t>(w >> (24 - 8 * i)); }

uint32_t sub_word(uint32_t w) {
  return pack(kSbox[byte_of(w, 0)], kSbox[byte_of(w, 1)], kSbox[byte_of(w, 2)],
              kSbox[byte_of(w, 3)]);
}

uint32_t inv_mix_column(uint32_t w) {
  // The S-box is bijective, so td over kSbox[b] is InvMixColumns of b alone.
  return kTd[0][kSbox[byte_of(w, 0)]] ^ kTd[1][kSbox[byte_of(w, 1)]] ^
         kTd[2][kSbox[byte_of(w, 2)]] ^ kTd[3][kSbox[byte_of(w, 3)]];
}

uint32_t load_word(const uint8_t* p) { return pack(p[0], p[1], p[2], p[3]); }

void store_word(uint32_t w, uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    p[i] = byte_of(w, i);
  }
}

bool prepared(const AesContext& ctx) { return ctx.nk == 4 || ctx.nk == 6 || ctx.nk == 8; }

}  // namespace

int aes_set_key(AesContext& ctx, const uint8_t* key, int bits) {
  ctx.nk = 0;
  if (key == nullptr || (bits != 128 && bits != 192 && bits != 256)) {
    return kAesInvalidKey;
  }
  const int nk = (bits + 31) / 32;
  const int rounds = nk + 6;
  const int words = 4 * (rounds + 1);

  uint32_t* w = ctx.enc_keys;
  for (int i = 0; i < nk; ++i) {
    w[i] = load_word(key + 4 * i);
  }
  uint8_t rcon = 0x01;
  for (int i = nk; i < words; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = sub_word(rotr32(temp, 24)) ^ pack(rcon, 0, 0, 0);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }

  // Equivalent inverse cipher: round keys in reverse order, InvMixColumns on all but the ends.
  for (int round = 0; round <= rounds; ++round) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t k = w[4 * (rounds - round) + c];
      ctx.dec_keys[4 * round + c] = (round == 0 || round == rounds) ? k : inv_mix_column(k);
    }
  }
  ctx.nk = nk;
  return 0;
}

void aes_decrypt_block(const AesContext& ctx, const uint8_t* in, uint8_t* out) {
  if (!prepared(ctx) || in == nullptr || out == nullptr) {
    return;
  }
  const int rounds = ctx.nk + 6;
  const uint32_t* k = ctx.dec_keys;
  uint32_t s[4];
  for (int c = 0; c < 4; ++c) {
    s[c] = load_word(in + 4 * c) ^ k[c];
  }
  uint32_t t[4];
  for (int round = 1; round < rounds; ++round) {
    k += 4;
    // InvShiftRows moves row r right by r columns, so column c takes row r from column c - r.
    for (int c = 0; c < 4; ++c) {
      t[c] = kTd[0][byte_of(s[c], 0)] ^ kTd[1][byte_of(s[(c + 3) & 3], 1)] ^
             kTd[2][byte_of(s[(c + 2) & 3], 2)] ^ kTd[3][byte_of(s[(c + 1) & 3], 3)] ^ k[c];
    }
    for (int c = 0; c < 4; ++c) {
      s[c] = t[c];
    }
  }
  k += 4;
  for (int c = 0; c < 4; ++c) {
    t[c] = pack(kInvSbox[byte_of(s[c], 0)], kInvSbox[byte_of(s[(c + 3) & 3], 1)],
                kInvSbox[byte_of(s[(c + 2) & 3], 2)], kInvSbox[byte_of(s[(c + 1) & 3], 3)]) ^
           k[c];
  }
  for (int c = 0; c < 4; ++c) {
    store_word(t[c], out + 4 * c);
  }
}

void aes_decrypt_ecb(const AesContext& ctx, uint8_t* buf, uint32_t length) {
  if (!prepared(ctx) || buf == nullptr) {
    return;
  }
  const uint32_t blocks = length / kAesBlockSize;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint8_t* block = buf + static_cast<std::size_t>(i) * kAesBlockSize;
    aes_decrypt_block(ctx, block, block);
  }
}

}  // namespace vlt::zeu::utils
