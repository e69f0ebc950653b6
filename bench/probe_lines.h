// The probes' output lines: each starts with the seconds since the probe started (child processes
// inherit the start: one time line). Single-threaded writers or whole lines: each line is flushed.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace vlt::zeu::bench {

using ProbeClock = std::chrono::steady_clock;

inline const ProbeClock::time_point kProbeStart = ProbeClock::now();

inline double seconds_since(ProbeClock::time_point from) {
  return std::chrono::duration<double>(ProbeClock::now() - from).count();
}

// A line of output, after the seconds since the probe started.
__attribute__((format(printf, 1, 2))) inline void say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::printf("[%7.2f s] %s\n", seconds_since(kProbeStart), text);
  std::fflush(stdout);
}

}  // namespace vlt::zeu::bench
