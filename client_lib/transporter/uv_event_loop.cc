#include "client_lib/transporter/uv_event_loop.h"

#include <oxa/zq_status.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

namespace vlt::zeu::client_lib {

void close_stream(StreamBox* box) {
  if (box == nullptr || uv_is_closing(&box->handle.handle) != 0) {
    return;
  }
  uv_close(&box->handle.handle,
           [](uv_handle_t* handle) { delete static_cast<StreamBox*>(handle->data); });
}

UVEventLoop::UVEventLoop(std::string task_name)
    : task_name_(std::move(task_name)), logger_(logger::get_logger("UVTransporter")) {}

UVEventLoop::~UVEventLoop() { stop(); }

int UVEventLoop::start() {
  MutexLock lock(mutex_);
  if (started_) {
    return ZQ_CONNECTION_ERROR;
  }
  started_ = true;
  // Both initialisations happen before the loop thread exists, so they race with nothing.
  if (const int rc = uv_loop_init(&loop_); rc < 0) {
    logger_->error("failed to init loop err=", rc, " str=", uv_strerror(rc));
    return ZQ_CONNECTION_ERROR;
  }
  if (const int rc = uv_async_init(&loop_, &wake_, &UVEventLoop::on_wake); rc < 0) {
    logger_->error("failed stop async err=", rc, " str=", uv_strerror(rc));
    uv_loop_close(&loop_);
    return ZQ_CONNECTION_ERROR;
  }
  wake_.data = this;
  // Without the timer (no descriptor left) the loop is woken for an answer only by the answer.
  answer_timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (answer_timer_fd_ >= 0 && uv_poll_init(&loop_, &answer_timer_, answer_timer_fd_) < 0) {
    ::close(answer_timer_fd_);  // not registered: nothing to close but the descriptor
    answer_timer_fd_ = -1;
  }
  if (answer_timer_fd_ >= 0) {
    answer_timer_.data = this;
    // Not started: the handle is closed with the others, the timer set goes off unheard.
    (void)uv_poll_start(&answer_timer_, UV_READABLE, &UVEventLoop::on_answer_timer);
  }
  task_ = concurrent::make_task<UVEventLoop*>(
      task_name_, [](const std::shared_ptr<LoopTask>& task, UVEventLoop* self) {
        while (!task->stop_requested()) {
          task->increment_progress();
          const int rc = uv_run(&self->loop_, UV_RUN_ONCE);
          // uv_run answers with a count, not a status: uv_strerror would allocate a text for it.
          self->logger_->trace("uv_run ret=", rc);
          // An answer usually follows a request within microseconds.
          self->polling_.store(true);
          concurrent::poll_after_activity(
              [self] { return uv_run(&self->loop_, UV_RUN_NOWAIT) != 0; },
              [self] { return self->answer_expected(); });
          self->polling_.store(false);
          if (uv_loop_alive(&self->loop_) == 0) {
            break;  // every handle is closed: stop() has run its close-all work
          }
        }
        // A thread made later may get this thread's id: it must not pass for the loop thread.
        self->loop_thread_id_.store(std::thread::id());
      });
  try {
    // The thread id is known only once the thread runs; the first posted work records it.
    posted_.emplace_back([this] { loop_thread_id_.store(std::this_thread::get_id()); });
    accepting_ = true;
    task_->start(this);
  } catch (const std::exception& e) {
    accepting_ = false;
    posted_.clear();
    logger_->error("failed to start the loop task: ", e.what());
    uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
    if (answer_timer_fd_ >= 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&answer_timer_), nullptr);
    }
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
    close_answer_timer_fd();
    return ZQ_CONNECTION_ERROR;
  }
  uv_async_send(&wake_);
  return ZQ_SUCCESS;
}

int UVEventLoop::post(Work work) {
  MutexLock lock(mutex_);
  if (!accepting_) {
    return ZQ_CONNECTION_ERROR;
  }
  posted_.push_back(std::move(work));
  // Sent under the mutex: the wake-up is closed only after accepting_ went false under it.
  if (const int rc = uv_async_send(&wake_); rc < 0) {
    logger_->error("failed to send request");
    return ZQ_CONNECTION_ERROR;
  }
  return ZQ_SUCCESS;
}

int UVEventLoop::run_sync(const Work& work) {
  if (on_loop_thread()) {
    work();
    return ZQ_SUCCESS;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (const int rc = post([&work, done] {
        // The caller is told even when the work throws (the loop logs the exception).
        try {
          work();
        } catch (...) {
          done->set_value();
          throw;
        }
        done->set_value();
      });
      rc != ZQ_SUCCESS) {
    return rc;
  }
  // Works posted before stop() run before its close-all work, so this always completes.
  finished.wait();
  return ZQ_SUCCESS;
}

int UVEventLoop::stop() {
  MutexLock stop_lock(stop_mutex_);
  {
    MutexLock lock(mutex_);
    if (!accepting_) {
      return ZQ_SUCCESS;
    }
    posted_.emplace_back([this] { close_all_handles(); });
    accepting_ = false;
    uv_async_send(&wake_);
  }
  task_->stop();
  try {
    (void)task_->join();
  } catch (const std::exception& e) {
    logger_->error("failed to join the loop task: ", e.what());
  }
  // The thread has ended: the loop is this thread's alone now.
  uv_run(&loop_, UV_RUN_NOWAIT);
  if (const int rc = uv_loop_close(&loop_); rc < 0) {
    logger_->error("failed to close loop err=", rc, " str=", uv_strerror(rc));
  }
  close_answer_timer_fd();
  return ZQ_SUCCESS;
}

void UVEventLoop::close_answer_timer_fd() {
  // Its handle is closed; no thread sets it any more (accepting_ is false).
  if (answer_timer_fd_ >= 0) {
    ::close(answer_timer_fd_);
    answer_timer_fd_ = -1;
  }
}

void UVEventLoop::expect_answer_by(std::chrono::steady_clock::time_point by) {
  const int64_t by_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(by.time_since_epoch()).count();
  // The latest expectation holds: an earlier answer ends nobody else's.
  int64_t current = answer_expected_by_.load(std::memory_order_relaxed);
  while (by_ns > current &&
         !answer_expected_by_.compare_exchange_weak(current, by_ns, std::memory_order_relaxed)) {
  }
}

void UVEventLoop::watch_for_answer(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  if (from <= now) {
    expect_answer_by(until);
    // Set before the look: a loop thread that stops polling now sees the expectation after it
    // polled last. One that is still polling needs nothing more.
    if (polling_.load()) {
      return;
    }
  }
  const int64_t from_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
  const int64_t until_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  MutexLock lock(mutex_);
  if (!accepting_) {
    return;
  }
  if (from <= now || answer_timer_fd_ < 0) {
    (void)uv_async_send(&wake_);  // its turn notes activity: it polls while the answer is due
    return;
  }
  // The expectation begins when the timer goes off: a turn of the loop before then (another
  // connection's) does not start the poll early.
  answer_timer_until_ns_ = std::max(answer_timer_until_ns_, until_ns);
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (answer_timer_at_ns_ > now_ns && answer_timer_at_ns_ <= from_ns) {
    return;  // set to go off no later already
  }
  answer_timer_at_ns_ = from_ns;
  // The steady clock is the monotonic one: an absolute time of it goes off when it is reached.
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(from_ns / 1000000000);
  at.it_value.tv_nsec = static_cast<long>(from_ns % 1000000000);
  (void)::timerfd_settime(answer_timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr);
}

void UVEventLoop::on_answer_timer(uv_poll_t* handle, int /*status*/, int /*events*/) {
  auto* self = static_cast<UVEventLoop*>(handle->data);
  uint64_t expirations = 0;
  (void)::read(self->answer_timer_fd_, &expirations, sizeof(expirations));
  int64_t until_ns = 0;
  {
    MutexLock lock(self->mutex_);
    until_ns = std::exchange(self->answer_timer_until_ns_, 0);
  }
  self->expect_answer_by(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until_ns)));
  // Its turn counts as activity: the thread polls after it while the answer is due.
  self->note_activity();
}

bool UVEventLoop::answer_expected() const {
  const int64_t by_ns = answer_expected_by_.load(std::memory_order_relaxed);
  return by_ns != 0 &&
         std::chrono::steady_clock::now().time_since_epoch() < std::chrono::nanoseconds(by_ns);
}

bool UVEventLoop::on_loop_thread() const {
  return std::this_thread::get_id() == loop_thread_id_.load();
}

bool UVEventLoop::running() const {
  MutexLock lock(mutex_);
  return accepting_;
}

void UVEventLoop::on_wake(uv_async_t* async) {
  static_cast<UVEventLoop*>(async->data)->drain_posted();
}

void UVEventLoop::drain_posted() {
  note_activity();
  std::deque<Work> batch;
  {
    MutexLock lock(mutex_);
    batch.swap(posted_);
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (const std::exception& e) {
      logger_->error("loop work failed: ", e.what());
    } catch (...) {
      logger_->error("loop work failed");
    }
  }
}

void UVEventLoop::close_all_handles() {
  uv_walk(
      &loop_,
      [](uv_handle_t* handle, void* arg) {
        auto* self = static_cast<UVEventLoop*>(arg);
        if (uv_is_closing(handle) != 0) {
          return;
        }
        if (handle == reinterpret_cast<uv_handle_t*>(&self->wake_) ||
            handle == reinterpret_cast<uv_handle_t*>(&self->answer_timer_)) {
          uv_close(handle, nullptr);
        } else {
          // Every other handle of this loop is a StreamBox.
          close_stream(static_cast<StreamBox*>(handle->data));
        }
      },
      this);
}

}  // namespace vlt::zeu::client_lib
