// The whole service in this test process, for tests that go from the client library to the
// simulated chips: the process-wide device manager brings up N simulated chips through the driver
// host (firmware from the build's sim-data/fw), runs its flow task beside the thermal handler, and
// the client manager, flow factory and transport serve a socket file in a temporary folder and
// 127.0.0.1 on a port of the system's choice. Make and end it on the test thread, one at a time.
//
//   integration::ServiceStack stack(3);               // or ServiceStack(StackOptions{...})
//   zq_session* session = stack.open_session();      // closed when the stack ends
//   stack.chip(1)->faults().arm("hif.drop");          // the simulated chip itself
//   stack.log().contents();                           // the service's log lines
//
// The chip settings come from `chip_config` (the JSON of OXA2SIM_CONFIG) when given, else from the
// environment as usual; `chips` unset takes the count from OXA2SIM_CHIPS. Waits that the service
// itself makes run at the wait scale of the caller's choosing.
#pragma once

#include <oxa/zq_api.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "platform/oxa2sim/chip.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "sysapi/sysapi_io.h"
#include "testing/scoped_env.h"

namespace vlt::zeu::integration {

struct StackOptions {
  // Simulated chips; unset: as many as OXA2SIM_CHIPS says.
  std::optional<int> chips = 1;
  // Per-chip settings, the JSON text an OXA2SIM_CONFIG file holds.
  std::optional<std::string> chip_config;
  // The configured device id (`dm_oxa2_device_id`): only that interface is brought up.
  std::optional<uint64_t> device_id;
  // The service's log level while the stack lives; unset: every line (TRACE).
  std::optional<conf_mgmnt::LogLevel> log_level;
  // Changes to the service's configuration before the devices come up (training, exit on an
  // interface error, ...).
  std::function<void(conf_mgmnt::proxy::Proxy&)> configure;
  // The uids whose peers may use the debug accesses; unset: the service's own (root and this
  // process's user).
  std::optional<std::vector<uint32_t>> privileged_uids;
};

class ServiceStack {
  static StackOptions with_chips(int chips) {
    StackOptions options;
    options.chips = chips;
    return options;
  }

 public:
  // Generous bound for what is expected to happen (a loaded machine must not miss it).
  static constexpr std::chrono::seconds kTimeout{30};

  explicit ServiceStack(StackOptions options);
  explicit ServiceStack(int chips = 1) : ServiceStack(with_chips(chips)) {}
  // Closes the sessions still open, stops the transport, waits for the clients' clean-up, ends
  // the device manager (every device) and the thermal handler, and restarts the driver stack.
  ~ServiceStack();
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  // A session over the socket file (or TCP); a failure fails the test and gives null.
  zq_session* open_session();
  zq_session* open_tcp_session();
  // Closes a session opened here before the stack ends.
  void close_session(zq_session* session);

  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  [[nodiscard]] uint16_t port() const { return service_->port(); }
  // The simulated chip `index` (null when there is none), for fault armings and its blocks.
  [[nodiscard]] std::shared_ptr<platform::oxa2sim::Chip> chip(int index) const;
  [[nodiscard]] proxy::device_manager::DeviceManager& device_manager() const;
  [[nodiscard]] proxy::transporter::testing::Service& service() const { return *service_; }
  [[nodiscard]] const logger::testing::LogFileCapture& log() const { return log_; }
  // What the device manager's init printed ("Found 3 Oxa2 PCIe devices").
  [[nodiscard]] const std::string& init_output() const { return init_output_; }

 private:
  // As the service program, for as long as the stack lives (its service may be ended earlier).
  proxy::transporter::testing::IgnoredPipeSignal pipe_signal_;
  logger::testing::LogFileCapture log_;
  const std::filesystem::path dir_ = logger::testing::make_temp_dir();
  const std::string socket_path_ = (dir_ / "oxa.sock").string();
  std::optional<fakes::ScopedEnv> chip_config_env_;
  proxy::device_manager::testing::ScopedProxyConfig config_;
  sysapi::ScopedSleepOverride sleeps_;
  utils::VersionTable saved_supported_;
  proxy::device_manager::CurrentVersionTable saved_current_;
  std::string init_output_;
  std::unique_ptr<proxy::transporter::testing::Service> service_;
  std::vector<zq_session*> sessions_;
};

// A raw connection to `stack` over TCP or its socket file as user `uid` (root only), as another
// local user's process would make it: the kernel records the connecting thread's effective uid as
// a socket-file peer's, and its file-system uid as a TCP socket's owner; only this thread takes
// them, for the connect only (the raw call changes one thread; the C library's would change every
// one). Over the socket file the file-system uid stays this process's, so that the stack's own
// folder is reached. Not valid when the uid could not be taken.
[[nodiscard]] proxy::transporter::testing::TestSocket connect_as(uid_t uid,
                                                                 const ServiceStack& stack,
                                                                 bool tcp);

}  // namespace vlt::zeu::integration
