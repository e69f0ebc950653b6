/*
 * Tests the control channel at three levels: run_control_command called directly on an in-process
 * chip, ControlServer answering over its Unix socket, and a spawned control_child process that
 * builds its chips, control socket and trace from the environment. In the process test, the chip
 * is driven through the child's standard input and output while faults are armed through the
 * socket, so both paths act on the same chip. TempDir gives each test a private directory for the
 * socket and the trace, and ControlClient sends one line and reads back one answer line.
 */
#include "platform/oxa2sim/control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/test_chip.h"

// Needed to copy this process's environment into the child's.
extern char** environ;

namespace vlt::zeu::platform::oxa2sim {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "oxa2sim-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl in place; on failure path_ stays empty, which
    // ControlChildTest::SetUp checks before using it.
    path_ = mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failure in ec, where it is ignored, instead of throwing
    // from a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A connection to a control socket that sends one line and reads one answer line at a time.
class ControlClient {
 public:
  explicit ControlClient(const fs::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size minus one bytes keeps the final zero of the zero-initialised address,
    // so a path that is too long is cut short but stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The socket result is not checked separately: with fd_ at -1, connect fails and connected()
    // reports false.
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ControlClient() { close(fd_); }
  bool connected() const { return connected_; }

  std::string ask(const std::string& line) {
    const std::string out = line + "\n";
    // MSG_NOSIGNAL makes a closed peer return an error here instead of raising SIGPIPE in the test
    // process; a short send also counts as a failure.
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      return "(send failed)";
    }
    std::string answer;
    char c = 0;
    pollfd p{fd_, POLLIN, 0};
    // Reading one byte at a time consumes nothing past the newline. Reading stops on a 30-second
    // poll timeout, end of stream or error and returns whatever has arrived, so a silent server
    // produces a short answer instead of a hang.
    while (poll(&p, 1, 30000) == 1 && recv(fd_, &c, 1, 0) == 1 && c != '\n') {
      answer.push_back(c);
    }
    return answer;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Each call makes a new chip 0, so no test sees faults armed by another.
std::vector<std::shared_ptr<Chip>> one_chip() { return {std::make_shared<Chip>(0)}; }

TEST(ControlCommandTest, VerbsChangeTheChipAndBadLinesAreRefused) {
  auto chips = one_chip();
  Chip& chip = *chips[0];
  struct Case {
    const char* line;
    const char* answer;  // prefix
  };
  const Case cases[] = {
      {"chip 0 hif.drop count=2 code=0x102", "ok"},
      {"chip 0 hif.status 0xFAB0E0F0 code=0x100", "ok"},
      {"chip 0 mem.corrupt 0x90000000 16 count=1", "ok"},
      {"chip 0 temp_code 663", "ok"},
      {"chip 0 thermal_level 4", "ok"},
      {"chip 0 aer.inject 0x8000 0", "ok"},
      {"chip 0 watch 0x10005114 7 write 0x10005114 0", "ok"},
      {"chip 0 bogus", "err"},
      {"chip 1 stats", "err"},
      {"chip x stats", "err"},
      {"chip 0", "err"},
      {"", "err"},
      {"stats", "err"},
      {"chip 0 hif.drop count=-1", "err"},
      {"chip 0 hif.drop code=0x100000000", "err"},
      {"chip 0 hif.status nine", "err"},
      {"chip 0 mem.corrupt 0x90000000", "err"},
      {"chip 0 mem.corrupt 0x90000000 0x20000000", "err"},
      {"chip 0 temp_code 0x400", "err"},
      {"chip 0 watch 0x10000060 1 power_loss", "err"},  // a block's register
      {"chip 0 watch 0x10005114 1 reboot", "err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // rfind with position 0 looks only at the start, so it returns 0 exactly when the answer
    // begins with the expected prefix. The streamed second call runs only when the check fails, to
    // show the answer.
    EXPECT_EQ(run_control_command(c.line, chips).rfind(c.answer, 0), 0u)
        << run_control_command(c.line, chips);
  }
  // The refused "hif.drop count=-1" and "code=0x100000000" lines come after the first case, so
  // these values show that a refused line leaves the earlier arming as it was.
  const auto drop = chip.faults().arming("hif.drop");
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->count, 2u);
  EXPECT_EQ(drop->code, 0x102u);
  EXPECT_EQ(chip.faults().arming("hif.status")->args, std::vector<uint64_t>{0xFAB0E0F0});
  EXPECT_EQ(chip.faults().arming("mem.corrupt")->args, (std::vector<uint64_t>{0x90000000, 16}));
  // The temperature code appears in bits 25:16 and the thermal level in bits 11:8 of the same
  // register.
  EXPECT_EQ((chip.read32(0x1000608C) >> 16) & 0x3FF, 663u);
  EXPECT_EQ((chip.read32(0x1000608C) >> 8) & 0xF, 4u);
  uint32_t aer = 0;
  ASSERT_EQ(chip.pci().config_read(0x204, &aer, 4), 4u);
  EXPECT_EQ(aer, 0x8000u);
  chip.write32(0x10005114, 7);  // the watch puts it back to 0
  EXPECT_EQ(chip.read32(0x10005114), 0u);

  EXPECT_EQ(run_control_command("chip 0 disarm hif.drop", chips), "ok");
  EXPECT_FALSE(chip.faults().armed("hif.drop"));
  EXPECT_EQ(run_control_command("chip 0 clear", chips), "ok");
  EXPECT_FALSE(chip.faults().armed("hif.status"));
}

TEST(ControlCommandTest, StatsIsOneJsonLineOfEveryCounter) {
  auto chips = one_chip();
  TestChip t(chips[0]);
  t.boot();
  t.push(6, TestChip::request(1, 0x120));
  t.pop(6);
  const std::string line = run_control_command("chip 0 stats", chips);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // With exceptions off, bad JSON yields a discarded value, so the assertion reports the line
  // instead of throwing.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << line;
  for (const char* key : {"bar_reads", "unmapped_chip", "dma_errors", "hif_overflow",
                          "hif_underflow", "tse_bad_shape", "log_messages", "errors"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["hif_requests"], 1);
  // Request codes appear as hexadecimal string keys, so 0x120 is looked up as "0x120".
  EXPECT_EQ(j["requests_by_code"]["0x120"], 1);
  EXPECT_EQ(j["errors"], 0);
}

TEST(ControlServerTest, SocketIsPrivateAndAPathThatIsNotASocketIsRefused) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "keep me";
  std::string error;
  EXPECT_EQ(ControlServer::start(file.string(), one_chip(), &error), nullptr);
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  // The refused start must leave the existing file untouched.
  EXPECT_TRUE(fs::is_regular_file(file));

  const fs::path path = dir.path() / "control";
  auto server = ControlServer::start(path.string(), one_chip(), &error);
  ASSERT_NE(server, nullptr) << error;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ControlClient client(path);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.ask("chip 0 hif.drop"), "ok");
  EXPECT_EQ(client.ask("chip 0 nonsense"), "err unknown verb or bad arguments: nonsense");
  // Stopping the server removes its socket.
  server.reset();
  EXPECT_FALSE(fs::exists(path));
}

// The control channel and the trace of a process that runs simulated chips.
class ControlChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    int to_child[2];
    int from_child[2];
    // The close-on-exec flag keeps every pipe end out of the child except the two that are
    // duplicated onto its standard input and output.
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    std::vector<std::string> env = {"OXA2SIM_CHIPS=1", "OXA2SIM_CONTROL=" + socket_path().string(),
                                    "OXA2SIM_TRACE=" + trace_path().string()};
    for (char** e = environ; *e != nullptr; ++e) {
      // Any OXA2SIM_ variable inherited from this process is left out, so it cannot override the
      // three settings above.
      if (std::string(*e).rfind("OXA2SIM_", 0) != 0) {
        env.emplace_back(*e);
      }
    }
    // envp points into the strings of env, which must stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = OXA2SIM_CONTROL_CHILD;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on descriptors 0 and 1, so only these ends reach the child.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that each side sees end of stream once the other
    // closes its end or exits.
    close(to_child[0]);
    close(from_child[1]);
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
  }
  // Sending "quit" and closing the pipe make the child return 0; waitpid collects it, and any
  // other exit status, such as the child's 2 or 3, fails the test.
  void TearDown() override {
    if (to_ != nullptr) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_ != nullptr) {
      std::fclose(from_);
    }
    if (pid_ > 0) {
      int status = 0;
      ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  fs::path socket_path() const { return dir_.path() / "control"; }
  fs::path trace_path() const { return dir_.path() / "trace.txt"; }

  std::string child(const std::string& command) {
    std::fputs((command + "\n").c_str(), to_);
    // to_ is buffered, so without the flush the child would never see the command and fgets would
    // block.
    std::fflush(to_);
    char line[256] = {};
    // fgets reads up to 255 characters, which is enough for the child's one-line answers.
    if (std::fgets(line, sizeof line, from_) == nullptr) {
      return "(no answer)";
    }
    std::string s(line);
    if (!s.empty() && s.back() == '\n') {
      s.pop_back();
    }
    return s;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

TEST_F(ControlChildTest, DropsArmedThroughTheSocketAndTheTraceOfARegisterRead) {
  ASSERT_EQ(child("boot"), "ready");
  ControlClient control(socket_path());
  ASSERT_TRUE(control.connected());
  EXPECT_EQ(control.ask("chip 0 hif.drop count=2 code=0x120"), "ok");
  EXPECT_EQ(control.ask("chip 0 frobnicate"), "err unknown verb or bad arguments: frobnicate");
  // Five requests of the code and one of another: two of the five are dropped.
  EXPECT_EQ(child("send 120 5"), "4");
  // Nothing pops the answers, so they add up: 4 from before plus 2 of 0x120 and 1 of 0x999 gives
  // 7.
  EXPECT_EQ(child("send 120 2"), "7");  // the count is used up

  const auto stats = nlohmann::json::parse(control.ask("chip 0 stats"), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  // Seven requests of 0x120 were sent (5 + 2), so dropped requests are still counted here.
  EXPECT_EQ(stats["requests_by_code"]["0x120"], 7);
  EXPECT_EQ(stats["errors"], 0);

  // The child reads the offset as hexadecimal, so this reads BAR2 offset 0x5114.
  EXPECT_EQ(child("read 5114"), "0");
  std::ifstream trace(trace_path());
  std::string all((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("chip 0 bar2 read 0x5114 4 0x0\n"), std::string::npos);
  EXPECT_NE(all.find("chip 0 bar2 write 0x60 4 0x120\n"), std::string::npos);
  // The boot command wrote 1 | (19 << 1) = 39 = 0x27 to the BAR0 window register.
  EXPECT_NE(all.find("chip 0 bar0 write 0x640 4 0x27\n"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
