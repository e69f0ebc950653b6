#include "client_lib/session/request.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"

namespace vlt::zeu::client_lib {
namespace {

// A response on a local connection usually follows within microseconds: one waiter at a time
// watches for it before it sleeps, saving the sleep and the wake-up. Only one, so that waiters
// never take the cores the loop thread needs to complete them.
std::atomic<int> watchers{0};

// How long a nudged waiter watches before it sleeps again: the last bytes of an answer being
// read take far less.
constexpr std::chrono::milliseconds kNudgedWatch{1};

// How long a watcher looks without yielding between two yields.
constexpr std::chrono::microseconds kLooksBeforeYield{2};

}  // namespace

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

void Request::set_watch(const WatchPlan& plan, std::shared_ptr<WatchPlanner> planner,
                        uint64_t kind) {
  watch_ = plan;
  planner_ = std::move(planner);
  watch_kind_ = kind;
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

void Request::nudge() {
  if (!concurrent::spare_core()) {
    return;  // without a spare core a watch would take one from the threads that complete
  }
  MutexLock lock(mutex_);
  if (sleepers_ > 0 && !ready_.load(std::memory_order_acquire)) {
    nudged_ = true;
    done_.signal_all();
  }
}

bool Request::is_ready() const { return ready_.load(std::memory_order_acquire); }

std::optional<bool> Request::watch_until(std::chrono::steady_clock::time_point until) const {
  std::optional<bool> watched;
  if (watchers.fetch_add(1) == 0) {
    // Yielding between looks: the thread this one's request woke (the service on a local
    // connection, or the loop thread that reads the answer) is often on this very core.
    // Each look holds on a moment before the yield after it.
    (void)concurrent::watch_for(
        [this] {
          return concurrent::look_for([this] { return ready_.load(std::memory_order_acquire); },
                                      kLooksBeforeYield);
        },
        until);
    watched = ready_.load(std::memory_order_acquire);
  }
  watchers.fetch_sub(1);
  return watched;
}

void Request::watch_near(std::chrono::steady_clock::time_point deadline) const {
  const auto due = made_at_ + watch_.near;
  auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mutex_);
    ++sleepers_;
    while (!ready_.load(std::memory_order_acquire) && !nudged_ && now < std::min(due, deadline)) {
      (void)done_.wait_for(std::min(due, deadline) - now);
      now = std::chrono::steady_clock::now();
    }
    --sleepers_;
    if (nudged_ && !ready_.load(std::memory_order_acquire)) {
      return;  // the answer is arriving: the nudged watch that follows takes it
    }
  }
  std::optional<NearOutcome> outcome;
  if (ready_.load(std::memory_order_acquire)) {
    outcome = NearOutcome::kBefore;
  } else if (now < deadline && concurrent::spare_core()) {
    const auto until = std::min(deadline, now + watch_.near_watch);
    if (const auto found = watch_until(until)) {
      if (*found) {
        outcome = NearOutcome::kWatched;
      } else if (until < deadline) {
        outcome = NearOutcome::kAfter;
      }
    }
  }
  if (outcome && planner_) {
    planner_->note_near(watch_kind_, *outcome);
  }
}

std::optional<bool> Request::wait_for(std::chrono::nanoseconds timeout) const {
  waiters_.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only while a core is spare: a watch yields between looks, and on a core that other work
  // keeps busy each yield gives that work the rest of its time slice, milliseconds in all.
  if (timeout > std::chrono::nanoseconds(0) && watch_.at_once > std::chrono::nanoseconds(0) &&
      !ready_.load(std::memory_order_acquire) && concurrent::spare_core()) {
    (void)watch_until(std::min(deadline, std::chrono::steady_clock::now() + watch_.at_once));
  }
  if (timeout > std::chrono::nanoseconds(0) && watch_.near_watch > std::chrono::nanoseconds(0) &&
      !ready_.load(std::memory_order_acquire)) {
    watch_near(deadline);
  }
  std::optional<bool> result;
  while (true) {
    {
      MutexLock lock(mutex_);
      ++sleepers_;
      auto now = std::chrono::steady_clock::now();
      while (!ready_.load(std::memory_order_acquire) && !nudged_ && now < deadline) {
        (void)done_.wait_for(deadline - now);
        now = std::chrono::steady_clock::now();
      }
      --sleepers_;
      if (ready_.load(std::memory_order_acquire)) {
        result = outcome_;
        break;
      }
      if (now >= deadline) {
        break;
      }
      nudged_ = false;
    }
    // Nudged: the completion is due; a watch that ends without it sleeps again. The nudge came
    // from the loop thread, and the kernel may have put this thread on the loop thread's core:
    // the watch's yielding lets the loop thread read the rest of the response meanwhile.
    (void)watch_until(std::min(deadline, std::chrono::steady_clock::now() + kNudgedWatch));
  }
  waiters_.fetch_sub(1);
  return result;
}

}  // namespace vlt::zeu::client_lib
