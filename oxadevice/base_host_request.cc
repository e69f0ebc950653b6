/*
 * Implements the shared base of host requests: accessors that trace each call under the request
 * id, and named checks that check() runs in name order against the request itself.
 */
#include "oxadevice/base_host_request.h"

#include <fmt/format.h>

#include <utility>

namespace vlt::zeu::runner {

// Every request logs under the name ChipInfoRequest; the instance name is the id in decimal, so id
// 42 gives "42".
BaseHostRequest::BaseHostRequest(uint64_t request_id,
                                 std::shared_ptr<oxadevice::oxa2device::IOxaDevice> device)
    : device_(std::move(device)),
      logger_(logger::get_logger("ChipInfoRequest")),
      instance_name_(std::to_string(request_id)),
      request_id_(request_id) {}

std::string BaseHostRequest::get_instance_name() {
  logger_->trace(fmt::format("{},{}", instance_name_, "get_instance_name"));
  return instance_name_;
}

uint64_t BaseHostRequest::get_request_id() {
  logger_->trace(fmt::format("{},{}", instance_name_, "get_request_id"));
  return request_id_;
}

void BaseHostRequest::add_check(const std::string& name, Check check) {
  logger_->trace(fmt::format("{},{}", instance_name_, "add_check"));
  // A check added under a name already present replaces the earlier one.
  checks_[name] = std::move(check);
}

bool BaseHostRequest::check() {
  logger_->trace(fmt::format("{},{}", instance_name_, "check"));
  const std::shared_ptr<IRequest> self = shared_from_this();
  bool all = true;
  for (const auto& [name, predicate] : checks_) {
    // Every check runs, so that each can log what it found.
    if (!predicate(self)) {
      all = false;
    }
  }
  // With no checks added the result is true.
  return all;
}

}  // namespace vlt::zeu::runner
