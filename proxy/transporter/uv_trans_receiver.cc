#include "proxy/transporter/uv_trans_receiver.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include <oxa/zq_status.h>

#include "common/concurrent/buffer_pool.h"
#include "common/concurrent/spare_core.h"
#include "common/files/unread_bytes.h"
#include "proxy/transporter/oxa_payload.h"
#include "proxy/transporter/request_log.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using protocol::kHeaderSize;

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
// recvmsg calls per readability report: like libuv's own reads, bounded so that one busy
// connection leaves the loop to the others; the poll reports the rest on the next turn.
constexpr int kReadsPerWakeup = 32;

template <typename Handle>
UVTransReceiver* receiver_of(const Handle* handle) {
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

// The rest of a frame is due within microseconds: the loop polls a while for it. After a whole
// frame it may sleep: a loop that keeps its core busy makes the kernel wake the peer that reads
// the answer on another, sleeping core, which costs the peer more than the loop saves.
struct NoteUnfinishedFrame {
  const uint64_t& bytes_read;  // of the frame, once the read is framed
  ~NoteUnfinishedFrame() {
    if (bytes_read > 0) {
      concurrent::note_loop_activity();
    }
  }
};

// Connections of the process between init and exit.
std::atomic<std::size_t> open_connections{0};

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
                                 std::shared_ptr<ConnectionHoldings> holdings)
    : name_(std::move(name)),
      client_(std::move(client)),
      transporter_(std::move(transporter)),
      logger_(logger::get_logger("UVTransReceiver", "UVTransReceiver")),
      req_resp_logger_(
          logger::get_logger("UVTransReceiver_req_resp_log", "UVTransReceiver_req_resp_log")),
      client_id_(client_ ? client_->get_id() : 0),
      holdings_(std::move(holdings)),
      connection_(std::move(connection)),
      signal_(std::make_shared<LoopSignal>()),
      writer_(name_, client_id_, &connection_->stream, signal_, holdings_, logger_) {}

UVTransReceiver::~UVTransReceiver() = default;

void UVTransReceiver::init() {
  self_ref_ = new std::shared_ptr<UVTransReceiver>(shared_from_this());
  connection_->handle.data = self_ref_;
  open_handles_ = 1;
  open_connections.fetch_add(1);
  counted_open_ = true;
  // The holdings tell the receiver to look again through its wake-up, from any thread.
  holdings_->set_listener([signal = signal_] { (void)signal->post(LoopSignal::kLook); });
  if (const int r = signal_->open(connection_->handle.loop, self_ref_, &UVTransReceiver::on_wake_cb);
      r < 0) {
    logger_->error("failed init reads err: ", r, " str: ", uv_strerror(r));
    return;
  }
  ++open_handles_;
  writer_.open();
  if (uv_timer_init(connection_->handle.loop, &frame_timer_) == 0) {
    frame_timer_.data = self_ref_;
    frame_timer_open_ = true;
    ++open_handles_;
  }
}

int32_t UVTransReceiver::run() {
  uv_os_fd_t fd = -1;
  if (uv_fileno(&connection_->handle, &fd) == 0 && is_socket(fd)) {
    writer_.write_directly_to(fd);
    if (connection_->handle.type == UV_NAMED_PIPE && is_unix_socket(fd)) {
      if (const int r = start_descriptor_reads(); r < 0) {
        return r;
      }
    }
  }
  const int r = start_reads();
  if (r == 0) {
    followed_ = Reading::kOn;
  }
  return r;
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
  ++open_handles_;
  reads_descriptors_ = true;
  return 0;
}

int32_t UVTransReceiver::start_reads() {
  if (reads_descriptors_) {
    return uv_poll_start(&reader_, UV_READABLE, &UVTransReceiver::on_readable_cb);
  }
  return uv_read_start(&connection_->stream, &UVTransReceiver::allocate_for_recv,
                       &UVTransReceiver::on_recv_done_cb);
}

void UVTransReceiver::stop_reads() {
  if (reads_descriptors_) {
    (void)uv_poll_stop(&reader_);
  } else {
    (void)uv_read_stop(&connection_->stream);
  }
}

// ----- following the holdings' decision (loop thread) ------------------------------------------

void UVTransReceiver::on_wake_cb(uv_async_t* handle) {
  UVTransReceiver* self = receiver_of(handle);
  concurrent::note_loop_activity();
  // Taken before the drain: a reply whose answer asked for a look was queued before it asked.
  const unsigned notes = self->signal_->take();
  if ((notes & LoopSignal::kReplies) != 0) {
    self->writer_.drain();
  }
  if ((notes & LoopSignal::kClose) != 0) {
    self->disconnect();
  } else if ((notes & LoopSignal::kLook) != 0) {
    self->look();
  }
}

void UVTransReceiver::look() {
  if (exited_) {
    return;
  }
  writer_.settle_holdings();  // with the replies written since the last look
  if (holdings_->reading() == Reading::kOn && !held_bytes_.empty()) {
    feed_held_bytes();  // their requests may hold the reading back again, or close it
    count_frame();
    if (exited_) {
      return;
    }
  }
  follow(holdings_->reading());
  time_frame();
}

void UVTransReceiver::follow(Reading decided) {
  const Reading was = std::exchange(followed_, decided);
  if (decided == was) {
    return;
  }
  if (decided == Reading::kOn) {
    if (was == Reading::kHeldBack) {
      logger_->debug(name_, ": client ", client_id_, " holds less again; reading its requests");
    }
    if (const int r = start_reads(); r < 0) {
      logger_->error(name_, ": reads of client ", client_id_,
                     " did not start again: ", uv_strerror(r), "; closing the connection");
      disconnect();
    }
    return;
  }
  if (decided == Reading::kHeldBack) {
    logger_->debug(name_, ": client ", client_id_,
                   " holds as much as it may; pausing its requests");
  } else {
    logger_->debug(name_, ": the frame of client ", client_id_,
                   " waits its turn to enter the frames' room");
  }
  if (was == Reading::kOn) {
    stop_reads();
  }
}

void UVTransReceiver::time_frame() {
  if (exited_ || !frame_timer_open_) {
    return;
  }
  const auto now = FrameClock::Clock::now();
  if (recv_bytes_read_ > 0) {
    holdings_->frame_came(recv_bytes_read_, now);
  }
  const FrameClock& clock = holdings_->frame_clock();
  // A frame held back by the service waits for it, not for the client: no time runs meanwhile.
  if (recv_bytes_read_ == 0 || clock.held()) {
    (void)uv_timer_stop(&frame_timer_);
    return;
  }
  // The timer, once set, runs to the deadline it was set for, and looks again then: the bytes
  // that came meanwhile have moved the deadline on.
  if (uv_is_active(reinterpret_cast<uv_handle_t*>(&frame_timer_)) != 0) {
    return;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.deadline() - now).count();
  (void)uv_timer_start(&frame_timer_, &UVTransReceiver::on_frame_time_cb,
                       static_cast<uint64_t>(std::max<int64_t>(left, 1)), 0);
}

void UVTransReceiver::on_frame_time_cb(uv_timer_t* handle) {
  UVTransReceiver* self = receiver_of(handle);
  const FrameClock& clock = self->holdings_->frame_clock();
  if (self->exited_ || self->recv_bytes_read_ == 0 || clock.held()) {
    return;
  }
  if (FrameClock::Clock::now() < clock.deadline()) {
    self->time_frame();  // more of it has come since
    return;
  }
  // Timers run before the loop reads: bytes waiting in the socket of a frame being read came while
  // the loop was held up (a loaded host), and the read that takes them times the frame again.
  if (self->followed_ == Reading::kOn && self->bytes_waiting()) {
    return;
  }
  // Through the repeated-line rule: a client that stops its frames on each of its connections
  // makes one line a connection otherwise.
  OXA_LOG_REPEATED(*self->logger_, logger::kWarning, self->name_, ": client ", self->client_id_,
                   " sent ", self->recv_bytes_read_, " bytes of a frame and ",
                   self->frame_fds_.size(),
                   " descriptors but not its rest in time; closing the connection");
  self->disconnect();
}

bool UVTransReceiver::bytes_waiting() const {
  int fd = -1;
  return uv_fileno(&connection_->handle, &fd) == 0 && utils::unread_bytes_wait(fd);
}

void UVTransReceiver::count_frame() {
  if (exited_) {
    holdings_->set_frame(0, 0);
    return;
  }
  holdings_->set_frame(payload_ ? payload_->size() : 0, frame_fds_.size() + held_fds_.size());
}

void UVTransReceiver::on_readable_cb(uv_poll_t* handle, int status, int /*events*/) {
  UVTransReceiver* self = receiver_of(handle);
  if (status < 0) {
    self->on_recv_done(status);  // the socket failed: as a failed read
    return;
  }
  self->read_with_descriptors();
}

void UVTransReceiver::read_with_descriptors() {
  for (int i = 0; i < kReadsPerWakeup && !exited_ && reads_now(); ++i) {
    logger_->trace("UVTransReceiver::allocate_for_recv");
    uv_buf_t buf;
    prepare_buffer_for_recv(&buf);
    if (buf.len == 0) {
      return;  // the frame waits for room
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
    time_frame();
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
          // Once a connection, and through the repeated-line rule across connections.
          OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, ": unfinished frames of client ",
                           client_id_,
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
  if (self->reads_now()) {
    self->prepare_buffer_for_recv(buf);
  } else {
    *buf = make_buf(nullptr, 0);  // the reads stop at the loop's wake-up (look)
  }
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
      if (!holdings_->grow_frame_or_wait(grown, payload_size_)) {
        return;  // no buffer: the frame waits for room (look stops the reads)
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

void UVTransReceiver::on_recv_done_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  UVTransReceiver* self = receiver_of(stream);
  self->logger_->trace("UVTransReceiver::on_recv_done_cb");
  if (nread == UV_ENOBUFS && buf->len == 0) {
    // No buffer was given (the frame waits for room, or the reading pauses): the reading waits,
    // and stops at the loop's wake-up.
    return;
  }
  self->on_recv_done(nread);
  self->count_frame();
  self->time_frame();
}

std::shared_ptr<PayloadBytes> UVTransReceiver::take_payload_buffer(uint64_t size) {
  // The first piece, or the first bytes alone when the frame may not enter the frames' room yet
  // (they always fit). A kept buffer comes at the frame's whole size: it counts, and is filled, as a fresh one
  // would be, its capacity kept for the pieces to come.
  const uint64_t first = std::min(size, kPayloadChunk);
  const uint64_t granted =
      holdings_->grow_frame(first, size) ? first : std::min(size, kAlwaysGrantedFrameBytes);
  auto buffer = request_payload_buffers().take(size, granted);
  if (buffer->size() > granted) {
    buffer->resize(granted);
  }
  return buffer;
}

void UVTransReceiver::on_recv_done(ssize_t nread) {
  const void* conn = connection_.get();
  const NoteUnfinishedFrame note_unfinished_frame{recv_bytes_read_};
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
  if (nread == 0) {
    logger_->trace("conn: ", conn, " got tryagain later");
  }
  logger_->trace("did not get full data exp: ",
                 recv_bytes_read_ < kHeaderSize ? kHeaderSize : kHeaderSize + payload_size_,
                 " got: ", recv_bytes_read_);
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
    if (holdings_->reading() != Reading::kOn && recv_bytes_read_ == 0) {
      // The requests already delivered bring replies enough: the frames that came with them
      // wait, as unread bytes would, until reading resumes.
      held_bytes_.assign(next, next + left);
      held_fds_ = std::move(read_fds);
      held_fds_overflow_ = read_fds_overflow;
      return;
    }
    if (recv_bytes_read_ == 0) {
      give_read_descriptors(next, left, read_fds, read_fds_overflow);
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

void UVTransReceiver::give_read_descriptors(const uint8_t* next, std::size_t left,
                                            std::vector<UniqueFd>& fds, bool overflow) {
  uint64_t announced = 0;
  if (left >= kHeaderSize) {
    protocol::proxy_req header;
    std::memcpy(&header, next, kHeaderSize);
    const uint64_t payload_size = header.payload_size;  // copied: the packed field is unaligned
    // Not above the bound check_header makes: the sum cannot wrap.
    announced = std::min(payload_size, holdings_->budgets().frame_size) +
                protocol::trailing_record_bytes(header);
  }
  if (left < kHeaderSize || left - kHeaderSize <= announced) {  // the frame reaches the read's end
    frame_fds_ = std::move(fds);
    frame_fds_overflow_ = overflow;
    fds.clear();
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
    // A misframed stream would otherwise be executed as requests. Deviation: through the
    // repeated-line rule, not once per connection (a client reconnects at will).
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": request with a wrong magic number ",
                     std::hex, header_->vermagic, std::dec, " on client ", client_id_,
                     ", closing the connection");
    return false;
  }
  const uint64_t announced = header_->payload_size;  // copied: the packed field is unaligned
  const uint64_t records = protocol::trailing_record_bytes(*header_);
  const uint64_t limit = holdings_->budgets().frame_size;
  if (announced > limit || records > limit - announced) {
    // Deviation: through the repeated-line rule, not once per connection.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": request payload_size ", announced,
                     " is above the limit ", limit, " on client ", client_id_,
                     ", closing the connection");
    return false;
  }
  payload_size_ = announced + records;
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
      // Deviation: through the repeated-line rule, not once per request.
      OXA_LOG_REPEATED(*logger_, logger::kWarning, name_,
                       ": closing the descriptors passed with request ", req_id, " of type ",
                       req_type, ", which announces none");
    }
    payload = make_raw_payload(header, payload_size_ != 0 ? payload_ : nullptr, client_);
  }
  // The descriptors a payload took leave frame_fds_; the rest close below.
  const uint64_t descriptors = frame_descriptors - frame_fds_.size();
  const uint64_t bytes = payload_size_;
  reset_recv_state();  // closes the descriptors that no payload took
  if (auto client = client_) {
    const uint64_t req_id = header->req_id;  // copied: packed field
    holdings_->take(*header, bytes, descriptors);
    if (client->on_request(std::move(header), std::move(payload)) ==
        client_manager::kRequestNotImplemented) {
      (void)holdings_->answer(req_id);  // no reply comes
    }
    writer_.settle_holdings();  // the connection or its user may hold as much as it may now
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
  const std::size_t first =
      protocol::trailing_record_bytes(header) != 0 ? protocol::kPassedHandlesPayloadSize : 0;
  for (std::size_t i = 0; descriptors_laid_out(header) && i < count; ++i) {
    protocol::HandleRecord record;
    if (protocol::decode(std::span<const uint8_t>(*payload_).subspan(first + i * kRecord, kRecord),
                         &record) != ZQ_SUCCESS) {
      break;
    }
    handles->push_back(frame_fds_[i].get());
    offsets->push_back(record.offset);
    sizes->push_back(record.size);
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
      const uint64_t announced = header.payload_size;
      // Deviation: through the repeated-line rule, not once per request.
      OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": request ", req_id, " of type ", req_type,
                       " announces ", count, " descriptors with ", announced,
                       " payload bytes but brought ", frame_fds_.size(),
                       frame_fds_overflow_ ? " and more" : "", "; closing them");
    }
  }
  return make_sfd_payload(std::move(handles), std::move(offsets), std::move(sizes),
                          std::move(descriptors), reads_descriptors_);
}

bool UVTransReceiver::reads_now() const {
  // Bytes read before a pause are framed first, by the look that follows the decision.
  return holdings_->reading() == Reading::kOn && held_bytes_.empty();
}

bool UVTransReceiver::descriptors_laid_out(const protocol::proxy_req& header) const {
  const std::size_t count = header.handle_count;
  constexpr std::size_t kRecord = protocol::HandleRecord::kWireSize;
  const bool trailing = protocol::trailing_record_bytes(header) != 0;
  const uint64_t announced = header.payload_size;  // copied: the packed field is unaligned
  const bool laid_out = trailing ? announced == protocol::kPassedHandlesPayloadSize
                                 : announced == count * kRecord;
  const std::size_t first = trailing ? protocol::kPassedHandlesPayloadSize : 0;
  return !frame_fds_overflow_ && frame_fds_.size() == count && laid_out && payload_ &&
         payload_->size() == first + count * kRecord;
}

void UVTransReceiver::reset_recv_state() {
  recv_bytes_read_ = 0;
  payload_size_ = 0;
  header_.reset();
  payload_.reset();
  frame_fds_.clear();
  frame_fds_overflow_ = false;
  holdings_->reset_frame_clock();
  count_frame();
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
  writer_.send(std::move(header), std::move(payload));
}

void UVTransReceiver::close_soon() { (void)signal_->post(LoopSignal::kClose); }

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
  writer_.stop();
  close_handles();
  reset_recv_state();
  held_fds_.clear();
  count_frame();
  holdings_->close();
  client_.reset();
  transporter_.reset();
  if (std::exchange(counted_open_, false) && open_connections.fetch_sub(1) == 1) {
    // The last client has left: what the allocator keeps of their large payloads (pieces of
    // arenas it does not give back by itself) goes back to the system.
    (void)::malloc_trim(0);
  }
}

void UVTransReceiver::close_handles() {
  if (self_ref_ == nullptr) {  // never initialised: the close still has to find the receiver
    self_ref_ = new std::shared_ptr<UVTransReceiver>(shared_from_this());
    connection_->handle.data = self_ref_;
    open_handles_ = 1;
  }
  (void)uv_read_stop(&connection_->stream);
  uv_close(&connection_->handle, &UVTransReceiver::on_handle_closed);
  if (reads_descriptors_) {
    uv_close(reinterpret_cast<uv_handle_t*>(&reader_), &UVTransReceiver::on_handle_closed);
    reader_fd_.reset();  // the close has taken the copy out of the loop's watch list
  }
  if (frame_timer_open_) {
    frame_timer_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&frame_timer_), &UVTransReceiver::on_handle_closed);
  }
  (void)signal_->close(&UVTransReceiver::on_handle_closed);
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
