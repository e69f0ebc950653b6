// Lending and returns on several threads, against unloads and pool rebuilds on another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/tensor_manager/common_ios_buffer_tensor_manager.h"
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"
#include "proxy/tensor_manager/tensor_test_util.h"
#include "testing/background_call.h"

namespace vlt::zeu::proxy::tensor_manager {
namespace {

using conf_mgmnt::proxy::TensorAllocationStrategy;
using logger::testing::LogFileCapture;
using testing::CountingMemoryManager;
using testing::kPage;
using testing::small_settings;
using testing::vision_model;
using Envelope = std::shared_ptr<IOSBufferEnvelope>;

// Bound of a wait that is expected to end; a busy machine cannot miss it.
constexpr std::chrono::seconds kGenerous{60};
// Bound of a wait that ends at once once its cause is there (a thread woken): far more than a
// busy machine needs, and short enough that a test whose wait does not end fails in seconds.
constexpr std::chrono::seconds kAtOnce{10};

class TensorManagerConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mm_->initialised());
    baseline_ = mm_->free_bytes();
  }

  std::shared_ptr<ITensorManager> make(TensorAllocationStrategy strategy, uint64_t attempts) {
    auto manager = make_tensor_manager("TensorManager_0", small_settings(strategy, 3, attempts),
                                       mm_, std::make_shared<Stats>());
    manager->init();
    return manager;
  }

  LogFileCapture log_;
  std::shared_ptr<CountingMemoryManager> mm_ = std::make_shared<CountingMemoryManager>(256);
  uint64_t baseline_ = 0;
};

// A borrower of `manager` on a thread of its own, waiting for a set of `model`; what it got.
// One whose wait has not ended when it goes (its test failed) ends the manager, which ends every
// wait for a set, and is left behind (holding the manager) when even that does not end it: the
// test ends in seconds either way.
class Borrower {
 public:
  Borrower(std::shared_ptr<ITensorManager> manager, std::shared_ptr<model::IModel> model)
      : manager_(manager),
        call_([manager = std::move(manager), model = std::move(model)] {
          return manager->get_ios_buffer(model);
        }) {}
  ~Borrower() {
    if (!call_.ended(std::chrono::milliseconds(0))) {
      manager_->exit();
      (void)call_.ended(kAtOnce);
    }
  }
  Borrower(const Borrower&) = delete;
  Borrower& operator=(const Borrower&) = delete;

  // True once the borrower sleeps in its wait for a set (within a generous bound).
  bool waits() { return call_.sleeps(kGenerous); }
  // True once the borrower's wait has ended (within `bound`); then got() says how.
  bool ended(std::chrono::milliseconds bound = kAtOnce) { return call_.ended(bound); }
  std::optional<Envelope> got() { return call_.get(); }

 private:
  const std::shared_ptr<ITensorManager> manager_;
  fakes::BackgroundCall<std::optional<Envelope>> call_;
};

TEST_F(TensorManagerConcurrencyTest, AFourthBorrowerWaitsUntilASetComesBack) {
  for (auto strategy :
       {TensorAllocationStrategy::PER_MODEL_BUFFER, TensorAllocationStrategy::COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto manager = make(strategy, 3066000);
    auto model = vision_model(1, 1000, 500, 300);
    ASSERT_TRUE(manager->allocate_ios_buffer(model));
    std::vector<Envelope> lent;
    for (int i = 0; i < 3; ++i) {
      lent.push_back(manager->get_ios_buffer(model).value_or(nullptr));
      ASSERT_NE(lent.back(), nullptr);
    }
    Borrower fourth(manager, model);
    ASSERT_TRUE(fourth.waits());
    EXPECT_FALSE(fourth.ended(std::chrono::duration_cast<std::chrono::milliseconds>(
        concurrent::scaled_wait(std::chrono::milliseconds(200)))));
    manager->return_ios_buffer(model, lent[1]);
    ASSERT_TRUE(fourth.ended());
    std::optional<Envelope> got = fourth.got();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->ios_buffer, lent[1]->ios_buffer);
    EXPECT_EQ((*got)->generation, lent[1]->generation + 1);
    for (const Envelope& envelope : {lent[0], lent[2], *got}) {
      manager->return_ios_buffer(model, envelope);
    }
    EXPECT_TRUE(manager->deallocate_ios_buffer(model));
  }
  EXPECT_EQ(mm_->free_bytes(), baseline_);
}

// A borrower waiting while every set of its model is lent, when the model's sets are removed (its
// unload; in the common pool its unregistration, which rebuilds the pool for the model left):
// none of the lent sets can ever be lent to it, so its wait ends at once, with nothing. The sets
// lent at that moment are released as they come back, and the device memory ends where it
// started.
TEST_F(TensorManagerConcurrencyTest, AWaitForASetEndsWhenTheModelsSetsAreRemoved) {
  for (auto strategy :
       {TensorAllocationStrategy::PER_MODEL_BUFFER, TensorAllocationStrategy::COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    // The device's attempts: a wait that nothing ends outlasts the test.
    auto manager = make(strategy, 3066000);
    auto model = vision_model(4, 3 * kPage, 2 * kPage, 300);
    auto other = vision_model(5, 1000, 500, 300);
    ASSERT_TRUE(manager->allocate_ios_buffer(other));
    ASSERT_TRUE(manager->allocate_ios_buffer(model));
    std::vector<Envelope> lent;
    for (int i = 0; i < 3; ++i) {
      lent.push_back(manager->get_ios_buffer(model).value_or(nullptr));
      ASSERT_NE(lent.back(), nullptr);
    }
    Borrower fourth(manager, model);
    ASSERT_TRUE(fourth.waits());
    EXPECT_TRUE(manager->deallocate_ios_buffer(model));
    ASSERT_TRUE(fourth.ended());
    EXPECT_EQ(fourth.got(), std::nullopt);
    for (const Envelope& envelope : lent) {
      manager->return_ios_buffer(model, envelope);
      EXPECT_EQ(envelope->ios_buffer->get_input_tensor(), nullptr) << "not released";
    }
    EXPECT_TRUE(manager->deallocate_ios_buffer(other));
  }
  EXPECT_EQ(mm_->free_bytes(), baseline_);
}

// The device stops: a borrower waiting for a set ends at once with nothing, and no later borrower
// waits or is lent one.
TEST_F(TensorManagerConcurrencyTest, AWaitForASetEndsWhenTheManagerEnds) {
  for (auto strategy :
       {TensorAllocationStrategy::PER_MODEL_BUFFER, TensorAllocationStrategy::COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto manager = make(strategy, 3066000);
    auto model = vision_model(6, 1000, 500, 300);
    ASSERT_TRUE(manager->allocate_ios_buffer(model));
    std::vector<Envelope> lent;
    for (int i = 0; i < 3; ++i) {
      lent.push_back(manager->get_ios_buffer(model).value_or(nullptr));
      ASSERT_NE(lent.back(), nullptr);
    }
    Borrower fourth(manager, model);
    ASSERT_TRUE(fourth.waits());
    manager->exit();
    ASSERT_TRUE(fourth.ended());
    EXPECT_EQ(fourth.got(), std::nullopt);
    for (const Envelope& envelope : lent) {
      manager->return_ios_buffer(model, envelope);
    }
    Borrower later(manager, model);
    ASSERT_TRUE(later.ended());
    EXPECT_EQ(later.got(), std::nullopt);
    EXPECT_TRUE(manager->deallocate_ios_buffer(model));
  }
  EXPECT_EQ(mm_->free_bytes(), baseline_);
}

// One envelope given back on two threads at once (an aborted inference's abort and finish) is
// queued once: afterwards exactly three sets can be borrowed.
TEST_F(TensorManagerConcurrencyTest, AnEnvelopeReturnedTwiceAtOnceIsQueuedOnce) {
  concurrent::ScopedWaitScale fast(0.001);  // waits for a fourth set are meant to run out
  for (auto strategy :
       {TensorAllocationStrategy::PER_MODEL_BUFFER, TensorAllocationStrategy::COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto manager = make(strategy, 1);
    auto model = vision_model(2, 1000, 500, 300);
    ASSERT_TRUE(manager->allocate_ios_buffer(model));
    for (int round = 0; round < 50; ++round) {
      Envelope envelope = manager->get_ios_buffer(model).value_or(nullptr);
      ASSERT_NE(envelope, nullptr);
      std::latch start(2);
      auto give_back = [&] {
        start.arrive_and_wait();
        manager->return_ios_buffer(model, envelope);
      };
      std::thread a(give_back);
      std::thread b(give_back);
      a.join();
      b.join();
      const std::vector<Envelope> taken = testing::borrow_all(*manager, model);
      ASSERT_EQ(taken.size(), 3u) << "round " << round;
      for (const Envelope& e : taken) {
        manager->return_ios_buffer(model, e);
      }
    }
    EXPECT_TRUE(manager->deallocate_ios_buffer(model));
  }
  EXPECT_EQ(mm_->free_bytes(), baseline_);
}

// Borrowers lend and return while the model task unloads (per-model) or registers and unregisters
// other models (common pool). Everything lent comes back or dies with its envelope, and the device
// memory ends where it started.
TEST_F(TensorManagerConcurrencyTest, BorrowersRaceUnloadsAndRebuilds) {
  concurrent::ScopedWaitScale fast(0.001);  // borrowers of an unloaded model run out of attempts
  for (auto strategy :
       {TensorAllocationStrategy::PER_MODEL_BUFFER, TensorAllocationStrategy::COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    auto manager = make(strategy, 20);
    auto model = vision_model(3, 1000, 500, 300);
    ASSERT_TRUE(manager->allocate_ios_buffer(model));
    std::atomic<bool> stop{false};
    std::atomic<int> lent{0};
    std::vector<std::thread> borrowers;
    // However the test leaves, the borrowers stop (each wait of theirs is short) and are joined.
    struct Stop {
      std::atomic<bool>& stop;
      std::vector<std::thread>& borrowers;
      ~Stop() {
        stop.store(true);
        for (auto& t : borrowers) {
          t.join();
        }
      }
    } stopping{stop, borrowers};
    for (int t = 0; t < 4; ++t) {
      borrowers.emplace_back([&] {
        while (!stop.load()) {
          std::optional<Envelope> envelope = manager->get_ios_buffer(model);
          if (!envelope) {
            continue;
          }
          lent.fetch_add(1);
          const auto& set = (*envelope)->ios_buffer;
          for (const auto& tensor :
               {set->get_input_tensor(), set->get_output_tensor(), set->get_scratch_tensor()}) {
            if (tensor) {
              (void)tensor->get_address();
            }
          }
          manager->return_ios_buffer(model, *envelope);
        }
      });
    }
    const auto wait_for_lendings = [&](int count) {
      const auto end = std::chrono::steady_clock::now() + kGenerous;
      while (lent.load() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
      }
      EXPECT_GE(lent.load(), count);
    };
    wait_for_lendings(200);
    if (strategy == TensorAllocationStrategy::COMMON_BUFFER_POOL) {
      for (uint64_t i = 1; i <= 20; ++i) {
        auto other = vision_model(100 + static_cast<uint32_t>(i), 1000 + i * kPage, 200, 300 * i);
        ASSERT_TRUE(manager->allocate_ios_buffer(other));
        wait_for_lendings(lent.load() + 10);
        EXPECT_TRUE(manager->deallocate_ios_buffer(other));
      }
    }
    EXPECT_TRUE(manager->deallocate_ios_buffer(model));
  }
  EXPECT_EQ(mm_->free_bytes(), baseline_);
}

}  // namespace
}  // namespace vlt::zeu::proxy::tensor_manager
