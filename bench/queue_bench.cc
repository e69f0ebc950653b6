// Hand-off cost of the named Queue against a plain mutex + condition-variable queue, measured
// in the same run: two tasks bounce a number back and forth through two queues. The Queue side
// waits as every task body does (one-second timed pops, waking all waiters on each change); the
// plain side waits without limit and wakes one waiter. BM_PingPongPaired reports the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"

namespace vlt::zeu::concurrent {
namespace {

constexpr int64_t kRoundTrips = 2000;  // per benchmark iteration; two hand-offs each

class PlainQueue {
 public:
  void push(int64_t v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(v);
    }
    cv_.notify_one();
  }
  int64_t take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    const int64_t v = items_.front();
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> items_;
};

class NamedQueue {
 public:
  void push(int64_t v) { q_.push(v); }
  int64_t take() {
    for (;;) {
      if (auto v = q_.wait_pop(std::chrono::seconds(1))) {
        return *v;
      }
    }
  }

 private:
  Queue<int64_t> q_;
};

// Two tasks: "ping" sends a number and waits for it to come back, "pong" sends it back.
template <typename Q>
class PingPong {
 public:
  using Side = Task<PingPong*>;

  PingPong() {
    ping_task_ = make_task<PingPong*>("bench_ping", [](typename Side::Ptr self, PingPong* p) {
      p->ping_side(*self);
    });
    pong_task_ = make_task<PingPong*>("bench_pong", [](typename Side::Ptr self, PingPong* p) {
      p->pong_side(*self);
    });
    ping_task_->start(this);
    pong_task_->start(this);
  }
  ~PingPong() {
    control_.push(-1);
    ping_.push(-1);
    (void)ping_task_->join();
    (void)pong_task_->join();
    ping_task_->stop();
    pong_task_->stop();
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  void round_trips(int64_t n) {
    control_.push(n);
    benchmark::DoNotOptimize(done_.take());
  }

 private:
  void ping_side(Side& self) {
    for (;;) {
      self.increment_progress();
      const int64_t n = control_.take();
      if (n < 0) {
        return;
      }
      int64_t sum = 0;
      for (int64_t i = 0; i < n; ++i) {
        ping_.push(i);
        sum += pong_.take();
      }
      done_.push(sum);
    }
  }
  void pong_side(Side& self) {
    for (;;) {
      self.increment_progress();
      const int64_t v = ping_.take();
      if (v < 0) {
        return;
      }
      pong_.push(v);
    }
  }

  Q control_;
  Q done_;
  Q ping_;
  Q pong_;
  std::shared_ptr<Side> ping_task_;
  std::shared_ptr<Side> pong_task_;
};

template <typename Q>
void BM_PingPong(benchmark::State& state) {
  PingPong<Q> pp;
  for (auto _ : state) {
    pp.round_trips(kRoundTrips);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips * 2);
}
BENCHMARK_TEMPLATE(BM_PingPong, NamedQueue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_PingPong, PlainQueue)->UseRealTime()->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Both queues in alternating batches, so that both see the same load on a shared machine; the
// ratio of the median batch times is the figure to watch (target: at most 1.2).
void BM_PingPongPaired(benchmark::State& state) {
  PingPong<NamedQueue> named;
  PingPong<PlainQueue> plain;
  std::vector<double> named_ns;
  std::vector<double> plain_ns;
  const auto timed = [](auto& pp) {
    const auto began = std::chrono::steady_clock::now();
    pp.round_trips(kRoundTrips);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began)
        .count();
  };
  for (auto _ : state) {
    named_ns.push_back(timed(named));
    plain_ns.push_back(timed(plain));
  }
  const double handoffs = 2.0 * kRoundTrips;
  state.counters["named_ns"] = median(named_ns) / handoffs;
  state.counters["plain_ns"] = median(plain_ns) / handoffs;
  state.counters["ratio"] = median(named_ns) / median(plain_ns);
}
BENCHMARK(BM_PingPongPaired)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vlt::zeu::concurrent

BENCHMARK_MAIN();
