#include "proxy/proxy_app.h"

#include <oxa/zq_status.h>

#include <chrono>
#include <iostream>
#include <utility>

#include "app/process_exit.h"
#include "app/zeu_utility.h"
#include "common/logging/logger_factory.h"
#include "common/random/random_seed.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/signal_handler.h"
#include "proxy/transporter/uv_server_transporter.h"

namespace vlt::zeu::proxy {
namespace {

constexpr std::chrono::seconds kQueueWait{1};

// The program's one application, registered before main runs.
[[maybe_unused]] const bool g_registered = [] {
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
  if (proxy_config_.daemon) {
    std::cerr << "proxy: the configuration sets daemon, which this service does not support; "
                 "exiting with status -1"
              << std::endl;
    common::app1::end_process(-1);
  }
  setup_logging();
  logger::LoggerFactory::instance().set_max_error_count(-1);

  recovery_flows_ = concurrent::make_queue<std::shared_ptr<flows::ProxyHostSleepExitFlow>>(
      "recovery_flows");
  recovery_flow_processor_ =
      concurrent::make_task<ProxyApp*>("recovery_flow_processor", &ProxyApp::process_recovery_flows);

  // Registered only now: a notification must find the recovery queue and task.
  power_subscription_.callback = &on_power_event;
  power_subscription_.context = this;
  (void)platform::power::PowerRegisterSuspendResumeNotification(
      platform::power::DEVICE_NOTIFY_CALLBACK, &power_subscription_, &power_notification_);
  return true;
}

bool ProxyApp::run() {
  if (!recovery_flow_processor_) {
    return false;  // init did not complete
  }
  recovery_flow_processor_->start(this);
  recovery_started_ = true;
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
  device_manager->run();
  client_manager->run();
  signal_handler->run();

  transporter->run();
  shut_down();
  return true;
}

bool ProxyApp::stop() {
  std::shared_ptr<transporter::IServerTransporter> transporter;
  {
    MutexLock lock(stop_mu_);
    stop_requested_ = true;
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

void ProxyApp::shut_down() {
  signal_handler::get_signal_handler()->exit();
  device_manager::get_device_manager()->exit();
  if (power_notification_ != 0) {
    (void)platform::power::PowerUnregisterSuspendResumeNotification(power_notification_);
    power_notification_ = 0;
  }
  if (recovery_started_) {
    recovery_started_ = false;
    recovery_flow_processor_->stop();
    (void)recovery_flow_processor_->join();
    recovery_flow_processor_.reset();  // the last owner: its thread is joined here
  }
  MutexLock lock(stop_mu_);
  transporter_.reset();
}

void ProxyApp::enter_host_sleep() {
  logger_->warning("entering s3 ctr=", suspend_counter_.load());
  const uint64_t n = suspend_counter_.fetch_add(1);
  flows::ProxyHostSleepEnterFlow flow(n, recovery_flows_);
  (void)flow.begin();
  (void)flow.init();
  (void)flow.run();
  (void)flow.wait();
  (void)flow.finish();
}

void ProxyApp::recover_after_resume() {
  logger_->warning("abandon all running recovery flows");
  while (recovery_flows_->size() != 0) {
    if (const auto flow = recovery_flows_->wait_pop(kQueueWait)) {
      logger_->warning("abandon flow");
      (void)(*flow)->abort();
    }
  }
  logger_->warning("perform actual recovery");
  recovery_flows_->push(std::make_shared<flows::ProxyHostSleepExitFlow>(suspend_counter_.load()));
}

void ProxyApp::process_recovery_flows(RecoveryTask::Ptr task, ProxyApp* app) {
  while (true) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    const auto flow = app->recovery_flows_->wait_front(kQueueWait);
    if (!flow) {
      continue;
    }
    (void)(*flow)->begin();
    (void)(*flow)->init();
    (void)(*flow)->run();
    (void)(*flow)->wait();
    (void)(*flow)->finish();
    // Only the flow that ran: a resume may have replaced it meanwhile with one still to run.
    (void)app->recovery_flows_->pop_front_if(*flow);
  }
}

uint32_t on_power_event(void* context, uint32_t type, void* /*setting*/) {
  auto* app = static_cast<ProxyApp*>(context);
  if (app == nullptr) {
    return 0;
  }
  if (type == platform::power::PBT_APMSUSPEND) {
    app->enter_host_sleep();
  } else if (type == platform::power::PBT_APMRESUMEAUTOMATIC) {
    app->recover_after_resume();
  }
  return 0;
}

}  // namespace vlt::zeu::proxy
