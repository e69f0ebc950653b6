#include "proxy/device_manager/look_alarm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace vlt::zeu::proxy::device_manager {
namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((d - secs).count());
  return ts;
}

}  // namespace

// The steady clock is CLOCK_MONOTONIC, the timer's clock.
LookAlarm::LookAlarm(std::chrono::nanoseconds last_sleep)
    : last_sleep_(std::max(last_sleep, std::chrono::nanoseconds::zero())),
      fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      now_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LookAlarm::~LookAlarm() {
  for (const int fd : {fd_, now_fd_}) {
    if (fd >= 0) {
      (void)close(fd);
    }
  }
}

void LookAlarm::set_timer(Clock::time_point at) {
  itimerspec ring_at{};
  if (at != Clock::time_point::max()) {
    // 0 would stop the timer: a time already past rings at once.
    ring_at.it_value = to_timespec(std::max(at.time_since_epoch(), std::chrono::nanoseconds(1)));
  }
  (void)timerfd_settime(fd_, TFD_TIMER_ABSTIME, &ring_at, nullptr);
  armed_ = at != Clock::time_point::max();
}

void LookAlarm::ring_now() {
  if (!rung_now_) {
    const uint64_t one = 1;
    rung_now_ = write(now_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  }
}

void LookAlarm::look_by(Clock::time_point at) {
  MutexLock lock(mu_);
  announced_ -= announced_ != 0 ? 1 : 0;  // the push announced (if any) came
  asks_.fetch_add(1, std::memory_order_release);
  if (planned_ == Clock::time_point::min()) {
    asked_ = std::min(asked_, at);
    return;
  }
  if (at >= planned_) {
    return;  // the task looks by then anyway
  }
  planned_ = at;
  if (!on_descriptors()) {
    woken_.signal_all();
    return;
  }
  const auto now = Clock::now();
  if (at <= now) {
    // At once: woken directly, not through a timer that rings in an interrupt first; a task
    // watching for this push sees it without.
    if (!watching_) {
      ring_now();
    }
    return;
  }
  set_timer(at - now > 2 * last_sleep_ ? at - last_sleep_ : at);  // the task sleeps the rest
}

void LookAlarm::expect_push(std::chrono::microseconds within) {
  MutexLock lock(mu_);
  if (!on_descriptors()) {
    return;
  }
  const auto now = Clock::now();
  announced_ = watch_until_ > now ? announced_ + 1 : 1;
  watch_until_ = std::max(watch_until_, now + within);
  // A task that is looking watches at its next sleep; one asleep is woken for it.
  if (planned_ != Clock::time_point::min() && !watching_) {
    watch_rung_ = true;
    ring_now();
  }
}

bool LookAlarm::watching() const {
  MutexLock lock(mu_);
  return watching_;
}

Clock::time_point LookAlarm::sleep_end_after_a_wait() {
  MutexLock lock(mu_);
  uint64_t rings = 0;
  if (armed_ && read(fd_, &rings, sizeof rings) == static_cast<ssize_t>(sizeof rings)) {
    armed_ = false;  // rung: read, or the next wait would end at once
  }
  return planned_;
}

bool LookAlarm::watch_for_push() {
  Clock::time_point until;
  uint64_t seen = 0;
  {
    MutexLock lock(mu_);
    const auto now = Clock::now();
    if (planned_ <= now) {
      return false;
    }
    if (!std::exchange(watch_rung_, false)) {
      return true;  // not woken to watch (a spurious end, or a long sleep's first part): sleep on
    }
    if (rung_now_) {
      uint64_t rings = 0;
      (void)read(now_fd_, &rings, sizeof rings);
      rung_now_ = false;
    }
    if (announced_ == 0 || watch_until_ <= now) {
      return true;
    }
    until = std::min(watch_until_, planned_);
    seen = asks_.load(std::memory_order_acquire);
    watching_ = true;
  }
  (void)concurrent::watch_for([&] { return asks_.load(std::memory_order_acquire) != seen; }, until);
  MutexLock lock(mu_);
  watching_ = false;
  return planned_ > Clock::now();
}

void LookAlarm::sleep_until(Clock::time_point at, std::chrono::nanoseconds bound,
                            Clock::time_point* planned) {
  const auto start = Clock::now();
  Clock::time_point until;
  {
    MutexLock lock(mu_);
    until = std::min({at, asked_, start + bound});
    asked_ = Clock::time_point::max();
    planned_ = until;
    if (announced_ != 0 && watch_until_ > start && until > start && on_descriptors()) {
      watch_rung_ = true;  // a push announced while the task looked: watched for at once
      ring_now();
    }
    if (!on_descriptors()) {
      while (planned_ > Clock::now()) {
        (void)woken_.wait_for(planned_ - Clock::now());
      }
    }
  }
  if (on_descriptors() && until > start) {
    // The task's own time is the sleep's time-out (precise with the task's timer slack); a push
    // that asked for an earlier look rings the timer, or the other descriptor for a look now.
    // A push announced meanwhile rings that descriptor too: the task watches for it, then
    // sleeps on unless a look was asked for.
    pollfd watched[] = {{fd_, POLLIN, 0}, {now_fd_, POLLIN, 0}};
    auto now = start;
    do {
      const auto left = until - now;
      const timespec timeout =
          to_timespec(until < start + bound && left > 2 * last_sleep_ ? left - last_sleep_ : left);
      (void)ppoll(watched, 2, &timeout, nullptr);
      now = Clock::now();
      until = sleep_end_after_a_wait();
    } while (now < until && watch_for_push());
  }
  MutexLock lock(mu_);
  if (planned != nullptr) {
    *planned = planned_;
  }
  planned_ = Clock::time_point::min();
  if (armed_) {
    uint64_t rings = 0;
    // Not rung yet (the task's own time came first): stopped, so that it does not end the next
    // sleep early.
    if (read(fd_, &rings, sizeof rings) != static_cast<ssize_t>(sizeof rings)) {
      set_timer(Clock::time_point::max());
    }
    armed_ = false;
  }
  if (rung_now_) {
    uint64_t rings = 0;
    (void)read(now_fd_, &rings, sizeof rings);
    rung_now_ = false;
  }
}

}  // namespace vlt::zeu::proxy::device_manager
