/*
 * Tests PerModelIOSBufferTensorManager against a CountingMemoryManager whose page count limits how
 * many bookings succeed. The fixture's make builds a fresh memory manager and manager for each
 * case, with small settings for the slots per group and the attempts per wait, and records the
 * free bytes as a baseline. Each test loads a model's group, borrows and returns envelopes,
 * deallocates, and then checks pages in use, tensor addresses, generations and captured log lines.
 */
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/tensor_manager/tensor_test_util.h"

namespace vlt::zeu::proxy::tensor_manager {
namespace {

using conf_mgmnt::proxy::TensorAllocationStrategy;
using logger::testing::LogFileCapture;
using testing::borrow_all;
using testing::contains;
using testing::CountingMemoryManager;
using testing::FakeModel;
using testing::kPage;
using testing::small_settings;
using testing::vision_model;
using Envelope = std::shared_ptr<IOSBufferEnvelope>;

class PerModelTest : public ::testing::Test {
 protected:
  // A manager over `pages` pages: with sizes of one page each, the booking after `pages` fails.
  void make(uint64_t pages, uint64_t slots = 3, uint64_t attempts = 3) {
    // Calling make again, as the looped tests do, replaces both mm_ and manager_, so every case
    // starts with untouched memory and no groups.
    mm_ = std::make_shared<CountingMemoryManager>(pages);
    ASSERT_TRUE(mm_->initialised());
    // Taken before the manager exists, so used_pages counts every booking made through it.
    baseline_ = mm_->free_bytes();
    manager_ = std::make_shared<PerModelIOSBufferTensorManager>(
        "TensorManager_0",
        small_settings(TensorAllocationStrategy::PER_MODEL_BUFFER, slots, attempts), mm_,
        std::make_shared<Stats>());
    manager_->init();
  }

  Envelope borrow(const std::shared_ptr<model::IModel>& model) {
    std::optional<Envelope> envelope = manager_->get_ios_buffer(model);
    // EXPECT rather than ASSERT, because the helper must return a value; a failure yields nullptr,
    // and callers then stop with ASSERT_NE.
    EXPECT_TRUE(envelope.has_value());
    return envelope.value_or(nullptr);
  }

  // How many sets can be borrowed at once; all are given back.
  uint32_t count_lendable(const std::shared_ptr<model::IModel>& model) {
    // All sets are taken before any is returned, so the count is of sets lendable at the same
    // time, not of one set lent over and over.
    const std::vector<Envelope> taken = borrow_all(*manager_, model);
    for (const Envelope& envelope : taken) {
      manager_->return_ios_buffer(model, envelope);
    }
    return static_cast<uint32_t>(taken.size());
  }

  // Every area in these tests is at most one page, and each is booked as a whole page: sizes 1000,
  // 500 and 300 for three sets give 3 inputs + 3 outputs + 1 scratch = 7.
  [[nodiscard]] uint64_t used_pages() { return (baseline_ - mm_->free_bytes()) / kPage; }

  // Accumulates across the cases of a looped test, so a case that checks its own lines slices off
  // what came before.
  LogFileCapture log_;
  std::shared_ptr<CountingMemoryManager> mm_;
  std::shared_ptr<PerModelIOSBufferTensorManager> manager_;
  uint64_t baseline_ = 0;
};

TEST_F(PerModelTest, AVisionModelGetsThreeSetsSharingOneScratch) {
  make(64);
  auto model = vision_model(77, 1000, 500, 300);
  ASSERT_TRUE(manager_->allocate_ios_buffer(model));
  // 3 inputs + 3 outputs + 1 shared scratch, one page each, gives 7.
  EXPECT_EQ(used_pages(), 7u);  // three inputs, three outputs, one scratch

  std::shared_ptr<IOSBufferList> group = manager_->get_ios_buffers(model);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->size(), 3u);
  std::set<uint64_t> addresses;
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& set = (*group)[static_cast<size_t>(i)];
    EXPECT_EQ(set->get_instance_name(), "ios_buffer_0_77");
    EXPECT_EQ(set->get_index(), i);
    EXPECT_EQ(set->get_generation(), 1u);
    EXPECT_EQ(set->get_input_tensor()->get_size(), 1000u);
    EXPECT_EQ(set->get_output_tensor()->get_size(), 500u);
    // Compares pointers, so this shows one scratch tensor shared by the group, not three tensors
    // of equal size.
    EXPECT_EQ(set->get_scratch_tensor(), (*group)[0]->get_scratch_tensor());
    addresses.insert(set->get_input_tensor()->get_address());
    addresses.insert(set->get_output_tensor()->get_address());
  }
  EXPECT_EQ((*group)[0]->get_scratch_tensor()->get_size(), 300u);
  addresses.insert((*group)[0]->get_scratch_tensor()->get_address());
  // Seven distinct start addresses means no two of the seven areas were placed at the same
  // address.
  EXPECT_EQ(addresses.size(), 7u);
  EXPECT_TRUE(
      contains(log_.contents(), "allocate_ios_buffers:  buffers are allocated for the model:  77"));

  // Lent in index order, each at generation 2.
  for (int32_t i = 0; i < 3; ++i) {
    Envelope envelope = borrow(model);
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(envelope->ios_buffer->get_index(), i);
    // Sets are built at generation 1 and lending raises it by one. Each set is lent once here, so
    // every envelope shows 2, and the indices come out in the order the queue was filled.
    EXPECT_EQ(envelope->generation, 2u);
  }
}

// With one page per area the bookings run: input 0, output 0, scratch, input 1, output 1, input 2,
// output 2; n - 1 free pages make the n-th fail.
TEST_F(PerModelTest, AFailedBookingGivesEverythingBack) {
  // failing_booking n: make(n) followed by one outside booking leaves n - 1 pages, so bookings 1
  // to n - 1 succeed. For "input of set 1", n = 4: input 0, output 0 and scratch fit, and input 1
  // fails.
  struct Case {
    const char* what;
    uint64_t failing_booking;
    bool logs_set_failure;
  };
  const Case cases[] = {
      {"input of set 0", 1, false}, {"output of set 0", 2, false}, {"scratch", 3, false},
      {"input of set 1", 4, true},  {"input of set 2", 6, true},   {"output of set 2", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.failing_booking);
    // This page is booked outside the manager, which is what leaves n - 1.
    ASSERT_TRUE(mm_->allocate(kPage).has_value());  // n - 1 pages left
    // Reset after the outside booking, so equal free bytes afterwards show that every page the
    // manager booked was given back.
    baseline_ = mm_->free_bytes();
    auto model = vision_model(77, 1000, 500, 300);
    const std::string before = log_.contents();
    EXPECT_FALSE(manager_->allocate_ios_buffer(model));
    EXPECT_EQ(mm_->free_bytes(), baseline_);
    EXPECT_EQ(manager_->get_ios_buffers(model), nullptr);
    // Keeps only the lines this case logged.
    const std::string lines = log_.contents().substr(before.size());
    EXPECT_EQ(contains(lines, "Failed to create ios buffers for model: Model_77"),
              c.logs_set_failure);
    EXPECT_TRUE(contains(lines, "Failed to allocate memory for a tensor of size: "));
  }
}

TEST_F(PerModelTest, ZeroSizedAreasGetNoTensor) {
  struct Case {
    const char* what;
    uint64_t ip, op, scratch;
    uint64_t pages;
  };
  // Pages: no scratch gives 3 inputs + 3 outputs = 6; no output gives 3 inputs + 1 scratch = 4;
  // all zero books nothing.
  const Case cases[] = {
      {"no scratch", 1000, 500, 0, 6},
      {"no output", 1000, 0, 300, 4},
      {"nothing at all", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(8);
    auto model = vision_model(5, c.ip, c.op, c.scratch);
    ASSERT_TRUE(manager_->allocate_ios_buffer(model));
    EXPECT_EQ(used_pages(), c.pages);
    std::shared_ptr<IOSBufferList> group = manager_->get_ios_buffers(model);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->size(), 3u);
    std::set<uint64_t> addresses;
    for (const auto& set : *group) {
      EXPECT_EQ(set->get_input_tensor() == nullptr, c.ip == 0);
      EXPECT_EQ(set->get_output_tensor() == nullptr, c.op == 0);
      EXPECT_EQ(set->get_scratch_tensor() == nullptr, c.scratch == 0);
      for (const auto& t : {set->get_input_tensor(), set->get_output_tensor()}) {
        if (t) {
          // insert(...).second is false for an address already seen, so a repeated address fails
          // here; empty areas are skipped.
          EXPECT_TRUE(addresses.insert(t->get_address()).second);
        }
      }
    }
    // Even a group with no tensors at all lends all three sets.
    EXPECT_EQ(count_lendable(model), 3u);
    EXPECT_TRUE(manager_->deallocate_ios_buffer(model));
    // The test's own list holds the sets, and so their tensors; it is dropped before free bytes
    // are compared.
    group.reset();
    EXPECT_EQ(mm_->free_bytes(), baseline_);
  }
}

TEST_F(PerModelTest, AModelWithoutAGroupGetsNothingAtOnce) {
  make(8);
  // Production settings: a wait would last far beyond the test's time limit.
  manager_ = std::make_shared<PerModelIOSBufferTensorManager>(
      "TensorManager_0", conf_mgmnt::proxy::TensorManager{}, mm_, std::make_shared<Stats>());
  auto model = vision_model(9, 1000, 500, 300);
  // Answered at once rather than after attempts; with the default settings any wait would run past
  // the test's time limit.
  EXPECT_FALSE(manager_->get_ios_buffer(model).has_value());
  EXPECT_EQ(manager_->get_ios_buffers(model), nullptr);
  const std::string text = log_.contents();
  EXPECT_TRUE(
      contains(text, "get_ios_buffer: ios buffers are not created for this model:  Model_9"));
  EXPECT_TRUE(contains(text, "get_ios_buffer: failed to get the ios buffer for model_id:  9"));
}

TEST_F(PerModelTest, AStaleOrRepeatedEnvelopeIsNotRequeued) {
  // One slot, so the group holds a single set and every borrow returns that set.
  make(8, 1);
  auto model = vision_model(3, 1000, 500, 300);
  ASSERT_TRUE(manager_->allocate_ios_buffer(model));
  Envelope second = borrow(model);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->generation, 2u);
  manager_->return_ios_buffer(model, second);
  EXPECT_TRUE(
      contains(log_.contents(),
               "return_ios_buffer ios_buffer is queued for reuse:  Model_3 ios_buffer_0_3 2"));

  // The set is already queued, not lent, so this return is discarded and logged instead of queuing
  // the set a second time.
  manager_->return_ios_buffer(model, second);  // a second return of the same envelope
  EXPECT_TRUE(contains(
      log_.contents(),
      "return_ios_buffer: ios_buffer is currupted and discarded:  Model_3 ios_buffer_0_3 2"));
  Envelope third = borrow(model);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->generation, 3u);
  // No set is lendable while third holds the only one, which proves the repeated return above did
  // not add an entry.
  EXPECT_EQ(count_lendable(model), 0u);  // queued once only

  // Generation 2 is older than the set's current 3, so nothing is queued.
  manager_->return_ios_buffer(model, second);  // older generation
  EXPECT_EQ(count_lendable(model), 0u);
  manager_->return_ios_buffer(model, third);
  EXPECT_EQ(count_lendable(model), 1u);
  manager_->return_ios_buffer(model, nullptr);  // ignored
  EXPECT_EQ(count_lendable(model), 1u);
}

// 16 pages fit two groups of 7 pages each.
TEST_F(PerModelTest, DeallocationReleasesQueuedSetsAndLeavesLentOnesToTheirBorrowers) {
  make(16);
  auto model = vision_model(4, 1000, 500, 300);
  auto other = vision_model(5, 1000, 500, 300);
  ASSERT_TRUE(manager_->allocate_ios_buffer(model));
  ASSERT_TRUE(manager_->allocate_ios_buffer(other));
  Envelope lent = borrow(model);
  ASSERT_NE(lent, nullptr);

  EXPECT_TRUE(manager_->deallocate_ios_buffer(model));
  EXPECT_TRUE(
      contains(log_.contents(), "deallocate_ios_buffers: ios buffers are removed for model:  4"));
  EXPECT_EQ(manager_->get_ios_buffers(model), nullptr);
  // 7 for the other model plus 3 for the lent set: its input, its output and the scratch it
  // shares. Model 4's two queued sets were released.
  EXPECT_EQ(used_pages(), 7u + 3u);  // the other model, and the lent set with the shared scratch

  manager_->return_ios_buffer(model, lent);
  EXPECT_TRUE(contains(log_.contents(),
                       "return_ios_buffer: ios buffers are not created for this model:  Model_4"));
  // Pages are checked only after the test drops its envelope, so no reference held by the test
  // keeps an area booked.
  lent.reset();
  EXPECT_EQ(used_pages(), 7u);
  EXPECT_EQ(count_lendable(other), 3u);

  EXPECT_TRUE(manager_->deallocate_ios_buffer(other));
  EXPECT_EQ(mm_->free_bytes(), baseline_);
  // Deallocating a model that has no group still returns true, and logs that the model was not
  // found.
  EXPECT_TRUE(manager_->deallocate_ios_buffer(other));
  EXPECT_TRUE(contains(log_.contents(), "model is not found model:  5"));
}

// A model unloaded while one of its sets is lent, and loaded again (the same model, still
// loaded on another chip): the set of the earlier group that comes back is released, not queued
// with the new group's sets.
TEST_F(PerModelTest, ASetOfAnEarlierGroupComingBackIsReleased) {
  make(16);
  auto model = vision_model(4, 1000, 500, 300);
  ASSERT_TRUE(manager_->allocate_ios_buffer(model));
  Envelope lent = borrow(model);
  ASSERT_NE(lent, nullptr);
  EXPECT_TRUE(manager_->deallocate_ios_buffer(model));
  ASSERT_TRUE(manager_->allocate_ios_buffer(model));
  // The new group takes 7 pages; the lent set of the old group still holds its input, its output
  // and the old scratch, which is 3 more.
  EXPECT_EQ(used_pages(), 7u + 3u);  // the new group, and the lent set with the old scratch

  manager_->return_ios_buffer(model, lent);
  // The returned set's tensors were released rather than queued, so its input pointer is now
  // empty.
  EXPECT_EQ(lent->ios_buffer->get_input_tensor(), nullptr);
  EXPECT_EQ(used_pages(), 7u);
  // Exactly three lendable sets, so the old set did not join the new group's queue.
  EXPECT_EQ(count_lendable(model), 3u);
  EXPECT_TRUE(manager_->deallocate_ios_buffer(model));
  EXPECT_EQ(mm_->free_bytes(), baseline_);
}

TEST_F(PerModelTest, LlmModelsGetNoSets) {
  make(8);
  auto llm = std::make_shared<FakeModel>(12345, model::kModelTypeLlmV2, 1000, 500, 300);
  // Allocation succeeds for an LLM model, yet no group and no pages are created for it.
  EXPECT_TRUE(manager_->allocate_ios_buffer(llm));
  EXPECT_EQ(manager_->get_ios_buffers(llm), nullptr);
  EXPECT_EQ(used_pages(), 0u);
  EXPECT_TRUE(manager_->deallocate_ios_buffer(llm));
  const std::string text = log_.contents();
  EXPECT_TRUE(contains(text, "llm model doesnot require ios buffer allocation"));
  EXPECT_TRUE(contains(text, "llm model doesnot have ios buffer deallocation"));
}

TEST_F(PerModelTest, ASecondAllocationKeepsTheFirstGroup) {
  make(16);
  auto model = vision_model(6, 1000, 500, 300);
  ASSERT_TRUE(manager_->allocate_ios_buffer(model));
  auto group = manager_->get_ios_buffers(model);
  Envelope lent = borrow(model);
  EXPECT_TRUE(manager_->allocate_ios_buffer(model));
  // Same list pointer and still 7 pages: the second call neither rebuilt the group nor booked
  // anything, even with a set out on loan.
  EXPECT_EQ(manager_->get_ios_buffers(model), group);
  EXPECT_EQ(used_pages(), 7u);
  manager_->return_ios_buffer(model, lent);
  EXPECT_EQ(count_lendable(model), 3u);
}

TEST_F(PerModelTest, SizesAbove4GiBAreBookedWhole) {
  // kBig exceeds 32 bits by two pages, so booking it whole can be told apart from booking only its
  // low 32 bits, which would be two pages.
  constexpr uint64_t kBig = (uint64_t{1} << 32) + 2 * kPage;
  make(3 * (kBig / kPage) + 16);
  auto model = vision_model(8, kBig, kPage, 0);
  ASSERT_TRUE(manager_->allocate_ios_buffer(model));
  // Three inputs of kBig plus three one-page outputs; a scratch of size 0 books nothing.
  EXPECT_EQ(baseline_ - mm_->free_bytes(), 3 * (kBig + kPage));
  EXPECT_EQ(manager_->get_ios_buffers(model)->front()->get_input_tensor()->get_size(), kBig);
}

}  // namespace
}  // namespace vlt::zeu::proxy::tensor_manager
