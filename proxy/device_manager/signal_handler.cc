#include "proxy/device_manager/signal_handler.h"

#include <chrono>
#include <utility>

namespace vlt::zeu::proxy::signal_handler {
namespace {

constexpr int kPartFlowStatus = 523;

// One thermal flow at a time: begin, wait when begin gave 0 or 523, then finish. The queue is
// polled once a second so that exit is noticed without a flow arriving.
void process_flows(concurrent::Task<std::shared_ptr<SignalHandler::FlowQueue>>::Ptr task,
                   std::shared_ptr<SignalHandler::FlowQueue> queue) {
  while (true) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    const auto flow = queue->wait_pop(std::chrono::seconds(1));
    if (!flow || !*flow) {
      continue;
    }
    const int status = (*flow)->begin();
    if (status == 0 || status == kPartFlowStatus) {
      (void)(*flow)->wait();
    }
    (void)(*flow)->finish();
  }
}

}  // namespace

SignalHandler::SignalHandler(std::string name)
    : name_(std::move(name)),
      logger_(logger::get_logger("SignalHandler")),
      thermal_flow_processing_queue_(concurrent::make_queue<std::shared_ptr<flows::IFlow>>(
          "thermal_flow_processing_queue")) {}

SignalHandler::~SignalHandler() { exit(); }

int SignalHandler::init() {
  MutexLock lock(mu_);
  thermal_flow_processing_task_ = concurrent::make_task<std::shared_ptr<FlowQueue>>(
      "thermal_flow_processing_task", &process_flows);
  return 0;
}

void SignalHandler::run() {
  MutexLock lock(mu_);
  if (thermal_flow_processing_task_ && !task_started_) {
    thermal_flow_processing_task_->start(thermal_flow_processing_queue_);
    task_started_ = true;
  }
}

void SignalHandler::exit() {
  std::shared_ptr<concurrent::Task<std::shared_ptr<FlowQueue>>> task;
  {
    MutexLock lock(mu_);
    if (!task_started_) {
      return;
    }
    task_started_ = false;
    task = std::move(thermal_flow_processing_task_);  // released after the join: joins its thread
  }
  task->stop();
  (void)task->join();
}

bool SignalHandler::submit_flow(std::shared_ptr<flows::IFlow> flow) {
  logger_->trace(name_, ": submit_flow");
  if (!flow) {
    logger_->error(name_, ": flow instance doesn't exist");
    return false;
  }
  logger_->debug(name_, ": submitting the flow to thermal flow processing queue");
  thermal_flow_processing_queue_->push(std::move(flow));
  return true;
}

std::shared_ptr<SignalHandler> get_signal_handler() {
  static const std::shared_ptr<SignalHandler> handler =
      std::make_shared<SignalHandler>("SignalHandler");
  return handler;
}

namespace {
[[maybe_unused]] const bool g_signal_handler_made = (get_signal_handler(), true);
}  // namespace

}  // namespace vlt::zeu::proxy::signal_handler
