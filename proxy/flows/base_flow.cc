#include "proxy/flows/base_flow.h"

#include <oxa/zq_status.h>

#include <utility>

#include "proxy/client_manager/i_connected_client.h"

namespace vlt::zeu::proxy::flows {
namespace {
// Made during static initialisation, like every flow unit's logger.
[[maybe_unused]] const bool g_base_logger_made = (BaseFlow::base_logger(), true);
}  // namespace

logger::LoggerFacade& BaseFlow::base_logger() {
  static const logger::LoggerPtr log = logger::get_logger("BaseFlow");
  return *log;
}

BaseFlow::BaseFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                   PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
                   std::shared_ptr<device_manager::IDevice> device)
    : parent_flow_(std::move(parent_flow)),
      subflows_(std::make_shared<FlowList>()),
      device_(std::move(device)),
      request_(std::move(request)),
      payload_(std::move(payload)),
      client_(std::move(client)),
      instance_name_(std::move(instance_name)),
      work_id_(work_id),
      work_type_(work_type) {}

BaseFlow::~BaseFlow() = default;

int BaseFlow::not_implemented() {
  base_logger().error("method not implemented");
  return ZQ_OPERATION_NOT_SUPPORTED;
}

int BaseFlow::run() { return not_implemented(); }

int BaseFlow::begin() { return not_implemented(); }

int BaseFlow::wait() { return not_implemented(); }

int BaseFlow::finish() { return not_implemented(); }

int BaseFlow::abort() { return not_implemented(); }

int BaseFlow::init() { return not_implemented(); }

int BaseFlow::wait_for_completion() {
  base_logger().error("BaseFlow::wait_for_completion() method not implemented");
  return ZQ_OPERATION_NOT_SUPPORTED;
}

FlowState BaseFlow::get_state() {
  MutexLock lock(mutex_);
  return state_;
}

void BaseFlow::set_state(FlowState state) {
  MutexLock lock(mutex_);
  if (!is_flow_state_transition_allowed(state_, state)) {
    base_logger().debug(instance_name_, ": invalid flow state transition attempted from ",
                        static_cast<int32_t>(state_), " to ", static_cast<int32_t>(state));
    return;
  }
  state_ = state;
}

std::optional<std::shared_ptr<FlowList>> BaseFlow::get_subflows() {
  if (subflows_->empty()) {
    return std::nullopt;
  }
  return subflows_;
}

int32_t BaseFlow::get_cycles() { return not_implemented(); }

std::optional<double> BaseFlow::get_latency() {
  (void)not_implemented();
  return 0.0;
}

int BaseFlow::set_latency(std::optional<double>) { return not_implemented(); }

int BaseFlow::remove_from_active_load() { return not_implemented(); }

int BaseFlow::send_response(int32_t status, PayloadPtr payload) {
  if (!client_ || !request_) {
    base_logger().error(instance_name_, ": no client to answer");
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  const uint64_t size = payload ? payload->size() : 0;
  auto header =
      std::make_shared<protocol::proxy_resp>(protocol::make_response(*request_, status, size));
  return client_->send_response(std::move(header), std::move(payload));
}

}  // namespace vlt::zeu::proxy::flows
