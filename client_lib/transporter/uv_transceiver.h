// One connection's framing. Requests come from any thread, each written as its 64-byte header
// followed by its payload: by the calling thread itself when nothing of the connection waits
// for the loop thread (send_now; it waits for room while the peer reads, and hands the rest to
// the loop thread when the peer stops reading), otherwise by the loop thread in the order they
// were handed over; a write never starts while another frame is unfinished. The loop thread reads
// from a frame's start into a buffer of its own (one read brings a header and a small payload, or
// several small frames), then a longer payload straight into the buffers its request registered
// (or a vector sized by what that request may receive); no byte ever goes past the end of a
// piece or of its frame. Each complete response goes to the attached session. A read or write
// error, or a response larger than any response may be, ends the connection and tells the
// session; a response larger than its request can receive fails that request at the frame's
// header, and its payload is read and dropped. A response begun and then silent for the stall
// bound (answer_stall_bound) ends the connection as lost, whether its bytes were taken or dropped:
// the session's later calls are not held up behind bytes that never come. Thread-safe: send,
// send_now, stop, set_session and cancel_receive may be called from any thread; apart from a
// caller's own write, everything that touches the stream runs on the loop thread.
#pragma once

#include <uv.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/transporter/i_libuv.h"
#include "client_lib/transporter/i_transceiver.h"
#include "client_lib/transporter/uv_event_loop.h"
#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"
#include "common/metrics/metric_collector.h"

namespace vlt::zeu::client_lib {

class Request;

// How long a response begun may bring no byte before its connection is taken as lost: kAnswerStall
// times the wait scale, never less than kMinAnswerStall (a service's writer may be held up that
// long on a loaded machine). Counted from the last byte that came, however slowly bytes come.
inline constexpr std::chrono::seconds kAnswerStall{30};
inline constexpr std::chrono::seconds kMinAnswerStall{2};
[[nodiscard]] std::chrono::milliseconds answer_stall_bound();

class UVTransceiver final : public ITransceiver,
                            public std::enable_shared_from_this<UVTransceiver> {
 public:
  // `stream` is a connected stream of `loop`; the transceiver reads, writes and closes it.
  // `watch_window`: its connector set every TCP liveness option (tcp_liveness.h), so the window
  // watch runs.
  UVTransceiver(std::string name, std::shared_ptr<UVEventLoop> loop, StreamBox* stream,
                std::shared_ptr<Protocol> protocol, bool watch_window);
  ~UVTransceiver() override;

  int32_t on_response(std::shared_ptr<protocol::proxy_resp> header,
                      std::shared_ptr<IOxaPayload> payload) override;
  int32_t send(std::shared_ptr<protocol::proxy_req> header,
               std::shared_ptr<IOxaPayload> payload) override;
  int32_t send_now(std::shared_ptr<protocol::proxy_req> header,
                   std::shared_ptr<IOxaPayload> payload, bool* taken) override;
  int32_t set_session(std::shared_ptr<Session> session) override;
  std::shared_ptr<IOxaPayload> make_raw_payload(const uint64_t* addresses, const uint32_t* sizes,
                                                uint32_t count) override;
  std::shared_ptr<IOxaPayload> make_sfd_payload(
      std::shared_ptr<std::vector<char*>> handle_texts,
      std::shared_ptr<std::vector<uint64_t>> offsets,
      std::shared_ptr<std::vector<uint64_t>> sizes) override;
  std::shared_ptr<IOxaPayload> make_vector_payload(
      std::shared_ptr<std::vector<uint8_t>> data) override;
  int32_t init() override;
  int32_t run() override;
  int32_t stop() override;
  int32_t disconnect() override;
  void cancel_receive(uint64_t request_id) override;
  [[nodiscard]] std::shared_ptr<Protocol> get_protocol() override { return protocol_; }

 private:
  struct WriteOp;
  // Where the payload of the frame being read goes.
  enum class Sink { kNone, kBuffers, kDiscard };

  // Loop thread only.
  static void alloc_callback(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void read_callback(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void on_send_done_from_libuv(uv_write_t* request, int status);
  void alloc_read_buffer(uv_buf_t* buf);
  void on_read(ssize_t nread);
  // Frames the `count` bytes read into the start buffer.
  void take_started(std::size_t count);
  // Moves `count` payload bytes read into the start buffer to where the frame's payload goes.
  void take_payload(const uint8_t* bytes, uint64_t count);
  // The registered piece the next payload byte goes to, or null.
  payload_buffer* current_piece();
  void on_header_complete();
  // Wakes the waiter of the response being read once little of its payload is left.
  void complete_frame();
  void write_request(const std::shared_ptr<protocol::proxy_req>& header,
                     const std::shared_ptr<IOxaPayload>& payload);
  void write_frame(const std::shared_ptr<protocol::proxy_req>& header,
                   const std::shared_ptr<IOxaPayload>& payload);
  // The rest of a frame that a caller's thread began.
  void write_rest(WriteOp* op);
  // Descriptor-carrying requests (client_lib/shm/descriptor_passing.h) go out with sendmsg once
  // every byte queued before them is in the kernel; requests queued after them wait behind them.
  void flush_held();
  [[nodiscard]] bool send_held_descriptors();
  void wait_for_room(int socket_fd);
  static void on_room(uv_poll_t* poll, int status, int events);
  void stop_waiting_for_room();
  [[nodiscard]] int32_t submit(WriteOp* op);
  // The frame's pieces in write order: the header, then the payload's pieces.
  std::vector<uv_buf_t> frame_pieces(const std::shared_ptr<protocol::proxy_req>& header,
                                     const std::shared_ptr<IOxaPayload>& payload);
  // Any thread: the trace dump and the request counter of one request handed over.
  void count_request(const protocol::proxy_req& header);
  // Any thread: one frame handed to the loop thread has all its bytes in the kernel (or will
  // never be written).
  void release_frame();
  // The stall watch: a timer that runs while a response is unfinished and looks, when it fires,
  // how long ago its last byte came.
  void watch_stall();
  static void on_stall_timer(uv_timer_t* timer);
  void check_stall();
  [[nodiscard]] bool bytes_waiting();
  void stop_stall_watch();
  // The window watch of a TCP connection: the user time-out follows whether the service keeps
  // its window shut (client_lib/transporter/tcp_liveness.h).
  static void on_window_timer(uv_timer_t* timer);
  void follow_window();
  void connection_lost();
  void close_connection();
  void reset_receive_state();

  std::shared_ptr<Session> attached_session();
  std::string client_id();

  const std::string name_;
  const std::shared_ptr<UVEventLoop> loop_;
  const std::shared_ptr<Protocol> protocol_;
  logger::LoggerPtr logger_;
  std::shared_ptr<ILibuv> libuv_;
  const bool trace_enabled_;
  Mutex request_counter_mutex_;
  std::shared_ptr<common::stats::MetricCollector> request_counter_
      GUARDED_BY(request_counter_mutex_);
  std::shared_ptr<common::stats::MetricCollector> response_counter_;  // loop thread
  std::shared_ptr<common::stats::MetricCollector> latency_collector_;

  // Loop thread only (the destructor reads them once no loop work can hold this object).
  StreamBox* stream_;
  bool closed_ = false;
  std::shared_ptr<protocol::proxy_resp> header_;
  uint32_t header_bytes_ = 0;
  uint64_t payload_left_ = 0;
  Sink sink_ = Sink::kNone;
  std::shared_ptr<IOxaPayload> payload_;
  std::shared_ptr<PayloadBufferList> buffers_;
  std::size_t buffer_index_ = 0;
  uint64_t buffer_bytes_ = 0;
  uint64_t receiving_id_ = 0;
  // The frame's payload is more than its request can receive: the request completed with
  // kNoUsableAnswer at the frame's header, and the payload is dropped.
  bool answered_ = false;
  std::vector<uint8_t> discard_;
  std::vector<uint8_t> start_;    // the read buffer at a frame's start
  bool read_into_start_ = false;  // the last buffer offered was start_
  struct HeldRequest {
    std::shared_ptr<protocol::proxy_req> header;
    std::shared_ptr<IOxaPayload> payload;
  };
  std::deque<HeldRequest> held_;
  StreamBox* room_watch_ = nullptr;  // polls a duplicate of the connection for room to write
  int room_watch_fd_ = -1;
  StreamBox* stall_timer_ = nullptr;  // the stall watch; made by init
  uint64_t last_byte_ms_ = 0;  // the loop's time (uv_now) of the last read that brought bytes
  const bool watch_window_;
  StreamBox* window_timer_ = nullptr;  // the window watch; made by init when watch_window_
  bool user_timeout_on_ = true;        // as the connector set it

  // Who may write: a caller's thread only while no frame waits for the loop thread.
  Mutex write_mutex_;
  int write_fd_ GUARDED_BY(write_mutex_) = -1;  // the connection's descriptor; -1 once closing
  // Frames handed to the loop thread whose bytes are not all in the kernel yet.
  uint32_t loop_frames_ GUARDED_BY(write_mutex_) = 0;

  Mutex mutex_;
  std::shared_ptr<Session> session_ GUARDED_BY(mutex_);
  bool lost_ GUARDED_BY(mutex_) = false;  // the connection is closed: no session may attach
};

}  // namespace vlt::zeu::client_lib
