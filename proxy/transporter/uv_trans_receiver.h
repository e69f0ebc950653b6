// UVTransReceiver: one accepted connection (socket file, pipe or TCP). On the loop thread it reads
// the byte stream one request frame at a time: a read at a frame's start takes the header and
// whatever follows (up to kFrameStartBytes) into the loop's own buffer, later reads go straight
// into the missing piece of the current frame; the header is checked before it sizes anything,
// and each complete frame goes to the client object. A reply handed to send is written at once
// by the sending thread when nothing of the connection waits to be written, else (and for what
// the socket did not take) by the loop thread, always in the order of the send calls.
// On socket files the frames of shared-memory registration and of inference on passed handles
// bring descriptors of the client's memory as SCM_RIGHTS ancillary data, an inference's with
// their {offset, size} records after its payload (docs/shared_memory.md): those connections are
// read with
// recvmsg; the kernel ends a read at the end of the message that carried descriptors, so they
// belong to the last frame that starts in that read.
// Always owned by a shared pointer; the loop's handles keep it alive until they are closed.
#pragma once

#include <sys/socket.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <functional>
#include <optional>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/files/unique_fd.h"
#include "common/logging/logger_facade.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/transporter/i_server_transporter.h"
#include "proxy/transporter/holdings.h"
#include "proxy/transporter/i_trans_receiver.h"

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
  struct PendingSend {
    std::shared_ptr<protocol::proxy_resp> header;
    std::shared_ptr<PayloadBytes> payload;
    uint64_t written = 0;  // header and payload bytes already on the socket
  };

  // Loop thread. `connection` is an initialised (accepted) stream handle; the receiver owns it
  // from here on. `holdings` counts what it holds and says when it may read on.
  // Frames announcing more than `max_payload_size` payload bytes close the connection.
  UVTransReceiver(std::string name, std::unique_ptr<StreamHandle> connection,
                  std::shared_ptr<IServerTransporter> transporter,
                  std::shared_ptr<client_manager::IConnectedClient> client,
                  uint64_t max_payload_size, std::shared_ptr<ConnectionHoldings> holdings);
  ~UVTransReceiver() override;
  UVTransReceiver(const UVTransReceiver&) = delete;
  UVTransReceiver& operator=(const UVTransReceiver&) = delete;

  // Any thread. Trace line of the reply to the request/response logger. When no earlier reply of
  // the connection waits to be written, the calling thread writes it (one non-blocking sendmsg;
  // a thread other than the loop's goes on writing a larger reply as the peer reads it, where the
  // watching policy would let it watch, for at most the longest watch, holding no lock the loop
  // thread needs meanwhile); what the socket does not take, and every reply behind one that
  // waits, is written by the loop thread, in the order of the calls. A failed write closes the
  // connection. After exit the reply is dropped.
  void send(std::shared_ptr<protocol::proxy_resp> header,
            std::shared_ptr<PayloadBytes> payload) override EXCLUDES(send_mutex_);
  // Loop thread: the client's disconnect (which calls exit); the connection is closed even when
  // the client leaves it open.
  void disconnect() override;
  std::string get_instance_name() override { return name_; }
  // Loop thread: registers the wake-up handle; the handles now keep the receiver alive.
  void init() override;
  // Loop thread, after init: starts reading (with recvmsg on socket files); the libuv status.
  // Reading pauses while the connection or its user holds as much as it may (ConnectionHoldings),
  // or while the unfinished frames' budget has no room for the frame's next bytes; a frame that
  // does not come whole in its time (kFrameTime) closes the connection.
  int32_t run() override;
  // Loop thread: stops reading, closes the connection and the wake-up handle, drops the client
  // and the transporter. Replies sent afterwards are dropped. Once.
  void exit() override EXCLUDES(send_mutex_);
  // Any thread: the loop thread disconnects the client (as for a closed connection) at its next
  // turn, outside any lock the caller may hold. Nothing happens once the connection is gone.
  void close_soon() EXCLUDES(send_mutex_);

  // A request handed in by a byte-vector path (not the framing): the client's three-argument
  // form, after the request's trace line.
  void on_recieve(std::shared_ptr<protocol::proxy_req> header, std::shared_ptr<PayloadBytes> bytes,
                  std::shared_ptr<void> extra);

  [[nodiscard]] bool exited() const { return exited_; }
  // A registered descriptor's hold (null when the user holds as many as it may). Any thread.
  [[nodiscard]] std::shared_ptr<void> hold_registered_memory() override {
    return holdings_->hold_registered();
  }
  [[nodiscard]] const ConnectionHoldings& holdings() const { return *holdings_; }

 private:
  struct WriteToken {
    uv_write_t request;
    UVTransReceiver* owner = nullptr;
    std::shared_ptr<protocol::proxy_resp> header;
    std::shared_ptr<PayloadBytes> payload;
  };

  static void allocate_for_recv(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_recv_done_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void on_pending_send_cb(uv_async_t* handle);
  static void on_send_done_cb(uv_write_t* request, int status);
  static void on_handle_closed(uv_handle_t* handle);
  static void on_readable_cb(uv_poll_t* handle, int status, int events);
  static void on_frame_time_cb(uv_timer_t* handle);

  // Whether the connection or its user holds more than its bounds (then reads_paused_ is set,
  // under the lock that replies take), or less than their lower levels (resume).
  [[nodiscard]] bool pause_if_over_bounds() EXCLUDES(send_mutex_);
  [[nodiscard]] bool under_bounds() EXCLUDES(send_mutex_);
  // Gives the holdings the bytes of this connection's replies not yet written (loop thread).
  void publish_unwritten() EXCLUDES(send_mutex_);
  // What the holdings run when the room this connection waits for is freed (loop thread).
  std::function<void()> room_waiter();
  // Stops or starts the connection's reads; reading goes on only when neither the bounds nor the
  // frames' budget hold it back.
  void stop_reads();
  // After each read: keeps the frame timer running while a frame is unfinished and reads go on.
  void time_unfinished_frame();
  // The frame's whole time from its first bytes: its deadline, less the time reading was held
  // back by the service.
  [[nodiscard]] std::chrono::steady_clock::time_point frame_deadline() const;
  // Brings what the unfinished frame holds (bytes and descriptors) up to date in the holdings.
  void count_frame();
  // The frame's payload buffer may grow no further now: reading waits for room.
  void wait_for_frame_room();

  // The buffer of the next read: the loop's frame-start buffer at a frame's start, else the
  // missing piece of the current frame.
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
  // False (after the error line) when the header may not be framed: wrong magic, or a payload
  // above the configured bound.
  bool check_header();
  void deliver_request();
  void reset_recv_state();
  void drain_pending_sends();
  // Queues `reply` for the loop thread's writes (counted in loop_writes_) and wakes it or, on the
  // loop thread, writes at once. Needs send_mutex_, which orders it with the direct writes.
  void queue_for_loop(PendingSend reply) REQUIRES(send_mutex_);
  // Non-blocking sendmsg to `fd` of what `reply` has not written yet; false when the connection
  // failed. With `keep_writing`, where the watching policy would let the thread watch, it goes
  // on as the peer makes room, for at most the longest watch; else (and past that) one sendmsg,
  // the rest left to the loop thread. Either under send_mutex_ (the loop thread, one sendmsg) or
  // as the connection's one direct writer (direct_writing_), without it.
  bool write_directly(int fd, PendingSend* reply, bool keep_writing);
  // A thread other than the loop's, as the connection's direct writer: writes `reply` without the
  // lock, then hands what is left of it, and the replies sent meanwhile, to the loop thread.
  // False when the connection failed.
  bool write_directly_unlocked(int fd, PendingSend* reply) EXCLUDES(send_mutex_);
  // A loop write ended or was dropped: direct writes may go again once none is left.
  void loop_write_finished() EXCLUDES(send_mutex_);
  // The frame's first bytes, read into the loop's buffer: fed to the framing piece by piece, as
  // reads straight into the frame would have brought them.
  void on_frame_start_read(std::size_t nread);
  // Frames that followed a request which paused reading, read before the pause: framed now.
  void feed_held_bytes();
  // A payload buffer of `size` bytes: a kept one (the process's, given back by the last user of an
  // earlier request's payload) when one has the room, else one of at most kPayloadChunk bytes
  // that grows as the bytes arrive.
  std::shared_ptr<PayloadBytes> take_payload_buffer(uint64_t size);
  // Back-pressure: reading stops when the connection or its user holds as much as it may and
  // starts again below the lower levels. The replies that requests already read will bring
  // (block reads) count from the moment the request is read until its reply is handed in.
  void pause_reads_if_backlogged();
  void resume_reads_if_drained();
  [[nodiscard]] int32_t start_reads();
  void do_send(PendingSend reply);
  void on_send_done(WriteToken* token, int status);
  WriteToken* get_write_token();
  [[nodiscard]] bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
  [[nodiscard]] uint64_t client_id() const;

  const std::string name_;
  std::shared_ptr<client_manager::IConnectedClient> client_;
  std::shared_ptr<IServerTransporter> transporter_;
  logger::LoggerPtr logger_;
  logger::LoggerPtr req_resp_logger_;
  const uint64_t max_payload_size_;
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
  // When the frame's first bytes came, how long reading was held back since, and since when it is.
  std::optional<std::chrono::steady_clock::time_point> frame_started_;
  std::chrono::steady_clock::duration frame_held_back_{};
  std::optional<std::chrono::steady_clock::time_point> held_back_since_;
  // The frames' budget had no room for the frame's next bytes: reading waits for room.
  bool frame_room_short_ = false;

  std::unique_ptr<StreamHandle> connection_;
  // Socket files: libuv's pipe reads (read(2), which discards passed descriptors) are never
  // started; a poll handle on a copy of the descriptor reports readability and the receiver reads
  // with recvmsg. The loop's writes still go through the connection handle.
  bool reads_descriptors_ = false;
  uv_poll_t reader_{};
  UniqueFd reader_fd_;
  bool reader_open_ = false;
  uv_async_t wake_{};
  std::shared_ptr<UVTransReceiver>* self_ref_ = nullptr;  // in the handles' user data
  int open_handles_ = 0;
  const std::thread::id loop_thread_;  // the receiver is made on the loop thread
  bool exited_ = false;
  // The connection holds more than its bounds (loop thread writes; replies look whether to wake it).
  std::atomic<bool> reads_paused_{false};
  uv_timer_t frame_timer_{};
  bool frame_timer_open_ = false;
  bool frame_timer_running_ = false;
  bool counted_open_ = false;  // counted among the process's open connections
  // Bytes of the frame-start buffer not framed yet when reading paused, with the descriptors that
  // came with them (loop thread).
  std::vector<uint8_t> held_bytes_;
  std::vector<UniqueFd> held_fds_;
  bool held_fds_overflow_ = false;

  const std::shared_ptr<concurrent::Queue<PendingSend>> pending_sends_;
  Mutex send_mutex_;
  bool wake_open_ GUARDED_BY(send_mutex_) = false;
  // The connection's descriptor for direct writes: set by run on sockets, -1 from exit on (before
  // libuv closes it, so no thread writes to a closed or reused number).
  int write_fd_ GUARDED_BY(send_mutex_) = -1;
  // Replies handed to the loop thread and not yet written to their end (or dropped): while any is
  // left, replies queue behind it instead of being written directly.
  std::size_t loop_writes_ GUARDED_BY(send_mutex_) = 0;
  bool close_requested_ GUARDED_BY(send_mutex_) = false;  // see close_soon
  // Bytes of the replies handed to the loop thread and not yet given to libuv.
  uint64_t loop_pending_bytes_ GUARDED_BY(send_mutex_) = 0;
  // The unwritten reply bytes last given to the holdings.
  uint64_t published_unwritten_ GUARDED_BY(send_mutex_) = 0;
  // A promise was kept off the loop thread: the loop looks whether reading may resume.
  bool recheck_reads_ GUARDED_BY(send_mutex_) = false;
  // A thread other than the loop's writes a reply to the socket without the lock: the replies
  // sent meanwhile wait behind it, handed to the loop thread once it is done (direct_done_).
  bool direct_writing_ GUARDED_BY(send_mutex_) = false;
  std::vector<PendingSend> behind_direct_ GUARDED_BY(send_mutex_);
  CondVar direct_done_{&send_mutex_};
  std::vector<WriteToken*> write_q_;  // reusable write requests (loop thread)
};

}  // namespace vlt::zeu::proxy::transporter
