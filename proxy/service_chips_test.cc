// The service program on simulated chips (OXA2SIM_CHIPS, OXA2SIM_CONFIG), run as a child process
// beside the generated chip data: the chips it brings up, what a client's session sees of them,
// the versions its exchange reports, and the stop by SIGTERM while the devices run, after a
// client's loads and inferences, and within seconds whatever the chips do meanwhile.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/logging/log_capture.h"
#include "proxy/proxy_test_util.h"
#include "proxy/service_program_fixture.h"
#include "sysapi/hif.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/sim_vision_model.h"

namespace vlt::zeu::proxy {
namespace {

using testing::free_port;
using testing::listeners;
using testing::make_config;
using testing::occurrences;
using testing::wait_for;
using testing::with_listeners;
using testing::write_file;

class ServiceOnChips : public ServiceProgram {
 protected:
  void TearDown() override {
    for (zq_session* session : sessions_) {
      (void)zq_session_close(session);
    }
    ServiceProgram::TearDown();
  }

  // Starts the service on `chips` simulated chips with the settings `chip_config` (JSON, may be
  // empty), its firmware and DDR data from the build, listening on a socket file in its
  // directory; returns once its client manager runs.
  void start_on_chips(int chips, const std::string& chip_config = "",
                      std::vector<std::string> env = {}) {
    // The configuration names the chip data relative to the run directory, as in the build.
    fs::remove(dir_ / "sim-data");  // left by an earlier start in the same test
    fs::remove(dir_ / "log_info");
    fs::create_directory_symlink(fakes::sim_data_dir(), dir_ / "sim-data");
    fs::create_directory_symlink(fakes::sim_data_dir() + "/log_info", dir_ / "log_info");
    write_file(dir_ / "proxy_config.yaml",
               with_listeners(make_config(kConsoleTrace, "", dir_ / "sim-data" / "fw"),
                              listeners({socket_path()}, {{"127.0.0.1", free_port()}})));
    env.push_back("OXA2SIM_CHIPS=" + std::to_string(chips));
    if (!chip_config.empty()) {
      write_file(dir_ / "chips.json", chip_config);
      env.push_back("OXA2SIM_CONFIG=" + (dir_ / "chips.json").string());
    }
    start({}, env);
    ASSERT_TRUE(wait_for(
        [&] { return err().find("[ConnectedClientManager] run") != std::string::npos; }, 60s))
        << err();
  }

  [[nodiscard]] std::string socket_path() const { return (dir_ / "oxa.sock").string(); }
  [[nodiscard]] std::string control_path() const { return (dir_ / "chips.ctl").string(); }

  // One command to the chips' control socket (OXA2SIM_CONTROL); its answer line.
  [[nodiscard]] std::string control(const std::string& command) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return "no socket";
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = control_path();
    std::copy(path.begin(), path.end(), address.sun_path);
    std::string answer;
    const std::string line = command + "\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') {
        answer += c;
      }
    }
    ::close(fd);
    return answer;
  }

  zq_session* open_session() {
    zq_session* session = nullptr;
    EXPECT_EQ(zq_session_create_via_unix_socket(socket_path().c_str(), &session), ZQ_SUCCESS)
        << err();
    if (session != nullptr) {
      sessions_.push_back(session);
    }
    return session;
  }

  // The sessions end before the service does.
  void close_sessions() {
    for (zq_session* session : sessions_) {
      EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
    }
    sessions_.clear();
  }

  // The mean temperature each listed endpoint reports, in list order.
  static std::vector<float> temperatures(zq_session* session) {
    zq_endpoint_stats* stats = nullptr;
    int count = 0;
    std::vector<float> out;
    EXPECT_EQ(zq_endpoint_get_statistics(session, nullptr, &stats, &count), ZQ_SUCCESS);
    for (int i = 0; i < count; ++i) {
      out.push_back(stats[i].temperature);
    }
    EXPECT_EQ(zq_endpoint_free_statistics(stats, count), ZQ_SUCCESS);
    return out;
  }

  std::vector<zq_session*> sessions_;
};

TEST_F(ServiceOnChips, EveryChipComesUpReportsItsVersionsAndSigtermEndsTheService) {
  start_on_chips(3);
  EXPECT_NE(out().find("Found 3 Oxa2 PCIe devices"), std::string::npos) << out();
  for (const char* id : {"0", "1", "2"}) {
    EXPECT_NE(err().find(std::string("device created device_id  ") + id), std::string::npos) << id;
  }

  zq_session* session = open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < count; ++i) {
    int status = -1;
    EXPECT_EQ(zq_endpoint_check_status(session, &list[i], &status), ZQ_SUCCESS);
    EXPECT_EQ(status, 2) << i;  // working
  }

  // The firmware's version register (0.34.16), its bytes lowest first, and the driver's version.
  zq_version_record* records = nullptr;
  uint8_t records_count = 0;
  ASSERT_EQ(zq_exchange_current_version_details(session, &records, &records_count), ZQ_SUCCESS);
  bool firmware = false;
  bool driver = false;
  for (uint8_t i = 0; i < records_count; ++i) {
    if (records[i].product_id == protocol::product_id("firmware")) {
      firmware = true;
      EXPECT_EQ(std::vector<int>(records[i].version, records[i].version + 4),
                (std::vector<int>{16, 34, 0, 0}));
    }
    driver = driver || records[i].product_id == protocol::product_id("pci_driver");
  }
  EXPECT_TRUE(firmware);
  EXPECT_TRUE(driver);
  EXPECT_EQ(zq_free_version_details(records), ZQ_SUCCESS);
  close_sessions();

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0) << err();
}

TEST_F(ServiceOnChips, AChipWhoseBootDidNotFinishIsPassedOver) {
  // Chip 1's boot firmware never finished; chips 0 and 2 become devices 0 and 1, told apart by
  // their temperatures.
  start_on_chips(3, R"({"chips": [{"temp_c": 30}, {"boot_status": 0}, {"temp_c": 80}]})");
  EXPECT_NE(out().find("Found 3 Oxa2 PCIe devices"), std::string::npos) << out();
  EXPECT_NE(err().find("device created device_id  1"), std::string::npos);
  EXPECT_EQ(err().find("device created device_id  2"), std::string::npos);

  zq_session* session = open_session();
  ASSERT_NE(session, nullptr);
  const auto celsius = temperatures(session);
  ASSERT_EQ(celsius.size(), 2u);
  EXPECT_NEAR(celsius[0], 30, 1.0);
  EXPECT_NEAR(celsius[1], 80, 1.0);
  close_sessions();

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0) << err();
}

// A client loads a model and infers on both chips (reference outputs), then the service is
// stopped while that session is still open with its models loaded: it ends with status 0, and a
// build with AddressSanitizer finds no leak at its exit.
TEST_F(ServiceOnChips, SigtermAfterRealWorkEndsTheServiceCleanly) {
  // The client library logs errors when the service goes from under the session: into a file, as
  // this process's registry would throw at the first error line.
  const logger::testing::LogFileCapture capture;
  const integration::SimVisionModel model =
      integration::write_vision_model(dir_, 0x7100, integration::kEchoKind, {256, 40}, {128, 64});
  // The child checks for leaks whatever the test run's own sanitizer settings say.
  start_on_chips(2, "", {"ASAN_OPTIONS=detect_leaks=1"});

  zq_session* session = open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
  ASSERT_EQ(count, 2);
  // The service's end unloads the models; their records are the test's to free.
  std::vector<zq_model_t*> records;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, &list[i], model.path.c_str(), "m", 0, &loaded),
              ZQ_SUCCESS)
        << err();
    records.push_back(loaded);
    for (uint8_t seed = 0; seed < 3; ++seed) {
      integration::VisionTensors tensors(model, seed);
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_sync(session, &list[i], loaded, tensors.inputs.data(),
                              tensors.output_buffers.data(), 60000, 0, &request),
                ZQ_SUCCESS);
      integration::expect_vision_reference(model, tensors, request);
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
  }

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(60s), 0) << err();
  EXPECT_EQ(err().find("Sanitizer"), std::string::npos) << err();
  // The session lost its connection: closing it answers 0, or 223 once its clean-up has
  // forgotten it already.
  const int closed = zq_session_close(session);
  EXPECT_TRUE(closed == ZQ_SUCCESS || closed == ZQ_SESSION_INVALID_HANDLE) << closed;
  sessions_.clear();
  for (zq_model_t* record : records) {
    EXPECT_EQ(zq_model_free_parameters(record), ZQ_SUCCESS);
  }
}

// The orderly stop ends within seconds whatever the chips do: a request held on a chip, a chip
// that takes no request, a chip gone from the bus, or the clean-up of a client that went just
// before. Every call still waiting ends with an error, and the service exits with 0.
TEST_F(ServiceOnChips, SigtermEndsTheServiceWithinSecondsWhateverTheChipsDo) {
  const logger::testing::LogFileCapture capture;
  // Far below the chip's 250 s bound on an answer, which the stop once sat out; far above what
  // the stop takes on a loaded machine.
  constexpr auto kStopBound = 20s;
  constexpr int kCalls = 12;  // more requests than the chip's request queue holds (8)
  const std::string held = " code=" + std::to_string(sysapi::kHifVisionInfer);
  struct Row {
    const char* what;
    // Control commands before the calls; the calls; a log text that shows the chip is reached.
    std::vector<std::string> commands;
    int calls;
    const char* reached;
    std::size_t times;  // how often `reached` is logged before the stop
    bool close_first;   // the session ends just before the stop, its model still loaded
  };
  const Row rows[] = {
      {"a client holding a model went just before", {}, 0, nullptr, 0, true},
      {"an inference held on the chip", {"chip 0 hif.delay 600000000 count=1" + held}, 1,
       "pushed infer hif", 1, false},
      {"the chip takes no request", {"chip 0 hif.stall code=6"}, kCalls, "pushed infer hif", 1,
       false},
      {"the chip is gone from the bus", {"chip 0 bar.unreachable"}, 1, "push to hif failed", 1,
       false},
  };
  const integration::SimVisionModel model =
      integration::write_vision_model(dir_, 0x7200, integration::kEchoKind, {256}, {128});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start_on_chips(1, "", {"OXA2SIM_CONTROL=" + control_path()});
    zq_session* session = open_session();
    ASSERT_NE(session, nullptr);
    zq_endpoint* list = nullptr;
    int count = 0;
    ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, 1);
    zq_model_t* loaded = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, &list[0], model.path.c_str(), "m", 0, &loaded),
              ZQ_SUCCESS)
        << err();
    for (const std::string& command : row.commands) {
      ASSERT_EQ(control(command), "ok") << command;
    }
    std::atomic<int> ended{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < row.calls; ++i) {
      callers.emplace_back([&, i] {
        integration::VisionTensors tensors(model, static_cast<uint8_t>(i));
        zq_infer_request* request = nullptr;
        const int status = zq_infer_sync(session, &list[0], loaded, tensors.inputs.data(),
                                         tensors.output_buffers.data(), 600000, 0, &request);
        if (status == ZQ_SUCCESS) {
          succeeded.fetch_add(1);
        }
        if (request != nullptr) {
          (void)zq_infer_free(request);
        }
        ended.fetch_add(1);
      });
    }
    if (row.reached != nullptr) {
      EXPECT_TRUE(wait_for([&] { return occurrences(err(), row.reached) >= row.times; }, 60s))
          << row.reached;
    }
    if (row.close_first) {
      close_sessions();
    }
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const std::optional<int> exit = wait_exit(kStopBound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stop);
    EXPECT_EQ(exit, 0) << "stop took " << took.count() << " ms\n" << err();
    std::cout << "[ stop    ] " << row.what << ": " << took.count() << " ms" << std::endl;
    if (!exit) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit();
    }
    EXPECT_TRUE(wait_for([&] { return ended.load() == row.calls; }, kStopBound))
        << "a call still waits after the service ended";
    for (auto& caller : callers) {
      caller.join();
    }
    EXPECT_EQ(succeeded.load(), 0) << "a call held by the chip cannot have succeeded";
    // The session lost its connection: 0, or 223 once its clean-up has forgotten it already.
    for (zq_session* open : sessions_) {
      const int closed = zq_session_close(open);
      EXPECT_TRUE(closed == ZQ_SUCCESS || closed == ZQ_SESSION_INVALID_HANDLE) << closed;
    }
    sessions_.clear();
    EXPECT_EQ(zq_model_free_parameters(loaded), ZQ_SUCCESS);
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy
