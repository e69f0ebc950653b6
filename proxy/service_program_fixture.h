// The service program as a child process for tests: copied into a temporary directory, started
// there with arguments and environment, waited for, and its standard output and error read back.
// Used from the test thread only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proxy/proxy_test_util.h"

extern char** environ;

namespace vlt::zeu::proxy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kConsoleTrace =
    "logger:\n  sink_type: console\n  default_log_level: TRACE\n";

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("oxa_service_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
    program_ = dir_ / "OxaProxyService";
    fs::copy_file(OXA_SERVICE_PROGRAM, program_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the program in `dir_` with `args` after argv[0] and `env` added to the environment;
  // through `runner_` (a program and its arguments, the service's path following) when set.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv_text = runner_;
    argv_text.push_back(program_.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e != nullptr; ++e) {
      env_text.emplace_back(*e);  // later duplicates lose to the ones given first
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    ASSERT_EQ(posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status, or nothing when the program did not end within the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) {
    int status = 0;
    const bool ended =
        testing::wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) {
      return std::nullopt;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::string out() const { return testing::read_file(dir_ / "stdout.txt"); }
  std::string err() const { return testing::read_file(dir_ / "stderr.txt"); }

  fs::path dir_;
  fs::path program_;
  std::vector<std::string> runner_;
  pid_t pid_ = -1;
};

}  // namespace vlt::zeu::proxy
