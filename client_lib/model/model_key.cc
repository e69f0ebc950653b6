#include "client_lib/model/model_key.h"

#include <array>
#include <cctype>
#include <string_view>

#include "common/base/mutex.h"
#include "common/utils/aes.h"

namespace vlt::zeu::client_lib::model {
namespace {

// The key is never stored whole: it is assembled from these two pieces at run time. Whatever
// enciphers model headers must use the same key (the model-file tool calls build_model_key).
constexpr std::string_view kModelKeyAlphabet =
    "q7lm2xv9rb4tzk8nw1cy5hj3pf6sd0ga-eu_io.rn+te*yh#ub@op!kc%lm&jv=wq(xz)as;/:";
static_assert(kModelKeyAlphabet.size() == 74);

struct KeyEntry {
  uint8_t position;  // index into kModelKeyAlphabet
  bool upper;        // pass the character through upper-casing
};
constexpr std::array<KeyEntry, kModelKeyLength> kModelKeyTable{{
    {34, true},  {36, false}, {20, true},  {69, false}, {10, false}, {46, true},  {29, true},
    {48, true},  {12, true},  {70, true},  {55, true},  {42, true},  {73, false}, {11, false},
    {8, true},   {48, false}, {18, false}, {0, false},  {1, false},  {33, false}, {20, true},
    {54, true},  {65, false}, {44, false}, {45, false}, {34, true},  {51, true},  {25, false},
    {45, false}, {10, true},  {32, true},  {35, true},
}};

Mutex g_key_mu;
std::string g_key GUARDED_BY(g_key_mu);
bool g_key_built GUARDED_BY(g_key_mu) = false;

}  // namespace

std::string build_model_key() {
  MutexLock lock(g_key_mu);
  if (!g_key_built) {
    g_key.clear();
    for (const KeyEntry& e : kModelKeyTable) {
      const char c = kModelKeyAlphabet[e.position];
      g_key.push_back(e.upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    }
    g_key_built = true;
  }
  return g_key;
}

bool decrypt_model_header(const std::string& key, uint8_t* buf, uint32_t length) {
  utils::AesContext ctx;
  // Four bits per character: the schedule reads the first half of the text (16 of 32 bytes).
  if (key.size() > 64 ||
      utils::aes_set_key(ctx, reinterpret_cast<const uint8_t*>(key.data()),
                         static_cast<int>(key.size() * 4)) != 0) {
    return false;
  }
  utils::aes_decrypt_ecb(ctx, buf, length);
  return true;
}

}  // namespace vlt::zeu::client_lib::model
