/*
 * Exercises UVEventLoop from outside its thread. A started loop refuses a second start. Posts from
 * several threads run on the loop thread in each thread's order. A nested run_sync on the loop
 * thread runs inline. Stop closes a handle left open and makes later post and run_sync fail
 * without running their work.
 */
#include "client_lib/transporter/uv_event_loop.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/concurrent/spare_core.h"

namespace vlt::zeu::client_lib {
namespace {

void post_from_many_threads_in_order() {
  UVEventLoop loop("test_event_loop_task");
  ASSERT_EQ(loop.start(), ZQ_SUCCESS);
  EXPECT_EQ(loop.start(), ZQ_CONNECTION_ERROR) << "one start only";
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  // Each poster thread owns one row, so the rows' order can be checked per thread even though
  // threads interleave on the loop.
  std::vector<std::vector<int>> seen(kThreads);  // written on the loop thread only
  std::atomic<int> off_loop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_EQ(loop.post([&, t, i] {
          if (!loop.on_loop_thread()) {
            off_loop.fetch_add(1);
          }
          seen[t].push_back(i);
        }),
                  ZQ_SUCCESS);
      }
    });
  }
  for (auto& p : posters) {
    p.join();
  }
  // run_sync returns after every earlier work of this thread has run.
  ASSERT_EQ(loop.run_sync([] {}), ZQ_SUCCESS);
  // The rows are read on the loop thread too, so the check never races the loop's writes.
  std::vector<std::vector<int>> copy;
  ASSERT_EQ(loop.run_sync([&] { copy = seen; }), ZQ_SUCCESS);
  EXPECT_EQ(off_loop.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(copy[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      // Each thread's 500 works arrive as 0..499 with none lost or swapped.
      EXPECT_EQ(copy[t][i], i);
    }
  }
  EXPECT_FALSE(loop.on_loop_thread());
  EXPECT_EQ(loop.stop(), ZQ_SUCCESS);
}

TEST(UVEventLoop, PostedWorkRunsOnTheLoopThreadInOrderFromManyThreads) {
  // Sleeping between works, and polling after each while a core is spare.
  for (const bool spare_answer : {false, true}) {
    SCOPED_TRACE(spare_answer ? "polling" : "sleeping");
    const concurrent::ScopedSpareCore spare(spare_answer);
    post_from_many_threads_in_order();
  }
}

TEST(UVEventLoop, RunSyncOnTheLoopThreadRunsInline) {
  UVEventLoop loop("test_event_loop_task");
  ASSERT_EQ(loop.start(), ZQ_SUCCESS);
  bool inner_ran = false;
  // If the inner call queued its work and waited, the loop thread would wait on itself and never
  // return.
  ASSERT_EQ(loop.run_sync([&] { EXPECT_EQ(loop.run_sync([&] { inner_ran = true; }), ZQ_SUCCESS); }),
            ZQ_SUCCESS);
  EXPECT_TRUE(inner_ran);
}

TEST(UVEventLoop, StopClosesHandlesAndRefusesLaterWork) {
  // Stop is heard while the loop polls after activity.
  const concurrent::ScopedSpareCore spare(true);
  UVEventLoop loop("test_event_loop_task");
  EXPECT_EQ(loop.post([] {}), ZQ_CONNECTION_ERROR) << "not started";
  ASSERT_EQ(loop.start(), ZQ_SUCCESS);
  // A handle left open by its owner is closed (and freed) by stop.
  ASSERT_EQ(loop.run_sync([&] {
    auto* box = new StreamBox();
    ASSERT_EQ(uv_tcp_init(loop.loop(), &box->handle.tcp), 0);
  }),
            ZQ_SUCCESS);
  EXPECT_TRUE(loop.running());
  EXPECT_EQ(loop.stop(), ZQ_SUCCESS);
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(loop.stop(), ZQ_SUCCESS) << "idempotent";
  bool ran = false;
  EXPECT_EQ(loop.post([&] { ran = true; }), ZQ_CONNECTION_ERROR);
  EXPECT_EQ(loop.run_sync([&] { ran = true; }), ZQ_CONNECTION_ERROR);
  // Neither refused call ran its work.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
