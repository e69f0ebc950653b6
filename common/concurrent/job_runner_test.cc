#include "common/concurrent/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "common/logging/log_capture.h"

namespace vlt::zeu::concurrent {
namespace {

using namespace std::chrono_literals;
using Clock = JobRunner::Clock;

// Jobs run on the runner's thread in the order handed in; one that throws is logged and the
// next still run; finish with time to spare runs every queued job; before start and after
// finish the runner refuses jobs and leaves them to the caller.
TEST(JobRunner, RunsJobsInOrderOnItsThreadAndRefusesThemWhenNotRunning) {
  logger::testing::LogFileCapture capture;
  JobRunner runner("test_runner", "test_runs");
  JobRunner::Job refused = [] {};
  EXPECT_FALSE(runner.post(refused)) << "not started";
  EXPECT_TRUE(refused) << "a refused job stays with the caller";

  runner.start();
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  JobRunner::Job first = [gate] { gate.wait(); };  // holds the rest in the queue
  ASSERT_TRUE(runner.post(first));
  for (int i = 0; i < 50; ++i) {
    JobRunner::Job job = [&, i] {
      if (i == 7) {
        throw std::runtime_error("job seven fails");
      }
      MutexLock lock(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    };
    ASSERT_TRUE(runner.post(job));
  }
  go.set_value();
  EXPECT_EQ(runner.finish(Clock::now() + 60s), 0u);

  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) {
    if (i != 7) {
      expected.push_back(i);
    }
  }
  MutexLock lock(mu);
  EXPECT_EQ(order, expected);
  for (const auto& thread : threads) {
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  EXPECT_NE(capture.contents().find("task_test_runner: a job failed (job seven fails)"),
            std::string::npos)
      << capture.contents();
  JobRunner::Job late = [] {};
  EXPECT_FALSE(runner.post(late)) << "finished";
  EXPECT_TRUE(late);
}

// Past the deadline the queued jobs are dropped unrun and counted, and what they hold is
// released: finish waits for the job that is running, never for the queue's length.
TEST(JobRunner, FinishDropsWhatIsStillQueuedAtTheDeadline) {
  JobRunner runner("test_runner", "test_runs");
  runner.start();
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  JobRunner::Job first = [&started, gate] {
    started.set_value();
    gate.wait();
  };
  ASSERT_TRUE(runner.post(first));
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    JobRunner::Job job = [held, &ran] { ++ran; };
    ASSERT_TRUE(runner.post(job));
  }
  started.get_future().wait();
  std::thread release([&go] {
    std::this_thread::sleep_for(50ms);  // the running job outlasts the deadline below
    go.set_value();
  });
  const uint64_t dropped = runner.finish(Clock::now());
  release.join();
  EXPECT_EQ(dropped, 100u);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(held.use_count(), 1) << "the dropped jobs still hold what they captured";
}

// A job may finish its own runner (an owner that goes away from within a job): the runner ends
// after that job instead of waiting for itself.
TEST(JobRunner, AJobMayFinishItsOwnRunner) {
  auto runner = std::make_unique<JobRunner>("test_runner", "test_runs");
  runner->start();
  std::promise<uint64_t> result;
  JobRunner::Job job = [&] { result.set_value(runner->finish(Clock::now() + 1s)); };
  ASSERT_TRUE(runner->post(job));
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), 0u);
  JobRunner::Job late = [] {};
  EXPECT_FALSE(runner->post(late));
}

}  // namespace
}  // namespace vlt::zeu::concurrent
