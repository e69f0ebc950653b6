// The library's one transporter: owns the loop thread that serves every connection of the
// process and opens connections through a fresh connector per connect. Thread-safe: connects
// may overlap (each has its own connector); init, run and exit are for one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/transporter/i_transporter.h"
#include "client_lib/transporter/uv_event_loop.h"
#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

// connect() retries for this long from its first attempt, pausing between attempts (both
// scaled in tests).
inline constexpr std::chrono::seconds kConnectRetryWindow{5};
inline constexpr std::chrono::milliseconds kConnectRetryPause{100};

class UVTransporter final : public ITransporter,
                            public std::enable_shared_from_this<UVTransporter> {
 public:
  explicit UVTransporter(std::string name);
  // Does what exit does.
  ~UVTransporter() override;

  // Connects `protocol` (kind 0 socket file, 1 TCP/IPv4): {transceiver, true} once an attempt
  // succeeded, {empty, false} for an unknown kind, an address that cannot be connected to, or
  // when no attempt succeeded within the retry window.
  ConnectResult connect(std::shared_ptr<Protocol> protocol) override;
  std::shared_ptr<ITransceiver> on_connect(std::shared_ptr<UVConnectionInfo> info,
                                           std::shared_ptr<Protocol> protocol) override;
  // Prepares the loop task "<name>_event_loop_task". Always 0.
  int32_t init() override;
  // Starts the loop thread. 0, or ZQ_CONNECTION_ERROR.
  int32_t run() override;
  // Marks the session of every open connection disconnected (its waiters end with the
  // connection-loss statuses), closes every connection and ends the loop thread. Not on the loop
  // thread.
  int32_t exit() override;

  [[nodiscard]] const std::shared_ptr<UVEventLoop>& event_loop() const { return loop_; }
  // Live connectors: those of connects in progress past the connector's address check, and
  // those whose connection is still held. A failed connect or a released connection lets its
  // connector go, so a process that opens and closes sessions keeps none of them.
  [[nodiscard]] std::size_t connector_count() const;

 private:
  const std::string name_;
  logger::LoggerPtr logger_;
  std::shared_ptr<UVEventLoop> loop_;
  struct ConnectorEntry {
    std::shared_ptr<Interface> connector;
    std::weak_ptr<ITransceiver> connection;  // set once connected
    bool connected = false;
  };
  // Drops the entries whose connection has been released.
  void drop_ended_connectors() REQUIRES(connectors_mutex_);

  mutable Mutex connectors_mutex_;  // connects may overlap
  std::list<ConnectorEntry> connectors_ GUARDED_BY(connectors_mutex_);
};

// The transporter the session registry uses, named `name`; not yet initialised.
std::shared_ptr<ITransporter> make_transporter(const std::string& name);

}  // namespace vlt::zeu::client_lib
