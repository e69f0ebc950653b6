/*
 * Opens client connections over TCP or a socket file, serving them all on one event loop that this
 * transporter owns. init creates the loop and run starts it; connect needs the loop and returns an
 * empty result before init. Each connect builds its own connector and keeps it in a mutex-guarded
 * list until the attempts fail or the connection it made is released. exit disconnects every
 * still-held connection, then stops the loop.
 */
#include "client_lib/transporter/uv_transporter.h"

#include <oxa/zq_status.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "client_lib/transporter/uv_connector.h"
#include "client_lib/transporter/uv_transceiver.h"
#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::client_lib {

UVTransporter::UVTransporter(std::string name)
    : name_(std::move(name)), logger_(logger::get_logger("UVTransporter")) {}

// Destroying the transporter runs the same shutdown, so the loop stops even without an explicit
// exit.
UVTransporter::~UVTransporter() { exit(); }

int32_t UVTransporter::init() {
  logger_->trace("UVTransporter init()");
  // A second init keeps the existing loop.
  if (!loop_) {
    loop_ = std::make_shared<UVEventLoop>(name_ + "_event_loop_task");
  }
  return ZQ_SUCCESS;
}

int32_t UVTransporter::run() {
  logger_->trace("run()");
  // run before init fails, because there is no loop to start.
  if (!loop_) {
    return ZQ_CONNECTION_ERROR;
  }
  return loop_->start() == ZQ_SUCCESS ? ZQ_SUCCESS : ZQ_CONNECTION_ERROR;
}

int32_t UVTransporter::exit() {
  logger_->trace("UVTransporter exit()");
  // Connections are taken as strong pointers under the mutex and disconnected after it is
  // released, so disconnect never runs with the mutex held.
  std::vector<std::shared_ptr<ITransceiver>> open;
  {
    MutexLock lock(connectors_mutex_);
    for (const ConnectorEntry& entry : connectors_) {
      if (auto connection = entry.connection.lock()) {
        open.push_back(std::move(connection));
      }
    }
  }
  // Each session learns that its connection is gone, as when the service closes it: its waiters
  // end at once instead of waiting out their time-outs on a loop that no longer runs.
  for (const auto& connection : open) {
    (void)connection->disconnect();
  }
  if (loop_) {
    loop_->stop();
  }
  return ZQ_SUCCESS;
}

ConnectResult UVTransporter::connect(std::shared_ptr<Protocol> protocol) {
  // Called before the argument checks, so even a rejected protocol needs the transporter to be
  // owned by a shared_ptr.
  auto self = shared_from_this();
  if (!protocol || !loop_) {
    return {};
  }
  std::shared_ptr<Interface> connector;
  if (protocol->kind == Protocol::kTcp) {
    connector = std::make_shared<UVIPV4Transporter>(name_ + "_tcp_interface", loop_, self,
                                                    protocol->address);
  } else if (protocol->kind == Protocol::kPipe) {
    connector = std::make_shared<UVUnixTransporter>(name_ + "_unix_interface", loop_, self,
                                                    protocol->address);
  } else {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "invalid protocol type");
    return {};
  }
  // A connector whose init fails is never listed, so connector_count stays unchanged.
  if (connector->init() != ZQ_SUCCESS) {
    return {};
  }
  std::list<ConnectorEntry>::iterator entry;
  {
    MutexLock lock(connectors_mutex_);
    // Entries of released connections are pruned only here and in the count's filter.
    drop_ended_connectors();
    // A std::list iterator stays valid while overlapping connects insert or erase other entries.
    entry = connectors_.insert(connectors_.end(), ConnectorEntry{connector, {}, false});
  }
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (auto transceiver = connector->connect(protocol)) {
      logger_->debug("connection success");
      MutexLock lock(connectors_mutex_);
      entry->connection = transceiver;
      entry->connected = true;
      return {std::move(transceiver), true};
    }
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, "connection failed, retrying..");
    // The window counts from the first attempt, with both times scaled: at scale 0.05 the 5 s
    // window becomes 250 ms and the pause 5 ms.
    if (std::chrono::steady_clock::now() - start > concurrent::scaled_wait(kConnectRetryWindow)) {
      connector->exit();
      MutexLock lock(connectors_mutex_);
      // A failed connect leaves no entry behind.
      connectors_.erase(entry);
      return {};
    }
    std::this_thread::sleep_for(concurrent::scaled_wait(kConnectRetryPause));
  }
}

std::shared_ptr<ITransceiver> UVTransporter::on_connect(std::shared_ptr<UVConnectionInfo> info,
                                                        std::shared_ptr<Protocol> protocol) {
  logger_->trace("on_connect()");
  auto transceiver = std::make_shared<UVTransceiver>(name_ + "_transceiver", loop_, info->handle,
                                                     std::move(protocol), info->liveness_set);
  if (transceiver->init() != ZQ_SUCCESS) {
    transceiver->stop();  // a connection that cannot be read is no connection
    return nullptr;
  }
  transceiver->run();
  return transceiver;
}

void UVTransporter::drop_ended_connectors() {
  // Entries still connecting have connected false and are kept.
  connectors_.remove_if(
      [](const ConnectorEntry& e) { return e.connected && e.connection.expired(); });
}

std::size_t UVTransporter::connector_count() const {
  MutexLock lock(connectors_mutex_);
  return static_cast<std::size_t>(
      std::count_if(connectors_.begin(), connectors_.end(), [](const ConnectorEntry& e) {
        // An entry counts while its connect is in progress or its connection is still held.
        return !e.connected || !e.connection.expired();
      }));
}

std::shared_ptr<ITransporter> make_transporter(const std::string& name) {
  return std::make_shared<UVTransporter>(name);
}

}  // namespace vlt::zeu::client_lib
