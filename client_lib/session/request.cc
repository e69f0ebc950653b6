#include "client_lib/session/request.h"

#include <utility>

namespace vlt::zeu::client_lib {

Request::Request(uint64_t id, std::shared_ptr<protocol::proxy_req> header,
                 std::shared_ptr<IOxaPayload> payload, uint64_t max_response_payload)
    : id_(id),
      header_(std::move(header)),
      payload_(std::move(payload)),
      max_response_payload_(max_response_payload),
      future_(promise_.get_future().share()) {}

std::shared_ptr<Request> Request::make(uint64_t id, uint16_t type,
                                       std::shared_ptr<IOxaPayload> payload, uint64_t payload_size,
                                       uint64_t max_response_payload) {
  auto header =
      std::make_shared<protocol::proxy_req>(protocol::make_request(id, type, payload_size));
  return std::make_shared<Request>(id, std::move(header), std::move(payload), max_response_payload);
}

void Request::set_response_payload(std::shared_ptr<IOxaPayload> payload) {
  response_payload_ = std::move(payload);
}

std::shared_ptr<IOxaPayload> Request::response_payload() const { return response_payload_; }

std::shared_ptr<protocol::proxy_resp> Request::response_header() const { return response_header_; }

bool Request::complete(std::shared_ptr<protocol::proxy_resp> header,
                       std::shared_ptr<IOxaPayload> payload) {
  if (completed_.exchange(true)) {
    return false;
  }
  response_header_ = std::move(header);
  response_payload_ = std::move(payload);
  promise_.set_value(true);
  return true;
}

bool Request::fail() {
  if (completed_.exchange(true)) {
    return false;
  }
  promise_.set_value(false);
  return true;
}

bool Request::is_ready() const {
  return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::optional<bool> Request::wait_for(std::chrono::nanoseconds timeout) const {
  waiters_.fetch_add(1);
  const bool ready = future_.wait_for(timeout) == std::future_status::ready;
  waiters_.fetch_sub(1);
  if (!ready) {
    return std::nullopt;
  }
  return future_.get();
}

}  // namespace vlt::zeu::client_lib
