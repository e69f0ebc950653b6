#include "llm/performance_statistic.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "llm/console.h"
#include "llm/performance_statistic_holder.h"

namespace vlt::zeu::llm {

std::string format_duration(int64_t ms) {
  if (ms < 1000) {
    return std::to_string(ms) + " ms";
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(ms) / 1000.0);
  return std::string(text) + " s";
}

double tokens_per_second(int32_t output_token_count, int64_t token_generation_time_ms) {
  return static_cast<double>(output_token_count) * 1000.0 /
         static_cast<double>(token_generation_time_ms);
}

void display_performance_statistic(const PerformanceStatistic& stats, std::ostream& os) {
  // A fresh stream gives the default floating-point form whatever the caller's stream state.
  std::ostringstream rate;
  rate << stats.tokens_per_second;
  print_line(os, "################## Performance Statistics ######################");
  print_line(os,
             "No. of Tokens in input              : " + std::to_string(stats.input_token_count));
  print_line(os,
             "No. of Tokens in output             : " + std::to_string(stats.output_token_count));
  print_line(os,
             "Time taken to load the model        : " + format_duration(stats.model_load_time_ms));
  print_line(os,
             "Time taken to generate first token  : " + format_duration(stats.first_token_time_ms));
  print_line(os,
             "Time taken to generate last token   : " + format_duration(stats.last_token_time_ms));
  print_line(os, "Number of Tokens/Sec                : " + rate.str());
  print_line(os, "################################################################");
}

PerformanceStatistic PerformanceStatistics::get_performance_statistics() const {
  MutexLock lock(mu_);
  return stats_;
}

void PerformanceStatistics::display_performance_statistic() const {
  llm::display_performance_statistic(get_performance_statistics(), std::cout);
}

void PerformanceStatistics::reset_performance_statistics() {
  MutexLock lock(mu_);
  const int64_t load_time = stats_.model_load_time_ms;
  stats_ = PerformanceStatistic{};
  stats_.model_load_time_ms = load_time;
}

void PerformanceStatistics::clear() {
  MutexLock lock(mu_);
  stats_ = PerformanceStatistic{};
}

}  // namespace vlt::zeu::llm
