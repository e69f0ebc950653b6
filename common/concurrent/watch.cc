#include "common/concurrent/watch.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdint>

namespace vlt::zeu::concurrent {
namespace {

std::atomic<int64_t> longest_us{kDefaultLongestWatch.count()};

}  // namespace

void set_longest_watch(std::chrono::microseconds longest) {
  longest_us.store(std::max<int64_t>(longest.count(), 0), std::memory_order_relaxed);
  if (longest.count() > 0) {
    // The load file's descriptor, kept from its first reading on, is opened as the process
    // turns watching on rather than at some later watch, under an application that counts its
    // descriptors.
    (void)runnable_threads();
  }
}

std::chrono::microseconds longest_watch() {
  return std::chrono::microseconds(longest_us.load(std::memory_order_relaxed));
}

std::optional<std::chrono::microseconds> parse_longest_watch(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  const char* end = text + std::strlen(text);
  int64_t micros = 0;
  const auto [at, error] = std::from_chars(text, end, micros);
  if (error != std::errc() || at != end || at == text || micros < 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(micros);
}

bool watching_allowed() {
  if (longest_us.load(std::memory_order_relaxed) == 0) {
    return false;  // asked first: a process that does not watch never reads the machine's load
  }
  return detail::thread_watching() ||
         (watching_threads() < kMostWatchers && spare_core());
}

namespace detail {

WatchPlace::WatchPlace() : held_(watching_allowed() && enter_watch(kMostWatchers)) {}

WatchPlace::~WatchPlace() {
  if (held_) {
    leave_watch();
  }
}

std::chrono::steady_clock::time_point WatchPlace::bounded(
    std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  const auto longest = now + longest_watch();
  return until > longest ? longest : until;
}

}  // namespace detail
}  // namespace vlt::zeu::concurrent
