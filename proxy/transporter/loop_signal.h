// LoopSignal: one connection's wake-up of its loop thread. Any thread notes what the loop thread
// should do and wakes it; the loop thread takes the notes in the wake-up's callback, outside every
// other callback of the connection. Posting is safe from any thread until the loop thread closes
// it; notes posted after that are dropped.
#pragma once

#include <uv.h>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace vlt::zeu::proxy::transporter {

class LoopSignal {
 public:
  // What the loop thread should do for the connection.
  enum Note : unsigned {
    kReplies = 1u << 0,  // write the replies queued for it
    kLook = 1u << 1,     // look whether it reads on (its holdings decided, or may decide, anew)
    kClose = 1u << 2,    // end the connection
  };

  LoopSignal() = default;
  LoopSignal(const LoopSignal&) = delete;
  LoopSignal& operator=(const LoopSignal&) = delete;

  // Loop thread: registers the wake-up on `loop`; `callback` runs with `data` as the handle's
  // data. The libuv status.
  int open(uv_loop_t* loop, void* data, uv_async_cb callback) EXCLUDES(mu_);
  // Any thread: notes `what` and wakes the loop thread (one wake-up for the notes posted before
  // it looks). False when the wake-up failed or the signal is closed.
  bool post(unsigned what) EXCLUDES(mu_);
  // Loop thread, in the callback: the notes posted since the last take.
  [[nodiscard]] unsigned take() EXCLUDES(mu_);
  // Loop thread: no post wakes the loop from now on; the handle closes with `on_closed`. False
  // when it was not open.
  bool close(uv_close_cb on_closed) EXCLUDES(mu_);

 private:
  Mutex mu_;
  uv_async_t async_{};
  bool open_ GUARDED_BY(mu_) = false;
  unsigned notes_ GUARDED_BY(mu_) = 0;
};

}  // namespace vlt::zeu::proxy::transporter
