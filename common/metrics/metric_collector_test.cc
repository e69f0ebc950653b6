/*
 * Checks MetricCollector through shared owners built by make_collector. It compares snapshots of
 * small sample lists with hand-worked statistics, checks the not-a-number mean of an empty
 * collector, and checks quantile estimates of a long uniform stream within a tolerance. It also
 * shows that copies share statistics but keep their own last sample, and that get_stats throws
 * std::bad_weak_ptr on a collector no shared pointer owns.
 */
#include "common/metrics/metric_collector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace vlt::zeu::common::stats {
namespace {

// The temporary is copy-constructed into the shared pointer, so the owned copy carries the tags as
// key/value pairs and the self-reference that get_stats needs.
std::shared_ptr<MetricCollector> make_collector(const std::string& name) {
  // Built as the owners do: a temporary, kept as a shared copy.
  return std::make_shared<MetricCollector>(MetricCollector(name, {"type", "queue", "name", name}));
}

TEST(MetricCollector, SnapshotOfSamples) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    uint64_t count;
    float mean, median, min, max, last;
  };
  // For 1 to 5 the sum is 15 over 5 samples, so the mean is 3, the median 3, the min 1 and the max
  // 5. Reversing the order changes only last. The third list sums to 2.5, giving mean 0.5.
  const Case cases[] = {
      {"one to five", {1, 2, 3, 4, 5}, 5, 3, 3, 1, 5, 5},
      {"five to one", {5, 4, 3, 2, 1}, 5, 3, 3, 1, 5, 1},
      {"negative and fractional", {-2.5F, 0.5F, 4.0F, -1.0F, 1.5F}, 5, 0.5F, 0.5F, -2.5F, 4.0F,
       1.5F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make_collector("c");
    for (float s : c.samples) {
      m->add(s);
    }
    const MetricSnapshot s = m->get_stats();
    EXPECT_EQ(s.name, "c");
    // The snapshot's weak pointer locks to the very owner it came from.
    EXPECT_EQ(s.collector.lock(), m);
    EXPECT_EQ(s.count, c.count);
    EXPECT_FLOAT_EQ(s.mean, c.mean);
    EXPECT_FLOAT_EQ(s.median, c.median);
    EXPECT_FLOAT_EQ(s.min, c.min);
    EXPECT_FLOAT_EQ(s.max, c.max);
    EXPECT_FLOAT_EQ(s.last, c.last);
    // mean() alone must agree with the snapshot's mean.
    EXPECT_FLOAT_EQ(m->mean(), c.mean);
  }
}

TEST(MetricCollector, EmptyCollectorHasNanMean) {
  auto m = make_collector("empty");
  const MetricSnapshot s = m->get_stats();
  EXPECT_EQ(s.count, 0u);
  // With count 0 both paths divide 0 by 0, which gives not a number; last keeps its initial 0.
  EXPECT_TRUE(std::isnan(s.mean));
  EXPECT_TRUE(std::isnan(m->mean()));
  EXPECT_FLOAT_EQ(s.last, 0.0F);
}

TEST(MetricCollector, QuantilesOfAUniformStream) {
  auto m = make_collector("uniform");
  // A fixed seed makes the stream the same on every run.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(0.0F, 1000.0F);
  for (int i = 0; i < 100000; ++i) {
    m->add(dist(gen));
  }
  const MetricSnapshot s = m->get_stats();
  const struct {
    const char* what;
    float got;
    float want;
  } cases[] = {{"median", s.median, 500}, {"p90", s.p90, 900},   {"p95", s.p95, 950},
               {"p99", s.p99, 990},       {"p999", s.p999, 999}, {"mean", s.mean, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(c.got, c.want, 10.0F);
  }
  // The estimates must stay ordered and no higher than the largest sample.
  EXPECT_LE(s.p90, s.p95);
  EXPECT_LE(s.p95, s.p99);
  EXPECT_LE(s.p99, s.p999);
  EXPECT_LE(s.p999, s.max);
}

TEST(MetricCollector, CopiesShareStatisticsButNotLast) {
  auto a = make_collector("shared");
  // The copy shares a's accumulator. One sample through each gives count 2 and mean (1 + 3) / 2 =
  // 2 in both, while last stays per copy.
  auto b = std::make_shared<MetricCollector>(*a);
  a->add(1);
  b->add(3);
  EXPECT_EQ(a->get_stats().count, 2u);
  EXPECT_EQ(b->get_stats().count, 2u);
  EXPECT_FLOAT_EQ(a->get_stats().mean, 2.0F);
  EXPECT_FLOAT_EQ(a->get_stats().last, 1.0F);
  EXPECT_FLOAT_EQ(b->get_stats().last, 3.0F);
  EXPECT_EQ(b->tags(), (std::vector<std::string>{"type", "queue", "name", "shared"}));
  // The statistics outlive the collector they were first built in.
  a.reset();
  b->add(5);
  EXPECT_EQ(b->get_stats().count, 3u);
}

TEST(MetricCollector, SnapshotNeedsSharedOwnership) {
  // Built directly, not under a shared pointer, so shared_from_this in get_stats finds no owner.
  MetricCollector on_stack("stack", {});
  on_stack.add(1);
  EXPECT_THROW((void)on_stack.get_stats(), std::bad_weak_ptr);
  // A shared copy of it works and sees the same samples.
  auto shared = std::make_shared<MetricCollector>(on_stack);
  EXPECT_EQ(shared->get_stats().count, 1u);
}

}  // namespace
}  // namespace vlt::zeu::common::stats
