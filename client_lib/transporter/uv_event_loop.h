// The client library's libuv loop and the one thread that runs it. libuv handles are touched
// only on that thread: other threads hand work over through `post`, the one path onto the loop
// (a locked queue and one async wake-up). Thread-safe: any thread may post, run_sync or stop.
#pragma once

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/base/mutex.h"
#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

struct StreamBox;

// The environment variable that bounds how long the client library's threads watch: the longest
// watch in microseconds, 0 for none (every wait sleeps). Read once, as the first loop starts; the
// default policy holds when it is unset or not a number (concurrent::parse_longest_watch).
inline constexpr const char* kClientWatchVariable = "CLIENT_WATCH_US";

class UVEventLoop {
 public:
  using Work = std::function<void()>;

  // `task_name` names the loop task (the task factory puts "task_" in front). Not started.
  explicit UVEventLoop(std::string task_name);
  // Stops the loop when it still runs; must not run on the loop thread.
  ~UVEventLoop();
  UVEventLoop(const UVEventLoop&) = delete;
  UVEventLoop& operator=(const UVEventLoop&) = delete;

  // Initialises the loop and its wake-up, then starts the loop thread. 0, or
  // ZQ_CONNECTION_ERROR when libuv refuses (the error line says why) or it was started before.
  [[nodiscard]] int start();

  // Queues `work` for the loop thread and wakes it; works run in the order posted.
  // ZQ_CONNECTION_ERROR when the loop is not running (the work is dropped).
  [[nodiscard]] int post(Work work);

  // Runs `work` on the loop thread and returns once it has run (at once, inline, when called on
  // the loop thread). ZQ_CONNECTION_ERROR when the loop is not running (the work did not run).
  [[nodiscard]] int run_sync(const Work& work);

  // Closes every handle of the loop (pending connects and writes end with their cancelled
  // status), ends the loop thread and waits for it. Idempotent; not on the loop thread.
  int stop();

  [[nodiscard]] bool on_loop_thread() const;
  [[nodiscard]] bool running() const;
  // The loop itself: for libuv calls on the loop thread only.
  [[nodiscard]] uv_loop_t* loop() { return &loop_; }
  // Loop thread: something arrived or was handed over, so more may follow soon.
  void note_activity() { concurrent::note_loop_activity(); }
  // Loop thread: what was awaited came whole; nothing more is due within microseconds.
  void note_rest() { concurrent::note_loop_rest(); }

 private:
  using LoopTask = concurrent::Task<UVEventLoop*>;

  static void on_wake(uv_async_t* async);
  void drain_posted();
  void close_all_handles();
  // uv_loop_close, with the loop's own descriptors forgotten as it closes them.
  int close_loop();

  const std::string task_name_;
  logger::LoggerPtr logger_;
  uv_loop_t loop_{};
  uv_async_t wake_{};
  std::shared_ptr<LoopTask> task_;
  std::atomic<std::thread::id> loop_thread_id_{};  // recorded by the loop thread's first work

  mutable Mutex mutex_;
  // True from start until stop: while it holds, `wake_` is open and may be sent.
  bool accepting_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  std::deque<Work> posted_ GUARDED_BY(mutex_);
  Mutex stop_mutex_;  // serialises stop() callers
};

// A libuv stream handle (TCP or pipe), or a watch of one, on the heap, freed by its close callback,
// so that no object outside the loop owns handle memory and a handle is never used again once
// closed.
// Loop thread only.
class UVTransceiver;
struct ConnectAttempt;
struct StreamBox {
  StreamBox() { handle.handle.data = this; }
  union {
    uv_handle_t handle;
    uv_stream_t stream;
    uv_tcp_t tcp;
    uv_pipe_t pipe;
    uv_poll_t poll;    // a watch for room to write (UVTransceiver)
    uv_timer_t timer;  // the watch of an unfinished answer (UVTransceiver)
  } handle{};
  uv_connect_t connect_request{};
  std::shared_ptr<ConnectAttempt> attempt;  // the connect attempt in progress, if any
  std::weak_ptr<UVTransceiver> reader;      // the transceiver reading this stream, if any
  // The descriptor the handle owns, once recorded (descriptor_ledger.h); closed by uv_close.
  int recorded_fd = -1;
};

// Closes the box's handle unless it is closing already; the box is freed once libuv is done.
void close_stream(StreamBox* box);

}  // namespace vlt::zeu::client_lib
