#include "client_lib/transporter/uv_event_loop.h"

#include <oxa/zq_status.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "client_lib/transporter/descriptor_ledger.h"

namespace vlt::zeu::client_lib {

namespace {

// Once per process, before any thread of the library watches.
void apply_watch_variable() {
  static std::once_flag applied;
  std::call_once(applied, [] {
    if (const auto longest = concurrent::parse_longest_watch(std::getenv(kClientWatchVariable))) {
      concurrent::set_longest_watch(*longest);
    }
  });
}

// The descriptors a loop holds of its own (-1 for none): its epoll descriptor, the pipe its
// signal watcher reads (made by every loop) and what wakes it from other threads (an eventfd, or a
// pipe's two ends where there is none). libuv opens them in uv_loop_init and at a loop's first
// async handle, and closes them in uv_loop_close.
std::array<int, 5> loop_descriptors(uv_loop_t* loop) {
  return {uv_backend_fd(loop), loop->signal_pipefd[0], loop->signal_pipefd[1],
          loop->async_io_watcher.fd, loop->async_wfd};
}

}  // namespace

void close_stream(StreamBox* box) {
  if (box == nullptr || uv_is_closing(&box->handle.handle) != 0) {
    return;
  }
  // A stream's descriptor is closed inside uv_close: forgotten under the same lock.
  DescriptorChange change;
  if (box->recorded_fd >= 0) {
    change.closing(box->recorded_fd);
    box->recorded_fd = -1;
  }
  uv_close(&box->handle.handle,
           [](uv_handle_t* handle) { delete static_cast<StreamBox*>(handle->data); });
}

UVEventLoop::UVEventLoop(std::string task_name)
    : task_name_(std::move(task_name)), logger_(logger::get_logger("UVTransporter")) {}

UVEventLoop::~UVEventLoop() { stop(); }

int UVEventLoop::start() {
  apply_watch_variable();
  MutexLock lock(mutex_);
  if (started_) {
    return ZQ_CONNECTION_ERROR;
  }
  started_ = true;
  // Both initialisations happen before the loop thread exists, so they race with nothing. They
  // open the loop's own descriptors, recorded as they are opened.
  {
    DescriptorChange change;
    if (const int rc = uv_loop_init(&loop_); rc < 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed to init loop err=", rc,
                       " str=", uv_strerror(rc));
      return ZQ_CONNECTION_ERROR;
    }
    if (const int rc = uv_async_init(&loop_, &wake_, &UVEventLoop::on_wake); rc < 0) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed stop async err=", rc,
                       " str=", uv_strerror(rc));
      uv_loop_close(&loop_);
      return ZQ_CONNECTION_ERROR;
    }
    for (const int fd : loop_descriptors(&loop_)) {
      change.opened(fd);
    }
  }
  wake_.data = this;
  task_ = concurrent::make_task<UVEventLoop*>(
      task_name_, [](const std::shared_ptr<LoopTask>& task, UVEventLoop* self) {
        while (!task->stop_requested()) {
          task->increment_progress();
          const int rc = uv_run(&self->loop_, UV_RUN_ONCE);
          // uv_run answers with a count, not a status: uv_strerror would allocate a text for it.
          self->logger_->trace("uv_run ret=", rc);
          // An answer usually follows a request within microseconds.
          concurrent::poll_after_activity(
              [self] { return uv_run(&self->loop_, UV_RUN_NOWAIT) != 0; });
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
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to start the loop task: ", e.what());
    uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    (void)close_loop();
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
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to send request");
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
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to join the loop task: ", e.what());
  }
  // The thread has ended: the loop is this thread's alone now.
  uv_run(&loop_, UV_RUN_NOWAIT);
  if (const int rc = close_loop(); rc < 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to close loop err=", rc,
                     " str=", uv_strerror(rc));
  }
  return ZQ_SUCCESS;
}

int UVEventLoop::close_loop() {
  DescriptorChange change;
  const auto descriptors = loop_descriptors(&loop_);
  const int rc = uv_loop_close(&loop_);
  if (rc == 0) {
    for (const int fd : descriptors) {
      change.closing(fd);
    }
  }
  return rc;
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
      OXA_LOG_REPEATED(*logger_, logger::kError, "loop work failed: ", e.what());
    } catch (...) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "loop work failed");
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
        if (handle == reinterpret_cast<uv_handle_t*>(&self->wake_)) {
          uv_close(handle, nullptr);
        } else {
          // Every other handle of this loop is a StreamBox.
          close_stream(static_cast<StreamBox*>(handle->data));
        }
      },
      this);
}

}  // namespace vlt::zeu::client_lib
