// The client library against the service: sessions over a socket file and TCP open with a
// validated client version and close again. The library is the shared liboxaclient.so, as
// applications use it.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "platform/devices/driver_stack.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using testing::eventually;
using testing::Service;

TEST(ServiceSession, ClientLibrarySessionsOpenAndClose) {
  logger::testing::LogFileCapture capture;
  const auto dir = logger::testing::make_temp_dir();
  const std::string path = (dir / "proxy.sock").string();
  // The version tables that validation reads; no chip is needed for them.
  platform::devices::restart_driver_stack(0);
  device_manager::get_device_manager()->init(conf_mgmnt::proxy::DeviceManager{});
  platform::devices::restart_driver_stack();
  {
    Service service({testing::socket_file(path), testing::tcp("127.0.0.1")});
    zq_session* by_file = nullptr;
    ASSERT_EQ(zq_session_create_via_unix_socket(path.c_str(), &by_file), ZQ_SUCCESS);
    zq_session* by_tcp = nullptr;
    ASSERT_EQ(zq_session_create_via_tcp_ipv4_socket("127.0.0.1", service.port(), &by_tcp),
              ZQ_SUCCESS);
    EXPECT_TRUE(eventually([&] { return service.manager().client_count() == 2; }));
    EXPECT_EQ(zq_session_close(by_file), ZQ_SUCCESS);
    EXPECT_EQ(zq_session_close(by_tcp), ZQ_SUCCESS);
    EXPECT_TRUE(eventually([&] { return service.manager().client_count() == 0; }));
  }
  // The clients' clean-up threads are joined before the process ends.
  EXPECT_TRUE(integration::release_cleanup_tasks(8, std::chrono::seconds(20)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
