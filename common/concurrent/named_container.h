// What every queue and map shares: name, metric collector, operation counter and their answers
// to the Monitor. The counter is written under the container's lock and read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/concurrent/observable.h"
#include "common/metrics/metric_collector.h"

namespace vlt::zeu::concurrent {

class NamedContainer : public Observable {
 public:
  [[nodiscard]] int32_t get_thread_id() const override { return -1; }
  [[nodiscard]] std::string get_name() const override { return name_; }
  bool is_finished() override { return true; }
  [[nodiscard]] bool is_task() const override { return false; }
  [[nodiscard]] uint64_t get_progress() const override {
    return counter_.load(std::memory_order_relaxed);
  }
  // Empty for a container built with the default constructor.
  [[nodiscard]] const std::shared_ptr<common::stats::MetricCollector>& metrics() const {
    return metrics_;
  }

 protected:
  NamedContainer() = default;
  // `kind` is "queue" or "map"; the collector is named like the object and tagged
  // "type", kind, "name", name.
  NamedContainer(std::string name, const char* kind);

  void count_operation() { counter_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<common::stats::MetricCollector> metrics_;
  std::string name_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace vlt::zeu::concurrent
