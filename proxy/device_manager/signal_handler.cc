/*
 * Builds the thermal handler around one flow queue and one task. The constructor makes the queue,
 * init binds the task to it, run starts the task and exit stops it, so init must come before run.
 * submit_flow only appends to the queue, so flows submitted before run wait there and run in
 * submission order once the task starts.
 */
#include "proxy/device_manager/signal_handler.h"

#include <utility>

namespace vlt::zeu::proxy::signal_handler {

SignalHandler::SignalHandler(std::string name)
    : name_(std::move(name)),
      logger_(logger::get_logger("SignalHandler")),
      thermal_flow_processing_queue_(concurrent::make_queue<std::shared_ptr<flows::IFlow>>(
          "thermal_flow_processing_queue")) {}

SignalHandler::~SignalHandler() { exit(); }

void SignalHandler::init() { thermal_flow_processing_task_.create(thermal_flow_processing_queue_); }

void SignalHandler::run() { thermal_flow_processing_task_.start(); }

void SignalHandler::exit() { (void)thermal_flow_processing_task_.stop(); }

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
// Calling get_signal_handler from a namespace-scope initialiser makes the singleton during static
// initialisation rather than on first use.
[[maybe_unused]] const bool g_signal_handler_made = (get_signal_handler(), true);
}  // namespace

}  // namespace vlt::zeu::proxy::signal_handler
