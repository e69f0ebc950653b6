// UVTransReceiver: one accepted connection (socket file, pipe or TCP). On the loop thread it reads
// the byte stream one request frame at a time: a read at a frame's start takes the header and
// whatever follows (up to kFrameStartBytes) into the loop's own buffer, later reads go straight
// into the missing piece of the current frame; the header is checked before it sizes anything,
// and each complete frame goes to the client object. Replies go out through its ReplyWriter.
// Whether it reads on is its holdings' decision (ConnectionHoldings): the receiver follows it in
// one place (look), at the loop's wake-up, outside libuv's callbacks for the connection.
// On socket files the frames of shared-memory registration and of inference on passed handles
// bring descriptors of the client's memory as SCM_RIGHTS ancillary data, an inference's with
// their {offset, size} records after its payload (docs/shared_memory.md): those connections are
// read with recvmsg; the kernel ends a read at the end of the message that carried descriptors,
// so they belong to the last frame that starts in that read.
// Always owned by a shared pointer; the loop's handles keep it alive until they are closed.
#pragma once

#include <sys/socket.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/files/unique_fd.h"
#include "common/logging/logger_facade.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/transporter/holdings.h"
#include "proxy/transporter/i_server_transporter.h"
#include "proxy/transporter/i_trans_receiver.h"
#include "proxy/transporter/loop_signal.h"
#include "proxy/transporter/reply_writer.h"

namespace vlt::zeu::proxy::transporter {

using utils::UniqueFd;

// The connection handle of one accepted connection (TCP or pipe); stays at one address until its
// close callback.
union StreamHandle {
  uv_handle_t handle;
  uv_stream_t stream;
  uv_tcp_t tcp;
  uv_pipe_t pipe;
};

// Bytes a read at the start of a frame takes at most: the header, a small payload and the next
// small frames arrive in one system call.
inline constexpr std::size_t kFrameStartBytes = std::size_t{16} << 10;
// Request payload buffers up to this size are kept for later requests.
inline constexpr std::size_t kMaxKeptPayload = std::size_t{4} << 20;

// Runs the connections' loop on the calling thread until no handle is left; after a turn with
// reads or hand-overs it keeps turning without sleeping for a while, while a core is spare, as a
// connection's next request usually follows its answer within microseconds. uv_run's last
// answer (0).
int run_connection_loop(uv_loop_t* loop);

class UVTransReceiver : public ITransReceiver,
                        public std::enable_shared_from_this<UVTransReceiver> {
 public:
  // Loop thread. `connection` is an initialised (accepted) stream handle; the receiver owns it
  // from here on. `holdings` counts what it holds and decides when it may read on; a frame
  // announcing more than its budgets' frame_size closes the connection.
  UVTransReceiver(std::string name, std::unique_ptr<StreamHandle> connection,
                  std::shared_ptr<IServerTransporter> transporter,
                  std::shared_ptr<client_manager::IConnectedClient> client,
                  std::shared_ptr<ConnectionHoldings> holdings);
  ~UVTransReceiver() override;
  UVTransReceiver(const UVTransReceiver&) = delete;
  UVTransReceiver& operator=(const UVTransReceiver&) = delete;

  // Any thread: the reply's trace line to the request/response logger, then ReplyWriter::send.
  void send(std::shared_ptr<protocol::proxy_resp> header,
            std::shared_ptr<PayloadBytes> payload) override;
  // Loop thread: the client's disconnect (which calls exit); the connection is closed even when
  // the client leaves it open.
  void disconnect() override;
  std::string get_instance_name() override { return name_; }
  // Loop thread: registers the wake-up handle; the handles now keep the receiver alive.
  void init() override;
  // Loop thread, after init: starts reading (with recvmsg on socket files); the libuv status.
  // Reading pauses while the holdings hold it back or its unfinished frame waits for the frames'
  // room; a frame that does not come whole in its time (FrameClock) closes the connection.
  int32_t run() override;
  // Loop thread: stops reading, closes the connection and the wake-up handle, drops the client
  // and the transporter. Replies sent afterwards are dropped. Once.
  void exit() override;
  // Any thread: the loop thread disconnects the client (as for a closed connection) at its next
  // turn, outside any lock the caller may hold. Nothing happens once the connection is gone.
  void close_soon();

  [[nodiscard]] bool exited() const { return exited_; }
  // A registered descriptor's hold (null when the user holds as many as it may). Any thread.
  [[nodiscard]] std::shared_ptr<void> hold_registered_memory() override {
    return holdings_->hold_registered();
  }
  // The connection's counts, kept for its user while the hold lives. Any thread.
  [[nodiscard]] std::shared_ptr<void> hold_connection() override { return holdings_; }
  [[nodiscard]] const ConnectionHoldings& holdings() const { return *holdings_; }

 private:
  static void allocate_for_recv(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_recv_done_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void on_wake_cb(uv_async_t* handle);
  static void on_handle_closed(uv_handle_t* handle);
  static void on_readable_cb(uv_poll_t* handle, int status, int events);
  static void on_frame_time_cb(uv_timer_t* handle);

  // Follows the holdings' decision: starts or stops the reads, frames what was read before a
  // pause, and times the unfinished frame. Loop thread, at the wake-up (LoopSignal::kLook), never
  // inside libuv's callbacks for the connection, where libuv goes on to use its reading.
  void look();
  // Starts or stops the reads for `decided`, with the line that says why.
  void follow(Reading decided);
  // Stops the connection's reads (libuv's, or the poll of socket files), or starts them.
  void stop_reads();
  [[nodiscard]] int32_t start_reads();
  // After each read and look: keeps the frame timer running while a frame is unfinished and the
  // service does not hold its reading back.
  void time_frame();
  // Bytes of the connection wait in its socket, not read yet.
  [[nodiscard]] bool bytes_waiting() const;
  // Brings what the unfinished frame holds (bytes and descriptors) up to date in the holdings.
  void count_frame();

  // The buffer of the next read: the loop's frame-start buffer at a frame's start, else the
  // missing piece of the current frame; an empty one when the frame waits for room.
  void prepare_buffer_for_recv(uv_buf_t* buf);
  void missing_piece(uv_buf_t* buf);
  void on_recv_done(ssize_t nread);
  // Socket files: reads through a poll handle on a copy of the connection's descriptor.
  int32_t start_descriptor_reads();
  void read_with_descriptors();
  // Takes over the descriptors of one recvmsg for the current frame.
  void keep_descriptors(msghdr* message);
  // The payload of a frame whose header announces descriptors: one piece per descriptor when the
  // frame brought exactly that many, with one 16-byte {offset, size} record each (the payload of
  // a registration, 16 bytes per descriptor; after the 16-byte payload of an inference); else no
  // piece (the frame's descriptors are then closed).
  std::shared_ptr<IOxaPayload> make_descriptor_payload(const protocol::proxy_req& header);
  // Whether the connection reads now: its holdings let it, and nothing read before a pause waits.
  [[nodiscard]] bool reads_now() const;
  // Whether the frame brought exactly the descriptors and records its header announces.
  [[nodiscard]] bool descriptors_laid_out(const protocol::proxy_req& header) const;
  // False (after the error line) when the header may not be framed: wrong magic, or a payload
  // above the configured bound.
  bool check_header();
  void deliver_request();
  void reset_recv_state();
  // The frame's first bytes, read into the loop's buffer: fed to the framing piece by piece, as
  // reads straight into the frame would have brought them.
  void on_frame_start_read(std::size_t nread);
  // The bytes of the frame-start buffer at `next` that a read straight into the frame would have
  // taken first: the descriptors of the read go to the frame they belong to.
  void give_read_descriptors(const uint8_t* next, std::size_t left, std::vector<UniqueFd>& fds,
                             bool overflow);
  // Frames that followed a request which paused reading, read before the pause: framed now.
  void feed_held_bytes();
  // A payload buffer for `size` bytes: a kept one (the process's, given back by the last user of
  // an earlier request's payload) when one has the room, else a fresh one; it holds at most
  // kPayloadChunk bytes at first and grows as the bytes arrive.
  std::shared_ptr<PayloadBytes> take_payload_buffer(uint64_t size);
  // exit's closes of the connection's handles.
  void close_handles();

  const std::string name_;
  std::shared_ptr<client_manager::IConnectedClient> client_;
  std::shared_ptr<IServerTransporter> transporter_;
  logger::LoggerPtr logger_;
  logger::LoggerPtr req_resp_logger_;
  uint64_t client_id_ = 0;
  const std::shared_ptr<ConnectionHoldings> holdings_;

  // Receive state of the current frame (loop thread).
  uint64_t recv_bytes_read_ = 0;  // header and payload bytes
  // Bytes after the header, once the header is in and checked: the announced payload and the
  // records that follow it (an inference on passed handles).
  uint64_t payload_size_ = 0;
  std::shared_ptr<protocol::proxy_req> header_;
  std::shared_ptr<PayloadBytes> payload_;
  std::vector<UniqueFd> frame_fds_;   // descriptors received while reading this frame
  bool frame_fds_overflow_ = false;  // more than kMaxFrameDescriptors, or cut by the kernel
  bool frame_start_read_ = false;    // the current read goes to the loop's frame-start buffer

  std::unique_ptr<StreamHandle> connection_;
  // Socket files: libuv's pipe reads (read(2), which discards passed descriptors) are never
  // started; a poll handle on a copy of the descriptor reports readability and the receiver reads
  // with recvmsg. The loop's writes still go through the connection handle.
  bool reads_descriptors_ = false;
  uv_poll_t reader_{};  // open while reads_descriptors_, until exit
  UniqueFd reader_fd_;
  const std::shared_ptr<LoopSignal> signal_;  // shared with the holdings' listener
  std::shared_ptr<UVTransReceiver>* self_ref_ = nullptr;  // in the handles' user data
  int open_handles_ = 0;
  bool exited_ = false;
  // The decision the reads follow (loop thread); kOn once run started them.
  Reading followed_ = Reading::kHeldBack;
  uv_timer_t frame_timer_{};  // runs (uv_is_active) while time_frame times a frame
  bool frame_timer_open_ = false;
  bool counted_open_ = false;  // counted among the process's open connections
  // Bytes of the frame-start buffer not framed yet when reading paused, with the descriptors that
  // came with them (loop thread).
  std::vector<uint8_t> held_bytes_;
  std::vector<UniqueFd> held_fds_;
  bool held_fds_overflow_ = false;

  ReplyWriter writer_;
};

}  // namespace vlt::zeu::proxy::transporter
