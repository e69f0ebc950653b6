#include "client_lib/inference/api_guard.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

enum class Failure { kOutOfMemory, kOther };

// A zq_ function of its own for each `kCaller`, whose body fails as asked: each is a body of a type
// of its own, as each zq_ function's is.
template <std::size_t kCaller>
int failing_call(const char* what, Failure failure) {
  return guarded_call(what, [failure]() -> int {
    if (failure == Failure::kOutOfMemory) {
      throw std::bad_alloc();
    }
    throw std::runtime_error("the body broke");
  });
}

using Caller = int (*)(const char*, Failure);

template <std::size_t... kCallers>
constexpr std::array<Caller, sizeof...(kCallers)> make_callers(std::index_sequence<kCallers...>) {
  return {&failing_call<kCallers>...};
}

// Callers for the runs of the test in one process (--gtest_repeat), two a run: a caller's state
// is the process's, and a run before may have written its lines less than a period ago.
constexpr auto kCallers = make_callers(std::make_index_sequence<32>());

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

// Two functions whose bodies fail in turn, each three times within moments: each function's first
// line is written, whatever the other wrote just before, as the repeated-line rule keeps a state
// for each calling function. One state shared by all of them let the first function's line hold
// back every other function's for a second.
TEST(GuardedCall, EachCallingFunctionHasItsOwnRepeatedLines) {
  const struct {
    const char* what;
    Failure failure;
    int status;
    const char* first;  // the names the two functions give in their lines
    const char* second;
  } cases[] = {
      {"out of memory", Failure::kOutOfMemory, ZQ_HOST_OUT_OF_MEMORY, "first_oom_call",
       "second_oom_call"},
      {"another exception", Failure::kOther, ZQ_INTERNAL_ERROR, "first_broken_call",
       "second_broken_call"},
  };
  static std::size_t runs = 0;  // of this test in this process
  const std::size_t run = runs++;
  if (2 * run + 1 >= kCallers.size()) {
    GTEST_SKIP() << "every caller was used by a run before in this process";
  }
  const Caller first_caller = kCallers[2 * run];
  const Caller second_caller = kCallers[2 * run + 1];
  constexpr int kCalls = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::StderrCapture capture;
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(first_caller(c.first, c.failure), c.status);
      EXPECT_EQ(second_caller(c.second, c.failure), c.status);
    }
    const std::string text = capture.text();
    // At least the first of each; all three only when a second passed between them (a busy
    // machine).
    for (const char* name : {c.first, c.second}) {
      SCOPED_TRACE(name);
      EXPECT_GE(count_of(text, name), 1U) << text;
      EXPECT_LE(count_of(text, name), static_cast<std::size_t>(kCalls)) << text;
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
