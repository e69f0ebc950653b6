// The libuv calls the transceiver makes, behind an interface so that tests can stand in for them.
// Each operation has the role and result of the libuv function of the same name.
#pragma once

#include <uv.h>

#include <cstdint>

namespace vlt::zeu::client_lib {

class ILibuv {
 public:
  virtual ~ILibuv() = default;
  virtual int32_t pipe_init(uv_loop_t* loop, uv_pipe_t* pipe, int32_t ipc) = 0;
  [[nodiscard]] virtual uv_buf_t buf_init(char* base, uint32_t length) = 0;
  virtual int32_t pipe_open(uv_pipe_t* pipe, int32_t handle_number) = 0;
  virtual int32_t pipe_bind(uv_pipe_t* pipe, const char* name) = 0;
  virtual void pipe_connect(uv_connect_t* request, uv_pipe_t* pipe, const char* name,
                            uv_connect_cb callback) = 0;
  // 0 for a pipe opened with handle passing off, else the received handles waiting.
  virtual int32_t pipe_pending_count(uv_pipe_t* pipe) = 0;
  virtual int32_t async_init(uv_loop_t* loop, uv_async_t* async, uv_async_cb callback) = 0;
  // The one call that any thread may make.
  virtual int32_t async_send(uv_async_t* async) = 0;
  virtual int32_t read_start(uv_stream_t* stream, uv_alloc_cb alloc_callback,
                             uv_read_cb read_callback) = 0;
  virtual int32_t write(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[],
                        uint32_t count, uv_write_cb callback) = 0;
  virtual int32_t write2(uv_write_t* request, uv_stream_t* stream, const uv_buf_t buffers[],
                         uint32_t count, uv_stream_t* send_handle, uv_write_cb callback) = 0;
};

}  // namespace vlt::zeu::client_lib
