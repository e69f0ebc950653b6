// Named float statistics: count, mean, P-square median, min, max, extended P-square quantiles
// (0.9, 0.95, 0.99, 0.999) and the last sample, read together as one snapshot.
// No lock of its own: one thread at a time may add to or read a collector and its copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlt::zeu::common::stats {

class MetricCollector;

struct MetricSnapshot {
  std::weak_ptr<MetricCollector> collector;
  std::string name;
  uint64_t count = 0;
  float mean = 0.0F;  // sum / count: not a number while count is 0
  float median = 0.0F;
  float min = 0.0F;
  float max = 0.0F;
  float p90 = 0.0F;
  float p95 = 0.0F;
  float p99 = 0.0F;
  float p999 = 0.0F;
  float last = 0.0F;
};

class MetricCollector : public std::enable_shared_from_this<MetricCollector> {
 public:
  // `tags` is a flat list of key/value pairs; kept with the collector, read by nobody.
  MetricCollector(std::string name, std::vector<std::string> tags);
  // Copies share the statistics (samples through either copy count in both); each copy keeps
  // its own `last`. The copy's self-reference is set once it is placed under a shared pointer.
  MetricCollector(const MetricCollector& other);
  MetricCollector& operator=(const MetricCollector&) = delete;
  ~MetricCollector();

  void add(float sample);
  // Throws std::bad_weak_ptr when the collector is not owned by a shared pointer.
  [[nodiscard]] MetricSnapshot get_stats() const;
  // The snapshot's mean alone (not a number while empty), without computing the quantiles: a
  // reader of the mean on every request pays for two sums, not for copying the estimators.
  [[nodiscard]] float mean() const;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::vector<std::string>& tags() const { return tags_; }

 private:
  struct Accumulator;
  std::shared_ptr<Accumulator> accumulator_;
  std::string name_;
  std::vector<std::string> tags_;
  float last_ = 0.0F;
};

}  // namespace vlt::zeu::common::stats
