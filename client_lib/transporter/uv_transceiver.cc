#include "client_lib/transporter/uv_transceiver.h"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <oxa/zq_status.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "client_lib/session/request.h"
#include "client_lib/session/session.h"
#include "client_lib/shm/descriptor_passing.h"
#include "client_lib/transporter/descriptor_ledger.h"
#include "client_lib/transporter/libuv.h"
#include "client_lib/transporter/oxa_payload.h"
#include "client_lib/transporter/tcp_liveness.h"
#include "client_lib/transporter/trace_dump.h"
#include "common/concurrent/wait_scale.h"
#include "common/concurrent/watch.h"
#include "common/files/unread_bytes.h"

namespace vlt::zeu::client_lib {
namespace {

// Longest piece handed to one libuv buffer descriptor or one read.
constexpr uint64_t kMaxPiece = uint64_t{1} << 30;
// Room for the bytes of a response that nobody receives.
constexpr std::size_t kDiscardRoom = 64 * 1024;
// The status of a request whose answer could not be taken (its payload did not fit): what the
// inference calls give for an inference answered without a usable response.
constexpr int32_t kNoUsableAnswer = 561;
// Room of the read at a frame's start: a header with a small payload and its statistics, or
// several small frames, in one call; a longer payload's rest is read in place.
constexpr std::size_t kStartRoom = 16 * 1024;

// libuv's buffer descriptor is the system's iovec on this platform, so pieces go to sendmsg as
// they are.
static_assert(sizeof(uv_buf_t) == sizeof(iovec) &&
              offsetof(uv_buf_t, base) == offsetof(iovec, iov_base) &&
              offsetof(uv_buf_t, len) == offsetof(iovec, iov_len));

// One non-blocking scatter write of `pieces` (at most IOV_MAX of them). The bytes written (0
// when the socket has no room), or -errno.
long write_some(int socket_fd, const std::vector<uv_buf_t>& pieces) {
  msghdr message{};
  message.msg_iov = reinterpret_cast<iovec*>(const_cast<uv_buf_t*>(pieces.data()));
  message.msg_iovlen = std::min<std::size_t>(pieces.size(), IOV_MAX);
  while (true) {
    const ssize_t sent = ::sendmsg(socket_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      return static_cast<long>(sent);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    if (errno != EINTR) {
      return -errno;
    }
  }
}

// Drops the first `written` bytes from the front of `pieces`.
void drop_written(std::vector<uv_buf_t>* pieces, std::size_t written) {
  auto first = pieces->begin();
  while (first != pieces->end() && written >= first->len) {
    written -= first->len;
    ++first;
  }
  pieces->erase(pieces->begin(), first);
  if (!pieces->empty()) {
    pieces->front().base += written;
    pieces->front().len -= written;
  }
}

// Writes `pieces` from the front, waiting for room whenever the socket is full, until all are
// written or the socket has taken nothing for `stall`; what is left stays in `pieces`. 0, or
// -errno (the stream is then broken: part of a frame may have gone out).
long write_while_draining(int socket_fd, std::vector<uv_buf_t>* pieces,
                          std::chrono::nanoseconds stall) {
  auto until = std::chrono::steady_clock::now() + stall;
  while (true) {
    const long sent = write_some(socket_fd, *pieces);
    if (sent < 0) {
      return sent;
    }
    drop_written(pieces, static_cast<std::size_t>(sent));
    if (pieces->empty()) {
      return 0;
    }
    // The socket is full: the next write waits until the kernel reports room (a good part of
    // the buffer read), as a blocking write would, rather than taking a few bytes at a time
    // while the reader drains it.
    const auto now = std::chrono::steady_clock::now();
    if (sent > 0) {
      until = now + stall;
    } else if (now >= until) {
      return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd room{socket_fd, POLLOUT, 0};
    if (::ppoll(&room, 1, &wait, nullptr) < 0 && errno != EINTR) {
      return -errno;
    }
  }
}

}  // namespace

std::chrono::milliseconds answer_stall_bound() {
  return std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(concurrent::scaled_wait(kAnswerStall)),
      kMinAnswerStall);
}

// One libuv write; it keeps the written memory alive until libuv is done with it.
struct UVTransceiver::WriteOp {
  uv_write_t request{};
  std::weak_ptr<UVTransceiver> owner;
  std::shared_ptr<protocol::proxy_req> header;
  std::shared_ptr<IOxaPayload> payload;
  std::vector<uint8_t> bytes;  // bytes of its own (the rest of a descriptor-carrying frame)
  std::vector<uv_buf_t> buffers;
  bool ends_frame = false;  // its completion ends a frame counted in loop_frames_
};

UVTransceiver::UVTransceiver(std::string name, std::shared_ptr<UVEventLoop> loop, StreamBox* stream,
                             std::shared_ptr<Protocol> protocol, bool watch_window)
    : name_(std::move(name)),
      loop_(std::move(loop)),
      protocol_(std::move(protocol)),
      logger_(logger::get_logger("UVTransceiver")),
      libuv_(std::make_shared<Libuv>()),
      trace_enabled_(std::getenv(kClientTraceVariable) != nullptr),
      request_counter_(std::make_shared<common::stats::MetricCollector>(
          "vlt-zeu-proxy_client-transporter-req_count", std::vector<std::string>{})),
      response_counter_(std::make_shared<common::stats::MetricCollector>(
          "vlt-zeu-proxy_client-transporter-rsp_count", std::vector<std::string>{})),
      latency_collector_(std::make_shared<common::stats::MetricCollector>(
          "vlt-zeu-proxy_client-transporter-transceiver_latency", std::vector<std::string>{})),
      stream_(stream),
      watch_window_(watch_window) {
  logger_->debug("libuv set from parameterized constructor");
}

UVTransceiver::~UVTransceiver() {
  // No loop work holds this object any more, so the loop-thread fields are ours to read.
  if (!closed_ && stream_ != nullptr) {
    StreamBox* box = stream_;
    StreamBox* watch = room_watch_;
    const int watch_fd = room_watch_fd_;
    StreamBox* timer = stall_timer_;
    StreamBox* window = window_timer_;
    (void)loop_->post([box, watch, watch_fd, timer, window] {
      close_stream(box);
      if (watch != nullptr) {
        close_stream(watch);
        close_recorded(watch_fd);
      }
      close_stream(timer);
      close_stream(window);
    });
  }
}

int32_t UVTransceiver::init() {
  logger_->trace("init");
  int32_t result = ZQ_CONNECTION_ERROR;
  const int rc = loop_->run_sync([this, &result] {
    stream_->reader = weak_from_this();
    auto* timer = new StreamBox();
    if (const int made = uv_timer_init(loop_->loop(), &timer->handle.timer); made < 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed to init the stall watch err=", made,
                       " str=", uv_strerror(made));
      delete timer;
      return;
    }
    timer->handle.handle.data = timer;
    timer->reader = weak_from_this();
    stall_timer_ = timer;
    if (watch_window_) {
      auto* window = new StreamBox();
      if (const int made = uv_timer_init(loop_->loop(), &window->handle.timer); made < 0) {
        OXA_LOG_REPEATED(*logger_, logger::kError, "failed to init the window watch err=", made,
                         " str=", uv_strerror(made));
        delete window;
        return;
      }
      window->handle.handle.data = window;
      window->reader = weak_from_this();
      window_timer_ = window;
      const auto every = static_cast<uint64_t>(tcp_liveness_times().window_check.count());
      (void)uv_timer_start(&window->handle.timer, &UVTransceiver::on_window_timer, every, every);
    }
    const int32_t started = libuv_->read_start(
        &stream_->handle.stream, &UVTransceiver::alloc_callback, &UVTransceiver::read_callback);
    if (started < 0) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed init reads err=", started,
                       " str=", uv_strerror(started));
      return;
    }
    uv_os_fd_t socket_fd = -1;
    if (uv_fileno(&stream_->handle.handle, &socket_fd) == 0) {
      MutexLock lock(write_mutex_);
      write_fd_ = socket_fd;  // without it every request goes through the loop thread
    }
    result = ZQ_SUCCESS;
  });
  return rc == ZQ_SUCCESS ? result : ZQ_CONNECTION_ERROR;
}

int32_t UVTransceiver::run() {
  logger_->trace("run");
  return ZQ_SUCCESS;
}

int32_t UVTransceiver::send(std::shared_ptr<protocol::proxy_req> header,
                            std::shared_ptr<IOxaPayload> payload) {
  if (!header) {
    return ZQ_INVALID_HOST_PTR;
  }
  {
    MutexLock lock(write_mutex_);
    // Counted before it is posted: no caller's thread writes past it while it waits.
    ++loop_frames_;
    if (loop_->post([self = shared_from_this(), header, payload] {
          self->write_request(header, payload);
        }) != ZQ_SUCCESS) {
      --loop_frames_;
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed to send request");
      return ZQ_CONNECTION_ERROR;
    }
  }
  count_request(*header);
  return ZQ_SUCCESS;
}

int32_t UVTransceiver::send_now(std::shared_ptr<protocol::proxy_req> header,
                                std::shared_ptr<IOxaPayload> payload, bool* taken) {
  *taken = false;
  if (!header) {
    return ZQ_INVALID_HOST_PTR;
  }
  if (header->handle_count != 0) {
    return ZQ_SUCCESS;  // descriptors go with the loop thread's sendmsg, in stream order
  }
  {
    MutexLock lock(write_mutex_);
    if (write_fd_ < 0 || loop_frames_ != 0) {
      return ZQ_SUCCESS;
    }
    std::vector<uv_buf_t> pieces = frame_pieces(header, payload);
    // Kept writing while the peer reads: a frame larger than the socket's buffer then needs no
    // hand-over to the loop thread and no wake-up of it per refill. Nothing else of the
    // connection is written meanwhile (the write lock is held, the loop has no frame).
    // A peer that reads keeps making room within microseconds; one that leaves the socket full
    // for the longest watch (none where watching is off) leaves the rest to the loop thread.
    const long sent = write_while_draining(write_fd_, &pieces, concurrent::longest_watch());
    if (sent < 0) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed to submit request err=", sent,
                       " str=", uv_strerror(static_cast<int>(sent)));
      // Nothing more goes onto this stream; the loop thread closes it and tells the session.
      write_fd_ = -1;
      (void)loop_->post([self = shared_from_this()] { self->connection_lost(); });
      return ZQ_CONNECTION_ERROR;
    }
    if (!pieces.empty()) {
      // The peer stopped reading: the loop thread writes the rest before anything later.
      auto* op = new WriteOp{};
      op->owner = weak_from_this();
      op->header = header;
      op->payload = payload;
      op->buffers = std::move(pieces);
      op->ends_frame = true;
      ++loop_frames_;
      if (loop_->post([self = shared_from_this(), op] { self->write_rest(op); }) != ZQ_SUCCESS) {
        delete op;
        --loop_frames_;
        write_fd_ = -1;  // part of a frame went out and the loop is gone: the stream is lost
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*logger_, logger::kError, "failed to send request");
        return ZQ_CONNECTION_ERROR;
      }
    }
  }
  *taken = true;
  count_request(*header);
  return ZQ_SUCCESS;
}

void UVTransceiver::count_request(const protocol::proxy_req& header) {
  if (trace_enabled_) {
    logger_->info(request_dump(header, client_id()));
  }
  MutexLock lock(request_counter_mutex_);
  request_counter_->add(1.0F);
}

void UVTransceiver::release_frame() {
  MutexLock lock(write_mutex_);
  if (loop_frames_ > 0) {
    --loop_frames_;
  }
}

int32_t UVTransceiver::stop() {
  // Waits for the loop: libuv closes the descriptor inside uv_close, and the number must not be
  // free for another open while the loop may still name it (its epoll removal comes first).
  if (loop_->run_sync([this] {
        logger_->debug("exiting the connection");
        close_connection();
        MutexLock lock(mutex_);
        lost_ = true;
        session_.reset();
      }) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to send request");
    return ZQ_CONNECTION_ERROR;
  }
  return ZQ_SUCCESS;
}

int32_t UVTransceiver::disconnect() {
  std::shared_ptr<Session> session;
  {
    MutexLock lock(mutex_);
    lost_ = true;
    session = std::move(session_);
  }
  // Only flags the session and starts its clean-up task: nothing here waits.
  if (session) {
    session->disconnect_cleanup();
  }
  return ZQ_SUCCESS;
}

int32_t UVTransceiver::set_session(std::shared_ptr<Session> session) {
  {
    MutexLock lock(mutex_);
    if (!lost_) {
      session_ = std::move(session);
      return ZQ_SUCCESS;
    }
  }
  if (session) {
    session->disconnect_cleanup();  // the connection went before the session could attach
  }
  return ZQ_SUCCESS;
}

void UVTransceiver::cancel_receive(uint64_t request_id) {
  (void)loop_->run_sync([this, request_id] {
    if (sink_ == Sink::kBuffers && receiving_id_ == request_id) {
      sink_ = Sink::kDiscard;
      payload_.reset();
      buffers_.reset();
    }
  });
}

std::shared_ptr<IOxaPayload> UVTransceiver::make_raw_payload(const uint64_t* addresses,
                                                             const uint32_t* sizes,
                                                             uint32_t count) {
  return std::make_shared<OxaRawPayload>(addresses, sizes, count);
}

std::shared_ptr<IOxaPayload> UVTransceiver::make_sfd_payload(
    std::shared_ptr<std::vector<char*>> handle_texts,
    std::shared_ptr<std::vector<uint64_t>> offsets, std::shared_ptr<std::vector<uint64_t>> sizes) {
  return std::make_shared<OxaSfdPayload>(std::move(handle_texts), std::move(offsets),
                                         std::move(sizes));
}

std::shared_ptr<IOxaPayload> UVTransceiver::make_vector_payload(
    std::shared_ptr<std::vector<uint8_t>> data) {
  return std::make_shared<OxaVectorPayload>(std::move(data));
}

int32_t UVTransceiver::on_response(std::shared_ptr<protocol::proxy_resp> header,
                                   std::shared_ptr<IOxaPayload> payload) {
  if (trace_enabled_) {
    logger_->info(response_dump(*header, client_id()));
  }
  if (auto session = attached_session()) {
    session->on_response(std::move(header), std::move(payload));
    // Counted once the waiter has its answer: the statistics' upkeep is off the answer's road.
    response_counter_->add(1.0F);
    return ZQ_SUCCESS;
  }
  response_counter_->add(1.0F);
  {
    MutexLock lock(mutex_);
    if (lost_) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger_, logger::kError, "no connected session");
      return ZQ_CONNECTION_ERROR;
    }
  }
  // The session attaches once the connection stands; nothing it sends can be answered before.
  OXA_LOG_REPEATED(*logger_, logger::kWarning, "dropping response id=", header->resp_id,
                   " that arrived before any request");
  return ZQ_SUCCESS;
}

// ----- writing (loop thread) -------------------------------------------------------------------

void UVTransceiver::write_request(const std::shared_ptr<protocol::proxy_req>& header,
                                  const std::shared_ptr<IOxaPayload>& payload) {
  if (closed_) {
    release_frame();
    return;  // the session's clean-up fails the request
  }
  if (header->handle_count != 0 || !held_.empty()) {
    held_.push_back(HeldRequest{header, payload});
    flush_held();
    return;
  }
  write_frame(header, payload);
}

void UVTransceiver::write_frame(const std::shared_ptr<protocol::proxy_req>& header,
                                const std::shared_ptr<IOxaPayload>& payload) {
  auto* op = new WriteOp{};
  op->owner = weak_from_this();
  op->header = header;
  op->payload = payload;
  op->buffers = frame_pieces(header, payload);
  op->ends_frame = true;
  if (submit(op) != ZQ_SUCCESS) {
    connection_lost();  // part of a frame may have gone out: the stream is out of step
  }
}

void UVTransceiver::write_rest(WriteOp* op) {
  if (closed_) {
    delete op;
    release_frame();
    return;
  }
  if (submit(op) != ZQ_SUCCESS) {
    connection_lost();
  }
}

std::vector<uv_buf_t> UVTransceiver::frame_pieces(
    const std::shared_ptr<protocol::proxy_req>& header,
    const std::shared_ptr<IOxaPayload>& payload) {
  std::vector<uv_buf_t> pieces;
  pieces.push_back(libuv_->buf_init(reinterpret_cast<char*>(header.get()),
                                    static_cast<uint32_t>(protocol::kHeaderSize)));
  if (!payload) {
    return pieces;
  }
  const auto list = payload->get_buffers();
  if (list) {
    for (const auto& piece : *list) {
      auto* base = static_cast<char*>(piece->address);
      for (uint64_t done = 0; done < piece->size;) {
        const uint64_t length = std::min(piece->size - done, kMaxPiece);
        pieces.push_back(libuv_->buf_init(base + done, static_cast<uint32_t>(length)));
        done += length;
      }
    }
  }
  return pieces;
}

int32_t UVTransceiver::submit(WriteOp* op) {
  op->request.data = op;
  const int32_t rc = libuv_->write(&op->request, &stream_->handle.stream, op->buffers.data(),
                                   static_cast<uint32_t>(op->buffers.size()),
                                   &UVTransceiver::on_send_done_from_libuv);
  if (rc < 0) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to submit request err=", rc,
                     " str=", uv_strerror(rc));
    delete op;
    return ZQ_CONNECTION_ERROR;
  }
  return ZQ_SUCCESS;
}

void UVTransceiver::flush_held() {
  while (!closed_ && !held_.empty()) {
    if (held_.front().header->handle_count == 0) {
      const HeldRequest next = std::move(held_.front());
      held_.pop_front();
      write_frame(next.header, next.payload);
      continue;
    }
    // The descriptors go with the frame's first byte, so every byte queued before it must have
    // reached the kernel: libuv's queue is empty then, and the next write completion comes back.
    if (uv_stream_get_write_queue_size(&stream_->handle.stream) > 0) {
      return;
    }
    if (!send_held_descriptors()) {
      return;
    }
  }
  if (held_.empty()) {
    stop_waiting_for_room();
  }
}

// Sends the front request with its descriptors. False when it must wait (no room) or the
// connection is gone; true when the front was dealt with (sent, or failed alone).
bool UVTransceiver::send_held_descriptors() {
  const HeldRequest front = held_.front();
  const auto refuse = [&](int rc) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to submit fd's err=", rc,
                     " str=", uv_strerror(rc));
    held_.pop_front();
    release_frame();
    if (auto session = attached_session()) {
      session->fail_request(front.header->req_id);  // nothing of it was written
    }
    return true;
  };
  // A request whose caller gave up (or that completed) is not sent: the descriptor numbers it
  // names may since have been closed and reused for other files.
  if (auto session = attached_session(); session && !session->find_request(front.header->req_id)) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning,
                     "dropping a descriptor request nobody waits for, id=", front.header->req_id);
    held_.pop_front();
    release_frame();
    return true;
  }
  // Descriptors travel only on socket files; the frame must be well formed.
  DescriptorFrame frame;
  if (protocol_->kind != Protocol::kPipe ||
      build_descriptor_frame(*front.header, front.payload, &frame) != ZQ_SUCCESS) {
    return refuse(UV_EINVAL);
  }
  uv_os_fd_t socket_fd = -1;
  if (uv_fileno(&stream_->handle.handle, &socket_fd) != 0) {
    return refuse(UV_EBADF);
  }
  const long sent = send_with_descriptors(socket_fd, frame.bytes, frame.descriptors);
  if (sent == -EAGAIN || sent == -EWOULDBLOCK) {
    wait_for_room(socket_fd);
    return false;
  }
  if (sent == -EPIPE || sent == -ECONNRESET || sent == -ENOTCONN) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to submit fd's err=", sent,
                     " str=", uv_strerror(static_cast<int>(sent)));
    connection_lost();
    return false;
  }
  if (sent < 0) {
    // Nothing was written (a descriptor that is not open, too many in flight): this request
    // fails alone and the stream stays in step.
    return refuse(static_cast<int>(sent));  // -errno, as libuv numbers its errors
  }
  held_.pop_front();
  const auto written = static_cast<std::size_t>(sent);
  if (written == frame.bytes.size()) {
    release_frame();
  } else {
    // The descriptors went with the first bytes; the rest is plain bytes, queued in order.
    auto* op = new WriteOp{};
    op->owner = weak_from_this();
    op->header = front.header;
    op->bytes.assign(frame.bytes.begin() + static_cast<std::ptrdiff_t>(written), frame.bytes.end());
    op->buffers.push_back(libuv_->buf_init(reinterpret_cast<char*>(op->bytes.data()),
                                           static_cast<uint32_t>(op->bytes.size())));
    op->ends_frame = true;
    if (submit(op) != ZQ_SUCCESS) {
      connection_lost();
      return false;
    }
  }
  return true;
}

void UVTransceiver::wait_for_room(int socket_fd) {
  if (room_watch_ == nullptr) {
    // A watch of its own on a duplicate: libuv allows one watcher per descriptor number.
    const int duplicate = duplicate_recorded(socket_fd);
    auto* box = new StreamBox();
    if (duplicate < 0 || uv_poll_init_socket(loop_->loop(), &box->handle.poll, duplicate) != 0) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*logger_, logger::kError, "failed to submit fd's err=", UV_EMFILE,
                       " str=", uv_strerror(UV_EMFILE));
      delete box;
      close_recorded(duplicate);
      connection_lost();
      return;
    }
    box->handle.handle.data = box;
    box->reader = weak_from_this();
    room_watch_ = box;
    room_watch_fd_ = duplicate;
  }
  logger_->debug("waiting for room to pass descriptors");
  (void)uv_poll_start(&room_watch_->handle.poll, UV_WRITABLE, &UVTransceiver::on_room);
}

void UVTransceiver::on_room(uv_poll_t* poll, int, int) {
  auto* box = static_cast<StreamBox*>(poll->data);
  (void)uv_poll_stop(poll);
  if (auto self = box->reader.lock()) {
    self->flush_held();
  }
}

void UVTransceiver::stop_waiting_for_room() {
  if (room_watch_ != nullptr) {
    close_stream(room_watch_);  // stops the watch before the duplicate is closed
    room_watch_ = nullptr;
    close_recorded(room_watch_fd_);
    room_watch_fd_ = -1;
  }
}

void UVTransceiver::on_send_done_from_libuv(uv_write_t* request, int status) {
  auto* op = static_cast<WriteOp*>(request->data);
  auto self = op->owner.lock();
  if (self) {
    self->logger_->trace("UVTransceiver::on_send_done_from_libuv");
    if (status != 0) {
      self->logger_->debug("UVTransceiver::on_send_done_from_libuv sent the request status=",
                           status, " req=", std::hex, reinterpret_cast<uintptr_t>(request));
    } else {
      self->logger_->debug("UVTransceiver::on_send_done_from_libuv sent the request ", std::hex,
                           reinterpret_cast<uintptr_t>(request), " success");
    }
  }
  const bool ends_frame = op->ends_frame;
  delete op;
  if (self && ends_frame) {
    self->release_frame();
  }
  if (self && status < 0 && status != UV_ECANCELED) {
    self->connection_lost();  // what reached the peer is unknown: the stream is out of step
    return;
  }
  if (self && !self->closed_ && !self->held_.empty()) {
    self->flush_held();
  }
}

// ----- reading (loop thread) -------------------------------------------------------------------

void UVTransceiver::alloc_callback(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* box = static_cast<StreamBox*>(handle->data);
  *buf = uv_buf_init(nullptr, 0);
  if (auto self = box->reader.lock()) {
    self->alloc_read_buffer(buf);
  }
}

void UVTransceiver::read_callback(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  auto* box = static_cast<StreamBox*>(stream->data);
  if (auto self = box->reader.lock()) {
    self->on_read(nread);
  } else if (nread != 0) {
    close_stream(box);  // nobody reads this connection any more
  }
}

void UVTransceiver::alloc_read_buffer(uv_buf_t* buf) {
  read_into_start_ = false;
  if (closed_) {
    return;
  }
  if (header_bytes_ < protocol::kHeaderSize) {
    if (start_.empty()) {
      start_.resize(kStartRoom);
    }
    read_into_start_ = true;
    *buf =
        uv_buf_init(reinterpret_cast<char*>(start_.data()), static_cast<unsigned>(start_.size()));
    return;
  }
  if (sink_ == Sink::kDiscard) {
    if (discard_.empty()) {
      discard_.resize(kDiscardRoom);
    }
    const uint64_t length = std::min<uint64_t>(payload_left_, discard_.size());
    *buf = uv_buf_init(reinterpret_cast<char*>(discard_.data()), static_cast<unsigned>(length));
    return;
  }
  // Each read ends at the end of the current piece and never goes past the end of the frame.
  const payload_buffer* piece = current_piece();
  if (piece == nullptr) {
    return;  // cannot happen: the payload size was checked against the pieces
  }
  const uint64_t length = std::min({piece->size - buffer_bytes_, payload_left_, kMaxPiece});
  logger_->debug("length to read ", length, " buffer addr: ",
                 static_cast<const void*>(static_cast<char*>(piece->address) + buffer_bytes_));
  *buf = uv_buf_init(static_cast<char*>(piece->address) + buffer_bytes_,
                     static_cast<unsigned>(length));
}

payload_buffer* UVTransceiver::current_piece() {
  // Pieces that are full (or empty from the start) are passed over.
  while (buffers_ && buffer_index_ < buffers_->size() &&
         buffer_bytes_ >= (*buffers_)[buffer_index_]->size) {
    ++buffer_index_;
    buffer_bytes_ = 0;
  }
  if (!buffers_ || buffer_index_ >= buffers_->size()) {
    return nullptr;
  }
  return (*buffers_)[buffer_index_].get();
}

void UVTransceiver::on_read(ssize_t nread) {
  if (closed_ || nread == 0) {
    return;
  }
  if (nread < 0) {
    const int rc = static_cast<int>(nread);
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "connection recieved an error disconnect err=", rc,
                     " str=", uv_strerror(rc));
    connection_lost();
    return;
  }
  loop_->note_activity();
  last_byte_ms_ = uv_now(loop_->loop());
  const auto count = static_cast<uint64_t>(nread);
  if (read_into_start_) {
    take_started(static_cast<std::size_t>(count));
  } else {
    if (sink_ == Sink::kBuffers) {
      buffer_bytes_ += count;
    }
    payload_left_ -= count;
    if (payload_left_ == 0) {
      complete_frame();
    }
  }
  watch_stall();
}

void UVTransceiver::watch_stall() {
  // Between responses nothing is due: a connection may stay quiet for as long as its caller.
  if (closed_ || stall_timer_ == nullptr || header_bytes_ == 0) {
    return;
  }
  // A running watch is not restarted with every read: it looks at the last byte's time when it
  // fires.
  if (uv_is_active(&stall_timer_->handle.handle) != 0) {
    return;
  }
  (void)uv_timer_start(&stall_timer_->handle.timer, &UVTransceiver::on_stall_timer,
                       static_cast<uint64_t>(answer_stall_bound().count()), 0);
}

void UVTransceiver::on_stall_timer(uv_timer_t* timer) {
  auto* box = static_cast<StreamBox*>(timer->data);
  if (auto self = box->reader.lock()) {
    self->check_stall();
  }
}

void UVTransceiver::check_stall() {
  if (closed_ || header_bytes_ == 0) {
    return;  // the response came whole; the next one starts the watch again
  }
  const auto bound = static_cast<uint64_t>(answer_stall_bound().count());
  const uint64_t silent = uv_now(loop_->loop()) - last_byte_ms_;
  if (silent < bound) {
    (void)uv_timer_start(&stall_timer_->handle.timer, &UVTransceiver::on_stall_timer,
                         bound - silent, 0);
    return;
  }
  // Timers run before the loop reads: bytes waiting in the socket came while this thread was held
  // up (a loaded machine, a stopped process), and they are progress.
  if (bytes_waiting()) {
    (void)uv_timer_start(&stall_timer_->handle.timer, &UVTransceiver::on_stall_timer, bound, 0);
    return;
  }
  if (header_bytes_ < protocol::kHeaderSize) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "a response stopped after ", header_bytes_,
                     " bytes of its header: nothing came for ", silent,
                     " ms; closing the connection");
  } else {
    const uint64_t id = header_->resp_id;
    const uint64_t size = header_->payload_size;
    OXA_LOG_REPEATED(*logger_, logger::kError, "the response to id=", id, " stopped with ",
                     payload_left_, " of its ", size, " payload bytes to come: nothing came for ",
                     silent, " ms; closing the connection");
  }
  // libuv does not touch a timer after its callback returns: closing it here is safe.
  connection_lost();
}

bool UVTransceiver::bytes_waiting() {
  uv_os_fd_t socket_fd = -1;
  return stream_ != nullptr && uv_fileno(&stream_->handle.handle, &socket_fd) == 0 &&
         utils::unread_bytes_wait(socket_fd);
}

void UVTransceiver::stop_stall_watch() {
  close_stream(stall_timer_);  // stops it
  stall_timer_ = nullptr;
}

void UVTransceiver::on_window_timer(uv_timer_t* timer) {
  auto* box = static_cast<StreamBox*>(timer->data);
  if (auto self = box->reader.lock()) {
    self->follow_window();
  }
}

void UVTransceiver::follow_window() {
  uv_os_fd_t socket_fd = -1;
  if (closed_ || stream_ == nullptr || uv_fileno(&stream_->handle.handle, &socket_fd) != 0) {
    return;
  }
  if (const int error = client_lib::follow_window(socket_fd, &user_timeout_on_); error != 0) {
    // Left as it was: the kernel's own limits still end a connection that is gone. Through the
    // repeated-line rule: every connection's watch may meet it every few seconds.
    OXA_LOG_REPEATED(*logger_, logger::kWarning,
                     "the window watch could not follow the connection (", std::strerror(error),
                     ")");
  }
}

void UVTransceiver::take_started(std::size_t count) {
  const uint8_t* bytes = start_.data();
  std::size_t at = 0;
  while (at < count && !closed_) {
    if (header_bytes_ < protocol::kHeaderSize) {
      if (!header_) {
        header_ = std::make_shared<protocol::proxy_resp>();
      }
      const std::size_t length = std::min(protocol::kHeaderSize - header_bytes_, count - at);
      std::memcpy(reinterpret_cast<uint8_t*>(header_.get()) + header_bytes_, bytes + at, length);
      header_bytes_ += static_cast<uint32_t>(length);
      at += length;
      if (header_bytes_ == protocol::kHeaderSize) {
        on_header_complete();
      }
      continue;
    }
    const auto length = static_cast<std::size_t>(std::min<uint64_t>(payload_left_, count - at));
    take_payload(bytes + at, length);
    at += length;
  }
}

void UVTransceiver::take_payload(const uint8_t* bytes, uint64_t count) {
  if (sink_ == Sink::kBuffers) {
    for (uint64_t done = 0; done < count;) {
      payload_buffer* piece = current_piece();
      if (piece == nullptr) {
        break;  // cannot happen: the payload size was checked against the pieces
      }
      const uint64_t length = std::min(piece->size - buffer_bytes_, count - done);
      std::memcpy(static_cast<uint8_t*>(piece->address) + buffer_bytes_, bytes + done, length);
      buffer_bytes_ += length;
      done += length;
    }
  }
  payload_left_ -= count;
  if (payload_left_ == 0) {
    complete_frame();
  }
}

void UVTransceiver::on_header_complete() {
  if (header_->vermagic != protocol::kVerMagic) {
    // Framing has no resynchronisation: what follows cannot be told apart from frames.
    OXA_LOG_REPEATED(*logger_, logger::kError, "response with a wrong magic number ", std::hex,
                     header_->vermagic, "; the stream is out of step, closing the connection");
    connection_lost();
    return;
  }
  const uint64_t size = header_->payload_size;
  if (size == 0) {
    complete_frame();
    return;
  }
  payload_left_ = size;
  auto session = attached_session();
  const std::shared_ptr<Request> request =
      session ? session->find_request(header_->resp_id) : nullptr;
  if (!request) {
    // A late answer fits the request it was meant for; a larger one means the stream is out of
    // step, and reading it would hold every later answer up behind it.
    const uint64_t largest =
        session ? std::min(session->largest_answer(), protocol::kMaxResponsePayload)
                : protocol::kMaxResponsePayload;
    if (size > largest) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "response for unknown id ", header_->resp_id,
                       " announces ", size,
                       " payload bytes, more than any response of this session carries (", largest,
                       "); closing the connection");
      connection_lost();
      return;
    }
    sink_ = Sink::kDiscard;  // read and dropped so the stream stays in step
    return;
  }
  const uint64_t capacity = request->response_capacity();
  if (auto registered = request->response_payload()) {
    payload_ = registered;
    buffers_ = registered->get_buffers();
  }
  if (size > capacity) {
    if (size > protocol::kMaxResponsePayload) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "response of", size, "payload bytes exceeds the",
                       capacity, "bytes its request can receive and any response's size, req_id=",
                       header_->resp_id, "; closing the connection");
      connection_lost();
      return;
    }
    // The request fails now, as its header shows the answer cannot be taken: its caller does
    // not wait for bytes that may come slowly or never. They are still read and dropped so the
    // stream stays in step; the session's other requests go on.
    OXA_LOG_REPEATED(*logger_, logger::kError, "response of", size, "payload bytes exceeds the",
                     capacity, "bytes its request can receive, req_id=", header_->resp_id,
                     "; the payload is dropped and the request fails");
    sink_ = Sink::kDiscard;
    payload_.reset();
    buffers_.reset();
    answered_ = true;
    auto refused = std::make_shared<protocol::proxy_resp>(*header_);
    refused->status = kNoUsableAnswer;
    refused->payload_size = 0;
    if (on_response(std::move(refused), nullptr) != ZQ_SUCCESS) {
      connection_lost();
    }
    return;
  }
  if (!payload_) {
    try {
      payload_ = make_vector_payload(std::make_shared<std::vector<uint8_t>>(size));
    } catch (const std::bad_alloc&) {
      OXA_LOG_REPEATED(*logger_, logger::kError, "no memory for a response payload of", size,
                       "bytes");
      connection_lost();
      return;
    }
    buffers_ = payload_->get_buffers();
  }
  logger_->debug("no of buffers to read ", buffers_ ? buffers_->size() : 0);
  sink_ = Sink::kBuffers;
  receiving_id_ = request->id();
}

void UVTransceiver::complete_frame() {
  logger_->debug("on receive");
  // The caller's next request follows its reading of this answer, not within microseconds: the
  // loop thread sleeps instead of polling on.
  loop_->note_rest();
  auto header = std::move(header_);
  auto payload = sink_ == Sink::kBuffers ? std::move(payload_) : nullptr;
  const bool answered = answered_;
  reset_receive_state();
  if (answered) {
    return;  // its request was failed at the frame's header
  }
  if (on_response(std::move(header), std::move(payload)) != ZQ_SUCCESS) {
    connection_lost();
  }
}

void UVTransceiver::reset_receive_state() {
  header_.reset();
  header_bytes_ = 0;
  payload_left_ = 0;
  sink_ = Sink::kNone;
  payload_.reset();
  buffers_.reset();
  buffer_index_ = 0;
  buffer_bytes_ = 0;
  receiving_id_ = 0;
  answered_ = false;
}

void UVTransceiver::connection_lost() {
  if (closed_) {
    return;
  }
  close_connection();
  disconnect();
}

void UVTransceiver::close_connection() {
  if (closed_) {
    return;
  }
  closed_ = true;
  // Before the descriptor is closed: no caller's thread writes on it from here on. A caller may
  // hold the write lock while it waits for room for the rest of its frame; shutting the
  // connection down first ends that wait (its next write fails) instead of the loop's.
  if (write_mutex_.try_lock()) {
    write_fd_ = -1;
    write_mutex_.unlock();
  } else {
    if (uv_os_fd_t socket_fd = -1; uv_fileno(&stream_->handle.handle, &socket_fd) == 0) {
      (void)::shutdown(socket_fd, SHUT_RDWR);
    }
    MutexLock lock(write_mutex_);
    write_fd_ = -1;
  }
  held_.clear();  // the session's clean-up fails their requests
  stop_waiting_for_room();
  stop_stall_watch();
  close_stream(window_timer_);  // stops it
  window_timer_ = nullptr;
  uv_read_stop(&stream_->handle.stream);
  close_stream(stream_);  // pending writes end with their cancelled status
  stream_ = nullptr;
  reset_receive_state();
}

std::shared_ptr<Session> UVTransceiver::attached_session() {
  MutexLock lock(mutex_);
  return session_;
}

std::string UVTransceiver::client_id() {
  auto session = attached_session();
  return session ? std::to_string(session->number()) : std::string("none");
}

}  // namespace vlt::zeu::client_lib
