// The version requests end to end: the service's transport, client objects and version flows on
// a loop thread of their own, reached over a socket file and TCP on 127.0.0.1 by raw frames and
// by client-library sessions.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu {
namespace {

using namespace std::chrono_literals;
using conf_mgmnt::proxy::InterfaceConfig;
using logger::testing::LogFileCapture;
using proxy::transporter::testing::Service;
using proxy::transporter::testing::TestSocket;
using utils::PackedVersion;
namespace service_testing = proxy::transporter::testing;

// Bounds each socket connect, each reply read and the wait for client clean-ups in TearDown.
constexpr auto kTimeout = 20s;
// More clients than any test here connects.
constexpr int kMaxClientId = 32;

// A void helper, so that ASSERT_TRUE may return from it; fails the running test when the clean-ups
// of client ids up to kMaxClientId are not released within kTimeout.
void release_cleanup_tasks() {
  ASSERT_TRUE(integration::release_cleanup_tasks(kMaxClientId, kTimeout))
      << "a client clean-up did not end";
}

// The service side of one test: the version tables set first, then the transport listening on a
// socket file and on 127.0.0.1 with a port of the system's choice, its loop on a thread.
class VersionSessionTest : public ::testing::Test {
 protected:
  void start(std::vector<PackedVersion> client_lib) {
    auto manager = proxy::device_manager::get_device_manager();
    // Saved before the overwrite below, so that TearDown can put the manager's tables back for
    // later tests.
    saved_supported_ = manager->get_supported_versions();
    saved_current_ = manager->get_current_versions();
    // Only the client_lib list varies per test. With {1,0,0,0} supported, the tests below accept
    // any client of major 1 and refuse major 2.
    manager->get_supported_versions() = {{"client_lib", std::move(client_lib)},
                                         {"proxy", {{1, 1, 0, 1}}}};
    manager->get_current_versions() = {
        {"proxy", std::make_shared<PackedVersion>(PackedVersion{1, 1, 0, 1})},
        {"sysapi", std::make_shared<PackedVersion>(PackedVersion{1, 1, 56, 0})}};
    // Set before the Service is built, so TearDown restores the tables even if building the
    // service fails.
    started_ = true;
    service_ = std::make_unique<Service>(std::vector<std::shared_ptr<InterfaceConfig>>{
        service_testing::socket_file(socket_path_), service_testing::tcp("127.0.0.1")});
  }

  void TearDown() override {
    // Destroyed first, so the clean-up wait and the restore of the tables happen with no service
    // object left.
    service_.reset();
    release_cleanup_tasks();
    if (started_) {
      auto manager = proxy::device_manager::get_device_manager();
      manager->get_supported_versions() = saved_supported_;
      manager->get_current_versions() = saved_current_;
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Sends one request frame on `socket` and reads the reply.
  static std::optional<std::pair<protocol::proxy_resp, std::vector<uint8_t>>> ask(
      TestSocket& socket, uint64_t id, uint16_t type, const std::vector<uint8_t>& payload) {
    if (!socket.write_all(service_testing::frame(type, id, payload))) {
      return std::nullopt;
    }
    return socket.read_reply(kTimeout);
  }

  LogFileCapture capture_;
  // Declared before socket_path_ on purpose: members are initialised in declaration order, and the
  // socket path is built from this directory.
  const std::filesystem::path dir_ = logger::testing::make_temp_dir();
  const std::string socket_path_ = (dir_ / "oxa.sock").string();
  std::unique_ptr<Service> service_;

 private:
  bool started_ = false;
  utils::VersionTable saved_supported_;
  proxy::device_manager::CurrentVersionTable saved_current_;
};

TEST_F(VersionSessionTest, ValidationOnTheWireAnswersByMajorVersionOnOneConnection) {
  start({{1, 0, 0, 0}});
  auto socket = TestSocket::connect_unix(socket_path_, kTimeout);
  ASSERT_TRUE(socket.valid());
  struct Case {
    std::vector<uint8_t> payload;
    int32_t status;
  };
  const Case cases[] = {
      {{1, 1, 0, 1}, ZQ_SUCCESS},
      {{2, 0, 0, 0}, ZQ_CLIENT_VERSION_MISMATCH},
      {{1, 1}, ZQ_INVALID_VALUE},  // answered, not left to the client's time-out
      {{1, 9, 9, 9}, ZQ_SUCCESS},
  };
  // Pre-incremented per case, so the ids sent are 101 to 104 and each reply must echo its own.
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto reply = ask(socket, ++id, protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE, c.payload);
    ASSERT_TRUE(reply.has_value());
    const auto& header = reply->first;
    EXPECT_EQ(header.vermagic, protocol::kVerMagic);
    EXPECT_EQ(header.resp_id, id);
    EXPECT_EQ(header.resp_type, protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE);
    EXPECT_EQ(header.status, c.status);
    // A validation answer carries a status only, whatever the outcome.
    EXPECT_EQ(header.payload_size, 0u);
  }
}

TEST_F(VersionSessionTest, VersionListsOnTheWireAreByteExact) {
  start({{1, 0, 0, 0}, {1, 1, 0, 0}});
  auto socket = TestSocket::connect_tcp(service_->port(), kTimeout);
  ASSERT_TRUE(socket.valid());

  auto reply = ask(socket, 1, protocol::PROXY_REQ_VERSION_GET, {});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first.status, ZQ_SUCCESS);
  // A count byte, then eight bytes per entry: a 32-bit product id, low byte first (client_lib 5,
  // proxy 0), and the four version bytes. Count 3 is two client_lib entries plus one proxy entry.
  const std::vector<uint8_t> supported = {
      3,                       //
      5, 0, 0, 0, 1, 0, 0, 0,  // client_lib
      5, 0, 0, 0, 1, 1, 0, 0,  //
      0, 0, 0, 0, 1, 1, 0, 1,  // proxy
  };
  EXPECT_EQ(reply->second, supported);

  reply = ask(socket, 2, protocol::PROXY_REQ_VERSION_EXCHANGE, {1, 1, 0, 1});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first.status, ZQ_SUCCESS);
  const std::vector<uint8_t> current = {
      3,                        //
      5, 0, 0, 0, 1, 1, 0,  1,  // client_lib: the client's own
      0, 0, 0, 0, 1, 1, 0,  1,  // proxy
      6, 0, 0, 0, 1, 1, 56, 0,  // sysapi
  };
  EXPECT_EQ(reply->second, current);
}

TEST_F(VersionSessionTest, ASessionOpensAndReadsTheVersionsWhenItsVersionIsSupported) {
  start({{1, 0, 0, 0}});
  zq_session* session = nullptr;
  ASSERT_EQ(zq_session_create_via_unix_socket(socket_path_.c_str(), &session), ZQ_SUCCESS);
  ASSERT_NE(session, nullptr);

  zq_version_record* records = nullptr;
  uint8_t count = 0;
  ASSERT_EQ(zq_exchange_current_version_details(session, &records, &count), ZQ_SUCCESS);
  // The same three entries as the raw exchange above, decoded into records in the same order.
  ASSERT_EQ(count, 3);
  EXPECT_EQ(records[0].product_id, 5u);
  EXPECT_EQ(records[0].version[0], 1);
  EXPECT_EQ(records[0].version[1], 1);
  EXPECT_EQ(records[0].version[2], 0);
  EXPECT_EQ(records[0].version[3], 1);
  EXPECT_EQ(records[1].product_id, 0u);
  EXPECT_EQ(records[2].product_id, 6u);
  EXPECT_EQ(records[2].version[2], 56);
  // Records returned by the library are released with its own free call before the pointer is
  // reused.
  EXPECT_EQ(zq_free_version_details(records), ZQ_SUCCESS);

  ASSERT_EQ(zq_retrieve_version_details(session, &records, &count), ZQ_SUCCESS);
  // Two entries: the one supported client_lib version and the proxy's.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(records[0].product_id, 5u);
  EXPECT_EQ(records[0].version[0], 1);
  EXPECT_EQ(records[1].product_id, 0u);
  EXPECT_EQ(zq_free_version_details(records), ZQ_SUCCESS);

  EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
}

TEST_F(VersionSessionTest, ASessionOverTcpOpensWhenItsVersionIsSupported) {
  start({{1, 0, 0, 0}});
  zq_session* session = nullptr;
  ASSERT_EQ(zq_session_create_via_tcp_ipv4_socket("127.0.0.1", service_->port(), &session),
            ZQ_SUCCESS);
  EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
}

TEST_F(VersionSessionTest, ASessionIsRefusedWhenTheServiceSupportsAnotherMajor) {
  start({{2, 0, 0, 0}});
  zq_session* session = nullptr;
  // Both transports are refused at creation, because the client's major is not the supported 2.
  EXPECT_EQ(zq_session_create_via_unix_socket(socket_path_.c_str(), &session),
            ZQ_SESSION_INVALID_HANDLE);
  EXPECT_EQ(zq_session_create_via_tcp_ipv4_socket("127.0.0.1", service_->port(), &session),
            ZQ_SESSION_INVALID_HANDLE);
  // The refusal's reason is visible only in the service's log, captured by capture_.
  EXPECT_NE(capture_.contents().find(": client version is not supported"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu
