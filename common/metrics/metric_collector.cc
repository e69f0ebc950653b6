#include "common/metrics/metric_collector.h"

// The quantile estimator leaves a scratch member unset until its first read and the set copies
// it on construction; GCC flags that at -O2 through the library's layers. Restored at the end of
// the file (a unity build compiles other sources after it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>
#include <sstream>  // the quantile header uses std::ostringstream without including it
#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/extended_p_square_quantile.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/mean.hpp>
#include <boost/accumulators/statistics/median.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/sum.hpp>
#include <utility>

namespace vlt::zeu::common::stats {

namespace acc = boost::accumulators;

namespace {
constexpr std::array<float, 4> kProbabilities = {0.9F, 0.95F, 0.99F, 0.999F};
}  // namespace

struct MetricCollector::Accumulator {
  using Set = acc::accumulator_set<
      float, acc::stats<acc::tag::count, acc::tag::mean, acc::tag::median, acc::tag::min,
                        acc::tag::max, acc::tag::extended_p_square_quantile>>;
  Accumulator() : set(acc::extended_p_square_probabilities = kProbabilities) {}
  Set set;
};

MetricCollector::MetricCollector(std::string name, std::vector<std::string> tags)
    : accumulator_(std::make_shared<Accumulator>()), name_(std::move(name)), tags_(std::move(tags)) {}

MetricCollector::MetricCollector(const MetricCollector& other)
    : std::enable_shared_from_this<MetricCollector>(),
      accumulator_(other.accumulator_),
      name_(other.name_),
      tags_(other.tags_),
      last_(other.last_) {}

MetricCollector::~MetricCollector() = default;

void MetricCollector::add(float sample) {
  last_ = sample;
  accumulator_->set(sample);
}

float MetricCollector::mean() const {
  return acc::sum(accumulator_->set) / static_cast<float>(acc::count(accumulator_->set));
}

MetricSnapshot MetricCollector::get_stats() const {
  MetricSnapshot s;
  s.collector = std::const_pointer_cast<MetricCollector>(shared_from_this());
  s.name = name_;
  // Read from a copy, as the estimators' results are computed on demand.
  const Accumulator::Set set = accumulator_->set;
  s.count = acc::count(set);
  s.mean = acc::sum(set) / static_cast<float>(s.count);
  s.median = acc::median(set);
  s.min = acc::min(set);
  s.max = acc::max(set);
  s.p90 = acc::quantile(set, acc::quantile_probability = kProbabilities[0]);
  s.p95 = acc::quantile(set, acc::quantile_probability = kProbabilities[1]);
  s.p99 = acc::quantile(set, acc::quantile_probability = kProbabilities[2]);
  s.p999 = acc::quantile(set, acc::quantile_probability = kProbabilities[3]);
  s.last = last_;
  return s;
}

}  // namespace vlt::zeu::common::stats

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
