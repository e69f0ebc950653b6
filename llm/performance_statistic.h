// Timings and token counts of the last model load/unload and the last generation: the record
// applications receive by value and its text forms. Plain values and free functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "llm/veltro_llm_export.h"

namespace vlt::zeu::llm {

// Returned to applications by value: field order and widths are part of the library's interface.
// All times are whole milliseconds of the steady clock; the rate is worked out from the token
// steps' times in microseconds.
struct VELTRO_LLM_EXPORT PerformanceStatistic {
  int64_t model_load_time_ms = 0;
  int64_t model_unload_time_ms = 0;
  uint64_t reserved_1 = 0;
  uint64_t reserved_2 = 0;
  int64_t first_token_time_ms = 0;
  int64_t total_generation_time_ms = 0;
  int64_t last_token_time_ms = 0;
  int64_t token_generation_time_ms = 0;  // sum over the token steps of one generation
  double tokens_per_second = 0.0;
  int32_t input_token_count = 0;
  int32_t output_token_count = 0;
};
static_assert(sizeof(PerformanceStatistic) == 80);
static_assert(offsetof(PerformanceStatistic, tokens_per_second) == 64);
static_assert(offsetof(PerformanceStatistic, input_token_count) == 72);
static_assert(offsetof(PerformanceStatistic, output_token_count) == 76);

// "<ms> ms" below one second, otherwise the seconds with six decimals and " s".
VELTRO_LLM_EXPORT std::string format_duration(int64_t ms);

// Output tokens per second of token-step time in whole milliseconds (count * 1000.0 / ms), as
// the record's `token_generation_time_ms` holds it. A zero time gives +inf, or NaN with no output
// tokens, as the division does.
VELTRO_LLM_EXPORT double tokens_per_second(int32_t output_token_count,
                                           int64_t token_generation_time_ms);

// The same rate from the token steps' inference calls timed in microseconds: the record's
// `tokens_per_second` at the end of a generation (whole milliseconds would lose up to one per
// step, and steps under a millisecond would add nothing). Zero gives +inf or NaN as above.
VELTRO_LLM_EXPORT double tokens_per_second_us(int32_t output_token_count,
                                              int64_t token_generation_time_us);

// Writes the eight-line statistics block, each line with the library's console prefix.
VELTRO_LLM_EXPORT void display_performance_statistic(const PerformanceStatistic& stats,
                                                     std::ostream& os);

}  // namespace vlt::zeu::llm
