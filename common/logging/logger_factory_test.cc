/*
 * Tests the logger registry reached through LoggerFactory::instance() and get_logger. They check
 * where lines go before and after configure, when the error and warning limits make a line throw,
 * how per-logger levels are picked by spdlog name, how bad configurations are refused, and how
 * file sinks append, rotate and get flushed. Every test works on the one process-wide registry,
 * which the fixture resets on both sides. Captured output is compared line by line after
 * stamped_texts strips each line's stamp. What is left reads "[spdlog name] [thread part][facade
 * name] text", and the thread part is n/a_-1 in these tests.
 */
#include "common/logging/logger_factory.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <spdlog/common.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log_capture.h"

namespace vlt::zeu::logger {
namespace {

namespace fs = std::filesystem;
using conf_mgmnt::LoggerConfiguration;
using conf_mgmnt::LogLevel;
using conf_mgmnt::SinkType;
using testing::LogFileCapture;
using testing::read_text;
using testing::write_text;

// Splits captured output into lines and strips each line's leading stamp, so the rest can be
// compared exactly. A line without a stamp fails the test, printing the line, but is still kept
// with whatever strip_stamp left in rest.
std::vector<std::string> stamped_texts(const std::string& raw) {
  std::vector<std::string> out;
  for (const std::string& line : testing::split_lines(raw)) {
    std::string rest;
    EXPECT_TRUE(testing::strip_stamp(line, rest)) << line;
    out.push_back(rest);
  }
  return out;
}

// Every test starts from and leaves the registry as constructed (unconfigured, standard output).
class RegistryTest : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown means no test depends on the registry state another test
  // left behind. Each test also gets a directory of its own for its log files.
  void SetUp() override {
    factory_.reset_for_testing();
    dir_ = testing::make_temp_dir();
  }
  void TearDown() override {
    factory_.reset_for_testing();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // A file sink at TRACE with both limits at -1, so no line throws; each test changes only the
  // fields it checks.
  std::shared_ptr<LoggerConfiguration> file_config(const std::string& file_name) const {
    auto config = std::make_shared<LoggerConfiguration>();
    config->sink_type = SinkType::file;
    config->file_sink_path = (dir_ / file_name).u16string();
    config->default_log_level = LogLevel::TRACE;
    config->max_error_count = -1;
    config->max_warning_count = -1;
    return config;
  }

  // The same singleton that get_logger uses, so configure, flush and reset here act on every
  // facade a test makes.
  LoggerFactory& factory_ = LoggerFactory::instance();
  fs::path dir_;
};

// Facades start at kInfo. Raising a facade to kDebug is not enough on its own, because the line
// must also pass spdlog's level. Here the two-name facade's debug line is written while the
// one-name facade's is dropped, so three calls give two lines.
TEST_F(RegistryTest, BeforeConfigureLinesGoToStandardOutputAndSpdlogDropsOneNameDebug) {
  LoggerPtr one = get_logger("unit");
  LoggerPtr two = get_logger("Device", "Device");
  EXPECT_EQ(one->level(), kInfo);
  EXPECT_EQ(two->level(), kInfo);
  one->set_level(kDebug);
  two->set_level(kDebug);
  ::testing::internal::CaptureStdout();
  one->debug("one-name debug");
  two->debug("two-name debug");
  one->info("one-name info");
  const auto texts = stamped_texts(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "[Device] [n/a_-1][Device] two-name debug");
  // A one-name facade shows an empty spdlog name, hence the leading "[]".
  EXPECT_EQ(texts[1], "[] [n/a_-1][unit] one-name info");
}

// Before configure the error limit is 1, so the first error line is written and then thrown. The
// exception text lacks the stamp and the spdlog name, and the arguments are joined by a space.
// Later errors and warnings are only written, giving three lines.
TEST_F(RegistryTest, FirstErrorLineBeforeConfigureIsWrittenThenThrows) {
  LoggerPtr facade = get_logger("unit");
  ::testing::internal::CaptureStdout();
  try {
    facade->error("decoding failed", 3);
    ADD_FAILURE() << "the first error line must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[n/a_-1][unit] decoding failed 3");
  }
  EXPECT_NO_THROW(facade->error("second"));  // the counter has passed the limit
  EXPECT_NO_THROW(facade->warning("warnings are limited only at 2147483647"));
  const auto texts = stamped_texts(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][unit] decoding failed 3");
}

// configure re-points facades made before it as well as those made after it, and nothing reaches
// standard output any more. flush comes before reading the file, so every line is in it.
TEST_F(RegistryTest, AfterConfigureEveryLoggerWritesToTheConfiguredSinkOnly) {
  LoggerPtr before_one = get_logger("unit");
  LoggerPtr before_two = get_logger("glb", "fs");
  auto config = file_config("log.txt");
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  LoggerPtr after_two = get_logger("Device", "Device_3");
  before_one->debug("a");  // spdlog's loggers are at trace now
  before_two->trace("b");
  after_two->info("c");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  factory_.flush();
  const auto texts = stamped_texts(read_text(dir_ / "log.txt"));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][unit] a");
  EXPECT_EQ(texts[1], "[glb] [n/a_-1][fs] b");
  EXPECT_EQ(texts[2], "[Device] [n/a_-1][Device_3] c");
  EXPECT_TRUE(factory_.configured());
}

// One row of WarningAndErrorLimitsAfterConfigure. The limit goes to max_error_count or
// max_warning_count, and the other one is set to -1.
struct LimitCase {
  const char* label;
  bool errors;  // else warnings
  int32_t limit;
  int lines;
  std::set<int> throwing;  // 1-based line numbers that throw
};

// Only the line whose count reaches the limit throws; later lines pass it. Each case calls
// configure again, and the counts start anew, as the rows show: the limit-1 case's first line
// throws after the limit-3 case counted five errors.
TEST_F(RegistryTest, WarningAndErrorLimitsAfterConfigure) {
  const std::vector<LimitCase> cases = {
      {"error limit 3: only the third throws", true, 3, 5, {3}},
      {"error limit 1: the first throws", true, 1, 3, {1}},
      {"error limit -1: none throws", true, -1, 5, {}},
      {"error limit 0: none throws until the counter wraps", true, 0, 5, {}},
      {"warning limit 2: only the second throws", false, 2, 4, {2}},
      {"warning limit -1: none throws", false, -1, 5, {}},
      {"warning limit 0: none throws", false, 0, 5, {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = file_config("limits.txt");
    config->max_error_count = c.errors ? c.limit : -1;
    config->max_warning_count = c.errors ? -1 : c.limit;
    ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
    LoggerPtr facade = get_logger("unit");
    for (int i = 1; i <= c.lines; ++i) {
      bool threw = false;
      try {
        c.errors ? facade->error("e", i) : facade->warning("w", i);
      } catch (const std::runtime_error& e) {
        threw = true;
        // The thrown text is the facade prefix plus the arguments joined by a space, e.g.
        // "[n/a_-1][unit] e 3".
        EXPECT_EQ(std::string(e.what()),
                  std::string("[n/a_-1][unit] ") + (c.errors ? "e " : "w ") + std::to_string(i));
      }
      EXPECT_EQ(threw, c.throwing.count(i) == 1) << "line " << i;
    }
  }
}

// A warning limit of -1 counts nothing, so the counter can never wrap around to -1.
TEST_F(RegistryTest, UnlimitedWarningsAreNotCounted) {
  auto config = file_config("log.txt");
  ASSERT_EQ(config->max_warning_count, -1);
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(factory_.count_warning());
  }
  // With an unlimited warning limit, a thousand count_warning calls all pass and leave the count
  // at 0.
  EXPECT_EQ(factory_.warning_count(), 0);
}

// set_max_error_count changes the limit but not the count. Two errors are counted under limit 10,
// so the third reaches a new limit of 3 and throws. Under -1 the five further errors are not
// counted, so the count stays 3. critical throws whatever the limit.
TEST_F(RegistryTest, SetMaxErrorCountKeepsTheCounter) {
  auto config = file_config("log.txt");
  config->max_error_count = 10;
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  LoggerPtr facade = get_logger("unit");
  facade->error("1");
  facade->error("2");
  factory_.set_max_error_count(3);
  EXPECT_THROW(facade->error("3"), std::runtime_error);
  factory_.set_max_error_count(-1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NO_THROW(facade->error("unlimited"));
  }
  EXPECT_EQ(factory_.error_count(), 3);
  EXPECT_THROW(facade->critical("critical always throws"), std::runtime_error);
}

// One row of PerLoggerLevelsAreKeyedBySpdlogName: the names passed to get_logger and the level
// expected after configure.
struct LevelCase {
  const char* label;
  const char* spdlog_name;
  const char* name;
  int32_t expected;
};

// logger_levels keys match the spdlog name, never the facade name. Every facade under "Device"
// gets kError whatever its own name. A one-name facade called "Device" has an empty spdlog name,
// so it gets the default kDebug. The same holds for facades made before and after configure.
TEST_F(RegistryTest, PerLoggerLevelsAreKeyedBySpdlogName) {
  const std::vector<LevelCase> cases = {
      {"two-name facade with a configured spdlog name", "Device", "Device", kError},
      {"another facade name under the same spdlog name", "Device", "Device_1", kError},
      {"two-name facade without an entry", "glb", "fs", kDebug},
      {"one-name facade named like a key", "", "Device", kDebug},
  };
  std::vector<LoggerPtr> before;
  for (const LevelCase& c : cases) {
    before.push_back(get_logger(c.spdlog_name, c.name));
  }
  auto config = file_config("log.txt");
  config->default_log_level = LogLevel::DEBUG;
  config->logger_levels["Device"] = LogLevel::ERROR;
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(before[i]->level(), cases[i].expected) << "made before configure";
    EXPECT_EQ(get_logger(cases[i].spdlog_name, cases[i].name)->level(), cases[i].expected)
        << "made after configure";
  }
}

// The "" key applies to one-name facades, whose spdlog name is empty; the two-name facade keeps
// the default kInfo.
TEST_F(RegistryTest, EmptyNameEntryGivesOneNameFacadesTheirLevel) {
  auto config = file_config("log.txt");
  config->default_log_level = LogLevel::INFO;
  config->logger_levels[""] = LogLevel::WARNING;
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  EXPECT_EQ(get_logger("unit")->level(), kWarning);
  EXPECT_EQ(get_logger("glb", "fs")->level(), kInfo);
}

// facade_level maps configuration levels in reverse order, 0 to kError up to 4 to kTrace. Values
// outside 0 to 4, such as 5, -1 or 99, fall back to kInfo.
TEST(FacadeLevel, ConfigurationLevelsRunTheOtherWayRound) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {{0, kError}, {1, kWarning}, {2, kInfo},
                                                          {3, kDebug}, {4, kTrace},   {5, kInfo},
                                                          {-1, kInfo}, {99, kInfo}};
  for (const auto& [config_level, expected] : cases) {
    SCOPED_TRACE(config_level);
    EXPECT_EQ(facade_level(static_cast<LogLevel>(config_level)), expected);
  }
}

// A null configuration pointer is replaced by a default written back through the argument: a
// console sink on standard error, INFO, error limit 1 and unlimited warnings. The debug line is
// dropped at INFO. The first error is written and then thrown, so there are two lines.
TEST_F(RegistryTest, EmptyConfigurationMeansConsoleOnStandardErrorAtInfo) {
  std::shared_ptr<LoggerConfiguration> config;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sink_type, SinkType::console);
  EXPECT_EQ(config->default_log_level, LogLevel::INFO);
  EXPECT_EQ(config->max_error_count, 1);
  EXPECT_EQ(config->max_warning_count, -1);
  LoggerPtr facade = get_logger("glb", "fs");
  facade->debug("dropped by the facade");
  facade->info("on standard error");
  EXPECT_THROW(facade->error("error limit is 1"), std::runtime_error);
  const auto texts = stamped_texts(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "[glb] [n/a_-1][fs] on standard error");
}

// A directory as log file makes configure return ZQ_OPERATION_NOT_SUPPORTED and write a warning
// from GlobalLogger on the old standard output sink. configured() stays false and spdlog levels
// are unchanged, which is why the debug line is still dropped.
TEST_F(RegistryTest, DirectoryAsLogFileIsRefusedWithWarningOnTheOldSink) {
  auto config = file_config("");
  config->file_sink_path = dir_.u16string();
  config->max_error_count = 7;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(factory_.configure(config), ZQ_OPERATION_NOT_SUPPORTED);
  LoggerPtr facade = get_logger("unit");
  facade->set_level(kDebug);
  facade->debug("still dropped by spdlog: nothing was re-pointed");
  facade->info("still on standard output");
  const auto texts = stamped_texts(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][GlobalLogger] \"" + dir_.string() +
                          "\"  is a directory, enter a file name");
  EXPECT_EQ(texts[1], "[] [n/a_-1][unit] still on standard output");
  EXPECT_FALSE(factory_.configured());
  // The limits of the refused configuration are in force.
  for (int i = 1; i < 7; ++i) {
    EXPECT_TRUE(factory_.count_error());
  }
  // The seventh call reaches the limit of 7 taken from the refused configuration, so count_error
  // returns false.
  EXPECT_FALSE(factory_.count_error());
}

// A default LoggerConfiguration keeps an error limit of 1, as the test name says. The "syslog sink
// is not supported" line is therefore the first counted error: it is written to the old sink and
// then thrown out of configure, leaving the registry unconfigured.
TEST_F(RegistryTest, SyslogWithErrorLimitOneThrowsOutOfConfigure) {
  auto config = std::make_shared<LoggerConfiguration>();
  config->sink_type = SinkType::syslog;
  ::testing::internal::CaptureStdout();
  try {
    (void)factory_.configure(config);
    ADD_FAILURE() << "configure must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[n/a_-1][GlobalLogger] syslog sink is not supported");
  }
  const auto texts = stamped_texts(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][GlobalLogger] syslog sink is not supported");
  EXPECT_FALSE(factory_.configured());
}

// With no error limit, the same unsupported-syslog line only gets written. configure succeeds and
// keeps the standard output sink but applies DEBUG, so a one-name debug line now passes spdlog.
TEST_F(RegistryTest, SyslogWithoutErrorLimitKeepsTheOldSinkAndConfigures) {
  auto config = std::make_shared<LoggerConfiguration>();
  config->sink_type = SinkType::syslog;
  config->default_log_level = LogLevel::DEBUG;
  config->max_error_count = -1;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(factory_.configure(config), ZQ_SUCCESS);
  get_logger("unit")->debug("one-name debug now passes spdlog");
  const auto texts = stamped_texts(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][GlobalLogger] syslog sink is not supported");
  EXPECT_EQ(texts[1], "[] [n/a_-1][unit] one-name debug now passes spdlog");
  EXPECT_TRUE(factory_.configured());
}

TEST_F(RegistryTest, FileSinkAppendsToAnExistingFile) {
  write_text(dir_ / "log.txt", "earlier run\r\n");
  auto config = file_config("log.txt");
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  get_logger("unit")->info("new run");
  factory_.flush();
  const std::string text = read_text(dir_ / "log.txt");
  // The earlier contents must still open the file.
  ASSERT_EQ(text.rfind("earlier run\r\n", 0), 0u);
  // 13 is the length of "earlier run\r\n" (11 characters plus CR and LF), so only the lines this
  // run appended remain.
  const auto texts = stamped_texts(text.substr(13));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][unit] new run");
}

// With rotation {400, 3}, a non-empty file is rotated when it is opened: its contents move to
// log.1.txt and log.txt starts empty. Twenty lines pass 400 bytes, so size rotation pushes new
// lines into log.1.txt, log.txt stays within 400 bytes, and no fourth backup appears.
TEST_F(RegistryTest, RotatingFileSinkRotatesAtOpenAndBySize) {
  write_text(dir_ / "log.txt", "earlier run\r\n");
  auto config = file_config("log.txt");
  config->file_rotation = conf_mgmnt::FileRotation{400, 3};
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  factory_.flush();
  EXPECT_EQ(read_text(dir_ / "log.1.txt"), "earlier run\r\n");
  EXPECT_EQ(read_text(dir_ / "log.txt"), "");

  LoggerPtr facade = get_logger("unit");
  for (int i = 0; i < 20; ++i) {
    facade->info("a line long enough to fill four hundred bytes soon", i);
  }
  factory_.flush();
  EXPECT_LE(fs::file_size(dir_ / "log.txt"), 400u);
  EXPECT_NE(read_text(dir_ / "log.1.txt"), "earlier run\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "log.4.txt"));  // three files kept
}

// An empty existing file is not rotated when it is opened, so no log.1.txt is made.
TEST_F(RegistryTest, RotatingFileSinkLeavesAnEmptyFileAlone) {
  write_text(dir_ / "log.txt", "");
  auto config = file_config("log.txt");
  config->file_rotation = conf_mgmnt::FileRotation{1000, 2};
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  EXPECT_FALSE(fs::exists(dir_ / "log.1.txt"));
}

// A refused path throws out of configure after the configuration's limits are already set, as the
// test name says. The limit of 4 is lifted after each case so it does not carry over.
TEST_F(RegistryTest, UnusableLogFilePathThrowsAfterSettingTheLimits) {
  write_text(dir_ / "plain", "x");
  // Two symlinks pointing at each other make querying the status of either fail.
  fs::create_symlink(dir_ / "loop_a", dir_ / "loop_b");
  fs::create_symlink(dir_ / "loop_b", dir_ / "loop_a");
  struct Case {
    const char* label;
    fs::path path;
    bool filesystem_error;
  };
  const std::vector<Case> cases = {
      {"status query fails (symlink loop)", dir_ / "loop_a", true},
      {"file cannot be opened (parent is a file)", dir_ / "plain" / "log.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = file_config("");
    config->file_sink_path = c.path.u16string();
    config->max_error_count = 4;
    if (c.filesystem_error) {
      EXPECT_THROW((void)factory_.configure(config), fs::filesystem_error);
    } else {
      EXPECT_THROW((void)factory_.configure(config), spdlog::spdlog_ex);
    }
    EXPECT_FALSE(factory_.configured());
    factory_.set_max_error_count(-1);
  }
}

// Lines reach the file within the flush period without anyone flushing (the period is one second
// in the service; shortened here).
TEST_F(RegistryTest, PeriodicFlushWritesLinesOut) {
  factory_.set_flush_interval(std::chrono::milliseconds(20));
  auto config = file_config("log.txt");
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  get_logger("unit")->info("flushed by the flush thread");
  // No one calls flush: the loop polls the file every 5 ms, for up to ten seconds, until the flush
  // thread has written the line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_text(dir_ / "log.txt");
    if (!text.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto texts = stamped_texts(text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[] [n/a_-1][unit] flushed by the flush thread");
}

// configure runs while other threads log and make facades (a stop request can arrive during
// start-up). Every line lands exactly once, on the old or the new sink, and every facade ends
// with its configured level.
TEST_F(RegistryTest, ConfigureIsRaceFreeAgainstLoggingThreads) {
  // Each thread makes its facades and then spins until go, so every thread is logging while
  // configure runs. stdout and the file together must hold each of the 4 × 300 = 1200 distinct
  // lines exactly once. The "made" facades, from i = 0, 50, …, 250 (six per thread), must all end
  // at kError, whether made before or after configure.
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  auto config = file_config("log.txt");
  config->default_log_level = LogLevel::INFO;
  config->logger_levels["made"] = LogLevel::ERROR;
  std::atomic<int> started{0};
  std::atomic<bool> go{false};
  std::vector<std::vector<LoggerPtr>> made(kThreads);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LoggerPtr one = get_logger("unit");
      LoggerPtr two = get_logger("Worker", "Worker_" + std::to_string(t));
      ++started;
      while (!go) {
        std::this_thread::yield();
      }
      for (int i = 0; i < kLines; ++i) {
        (i % 2 == 0 ? one : two)->info("thread", t, "line", i);
        if (i % 50 == 0) {
          made[t].push_back(get_logger("made", "made"));
        }
      }
    });
  }
  // Waiting for started makes sure every thread made its first facades before configure begins.
  while (started < kThreads) {
    std::this_thread::yield();
  }
  go = true;
  ASSERT_EQ(factory_.configure(config), ZQ_SUCCESS);
  for (auto& th : threads) {
    th.join();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  factory_.flush();
  std::map<std::string, int> seen;
  for (const std::string& text : stamped_texts(out + read_text(dir_ / "log.txt"))) {
    // The key starts at "thread ", so the differing prefixes of the two facades are left out. A
    // line written to both sinks would then be counted twice.
    const size_t at = text.find("thread ");
    ASSERT_NE(at, std::string::npos) << text;
    ++seen[text.substr(at)];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [text, count] : seen) {
    EXPECT_EQ(count, 1) << text;
  }
  for (const auto& list : made) {
    for (const LoggerPtr& f : list) {
      EXPECT_EQ(f->level(), kError);
    }
  }
}

}  // namespace
}  // namespace vlt::zeu::logger
