#include "proxy/device_manager/hif_handle.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <utility>

#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::proxy::hif_handle {
namespace {

// The texts logged when the promise is set twice or its value taken twice.
constexpr const char* kAlreadySetText = "std::future_error: Promise already satisfied";
constexpr const char* kNoValueText = "std::future_error: No associated state";

// One counter for every device of the process.
std::atomic<uint32_t> g_next_cmd_id{sysapi::kHifCmdIdFirst};

std::shared_ptr<sysapi::hif_req_t> or_zeroed(std::shared_ptr<sysapi::hif_req_t> request) {
  return request ? std::move(request) : std::make_shared<sysapi::hif_req_t>();
}

template <typename Bytes>
void write_bytes(std::ostringstream& os, const Bytes& bytes) {
  os << std::hex;
  for (const uint8_t b : bytes) {
    os << static_cast<unsigned>(b) << ' ';
  }
  os << std::dec;
}

}  // namespace

uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

HifHandle::HifHandle(uint32_t qid, std::shared_ptr<sysapi::hif_req_t> request,
                     uint64_t start_time_us)
    : qid_(qid),
      req_(or_zeroed(std::move(request))),
      cmd_id_(g_next_cmd_id.fetch_add(1)),
      logger_(logger::get_logger("HifHandle", "HifHandle_" + std::to_string(cmd_id_))),
      start_time_us_(start_time_us) {
  req_->set_cmd_id(cmd_id_);
}

std::shared_ptr<sysapi::hif_rsp_t> HifHandle::get_rsp() const {
  MutexLock lock(mu_);
  return rsp_;
}

void HifHandle::set_rsp(std::shared_ptr<sysapi::hif_rsp_t> response) {
  MutexLock lock(mu_);
  rsp_ = std::move(response);
}

int HifHandle::get_from_future() {
  logger_->debug("HifHandle::get_from_future");
  {
    MutexLock lock(mu_);
    while (!settled_) {
      settled_cv_.wait();
    }
    if (!taken_) {
      taken_ = true;
      return value_;
    }
  }
  OXA_LOG_REPEATED(*logger_, logger::kError, "HifHandle::get_from_future failed:", kNoValueText);
  return -1;
}

void HifHandle::set_promise_value(int value) {
  logger_->debug("HifHandle::set_promise_value");
  std::vector<std::function<void()>> actions;
  bool refused = false;
  {
    MutexLock lock(mu_);
    refused = settled_;
    if (!refused) {
      value_ = value;
      settled_ = true;
      actions.swap(on_settled_);
    }
  }
  if (refused) {
    // The device's dispatch and abort exclude each other; a second setting is a fault of the
    // caller, not worth ending the task for.
    OXA_LOG_REPEATED(*logger_, logger::kError,
                     "HifHandle::set_promise_value failed:", kAlreadySetText);
    return;
  }
  // After the unlock: the woken waiter does not have to wait for the mutex. The caller holds the
  // handle, so it outlives the signal.
  settled_cv_.signal_all();
  for (const auto& action : actions) {
    action();
  }
}

void HifHandle::when_settled(std::function<void()> action) {
  {
    MutexLock lock(mu_);
    if (!settled_) {
      on_settled_.push_back(std::move(action));
      return;
    }
  }
  action();
}

int HifHandle::wait_for_future() {
  logger_->debug("HifHandle::wait_for_future");
  bool ready = false;
  {
    MutexLock lock(mu_);
    // A value already taken is not waited for again.
    ready =
        !taken_ && settled_cv_.wait_for(concurrent::scaled_wait(kHifWaitBound),
                                        [this]() NO_THREAD_SAFETY_ANALYSIS { return settled_; });
    end_time_us_ = now_us();
    elapsed_time_us_ = end_time_us_ - start_time_us_;
  }
  if (!ready) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "timeout detail=", dump());
    return kHifWaitTimedOut;
  }
  return 0;
}

std::string HifHandle::dump() const {
  std::ostringstream os;
  os << "cmd_id=" << cmd_id_ << " qid=" << qid_ << " "
     << "req=[";
  write_bytes(os, req_->bytes);
  os << "]resp=[";
  const auto response = get_rsp();
  if (response) {
    write_bytes(os, response->bytes);
  } else {
    os << "NULL";
  }
  os << "]";
  return os.str();
}

uint64_t HifHandle::get_end_time() const {
  MutexLock lock(mu_);
  return end_time_us_;
}

uint64_t HifHandle::get_elapsed_time() const {
  MutexLock lock(mu_);
  return elapsed_time_us_;
}

}  // namespace vlt::zeu::proxy::hif_handle
