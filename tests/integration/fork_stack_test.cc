// A client application that forks, against the whole service: fork_client (an application linked
// with liboxaclient.so alone) opens a session, loads a model and infers, then forks. The child
// must open its own session, load and infer as a fresh process would, whether the parent closed
// its session before the fork or kept it open; the parent's open session must answer the child
// at once with 223 and never block it; the parent must go on undisturbed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/oxa2sim/fw/vision.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

extern char** environ;

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ForkStackTest : public VisionModelTest {
 protected:
  // Runs fork_client with `args` (its output into the test's folder): its exit status, or 1000 +
  // the signal that ended it (the client is killed once ServiceStack::kTimeout and its own child's
  // bound have passed).
  int run_client(const std::vector<std::string>& args, std::string* said) {
    std::vector<std::string> text = {OXA_FORK_CLIENT};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const fs::path out = dir_ / "client.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      *said = "spawn failed";
      return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + ServiceStack::kTimeout +
                          std::chrono::seconds(80);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *said = read_text(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
};

// The child of a process that had a session (closed, or still open) opens one of its own within
// the time a fresh process takes, loads the model and gets the chip's outputs; the parent's open
// session answers it 223 to every call, close included; the parent then infers and closes as
// before. A child used to wait 5 s for a connect that nobody served and answer 223, and a call on
// the parent's session never returned.
TEST_F(ForkStackTest, AForkedChildWorksAsAFreshProcessAndLeavesTheParentsSessionAlone) {
  const SimVisionModel model = write_vision_model(dir_, 0x7500, kPatternKind, {300}, {96, 40}, 0, 5);
  ServiceStack stack(1);
  const auto input = vision_input_bytes(model.input_size, 23);
  write_bytes(dir_ / "input.bin", input);
  std::vector<std::string> outputs;
  const auto expected = platform::oxa2sim::ref::vision_outputs(model.computed, input);
  ASSERT_EQ(expected.size(), 2U);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    outputs.push_back((dir_ / ("output" + std::to_string(k) + ".bin")).string());
    write_bytes(outputs.back(), expected[k]);
  }
  for (const char* scenario : {"closed", "open"}) {
    SCOPED_TRACE(std::string("the parent's session ") + scenario + " at the fork");
    std::vector<std::string> args = {scenario, stack.socket_path(), model.path,
                                     (dir_ / "input.bin").string()};
    args.insert(args.end(), outputs.begin(), outputs.end());
    std::string said;
    EXPECT_EQ(run_client(args, &said), 0) << said;
    EXPECT_NE(said.find("child session: opened"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace vlt::zeu::integration
