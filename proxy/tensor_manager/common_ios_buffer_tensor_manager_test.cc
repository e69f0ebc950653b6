/*
 * Tests the shared-pool tensor manager. All registered models share one group of three buffer
 * sets, each area sized to the largest model needs. A registration or unregistration that changes
 * a size rebuilds the group under new names. Tensors of the kinds whose size stays put are carried
 * over, and the old sets are expired. The fixture books everything through a page-counting memory
 * manager, so each test checks pages used against the free bytes seen before the pool was built.
 * Further tests cover the lending protocol, rollback when growth fails, and the process-wide name
 * counter.
 */
#include "proxy/tensor_manager/common_ios_buffer_tensor_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/tensor_manager/tensor_test_util.h"

namespace vlt::zeu::proxy::tensor_manager {
namespace {

using conf_mgmnt::proxy::TensorAllocationStrategy;
using logger::testing::LogFileCapture;
using testing::contains;
using testing::CountingMemoryManager;
using testing::FakeModel;
using testing::kPage;
using testing::small_settings;
using testing::vision_model;
using Envelope = std::shared_ptr<IOSBufferEnvelope>;
using Sizes = CommonIOSBufferTensorManager::Sizes;

// Builds and initialises a pool before any use; the 3 given to small_settings matches the three
// sets per group that every test expects.
std::shared_ptr<CommonIOSBufferTensorManager> make_pool(
    std::shared_ptr<memory_manager::IMemoryManager> mm, uint64_t attempts = 1) {
  auto pool = std::make_shared<CommonIOSBufferTensorManager>(
      "TensorManager_0", small_settings(TensorAllocationStrategy::COMMON_BUFFER_POOL, 3, attempts),
      std::move(mm), std::make_shared<Stats>());
  pool->init();
  return pool;
}

// The number at the end of a set's name.
uint64_t name_number(const std::shared_ptr<IOSBuffer>& set) {
  const std::string& name = set->get_instance_name();
  // Parses the digits after the last underscore, e.g. a name ending "_7" gives 7; stoull throws
  // when there are none.
  return std::stoull(name.substr(name.rfind('_') + 1));
}

// Each test gets a fresh log capture; make must run before any other helper, since they all read
// mm_ or pool_.
class CommonPoolTest : public ::testing::Test {
 protected:
  // Replaces the memory manager and pool on each call, so a loop over cases starts every case from
  // an empty device.
  void make(uint64_t pages, uint64_t attempts = 1) {
    mm_ = std::make_shared<CountingMemoryManager>(pages);
    ASSERT_TRUE(mm_->initialised());
    // Taken before the pool exists, so used_pages counts every page the pool books, including at
    // init.
    baseline_ = mm_->free_bytes();
    pool_ = make_pool(mm_, attempts);
  }

  // Reports failure without stopping the test and hands back nullptr, so callers check before
  // using the envelope.
  Envelope borrow(const std::shared_ptr<model::IModel>& model) {
    std::optional<Envelope> envelope = pool_->get_ios_buffer(model);
    EXPECT_TRUE(envelope.has_value());
    return envelope.value_or(nullptr);
  }

  std::vector<Envelope> borrow_all(const std::shared_ptr<model::IModel>& model) {
    return testing::borrow_all(*pool_, model);
  }

  // Whole pages: with sizes 1000, 500 and 300 each tensor takes one page, so one model uses 3
  // inputs + 3 outputs + 1 shared scratch = 7.
  [[nodiscard]] uint64_t used_pages() { return (baseline_ - mm_->free_bytes()) / kPage; }
  // Assumes the log only grows since `before` was read; it returns just the text written after
  // that point.
  [[nodiscard]] std::string lines_since(const std::string& before) const {
    return log_.contents().substr(before.size());
  }

  // Declared first so it is destroyed last, after the pool and memory manager have logged their
  // teardown.
  LogFileCapture log_;
  std::shared_ptr<CountingMemoryManager> mm_;
  std::shared_ptr<CommonIOSBufferTensorManager> pool_;
  uint64_t baseline_ = 0;
};

// Exits 0 when the first sets of the process are named "ios_buffers_" 1, 2 and 3.
[[noreturn]] void exit_on_first_set_names() {
  // Runs in a fresh child process, so these are the first sets it names; exit code 2 means
  // allocation failed, 1 a wrong name, 3 a wrong count.
  auto pool = make_pool(std::make_shared<CountingMemoryManager>(16));
  if (!pool->allocate_ios_buffer(vision_model(1, 1000, 500, 300))) {
    std::exit(2);
  }
  const auto group = pool->current_group();
  for (size_t i = 0; i < group.size(); ++i) {
    const std::string want = "ios_buffers_" + std::to_string(i + 1);
    if (group[i]->get_instance_name() != want) {
      std::fprintf(stderr, "set %zu is %s\n", i, group[i]->get_instance_name().c_str());
      std::exit(1);
    }
  }
  std::exit(group.size() == 3 ? 0 : 3);
}

// The counter is process-wide: its first values are checked in a child that runs nothing else.
TEST(CommonPoolNamesTest, TheFirstSetsOfAProcessEndIn1To3) {
  // The threadsafe style re-runs the test binary for just this death test, so no earlier pool has
  // advanced the counter in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_on_first_set_names(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CommonPoolTest, TwoModelsGrowAndShrinkThePool) {
  make(64);
  auto first = vision_model(1, 1000, 500, 300);
  auto second = vision_model(2, 800, 600, 100);
  const std::shared_ptr<Stats> stats = pool_->get_stats();

  ASSERT_TRUE(pool_->allocate_ios_buffer(first));
  const auto group1 = pool_->current_group();
  ASSERT_EQ(group1.size(), 3u);
  // Names are consecutive from whatever the counter held, so the test checks offsets from k rather
  // than fixed numbers.
  const uint64_t k = name_number(group1[0]);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& set = group1[static_cast<size_t>(i)];
    EXPECT_EQ(name_number(set), k + static_cast<uint64_t>(i));
    EXPECT_EQ(set->get_index(), i);
    EXPECT_EQ(set->get_input_tensor()->get_size(), 1000u);
    EXPECT_EQ(set->get_output_tensor()->get_size(), 500u);
    // One scratch tensor is shared by all three sets, so it is booked once.
    EXPECT_EQ(set->get_scratch_tensor(), group1[0]->get_scratch_tensor());
  }
  EXPECT_EQ(group1[0]->get_scratch_tensor()->get_size(), 300u);
  // 7 pages as traced in used_pages: three inputs, three outputs and one scratch.
  EXPECT_EQ(used_pages(), 7u);
  EXPECT_EQ(pool_->current_sizes(), (Sizes{1000, 500, 300}));
  EXPECT_EQ(stats->get_registered_model_count(), 1u);
  EXPECT_EQ(stats->get_input_tensor_size(), 1000u);
  EXPECT_EQ(stats->get_output_tensor_size(), 500u);
  EXPECT_EQ(stats->get_scratch_tensor_size(), 300u);
  EXPECT_TRUE(contains(log_.contents(),
                       "allocate_ios_buffer: allocated ios buffers  1000 500 300  for Model_1"));

  // Only the outputs grow: the new group keeps the inputs and the scratch.
  ASSERT_TRUE(pool_->allocate_ios_buffer(second));
  const auto group2 = pool_->current_group();
  ASSERT_EQ(group2.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The rebuild takes three new names right after the first group's: k+3 to k+5.
    EXPECT_EQ(name_number(group2[i]), k + 3 + i);
    EXPECT_EQ(group2[i]->get_input_tensor(), group1[i]->get_input_tensor());
    EXPECT_EQ(group2[i]->get_output_tensor()->get_size(), 600u);
    EXPECT_EQ(group2[i]->get_scratch_tensor(), group1[0]->get_scratch_tensor());
    // The replaced sets are expired, so they are never lent again, while the new group is live.
    EXPECT_TRUE(group1[i]->is_expired());
    EXPECT_FALSE(group2[i]->is_expired());
  }
  EXPECT_EQ(pool_->current_sizes(), (Sizes{1000, 600, 300}));
  EXPECT_EQ(stats->get_output_tensor_size(), 600u);
  EXPECT_EQ(stats->get_registered_model_count(), 2u);

  // Unregistering the second model shrinks the outputs back.
  EXPECT_TRUE(pool_->deallocate_ios_buffer(second));
  const auto group3 = pool_->current_group();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Shrinking also rebuilds, taking the next three names, k+6 to k+8.
    EXPECT_EQ(name_number(group3[i]), k + 6 + i);
    EXPECT_EQ(group3[i]->get_input_tensor(), group1[i]->get_input_tensor());
    EXPECT_EQ(group3[i]->get_output_tensor()->get_size(), 500u);
  }
  EXPECT_EQ(pool_->current_sizes(), (Sizes{1000, 500, 300}));
  // Three, not six: the expired sets of the two older groups are skipped.
  EXPECT_EQ(borrow_all(first).size(), 3u);  // only the current sets are lent

  // The last model leaves no set behind.
  EXPECT_TRUE(pool_->deallocate_ios_buffer(first));
  // With no model left the group keeps its slots, but each is empty.
  for (const auto& set : pool_->current_group()) {
    EXPECT_EQ(set, nullptr);
  }
  EXPECT_EQ(pool_->current_sizes(), (Sizes{0, 0, 0}));
  EXPECT_EQ(stats->get_registered_model_count(), 0u);
  // One allocation and one deallocation per model; the rebuilds themselves add nothing to either
  // count.
  EXPECT_EQ(stats->get_allocation_count(), 2u);
  EXPECT_EQ(stats->get_deallocation_count(), 2u);
}

TEST_F(CommonPoolTest, AnEmptyPoolLendsNothingAndFreesEverything) {
  make(64);
  auto model = vision_model(1, 1000, 500, 300);
  // Registering then unregistering the only model must give back every page, including those of
  // the group copies taken by current_group.
  ASSERT_TRUE(pool_->allocate_ios_buffer(model));
  EXPECT_TRUE(pool_->deallocate_ios_buffer(model));
  // The sets held by this test's copies of the groups are gone too.
  EXPECT_EQ(mm_->free_bytes(), baseline_);
  // The empty entries of the empty group are dropped, not lent.
  EXPECT_TRUE(borrow_all(model).empty());
  // The failed lend of an empty group is logged with the model's name.
  EXPECT_TRUE(contains(log_.contents(), "get_ios_buffer: failed to  get the IOS Buffer:  Model_1"));
  // The pool can be refilled after emptying: a new registration builds three lendable sets again.
  ASSERT_TRUE(pool_->allocate_ios_buffer(model));
  EXPECT_EQ(borrow_all(model).size(), 3u);
}

TEST_F(CommonPoolTest, ARegistrationTwiceChangesNothing) {
  make(64);
  auto model = vision_model(1, 1000, 500, 300);
  ASSERT_TRUE(pool_->allocate_ios_buffer(model));
  const auto group = pool_->current_group();
  const std::string before = log_.contents();
  // Registering the same model again succeeds and leaves the group, pages and registered count
  // untouched.
  EXPECT_TRUE(pool_->allocate_ios_buffer(model));
  EXPECT_TRUE(
      contains(lines_since(before), "IOS buffers are already allocated for this model:  Model_1"));
  EXPECT_EQ(pool_->current_group(), group);
  EXPECT_EQ(used_pages(), 7u);
  EXPECT_EQ(pool_->get_stats()->get_registered_model_count(), 1u);
  // The repeat still counts as an allocation call: 2 after one real build and one repeat, while
  // registered models stay at 1.
  EXPECT_EQ(pool_->get_stats()->get_allocation_count(), 2u);
}

TEST_F(CommonPoolTest, UnknownAndLlmModelsLeaveThePoolAlone) {
  make(64);
  // An LLM-type model is accepted and released without booking any page.
  auto llm = std::make_shared<FakeModel>(12345, model::kModelTypeLlm, 1000, 500, 300);
  EXPECT_TRUE(pool_->allocate_ios_buffer(llm));
  EXPECT_TRUE(pool_->deallocate_ios_buffer(llm));
  // Unregistering a model that was never registered still returns true, only logging that it is
  // not found.
  EXPECT_TRUE(pool_->deallocate_ios_buffer(vision_model(9, 1, 1, 1)));
  // This manager does not list a model's sets: it returns an empty pointer and logs that this is
  // not implemented.
  EXPECT_EQ(pool_->get_ios_buffers(vision_model(9, 1, 1, 1)), nullptr);
  EXPECT_EQ(used_pages(), 0u);
  EXPECT_EQ(pool_->get_stats()->get_allocation_count(), 0u);
  const std::string text = log_.contents();
  EXPECT_TRUE(contains(text, "llm model doesnot require ios buffer allocation"));
  EXPECT_TRUE(contains(text, "llm model doesnot have ios buffer deallocation"));
  EXPECT_TRUE(contains(text, "model is not found:  Model_9"));
  EXPECT_TRUE(contains(text, "not implemented for CommonIOSBufferTensorManager"));
}

TEST_F(CommonPoolTest, ReturnsOfRepeatedOrOlderEnvelopesAreRefused) {
  make(64);
  auto model = vision_model(1, 1000, 500, 300);
  ASSERT_TRUE(pool_->allocate_ios_buffer(model));
  // The lend raises the set's generation from 1 to 2, and the envelope carries 2.
  Envelope first = borrow(model);
  ASSERT_NE(first, nullptr);
  pool_->return_ios_buffer(model, first);
  EXPECT_TRUE(contains(log_.contents(), "return_ios_buffer ios_buffer is queued for reuse "));

  std::string before = log_.contents();
  // The same envelope again: its generation still matches, but the set is already available, so it
  // is refused as already returned.
  pool_->return_ios_buffer(model, first);
  EXPECT_TRUE(
      contains(lines_since(before), "return_ios_buffer ios_buffer is already returned  Model_1 " +
                                        first->ios_buffer->get_instance_name() + " 2"));

  // The returned set was pushed to the back of the queue, so it is lent third and its generation
  // rises to 3.
  std::vector<Envelope> all = borrow_all(model);  // the returned set comes last, at generation 3
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]->ios_buffer, first->ios_buffer);
  EXPECT_EQ(all[2]->generation, 3u);
  before = log_.contents();
  // The envelope of generation 2 is now stale against the set's generation 3, logged as corrupted
  // and not requeued.
  pool_->return_ios_buffer(model, first);
  EXPECT_TRUE(contains(lines_since(before), "return_ios_buffer ios_buffer is currupted  Model_1 " +
                                                first->ios_buffer->get_instance_name() + " 2"));
  // All three sets are lent, so nothing more can be borrowed.
  EXPECT_TRUE(borrow_all(model).empty());

  for (const Envelope& envelope : all) {
    pool_->return_ios_buffer(model, envelope);
  }
  pool_->return_ios_buffer(model, nullptr);
  EXPECT_EQ(borrow_all(model).size(), 3u);
  // 7 returns: the first, the repeat, the stale one, the three current envelopes, and the empty
  // one, which is counted though ignored.
  EXPECT_EQ(pool_->get_stats()->get_return_count(), 7u);
}

TEST_F(CommonPoolTest, ALentSetOfAReplacedGroupIsReleasedOnReturn) {
  make(64);
  auto small = vision_model(1, 1000, 500, 300);
  ASSERT_TRUE(pool_->allocate_ios_buffer(small));
  Envelope lent = borrow(small);
  ASSERT_NE(lent, nullptr);
  // Only the inputs grow, to two pages each; the lent set's old input stays booked because its
  // envelope still holds the set.
  ASSERT_TRUE(pool_->allocate_ios_buffer(vision_model(2, 2 * kPage, 500, 300)));
  EXPECT_TRUE(lent->ios_buffer->is_expired());
  EXPECT_EQ(used_pages(), 3u * 2 + 3 + 1 + 1);  // new inputs, outputs, scratch, the lent old input

  const std::string before = log_.contents();
  pool_->return_ios_buffer(small, lent);
  EXPECT_TRUE(contains(lines_since(before), "return_ios_buffer ios_buffer is expired  Model_1 " +
                                                lent->ios_buffer->get_instance_name()));
  // Returning an expired set releases its tensors, so its old input page is freed.
  EXPECT_EQ(lent->ios_buffer->get_input_tensor(), nullptr);
  // The freed page brings the total down to 10: six input pages, three output pages and one
  // scratch page.
  EXPECT_EQ(used_pages(), 3u * 2 + 3 + 1);
  EXPECT_EQ(borrow_all(small).size(), 3u);
}

// Calls take_lendable directly on a hand-filled queue of two expired sets, an empty entry and one
// live set.
TEST(CommonPoolTakeTest, EmptyEntriesAndExpiredSetsAreSkippedWithoutAnAttempt) {
  LogFileCapture log;
  const auto set = [](bool expired) {
    auto s = std::make_shared<IOSBuffer>("s", nullptr, nullptr, nullptr, 0);
    if (expired) {
      s->expire();
    }
    return s;
  };
  auto wanted = set(false);
  IOSBufferQueue queue;
  for (auto entry : {set(true), std::shared_ptr<IOSBuffer>(), set(true), wanted}) {
    queue.push(entry);
  }
  int expired_seen = 0;
  const auto never = [] { return false; };
  // One attempt only: a skipped entry counted as one would leave the wanted set behind.
  EXPECT_EQ(take_lendable(queue, 1, 0, never, [&](const auto&) { ++expired_seen; }), wanted);
  // The callback ran once for each expired set and not for the empty entry.
  EXPECT_EQ(expired_seen, 2);
  // Shrinks waits so the second call on the now empty queue gives up fast and returns nothing.
  concurrent::ScopedWaitScale fast(0.001);
  EXPECT_EQ(take_lendable(queue, 2, 1, never, [&](const auto&) { ++expired_seen; }), nullptr);
}

TEST_F(CommonPoolTest, FailedGrowthLeavesThePoolAsItWas) {
  struct Case {
    const char* what;
    uint64_t ip, op, scratch;
    const char* line;
  };
  // 7 pages used by the first model; 4 free pages are not enough for three 2-page areas.
  const Case cases[] = {
      {"inputs", 2 * kPage, 500, 300,
       "Failed to create input tensors no_of_slots:  3  size:  8192"},
      {"outputs", 1000, 2 * kPage, 300,
       "Failed to create output tensors no_of_slots:  3  size:  8192"},
      {"scratch after new outputs", 1000, 600, 2 * kPage,
       "Failed to create scratch tensor size:  8192"},
      {"scratch alone", 1000, 500, 5 * kPage, "Failed to create scratch tensor size:  20480"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 11 pages: the first model takes 7, leaving 4; the logged 8192 is two pages.
    make(11);
    auto first = vision_model(1, 1000, 500, 300);
    ASSERT_TRUE(pool_->allocate_ios_buffer(first));
    const auto group = pool_->current_group();
    const std::string before = log_.contents();
    auto big = vision_model(2, c.ip, c.op, c.scratch);
    // Each case fails at a different step: three 2-page inputs or outputs need 6 pages; scratch
    // after new outputs has 1 page left; a 5-page scratch alone exceeds 4.
    EXPECT_FALSE(pool_->allocate_ios_buffer(big));
    EXPECT_TRUE(contains(lines_since(before), c.line));
    // A failed growth keeps the old group, sizes, registration count and pages, freeing whatever
    // it booked on the way.
    EXPECT_EQ(pool_->current_group(), group);
    EXPECT_EQ(pool_->current_sizes(), (Sizes{1000, 500, 300}));
    EXPECT_EQ(pool_->get_stats()->get_registered_model_count(), 1u);
    EXPECT_EQ(used_pages(), 7u);
    // The failed model was never registered, so unregistering it returns true and leaves the group
    // alone.
    EXPECT_TRUE(pool_->deallocate_ios_buffer(big));  // never registered
    EXPECT_EQ(pool_->current_group(), group);
  }
}

TEST_F(CommonPoolTest, ARebuildKeepsTheSizesOfTheKindsItKeeps) {
  make(64);
  auto first = vision_model(1, 1000, 500, 300);
  ASSERT_TRUE(pool_->allocate_ios_buffer(first));
  const auto group1 = pool_->current_group();
  // A model with no scratch leaves the pool's scratch in place; the pool size is the maximum over
  // models, so it stays 300.
  ASSERT_TRUE(pool_->allocate_ios_buffer(vision_model(2, 800, 600, 0)));
  for (const auto& set : pool_->current_group()) {
    EXPECT_EQ(set->get_input_tensor()->get_size(), 1000u);
    EXPECT_EQ(set->get_output_tensor()->get_size(), 600u);
    ASSERT_NE(set->get_scratch_tensor(), nullptr);
    EXPECT_EQ(set->get_scratch_tensor(), group1[0]->get_scratch_tensor());
  }
  EXPECT_EQ(pool_->current_sizes(), (Sizes{1000, 600, 300}));

  // A model without inputs is served by sets that keep theirs.
  ASSERT_TRUE(pool_->allocate_ios_buffer(vision_model(3, 0, 4 * kPage, 0)));
  for (const auto& set : pool_->current_group()) {
    EXPECT_EQ(set->get_input_tensor()->get_size(), 1000u);
    EXPECT_EQ(set->get_scratch_tensor()->get_size(), 300u);
  }
}

TEST_F(CommonPoolTest, SizesAbove4GiBAreBookedWhole) {
  // kBig is 2 pages above 4 GiB, so a size cut to 32 bits would show as 2 pages.
  constexpr uint64_t kBig = (uint64_t{1} << 32) + 2 * kPage;
  make(3 * (kBig / kPage) + 16);
  ASSERT_TRUE(pool_->allocate_ios_buffer(vision_model(1, kBig, kPage, kPage)));
  // Booked bytes: three inputs of kBig plus three one-page outputs, plus one shared one-page
  // scratch, i.e. 3 * (kBig + kPage) + kPage.
  EXPECT_EQ(baseline_ - mm_->free_bytes(), 3 * (kBig + kPage) + kPage);
  EXPECT_EQ(pool_->current_group()[0]->get_input_tensor()->get_size(), kBig);
  EXPECT_EQ(pool_->current_sizes().input, kBig);
  EXPECT_EQ(pool_->get_stats()->get_input_tensor_size(), kBig);
}

}  // namespace
}  // namespace vlt::zeu::proxy::tensor_manager
