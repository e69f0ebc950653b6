/*
 * Brings up and tears down the in-process service for integration tests. The constructor restarts
 * the simulated driver stack, fills the proxy configuration, saves the device manager's version
 * tables, starts the manager and the thermal handler, and then starts the transport service on the
 * socket file and 127.0.0.1. Sessions opened through the fixture are recorded so that the
 * destructor can close them. The destructor then stops the transport, waits for the client
 * clean-up tasks, ends both handlers, restores the saved tables and restarts the driver stack.
 * connect_as connects under another effective uid, and changes only the calling thread.
 */
#include "tests/integration/stack_fixture.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/registry.h"
#include "proxy/device_manager/signal_handler.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu::integration {
namespace {

namespace service_testing = proxy::transporter::testing;

// More clients than any test connects to one stack; their clean-up tasks are looked for by id.
constexpr uint64_t kMaxClientId = 64;

}  // namespace

ServiceStack::ServiceStack(StackOptions options)
    : log_(logger::testing::capture_config(
          options.log_level.value_or(conf_mgmnt::LogLevel::TRACE))) {
  // Driver debug prints are discarded while the stack lives; the destructor sets the sink back to
  // null.
  platform::kmdf::set_debug_print_sink([](std::string_view) {});
  // The JSON file and OXA2SIM_CONFIG are set up before the driver stack restarts below.
  if (options.chip_config) {
    const auto file = dir_ / "chips.json";
    logger::testing::write_text(file, *options.chip_config);
    chip_config_env_.emplace("OXA2SIM_CONFIG", file.string());
  }
  platform::devices::restart_driver_stack(options.chips);

  auto& config = config_.config();
  // These defaults come before `configure`, so a test's callback can override them.
  config.device_manager.dm_firmware_path = fakes::sim_data_dir() + "/fw";
  config.dram.cfg_bin = fakes::sim_data_dir() + "/ddr/ddr_cfg.bin";
  if (options.configure) {
    options.configure(config);
  }
  // The copy handed to init lists only `device_id` when it is given; otherwise the list is empty.
  auto manager_config = config.device_manager;
  manager_config.oxa2_devices.clear();
  if (options.device_id) {
    manager_config.oxa2_devices.push_back({*options.device_id});
  }

  auto manager = proxy::device_manager::get_device_manager();
  // Saved here so that the destructor can put back what the process-wide manager held before this
  // stack.
  saved_supported_ = manager->get_supported_versions();
  saved_current_ = manager->get_current_versions();
  // init records what this service has; nothing of an earlier stack's chips is kept.
  manager->get_current_versions().clear();
  {
    // The capture covers only init, so `init_output_` holds just its printout (e.g. "Found 3 Oxa2
    // PCIe devices").
    fakes::StdoutCapture out;
    manager->init(manager_config);
    init_output_ = out.text();
  }
  // Both handlers are initialised before either one runs.
  auto thermal = proxy::signal_handler::get_signal_handler();
  thermal->init();
  manager->run();
  thermal->run();

  service_ = std::make_unique<service_testing::Service>(
      config.transporter,
      std::vector<std::shared_ptr<conf_mgmnt::proxy::InterfaceConfig>>{
          service_testing::socket_file(socket_path_), service_testing::tcp("127.0.0.1")},
      conf_mgmnt::proxy::ClientManagerType::NORMAL,
      options.privileged_uids.value_or(proxy::transporter::privileged_uids()));
}

ServiceStack::~ServiceStack() {
  // Only lines tagged W, E or C are echoed, and only when the test has already failed.
  if (::testing::Test::HasFailure()) {
    // What went wrong inside the service: its warning and error lines.
    for (const auto& line : logger::testing::split_lines(log_.contents())) {
      if (line.starts_with("[W") || line.starts_with("[E") || line.starts_with("[C")) {
        std::cerr << "service: " << line << "\n";
      }
    }
  }
  // Sessions are closed while the transport still runs, so each close reaches the service.
  for (zq_session* session : sessions_) {
    EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
  }
  service_.reset();
  // Clean-up tasks are looked up by client ids up to kMaxClientId, and the wait is bounded by
  // kTimeout.
  EXPECT_TRUE(release_cleanup_tasks(kMaxClientId, kTimeout)) << "a client clean-up did not end";
  proxy::signal_handler::get_signal_handler()->exit();
  auto manager = proxy::device_manager::get_device_manager();
  manager->exit();
  // The tables are restored after the manager exits.
  manager->get_supported_versions() = saved_supported_;
  manager->get_current_versions() = saved_current_;
  platform::devices::restart_driver_stack();
  platform::kmdf::set_debug_print_sink(nullptr);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

zq_session* ServiceStack::open_session() {
  zq_session* session = nullptr;
  EXPECT_EQ(zq_session_create_via_unix_socket(socket_path_.c_str(), &session), ZQ_SUCCESS);
  // A null session is not recorded, so the destructor never closes null.
  if (session != nullptr) {
    sessions_.push_back(session);
  }
  return session;
}

zq_session* ServiceStack::open_tcp_session() {
  zq_session* session = nullptr;
  EXPECT_EQ(zq_session_create_via_tcp_ipv4_socket("127.0.0.1", port(), &session), ZQ_SUCCESS);
  if (session != nullptr) {
    sessions_.push_back(session);
  }
  return session;
}

void ServiceStack::close_session(zq_session* session) {
  // It is erased first so that the destructor does not close it a second time.
  std::erase(sessions_, session);
  EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
}

std::shared_ptr<platform::oxa2sim::Chip> ServiceStack::chip(int index) const {
  return platform::oxa2sim::Registry::instance().chip(index);
}

proxy::device_manager::DeviceManager& ServiceStack::device_manager() const {
  return *proxy::device_manager::get_device_manager();
}

proxy::transporter::testing::TestSocket connect_as(uid_t uid, const ServiceStack& stack,
                                                   bool tcp) {
  using proxy::transporter::testing::TestSocket;
  const uid_t own = ::geteuid();
  // The raw syscall changes only this thread's effective uid; -1 keeps the real and saved uids. On
  // failure a default TestSocket is returned.
  if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
    return TestSocket();
  }
  // Taking the effective uid also moved the file-system uid, so it is set back to this process's
  // own.
  if (!tcp) {
    (void)::syscall(SYS_setfsuid, own);
  }
  auto socket = tcp ? TestSocket::connect_tcp(stack.port())
                    : TestSocket::connect_unix(stack.socket_path());
  // Restoring can only be skipped by aborting, because the thread would otherwise carry on under
  // `uid`.
  if (::syscall(SYS_setresuid, -1, own, -1) != 0) {
    std::abort();  // this thread would go on as another user
  }
  return socket;
}

}  // namespace vlt::zeu::integration
