/*
 * Tests the registry, the banner and the runner. A recording application appends each lifecycle
 * call to a caller-owned vector, and the runner tests compare that vector with the order they
 * expect. Registry tests use a fixture that empties the map before and after each test. Factories
 * are null wherever run is never called.
 */
#include "app/zeu_utility.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vlt::zeu::common::app1::BaseZeuApp;
using vlt::zeu::common::args::Args;

// Records the runner's calls in order.
class RecordingApp : public BaseZeuApp {
 public:
  // The vector pointer is borrowed, so it must outlive the application, which the runner keeps
  // after run returns.
  RecordingApp(std::shared_ptr<Args> args, int argc, char** argv, std::vector<std::string>* calls)
      : BaseZeuApp("recording", std::move(args), argc, argv), calls_(calls) {}
  bool setup_app_options() override { return true; }
  bool init() override { return record("init"); }
  bool run() override { return record("run"); }
  bool wait() override { return record("wait"); }
  bool stop() override { return record("stop"); }
  bool exit() override { return record("exit"); }
  std::optional<std::string> get_documentation() override { return std::nullopt; }

 private:
  // Appends the call's name so tests can compare the full sequence of calls.
  bool record(const char* what) {
    calls_->push_back(what);
    return false;  // results are not examined by the runner
  }
  std::vector<std::string>* calls_;
};

// The lambda captures the vector pointer by value, so every application the factory makes records
// into the same vector.
AppFactory recording_factory(std::vector<std::string>* calls) {
  return [calls](std::shared_ptr<Args> args, int argc, char** argv) {
    return std::make_shared<RecordingApp>(std::move(args), argc, argv, calls);
  };
}

// Clearing on both sides keeps entries from one test out of the next.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { clear_applications_for_testing(); }
  void TearDown() override { clear_applications_for_testing(); }
};

TEST_F(Registry, KeySelection) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"proxy", "proxy"},
      {"apps/proxy", "apps/proxy"},
      {"apps/tool/src/main", "tool"},
      {"a/b/c/d", "b"},
      {"/srv/apps/tool/main.cc", "apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case because each case reads back through get_application, which returns only
    // the smallest key.
    clear_applications_for_testing();
    // A null factory is enough here because only the entry's name and description are read.
    register_application(c.name, "description", nullptr);
    const auto app = get_application();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->name(), c.key);
    EXPECT_EQ(app->description(), "description");
  }
}

TEST_F(Registry, SmallestNameWinsAndALaterRegistrationReplaces) {
  EXPECT_EQ(get_application(), nullptr);
  // Checks that "alpha" sorts before "proxy", so it takes first place, and that registering
  // "alpha" again replaces its description without adding a second entry.
  register_application("proxy", "veltro inference proxy", nullptr);
  const auto proxy = get_application();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->name(), "proxy");

  register_application("alpha", "first", nullptr);
  EXPECT_EQ(get_application()->name(), "alpha");

  register_application("alpha", "second", nullptr);
  EXPECT_EQ(get_application()->description(), "second");
}

TEST(Banner, LinesAndArguments) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string head = "Veltro Inc. Tessarin version 0.5.6\n\nRun directory: " + cwd + "\n";
  // With no arguments the argument line is empty, so the banner ends with two newlines after the
  // run directory.
  EXPECT_EQ(make_banner(0, nullptr), head + "\n");  // the last line is empty
  std::string a = "prog", b = "-c", c = "/x/proxy_config.yaml";
  char* argv[] = {a.data(), b.data(), c.data()};
  // Each argument is followed by one space, including the last, before the final newline.
  EXPECT_EQ(make_banner(3, argv), head + "prog -c /x/proxy_config.yaml \n");
}

TEST(Runner, DrivesTheApplicationThroughItsLife) {
  std::vector<std::string> calls;
  ZeuUtility runner("recording", "", recording_factory(&calls));
  std::string a = "prog";
  char* argv[] = {a.data()};
  runner.run(1, argv);
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "run", "wait", "exit"}));
  // The runner keeps the application after run returns, so a later stop still reaches it and is
  // recorded last.
  ASSERT_TRUE(runner.application());
  runner.stop();
  EXPECT_EQ(calls.back(), "stop");
}

TEST(Runner, StopBeforeRunReachesTheApplicationOnceItExists) {
  std::vector<std::string> calls;
  ZeuUtility runner("recording", "", recording_factory(&calls));
  // Only the flag is set here, since no application exists yet.
  runner.stop();  // nothing to stop yet
  EXPECT_TRUE(calls.empty());
  runner.run(0, nullptr);
  // The kept stop is delivered first, before init, once run has created the application.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "init", "run", "wait", "exit"}));
}

TEST(Runner, EmptyFactoryThrows) {
  ZeuUtility runner("none", "", nullptr);
  EXPECT_THROW(runner.run(0, nullptr), std::bad_function_call);
}

TEST(Runner, FactoryWithoutApplicationThrows) {
  // Returns an empty pointer, which run rejects with std::runtime_error after printing the banner.
  ZeuUtility runner("none", "", [](std::shared_ptr<Args>, int, char**) {
    return std::shared_ptr<BaseZeuApp>();
  });
  EXPECT_THROW(runner.run(0, nullptr), std::runtime_error);
}

}  // namespace
