// HifHandle: one host-interface request in flight, from its push to its answer or abort. The
// handle gives the request the next command id of the process-wide counter, and carries a promise
// that the device's response task (answer stored: 0) or the abort (1) sets once.
//
// Threads: the flow that made the handle pushes it and waits on it; the device's response task or
// the recovery task's abort sets the promise. Any thread may read the packets, dump it and ask to
// be told when it is settled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::hif_handle {

// Statuses of the request path.
inline constexpr int kHifWaitTimedOut = 304;  // no answer within the wait bound
inline constexpr int kHifPopFailed = 305;  // the promise carried no known value; no direct answer
inline constexpr int kHifAborted = 306;    // aborted before its answer came

// Values of the promise.
inline constexpr int kHifAnswerStored = 0;
inline constexpr int kHifRequestAborted = 1;

// How long a waiter waits for the promise, whatever time-out its caller asked for (times the wait
// scale).
inline constexpr auto kHifWaitBound = std::chrono::seconds(250);

class HifHandle {
 public:
  // Takes the next command id and writes it into word 0 of `request` (a null request becomes a
  // zeroed one). `start_time_us` is the creator's clock (0 when it keeps none).
  HifHandle(uint32_t qid, std::shared_ptr<sysapi::hif_req_t> request, uint64_t start_time_us);
  HifHandle(const HifHandle&) = delete;
  HifHandle& operator=(const HifHandle&) = delete;

  [[nodiscard]] uint32_t get_qid() const { return qid_; }
  [[nodiscard]] uint32_t get_cmd_id() const { return cmd_id_; }
  [[nodiscard]] const std::shared_ptr<sysapi::hif_req_t>& get_req() const { return req_; }
  // Empty until the answer came.
  [[nodiscard]] std::shared_ptr<sysapi::hif_rsp_t> get_rsp() const EXCLUDES(mu_);
  void set_rsp(std::shared_ptr<sysapi::hif_rsp_t> response) EXCLUDES(mu_);

  // The promise's value, blocking until it is set; once. -1 when it cannot be had (taken before,
  // or its promise was dropped).
  int get_from_future();
  // Sets the promise, then runs the actions waiting for it; a second setting is refused with an
  // error line.
  void set_promise_value(int value) EXCLUDES(mu_);
  // Runs `action` once the promise is set: at once when it already is, else on the thread that
  // sets it (the device's response task or an abort of its pending requests, holding the device's
  // dispatch lock), so it must not reach back into the device's request path.
  void when_settled(std::function<void()> action) EXCLUDES(mu_);
  // Waits up to the wait bound for the promise, then records the end and elapsed times. 0 when
  // it is set, kHifWaitTimedOut (with the "timeout detail=" line) when not.
  int wait_for_future() EXCLUDES(mu_);
  // "cmd_id=<id> qid=<q> req=[<bytes>]resp=[<bytes>|NULL]", bytes in hexadecimal.
  [[nodiscard]] std::string dump() const EXCLUDES(mu_);

  [[nodiscard]] uint64_t get_start_time() const { return start_time_us_; }
  [[nodiscard]] uint64_t get_end_time() const EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_elapsed_time() const EXCLUDES(mu_);

 private:
  const uint32_t qid_;
  const std::shared_ptr<sysapi::hif_req_t> req_;
  const uint32_t cmd_id_;
  const logger::LoggerPtr logger_;
  const uint64_t start_time_us_;
  mutable Mutex mu_;
  // A late answer may arrive while a timed-out waiter dumps the handle.
  std::shared_ptr<sysapi::hif_rsp_t> rsp_ GUARDED_BY(mu_);
  uint64_t end_time_us_ GUARDED_BY(mu_) = 0;
  uint64_t elapsed_time_us_ GUARDED_BY(mu_) = 0;
  // The promise: its value once set, and whether a waiter took it. On the handle's own mutex and
  // condition variable rather than a standard promise, whose setting makes system calls of its
  // own (a once-call and a wake even with nobody waiting) on every request's way back.
  CondVar settled_cv_{&mu_};
  bool settled_ GUARDED_BY(mu_) = false;
  int value_ GUARDED_BY(mu_) = 0;
  bool taken_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> on_settled_ GUARDED_BY(mu_);
};

// Microseconds of the steady clock, the time base of the handles' start and end times.
[[nodiscard]] uint64_t now_us();

}  // namespace vlt::zeu::proxy::hif_handle
