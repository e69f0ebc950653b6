/*
 * The open flag and the note bits share one mutex, so a post that races a close either lands first
 * or is refused.
 */
#include "proxy/transporter/loop_signal.h"

#include <utility>

namespace vlt::zeu::proxy::transporter {

int LoopSignal::open(uv_loop_t* loop, void* data, uv_async_cb callback) {
  const int r = uv_async_init(loop, &async_, callback);
  async_.data = data;
  MutexLock lock(mu_);
  open_ = r == 0;
  return r;
}

bool LoopSignal::post(unsigned what) {
  MutexLock lock(mu_);
  if (!open_) {
    return false;
  }
  // Notes are ORed in before the wake-up, so the callback's one take sees every note posted so
  // far.
  notes_ |= what;
  return uv_async_send(&async_) == 0;
}

unsigned LoopSignal::take() {
  MutexLock lock(mu_);
  return std::exchange(notes_, 0u);
}

bool LoopSignal::close(uv_close_cb on_closed) {
  {
    MutexLock lock(mu_);
    // Clearing open_ under the lock means no later post sends on a closing handle.
    if (!std::exchange(open_, false)) {
      return false;
    }
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&async_), on_closed);
  return true;
}

}  // namespace vlt::zeu::proxy::transporter
