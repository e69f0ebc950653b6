// A caller that retries a refused call, against the whole service: refusing_client (linked with
// liboxaclient.so alone) makes one call again and again, each call of the table in a process of
// its own, all at once. Whatever the call and whoever refuses it (the library itself, the service,
// a service at the user's bound of connections or one that refuses this client's version, no
// service at all), the library writes each kind of line at most once a period on the caller's
// standard error, and a few KB a second in all; the line the refusal is known by is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/repeated_line.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"

extern char** environ;

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proxy::transporter::testing::TestSocket;

// How long each caller retries; a creation without a service takes its 5 s once.
constexpr auto kRetrying = 1500ms;
// The user's bound of connections while the table runs: above what the live calls open together.
constexpr uint64_t kUserBound = 96;
// What a caller retrying one call may add to its log a period (each kind's line and its count).
constexpr std::size_t kBytesPerPeriod = 1000;

enum class Service {
  kLive,            // serving
  kAtTheBound,      // the user has as many connections open as it may
  kRefusesVersion,  // this client's version is not among those it supports
  kNone,            // nothing listens on the socket file
};

struct RefusedCall {
  const char* call;  // refusing_client's name
  Service service;
  int status;        // what every call answers
  const char* line;  // a text of one of its lines
};

// Every refusal a caller can get, from the library or from the service.
const RefusedCall kCalls[] = {
    {"infer_unloaded_model", Service::kLive, ZQ_MODEL_INVALID_HANDLE, "invalid model handle"},
    {"infer_with_options_unloaded_model", Service::kLive, ZQ_MODEL_INVALID_HANDLE,
     "zq_infer_sync_with_flags failed, failed to submit infer req"},
    {"infer_small_input", Service::kLive, ZQ_MODEL_INVALID_PARAMS,
     "mismatch in expected value of input size"},
    {"infer_mixed_kinds", Service::kLive, ZQ_OPERATION_NOT_SUPPORTED,
     "different tensor blob types across input/output is not supported"},
    {"infer_passed_handle_tcp", Service::kLive, ZQ_INVALID_OPERATION,
     "sharing fd is not supported for tcp/ip session"},
    {"infer_passed_handle_not_a_number", Service::kLive, ZQ_INVALID_VALUE,
     "tensor handle is not an open descriptor's number"},
    {"load_unparsable_file", Service::kLive, ZQ_MODEL_LOAD_FAILURE, "failed to parse model"},
    {"load_missing_file", Service::kLive, ZQ_MODEL_INVALID_MODEL_FILE,
     "failed to open model file:"},
    {"shm_register_tcp", Service::kLive, ZQ_INVALID_OPERATION,
     "sharing fd is not supported for tcp/ip session"},
    {"shm_register_unsealed", Service::kLive, ZQ_SHMBUF_NOT_PERMITTED,
     "shm register request failed, status="},
    {"llm_cfg_vision_model", Service::kLive, 247, "set llm cfg params failed"},
    {"check_status_unknown_endpoint", Service::kLive, ZQ_ENDPOINT_INVALID_HANDLE,
     "response failed"},
    {"statistics_unknown_endpoint", Service::kLive, ZQ_ENDPOINT_INVALID_PARAMS,
     "mismatch in ep value"},
    {"busyness_of_a_group", Service::kLive, ZQ_ENDPOINT_INVALID_PARAMS,
     "api is designed only for single endpoint"},
    {"default_group_unknown_type", Service::kLive, ZQ_ENDPOINT_GROUP_INVALID,
     "invalid endpoint group type"},
    {"wait_with_nothing_in_flight", Service::kLive, ZQ_INFER_REQUEST_INVALID_HANDLE,
     "No pending infers for the session"},
    {"unload_never_loaded", Service::kLive, ZQ_SESSION_INVALID_HANDLE, "no valid client found"},
    {"bulk_read_of_nothing", Service::kLive, ZQ_INVALID_VALUE, "bulk read of 0 bytes"},
    {"reg_read_unknown_endpoint", Service::kLive, ZQ_INTERNAL_ERROR, "request send failed, error="},
    {"create", Service::kAtTheBound, ZQ_SESSION_INVALID_HANDLE,
     "the connection was closed or reset before the version answer"},
    {"create_tcp", Service::kAtTheBound, ZQ_SESSION_INVALID_HANDLE,
     "the connection was closed or reset before the version answer"},
    {"create", Service::kRefusesVersion, ZQ_SESSION_INVALID_HANDLE,
     "client version is not compatibale with proxy"},
    {"create_no_service", Service::kNone, ZQ_SESSION_INVALID_HANDLE, "connection failed"},
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A line's kind: its text without the stamp, the count of those not written and the numbers.
std::string shape(const std::string& line) {
  static const std::regex kStamp(R"(^[TDIWE]:DODUDU\[[0-9]+\] )");
  static const std::regex kCount(R"( ?\[[0-9]+ more like it not written\])");
  static const std::regex kNumber(R"([0-9a-fA-Fx]*[0-9][0-9a-fA-Fx]*)");
  return std::regex_replace(std::regex_replace(std::regex_replace(line, kStamp, ""), kCount, ""),
                            kNumber, "#");
}

// One caller: refusing_client retrying `call`, its output in `dir`.
class Caller {
 public:
  Caller(const RefusedCall& call, const ServiceStack& stack, const fs::path& dir, int index)
      : call_(call),
        out_(dir / ("caller" + std::to_string(index) + ".out")),
        err_(dir / ("caller" + std::to_string(index) + ".err")) {
    const auto time = call.service == Service::kNone ? 1ms : kRetrying;
    std::vector<std::string> text = {OXA_REFUSING_CLIENT,
                                     call.call,
                                     stack.socket_path(),
                                     std::to_string(stack.port()),
                                     fakes::sim_data_dir() + "/models",
                                     std::to_string(time.count())};
    std::vector<char*> argv;
    for (auto& a : text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    start_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits for the caller's end (killed when it outlasts its bound) and checks what it wrote.
  void finish() {
    SCOPED_TRACE(call_.call);
    ASSERT_GT(pid_, 0) << "spawn failed";
    const auto deadline = start_ + kRetrying + ServiceStack::kTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        FAIL() << "the caller did not end";
      }
      std::this_thread::sleep_for(10ms);
    }
    const std::string said = read_text(out_);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    std::istringstream answers(said);
    int64_t ms = 0;
    std::string unit;
    ASSERT_TRUE(answers >> ms >> unit) << said;
    const auto took = std::chrono::milliseconds(ms);
    int answered = -1;
    int calls = 0;
    ASSERT_TRUE(answers >> answered >> calls) << said;
    EXPECT_EQ(answered, call_.status) << said;
    int other = 0;
    EXPECT_FALSE(answers >> other) << "other statuses: " << said;

    const std::string err = read_text(err_);
    const auto mark = err.find("--- retrying ---\n");
    ASSERT_NE(mark, std::string::npos) << err.substr(0, 2000);
    const std::string lines = err.substr(mark + 17);
    const auto periods = took / logger::RepeatedLine::kPeriod;
    std::map<std::string, std::size_t> counts;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      ++counts[shape(line)];
    }
    for (const auto& [kind, count] : counts) {
      EXPECT_LE(count, static_cast<std::size_t>(2 + periods)) << kind;
    }
    EXPECT_LE(lines.size(), static_cast<std::size_t>(1 + periods) * kBytesPerPeriod)
        << lines.substr(0, 2000);
    EXPECT_NE(lines.find(call_.line), std::string::npos) << lines.substr(0, 2000);
    const double seconds = std::chrono::duration<double>(took).count();
    std::cout << call_.call << ": " << calls << " calls, " << lines.size() << " bytes of lines in "
              << seconds << " s (" << static_cast<uint64_t>(lines.size() / seconds) << " B/s)\n";
  }

 private:
  const RefusedCall& call_;
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// Waits until the service counts `count` connections. A connection counts until the service has
// cleaned it up, a while after its peer went (a caller's process ended): a table row started
// before the rows before it are let go would find their connections still at the user's bound.
// Expected to hold: the bound is one a busy machine cannot miss.
void expect_connections(const ServiceStack& stack, uint64_t count) {
  auto& holdings = stack.service().holdings();
  EXPECT_TRUE(proxy::transporter::testing::eventually(
      [&] { return holdings.total().connections == count; }, ServiceStack::kTimeout))
      << holdings.total().connections << " connections, " << count << " expected";
}

// The callers of one kind of service, all at once, once the callers before them are let go.
void retry_all(const ServiceStack& stack, const fs::path& dir, Service service) {
  std::vector<std::unique_ptr<Caller>> callers;
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    if (kCalls[i].service == service) {
      callers.push_back(std::make_unique<Caller>(kCalls[i], stack, dir, static_cast<int>(i)));
    }
  }
  for (auto& caller : callers) {
    caller->finish();
  }
}

TEST(RefusedCallLinesStackTest, ACallerRetryingAnyRefusedCallWritesEachKindOfLineOnceAPeriod) {
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::INFO;
  options.configure = [](conf_mgmnt::proxy::Proxy& proxy) {
    proxy.transporter.max_connections_per_user = kUserBound;
  };
  ServiceStack stack(options);
  const fs::path dir = logger::testing::make_temp_dir();
  // Waits its 5 s beside the others.
  Caller without_service(kCalls[std::size(kCalls) - 1], stack, dir, 99);
  retry_all(stack, dir, Service::kLive);
  {
    // The user's connections up to its bound: every new one is closed as it comes.
    expect_connections(stack, 0);
    std::vector<TestSocket> held;
    for (uint64_t i = 0; i < kUserBound; ++i) {
      held.push_back(TestSocket::connect_unix(stack.socket_path()));
    }
    // All of them taken, none refused for connections of the rows before.
    expect_connections(stack, kUserBound);
    retry_all(stack, dir, Service::kAtTheBound);
  }
  expect_connections(stack, 0);
  {
    auto manager = proxy::device_manager::get_device_manager();
    const auto supported = manager->get_supported_versions();
    manager->get_supported_versions()["client_lib"] = {{2, 0, 0, 0}};
    retry_all(stack, dir, Service::kRefusesVersion);
    manager->get_supported_versions() = supported;
  }
  without_service.finish();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vlt::zeu::integration
