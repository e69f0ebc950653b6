/*
 * Tests the model key: that it has the stated length and stays the same across calls and threads,
 * that decrypt_model_header undoes the model tool's encipherment, and that key texts of unusable
 * lengths leave the buffer untouched.
 */
#include "client_lib/model/model_key.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/oxa-modelgen/legacy_header.h"

namespace vlt::zeu::client_lib::model {
namespace {

TEST(ModelKeyTest, KeyIsThirtyTwoCharactersAndStable) {
  const std::string key = build_model_key();
  EXPECT_EQ(key.size(), kModelKeyLength);
  EXPECT_EQ(build_model_key(), key);
}

// Eight threads race on the first build. The lock means each one gets the same full 32-character
// text.
TEST(ModelKeyTest, ThreadsBuildingTheKeyAtOnceAllSeeTheWholeText) {
  constexpr int kThreads = 8;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = build_model_key(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(s.size(), kModelKeyLength);
  }
}

TEST(ModelKeyTest, DecryptUndoesTheToolsEncipherment) {
  // 64 + 5 bytes gives four whole 16-byte blocks and a 5-byte tail that neither side changes.
  std::vector<uint8_t> plain(64 + 5);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  std::vector<uint8_t> buf = plain;
  tools::modelgen::encipher_model_header(buf.data(), buf.size());
  EXPECT_NE(buf, plain);
  // The trailing partial block is left as it was by both sides.
  EXPECT_TRUE(std::equal(buf.end() - 5, buf.end(), plain.end() - 5));
  ASSERT_TRUE(decrypt_model_header(build_model_key(), buf.data(), static_cast<uint32_t>(buf.size())));
  EXPECT_EQ(buf, plain);
}

TEST(ModelKeyTest, KeyTextsThatGiveNoAesKeyDecryptNothing) {
  std::vector<uint8_t> buf(32, 0xAB);
  const auto before = buf;
  // Lengths 0, 31 and 33 give 0, 124 and 132 bits, none of them an AES key size, so the call
  // returns false before touching the buffer.
  for (const std::string& key : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    SCOPED_TRACE(key.size());
    EXPECT_FALSE(decrypt_model_header(key, buf.data(), static_cast<uint32_t>(buf.size())));
    EXPECT_EQ(buf, before);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib::model
