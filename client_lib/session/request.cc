#include "client_lib/session/request.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/concurrent/watch.h"

namespace vlt::zeu::client_lib {
Request::Request(uint64_t id, std::shared_ptr<protocol::proxy_req> header,
                 std::shared_ptr<IOxaPayload> payload, uint64_t max_response_payload)
    : id_(id),
      header_(std::move(header)),
      payload_(std::move(payload)),
      max_response_payload_(max_response_payload) {}

std::shared_ptr<Request> Request::make(uint64_t id, uint16_t type,
                                       std::shared_ptr<IOxaPayload> payload, uint64_t payload_size,
                                       uint64_t max_response_payload) {
  auto header =
      std::make_shared<protocol::proxy_req>(protocol::make_request(id, type, payload_size));
  return std::make_shared<Request>(id, std::move(header), std::move(payload), max_response_payload);
}

void Request::set_response_payload(std::shared_ptr<IOxaPayload> payload) {
  response_payload_ = std::move(payload);
  registered_capacity_ = 0;
  if (!response_payload_) {
    return;
  }
  uint64_t capacity = 0;
  if (const auto buffers = response_payload_->get_buffers()) {
    for (const auto& piece : *buffers) {
      capacity = piece->size > std::numeric_limits<uint64_t>::max() - capacity
                     ? std::numeric_limits<uint64_t>::max()
                     : capacity + piece->size;
    }
  }
  registered_capacity_ = capacity;
}

std::shared_ptr<IOxaPayload> Request::response_payload() const { return response_payload_; }

uint64_t Request::response_capacity() const {
  return response_payload_ ? registered_capacity_ : max_response_payload_;
}

std::shared_ptr<protocol::proxy_resp> Request::response_header() const { return response_header_; }

bool Request::complete(std::shared_ptr<protocol::proxy_resp> header,
                       std::shared_ptr<IOxaPayload> payload) {
  if (completed_.exchange(true)) {
    return false;
  }
  response_header_ = std::move(header);
  response_payload_ = std::move(payload);
  finish(true);
  return true;
}

bool Request::fail() {
  if (completed_.exchange(true)) {
    return false;
  }
  finish(false);
  return true;
}

void Request::finish(bool outcome) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    outcome_ = outcome;
    ready_.store(true, std::memory_order_release);
    wake = sleepers_ > 0;  // a system call only when somebody sleeps
  }
  // After the unlock, so that a woken waiter does not block on the mutex at once.
  if (wake) {
    done_.signal_all();
  }
}

bool Request::is_ready() const { return ready_.load(std::memory_order_acquire); }

void Request::sleep_until(std::chrono::steady_clock::time_point until) const {
  MutexLock lock(mutex_);
  ++sleepers_;
  auto now = std::chrono::steady_clock::now();
  while (!ready_.load(std::memory_order_acquire) && now < until) {
    (void)done_.wait_for(until - now);
    now = std::chrono::steady_clock::now();
  }
  --sleepers_;
}

std::optional<bool> Request::wait_for(std::chrono::nanoseconds timeout) const {
  waiters_.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto ready = [this] { return ready_.load(std::memory_order_acquire); };
  // An answer on a local connection often follows within microseconds: watched for first, as
  // far as the watching policy allows, so that it needs no wake-up of a sleeping core.
  if (timeout > std::chrono::nanoseconds(0)) {
    (void)concurrent::watch_for(ready, deadline);
  }
  // One that takes longer (a chip's milliseconds) is watched for around the time its type's last
  // answer took, where the policy lets the thread watch now (a wake-up only to look once is not
  // worth it).
  const auto near = made_at_ + expected_ - concurrent::longest_watch() / 2;
  if (!ready() && expected_ > std::chrono::nanoseconds(0) &&
      near > std::chrono::steady_clock::now() && near < deadline &&
      concurrent::watching_allowed()) {
    sleep_until(near);
    if (!ready()) {
      (void)concurrent::watch_for(ready, deadline);
    }
  }
  sleep_until(deadline);
  std::optional<bool> result;
  if (ready()) {
    MutexLock lock(mutex_);
    result = outcome_;
  }
  waiters_.fetch_sub(1);
  return result;
}

}  // namespace vlt::zeu::client_lib
