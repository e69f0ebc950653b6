/*
 * Tests the base application: key-value settings, split, path derivation, wait and stop, one full
 * init with a configuration file, and the paths that end the process. TestApp feeds a vector of
 * strings as argv. The process-wide settings persist across tests, so they are cleared before the
 * tests that read them. Process-ending paths run in death-test children whose standard output goes
 * to a file read back afterwards.
 */
#include "app/base_zeu_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/logging/log_capture.h"
#include "common/logging/logger_factory.h"
#include "conf_mgmnt/config_manager.h"

namespace vlt::zeu::common::app1 {
namespace {

namespace fs = std::filesystem;
using logger::testing::LogFileCapture;
using logger::testing::make_temp_dir;
using logger::testing::read_text;
using logger::testing::write_text;

// An application that keeps the base option set and records nothing of its own.
class TestApp : public BaseZeuApp {
 public:
  // The base first gets argc 0 and no argv. argv_ is then pointed at the strings' buffers, which
  // stay valid as long as storage_ is not changed.
  TestApp(std::vector<std::string> args)
      : BaseZeuApp("test", std::make_shared<args::Args>("ToolArgParser", false), 0, nullptr),
        storage_(std::move(args)) {
    for (auto& arg : storage_) {
      pointers_.push_back(arg.data());
    }
    argc_ = static_cast<int>(pointers_.size());
    argv_ = pointers_.data();
  }
  bool setup_app_options() override { return true; }
  bool run() override { return true; }
  std::optional<std::string> get_documentation() override { return documentation_; }

  // Lets a test hand setup_logging a configuration without running init.
  void set_configuration(std::shared_ptr<conf_mgmnt::ZeuConfiguration> configuration) {
    configuration_ = std::move(configuration);
  }
  std::optional<std::string> documentation_;

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

void clear_settings() {
  // The maps keep entries from earlier tests, and emplace would keep those old values.
  bool_settings().clear();
  string_settings().clear();
  uint32_settings().clear();
}

TEST(KeyValues, StoresTheFirstSettingOfEachKey) {
  clear_settings();
  TestApp app({"prog"});
  // Traced cases: K:BOOL:TRUE matches ignoring case, and Y:bool:yes is false. 0x10 is 16, 010 is
  // octal 8, and "  -1" skips blanks and wraps to 0xFFFFFFFF. S:string:a:b keeps a, and E:string:
  // stores an empty value. The two-part and float items are skipped.
  app.apply_key_values({"A:bool:true", "A:bool:false", "K:BOOL:TRUE", "Y:bool:yes",
                        "X:UINT32:0x10", "O:uint32:010", "D:Uint32:  -1", "S:string:a:b",
                        "short:bool", "T:float:1.5", "E:string:", ":string:empty key"});
  EXPECT_EQ(bool_settings(),
            (std::map<std::string, bool>{{"A", true}, {"K", true}, {"Y", false}}));
  EXPECT_EQ(uint32_settings(),
            (std::map<std::string, uint32_t>{{"X", 16}, {"O", 8}, {"D", 0xFFFFFFFFu}}));
  EXPECT_EQ(string_settings(),
            (std::map<std::string, std::string>{{"S", "a"}, {"E", ""}, {"", "empty key"}}));
}

TEST(KeyValues, NumbersThatDoNotConvertThrowWithTheDocumentedTexts) {
  clear_settings();
  TestApp app({"prog"});
  try {
    // abc has no leading digit, so stoi's invalid_argument is rethrown with the fixed text.
    app.apply_key_values({"X:uint32:abc"});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stoi argument");
  }
  try {
    // 0x1FFFFFFFF exceeds int, so out_of_range is raised before any cast.
    app.apply_key_values({"X:uint32:0x1FFFFFFFF"});
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoi argument out of range");
  }
  // Neither failing item stored anything.
  EXPECT_TRUE(uint32_settings().empty());
}

TEST(Split, Table) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> parts;
  };
  // The empty delimiter returns the text whole; a leading or trailing delimiter yields an empty
  // first or last part.
  const Case cases[] = {
      {"a::b", ":", {"a", "", "b"}},
      {"", ":", {""}},
      {"abc", ":", {"abc"}},
      {":a:", ":", {"", "a", ""}},
      {"k--v--w", "--", {"k", "v", "w"}},
      {"a:b", "", {"a:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + c.delimiter);
    EXPECT_EQ(split(c.text, c.delimiter), c.parts);
  }
}

TEST(AppPaths, OutputDirectoryIsTheProgramDirectoryWithOutputAppended) {
  const fs::path dir = make_temp_dir();
  fs::create_directories(dir / "tools");
  write_text(dir / "tools" / "app", "");
  const AppPaths paths = make_app_paths((dir / "tools" / "app").string());
  // The expected paths use the canonical form of the temporary directory, matching the resolved
  // program path.
  const fs::path real = fs::canonical(dir);
  EXPECT_EQ(paths.exe, (real / "tools" / "app").string());
  EXPECT_EQ(paths.dir, (real / "tools").string());
  EXPECT_EQ(paths.output_dir, (real / "tools").string() + "_output");
  fs::remove_all(dir);
}

TEST(BaseZeuAppLife, WaitTakesAtLeastOneHundredMilliseconds) {
  TestApp app({"prog"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.wait());
  // The deadline is on the steady clock, so elapsed time is measured on the same clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(BaseZeuAppLife, StopWarnsThatItIsNotImplemented) {
  LogFileCapture capture;
  TestApp app({"prog"});
  EXPECT_FALSE(app.stop());
  const std::string contents = capture.contents();
  // The log file must hold a warning entry and a line naming the logger BaseZeuApp and the
  // application test.
  EXPECT_NE(contents.find("[W:"), std::string::npos) << contents;
  EXPECT_NE(contents.find("] [BaseZeuApp] [n/a_-1][test] stop is not implemented\r\n"),
            std::string::npos)
      << contents;
}

// The one configuration load of this test process.
TEST(BaseZeuAppInit, LoadsTheConfigurationAndAppliesKeyValues) {
  clear_settings();
  const fs::path dir = make_temp_dir();
  write_text(dir / "app.yaml", "logger:\n  sink_type: console\n  default_log_level: DEBUG\n");
  // --configdb A is given twice; the first value, true, must win.
  TestApp app({"prog", "--config", (dir / "app.yaml").string(), "--configdb", "A:bool:true",
               "--configdb", "A:bool:false", "--configdb", "N:uint32:7"});
  // init runs the full start-up against the YAML file, whose logger section sets the DEBUG level.
  EXPECT_TRUE(app.init());
  EXPECT_TRUE(app.initialised());
  ASSERT_TRUE(app.configuration());
  ASSERT_TRUE(app.configuration()->logger_configuration);
  EXPECT_EQ(app.configuration()->logger_configuration->default_log_level,
            conf_mgmnt::LogLevel::DEBUG);
  EXPECT_EQ(bool_settings().at("A"), true);
  EXPECT_EQ(uint32_settings().at("N"), 7u);
  fs::remove_all(dir);
}

// The fatal paths end the process from the thread that runs the application, with the texts
// they wrote still intact. Each runs in a child process whose standard output is a file.
class BaseZeuAppExit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child is forked without re-running the test, so it writes where the parent reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    dir_ = make_temp_dir();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `body` on a worker thread of the child with standard output sent to `out`.
  static void on_worker_with_stdout(const fs::path& out, const std::function<void()>& body) {
    // Status 99 marks a redirect that failed, distinct from every status the tested paths use.
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
      std::_Exit(99);
    }
    // The body runs on a worker thread, so the process is ended from a thread other than the main
    // one.
    std::thread worker(body);
    worker.join();
    std::_Exit(98);  // the body was expected to end the process
  }
  fs::path dir_;
};

TEST_F(BaseZeuAppExit, HelpEndsWithStatusZeroAndKeepsTheHelpText) {
  const fs::path out = dir_ / "out.txt";
  // The help text goes to the redirected standard output, so the file holds it after the child
  // ends.
  EXPECT_EXIT(on_worker_with_stdout(out, [] { TestApp({"prog", "-h"}).init(); }),
              ::testing::ExitedWithCode(0), "");
  const std::string text = read_text(out);
  // The base options' names in the help show that setup_options ran before the parse.
  EXPECT_NE(text.find("--random-seed"), std::string::npos) << text;
  EXPECT_NE(text.find("--configdb"), std::string::npos) << text;
}

TEST_F(BaseZeuAppExit, ParseErrorEndsWithStatusOneAndKeepsTheReason) {
  const fs::path out = dir_ / "out.txt";
  // random-seed takes an int, so x makes the parse fail with status 1.
  EXPECT_EXIT(
      on_worker_with_stdout(out, [] { TestApp({"prog", "--random-seed", "x"}).init(); }),
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(read_text(out).find("failed to parse commandline args : "), std::string::npos)
      << read_text(out);
}

// These load the configuration: the child starts afresh so this process's load does not count.
TEST_F(BaseZeuAppExit, VersionWritesFourLinesAndEndsWithStatusZero) {
  // Set after SetUp's fast style, so it applies to this test's child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The version text goes to standard error, which the matcher checks.
  EXPECT_EXIT(on_worker_with_stdout(dir_ / "out.txt",
                                    [] { TestApp({"prog", "--version"}).init(); }),
              ::testing::ExitedWithCode(0), "commit=.*\nbranch=.*\nspdlog=.*\ncli11=");
}

TEST_F(BaseZeuAppExit, ManWithDocumentationWritesItAndEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(on_worker_with_stdout(dir_ / "out.txt",
                                    [] {
                                      TestApp app({"prog", "--man"});
                                      // With documentation set, --man writes it to standard error
                                      // and ends with 0.
                                      app.documentation_ = "the manual";
                                      app.init();
                                    }),
              ::testing::ExitedWithCode(0), "the manual");
}

// setup_logging ends with -1, and the parent sees 255 because only the low eight bits of an exit
// status reach it.
TEST_F(BaseZeuAppExit, LoggingSetUpFailureEndsWithStatusMinusOne) {
  const fs::path log_dir = dir_;
  EXPECT_EXIT(on_worker_with_stdout(dir_ / "out.txt",
                                    [&] {
                                      logger::LoggerFactory::instance().set_max_error_count(-1);
                                      auto configuration =
                                          std::make_shared<conf_mgmnt::ZeuConfiguration>();
                                      configuration->logger_configuration =
                                          std::make_shared<conf_mgmnt::LoggerConfiguration>();
                                      configuration->logger_configuration->sink_type =
                                          conf_mgmnt::SinkType::file;
                                      // A directory is no log file: the registry refuses it.
                                      configuration->logger_configuration->file_sink_path =
                                          log_dir.u16string();
                                      TestApp app({"prog"});
                                      app.set_configuration(configuration);
                                      // Called without init, so the configuration set above is the
                                      // one handed to the registry.
                                      app.setup_logging();
                                    }),
              ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace vlt::zeu::common::app1
