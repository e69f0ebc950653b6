// The watchdog linked into every test binary: a test that hangs past OXA_TEST_WATCHDOG_S ends
// the process failed, within seconds, with a report that names the function its thread waits in;
// what the test printed before is there.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace vlt::zeu::testing {
namespace {

// Where the hanging test waits: its name must appear in the report.
__attribute__((noinline)) void wait_for_ever_in_the_watchdog_test() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
}

// Registered only in the child process the test below starts.
class Hangs : public ::testing::Test {
 public:
  void TestBody() override {
    std::printf("printed before the hang\n");  // not flushed by the test
    wait_for_ever_in_the_watchdog_test();
  }
};
[[maybe_unused]] const bool g_child =
    std::getenv("OXA_WATCHDOG_TEST_CHILD") != nullptr &&
    ::testing::RegisterTest("WatchdogChild", "Hangs", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new Hangs; }) != nullptr;

TEST(Watchdog, ReportsWhereAHangingTestWaitsAndEndsItFailed) {
  const std::string command =
      "OXA_WATCHDOG_TEST_CHILD=1 OXA_TEST_WATCHDOG_S=1 /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=WatchdogChild.Hangs 2>&1";
  const auto start = std::chrono::steady_clock::now();
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char line[1024];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    output += line;
  }
  const int status = ::pclose(child);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_LT(took, 30.0);
  EXPECT_NE(output.find("printed before the hang"), std::string::npos) << output;
  EXPECT_NE(output.find("[ WATCHDOG ] WatchdogChild.Hangs is still running after 1 s"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("wait_for_ever_in_the_watchdog_test"), std::string::npos) << output;
}

}  // namespace
}  // namespace vlt::zeu::testing
