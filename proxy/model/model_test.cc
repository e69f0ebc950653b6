/*
 * Tests the per-endpoint-state latency record of Model, its refusal of LLM-only calls, its type
 * flag, and the metadata that ModelBin and MMapModelBin give for their bytes. Latency checks go
 * through get_latency, which answers a (mean, found) pair, and update_latency, which answers 0
 * when it records and 1 when it refuses. Log lines are checked by level and prefix through the
 * capturing logger. The concurrent test lowers that logger's level first, because the capture is
 * read and written from one thread only.
 */
#include "proxy/model/model.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <oxa/zq_status.h>

#include "common/files/memory_mapped_file.h"
#include "proxy/model/model_bin.h"
#include "proxy/model/model_test_util.h"

namespace vlt::zeu::proxy::model {
namespace {

using testing::Capture;
using testing::write_file;

// Every model made here has the same id and the name given, "unknown" by default.
std::shared_ptr<Model> make_model(const logger::LoggerPtr& log, std::string name = "unknown") {
  VisionModelInfo info;
  info.name = std::move(name);
  info.model_id = 0xC0FFEE;
  return std::make_shared<Model>(std::move(info), log);
}

TEST(ModelLatencyTest, ServedStatesRecordAndAnswerTheirMean) {
  Capture cap;
  auto model = make_model(cap.log);

  // Before any update the lookup misses and leaves a debug line naming the state.
  auto [mean, found] = model->get_latency(5);
  EXPECT_FALSE(found);
  EXPECT_TRUE(cap.has(logger::kDebug, "no latency entry found corresponding to endpoint state: 5"));

  EXPECT_EQ(model->update_latency(5, 2.5), 0);
  EXPECT_TRUE(cap.has(logger::kDebug, "Model : recorded first latency for model id:"));
  std::tie(mean, found) = model->get_latency(5);
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(mean, 2.5);
  EXPECT_FALSE(model->get_latency(4).second);

  // The second sample moves the answer to (2.5 + 4.5) / 2 = 3.5, so the mean covers every recorded
  // sample, not only the latest.
  EXPECT_EQ(model->update_latency(5, 4.5), 0);
  EXPECT_TRUE(cap.has(logger::kDebug, "Model : updated latency for model id:"));
  EXPECT_DOUBLE_EQ(model->get_latency(5).first, 3.5);
}

TEST(ModelLatencyTest, StatesWithoutInferencesAreRefused) {
  Capture cap;
  auto model = make_model(cap.log);
  // Each of these states is refused by both calls, each time with an error line. The capture is
  // cleared per state so that the checks see only that state's lines.
  for (int32_t state : {0, 1, 2, 3, 7, 8, 9, 10, 11}) {
    SCOPED_TRACE(state);
    cap.clear();
    EXPECT_EQ(model->update_latency(state, 1.0), 1);
    EXPECT_TRUE(cap.has(logger::kError, "endpoint state, not suitable for running inferences"));
    EXPECT_FALSE(model->get_latency(state).second);
    EXPECT_TRUE(cap.has(logger::kError, "endpoint state not suitable for running inferences"));
  }
}

TEST(ModelLatencyTest, CollectorsAreNamedAfterModelAndState) {
  Capture cap;
  LatencyTable table("unknown", cap.log);
  EXPECT_EQ(table.collector(4), nullptr);
  // A state has no collector until its first update creates one.
  ASSERT_EQ(table.update(4, 1.0, "Model", 1), 0);
  ASSERT_NE(table.collector(4), nullptr);
  EXPECT_EQ(table.collector(4)->name(), "unknown_latency_4");
}

// Inference flows on several device tasks record and read latencies at once.
TEST(ModelLatencyTest, ConcurrentUpdatesAndReadsPerState) {
  Capture quiet;
  // Info level drops the debug lines that each update would otherwise write into the capture from
  // six threads.
  quiet.log->set_level(logger::kInfo);  // no line expected: the capture is not for threads
  auto model = make_model(quiet.log);
  constexpr int kThreads = 6;
  constexpr int kSamples = 500;
  std::atomic<bool> go{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread spins until the main thread releases them together, so that the updates and
      // reads overlap as much as possible.
      while (!go.load()) {
      }
      // Threads t and t + 3 write the same state, which gives two writers for each of 4, 5 and 6.
      // Each thread reads the next state, for example t = 2 writes 6 and reads 4. Each state only
      // ever gets samples equal to its own number, so a found mean that differs from it is a mixed
      // read.
      const int32_t state = 4 + t % 3;
      for (int i = 0; i < kSamples; ++i) {
        EXPECT_EQ(model->update_latency(state, static_cast<double>(state)), 0);
        auto [mean, found] = model->get_latency(4 + (t + 1) % 3);
        if (found && mean != static_cast<double>(4 + (t + 1) % 3)) {
          bad_reads.fetch_add(1);
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) {
    th.join();
  }
  // After the join every state has 2 * 500 samples, all equal to its number.
  EXPECT_EQ(bad_reads.load(), 0);
  for (int32_t state : {4, 5, 6}) {
    auto [mean, found] = model->get_latency(state);
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(mean, static_cast<double>(state));
  }
}

TEST(ModelTest, LlmOperationsAreNotSupportedAndLeaveTheRecordAlone) {
  Capture cap;
  auto model = make_model(cap.log);
  zq_llm_cfg_upd_req_t record;
  // The 0x5A fill shows afterwards whether the call wrote into the record.
  std::memset(&record, 0x5A, sizeof(record));
  EXPECT_EQ(model->get_llm_cfg_params(record), ZQ_OPERATION_NOT_SUPPORTED);
  EXPECT_TRUE(cap.has(logger::kWarning, "not supported"));
  EXPECT_EQ(record.top_k, 0x5A5A5A5Au);
  EXPECT_FALSE(model->is_target_prompt_pre_mcp());
  EXPECT_FALSE(model->is_target_token_post_mcp());
  cap.clear();
  // The address call warns and answers 0; the metadata call logs an error and answers null.
  EXPECT_EQ(model->get_ip_addr(), 0u);
  EXPECT_TRUE(cap.has(logger::kWarning, "not implemented"));
  EXPECT_EQ(model->get_proxy_model_metadata_ptr(), nullptr);
  EXPECT_TRUE(cap.has(logger::kError, "not implemented"));
}

TEST(ModelTest, TypeFollowsTheModelFlag) {
  Capture cap;
  VisionModelInfo info;
  // A default VisionModelInfo gives the vision type; a flag of 0 gives type 0.
  EXPECT_EQ(Model(info, cap.log).get_model_type(), kModelTypeVision);
  info.model_flag = 0;
  EXPECT_EQ(Model(info, cap.log).get_model_type(), 0);
}

TEST(ModelBinTest, InMemorySectionDescribesItsOwnBytes) {
  // An empty in-memory buffer still counts as in memory, with size 0.
  ModelBin empty("ParamsBin", kParamsBin, 100, std::make_shared<ByteBuffer>());
  EXPECT_EQ(empty.get_bin_meta()->size, 0u);
  EXPECT_EQ(empty.get_bin_meta()->in_memory, 1);

  auto bytes = std::make_shared<ByteBuffer>(ByteBuffer{1, 2, 3});
  ModelBin bin("WeightsBin", kWeightsBin, 100, bytes);
  EXPECT_EQ(bin.get_name(), "WeightsBin");
  EXPECT_EQ(bin.get_bin_type(), kWeightsBin);
  EXPECT_EQ(bin.get_bin_id(), 100);
  EXPECT_EQ(bin.get_data(), bytes);
  const auto meta = bin.get_bin_meta();
  // An in-memory bin has no owner, and its host address is the buffer's own data, so the metadata
  // points at the bytes that get_data returns.
  EXPECT_EQ(meta->owner, nullptr);
  EXPECT_EQ(meta->size, 3u);
  EXPECT_EQ(meta->host_address, reinterpret_cast<uintptr_t>(bytes->data()));

  // A null buffer gives size 0 rather than failing.
  EXPECT_EQ(ModelBin("x", 0, 0, nullptr).get_bin_meta()->size, 0u);
}

TEST(ModelBinTest, MappedSectionHasNoDataButItsMapping) {
  testing::TempDir dir;
  const auto file = write_file(dir, "section.bin", ByteBuffer(5000, 7));
  auto mapping = utils::create_memory_mapped_file(file);
  ASSERT_NE(mapping, nullptr);
  // A mapped bin holds no buffer. Its metadata takes the mapping as owner, with the mapped file's
  // 5000 bytes and the mapping's address.
  MMapModelBin bin("llm_unified_bin", kCmdStreamBin, 12345, mapping);
  EXPECT_EQ(bin.get_data(), nullptr);
  const auto meta = bin.get_bin_meta();
  EXPECT_EQ(meta->in_memory, 0);
  EXPECT_EQ(meta->owner, mapping);
  EXPECT_EQ(meta->size, 5000u);
  EXPECT_EQ(meta->host_address, reinterpret_cast<uintptr_t>(mapping->data()));
}

}  // namespace
}  // namespace vlt::zeu::proxy::model
