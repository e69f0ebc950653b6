#include "proxy/transporter/uv_trans_receiver.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <oxa/zq_status.h>

#include "common/concurrent/buffer_pool.h"
#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"
#include "common/concurrent/wait_scale.h"
#include "common/metrics/stage_marks.h"
#include "proxy/transporter/oxa_payload.h"
#include "proxy/transporter/request_log.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using protocol::kHeaderSize;
using PendingSend = UVTransReceiver::PendingSend;

// A payload buffer starts at most this large and grows by as much as bytes arrive (its whole size
// reserved, untouched, at the first growth), so a header announcing a large payload costs memory
// in proportion to the bytes the peer really sends (at most one piece more), not to what it
// announced.
constexpr uint64_t kPayloadChunk = kFramePiece;
// Request payload buffers kept for reuse by every connection of the process: the last one given
// back, still in the cache, is read into next, whichever connection it served. At most 32 idle
// ones of 64 KiB to kMaxKeptPayload (like the answers' buffers); smaller payloads are quick to
// make.
concurrent::BufferPool& request_payload_buffers() {
  static concurrent::BufferPool pool(32, std::size_t{64} << 10, kMaxKeptPayload);
  return pool;
}
// Write requests kept for reuse beyond this many are freed.
constexpr std::size_t kMaxPooledTokens = 1024;
// recvmsg calls per readability report: like libuv's own reads, bounded so that one busy
// connection leaves the loop to the others; the poll reports the rest on the next turn.
constexpr int kReadsPerWakeup = 32;

UVTransReceiver* receiver_of(const uv_handle_t* handle) {
  return static_cast<std::shared_ptr<UVTransReceiver>*>(handle->data)->get();
}

// Whether `fd` is a Unix-domain socket, the only kind that passes descriptors.
bool is_unix_socket(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return false;
  }
  int domain = 0;
  socklen_t len = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

uv_buf_t make_buf(void* base, std::size_t len) {
  uv_buf_t buf;
  buf.base = static_cast<char*>(base);
  buf.len = len;
  return buf;
}

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The loop thread's buffer for the first bytes of frames; every connection of the loop uses it in
// turn, as a read's bytes are framed before the next read starts.
uint8_t* frame_start_buffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) {
    buffer = std::make_unique<uint8_t[]>(kFrameStartBytes);
  }
  return buffer.get();
}

// The pieces of an answer from byte `skip` on: the header, then `length` payload bytes.
unsigned int answer_pieces(const PendingSend& reply, uint64_t length, uint64_t skip, iovec* out) {
  unsigned int count = 0;
  if (skip < kHeaderSize) {
    out[count++] = iovec{reinterpret_cast<uint8_t*>(reply.header.get()) + skip, kHeaderSize - skip};
    skip = 0;
  } else {
    skip -= kHeaderSize;
  }
  if (length > skip) {
    out[count++] = iovec{reply.payload->data() + skip, length - skip};
  }
  return count;
}

// Connections of the process between init and exit.
std::atomic<std::size_t> open_connections{0};

// The reply bytes a request will bring where they may be many: a block read's (one larger than a
// connection's bound is refused without data).
uint64_t promised_reply_bytes(const protocol::proxy_req& header) {
  if (header.req_type != protocol::PROXY_REQ_SONDAR_BLKREAD) {
    return 0;
  }
  const uint64_t size = header.u.blk.size;  // copied: packed fields
  return size > kWriteHighWater ? 0 : size;
}

}  // namespace

int run_connection_loop(uv_loop_t* loop) {
  int r = 0;
  do {
    r = uv_run(loop, UV_RUN_ONCE);
    concurrent::poll_after_activity([loop, &r] {
      r = uv_run(loop, UV_RUN_NOWAIT);
      return r != 0;
    });
  } while (r != 0);
  return r;
}

UVTransReceiver::UVTransReceiver(std::string name, std::unique_ptr<StreamHandle> connection,
                                 std::shared_ptr<IServerTransporter> transporter,
                                 std::shared_ptr<client_manager::IConnectedClient> client,
                                 uint64_t max_payload_size,
                                 std::shared_ptr<ConnectionHoldings> holdings)
    : name_(std::move(name)),
      client_(std::move(client)),
      transporter_(std::move(transporter)),
      logger_(logger::get_logger("UVTransReceiver", "UVTransReceiver")),
      req_resp_logger_(
          logger::get_logger("UVTransReceiver_req_resp_log", "UVTransReceiver_req_resp_log")),
      max_payload_size_(max_payload_size),
      client_id_(client_ ? client_->get_id() : 0),
      holdings_(std::move(holdings)),
      connection_(std::move(connection)),
      loop_thread_(std::this_thread::get_id()),
      pending_sends_(concurrent::make_queue<PendingSend>("pending_sends")) {}

UVTransReceiver::~UVTransReceiver() {
  for (WriteToken* token : write_q_) {
    delete token;
  }
  pending_sends_->stop();
}

uint64_t UVTransReceiver::client_id() const { return client_id_; }

void UVTransReceiver::init() {
  self_ref_ = new std::shared_ptr<UVTransReceiver>(shared_from_this());
  connection_->handle.data = self_ref_;
  open_handles_ = 1;
  open_connections.fetch_add(1);
  counted_open_ = true;
  wake_.data = self_ref_;
  if (const int r = uv_async_init(connection_->handle.loop, &wake_,
                                  &UVTransReceiver::on_pending_send_cb);
      r < 0) {
    logger_->error("failed init reads err: ", r, " str: ", uv_strerror(r));
    return;
  }
  ++open_handles_;
  {
    MutexLock lock(send_mutex_);
    wake_open_ = true;
  }
  if (uv_timer_init(connection_->handle.loop, &frame_timer_) == 0) {
    frame_timer_.data = self_ref_;
    frame_timer_open_ = true;
    ++open_handles_;
  }
}

int32_t UVTransReceiver::run() {
  uv_os_fd_t fd = -1;
  if (uv_fileno(&connection_->handle, &fd) == 0 && is_socket(fd)) {
    {
      MutexLock lock(send_mutex_);
      write_fd_ = fd;
    }
    if (connection_->handle.type == UV_NAMED_PIPE && is_unix_socket(fd)) {
      return start_descriptor_reads();
    }
  }
  return start_reads();
}

// libuv hands received descriptors only to handles of its own (pipes opened for handle passing
// take them as streams to accept), and a plain pipe read makes the kernel drop them. So the
// receiver reads socket files itself: a poll handle watches a second descriptor of the same
// socket (one fd may have only one watcher in the loop) and recvmsg reads into the frame's own
// buffers, taking the ancillary descriptors as plain numbers that the receiver owns and closes.
int32_t UVTransReceiver::start_descriptor_reads() {
  uv_os_fd_t fd = -1;
  if (self_ref_ == nullptr) {
    return UV_EINVAL;  // init first: the poll handle needs the receiver's reference
  }
  if (const int r = uv_fileno(&connection_->handle, &fd); r < 0) {
    return r;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const int r = -errno;
    logger_->error(name_, ": cannot copy the connection's descriptor: ", std::strerror(-r));
    return r;
  }
  reader_fd_.reset(copy);
  if (const int r = uv_poll_init(connection_->handle.loop, &reader_, copy); r < 0) {
    logger_->error("failed init reads err: ", r, " str: ", uv_strerror(r));
    reader_fd_.reset();
    return r;
  }
  reader_.data = self_ref_;
  reader_open_ = true;
  ++open_handles_;
  reads_descriptors_ = true;
  return start_reads();
}

int32_t UVTransReceiver::start_reads() {
  if (reads_descriptors_) {
    return uv_poll_start(&reader_, UV_READABLE, &UVTransReceiver::on_readable_cb);
  }
  return uv_read_start(&connection_->stream, &UVTransReceiver::allocate_for_recv,
                       &UVTransReceiver::on_recv_done_cb);
}

bool UVTransReceiver::pause_if_over_bounds() {
  // A reply being made counts as if it were queued, and so does a request's payload until its
  // reply is handed in: requests already read must not be allowed to hold more than the bound
  // between them, whether or not the client reads.
  const uint64_t queued = uv_stream_get_write_queue_size(&connection_->stream);
  MutexLock lock(send_mutex_);
  published_unwritten_ = queued + loop_pending_bytes_;
  const bool over = holdings_->over(published_unwritten_, room_waiter());
  if (over) {
    // Under the lock: a reply handed in from now on sees the pause and wakes the loop thread.
    reads_paused_ = true;
  }
  return over;
}

bool UVTransReceiver::under_bounds() {
  const uint64_t queued = uv_stream_get_write_queue_size(&connection_->stream);
  MutexLock lock(send_mutex_);
  published_unwritten_ = queued + loop_pending_bytes_;
  return holdings_->under(published_unwritten_, room_waiter());
}

void UVTransReceiver::publish_unwritten() {
  const uint64_t queued = uv_stream_get_write_queue_size(&connection_->stream);
  MutexLock lock(send_mutex_);
  published_unwritten_ = queued + loop_pending_bytes_;
  holdings_->set_unwritten(published_unwritten_);
}

std::function<void()> UVTransReceiver::room_waiter() {
  return [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->resume_reads_if_drained();
    }
  };
}

void UVTransReceiver::stop_reads() {
  if (reads_descriptors_) {
    (void)uv_poll_stop(&reader_);
  } else {
    (void)uv_read_stop(&connection_->stream);
  }
}

void UVTransReceiver::pause_reads_if_backlogged() {
  if (reads_paused_ || exited_ || !pause_if_over_bounds()) {
    return;
  }
  logger_->debug(name_, ": client ", client_id_,
                 " holds as much as it may; pausing its requests");
  stop_reads();
  time_unfinished_frame();  // a paused frame waits for the service, not for the client
}

void UVTransReceiver::resume_reads_if_drained() {
  if (exited_) {
    return;
  }
  if (frame_room_short_) {
    // Looked at again: the room may have come.
    frame_room_short_ = false;
    if (!reads_paused_) {
      if (const int r = start_reads(); r < 0) {
        close_soon();
      }
      time_unfinished_frame();
      return;
    }
  }
  if (!reads_paused_) {
    publish_unwritten();  // what its user holds in unwritten replies, brought up to date
    return;
  }
  if (!under_bounds()) {
    return;
  }
  reads_paused_ = false;
  logger_->debug(name_, ": client ", client_id_, " holds less again; reading its requests");
  if (!held_bytes_.empty()) {
    feed_held_bytes();
    count_frame();
    if (reads_paused_ || exited_ || frame_room_short_) {
      return;  // paused again by what they asked for, or closed
    }
  }
  if (const int r = start_reads(); r < 0) {
    logger_->error(name_, ": reads of client ", client_id_,
                   " did not start again: ", uv_strerror(r), "; closing the connection");
    close_soon();
    return;
  }
  time_unfinished_frame();
}

void UVTransReceiver::wait_for_frame_room() {
  if (frame_room_short_ || exited_) {
    return;
  }
  frame_room_short_ = true;
  logger_->debug(name_, ": the unfinished frames of client ", client_id_,
                 "'s user or of every client hold as much as they may; its frame waits");
  stop_reads();
  time_unfinished_frame();
}

std::chrono::steady_clock::time_point UVTransReceiver::frame_deadline() const {
  const auto base = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(concurrent::scaled_wait(kFrameTime)),
      kMinFrameTime);
  // A large frame has longer: one second more per kFrameBytesPerSecond it announces.
  const auto for_size = std::chrono::milliseconds(payload_size_ * 1000 / kFrameBytesPerSecond);
  return frame_started_.value_or(std::chrono::steady_clock::now()) + base + for_size +
         frame_held_back_;
}

void UVTransReceiver::time_unfinished_frame() {
  if (exited_ || !frame_timer_open_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (recv_bytes_read_ == 0) {
    if (std::exchange(frame_timer_running_, false)) {
      (void)uv_timer_stop(&frame_timer_);
    }
    return;
  }
  if (!frame_started_) {
    frame_started_ = now;
  }
  if (reads_paused_) {
    // The service holds the reading back until it has answered: no time runs meanwhile. A frame
    // waiting for the frames' room keeps its time: that room comes back only as other frames end,
    // and frames that all waited without time (a user's frames filling its share, whose peers may
    // be gone) would hold it for ever.
    if (!held_back_since_) {
      held_back_since_ = now;
    }
    if (std::exchange(frame_timer_running_, false)) {
      (void)uv_timer_stop(&frame_timer_);
    }
    return;
  }
  if (held_back_since_) {
    frame_held_back_ += now - *held_back_since_;
    held_back_since_.reset();
  }
  // The whole frame has its time from its first bytes on, however it trickles.
  if (frame_timer_running_) {
    return;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(frame_deadline() - now).count();
  (void)uv_timer_start(&frame_timer_, &UVTransReceiver::on_frame_time_cb,
                       static_cast<uint64_t>(std::max<int64_t>(left, 1)), 0);
  frame_timer_running_ = true;
}

void UVTransReceiver::on_frame_time_cb(uv_timer_t* handle) {
  UVTransReceiver* self = receiver_of(reinterpret_cast<uv_handle_t*>(handle));
  self->frame_timer_running_ = false;
  if (self->exited_ || self->recv_bytes_read_ == 0 || self->reads_paused_) {
    return;
  }
  if (std::chrono::steady_clock::now() < self->frame_deadline()) {
    self->time_unfinished_frame();  // its header has come since, announcing a larger frame
    return;
  }
  self->logger_->warning(self->name_, ": client ", self->client_id_, " sent ",
                         self->recv_bytes_read_, " bytes of a frame and ",
                         self->frame_fds_.size(),
                         " descriptors but not its rest in time; closing the connection");
  self->disconnect();
}

void UVTransReceiver::count_frame() {
  if (exited_) {
    holdings_->set_frame(0, 0);
    return;
  }
  holdings_->set_frame(payload_ ? payload_->size() : 0, frame_fds_.size() + held_fds_.size());
}

void UVTransReceiver::on_readable_cb(uv_poll_t* handle, int status, int /*events*/) {
  UVTransReceiver* self = receiver_of(reinterpret_cast<uv_handle_t*>(handle));
  if (status < 0) {
    self->on_recv_done(status);  // the socket failed: as a failed read
    return;
  }
  self->read_with_descriptors();
}

void UVTransReceiver::read_with_descriptors() {
  for (int i = 0; i < kReadsPerWakeup && !exited_ && !reads_paused_; ++i) {
    logger_->trace("UVTransReceiver::allocate_for_recv");
    uv_buf_t buf;
    prepare_buffer_for_recv(&buf);
    if (buf.len == 0) {
      return;  // the frame waits for room (frame_room_short_)
    }
    iovec iov{buf.base, buf.len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(reader_fd_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    const int error = n < 0 ? errno : 0;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return;
    }
    if (n >= 0) {
      keep_descriptors(&message);  // with the end of the stream they close with the frame
    }
    logger_->trace("UVTransReceiver::on_recv_done_cb");
    on_recv_done(n > 0 ? n : n == 0 ? UV_EOF : -error);
    count_frame();
    time_unfinished_frame();
    // A read that did not fill its buffer took what the socket held: like libuv's own reads, the
    // next waits for the poll's next report rather than costing a system call that finds nothing.
    if (n <= 0 || static_cast<std::size_t>(n) < iov.iov_len) {
      return;
    }
  }
}

void UVTransReceiver::keep_descriptors(msghdr* message) {
  if ((message->msg_flags & MSG_CTRUNC) != 0) {
    frame_fds_overflow_ = true;  // the kernel closed what did not fit
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t k = 0; k < count; ++k) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
      UniqueFd owned(fd);  // closed at once unless the frame keeps it
      if (frame_fds_.size() < kMaxFrameDescriptors && holdings_->add_frame_descriptor()) {
        frame_fds_.push_back(std::move(owned));
      } else {
        if (!frame_fds_overflow_ && frame_fds_.size() < kMaxFrameDescriptors) {
          logger_->warning(name_, ": unfinished frames of client ", client_id_,
                           "'s user or of every client hold as many descriptors as they may",
                           "; closing those it passes now");
        }
        frame_fds_overflow_ = true;
      }
    }
  }
}

// ----- framing (loop thread) -------------------------------------------------------------------

void UVTransReceiver::allocate_for_recv(uv_handle_t* handle, size_t /*suggested*/, uv_buf_t* buf) {
  UVTransReceiver* self = receiver_of(handle);
  self->logger_->trace("UVTransReceiver::allocate_for_recv");
  self->prepare_buffer_for_recv(buf);
}

void UVTransReceiver::prepare_buffer_for_recv(uv_buf_t* buf) {
  logger_->trace("prepare_buffer_for_recv()");
  frame_start_read_ = recv_bytes_read_ == 0;
  if (frame_start_read_) {
    *buf = make_buf(frame_start_buffer(), kFrameStartBytes);
  } else {
    missing_piece(buf);
  }
}

void UVTransReceiver::missing_piece(uv_buf_t* buf) {
  if (!header_) {
    header_ = std::make_shared<protocol::proxy_req>();
  }
  *buf = make_buf(nullptr, 0);
  if (recv_bytes_read_ < kHeaderSize) {
    logger_->trace("start reading request ");
    *buf = make_buf(reinterpret_cast<uint8_t*>(header_.get()) + recv_bytes_read_,
                    kHeaderSize - recv_bytes_read_);
  } else if (const uint64_t received = recv_bytes_read_ - kHeaderSize; received < payload_size_) {
    if (!payload_) {
      payload_ = take_payload_buffer(payload_size_);
      count_frame();
    } else if (received == payload_->size()) {
      const uint64_t grown = std::min(payload_size_, received + kPayloadChunk);
      if (!holdings_->grow_frame(grown, room_waiter())) {
        wait_for_frame_room();
        return;  // no buffer: the read waits
      }
      if (payload_->capacity() < payload_size_) {
        payload_->reserve(payload_size_);  // untouched until the bytes come
      }
      payload_->resize(grown);
    } else {
      logger_->trace("curr_req_payload_bytes is already allocated");
    }
    *buf = make_buf(payload_->data() + received, payload_->size() - received);
  }
  logger_->debug("UVTransreceiver::prepare_buffer_for_recv req: ",
                 static_cast<const void*>(header_.get()), " buf: ",
                 static_cast<const void*>(buf->base), " len: ", buf->len,
                 " recv_bytes_read: ", recv_bytes_read_, " curr_recv_payload_size: ",
                 payload_size_);
}

void UVTransReceiver::on_recv_done_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* /*buf*/) {
  UVTransReceiver* self = receiver_of(reinterpret_cast<uv_handle_t*>(stream));
  self->logger_->trace("UVTransReceiver::on_recv_done_cb");
  if (nread == UV_ENOBUFS && self->frame_room_short_) {
    return;  // no buffer was given: the frame waits for room, its reads stopped
  }
  self->on_recv_done(nread);
  self->count_frame();
  self->time_unfinished_frame();
}

std::shared_ptr<PayloadBytes> UVTransReceiver::take_payload_buffer(uint64_t size) {
  // A kept buffer when one has room; else the first piece, or less when the frames' budget has
  // no room for it (the frame-start read's bytes always fit).
  const uint64_t first = std::min(size, kPayloadChunk);
  const uint64_t granted =
      holdings_->grow_frame(first) ? first : std::min(size, kAlwaysGrantedFrameBytes);
  auto buffer = request_payload_buffers().take(size, granted);
  // A kept buffer comes at the frame's whole size: it counts as such only where the budgets have
  // room for it, else it holds no more than was granted.
  if (buffer->size() > granted && !holdings_->grow_frame(buffer->size())) {
    buffer->resize(granted);
  }
  return buffer;
}

void UVTransReceiver::on_recv_done(ssize_t nread) {
  const void* conn = connection_.get();
  // The rest of a frame is due within microseconds: the loop polls a while for it. After a whole
  // frame it may sleep: a loop that keeps its core busy makes the kernel wake the peer that
  // reads the answer on another, sleeping core, which costs the peer more than the loop saves.
  struct NoteUnfinishedFrame {
    const UVTransReceiver* self;
    ~NoteUnfinishedFrame() {
      if (self->recv_bytes_read_ > 0) {
        concurrent::note_loop_activity();
      }
    }
  } note_unfinished_frame{this};
  if (nread < 0) {
    logger_->debug("conn: ", conn, " got eof closing the connection");
    disconnect();
    return;
  }
  if (std::exchange(frame_start_read_, false)) {
    on_frame_start_read(static_cast<std::size_t>(nread));
    return;
  }
  if (nread == 0) {
    logger_->trace("conn: ", conn, " got tryagain later");
  } else {
    const bool header_was_incomplete = recv_bytes_read_ < kHeaderSize;
    recv_bytes_read_ += static_cast<uint64_t>(nread);
    if (header_was_incomplete && recv_bytes_read_ == kHeaderSize && !check_header()) {
      disconnect();
      return;
    }
  }
  if (recv_bytes_read_ >= kHeaderSize && recv_bytes_read_ == kHeaderSize + payload_size_) {
    deliver_request();
    return;
  }
  if (recv_bytes_read_ < kHeaderSize + payload_size_ || recv_bytes_read_ < kHeaderSize) {
    if (nread == 0) {
      logger_->trace("conn: ", conn, " got tryagain later");
    }
    logger_->trace("did not get full data exp: ",
                   recv_bytes_read_ < kHeaderSize ? kHeaderSize : kHeaderSize + payload_size_,
                   " got: ", recv_bytes_read_);
  }
}

void UVTransReceiver::on_frame_start_read(std::size_t nread) {
  const uint8_t* next = frame_start_buffer();
  std::size_t left = nread;
  // The read's descriptors came with its last message: they belong to the last frame that starts
  // in it, and every frame before that one brought none.
  std::vector<UniqueFd> read_fds = std::exchange(frame_fds_, {});
  const bool read_fds_overflow = std::exchange(frame_fds_overflow_, false);
  if (left == 0) {
    on_recv_done(0);
    return;
  }
  while (left > 0 && !exited_) {
    if (reads_paused_ && recv_bytes_read_ == 0) {
      // The requests already delivered bring replies enough: the frames that came with them
      // wait, as unread bytes would, until reading resumes.
      held_bytes_.assign(next, next + left);
      held_fds_ = std::move(read_fds);
      held_fds_overflow_ = read_fds_overflow;
      return;
    }
    if (recv_bytes_read_ == 0) {
      uint64_t announced = 0;
      if (left >= kHeaderSize) {
        protocol::proxy_req header;
        std::memcpy(&header, next, kHeaderSize);
        const uint64_t payload_size = header.payload_size;  // copied: the packed field is unaligned
        // Not above the bound check_header makes: the sum cannot wrap.
        announced = std::min(payload_size, max_payload_size_) +
                    protocol::trailing_record_bytes(header);
      }
      if (left < kHeaderSize || left - kHeaderSize <= announced) {
        frame_fds_ = std::move(read_fds);
        frame_fds_overflow_ = read_fds_overflow;
        read_fds.clear();
      }
    }
    // The bytes go where a read straight into the frame would have put them.
    uv_buf_t piece;
    missing_piece(&piece);
    if (piece.len == 0) {
      break;  // not reached: a frame ends when its last piece is filled
    }
    const std::size_t n = std::min<std::size_t>(left, piece.len);
    std::memcpy(piece.base, next, n);
    next += n;
    left -= n;
    on_recv_done(static_cast<ssize_t>(n));
  }
}

void UVTransReceiver::feed_held_bytes() {
  const std::vector<uint8_t> bytes = std::exchange(held_bytes_, {});
  std::memcpy(frame_start_buffer(), bytes.data(), bytes.size());
  frame_fds_ = std::exchange(held_fds_, {});
  frame_fds_overflow_ = std::exchange(held_fds_overflow_, false);
  on_frame_start_read(bytes.size());
}

bool UVTransReceiver::check_header() {
  if (header_->vermagic != protocol::kVerMagic) {
    // A misframed stream would otherwise be executed as requests.
    logger_->error(name_, ": request with a wrong magic number ", std::hex, header_->vermagic,
                   std::dec, " on client ", client_id_, ", closing the connection");
    return false;
  }
  const uint64_t announced = header_->payload_size;  // copied: the packed field is unaligned
  if (announced > max_payload_size_) {
    logger_->error(name_, ": request payload_size ", announced, " is above the limit ",
                   max_payload_size_, " on client ", client_id_, ", closing the connection");
    return false;
  }
  payload_size_ = announced + protocol::trailing_record_bytes(*header_);
  if (payload_size_ > holdings_->budgets().user_frame_bytes) {
    // It would wait for ever for room that its own bytes fill.
    logger_->error(name_, ": request payload_size ", announced,
                   " is above what one user's unfinished frames may hold (",
                   holdings_->budgets().user_frame_bytes, ") on client ", client_id_,
                   ", closing the connection");
    return false;
  }
  return true;
}

void UVTransReceiver::deliver_request() {
  // The peer's next request follows this one's answer, not within microseconds.
  concurrent::note_loop_rest();
  auto header = std::move(header_);
  std::shared_ptr<IOxaPayload> payload;
  const std::size_t frame_descriptors = frame_fds_.size();
  if (header->handle_count != 0) {
    payload = make_descriptor_payload(*header);
  } else {
    if (!frame_fds_.empty() || frame_fds_overflow_) {
      const uint64_t req_id = header->req_id;  // copied: packed fields
      const uint16_t req_type = header->req_type;
      logger_->warning(name_, ": closing the descriptors passed with request ", req_id,
                       " of type ", req_type, ", which announces none");
    }
    payload = make_raw_payload(header, payload_size_ != 0 ? payload_ : nullptr, client_);
  }
  // The descriptors a payload took leave frame_fds_; the rest close below.
  const uint64_t descriptors = frame_descriptors - frame_fds_.size();
  const uint64_t bytes = payload_size_;
  reset_recv_state();  // closes the descriptors that no payload took
  if (auto client = client_) {
    const uint64_t req_id = header->req_id;  // copied: packed field
    holdings_->take(req_id, bytes, descriptors, promised_reply_bytes(*header));
    if (client->on_request(std::move(header), std::move(payload)) ==
        client_manager::kRequestNotImplemented) {
      (void)holdings_->answer(req_id);  // no reply comes
    }
    pause_reads_if_backlogged();
  }
}

std::shared_ptr<IOxaPayload> UVTransReceiver::make_descriptor_payload(
    const protocol::proxy_req& header) {
  const std::size_t count = header.handle_count;
  constexpr std::size_t kRecord = protocol::HandleRecord::kWireSize;
  auto handles = std::make_shared<std::vector<int32_t>>();
  auto offsets = std::make_shared<std::vector<uint64_t>>();
  auto sizes = std::make_shared<std::vector<uint64_t>>();
  std::vector<UniqueFd> descriptors;
  // A registration's records are its payload; an inference's follow its 16 zero bytes.
  const bool trailing = protocol::trailing_record_bytes(header) != 0;
  const uint64_t announced = header.payload_size;  // copied: the packed field is unaligned
  const bool laid_out = trailing ? announced == protocol::kPassedHandlesPayloadSize
                                 : announced == count * kRecord;
  const std::size_t first = trailing ? protocol::kPassedHandlesPayloadSize : 0;
  if (!frame_fds_overflow_ && frame_fds_.size() == count && laid_out && payload_ &&
      payload_->size() == first + count * kRecord) {
    for (std::size_t i = 0; i < count; ++i) {
      protocol::HandleRecord record;
      if (protocol::decode(
              std::span<const uint8_t>(*payload_).subspan(first + i * kRecord, kRecord),
              &record) != ZQ_SUCCESS) {
        break;
      }
      handles->push_back(frame_fds_[i].get());
      offsets->push_back(record.offset);
      sizes->push_back(record.size);
    }
  }
  if (handles->size() == count) {
    descriptors = std::exchange(frame_fds_, {});
  } else {
    handles->clear();
    offsets->clear();
    sizes->clear();
    if (reads_descriptors_) {
      const uint64_t req_id = header.req_id;  // copied: packed fields
      const uint16_t req_type = header.req_type;
      logger_->error(name_, ": request ", req_id, " of type ", req_type, " announces ",
                     count, " descriptors with ", announced, " payload bytes but brought ",
                     frame_fds_.size(), frame_fds_overflow_ ? " and more" : "",
                     "; closing them");
    }
  }
  return make_sfd_payload(std::move(handles), std::move(offsets), std::move(sizes),
                          std::move(descriptors), reads_descriptors_);
}

void UVTransReceiver::reset_recv_state() {
  recv_bytes_read_ = 0;
  payload_size_ = 0;
  header_.reset();
  payload_.reset();
  frame_fds_.clear();
  frame_fds_overflow_ = false;
  frame_started_.reset();
  frame_held_back_ = {};
  held_back_since_.reset();
  count_frame();
}

void UVTransReceiver::on_recieve(std::shared_ptr<protocol::proxy_req> header,
                                 std::shared_ptr<PayloadBytes> bytes, std::shared_ptr<void> extra) {
  logger_->trace("UVTransReceiver::on_recieve request: ", header ? header->req_id : 0);
  if (header && req_resp_logger_->level() <= logger::kTrace) {
    req_resp_logger_->trace(log_request(*header, client_id_));
  }
  if (auto client = client_) {
    (void)client->on_request_bytes_ex(std::move(header), std::move(bytes), std::move(extra));
  }
  reset_recv_state();
}

// ----- replies ---------------------------------------------------------------------------------

void UVTransReceiver::send(std::shared_ptr<protocol::proxy_resp> header,
                           std::shared_ptr<PayloadBytes> payload) {
  logger_->trace("UVTransReceiver::send");
  if (!header) {
    return;
  }
  if (req_resp_logger_->level() <= logger::kTrace) {
    req_resp_logger_->trace(log_response(*header, client_id_));
  }
  const uint64_t announced = header->payload_size;
  const uint64_t held = payload ? payload->size() : 0;
  if (held < announced) {
    // The header states what really follows, so the client's framing stays in step.
    logger_->error(name_, ": reply ", header->resp_id, " announces ", announced,
                   " payload bytes but holds ", held, "; sending ", held);
    auto fixed = std::make_shared<protocol::proxy_resp>(*header);
    fixed->payload_size = held;
    header = std::move(fixed);
  }
  const bool loop = on_loop_thread();
  const uint64_t resp_id = header->resp_id;  // copied: packed field
  PendingSend reply{std::move(header), std::move(payload)};
  bool failed = false;
  bool kept = false;
  int direct_fd = -1;  // this thread writes the reply to it, without the lock
  {
    MutexLock lock(send_mutex_);
    // Paused reads may go on once this one no longer counts; a reply for no request read (or
    // one whose reads go on) changes nothing there.
    kept = holdings_->answer(resp_id) && reads_paused_;
    if (loop ? exited_ : !wake_open_) {
      return;  // the connection is gone
    }
    if (direct_writing_) {
      // After the direct writer's rest; counted where it waits, as a reply queued for the loop.
      loop_pending_bytes_ += kHeaderSize + reply.header->payload_size;
      behind_direct_.push_back(std::move(reply));
    } else if (loop_writes_ == 0 && write_fd_ >= 0) {
      if (loop) {
        failed = !write_directly(write_fd_, &reply, false);
        if (failed || reply.written == kHeaderSize + reply.header->payload_size) {
          reply = {};
        }
      } else {
        // Its bytes count as waiting while it is written: the loop reads on meanwhile.
        direct_writing_ = true;
        direct_fd = write_fd_;
        loop_pending_bytes_ += kHeaderSize + reply.header->payload_size;
      }
    }
    if (reply.header && direct_fd < 0 && !direct_writing_) {
      queue_for_loop(std::move(reply));
    }
    if (kept && !loop) {
      // The loop thread alone starts reads again; it looks at its next turn, after this reply
      // (queued above) counts where it waits.
      recheck_reads_ = true;
      (void)uv_async_send(&wake_);
    }
  }
  if (direct_fd >= 0) {
    failed = !write_directly_unlocked(direct_fd, &reply);
  }
  if (failed) {
    close_soon();  // the loop thread ends the connection as it would on a failed read
  } else if (loop) {
    drain_pending_sends();
    if (kept) {
      resume_reads_if_drained();
    }
  }
}

bool UVTransReceiver::write_directly_unlocked(int fd, PendingSend* reply) {
  // Written without the lock: the loop thread serves the connection's reads meanwhile, and
  // whatever is sent meanwhile waits behind this reply.
  const bool failed = !write_directly(fd, reply, true);
  MutexLock lock(send_mutex_);
  direct_writing_ = false;
  // Reads paused while it was written may resume, and its user no longer holds its bytes:
  // the loop thread looks on its next turn.
  const bool may_resume = reads_paused_ || published_unwritten_ != 0;
  loop_pending_bytes_ -= kHeaderSize + reply->header->payload_size;
  for (const PendingSend& behind : behind_direct_) {
    loop_pending_bytes_ -= kHeaderSize + behind.header->payload_size;  // queue_for_loop counts
  }
  if (wake_open_) {  // else the connection is gone meanwhile: what waits is dropped
    if (!failed && reply->written != kHeaderSize + reply->header->payload_size) {
      queue_for_loop(std::move(*reply));
    }
    for (PendingSend& behind : behind_direct_) {
      queue_for_loop(std::move(behind));
    }
  }
  behind_direct_.clear();
  if (may_resume && wake_open_) {
    recheck_reads_ = true;
    (void)uv_async_send(&wake_);
  }
  direct_done_.signal_all();
  return !failed;
}

bool UVTransReceiver::write_directly(int fd, PendingSend* reply, bool keep_writing) {
  OXA_STAGE_MARK(kAnswerWriting);
  const uint64_t total = kHeaderSize + reply->header->payload_size;
  std::optional<std::chrono::steady_clock::time_point> until;
  while (true) {
    iovec pieces[2];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = answer_pieces(*reply, reply->header->payload_size, reply->written, pieces);
    ssize_t n = -1;
    do {
      n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      logger_->debug(name_, ": reply to client ", client_id_, " not written: ",
                     std::strerror(errno), "; closing the connection");
      return false;
    }
    if (n > 0) {
      reply->written += static_cast<uint64_t>(n);
    }
    if (reply->written == total || !keep_writing) {
      return true;  // whatever is left, the loop writes once the socket takes more
    }
    // The socket is full. A peer that reads makes room within microseconds: waiting for it here
    // saves the loop thread's wake-up, where the watching policy would let this thread watch,
    // and for no longer than its longest watch.
    const auto now = std::chrono::steady_clock::now();
    if (!until) {
      if (!concurrent::watching_allowed()) {
        return true;
      }
      until = now + concurrent::longest_watch();
    }
    if (now >= *until) {
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now).count();
    const timespec wait{static_cast<time_t>(left / 1000000000),
                        static_cast<long>(left % 1000000000)};
    pollfd room{fd, POLLOUT, 0};
    if (::ppoll(&room, 1, &wait, nullptr) < 0 && errno != EINTR) {
      return true;  // the loop's own write finds out what is wrong
    }
  }
}

void UVTransReceiver::queue_for_loop(PendingSend reply) {
  ++loop_writes_;
  loop_pending_bytes_ += kHeaderSize + reply.header->payload_size - reply.written;
  pending_sends_->push(std::move(reply));
  if (!on_loop_thread() && uv_async_send(&wake_) < 0) {
    logger_->error("failed to send request");
  }
}

void UVTransReceiver::loop_write_finished() {
  MutexLock lock(send_mutex_);
  --loop_writes_;
}

void UVTransReceiver::close_soon() {
  MutexLock lock(send_mutex_);
  if (wake_open_) {
    close_requested_ = true;
    (void)uv_async_send(&wake_);
  }
}

void UVTransReceiver::on_pending_send_cb(uv_async_t* handle) {
  UVTransReceiver* self = receiver_of(reinterpret_cast<uv_handle_t*>(handle));
  concurrent::note_loop_activity();
  bool recheck = false;
  {
    // Taken before the drain: the reply whose promise set it was queued before it was set.
    MutexLock lock(self->send_mutex_);
    recheck = std::exchange(self->recheck_reads_, false);
  }
  self->drain_pending_sends();
  bool close = false;
  {
    MutexLock lock(self->send_mutex_);
    close = std::exchange(self->close_requested_, false);
  }
  if (close) {
    self->disconnect();
  } else if (recheck) {
    self->resume_reads_if_drained();
  }
}

void UVTransReceiver::drain_pending_sends() {
  while (auto reply = pending_sends_->try_pop()) {
    {
      MutexLock lock(send_mutex_);
      loop_pending_bytes_ -= kHeaderSize + reply->header->payload_size - reply->written;
    }
    if (exited_) {
      loop_write_finished();
      continue;  // the connection is closing: nothing more can be written
    }
    do_send(std::move(*reply));
  }
}

void UVTransReceiver::do_send(PendingSend reply) {
  logger_->trace(" UVTransReceiver::_do_send");
  iovec pieces[2];
  const unsigned int count =
      answer_pieces(reply, reply.header->payload_size, reply.written, pieces);
  uv_buf_t bufs[2];
  for (unsigned int i = 0; i < count; ++i) {
    bufs[i] = make_buf(pieces[i].iov_base, pieces[i].iov_len);
  }
  OXA_STAGE_MARK(kAnswerWriting);
  // The socket takes the rest as the peer reads: the loop polls a while for that room.
  concurrent::note_loop_activity();
  WriteToken* token = get_write_token();
  token->header = std::move(reply.header);
  token->payload = std::move(reply.payload);
  if (const int r = uv_write(&token->request, &connection_->stream, bufs, count,
                             &UVTransReceiver::on_send_done_cb);
      r < 0) {
    logger_->error("uv_write err: ", r, "/", uv_err_name(r), " str: ", uv_strerror(r));
    on_send_done(token, 0);
    close_soon();
    return;
  }
  pause_reads_if_backlogged();
}

UVTransReceiver::WriteToken* UVTransReceiver::get_write_token() {
  WriteToken* token = nullptr;
  if (!write_q_.empty()) {
    token = write_q_.back();
    write_q_.pop_back();
  } else {
    token = new WriteToken();
  }
  token->owner = this;
  token->request.data = token;
  return token;
}

void UVTransReceiver::on_send_done_cb(uv_write_t* request, int status) {
  auto* token = static_cast<WriteToken*>(request->data);
  token->owner->logger_->trace("UVTransReceiver::on_send_done_cb");
  token->owner->on_send_done(token, status);
}

void UVTransReceiver::on_send_done(WriteToken* token, int status) {
  if (status != 0) {
    logger_->error("write failed for token: ", static_cast<const void*>(token),
                   " cause: ", uv_strerror(status));
  }
  token->header.reset();
  token->payload.reset();
  if (write_q_.size() <= kMaxPooledTokens) {
    write_q_.push_back(token);
  } else {
    delete token;
  }
  loop_write_finished();
  resume_reads_if_drained();
}

// ----- end of the connection (loop thread) -----------------------------------------------------

void UVTransReceiver::disconnect() {
  auto self = shared_from_this();  // the client's disconnect ends in exit, which drops references
  if (auto client = client_) {
    (void)client->disconnect();
  }
  if (!exited_) {
    exit();
  }
}

void UVTransReceiver::exit() {
  if (exited_) {
    return;
  }
  exited_ = true;
  bool wake_was_open = false;
  {
    MutexLock lock(send_mutex_);
    wake_was_open = wake_open_;
    wake_open_ = false;
    write_fd_ = -1;  // libuv closes the descriptor below
    // Not while a thread writes to it: that thread waits for room no longer than the longest
    // watch, and gives up at once on a connection the peer has closed.
    while (direct_writing_) {
      direct_done_.wait();
    }
  }
  if (self_ref_ == nullptr) {  // never initialised: the close still has to find the receiver
    self_ref_ = new std::shared_ptr<UVTransReceiver>(shared_from_this());
    connection_->handle.data = self_ref_;
    open_handles_ = 1;
  }
  (void)uv_read_stop(&connection_->stream);
  uv_close(&connection_->handle, &UVTransReceiver::on_handle_closed);
  if (reader_open_) {
    reader_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&reader_), &UVTransReceiver::on_handle_closed);
    reader_fd_.reset();  // the close has taken the copy out of the loop's watch list
  }
  reset_recv_state();
  held_fds_.clear();
  count_frame();
  holdings_->close();
  if (frame_timer_open_) {
    frame_timer_open_ = false;
    frame_timer_running_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&frame_timer_), &UVTransReceiver::on_handle_closed);
  }
  if (wake_was_open) {
    uv_close(reinterpret_cast<uv_handle_t*>(&wake_), &UVTransReceiver::on_handle_closed);
  }
  for (std::size_t n = pending_sends_->drain().size(); n > 0; --n) {
    loop_write_finished();
  }
  client_.reset();
  transporter_.reset();
  if (std::exchange(counted_open_, false) && open_connections.fetch_sub(1) == 1) {
    // The last client has left: what the allocator keeps of their large payloads (pieces of
    // arenas it does not give back by itself) goes back to the system.
    (void)::malloc_trim(0);
  }
}

void UVTransReceiver::on_handle_closed(uv_handle_t* handle) {
  auto* ref = static_cast<std::shared_ptr<UVTransReceiver>*>(handle->data);
  UVTransReceiver* self = ref->get();
  if (--self->open_handles_ == 0) {
    self->self_ref_ = nullptr;
    delete ref;  // may destroy the receiver
  }
}

}  // namespace vlt::zeu::proxy::transporter
