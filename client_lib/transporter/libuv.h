// Forwards every ILibuv operation to libuv and returns its result unchanged. No state; each call
// has the thread rules of the libuv function it forwards to (only async_send is for any thread).
#pragma once

#include "client_lib/transporter/i_libuv.h"

namespace vlt::zeu::client_lib {

class Libuv final : public ILibuv {
 public:
  int32_t pipe_init(uv_loop_t* loop, uv_pipe_t* pipe, int32_t ipc) override;
  [[nodiscard]] uv_buf_t buf_init(char* base, uint32_t length) override;
  int32_t pipe_open(uv_pipe_t* pipe, int32_t handle_number) override;
  int32_t pipe_bind(uv_pipe_t* pipe, const char* name) override;
  void pipe_connect(uv_connect_t* request, uv_pipe_t* pipe, const char* name,
                    uv_connect_cb callback) override;
  int32_t pipe_pending_count(uv_pipe_t* pipe) override;
  int32_t async_init(uv_loop_t* loop, uv_async_t* async, uv_async_cb callback) override;
  int32_t async_send(uv_async_t* async) override;
  int32_t read_start(uv_stream_t* stream, uv_alloc_cb alloc_callback,
                     uv_read_cb read_callback) override;
  int32_t write(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[],
                uint32_t count, uv_write_cb callback) override;
  int32_t write2(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[],
                 uint32_t count, uv_stream_t* send_handle, uv_write_cb callback) override;
};

}  // namespace vlt::zeu::client_lib
