/*
 * Checks the parser factory: which parser name each kind yields from the two getters, that each
 * getter call builds its own object, and how load selection keeps one shared current parser. The
 * selection tests run against that shared slot, so the parser a case sees as "before" depends on
 * the cases and tests that ran earlier. The last test loads vision blobs and LLM files on eight
 * threads at once and requires each load to parse with the parser its own selection returned.
 */
#include "client_lib/model/model_parser_factory.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include "client_lib/model/model_test_util.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::client_lib::model {
namespace {

using testing::blob_of;

// Kind 2 has a general parser but no CNN one, and kinds -1 and 3 give neither; a null name in the
// table means the getter must return an empty pointer.
TEST(ModelParserFactoryTest, KindsGiveTheirParsers) {
  const struct {
    int kind;
    const char* any;  // get_model_parser; nullptr: empty pointer
    const char* cnn;  // get_cnn_model_parser
  } cases[] = {
      {-1, nullptr, nullptr},
      {0, "oxa1_model_parser", "oxa1_model_parser"},
      {1, "oxa2_model_parser", "oxa2_model_parser"},
      {2, "llm_model_parser", nullptr},
      {3, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto any = get_model_parser(c.kind);
    const auto cnn = get_cnn_model_parser(c.kind);
    ASSERT_EQ(any != nullptr, c.any != nullptr);
    ASSERT_EQ(cnn != nullptr, c.cnn != nullptr);
    if (any) {
      EXPECT_EQ(any->get_instance_name(), c.any);
    }
    if (cnn) {
      EXPECT_EQ(cnn->get_instance_name(), c.cnn);
    }
  }
}

// Distinct pointers for the same kind show that the getters construct a parser on each call rather
// than handing out one cached instance.
TEST(ModelParserFactoryTest, EveryCallMakesANewParser) {
  EXPECT_NE(get_model_parser(1), get_model_parser(1));
  EXPECT_NE(get_cnn_model_parser(0), get_cnn_model_parser(0));
}

// After a parameters query selects the second-format parser, kind 0 and the unrecognised kind 9
// both return that same object instead of making a new one.
TEST(ModelParserFactoryTest, LoadWithKindZeroReusesTheParserTheLastQuerySelected) {
  const auto query = select_parameters_parser();
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->get_instance_name(), "oxa2_model_parser");
  EXPECT_EQ(current_model_parser(), query);
  EXPECT_EQ(select_load_parser(0), query);
  EXPECT_EQ(select_load_parser(9), query);
}

TEST(ModelParserFactoryTest, LoadKindsSelectAndReplaceTheCurrentParser) {
  const struct {
    int kind;
    const char* expected;
    bool replaces;
  } cases[] = {
      {1, "oxa2_model_parser", true}, {2, "llm_model_parser", true}, {0, "llm_model_parser", false},
      {3, "llm_model_parser", true},  {1, "oxa2_model_parser", true}, {-4, "oxa2_model_parser", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto before = current_model_parser();
    const auto chosen = select_load_parser(c.kind);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->get_instance_name(), c.expected);
    EXPECT_EQ(current_model_parser(), chosen);
    // replaces is false only for kind 0 and the negative kind, which hand back the parser already
    // current; every other kind installs a new object even when the name matches, as kind 3 right
    // after kind 2 shows.
    EXPECT_EQ(chosen != before, c.replaces);
  }
}

// Threads that load vision blobs and LLM files at once: each parses with the parser of its own
// kind, however often the shared slot changes in between.
TEST(ModelParserFactoryTest, ConcurrentLoadsParseWithTheirOwnSelection) {
  testing::TempDir dir;
  const std::string llm_path = dir.file("llm.bin");
  const auto llm_file =
      tools::modelgen::build_llm_file(tools::modelgen::llm_file(tools::modelgen::LlmKind::kV2));
  {
    std::FILE* f = std::fopen(llm_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(llm_file.data(), 1, llm_file.size(), f), llm_file.size());
    std::fclose(f);
  }
  const auto vision = tools::modelgen::build_vision_blob(
      tools::modelgen::simple_vision_model({16, 8}, {4}));

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool llm = t % 2 == 1;
      for (int i = 0; i < kRounds; ++i) {
        // Odd threads select kind 3 and even threads kind 1, and each parses with the pointer it
        // was given, so another thread's later selection cannot change the parser this round uses.
        const auto parser = select_load_parser(llm ? 3 : 1);
        auto node = std::make_shared<modelNode>();
        // An LLM load passes the file's path counted with its terminating NUL, while a vision load
        // passes the blob bytes themselves.
        const zq_blob blob = llm ? blob_of(llm_path.c_str(), llm_path.size() + 1) : blob_of(vision);
        const int rc = parser->parse(node, &blob);
        const int expected_type = llm ? kModelTypeLlmDynV2 : kModelTypeVision;
        if (rc != ZQ_SUCCESS || node->model_type != expected_type) {
          failures.fetch_add(1);
        }
        // The node is released after every round, whether or not the parse succeeded.
        parser->free(node.get());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vlt::zeu::client_lib::model
