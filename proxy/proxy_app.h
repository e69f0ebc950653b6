// The service's one application: init prepares the process (seed, options, configuration,
// logging, the host-sleep handling with its recovery queue and task and its power notifications);
// run starts the components in their fixed order and runs the server transport's loop until stop.
// init and run run on the service's worker thread; stop on any thread; power notifications on the
// power-notification thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/base_zeu_app.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/host_sleep_handler.h"
#include "proxy/transporter/i_server_transporter.h"

namespace vlt::zeu::proxy {

class ProxyApp : public common::app1::BaseZeuApp {
 public:
  ProxyApp(std::string name, std::shared_ptr<common::args::Args> args, int argc, char** argv);
  ~ProxyApp() override;

  // The base option set is not used.
  void setup_options() override {}
  // -s,--socket-path (accepted, read by nothing) and -c,--config (required).
  bool setup_app_options() override;
  // Ends the process with -1 when the configuration sets `daemon` (before logging is set up) or
  // the logging set-up fails. Power notifications are registered last, once the recovery queue
  // and task exist.
  bool init() override;
  // Starts the components and runs the transport until stop; then stops them in reverse order.
  // False (after an error line) when the configuration names no usable transport.
  bool run() override EXCLUDES(stop_mu_);
  bool wait() override { return true; }
  // Ends run: the transport's loop stops and the components are stopped in order. A stop before
  // run makes run return at once. True.
  bool stop() override EXCLUDES(stop_mu_);
  // Flushes the logs; true.
  bool exit() override;
  std::optional<std::string> get_documentation() override { return std::nullopt; }

  // The host-sleep handling's recovery queue and suspend counter (after init).
  [[nodiscard]] const std::shared_ptr<flows::RecoveryQueue>& recovery_flows() const {
    return host_sleep_->recovery_flows();
  }
  [[nodiscard]] uint64_t suspend_counter() const { return host_sleep_->suspend_counter(); }
  [[nodiscard]] const conf_mgmnt::proxy::Proxy& proxy_config() const { return proxy_config_; }

 private:
  // Stops what run started, in reverse order; safe to call more than once.
  void shut_down();
  [[nodiscard]] bool stop_requested() EXCLUDES(stop_mu_);

  conf_mgmnt::proxy::Proxy proxy_config_;
  std::unique_ptr<HostSleepHandler> host_sleep_;

  Mutex stop_mu_;
  bool stop_requested_ GUARDED_BY(stop_mu_) = false;
  std::shared_ptr<transporter::IServerTransporter> transporter_ GUARDED_BY(stop_mu_);
};

}  // namespace vlt::zeu::proxy
