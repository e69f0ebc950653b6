/*
 * Tests single tensors, lent sets and the tensor managers against the real memory manager behind
 * CountingMemoryManager. Each fixture test gets a fresh four-page memory manager and a log
 * capture, and checks both what the code returns and what it left behind: free bytes, counts of
 * allocate and free calls, and logged text. The id counter shared by all tensors is checked in a
 * child process, since other tests in the same process advance it. Manager tests run both
 * strategies in turn and expect every page to be free again at the end.
 */
#include "proxy/tensor_manager/tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/tensor_manager/common_ios_buffer_tensor_manager.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/ios_buffer.h"
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"
#include "proxy/tensor_manager/tensor_test_util.h"

namespace vlt::zeu::proxy::tensor_manager {
namespace {

using conf_mgmnt::proxy::TensorAllocationStrategy;
using logger::testing::LogFileCapture;
using testing::CountingMemoryManager;
using testing::kBase;
using testing::kPage;
using testing::small_settings;

class TensorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mm_->initialised()); }

  // Address 0 books anywhere, through allocate; any other address books exactly there, through
  // allocate_at, as the booking cases show.
  std::shared_ptr<Tensor> make(uint64_t size, uint64_t address = 0) {
    return std::make_shared<Tensor>(mm_, size, 4, 0, address);
  }

  LogFileCapture log_;
  // Four pages from kBase, so free_bytes() starts at 4 * kPage = 16384.
  std::shared_ptr<CountingMemoryManager> mm_ = std::make_shared<CountingMemoryManager>(4);
};

// Exits 0 when the first three tensors of the process, made by two managers of two devices, have
// ids 0, 1 and 2.
[[noreturn]] void exit_on_first_tensor_ids() {
  // Two memory managers stand for two devices; the ids must still come from one counter.
  auto first = std::make_shared<CountingMemoryManager>(4);
  auto second = std::make_shared<CountingMemoryManager>(4);
  auto a =
      make_tensor_manager("TensorManager_0", small_settings({}), first, std::make_shared<Stats>());
  auto b =
      make_tensor_manager("TensorManager_1", small_settings({}), second, std::make_shared<Stats>());
  // Alternating managers, and mixing allocate_tensor with allocate_tensor_at_address, means ids 0,
  // 1 and 2 show one counter across managers and across both ways of booking.
  const uint64_t ids[] = {(*a->allocate_tensor(1))->get_tensor_id(),
                          (*b->allocate_tensor(1))->get_tensor_id(),
                          (*a->allocate_tensor_at_address(1, kBase + 3 * kPage))->get_tensor_id()};
  for (uint64_t i = 0; i < 3; ++i) {
    // Exit code 1 and the message on stderr tell which tensor got which id.
    if (ids[i] != i) {
      std::fprintf(stderr, "tensor %lu has id %lu\n", static_cast<unsigned long>(i),
                   static_cast<unsigned long>(ids[i]));
      std::exit(1);
    }
  }
  // Reached only when all three ids matched.
  std::exit(0);
}

// The counter is process-wide, so its first values are only seen in a process of its own: the
// check runs in a child that runs nothing else.
TEST(TensorIdTest, IdsCountFromZeroAcrossManagersInAFreshProcess) {
  // The threadsafe style re-runs the test binary for the child with only this test, so no earlier
  // tensor has moved the counter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern leaves stderr unchecked; only the exit code decides.
  EXPECT_EXIT(exit_on_first_tensor_ids(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TensorTest, BookingPicksTheMemoryManagerCallByAddress) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t address;
    bool booked;
    int allocate_calls;
    int allocate_at_calls;
  };
  // With the first page held: 5 * kPage is more than the four-page range, kBase is already in use,
  // and a size of 0 is refused yet still reaches allocate once.
  const Case cases[] = {
      {"address 0 books anywhere", 100, 0, true, 1, 0},
      {"an address books exactly there", 100, kBase + 2 * kPage, true, 0, 1},
      {"no room", 5 * kPage, 0, false, 1, 0},
      {"a range already in use", 100, kBase, false, 0, 1},
      {"zero bytes are refused", 0, 0, false, 1, 0},
  };
  // One page of four stays booked at kBase all along, so after each case 3 * kPage must be free
  // again.
  auto holder = make(100, kBase);  // keeps the first page in use
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counters are reset so each case sees only its own calls.
    mm_->allocate_calls = 0;
    mm_->allocate_at_calls = 0;
    mm_->free_calls = 0;
    {
      auto tensor = make(c.size, c.address);
      EXPECT_EQ(mm_->allocate_calls.load(), c.allocate_calls);
      EXPECT_EQ(mm_->allocate_at_calls.load(), c.allocate_at_calls);
      // Whether the booking held shows as a non-null address pointer.
      EXPECT_EQ(tensor->get_address_ptr() != nullptr, c.booked);
      // The asked size is kept even when the booking failed.
      EXPECT_EQ(tensor->get_size(), c.size);
      if (c.booked) {
        EXPECT_EQ(tensor->get_address(), *tensor->get_address_ptr());
        if (c.address != 0) {
          EXPECT_EQ(tensor->get_address(), c.address);
        }
      } else {
        EXPECT_EQ(tensor->get_address(), 0u);
        // A tensor that never booked still reports success from deallocate.
        EXPECT_TRUE(tensor->deallocate());
      }
    }
    // Destruction gives back what was booked, and calls nothing for a failed booking.
    EXPECT_EQ(mm_->free_calls.load(), c.booked ? 1 : 0);
    // 3 * kPage = 12288: only the holder's page is still in use.
    EXPECT_EQ(mm_->free_bytes(), 3 * kPage);
  }
}

TEST_F(TensorTest, DeallocateThenDestructionFreesOnce) {
  auto tensor = make(2 * kPage);
  ASSERT_NE(tensor->get_address_ptr(), nullptr);
  // Two of the four pages are booked, leaving 2 * kPage free.
  EXPECT_EQ(mm_->free_bytes(), 2 * kPage);
  EXPECT_TRUE(tensor->deallocate());
  EXPECT_EQ(tensor->get_address_ptr(), nullptr);
  // Deallocating drops both the address and the size.
  EXPECT_EQ(tensor->get_size(), 0u);
  EXPECT_EQ(mm_->free_bytes(), 4 * kPage);
  EXPECT_TRUE(tensor->deallocate());  // holds nothing now
  tensor.reset();
  // The destructor after deallocate frees nothing more: one free call in all.
  EXPECT_EQ(mm_->free_calls.load(), 1);
}

TEST_F(TensorTest, FlagNameAndOwner) {
  auto tensor = make(1);
  EXPECT_FALSE(tensor->is_flagged());
  tensor->set_flag();
  EXPECT_TRUE(tensor->is_flagged());
  // A tensor made without a name or owner reports both as empty.
  EXPECT_EQ(tensor->get_name(), "");
  EXPECT_EQ(tensor->get_owner(), "");
}

TEST_F(TensorTest, LendingRaisesTheGenerationAndRefusesStaleOrRepeatedEnvelopes) {
  // Each 1-byte tensor takes a whole page; a new set starts at generation 1 and is available.
  auto set = std::make_shared<IOSBuffer>("ios_buffer_0_1", make(1), make(1), make(1), 0);
  int requeued = 0;
  const auto requeue = [&] { ++requeued; };
  EXPECT_TRUE(set->is_available());
  EXPECT_EQ(set->get_generation(), 1u);

  // Lending raises the generation by one and hands out an envelope carrying it; the set is
  // unavailable until taken back.
  auto second = set->lend();
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->ios_buffer, set);
  EXPECT_FALSE(set->is_available());
  // The requeue callback runs only on kRequeued, which is why the count reaches 2 after two good
  // returns and stays there after the expired one.
  EXPECT_EQ(set->take_back(*second, requeue), ReturnOutcome::kRequeued);
  EXPECT_TRUE(set->is_available());
  // The same envelope again finds the set already available: kAlreadyReturned, no requeue.
  EXPECT_EQ(set->take_back(*second, requeue), ReturnOutcome::kAlreadyReturned);

  auto third = set->lend();
  EXPECT_EQ(third->generation, 3u);
  // An envelope of generation 2 while generation 3 is out is kStale, and the set stays lent.
  EXPECT_EQ(set->take_back(*second, requeue), ReturnOutcome::kStale);
  EXPECT_FALSE(set->is_available());
  EXPECT_EQ(set->take_back(*third, requeue), ReturnOutcome::kRequeued);
  EXPECT_EQ(requeued, 2);

  auto fourth = set->lend();
  // Once expired, the lent envelope's return reports kExpired without requeueing, and a second
  // return of it reports kAlreadyReturned.
  set->expire();
  EXPECT_EQ(set->take_back(*fourth, requeue), ReturnOutcome::kExpired);
  EXPECT_EQ(set->take_back(*fourth, requeue), ReturnOutcome::kAlreadyReturned);
  EXPECT_EQ(requeued, 2);
}

TEST_F(TensorTest, ReleaseDropsTheTensorsOnlyWhenAllThreeAreSet) {
  auto whole = std::make_shared<IOSBuffer>("whole", make(1), make(1), make(1), 0);
  // Three 1-byte tensors take three whole pages: 4 - 3 = 1 page free.
  EXPECT_EQ(mm_->free_bytes(), 1 * kPage);
  whole->release_tensors();
  EXPECT_EQ(whole->get_input_tensor(), nullptr);
  EXPECT_EQ(whole->get_output_tensor(), nullptr);
  EXPECT_EQ(whole->get_scratch_tensor(), nullptr);
  EXPECT_EQ(mm_->free_bytes(), 4 * kPage);
  // The logged line has two spaces after the colon, as the set writes it.
  EXPECT_TRUE(log_.contents().find("Destroying iosbuffer:  whole") != std::string::npos);

  // With its input missing, release_tensors leaves the output and scratch tensors in place: two
  // pages stay booked until the set itself is dropped.
  auto no_input = std::make_shared<IOSBuffer>("no_input", nullptr, make(1), make(1), 1);
  no_input->release_tensors();
  EXPECT_NE(no_input->get_output_tensor(), nullptr);
  EXPECT_NE(no_input->get_scratch_tensor(), nullptr);
  EXPECT_EQ(mm_->free_bytes(), 2 * kPage);
  no_input.reset();
  EXPECT_EQ(mm_->free_bytes(), 4 * kPage);
}

TEST_F(TensorTest, FactoryChoosesTheManagerByStrategy) {
  struct Case {
    uint32_t strategy;
    bool common_pool;
  };
  // 0 gives the per-model manager; 1 and 7 give the common pool.
  const Case cases[] = {{0, false}, {1, true}, {7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    auto stats = std::make_shared<Stats>();
    auto manager = make_tensor_manager(
        "TensorManager_3", small_settings(static_cast<TensorAllocationStrategy>(c.strategy)), mm_,
        stats);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(dynamic_cast<CommonIOSBufferTensorManager*>(manager.get()) != nullptr, c.common_pool);
    EXPECT_EQ(dynamic_cast<PerModelIOSBufferTensorManager*>(manager.get()) != nullptr,
              !c.common_pool);
    EXPECT_EQ(manager->get_instance_name(), "TensorManager_3");
    EXPECT_EQ(manager->get_stats(), stats);
    // A null tensor is refused rather than counted as freed.
    EXPECT_FALSE(manager->deallocate_tensor(nullptr));
  }
}

TEST_F(TensorTest, ManagersTurnARefusedBookingIntoNoTensor) {
  for (auto strategy :
       {TensorAllocationStrategy::PER_MODEL_BUFFER, TensorAllocationStrategy::COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto manager = make_tensor_manager("TensorManager_0", small_settings(strategy), mm_,
                                       std::make_shared<Stats>());
    // 5 * kPage is more than the four-page range holds.
    EXPECT_FALSE(manager->allocate_tensor(5 * kPage).has_value());
    // kBase + 4 * kPage is the first address past the range.
    EXPECT_FALSE(manager->allocate_tensor_at_address(1, kBase + 4 * kPage).has_value());
    auto tensor = manager->allocate_tensor_at_address(1, kBase + kPage);
    ASSERT_TRUE(tensor.has_value());
    EXPECT_EQ((*tensor)->get_address(), kBase + kPage);
    EXPECT_TRUE(manager->deallocate_tensor(*tensor));
    EXPECT_EQ(mm_->free_bytes(), 4 * kPage);
  }
  const std::string text = log_.contents();
  // 20480 is 5 * kPage, the size refused above; the next message shows kBase + 4 * kPage =
  // 0x1004000 as the manager prints it.
  EXPECT_NE(text.find("Failed to allocate memory for a tensor of size:  20480"), std::string::npos);
  EXPECT_NE(text.find("Failed to allocate memory for a tensor of size:  1 at location=0x  1004000"),
            std::string::npos);
}

// Both managers make their tensors with the configured alignment and padding; the memory manager
// still receives each size exactly as asked.
TEST_F(TensorTest, TensorsKeepTheManagersAlignmentAndPadding) {
  for (auto strategy :
       {TensorAllocationStrategy::PER_MODEL_BUFFER, TensorAllocationStrategy::COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    // One slot and one attempt: the model gets a single set, and a wait for another ends after one
    // try.
    auto settings = small_settings(strategy, 1);
    settings.alignment_bytes = 64;
    settings.padding_size = 16;
    // Eight pages, so a booking at kBase + 7 * kPage takes the last page.
    auto mm = std::make_shared<CountingMemoryManager>(8);
    ASSERT_TRUE(mm->initialised());
    auto manager = make_tensor_manager("TensorManager_0", settings, mm, std::make_shared<Stats>());
    manager->init();
    // Filled one at a time: g++ -O3 misreads initializer lists of shared pointers here
    // (-Warray-bounds).
    std::vector<std::shared_ptr<ITensor>> made;
    made.reserve(5);
    made.push_back(*manager->allocate_tensor_at_address(1, kBase + 7 * kPage));
    made.push_back(*manager->allocate_tensor(kPage));
    // 8 - 2 = 6 pages free: padding of 16 is not added to the asked sizes.
    EXPECT_EQ(mm->free_bytes(), 6 * kPage);  // one page each: no padding added
    // 100 bytes for input, output and scratch, so each tensor of the set fits in a page.
    const auto model = testing::vision_model(1, 100, 100, 100);
    ASSERT_TRUE(manager->allocate_ios_buffer(model));
    auto envelope = manager->get_ios_buffer(model);
    ASSERT_TRUE(envelope.has_value());
    const auto& set = *(*envelope)->ios_buffer;
    made.push_back(set.get_input_tensor());
    made.push_back(set.get_output_tensor());
    made.push_back(set.get_scratch_tensor());
    for (const auto& tensor : made) {
      // Alignment and padding are read from the concrete Tensor, not from the ITensor interface.
      const auto concrete = std::dynamic_pointer_cast<Tensor>(tensor);
      ASSERT_NE(concrete, nullptr);
      EXPECT_EQ(concrete->get_alignment(), 64u);
      EXPECT_EQ(concrete->get_padding(), 16u);
    }
    EXPECT_EQ(made[1]->get_size(), kPage);
    // The set is returned before its model's sets are removed, so none is still lent when
    // deallocate runs.
    manager->return_ios_buffer(model, *envelope);
    EXPECT_TRUE(manager->deallocate_ios_buffer(model));
    // Drops the test's own references to the tensors within this iteration.
    made.clear();
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::tensor_manager
