// The service's one application: init prepares the process (seed, options, configuration,
// logging, the recovery queue and task, host power notifications); run starts the components in
// their fixed order and runs the server transport's loop until stop; host suspend and resume are
// handled by on_power_event. init and run run on the service's worker thread; stop on any
// thread; power notifications on the power-notification thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/base_zeu_app.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "conf_mgmnt/proxy_config.h"
#include "platform/power/power_notification.h"
#include "proxy/flows/host_sleep_flows.h"
#include "proxy/transporter/i_server_transporter.h"

namespace vlt::zeu::proxy {

class ProxyApp : public common::app1::BaseZeuApp {
 public:
  using RecoveryQueue = flows::RecoveryQueue;
  using RecoveryTask = concurrent::Task<ProxyApp*>;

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

  // The suspend branch of the power callback: runs a ProxyHostSleepEnterFlow to its end.
  void enter_host_sleep();
  // The resume branch: abandons the queued recovery flows and queues one new exit flow.
  void recover_after_resume();

  [[nodiscard]] const std::shared_ptr<RecoveryQueue>& recovery_flows() const {
    return recovery_flows_;
  }
  [[nodiscard]] uint64_t suspend_counter() const { return suspend_counter_.load(); }
  [[nodiscard]] const conf_mgmnt::proxy::Proxy& proxy_config() const { return proxy_config_; }

 private:
  static void process_recovery_flows(RecoveryTask::Ptr task, ProxyApp* app);
  // Stops what run started, in reverse order; safe to call more than once.
  void shut_down();
  [[nodiscard]] bool stop_requested() EXCLUDES(stop_mu_);

  conf_mgmnt::proxy::Proxy proxy_config_;
  std::atomic<uint64_t> suspend_counter_{0};
  platform::power::HPOWERNOTIFY power_notification_ = 0;
  platform::power::DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS power_subscription_;
  std::shared_ptr<RecoveryQueue> recovery_flows_;
  std::shared_ptr<RecoveryTask> recovery_flow_processor_;
  bool recovery_started_ = false;

  Mutex stop_mu_;
  bool stop_requested_ GUARDED_BY(stop_mu_) = false;
  std::shared_ptr<transporter::IServerTransporter> transporter_ GUARDED_BY(stop_mu_);
};

// The power callback; `context` is the ProxyApp. Type 4 (suspend) and 18 (resume) are handled,
// every other type ignored. Always 0.
uint32_t on_power_event(void* context, uint32_t type, void* setting);

}  // namespace vlt::zeu::proxy
