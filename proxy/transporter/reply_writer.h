// ReplyWriter: the write half of one connection. Replies handed in by any thread go out in the
// order of the calls: the sending thread writes one at once when nothing of the connection waits
// to be written, else (and whatever the socket did not take) the loop thread writes it through
// libuv. It measures the reply bytes not yet written, in one place, for the connection's
// holdings. Made, opened and stopped on the loop thread; send from any thread.
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/logging/logger_facade.h"
#include "proxy/transporter/holdings.h"
#include "proxy/transporter/i_oxa_payload.h"
#include "proxy/transporter/loop_signal.h"

namespace vlt::zeu::proxy::transporter {

// What one reply costs beyond its header and payload bytes while the loop thread holds it: its
// write request, its header's shared allocation and its place in the queue, each with the
// allocator's own words. Counted among the unwritten replies beside their bytes, so that many
// small replies cost their user what they take (a 64-byte header alone takes about six times its
// size).
inline constexpr uint64_t kReplyRecordBytes = 320;

class ReplyWriter {
 public:
  struct PendingSend {
    std::shared_ptr<protocol::proxy_resp> header;
    std::shared_ptr<PayloadBytes> payload;
    uint64_t written = 0;  // header and payload bytes already on the socket
  };

  // Loop thread. `stream` is the connection's handle, for the loop thread's writes; `signal`
  // wakes the loop thread for them; `holdings` count the connection's requests and its reply
  // bytes not yet written. Lines go to `logger`, naming the connection `name`.
  ReplyWriter(std::string name, uint64_t client_id, uv_stream_t* stream,
              std::shared_ptr<LoopSignal> signal, std::shared_ptr<ConnectionHoldings> holdings,
              logger::LoggerPtr logger);
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Loop thread, once `signal` is open: replies are written from now on.
  void open() EXCLUDES(mu_);
  // Loop thread, after open: the connection is the socket `fd`, which the sending threads may
  // write replies to directly. Nothing when not open.
  void write_directly_to(int fd) EXCLUDES(mu_);
  // Any thread. A header announcing more payload than `payload` holds is sent with what it holds,
  // after an error line. When no earlier reply waits to be written, the calling thread writes it
  // (one non-blocking sendmsg; a thread other than the loop's goes on writing a larger reply as
  // the peer reads it, where the watching policy would let it watch, for at most the longest
  // watch, holding no lock the loop thread needs meanwhile); what the socket does not take, and
  // every reply behind one that waits, is written by the loop thread, in the order of the calls.
  // A failed write ends the connection (LoopSignal::kClose). Before open and after stop the reply
  // is dropped. Either way its request no longer counts (ConnectionHoldings::answer), and what the
  // loop thread is left to write counts among the unwritten replies in the same step.
  void send(std::shared_ptr<protocol::proxy_resp> header, std::shared_ptr<PayloadBytes> payload)
      EXCLUDES(mu_);
  // Loop thread: writes the replies queued for the loop thread (LoopSignal::kReplies) by the
  // time it is called (those queued meanwhile wait for the wake-up their queuing posted); once a
  // loop write has failed, drops them unwritten.
  void drain() EXCLUDES(mu_);
  // Loop thread: measures the connection's reply bytes not yet written (queued for the loop
  // thread, in libuv's queue, or being written by another thread), with kReplyRecordBytes for
  // each of those replies, and of them those libuv keeps once the socket took no more, and
  // settles the holdings with them (ConnectionHoldings::settle). Nothing after stop.
  void settle_holdings() EXCLUDES(mu_);
  // Loop thread, before the connection's handle closes: nothing is written from now on (a thread
  // writing a reply directly is waited for: it waits for room no longer than the longest watch,
  // and gives up at once on a connection the peer has closed); the queued replies are dropped.
  void stop() EXCLUDES(mu_);

 private:
  struct WriteToken {
    uv_write_t request;
    ReplyWriter* owner = nullptr;
    std::shared_ptr<protocol::proxy_resp> header;
    std::shared_ptr<PayloadBytes> payload;
  };

  static void on_write_done_cb(uv_write_t* request, int status);
  // The header of `payload`'s reply, made to announce no more than the payload holds.
  std::shared_ptr<protocol::proxy_resp> announcing_held(std::shared_ptr<protocol::proxy_resp> header,
                                                        const std::shared_ptr<PayloadBytes>& payload);
  // Writes `reply` at once on the loop thread, or takes it for the calling thread's direct write
  // (`direct_fd` set; its bytes counted as waiting), or queues it behind what waits (`queued`
  // set to the bytes of it the loop thread writes). False when the loop thread's write failed.
  bool take_in(PendingSend& reply, bool loop, int* direct_fd, uint64_t* queued) REQUIRES(mu_);
  // Non-blocking sendmsg to `fd` of what `reply` has not written yet; false when the connection
  // failed. With `keep_writing` it goes on as the peer makes room, while wait_for_room lets it;
  // else one sendmsg, the rest left to the loop thread. Either under mu_ (the loop thread) or as
  // the connection's one direct writer (direct_writing_), without it.
  bool write_directly(int fd, PendingSend* reply, bool keep_writing);
  // A thread other than the loop's, as the connection's direct writer: writes `reply` without the
  // lock, then hands what is left of it, and the replies sent meanwhile, to the loop thread.
  // False when the connection failed.
  bool write_directly_unlocked(int fd, PendingSend* reply) EXCLUDES(mu_);
  // Queues `reply` for the loop thread's writes (counted in loop_writes_) and wakes it.
  void queue_for_loop(PendingSend reply) REQUIRES(mu_);
  // The loop thread's write of `reply` through libuv.
  void write_on_loop(PendingSend reply) EXCLUDES(mu_);
  void on_write_done(WriteToken* token, int status) EXCLUDES(mu_);
  // A loop write ended or was dropped: direct writes may go again once none is left. The loop
  // writes left.
  std::size_t loop_write_finished() EXCLUDES(mu_);
  WriteToken* get_write_token();
  [[nodiscard]] bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

  const std::string name_;
  const uint64_t client_id_;
  uv_stream_t* const stream_;
  const std::thread::id loop_thread_;  // made on the loop thread
  const std::shared_ptr<LoopSignal> signal_;
  const std::shared_ptr<ConnectionHoldings> holdings_;
  logger::LoggerPtr logger_;
  const std::shared_ptr<concurrent::Queue<PendingSend>> pending_;
  bool stopped_ = false;              // loop thread
  bool lost_ = false;                 // a loop write failed: the connection closes (loop thread)
  std::vector<WriteToken*> tokens_;   // reusable write requests (loop thread)
  uint64_t libuv_writes_ = 0;         // handed to libuv, not yet called back (loop thread)
  // Loop writes that failed or that libuv cancelled as the connection closed, not yet written in
  // a line, and the first one's status (loop thread).
  uint64_t failed_writes_ = 0;
  int first_failure_ = 0;

  Mutex mu_;
  bool open_ GUARDED_BY(mu_) = false;
  // The connection's descriptor for direct writes: set on sockets, -1 from stop on
  // (before libuv closes it, so no thread writes to a closed or reused number).
  int write_fd_ GUARDED_BY(mu_) = -1;
  // Replies handed to the loop thread and not yet written to their end (or dropped): while any is
  // left, replies queue behind it instead of being written directly.
  std::size_t loop_writes_ GUARDED_BY(mu_) = 0;
  // Bytes of the replies handed to the loop thread and not yet given to libuv, and of the one a
  // direct writer writes with those queued behind it.
  uint64_t loop_pending_bytes_ GUARDED_BY(mu_) = 0;
  // The unwritten bytes last given to the holdings.
  uint64_t counted_ GUARDED_BY(mu_) = 0;
  // A thread other than the loop's writes a reply to the socket without the lock: the replies
  // sent meanwhile wait behind it, handed to the loop thread once it is done (direct_done_).
  bool direct_writing_ GUARDED_BY(mu_) = false;
  std::vector<PendingSend> behind_direct_ GUARDED_BY(mu_);
  CondVar direct_done_{&mu_};
};

}  // namespace vlt::zeu::proxy::transporter
