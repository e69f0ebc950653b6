/*
 * Formats durations and token rates for the statistics record, prints the record as an eight-line
 * block, and implements the locked holder that the generation path updates. Each token step adds
 * its whole milliseconds to the record and its rounded-up microseconds to a private sum, and
 * end_generation turns that private sum into the rate. A reset at the start of a generation must
 * come before the steps, or the sums carry over from the previous generation. Readers get a copy
 * taken under the same lock the writers use.
 */
#include "llm/performance_statistic.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "llm/console.h"
#include "llm/performance_statistic_holder.h"

namespace vlt::zeu::llm {

// Values below 1000 keep the integer branch, so negative ones, including the int64 minimum, print
// in full as milliseconds. From 1000 up, %f gives six decimals: 1500 becomes "1.500000 s" and
// 61234 becomes "61.234000 s".
std::string format_duration(int64_t ms) {
  if (ms < 1000) {
    return std::to_string(ms) + " ms";
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(ms) / 1000.0);
  return std::string(text) + " s";
}

// No guard on zero: 10 tokens in 2000 ms gives 5.0, while 3 tokens in 0 ms gives +inf.
double tokens_per_second(int32_t output_token_count, int64_t token_generation_time_ms) {
  return static_cast<double>(output_token_count) * 1000.0 /
         static_cast<double>(token_generation_time_ms);
}

// 4 tokens in 2000 us gives 4 * 1e6 / 2000 = 2000.0, with the same zero behaviour as the
// millisecond form.
double tokens_per_second_us(int32_t output_token_count, int64_t token_generation_time_us) {
  return static_cast<double>(output_token_count) * 1'000'000.0 /
         static_cast<double>(token_generation_time_us);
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

// The copy is made while the lock is held, so a reader never sees fields from two different
// updates.
PerformanceStatistic PerformanceStatistics::get_performance_statistics() const {
  MutexLock lock(mu_);
  return stats_;
}

// Printing works on a copy, so the stream write happens after the lock is released.
void PerformanceStatistics::display_performance_statistic() const {
  llm::display_performance_statistic(get_performance_statistics(), std::cout);
}

void PerformanceStatistics::reset_performance_statistics() {
  MutexLock lock(mu_);
  // The load time is saved before the record is overwritten, so a new generation still reports how
  // long the model took to load.
  const int64_t load_time = stats_.model_load_time_ms;
  stats_ = PerformanceStatistic{};
  stats_.model_load_time_ms = load_time;
  // Without this, the next rate would also count the previous generation's step time.
  token_time_us_ = 0;
}

void PerformanceStatistics::clear() {
  MutexLock lock(mu_);
  stats_ = PerformanceStatistic{};
  token_time_us_ = 0;
}

void PerformanceStatistics::add_token_step(std::chrono::nanoseconds call_time, int32_t produced) {
  MutexLock lock(mu_);
  // duration_cast truncates, so a 750 us step adds 0 ms and a 1250 us step adds 1 ms.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(call_time).count();
  stats_.last_token_time_ms = ms;
  stats_.token_generation_time_ms += ms;
  stats_.output_token_count += produced;
  // Rounded up: a call that took any time counts, so the rate stays finite.
  token_time_us_ += std::chrono::ceil<std::chrono::microseconds>(call_time).count();
}

void PerformanceStatistics::end_generation(int64_t total_ms) {
  MutexLock lock(mu_);
  stats_.total_generation_time_ms = total_ms;
  // The count includes tokens written through update, such as a prompt step's token. For example,
  // 4 tokens over 2000 us of steps gives 2000 tokens/s.
  stats_.tokens_per_second = tokens_per_second_us(stats_.output_token_count, token_time_us_);
}

}  // namespace vlt::zeu::llm
