/*
 * Checks the decorator against a CountingFlow that records each step reaching it and returns a
 * distinct number per step: init 11 up to finish 15, and abort 702. The first tests cover
 * forwarding and the kept abort result. The concurrency tests hold init open on one thread to show
 * that an abort blocks on the decorator's mutex, then race aborts to show only one of them reaches
 * the flow.
 */
#include "proxy/flows/once_abortable_flow_decorator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/logging/log_capture.h"

namespace vlt::zeu::proxy::flows {
namespace {

using namespace std::chrono_literals;
using logger::testing::LogFileCapture;

// A small flow that answers each step with its own number, counts the calls that reach it and
// can hold its init until the test releases it.
class CountingFlow : public BaseFlow, public std::enable_shared_from_this<CountingFlow> {
 public:
  // Work id 5 and work type 21 are what the view test expects back through the decorator's
  // work-item getters.
  CountingFlow() : BaseFlow("CountingFlow_5", nullptr, nullptr, nullptr, nullptr, 5, 21, nullptr) {}

  int init() override {
    // Counted before the gate, so a held init already shows in calls() while it waits.
    count("init");
    std::unique_lock lock(gate_mu_);
    if (hold_init_) {
      // A promise can be fulfilled only once, so init may be held at most once per flow.
      init_entered_.set_value();
      gate_cv_.wait(lock, [this] { return !hold_init_; });
    }
    return 11;
  }
  int run() override {
    count("run");
    return 12;
  }
  int begin() override {
    count("begin");
    return 13;
  }
  int wait() override {
    count("wait");
    return 14;
  }
  int finish() override {
    count("finish");
    return 15;
  }
  int abort() override {
    count("abort");
    // Sets state and status as well, so the test can read FLOW_ABORTED and 702 back through the
    // decorator after the abort.
    set_state(FLOW_ABORTED);
    (void)set_status_if_unset(702);
    return 702;
  }
  int32_t get_cycles() override { return 99; }

  void hold_init() {
    std::lock_guard lock(gate_mu_);
    hold_init_ = true;
  }
  void release_init() {
    std::lock_guard lock(gate_mu_);
    hold_init_ = false;
    gate_cv_.notify_all();
  }
  std::future<void> init_entered() { return init_entered_.get_future(); }

  std::vector<std::string> calls() {
    MutexLock lock(calls_mu_);
    return calls_;
  }

 private:
  void count(const char* step) {
    MutexLock lock(calls_mu_);
    calls_.emplace_back(step);
  }
  Mutex calls_mu_;
  std::vector<std::string> calls_ GUARDED_BY(calls_mu_);
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_init_ = false;
  std::promise<void> init_entered_;
};

TEST(OnceAbortableFlowDecorator, ForwardsEveryStepUntilAborted) {
  auto flow = std::make_shared<CountingFlow>();
  OnceAbortableFlowDecorator decorator(flow);
  const std::vector<std::pair<const char*, std::function<int()>>> steps = {
      {"init", [&] { return decorator.init(); }},     {"run", [&] { return decorator.run(); }},
      {"begin", [&] { return decorator.begin(); }},   {"wait", [&] { return decorator.wait(); }},
      {"finish", [&] { return decorator.finish(); }},
  };
  int expected = 11;
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    // The steps run in init, run, begin, wait, finish order, so the expected results rise from 11
    // to 15.
    EXPECT_EQ(step(), expected++);
  }
  EXPECT_EQ(flow->calls(), (std::vector<std::string>{"init", "run", "begin", "wait", "finish"}));
}

TEST(OnceAbortableFlowDecorator, TheFirstAbortIsKeptAndNothingReachesTheFlowAfterIt) {
  auto flow = std::make_shared<CountingFlow>();
  OnceAbortableFlowDecorator decorator(flow);
  EXPECT_EQ(decorator.abort(), 702);
  // The second abort returns the kept 702 without reaching the flow, which is why calls() later
  // holds a single abort.
  EXPECT_EQ(decorator.abort(), 702);
  EXPECT_EQ(decorator.run(), 702);
  EXPECT_EQ(decorator.init(), 702);
  EXPECT_EQ(decorator.begin(), 702);
  EXPECT_EQ(decorator.wait(), 702);
  EXPECT_EQ(decorator.finish(), 702);
  EXPECT_EQ(flow->calls(), std::vector<std::string>{"abort"});
  // State and status reads are still forwarded after the abort.
  EXPECT_EQ(decorator.get_state(), FLOW_ABORTED);
  EXPECT_EQ(decorator.get_status(), 702);
}

TEST(OnceAbortableFlowDecorator, ForwardsTheFlowsViewsAndAnswersWaitForCompletionItself) {
  LogFileCapture capture;
  auto flow = std::make_shared<CountingFlow>();
  OnceAbortableFlowDecorator decorator(flow);
  EXPECT_EQ(decorator.wait_for_completion(), 0);
  // The decorator answers 0 itself, so nothing mentioning wait_for_completion reaches the log.
  EXPECT_EQ(capture.contents().find("wait_for_completion"), std::string::npos);

  EXPECT_EQ(decorator.get_instance_name(), "CountingFlow_5");
  EXPECT_EQ(decorator.get_work_id(), 5u);
  EXPECT_EQ(decorator.get_work_type(), 21);
  EXPECT_EQ(decorator.get_cycles(), 99);
  EXPECT_EQ(decorator.get_latency(), std::optional<double>(0.0));
  EXPECT_EQ(decorator.set_latency(2.0), 205);
  EXPECT_EQ(decorator.remove_from_active_load(), 205);
  EXPECT_EQ(decorator.get_device(), nullptr);
  ASSERT_TRUE(decorator.get_parent_flow().has_value());
  EXPECT_FALSE(decorator.get_subflows().has_value());

  // set_state is forwarded, so the wrapped flow sees the new state directly.
  decorator.set_state(FLOW_SUCCESS);
  EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
  EXPECT_EQ(decorator.get_state(), FLOW_SUCCESS);
  EXPECT_EQ(decorator.get_status(), 0);
}

TEST(OnceAbortableFlowDecoratorConcurrency, AnAbortWaitsForARunningInit) {
  auto flow = std::make_shared<CountingFlow>();
  auto decorator = std::make_shared<OnceAbortableFlowDecorator>(flow);
  flow->hold_init();
  auto entered = flow->init_entered();
  auto initialising = std::async(std::launch::async, [&] { return decorator->init(); });
  // Waits until init is inside the gate, so the decorator's mutex is known to be held.
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);

  auto aborting = std::async(std::launch::async, [&] { return decorator->abort(); });
  // Still pending after 20 ms: the abort is blocked on the mutex the held init keeps, and has not
  // reached the flow.
  EXPECT_EQ(aborting.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(flow->calls(), std::vector<std::string>{"init"});

  flow->release_init();
  ASSERT_EQ(initialising.wait_for(10s), std::future_status::ready);
  // init returns its own 11 because no abort had happened when it started.
  EXPECT_EQ(initialising.get(), 11);
  ASSERT_EQ(aborting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(aborting.get(), 702);
  // After the abort, run answers the kept 702 and is not counted.
  EXPECT_EQ(decorator->run(), 702);
  EXPECT_EQ(flow->calls(), (std::vector<std::string>{"init", "abort"}));
}

TEST(OnceAbortableFlowDecoratorConcurrency, RacingAbortsReachTheFlowOnce) {
  // Repeated for 20 rounds, since a single round may not interleave the four threads.
  for (int round = 0; round < 20; ++round) {
    auto flow = std::make_shared<CountingFlow>();
    OnceAbortableFlowDecorator decorator(flow);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 4; ++i) {
      results.push_back(std::async(std::launch::async, [&] {
        (void)decorator.run();
        return decorator.abort();
      }));
    }
    for (auto& r : results) {
      EXPECT_EQ(r.get(), 702);
    }
    const auto calls = flow->calls();
    // Exactly one abort reaches the flow however the four threads race.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "abort"), 1);
    // No run reached the flow after the abort did.
    const auto abort_at = std::find(calls.begin(), calls.end(), "abort");
    EXPECT_EQ(std::find(abort_at, calls.end(), "run"), calls.end());
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
