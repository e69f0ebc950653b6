/*
 * Tests the per-thread generator and the process seed. The generator tests compare draws with a
 * std::mt19937 seeded the same way, check rand's ranges and its error line, and show that seeding
 * one thread leaves another's generator alone. The seed tests build a ProcessSeed over a file in a
 * new temporary directory. They check which seed wins and what the file holds afterwards. They
 * also check that repeated or concurrent calls seed once and that seeding's info lines never reach
 * the log.
 */
#include "common/random/random.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "common/random/random_seed.h"

namespace vlt::zeu::utils {
namespace {

namespace fs = std::filesystem;
using logger::testing::LogFileCapture;
using logger::testing::read_text;
using logger::testing::write_text;

// The next output of the calling thread's generator equals that of a generator seeded with
// `seed`, and so does the one after it.
void expect_thread_seeded_with(uint32_t seed) {
  // A fresh generator gives the outputs of any generator just seeded with seed.
  std::mt19937 expected(seed);
  EXPECT_EQ(thread_rng()(), expected());
  EXPECT_EQ(thread_rng()(), expected());
}

TEST(RandomNumbers, RangeCases) {
  LogFileCapture capture;
  // lo equal to hi is a valid one-value range.
  EXPECT_EQ(rand(5, 5), 5);
  for (int i = 0; i < 100; ++i) {
    const int v = rand(-3, 3);
    EXPECT_GE(v, -3);
    EXPECT_LE(v, 3);
  }
  (void)rand(INT_MIN, INT_MAX);  // the full range is valid: no error line
  EXPECT_EQ(rand(5, 4), -1);
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  // The only captured line comes from rand(5, 4). It carries n/a and -1, the defaults of a thread
  // never named, and keeps the literal placeholders with 5 and 4 after them.
  EXPECT_EQ(texts[0], "[] [n/a_-1][random] rand: incorrect range({} - {}) 5 4");
}

TEST(RandomNumbers, ThreadThatNeverReseedsStartsFromTheDefaultSeed) {
  // A new thread gets its own default-constructed generator, so its first three draws match a
  // default std::mt19937.
  std::thread([] {
    std::mt19937 fresh;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(thread_rng()(), fresh());
    }
  }).join();
}

TEST(RandomNumbers, SameSeedGivesTheSameDraws) {
  auto draws = [] {
    std::vector<int> out;
    for (int i = 0; i < 5; ++i) {
      out.push_back(rand(INT_MIN, INT_MAX));
    }
    return out;
  };
  seed_thread_rng(1234);
  const auto first = draws();
  seed_thread_rng(1234);
  EXPECT_EQ(draws(), first);
  // A seed one apart gives a different sequence of five draws.
  seed_thread_rng(1235);
  EXPECT_NE(draws(), first);
}

TEST(RandomNumbers, GeneratorsArePerThread) {
  seed_thread_rng(7);
  // The other thread's re-seed and draw touch only its own generator, so this thread still starts
  // from seed 7.
  std::thread([] {
    seed_thread_rng(99);
    (void)thread_rng()();
  }).join();
  expect_thread_seeded_with(7);
}

class SeedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = logger::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Each test gets its own temporary directory, so these seed objects never touch the process's
  // own seed file.
  std::string path() const { return (dir_ / "random_seed").string(); }
  void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }
  fs::path dir_;
};

struct SeedCase {
  const char* label;
  const char* file;  // nullptr: no file
  bool specified;
  int value;
  uint32_t seed;
  const char* file_after;  // nullptr: no file afterwards
};

TEST_F(SeedFileTest, SeedComesFromTheValueTheFileOrZero) {
  // The exact text of a file written by the fallback: the seed 0 indented by two spaces.
  const char* kZero = "{\n  \"random_seed\": 0\n}";
  // Only the fallback writes the file; a readable seed or a given value leaves it as it was. For
  // example, 3.9 seeds 3 and -2 seeds 4294967294 as uint32_t. A text value, a non-object or a
  // missing key counts as no seed, so the seed is 0 and the file is rewritten.
  const std::vector<SeedCase> cases = {
      {"integer in the file", R"({"random_seed": 42})", false, 0, 42, R"({"random_seed": 42})"},
      {"floating point truncated", R"({"random_seed": 3.9})", false, 0, 3,
       R"({"random_seed": 3.9})"},
      {"boolean as 1", R"({"random_seed": true})", false, 0, 1, R"({"random_seed": true})"},
      {"negative", R"({"random_seed": -2})", false, 0, static_cast<uint32_t>(-2),
       R"({"random_seed": -2})"},
      {"other keys are ignored", R"({"x": 1, "random_seed": 8})", false, 0, 8,
       R"({"x": 1, "random_seed": 8})"},
      {"text value", R"({"random_seed": "42"})", false, 0, 0, kZero},
      {"missing file", nullptr, false, 0, 0, kZero},
      {"empty file", "", false, 0, 0, kZero},
      {"an array", "[42]", false, 0, 0, kZero},
      {"no key", R"({"seed": 42})", false, 0, 0, kZero},
      {"not JSON", "42 x", false, 0, 0, kZero},
      {"specified value wins", R"({"random_seed": 42})", true, 17, 17, R"({"random_seed": 42})"},
      {"specified 0 creates no file", nullptr, true, 0, 0, nullptr},
  };
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Removed first so that each case starts from only its own file, or from none.
    fs::remove(path(), ec);
    if (c.file != nullptr) {
      write(c.file);
    }
    ProcessSeed seed(path());
    EXPECT_FALSE(seed.seeded());
    seed.seed(c.specified, c.value);
    EXPECT_TRUE(seed.seeded());
    // Each case uses a new ProcessSeed, so seeding always happens, and it sets this thread's
    // generator.
    expect_thread_seeded_with(c.seed);
    if (c.file_after == nullptr) {
      EXPECT_FALSE(fs::exists(path()));
    } else {
      EXPECT_EQ(read_text(path()), c.file_after);
    }
  }
}

TEST_F(SeedFileTest, SecondCallChangesNothingButTheLoggerLevel) {
  write(R"({"random_seed": 42})");
  ProcessSeed seed(path());
  seed.seed(false, 0);
  (void)thread_rng()();  // move on, so a second seeding would show
  // Copy of the generator state after the first seeding and one draw.
  const std::mt19937 after_first = thread_rng();
  write(R"({"random_seed": 5})");
  random_logger().set_level(logger::kTrace);
  seed.seed(true, 99);
  // The second call returned early: the generator is unchanged, the file still holds 5, and only
  // the logger level moved, from trace back to warning.
  EXPECT_EQ(thread_rng(), after_first);
  EXPECT_EQ(read_text(path()), R"({"random_seed": 5})");
  EXPECT_EQ(random_logger().level(), logger::kWarning);
}

TEST_F(SeedFileTest, InfoLinesOfSeedingNeverAppear) {
  LogFileCapture capture;
  write(R"({"random_seed": 42})");
  ProcessSeed(path()).seed(false, 0);
  ProcessSeed(path()).seed(true, 3);
  // Each seed call lowers the logger to warning before its info line, so nothing is captured.
  EXPECT_TRUE(capture.texts().empty());
}

TEST_F(SeedFileTest, ReadReportsWhetherASeedWasRead) {
  ProcessSeed seed(path());
  int value = -7;
  EXPECT_FALSE(seed.read(value));
  EXPECT_EQ(value, -7);
  write(R"({"random_seed": 4000000000})");  // narrowed to int as the JSON library does
  EXPECT_TRUE(seed.read(value));
  EXPECT_EQ(value, static_cast<int>(4000000000u));
}

// Concurrent first calls seed exactly once.
TEST_F(SeedFileTest, ConcurrentSeedingSeedsOnce) {
  ProcessSeed seed(path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads race on one ProcessSeed with no file. The mutex lets one of them seed and write
    // the fallback, while the others find it already seeded and return.
    threads.emplace_back([&] { seed.seed(false, 0); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_TRUE(seed.seeded());
  EXPECT_EQ(read_text(path()), "{\n  \"random_seed\": 0\n}");
}

TEST(ProcessSeedFile, PathIsFixedAtStartInTheStartingDirectory) {
  const fs::path p = ProcessSeed::process().path();
  EXPECT_EQ(p.filename(), "random_seed");
  // The path is absolute because the working directory was read during static initialisation; it
  // would be relative only if that read had failed.
  EXPECT_TRUE(p.is_absolute());
}

}  // namespace
}  // namespace vlt::zeu::utils
