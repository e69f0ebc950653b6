#include "proxy/transporter/reply_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "common/concurrent/spare_core.h"
#include "common/concurrent/watch.h"
#include "common/metrics/stage_marks.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using protocol::kHeaderSize;
using PendingSend = ReplyWriter::PendingSend;
using Clock = std::chrono::steady_clock;

// Write requests kept for reuse beyond this many are freed.
constexpr std::size_t kMaxPooledTokens = 1024;

uint64_t size_of(const PendingSend& reply) { return kHeaderSize + reply.header->payload_size; }

// The pieces of a reply from byte `skip` on: the header, then its payload.
unsigned int reply_pieces(const PendingSend& reply, uint64_t skip, iovec* out) {
  const uint64_t length = reply.header->payload_size;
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

// One non-blocking sendmsg of what `reply` has not written yet: its result.
ssize_t send_rest(int fd, const PendingSend& reply) {
  iovec pieces[2];
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = reply_pieces(reply, reply.written, pieces);
  ssize_t n = -1;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The socket `fd` is full. A peer that reads makes room within microseconds: waiting for it here
// saves the loop thread's wake-up, where the watching policy would let this thread watch, and for
// no longer than its longest watch from the first wait (`until`). False when the writer should
// leave the rest to the loop thread.
bool wait_for_room(int fd, std::optional<Clock::time_point>& until) {
  const auto now = Clock::now();
  if (!until) {
    if (!concurrent::watching_allowed()) {
      return false;
    }
    until = now + concurrent::longest_watch();
  }
  if (now >= *until) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now).count();
  const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  pollfd room{fd, POLLOUT, 0};
  // A failed poll: the loop's own write finds out what is wrong.
  return ::ppoll(&room, 1, &wait, nullptr) >= 0 || errno == EINTR;
}

}  // namespace

ReplyWriter::ReplyWriter(std::string name, uint64_t client_id, uv_stream_t* stream,
                         std::shared_ptr<LoopSignal> signal,
                         std::shared_ptr<ConnectionHoldings> holdings, logger::LoggerPtr logger)
    : name_(std::move(name)),
      client_id_(client_id),
      stream_(stream),
      loop_thread_(std::this_thread::get_id()),
      signal_(std::move(signal)),
      holdings_(std::move(holdings)),
      logger_(std::move(logger)),
      pending_(concurrent::make_queue<PendingSend>("pending_sends")) {}

ReplyWriter::~ReplyWriter() {
  for (WriteToken* token : tokens_) {
    delete token;
  }
  pending_->stop();
}

void ReplyWriter::open() {
  MutexLock lock(mu_);
  open_ = true;
}

void ReplyWriter::write_directly_to(int fd) {
  MutexLock lock(mu_);
  if (open_) {
    write_fd_ = fd;
  }
}

void ReplyWriter::send(std::shared_ptr<protocol::proxy_resp> header,
                       std::shared_ptr<PayloadBytes> payload) {
  PendingSend reply{announcing_held(std::move(header), payload), std::move(payload)};
  const uint64_t resp_id = reply.header->resp_id;  // copied: packed field
  const bool loop = on_loop_thread();
  int direct_fd = -1;  // this thread writes the reply to it, without the lock
  uint64_t queued = 0;  // bytes of it the loop thread writes later
  bool failed = false;
  {
    MutexLock lock(mu_);
    if (open_) {
      failed = !take_in(reply, loop, &direct_fd, &queued);
    }
  }
  // The request no longer counts and its queued reply does, in one step: until the loop thread
  // measures them, the connection's user would otherwise seem to hold less than it does. Held
  // back for its answers, the connection looks again.
  (void)holdings_->answer(resp_id, queued == 0 ? 0 : queued + kReplyRecordBytes);
  if (direct_fd >= 0) {
    failed = !write_directly_unlocked(direct_fd, &reply);
  }
  if (failed) {
    (void)signal_->post(LoopSignal::kClose);  // ended as on a failed read
  } else if (loop) {
    drain();  // and measures
  } else if (queued != 0) {
    (void)signal_->post(LoopSignal::kLook);  // the loop thread measures what the reply added
  }
}

std::shared_ptr<protocol::proxy_resp> ReplyWriter::announcing_held(
    std::shared_ptr<protocol::proxy_resp> header, const std::shared_ptr<PayloadBytes>& payload) {
  const uint64_t announced = header->payload_size;
  const uint64_t held = payload ? payload->size() : 0;
  if (held >= announced) {
    return header;
  }
  // The header states what really follows, so the client's framing stays in step.
  logger_->error(name_, ": reply ", header->resp_id, " announces ", announced,
                 " payload bytes but holds ", held, "; sending ", held);
  auto fixed = std::make_shared<protocol::proxy_resp>(*header);
  fixed->payload_size = held;
  return fixed;
}

bool ReplyWriter::take_in(PendingSend& reply, bool loop, int* direct_fd, uint64_t* queued) {
  const uint64_t size = size_of(reply);
  if (direct_writing_) {
    // After the direct writer's rest; counted where it waits, as a reply queued for the loop.
    loop_pending_bytes_ += size;
    *queued = size;
    behind_direct_.push_back(std::move(reply));
    return true;
  }
  if (loop_writes_ == 0 && write_fd_ >= 0) {
    if (!loop) {
      // Its bytes count as waiting while it is written: the loop reads on meanwhile.
      direct_writing_ = true;
      *direct_fd = write_fd_;
      loop_pending_bytes_ += size;
      return true;
    }
    if (!write_directly(write_fd_, &reply, false)) {
      return false;
    }
    if (reply.written == size) {
      return true;
    }
  }
  *queued = size - reply.written;
  queue_for_loop(std::move(reply));
  return true;
}

bool ReplyWriter::write_directly_unlocked(int fd, PendingSend* reply) {
  // Written without the lock: the loop thread serves the connection's reads meanwhile, and
  // whatever is sent meanwhile waits behind this reply.
  const bool failed = !write_directly(fd, reply, true);
  MutexLock lock(mu_);
  direct_writing_ = false;
  loop_pending_bytes_ -= size_of(*reply);
  for (const PendingSend& behind : behind_direct_) {
    loop_pending_bytes_ -= size_of(behind);  // queue_for_loop counts them again
  }
  if (open_) {  // else the connection is gone meanwhile: what waits is dropped
    if (!failed && reply->written != size_of(*reply)) {
      queue_for_loop(std::move(*reply));
    }
    for (PendingSend& behind : behind_direct_) {
      queue_for_loop(std::move(behind));
    }
  }
  behind_direct_.clear();
  if (counted_ != 0) {
    // The holdings may count this reply as unwritten: the loop thread measures again.
    (void)signal_->post(LoopSignal::kLook);
  }
  direct_done_.signal_all();
  return !failed;
}

bool ReplyWriter::write_directly(int fd, PendingSend* reply, bool keep_writing) {
  OXA_STAGE_MARK(kAnswerWriting);
  std::optional<Clock::time_point> until;
  while (true) {
    const ssize_t n = send_rest(fd, *reply);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      logger_->debug(name_, ": reply to client ", client_id_, " not written: ",
                     std::strerror(errno), "; closing the connection");
      return false;
    }
    if (n > 0) {
      reply->written += static_cast<uint64_t>(n);
    }
    // Whatever is left, the loop writes once the socket takes more.
    if (reply->written == size_of(*reply) || !keep_writing || !wait_for_room(fd, until)) {
      return true;
    }
  }
}

void ReplyWriter::queue_for_loop(PendingSend reply) {
  ++loop_writes_;
  loop_pending_bytes_ += size_of(reply) - reply.written;
  pending_->push(std::move(reply));
  if (!on_loop_thread() && !signal_->post(LoopSignal::kReplies)) {
    logger_->error("failed to send request");
  }
}

std::size_t ReplyWriter::loop_write_finished() {
  MutexLock lock(mu_);
  return --loop_writes_;
}

void ReplyWriter::drain() {
  // The replies queued by now, and no more: threads that answer faster than the loop writes
  // would keep it here, away from the callbacks that tell it a write failed and from every other
  // connection. Those queued meanwhile have woken the loop thread again.
  for (PendingSend& reply : pending_->drain()) {
    {
      MutexLock lock(mu_);
      loop_pending_bytes_ -= size_of(reply) - reply.written;
    }
    if (stopped_ || lost_) {
      loop_write_finished();
      continue;  // the connection is closing: nothing more can be written
    }
    write_on_loop(std::move(reply));
  }
}

void ReplyWriter::write_on_loop(PendingSend reply) {
  logger_->trace(" UVTransReceiver::_do_send");
  iovec pieces[2];
  const unsigned int count = reply_pieces(reply, reply.written, pieces);
  uv_buf_t bufs[2];
  for (unsigned int i = 0; i < count; ++i) {
    bufs[i].base = static_cast<char*>(pieces[i].iov_base);
    bufs[i].len = pieces[i].iov_len;
  }
  OXA_STAGE_MARK(kAnswerWriting);
  // The socket takes the rest as the peer reads: the loop polls a while for that room.
  concurrent::note_loop_activity();
  WriteToken* token = get_write_token();
  token->header = std::move(reply.header);
  token->payload = std::move(reply.payload);
  ++libuv_writes_;
  if (const int r = uv_write(&token->request, stream_, bufs, count, &ReplyWriter::on_write_done_cb);
      r < 0) {
    logger_->error("uv_write err: ", r, "/", uv_err_name(r), " str: ", uv_strerror(r));
    on_write_done(token, 0);
    lost_ = true;
    (void)signal_->post(LoopSignal::kClose);
    return;
  }
  settle_holdings();
}

ReplyWriter::WriteToken* ReplyWriter::get_write_token() {
  // The token and the allocator's word for it; the header's shared count and word; the queue's
  // entry.
  static_assert(kReplyRecordBytes >= sizeof(WriteToken) + 16 + 32 + sizeof(PendingSend),
                "a reply's record counts less than it takes");
  WriteToken* token = nullptr;
  if (!tokens_.empty()) {
    token = tokens_.back();
    tokens_.pop_back();
  } else {
    token = new WriteToken();
  }
  token->owner = this;
  token->request.data = token;
  return token;
}

void ReplyWriter::on_write_done_cb(uv_write_t* request, int status) {
  auto* token = static_cast<WriteToken*>(request->data);
  token->owner->logger_->trace("UVTransReceiver::on_send_done_cb");
  token->owner->on_write_done(token, status);
}

void ReplyWriter::on_write_done(WriteToken* token, int status) {
  --libuv_writes_;
  if (status != 0 && failed_writes_++ == 0) {
    first_failure_ = status;
    if (status != UV_ECANCELED) {
      // Deviation from keeping the connection open after a failed write: it is ended as on a
      // failed read. The failed write may have put part of its reply on the wire, so the next
      // answer would reach the client inside that reply's bytes; and a peer that takes no more
      // answers (its reading side shut) would go on sending requests the service serves for
      // nobody, holding its user's counts.
      lost_ = true;
      (void)signal_->post(LoopSignal::kClose);
    }
  }
  token->header.reset();
  token->payload.reset();
  if (tokens_.size() <= kMaxPooledTokens) {
    tokens_.push_back(token);
  } else {
    delete token;
  }
  if (loop_write_finished() == 0 && failed_writes_ != 0) {
    // Deviation from the documented line per failed write ("write failed for token: ..."): the
    // writes of a connection that failed or that its close cancelled (libuv calls them back one
    // after another, the close's all in one go) make one line with their count, once none is
    // left. A client that reads none of millions of small answers would otherwise have the
    // service write a line for each as it closes.
    OXA_LOG_REPEATED(*logger_, logger::kError, "write failed for", failed_writes_,
                     "replies to client", client_id_, "cause:", uv_strerror(first_failure_));
    failed_writes_ = 0;
  }
  settle_holdings();
}

void ReplyWriter::settle_holdings() {
  if (stopped_) {
    return;
  }
  // A reply being made counts as if it were queued, and so does a request's payload until its
  // reply is handed in: requests already read must not be allowed to hold more than the bound
  // between them, whether or not the client reads.
  const uint64_t queued = uv_stream_get_write_queue_size(stream_);
  // What libuv keeps after a write found the socket full waits for the client to read it; the
  // rest waits for the service's own threads.
  const uint64_t blocked = queued == 0 ? 0 : queued + libuv_writes_ * kReplyRecordBytes;
  uint64_t unwritten = 0;
  {
    MutexLock lock(mu_);
    // The records of the replies the loop thread holds count beside their bytes, apart from
    // them: libuv's queue size and the bytes left of each reply stay wire bytes.
    const uint64_t records = (loop_writes_ + behind_direct_.size()) * kReplyRecordBytes;
    unwritten = counted_ = queued + loop_pending_bytes_ + records;
  }
  holdings_->settle(unwritten, blocked);
}

void ReplyWriter::stop() {
  {
    MutexLock lock(mu_);
    open_ = false;
    write_fd_ = -1;  // libuv closes the descriptor after this
    // Not while a thread writes to it: that thread waits for room no longer than the longest
    // watch, and gives up at once on a connection the peer has closed.
    while (direct_writing_) {
      direct_done_.wait();
    }
  }
  stopped_ = true;
  for (std::size_t n = pending_->drain().size(); n > 0; --n) {
    loop_write_finished();
  }
}

}  // namespace vlt::zeu::proxy::transporter
