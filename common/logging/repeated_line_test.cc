#include "common/logging/repeated_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::logger {
namespace {

using namespace std::chrono_literals;

// Keeps the text and the level of every line.
class RecordingBackend : public ILogBackend {
 public:
  void write_prefix(std::ostream&, int32_t, const LoggerFacade&) const override {}
  bool emit(int32_t level, const LoggerFacade&, const std::string& text) override {
    lines.push_back(text);
    levels.push_back(level);
    return false;
  }
  std::vector<std::string> lines;
  std::vector<int32_t> levels;
};

// An argument that counts how often a line was formatted with it.
struct Formatted {
  int* times;
};
std::ostream& operator<<(std::ostream& os, const Formatted& f) {
  ++*f.times;
  return os << "U";
}

// The first line of a kind is written; those within a period after it only counted; the first
// after the period written again with their count, and the period starts anew from it.
TEST(RepeatedLine, WritesOnceAPeriodAndCountsTheRest) {
  RepeatedLine line(1s);
  const auto t0 = RepeatedLine::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool written;
    uint64_t not_written;  // reported when written
  };
  const Step steps[] = {
      {0ms, true, 0},    {1ms, false, 0},   {500ms, false, 0}, {999ms, false, 0},
      {1000ms, true, 3}, {1500ms, false, 0}, {2100ms, true, 1}, {5000ms, true, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    uint64_t not_written = 99;
    EXPECT_EQ(line.admit(&not_written, t0 + step.at), step.written);
    if (step.written) {
      EXPECT_EQ(not_written, step.not_written);
    }
  }
}

// Through the facade: the first line stands as written, the next admitted one carries the count;
// a line below the facade's level is neither written nor counted.
TEST(RepeatedLine, FacadeWritesTheFirstAsItIsAndLaterOnesWithTheirCount) {
  auto backend = std::make_shared<RecordingBackend>();
  LoggerFacade log(backend, "", "Test");
  log.set_level(kWarning);
  RepeatedLine line(50ms);
  for (int i = 0; i < 1000; ++i) {
    log.log_repeated(line, kWarning, "Lb: returning null. no suitable device for load=", 1.5);
    log.log_repeated(line, kInfo, "below the level");
  }
  ASSERT_EQ(backend->lines.size(), 1u);
  EXPECT_EQ(backend->lines[0], "Lb: returning null. no suitable device for load= 1.5");
  std::this_thread::sleep_for(60ms);  // the period is meant to run out
  log.log_repeated(line, kWarning, "Lb: returning null. no suitable device for load=", 1.5);
  ASSERT_EQ(backend->lines.size(), 2u);
  EXPECT_EQ(backend->lines[1],
            "Lb: returning null. no suitable device for load= 1.5 [999 more like it not written]");
}

// The debug level keeps every line: those a period only counts are written at debug level, as they
// are, when the facade writes debug lines; a line of debug level or below is never counted. A line
// is formatted only when it is written, whatever its level.
TEST(RepeatedLine, FacadeWritesTheCountedLinesAtDebugLevel) {
  struct Case {
    const char* name;
    int32_t facade;
    int32_t line;
    std::vector<int32_t> written;  // the level of each line written, in order
  };
  const Case cases[] = {
      {"warning facade, warning line", kWarning, kWarning, {kWarning}},
      {"info facade, warning line", kInfo, kWarning, {kWarning}},
      {"debug facade, warning line", kDebug, kWarning, {kWarning, kDebug, kDebug, kDebug}},
      {"trace facade, info line", kTrace, kInfo, {kInfo, kDebug, kDebug, kDebug}},
      {"debug facade, debug line", kDebug, kDebug, {kDebug, kDebug, kDebug, kDebug}},
      {"trace facade, trace line", kTrace, kTrace, {kTrace, kTrace, kTrace, kTrace}},
      {"info facade, debug line", kInfo, kDebug, {}},
      {"error facade, warning line", kError, kWarning, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<RecordingBackend>();
    LoggerFacade log(backend, "", "Test");
    log.set_level(c.facade);
    RepeatedLine line(1h);
    int formatted = 0;
    for (int i = 0; i < 4; ++i) {
      log.log_repeated(line, c.line, "user", Formatted{&formatted}, "has", 8, "connections open");
    }
    EXPECT_EQ(backend->levels, c.written);
    EXPECT_EQ(formatted, static_cast<int>(c.written.size()));
    for (const std::string& text : backend->lines) {
      EXPECT_EQ(text, "user U has 8 connections open");
    }
  }
}

// Each use of the macro is a kind of its own, with a state of its own: two kinds repeated within
// one period are each written (a state shared by every line would write only the first).
TEST(RepeatedLine, EachUseOfTheMacroIsAKindOfItsOwn) {
  auto backend = std::make_shared<RecordingBackend>();
  LoggerFacade log(backend, "", "Test");
  for (int i = 0; i < 100; ++i) {
    OXA_LOG_REPEATED(log, kWarning, "block read of", 8, "bytes is above the limit");
    OXA_LOG_REPEATED(log, kWarning, "req_type does not belong to sondar flow");
  }
  ASSERT_GE(backend->lines.size(), 2u);
  EXPECT_EQ(backend->lines[0], "block read of 8 bytes is above the limit");
  EXPECT_EQ(backend->lines[1], "req_type does not belong to sondar flow");
}

// Many threads repeating one kind at once: one line, every other occurrence counted once.
TEST(RepeatedLine, ConcurrentRepeatsAreEachCountedOnce) {
  RepeatedLine line(1h);
  std::atomic<uint64_t> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        uint64_t not_written = 0;
        if (line.admit(&not_written)) {
          written.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(written.load(), 1u);
  uint64_t not_written = 0;
  EXPECT_TRUE(line.admit(&not_written, RepeatedLine::Clock::now() + 2h));
  EXPECT_EQ(not_written, 7999u);
}

}  // namespace
}  // namespace vlt::zeu::logger
