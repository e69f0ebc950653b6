/*
 * ProxyApp registers itself as the process's application, prepares the process in init and runs
 * the components in run. It stops them through shut_down, which is reached from run's exits and
 * from the destructor. stop_mu_ guards both the stop flag and the published transport. A stop on
 * another thread therefore either finds the transport and ends its loop, or sets the flag that run
 * reads right after publishing it.
 */
#include "proxy/proxy_app.h"

#include <oxa/zq_status.h>

#include <iostream>
#include <utility>

#include "app/process_exit.h"
#include "app/zeu_utility.h"
#include "common/concurrent/watch.h"
#include "common/logging/logger_factory.h"
#include "common/random/random_seed.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/signal_handler.h"
#include "proxy/transporter/uv_server_transporter.h"

namespace vlt::zeu::proxy {
namespace {

// The program's one application, registered before main runs.
[[maybe_unused]] const bool g_registered = [] {
  // The registration runs during static initialisation, before main.
  register_application("proxy", "veltro inference proxy",
                       [](std::shared_ptr<common::args::Args> args, int argc, char** argv) {
                         return std::make_shared<ProxyApp>("proxy", std::move(args), argc, argv);
                       });
  return true;
}();

}  // namespace

ProxyApp::ProxyApp(std::string name, std::shared_ptr<common::args::Args> args, int argc,
                   char** argv)
    : BaseZeuApp(std::move(name), std::move(args), argc, argv) {}

ProxyApp::~ProxyApp() { shut_down(); }

bool ProxyApp::setup_app_options() {
  args_->add_argument<std::string>("s", "socket-path", "path to unix socket", false);
  args_->add_argument<std::string>("c", "config", "path to config file", true);
  return true;
}

bool ProxyApp::init() {
  const auto seed = args_->get<int>("random-seed");
  utils::seed_random(args_->is_set("random-seed"), seed.value_or(0));
  (void)BaseZeuApp::init();
  proxy_config_ = conf_mgmnt::proxy::get_proxy_config();
  // Logging is not set up yet, so the reason goes to stderr before the process ends with -1.
  if (proxy_config_.daemon) {
    std::cerr << "proxy: the configuration sets daemon, which this service does not support; "
                 "exiting with status -1"
              << std::endl;
    common::app1::end_process(-1);
  }
  setup_logging();
  logger::LoggerFactory::instance().set_max_error_count(-1);
  concurrent::set_longest_watch(std::chrono::microseconds(proxy_config_.longest_watch_us));

  // Notifications are registered only once the recovery queue and task exist.
  host_sleep_ = std::make_unique<HostSleepHandler>(logger_);
  host_sleep_->register_notifications();
  return true;
}

bool ProxyApp::run() {
  // A null handler means init never reached its end, so there is nothing to run.
  if (!host_sleep_) {
    return false;  // init did not complete
  }
  // Recovery starts even when a stop came first; the shut_down just below then stops it again.
  host_sleep_->start_recovery();
  if (stop_requested()) {
    shut_down();
    return true;
  }

  auto* client_manager = client_manager::get_client_manager();
  client_manager->init(proxy_config_.client_manager.client_type);

  auto transporter = transporter::TransporterFactory::get_transporter(proxy_config_.transporter);
  if (!transporter) {
    logger_->error("no server transport for the configured transporter type",
                   static_cast<int32_t>(proxy_config_.transporter.type));
    shut_down();
    return false;
  }
  if (transporter->init() != ZQ_SUCCESS) {
    // The listeners' own lines say why; a service nobody can reach is no service.
    logger_->error("no usable listener: the service cannot take connections; exiting");
    shut_down();
    return false;
  }
  bool stop_now = false;
  {
    // The transport is published and the flag read under one lock. A stop made before this point
    // saw no transport to end, so run ends the loop itself.
    MutexLock lock(stop_mu_);
    transporter_ = transporter;
    stop_now = stop_requested_;
  }
  if (stop_now) {
    transporter->exit();  // its run below returns at once
  }

  auto device_manager = device_manager::get_device_manager();
  device_manager->init(proxy_config_.device_manager);
  auto signal_handler = signal_handler::get_signal_handler();
  signal_handler->init();
  // The device manager, then the client manager, then the signal handler start; shut_down stops
  // them in the reverse order.
  device_manager->run();
  client_manager->run();
  signal_handler->run();

  // Blocks in the transport's loop until exit is called on it.
  transporter->run();
  shut_down();
  return true;
}

bool ProxyApp::stop() {
  std::shared_ptr<transporter::IServerTransporter> transporter;
  {
    MutexLock lock(stop_mu_);
    stop_requested_ = true;
    // The transport is taken under the lock but exited outside it, so its exit never runs while
    // stop_mu_ is held.
    transporter = transporter_;
  }
  logger_->info("stop requested");
  if (transporter) {
    transporter->exit();
  }
  return true;
}

bool ProxyApp::exit() {
  logger::LoggerFactory::instance().flush();
  return true;
}

bool ProxyApp::stop_requested() {
  MutexLock lock(stop_mu_);
  return stop_requested_;
}

// Every call looks the components up again and tolerates a missing handler, so the shut_downs from
// run and from the destructor can both happen.
void ProxyApp::shut_down() {
  signal_handler::get_signal_handler()->exit();
  device_manager::get_device_manager()->exit();
  // The clean-ups of the clients that went (the stop disconnects every client) end before the
  // process frees what they use; with the devices stopped, their flows end at once.
  client_manager::get_client_manager()->exit();
  if (host_sleep_) {
    host_sleep_->stop();
  }
  MutexLock lock(stop_mu_);
  // After the reset, a later stop finds no transport and only sets the flag.
  transporter_.reset();
}

}  // namespace vlt::zeu::proxy
