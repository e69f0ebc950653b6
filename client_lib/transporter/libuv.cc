/*
 * Adapts the ILibuv interface to libuv itself: every method passes its arguments straight through
 * to the matching uv_ call and hands back its return code, so libuv's own argument checks and
 * error codes, such as UV_EINVAL and UV_EALREADY, reach the caller untouched.
 */
#include "client_lib/transporter/libuv.h"

namespace vlt::zeu::client_lib {

// A non-zero ipc makes the pipe able to carry handles; write2 with a send handle needs it.
int32_t Libuv::pipe_init(uv_loop_t* loop, uv_pipe_t* pipe, int32_t ipc) {
  return uv_pipe_init(loop, pipe, ipc);
}

uv_buf_t Libuv::buf_init(char* base, uint32_t length) { return uv_buf_init(base, length); }

int32_t Libuv::pipe_open(uv_pipe_t* pipe, int32_t handle_number) {
  return uv_pipe_open(pipe, handle_number);
}

int32_t Libuv::pipe_bind(uv_pipe_t* pipe, const char* name) { return uv_pipe_bind(pipe, name); }

// Returns nothing: a failure to connect arrives as the status passed to callback.
void Libuv::pipe_connect(uv_connect_t* request, uv_pipe_t* pipe, const char* name,
                         uv_connect_cb callback) {
  uv_pipe_connect(request, pipe, name, callback);
}

int32_t Libuv::pipe_pending_count(uv_pipe_t* pipe) { return uv_pipe_pending_count(pipe); }

int32_t Libuv::async_init(uv_loop_t* loop, uv_async_t* async, uv_async_cb callback) {
  return uv_async_init(loop, async, callback);
}

int32_t Libuv::async_send(uv_async_t* async) { return uv_async_send(async); }

// A stream that is already reading is refused with UV_EALREADY.
int32_t Libuv::read_start(uv_stream_t* stream, uv_alloc_cb alloc_callback,
                          uv_read_cb read_callback) {
  return uv_read_start(stream, alloc_callback, read_callback);
}

int32_t Libuv::write(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[],
                     uint32_t count, uv_write_cb callback) {
  return uv_write(request, stream, buffers, count, callback);
}

int32_t Libuv::write2(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[],
                      uint32_t count, uv_stream_t* send_handle, uv_write_cb callback) {
  return uv_write2(request, stream, buffers, count, send_handle, callback);
}

}  // namespace vlt::zeu::client_lib
