/*
 * Tests the facade through the process's real registry. Each test opens a LogFileCapture, asks
 * get_logger for a facade, writes lines and compares what reached the sink after the time stamp,
 * byte for byte. The tests cover how each argument kind is formatted, the critical line that is
 * written and then thrown, the stamp's clock, the thread prefix, and level filtering, including
 * set_level racing with writers. A backend of its own shows what ILogBackend decides. The test
 * thread is never named, so its lines show the prefix "[n/a_-1]".
 */
#include "common/logging/logger_facade.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"
#include "common/logging/logger_factory.h"
#include "common/logging/thread_name.h"

namespace vlt::zeu::logger {
namespace {

using testing::LogFileCapture;

// A type with an inserter of its own, as the flow state has.
enum class Phase { kIdle = 0, kBusy = 1 };
// write_arg has no branch for Phase, so it reaches this through the generic `os << v` case.
std::ostream& operator<<(std::ostream& os, Phase p) {
  return os << (p == Phase::kIdle ? "PHASE_IDLE" : "PHASE_BUSY");
}

// One row of the table below: `label` names the row in failure output, `write` makes the call, and
// `expected` is the text that must follow the stamp.
struct LineCase {
  const char* label;
  char letter;              // spdlog's level letter in the stamp
  const char* spdlog_name;  // "" for one-name facades
  const char* facade_name;
  std::function<void(LoggerFacade&)> write;
  std::string expected;  // the line after the stamp, without "\r\n"
};

// Every argument kind of the log line, checked byte for byte through the real registry and a
// file sink.
TEST(LogLine, EveryArgumentKindIsWrittenByteForByte) {
  // The object's address changes from run to run, so the expected pointer text is built at run
  // time with the same 16-digit, upper-case, zero-filled form the facade uses.
  const int object = 7;
  const auto* object_ptr = &object;
  const std::string object_hex = [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object_ptr)));
    return std::string(buf);
  }();
  // The facade puts one blank before every argument but the first, and manipulators count as
  // arguments. So `"value", std::hex, 255u` gives "value", a blank, nothing for std::hex, another
  // blank and "ff": two blanks in a row. The leading "[] " is spdlog's %n for the one-name
  // facades' default logger, whose name is empty.
  const std::vector<LineCase> cases = {
      {"texts and ints joined by one blank", 'I', "", "unit",
       [](LoggerFacade& f) { f.info("a", 5, "b", 7); }, "[] [n/a_-1][unit] a 5 b 7"},
      {"two-name facade shows the spdlog name", 'W', "glb", "fs",
       [](LoggerFacade& f) { f.warning("unable to access path : path=", std::string("x")); },
       "[glb] [n/a_-1][fs] unable to access path : path= x"},
      {"hex manipulator keeps its separators", 'D', "", "unit",
       [](LoggerFacade& f) { f.debug("value", std::hex, 255u); }, "[] [n/a_-1][unit] value  ff"},
      {"trailing dec leaves a final blank", 'E', "", "unit",
       [](LoggerFacade& f) { f.error("code", std::hex, 26u, std::dec); },
       "[] [n/a_-1][unit] code  1a "},
      {"hex lasts to the end of the line only", 'I', "", "unit",
       [](LoggerFacade& f) { f.info(std::hex, 255, 16); }, "[] [n/a_-1][unit]  ff 10"},
      {"braces are no format string", 'I', "", "unit",
       [](LoggerFacade& f) { f.info("monitor task ptr: {} name={}", 12, "task_x"); },
       "[] [n/a_-1][unit] monitor task ptr: {} name={} 12 task_x"},
      {"embedded line break and percent stay", 'E', "", "MemoryMappedFile",
       [](LoggerFacade& f) { f.error("CreateFile failed with error %d\n", 13); },
       "[] [n/a_-1][MemoryMappedFile] CreateFile failed with error %d\n 13"},
      {"bool as digit, char as letter", 'I', "", "unit",
       [](LoggerFacade& f) { f.info(true, false, 'A'); }, "[] [n/a_-1][unit] 1 0 A"},
      {"one-byte integers as numbers", 'I', "", "unit",
       [](LoggerFacade& f) {
         // signed char 65 prints as "65", not "A", because one-byte integers take the numeric
         // branch; plain char 'A' in the row above stays a letter.
         f.info(static_cast<uint8_t>(3), static_cast<int8_t>(-3), static_cast<signed char>(65),
                static_cast<uint8_t>(255));
       },
       "[] [n/a_-1][unit] 3 -3 65 255"},
      {"one-byte integer after hex", 'I', "", "unit",
       [](LoggerFacade& f) { f.info(std::hex, static_cast<uint8_t>(0xab)); },
       "[] [n/a_-1][unit]  ab"},
      {"wide integers", 'I', "", "unit",
       [](LoggerFacade& f) {
         // The extreme values show that integers of every width are printed in full: LLONG_MIN is
         // "-9223372036854775808" and UINT64_MAX is "18446744073709551615".
         f.info(-5L, 4294967295u, static_cast<unsigned short>(65535),
                std::numeric_limits<long long>::min(), std::numeric_limits<uint64_t>::max(),
                static_cast<size_t>(42));
       },
       "[] [n/a_-1][unit] -5 4294967295 65535 -9223372036854775808 18446744073709551615 42"},
      {"floating point with six significant digits", 'I', "", "unit",
       [](LoggerFacade& f) { f.info(0.5, 1234.5678, 1e7, 0.25f); },
       "[] [n/a_-1][unit] 0.5 1234.57 1e+07 0.25"},
      {"paths are quoted with escapes", 'W', "", "GlobalLogger",
       [](LoggerFacade& f) {
         // std::quoted doubles each backslash of the path. The second argument starts with a
         // blank, so the separator and that blank make two.
         f.warning(std::filesystem::path("C:\\ProgramData\\x"),
                   " is a directory, enter a file name");
       },
       "[] [n/a_-1][GlobalLogger] \"C:\\\\ProgramData\\\\x\"  is a directory, enter a file name"},
      {"quotes inside a path are escaped", 'I', "", "unit",
       [](LoggerFacade& f) { f.info(std::filesystem::path("/tmp/a\"b")); },
       "[] [n/a_-1][unit] \"/tmp/a\\\"b\""},
      {"shared pointers", 'I', "", "unit",
       [](LoggerFacade& f) {
         // An empty shared_ptr prints "nullptr"; a non-empty one prints '*' followed by its
         // pointee, formatted as that pointee's own type would be.
         f.info(std::shared_ptr<int>(), std::make_shared<int>(5),
                std::make_shared<std::string>("s"));
       },
       "[] [n/a_-1][unit] nullptr *5 *s"},
      {"pointers as 16 upper-case hex digits", 'I', "", "unit",
       [object_ptr](LoggerFacade& f) {
         // 0xabc becomes "0000000000000ABC" and a null data pointer becomes sixteen zeros, not the
         // text "nullptr".
         f.info(reinterpret_cast<const void*>(uintptr_t{0xabc}), object_ptr,
                static_cast<const void*>(nullptr));
       },
       "[] [n/a_-1][unit] 0000000000000ABC " + object_hex + " 0000000000000000"},
      {"a null text does not swallow the line", 'I', "", "unit",
       [](LoggerFacade& f) { f.info(static_cast<const char*>(nullptr), 1); },
       "[] [n/a_-1][unit] nullptr 1"},
      {"a type's own inserter", 'I', "", "unit",
       [](LoggerFacade& f) { f.info("state", Phase::kBusy); },
       "[] [n/a_-1][unit] state PHASE_BUSY"},
      {"trace letter", 'T', "", "unit", [](LoggerFacade& f) { f.trace("t"); },
       "[] [n/a_-1][unit] t"},
      {"a text beginning with a blank shows two blanks", 'I', "", "unit",
       [](LoggerFacade& f) { f.info("x=", 1, " str=", "y"); }, "[] [n/a_-1][unit] x= 1  str= y"},
  };

  // Each case gets a fresh capture, so `contents` holds only that case's line.
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    LogFileCapture capture;
    LoggerPtr facade = get_logger(c.spdlog_name, c.facade_name);
    c.write(*facade);
    const std::string contents = capture.contents();
    // kLineEnd ends every line with "\r\n"; the check needs at least those two bytes before it can
    // cut them off.
    ASSERT_GE(contents.size(), 2u);
    EXPECT_EQ(contents.substr(contents.size() - 2), "\r\n");
    const std::string line = contents.substr(0, contents.size() - 2);
    std::string rest;
    // The stamp begins "[L:", so line[1] is spdlog's level letter.
    ASSERT_TRUE(testing::strip_stamp(line, rest)) << line;
    EXPECT_EQ(line[1], c.letter);
    EXPECT_EQ(rest, c.expected);
  }
}

// The exception carries the text that the facade handed to emit: thread and facade name, but not
// spdlog's "[] " or stamp. The capture shows the line was written before the throw.
TEST(LogLine, CriticalLineIsWrittenThenThrows) {
  LogFileCapture capture;
  LoggerPtr facade = get_logger("unit");
  try {
    facade->critical("name ");
    FAIL() << "critical must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[n/a_-1][unit] name ");
  }
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][unit] name ");
  EXPECT_EQ(capture.contents()[1], 'C');
}

// The stamp is the local time of the line, to the microsecond.
TEST(LogLine, StampIsLocalTimeOfTheLine) {
  // Seconds only, as "YYYYmmddHHMMSS"; strings of fixed-width digits compare in the same order as
  // the times they stand for.
  auto local_now = [] {
    // The same clock as the logger's (std::time reads a coarser clock that can lag behind it).
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::string(buf);
  };
  LogFileCapture capture;
  const std::string before = local_now();
  get_logger("unit")->info("now");
  const std::string after = local_now();
  const std::string line = capture.contents();
  // "[I:yyyymmdd:hh:mm:ss:uuuuuu] "
  ASSERT_GE(line.size(), 29u);
  // "[I:20240102:03:04:05:..." places the date at offsets 3..10, the hours at 12, the minutes at
  // 15 and the seconds at 18. Joined, they give the same 14-digit form as local_now.
  const std::string stamp =
      line.substr(3, 8) + line.substr(12, 2) + line.substr(15, 2) + line.substr(18, 2);
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
}

// The name is longer than the kernel's limit, so the facade must take the name from
// get_thread_name rather than from the OS.
TEST(LogLine, NamedThreadShowsItsFullNameAndKernelId) {
  LogFileCapture capture;
  LoggerPtr facade = get_logger("unit");
  const std::string long_name = "task_model_flow_processing_\xE9";
  int32_t tid = 0;
  std::string os_name;
  std::thread worker([&] {
    set_thread_name(long_name);
    std::string name;
    int32_t id = 0;
    const int32_t returned = get_thread_name(name, id);
    EXPECT_EQ(returned, id);
    EXPECT_EQ(name, long_name);
    tid = id;
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    // The id in the prefix is the kernel's thread id, not the pthread handle.
    EXPECT_EQ(static_cast<pid_t>(id), static_cast<pid_t>(::syscall(SYS_gettid)));
    facade->info("hello");
  });
  worker.join();
  // The full name reaches the prefix, while the OS keeps only its first 15 bytes.
  EXPECT_EQ(os_name, long_name.substr(0, 15));  // the kernel keeps 15 bytes
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[] [" + long_name + "_" + std::to_string(tid) + "][unit] hello");
}

// A thread that never called set_thread_name gets "n/a" and -1, the values that every unnamed test
// thread shows in its prefix.
TEST(LogLine, UnnamedThreadShowsNaAndMinusOne) {
  std::string name;
  int32_t id = 0;
  std::thread([&] { get_thread_name(name, id); }).join();
  EXPECT_EQ(name, "n/a");
  EXPECT_EQ(id, -1);
}

// The critical line is filtered by the same level check and is still written before it throws, so
// the capture holds three lines.
TEST(LoggerFacadeLevel, FacadeAtWarningWritesOnlyWarningErrorCritical) {
  LogFileCapture capture;
  LoggerPtr facade = get_logger("unit");
  facade->set_level(kWarning);
  facade->trace("t");
  facade->debug("d");
  facade->info("i");
  facade->warning("w");
  facade->error("e");
  EXPECT_THROW(facade->critical("c"), std::runtime_error);
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][unit] w");
  EXPECT_EQ(texts[1], "[] [n/a_-1][unit] e");
  EXPECT_EQ(texts[2], "[] [n/a_-1][unit] c");
}

// log returns at the level check before it calls emit, so count_error never runs. Without that
// check, the error limit of 1 set by reset_for_testing would make this line throw.
TEST(LoggerFacadeLevel, FilteredLineIsNeitherCountedNorThrown) {
  auto& factory = LoggerFactory::instance();
  factory.reset_for_testing();
  LoggerPtr facade = get_logger("unit");
  facade->set_level(kCritical);
  EXPECT_NO_THROW(facade->error("filtered"));
  EXPECT_EQ(factory.error_count(), 0);
  // Resetting again leaves the registry as the next test expects it.
  factory.reset_for_testing();
}

// The level is written by one thread while others log (configure and set_level run while tasks
// log): an atomic, so the sanitizer build sees no race.
TEST(LoggerFacadeLevel, LevelChangesWhileOtherThreadsLog) {
  // Each writer stops after 200 lines or when `stop` is set. Every captured line must be a whole
  // "line N" text from this facade.
  LogFileCapture capture;
  LoggerPtr facade = get_logger("unit");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200 && !stop; ++i) {
        facade->debug("line", i);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    facade->set_level(i % 2 == 0 ? kTrace : kInfo);
  }
  stop = true;
  for (auto& w : writers) {
    w.join();
  }
  for (const std::string& t : capture.texts()) {
    EXPECT_EQ(t.rfind("[] [n/a_-1][unit] line ", 0), 0u) << t;
  }
}

// A backend of another kind (the client library's) shows pointers as the stream does.
class PlainBackend final : public ILogBackend {
 public:
  // The prefix is only "name: ", with no thread or stamp, so the expected text can be exact.
  void write_prefix(std::ostream& os, int32_t, const LoggerFacade& f) const override {
    os << f.name() << ": ";
  }
  // Keeps the text for the test to check and never asks for a throw, not even for critical lines.
  bool emit(int32_t, const LoggerFacade&, const std::string& text) override {
    last = text;
    return false;
  }
  // With false, data pointers go to the stream as `const void*`, which gives "0x10" rather than
  // sixteen zero-filled digits.
  [[nodiscard]] bool fixed_width_pointers() const override { return false; }
  std::string last;
};

TEST(LoggerFacadeSeam, BackendDecidesPrefixPointersAndThrowing) {
  auto backend = std::make_shared<PlainBackend>();
  LoggerFacade facade(backend, "", "Session");
  facade.error("p", reinterpret_cast<const void*>(uintptr_t{0x10}), static_cast<uint8_t>(9));
  EXPECT_EQ(backend->last, "Session: p 0x10 9");
  EXPECT_NO_THROW(facade.critical("no throw when the backend says so"));
}

}  // namespace
}  // namespace vlt::zeu::logger
