// The example programs against the in-process service on simulated chips: each runs as a child
// process, succeeds, and prints what the chip computes for its inputs (the vision example's
// output digests, the chat example's reply).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf_mgmnt/conf_test_util.h"
#include "platform/oxa2sim/fw/llm.h"
#include "platform/oxa2sim/fw/vision.h"
#include "proxy/model/oxa2_model_parser.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"

// The process environment, passed unchanged to each spawned program.
extern char** environ;

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::oxa2sim;
using conf_mgmnt::testing::TempDir;

// Model files come from the simulator's data directory and are shared by both tests.
const fs::path kModels = fs::path(fakes::sim_data_dir()) / "models";

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ProgramRun {
  int status = -1;  // the exit status; -1 when the program did not exit by itself
  std::string out;  // standard output and error
};

// Runs `argv` in `dir` with its output in a file there; a program still running after a bound
// that a loaded machine cannot miss is killed.
ProgramRun run_program(const std::vector<std::string>& argv_text, const TempDir& dir) {
  // argv needs mutable char pointers, so the strings are copied and their data pointers kept; the
  // copies must outlive posix_spawn.
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const fs::path output = dir.path() / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a program reading input sees end of file; standard error is
  // duplicated from the output file on descriptor 1.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  pid_t pid = 0;
  ProgramRun run;
  // argv.front() is used as the program path as given; posix_spawn does not search PATH.
  const int spawned = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv_text.front() << ": " << std::strerror(spawned);
    return run;
  }
  // waitpid runs on its own thread so the wait can be bounded; death by a signal or a failed
  // waitpid yields -1.
  auto exited = std::async(std::launch::async, [pid] {
    int wstatus = 0;
    return ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  });
  // After SIGKILL the waiting thread sees a non-exit status and returns -1, so get() below no
  // longer blocks.
  if (exited.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << argv_text.front() << " did not end within 120 s";
  }
  run.status = exited.get();
  // Read only after the child has ended, so the file holds all its output.
  std::ifstream in(output);
  run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// The pattern model of the chip's fixtures and what the chip computes for it.
struct VisionFixture {
  sim::VisionModel computed;
  uint64_t input_size = 0;
};

// Parses the model and reads the vision descriptor from the binary at index 3; on failure the test
// fails and a fixture with input_size 0 is returned.
VisionFixture vision_fixture(const fs::path& path) {
  VisionFixture f;
  const auto [model, ok] =
      proxy::model::Oxa2ModelParser().parse(std::make_shared<std::vector<uint8_t>>(file_bytes(path)));
  if (!ok) {
    ADD_FAILURE() << path;
    return f;
  }
  const auto params = (*model->get_model_bins())[3]->get_data();
  const auto computed = sim::parse_vision_descriptor(params->data(), params->size());
  if (!computed) {
    ADD_FAILURE() << path << " has no descriptor";
    return f;
  }
  f.computed = *computed;
  f.input_size = computed->header.in_size;
  return f;
}

// The example's input of inference n, and the FNV-1a digest of the chip's outputs for it.
uint32_t expected_digest(const VisionFixture& f, int n) {
  // Must match the example's input pattern: byte j of inference n is 7j + 13n + 1 modulo 256, so
  // inference 1 starts 14, 21, 28.
  std::vector<uint8_t> input(f.input_size);
  for (uint64_t j = 0; j < input.size(); ++j) {
    input[j] = static_cast<uint8_t>(7 * j + 13 * static_cast<uint64_t>(n) + 1);
  }
  std::vector<uint8_t> outputs;
  // All output buffers are joined in order before one digest is taken.
  for (const auto& out : sim::ref::vision_outputs(f.computed, input)) {
    outputs.insert(outputs.end(), out.begin(), out.end());
  }
  return sim::ref::fnv1a32(outputs);
}

TEST(Examples, VisionExamplePrintsTheChipsOutputDigests) {
  struct Case {
    const char* what;
    int chips;
    bool tcp;
    int count;
    std::vector<const char*> kinds;  // the inferences it runs, in order
  };
  const Case cases[] = {
      {"socket file, two chips", 2, false, 3,
       {"sync", "sync", "sync", "async", "async", "async", "memfd", "handles"}},
      {"TCP, one chip", 1, true, 2, {"sync", "sync", "async", "async"}},
  };
  const fs::path model = kModels / "vision_pattern.blob";
  const VisionFixture fixture = vision_fixture(model);
  // Each matched line yields the inference index, its kind, the digest as eight hex digits and the
  // cycle count.
  const std::regex line(R"(inference (\d+) \((\w+)\): endpoint 0x[0-9a-f]+, output digest )"
                        R"(0x([0-9a-f]{8}), (\d+) cycles)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceStack stack(c.chips);
    TempDir dir;
    const std::string target =
        c.tcp ? "127.0.0.1:" + std::to_string(stack.port()) : stack.socket_path();
    const ProgramRun run =
        run_program({OXA_DEMO_PROGRAM, target, model.string(), std::to_string(c.count)}, dir);
    EXPECT_EQ(run.status, 0) << run.out;
    // A successful zq_model_unload line shows the example released its model before exiting.
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(zq_model_unload +0 ZQ_SUCCESS)")))
        << run.out;

    std::vector<std::string> kinds;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), line);
         it != std::sregex_iterator(); ++it) {
      const int n = std::stoi((*it)[1]);
      SCOPED_TRACE("inference " + std::to_string(n));
      // Indices must run 0, 1, 2 with no gap, since each is compared with the count of lines
      // already seen.
      EXPECT_EQ(n, static_cast<int>(kinds.size()));
      kinds.push_back((*it)[2]);
      EXPECT_EQ(std::stoul((*it)[3], nullptr, 16), expected_digest(fixture, n));
      EXPECT_EQ(std::stoul((*it)[4]), sim::ref::vision_cycles(fixture.computed));
    }
    // Checks order and count together: with count 3 the socket case runs three sync, three async,
    // then one memfd and one handles inference.
    EXPECT_EQ(kinds, std::vector<std::string>(c.kinds.begin(), c.kinds.end())) << run.out;
    // Each simulated chip must report no errors after the run.
    for (int chip = 0; chip < c.chips; ++chip) {
      EXPECT_EQ(stack.chip(chip)->stats().errors(), 0U) << "chip " << chip;
    }
  }
}

TEST(Examples, ChatExampleStreamsTheChipsScriptedReply) {
  const fs::path model = kModels / "llm_v2_chat.bin";
  const std::vector<uint8_t> bytes = file_bytes(model);
  sim::SimLlmDescriptor desc;
  // The descriptor is copied from a fixed offset after checking that the file is long enough to
  // hold it.
  ASSERT_GE(bytes.size(), sim::kSimLlmDescriptorOffset + sizeof(desc));
  std::memcpy(&desc, bytes.data() + sim::kSimLlmDescriptorOffset, sizeof(desc));
  uint32_t vocab = 0;
  uint32_t eos = 0;
  // memcpy reads the 4-byte fields without relying on their alignment in the buffer.
  std::memcpy(&vocab, bytes.data() + sim::llm_record::kVocabSize, 4);
  std::memcpy(&eos, bytes.data() + sim::llm_record::kEosTokenId, 4);
  // The reply follows the chip's chain after the prompt (the example's template: bos, user,
  // the prompt's bytes at 3 + b, end, assistant), each id b + 3 read as byte b, up to eos.
  const std::string prompt = "Hi there";
  std::vector<uint32_t> history = {1, 259};
  for (const unsigned char ch : prompt) {
    // Each prompt byte b becomes id 3 + b, so H (72) becomes 75.
    history.push_back(3U + ch);
  }
  history.insert(history.end(), {261, 260});
  const std::vector<uint32_t> chain =
      sim::ref::greedy_chain(history, desc, sim::ref::id_limit(desc, vocab), history.size(), eos,
                             200);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.back(), eos);
  std::string reply;
  // Every token before eos must lie in 3 to 258, so it maps back to exactly one byte of the reply.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    ASSERT_GE(chain[i], 3U);
    ASSERT_LT(chain[i], 259U);
    reply += static_cast<char>(chain[i] - 3);
  }

  ServiceStack stack(1);
  TempDir dir;
  // The chat example reads this JSON config, which points it at the stack's socket and the model
  // file.
  const nlohmann::json config = {{"interface_type", "SOCKET"},
                                 {"interface_socket_file", stack.socket_path()},
                                 {"model_type", "llm_dyn_q_v2"},
                                 {"model_dvm", model.string()}};
  const fs::path config_path = dir.write("llm_chat.json", config.dump());
  const ProgramRun run = run_program({LLM_CHAT_PROGRAM, config_path.string(), prompt}, dir);
  EXPECT_EQ(run.status, 0) << run.out;
  // The whole reply must appear as one line after the assistant prompt.
  EXPECT_NE(run.out.find("\nassistant> " + reply + "\n"), std::string::npos)
      << "expected: " << reply << "\n" << run.out;
  EXPECT_NE(run.out.find("generation ended: Idle"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Performance Statistics"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("api_unloadmodel: unloaded"), std::string::npos) << run.out;
  const auto counters = stack.chip(0)->stats();
  EXPECT_EQ(counters.errors(), 0U);
  EXPECT_EQ(counters.soft_position, 0U);
  EXPECT_EQ(counters.soft_host_rows, 0U);
}

}  // namespace
}  // namespace vlt::zeu::integration
