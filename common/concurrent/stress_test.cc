// Producers and consumers on named tasks through one queue and one map; meant to run clean
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/concurrent/map.h"
#include "common/concurrent/monitor.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"

namespace vlt::zeu::concurrent {
namespace {

using namespace std::chrono_literals;

// Shared by every producer and consumer through one shared pointer; sum and taken are atomic
// because all four consumers add to them at once, and producers_done is written only by the test
// thread.
struct Work {
  std::shared_ptr<Queue<int64_t>> queue;
  std::shared_ptr<Map<int64_t, int64_t>> seen;
  std::atomic<int64_t> sum{0};
  std::atomic<int64_t> taken{0};
  std::atomic<bool> producers_done{false};
};
using WorkTask = Task<std::shared_ptr<Work>>;

TEST(ConcurrencyStress, ProducersAndConsumersLoseNothing) {
  ScopedWaitScale fast(0.01);
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int64_t kPerProducer = 5000;
  auto work = std::make_shared<Work>();
  work->queue = make_queue<int64_t>("stress");
  work->seen = make_map<int64_t, int64_t>("stress_seen");

  std::vector<std::shared_ptr<WorkTask>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(make_task<std::shared_ptr<Work>>(
        "stress_producer_" + std::to_string(p), [p](WorkTask::Ptr self, std::shared_ptr<Work> w) {
          for (int64_t i = 0; i < kPerProducer; ++i) {
            self->increment_progress();
            // Producer p pushes p*kPerProducer+i, so the four producers together push each of 0 to
            // 19999 exactly once; for example, p=1 and i=0 gives 5000.
            w->queue->push(p * kPerProducer + i);
          }
        }));
  }
  std::vector<std::shared_ptr<WorkTask>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(make_task<std::shared_ptr<Work>>(
        "stress_consumer_" + std::to_string(c), [](WorkTask::Ptr self, std::shared_ptr<Work> w) {
          for (;;) {
            self->increment_progress();
            // Progress is raised before it is read, so turns 3, 6, 9 and so on use try_pop and the
            // rest use wait_pop, and both ways of popping race with each other.
            auto v = (self->get_progress() % 3 == 0) ? w->queue->try_pop()
                                                      : w->queue->wait_pop(std::chrono::seconds(1));
            if (v) {
              w->sum += *v;
              w->taken += 1;
              w->seen->set(*v, *v);
              continue;
            }
            // An empty pop ends the loop only after every producer has been joined and the queue
            // is empty, since producers_done is set only after their joins.
            if (self->stop_requested() || (w->producers_done && w->queue->size() == 0)) {
              break;
            }
          }
        }));
  }
  for (auto& t : consumers) {
    t->start(work);
  }
  for (auto& t : producers) {
    t->start(work);
  }
  // Another thread reads the counters the way the Monitor does.
  auto monitor = Monitor::create({});
  monitor->observe(work->queue);
  monitor->observe(work->seen);
  // The Monitor's checks, the snapshot and the key reads run while producers still push, so
  // ThreadSanitizer sees readers beside the writers.
  for (auto& t : producers) {
    monitor->observe(t);
    monitor->check();
    (void)work->queue->snapshot();
    (void)work->seen->keys();
  }
  for (auto& t : producers) {
    EXPECT_EQ(t->join(), ZQ_SUCCESS);
  }
  work->producers_done = true;
  for (auto& t : consumers) {
    EXPECT_EQ(t->join(), ZQ_SUCCESS);
    t->stop();
  }
  constexpr int64_t kTotal = kProducers * kPerProducer;
  EXPECT_EQ(work->taken.load(), kTotal);
  // The sum of 0 to 19999 is 20000*19999/2 = 199990000.
  EXPECT_EQ(work->sum.load(), kTotal * (kTotal - 1) / 2);
  // Each value is a distinct key, so the map holds one entry per value pushed.
  EXPECT_EQ(work->seen->size(), static_cast<uint32_t>(kTotal));
  EXPECT_EQ(work->queue->size(), 0u);
  work->queue->stop();
  work->seen->stop();
}

}  // namespace
}  // namespace vlt::zeu::concurrent
