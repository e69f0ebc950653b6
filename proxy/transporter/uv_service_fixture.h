// A server transport on a loop of its own, run on a thread, with a client manager of its own,
// for tests that talk to it over real sockets. Made and ended on the test thread.
#pragma once

#include <uv.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conf_mgmnt/proxy_config.h"
#include "conf_mgmnt/wide_text.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/transporter/uv_server_transporter.h"
#include "tests/integration/cleanup_wait.h"

namespace vlt::zeu::proxy::transporter::testing {

using conf_mgmnt::proxy::ClientManagerType;
using conf_mgmnt::proxy::InterfaceConfig;
using conf_mgmnt::proxy::Transporter;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passes.
template <typename Fn>
inline bool eventually(Fn condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

inline std::shared_ptr<InterfaceConfig> socket_file(const std::string& path) {
  auto entry = std::make_shared<conf_mgmnt::proxy::UnixInterface>();
  entry->kind = conf_mgmnt::proxy::kPipeInterface;
  entry->path = conf_mgmnt::to_wide(path);
  return entry;
}

inline std::shared_ptr<InterfaceConfig> tcp(const std::string& address, uint16_t port = 0) {
  auto entry = std::make_shared<conf_mgmnt::proxy::IPV4Interface>();
  entry->kind = conf_mgmnt::proxy::kIpv4Interface;
  entry->ip_address = address;
  entry->port = port;
  return entry;
}

// The service program ignores SIGPIPE: a client may close while its answer is written, and the
// loop's own writes are plain writes. A test process stands in for it while one of these lives
// (made and ended on the test thread; nested ones restore the signal's action with the last).
class IgnoredPipeSignal {
 public:
  IgnoredPipeSignal() {
    if (users_++ == 0) {
      previous_ = std::signal(SIGPIPE, SIG_IGN);
    }
  }
  ~IgnoredPipeSignal() {
    if (--users_ == 0) {
      (void)std::signal(SIGPIPE, previous_);
    }
  }
  IgnoredPipeSignal(const IgnoredPipeSignal&) = delete;
  IgnoredPipeSignal& operator=(const IgnoredPipeSignal&) = delete;

 private:
  static inline int users_ = 0;
  static inline void (*previous_)(int) = SIG_DFL;
};

// The transport on a loop of its own, run on a thread, with a client manager of its own.
class Service {
 public:
  Service(std::vector<std::shared_ptr<InterfaceConfig>> interfaces,
          ClientManagerType type = ClientManagerType::NORMAL,
          uint64_t max_payload_size = conf_mgmnt::proxy::kDefaultMaxPayloadSize)
      : Service(
            [&] {
              Transporter config;
              config.max_payload_size = max_payload_size;
              return config;
            }(),
            std::move(interfaces), type) {}
  // With the rest of the transport's configuration from `config` (its own interfaces ignored),
  // the peers of the `privileged` uids let use the debug accesses, and what the host lets the
  // service start read under `host_root`.
  Service(const Transporter& config, std::vector<std::shared_ptr<InterfaceConfig>> interfaces,
          ClientManagerType type = ClientManagerType::NORMAL,
          std::vector<uint32_t> privileged = privileged_uids(),
          const std::filesystem::path& host_root = "/")
      : config_(config) {
    config_.interfaces = std::move(interfaces);
    auto client_type = std::make_shared<conf_mgmnt::proxy::ClientType>();
    client_type->type = type;
    manager_.init(client_type);
    uv_loop_init(&loop_);
    transporter_ = std::make_shared<UVServerTransporter>("UVServerTransporter", config_, &loop_,
                                                         &manager_, std::move(privileged),
                                                         host_root);
    (void)transporter_->init();  // tests look at each listener themselves
    for (const auto& listener : transporter_->get_listeners()) {
      if (auto ipv4 = std::dynamic_pointer_cast<UVIPV4Interface>(listener)) {
        ports_.push_back(ipv4->bound_port());
      }
    }
    thread_ = std::thread([this] { transporter_->run(); });
  }
  ~Service() {
    transporter_->exit();
    thread_.join();
    // The clients' clean-up tasks outlive the loop and reach for the service's singletons: they
    // end before this service does, and before the process when it is a test's last service.
    EXPECT_TRUE(integration::release_cleanup_tasks(kClientIdBound, std::chrono::seconds(60)))
        << "a client clean-up did not end";
    transporter_.reset();
    EXPECT_EQ(uv_loop_close(&loop_), 0);  // every handle was closed
  }

  [[nodiscard]] uint16_t port(std::size_t i = 0) const { return ports_.at(i); }
  // Clients of one service whose clean-up its end waits for: far more than a test opens.
  static constexpr uint64_t kClientIdBound = 1024;
  client_manager::ConnectedClientManager& manager() { return manager_; }
  [[nodiscard]] Holdings& holdings() const { return transporter_->holdings(); }

 private:
  IgnoredPipeSignal pipe_signal_;
  Transporter config_;
  client_manager::ConnectedClientManager manager_{"ConnectedClientManager"};
  uv_loop_t loop_{};
  std::shared_ptr<UVServerTransporter> transporter_;
  std::vector<uint16_t> ports_;
  std::thread thread_;
};

}  // namespace vlt::zeu::proxy::transporter::testing
