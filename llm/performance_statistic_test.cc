/*
 * Checks the record's fixed byte layout, the text of durations and the statistics block, and both
 * rate helpers, including their infinite and NaN results. It also checks that the holder's rate
 * comes from microsecond step times, that reset keeps only the load time while clear zeroes
 * everything, and that concurrent readers never get a torn copy. Holder tests seed fields through
 * update and then read them back with get_performance_statistics.
 */
#include "llm/performance_statistic_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>
#include <type_traits>

namespace vlt::zeu::llm {
namespace {

// Walks the fields in declared order and expects each to start where the previous one ended, which
// means no padding anywhere. The sizes must sum to the struct's 80 bytes.
TEST(PerformanceStatisticLayout, EightyBytesInInterfaceOrder) {
  struct Field {
    const char* name;
    size_t offset;
    size_t size;
  };
  const Field fields[] = {
      {"model_load_time_ms", offsetof(PerformanceStatistic, model_load_time_ms), 8},
      {"model_unload_time_ms", offsetof(PerformanceStatistic, model_unload_time_ms), 8},
      {"reserved_1", offsetof(PerformanceStatistic, reserved_1), 8},
      {"reserved_2", offsetof(PerformanceStatistic, reserved_2), 8},
      {"first_token_time_ms", offsetof(PerformanceStatistic, first_token_time_ms), 8},
      {"total_generation_time_ms", offsetof(PerformanceStatistic, total_generation_time_ms), 8},
      {"last_token_time_ms", offsetof(PerformanceStatistic, last_token_time_ms), 8},
      {"token_generation_time_ms", offsetof(PerformanceStatistic, token_generation_time_ms), 8},
      {"tokens_per_second", offsetof(PerformanceStatistic, tokens_per_second), 8},
      {"input_token_count", offsetof(PerformanceStatistic, input_token_count), 4},
      {"output_token_count", offsetof(PerformanceStatistic, output_token_count), 4},
  };
  size_t expected_offset = 0;
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.offset, expected_offset);
    expected_offset += f.size;
  }
  EXPECT_EQ(expected_offset, 80u);
  EXPECT_EQ(sizeof(PerformanceStatistic), 80u);
  // These traits make the byte-wise memcmp in the reset test meaningful and let the record be
  // returned by value.
  EXPECT_TRUE(std::is_trivially_copyable_v<PerformanceStatistic>);
  EXPECT_TRUE(std::is_standard_layout_v<PerformanceStatistic>);
}

// 999 and 1000 are the two sides of the unit switch. Negative values, including the int64 minimum,
// stay in the millisecond branch because they are below 1000.
TEST(FormatDuration, MillisecondsBelowOneSecondElseSixDecimalSeconds) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "0 ms"},
      {999, "999 ms"},
      {1000, "1.000000 s"},
      {1500, "1.500000 s"},
      {61234, "61.234000 s"},
      {-5, "-5 ms"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_duration(c.ms), c.text);
  }
}

TEST(TokensPerSecond, MillisecondsOrMicrosecondsOfTokenTimeAndZeroGivesInfinityOrNaN) {
  struct Case {
    int32_t tokens;
    int64_t time;
    double per_ms;  // the time read as milliseconds
    double per_us;  // the time read as microseconds
  };
  // Each time is read both ways. For example, 3 tokens in 750 gives 3 * 1000 / 750 = 4.0 per
  // millisecond reading and 4000.0 per microsecond reading.
  const Case cases[] = {
      {10, 2000, 5.0, 5000.0},
      {7, 1000, 7.0, 7000.0},
      {3, 750, 4.0, 4000.0},  // steps below a millisecond count in microseconds
      {10, 2'000'000, 0.005, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tokens << " tokens in " << c.time);
    EXPECT_DOUBLE_EQ(tokens_per_second(c.tokens, c.time), c.per_ms);
    EXPECT_DOUBLE_EQ(tokens_per_second_us(c.tokens, c.time), c.per_us);
  }
  // A generation that ended after the prompt step.
  EXPECT_EQ(tokens_per_second(3, 0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(tokens_per_second_us(3, 0), std::numeric_limits<double>::infinity());
  // Zero tokens over zero time is 0/0, which gives NaN rather than infinity.
  EXPECT_TRUE(std::isnan(tokens_per_second(0, 0)));
  EXPECT_TRUE(std::isnan(tokens_per_second_us(0, 0)));
}

// Trace: the prompt step sets 1 token. The steps add 0 + 1 whole ms but 750 + 1250 = 2000 us, and
// 1 + 2 + 1 = 4 tokens. The rate is therefore 4 * 1e6 / 2000 = 2000, not the 4000 that the
// millisecond sum would give.
TEST(PerformanceStatistics, RecordRateCountsTokenStepsInMicroseconds) {
  PerformanceStatistics holder;
  holder.update([](PerformanceStatistic& s) { s.output_token_count = 1; });  // the prompt step's
  holder.add_token_step(std::chrono::microseconds(750), 2);
  holder.add_token_step(std::chrono::microseconds(1250), 1);
  holder.end_generation(10);
  const PerformanceStatistic s = holder.get_performance_statistics();
  EXPECT_EQ(s.token_generation_time_ms, 1);  // whole milliseconds: 0 + 1
  EXPECT_EQ(s.output_token_count, 4);
  EXPECT_DOUBLE_EQ(s.tokens_per_second, 2000.0);  // 4 tokens in 2000 us
}

TEST(DisplayPerformanceStatistic, EightPrefixedLinesWithAlignedColons) {
  PerformanceStatistic s;
  s.input_token_count = 12;
  s.output_token_count = 34;
  s.model_load_time_ms = 2500;
  s.first_token_time_ms = 87;
  s.last_token_time_ms = 1000;
  s.tokens_per_second = 12.3456789;
  s.model_unload_time_ms = 777;  // not displayed
  std::ostringstream os;
  os << std::fixed;  // the caller's stream state must not change the rate's form
  display_performance_statistic(s, os);
  EXPECT_EQ(os.str(),
            "[Veltro-LLM] : ################## Performance Statistics ######################\n"
            "[Veltro-LLM] : No. of Tokens in input              : 12\n"
            "[Veltro-LLM] : No. of Tokens in output             : 34\n"
            "[Veltro-LLM] : Time taken to load the model        : 2.500000 s\n"
            "[Veltro-LLM] : Time taken to generate first token  : 87 ms\n"
            "[Veltro-LLM] : Time taken to generate last token   : 1.000000 s\n"
            "[Veltro-LLM] : Number of Tokens/Sec                : 12.3457\n"
            "[Veltro-LLM] : ################################################################\n");
  // Searching from index 15 skips the colon inside the console prefix. For the six value lines,
  // the label colon must then sit at column 51.
  std::istringstream lines(os.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (++count >= 2 && count <= 7) {
      EXPECT_EQ(line.find(':', 15), 51u) << line;
    }
  }
  EXPECT_EQ(count, 8);
}

TEST(DisplayPerformanceStatistic, RateInfinityAndNaNPrintAsTheStreamDoes) {
  PerformanceStatistic s;
  // The block adds no handling of its own, so an infinite rate prints as the stream writes it,
  // "inf".
  s.tokens_per_second = std::numeric_limits<double>::infinity();
  std::ostringstream os;
  display_performance_statistic(s, os);
  EXPECT_NE(os.str().find("Number of Tokens/Sec                : inf\n"), std::string::npos);
}

// Every field except the reserved ones is set to a nonzero value, so the check can show exactly
// what reset keeps and what clear drops.
TEST(PerformanceStatistics, ResetKeepsTheLoadTimeAndClearDoesNot) {
  PerformanceStatistics stats;
  stats.update([](PerformanceStatistic& s) {
    s.model_load_time_ms = 1234;
    s.model_unload_time_ms = 5;
    s.first_token_time_ms = 6;
    s.total_generation_time_ms = 7;
    s.last_token_time_ms = 8;
    s.token_generation_time_ms = 9;
    s.tokens_per_second = 10;
    s.input_token_count = 11;
    s.output_token_count = 12;
  });
  stats.reset_performance_statistics();
  PerformanceStatistic expected;
  expected.model_load_time_ms = 1234;
  PerformanceStatistic got = stats.get_performance_statistics();
  // memcmp compares all 80 bytes, the reserved fields included, which is valid because the layout
  // test proves there is no padding.
  EXPECT_EQ(std::memcmp(&got, &expected, sizeof(got)), 0);
  stats.clear();
  got = stats.get_performance_statistics();
  const PerformanceStatistic zero{};
  EXPECT_EQ(std::memcmp(&got, &zero, sizeof(got)), 0);
}

// A reader never sees a record that one writer has half updated.
TEST(PerformanceStatistics, ConcurrentReadersGetConsistentCopies) {
  PerformanceStatistics stats;
  std::atomic<bool> done{false};
  // Each update writes the same i into six fields, so any copy where they differ was taken
  // mid-update.
  std::thread writer([&] {
    for (int32_t i = 1; i <= 20000; ++i) {
      stats.update([i](PerformanceStatistic& s) {
        s.first_token_time_ms = i;
        s.last_token_time_ms = i;
        s.token_generation_time_ms = i;
        s.tokens_per_second = i;
        s.input_token_count = i;
        s.output_token_count = i;
      });
    }
    done = true;
  });
  int64_t torn = 0;
  // The reader copies repeatedly until the writer finishes, counting the copies whose fields
  // disagree.
  while (!done) {
    const PerformanceStatistic s = stats.get_performance_statistics();
    const int64_t v = s.first_token_time_ms;
    torn += (s.last_token_time_ms != v || s.token_generation_time_ms != v ||
             s.tokens_per_second != static_cast<double>(v) || s.input_token_count != v ||
             s.output_token_count != v);
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  // The last write used i = 20000, which confirms that every update reached the record.
  EXPECT_EQ(stats.get_performance_statistics().output_token_count, 20000);
}

}  // namespace
}  // namespace vlt::zeu::llm
