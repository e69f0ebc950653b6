// Holdings: what the service holds for its clients, counted per connection, per user and for the
// whole service, and the bounds of each. The receivers ask it before they read on, take a request
// or let an unfinished frame grow; the transporter asks it before it accepts a connection.
//
// One user is the key its connections are counted under (user_key): the peer's uid on a socket
// file, the peer's address over TCP (every client of one address is one user, loopback included).
//
// Any thread may call any member; one mutex guards every count, so a pause decided against the
// counts cannot miss the release that ends it. Room freed for a user or for the service is
// announced through the notifier given at set_room_notifier (outside the lock), so that readers
// paused for it look again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::proxy::transporter {

// Most descriptors one request frame may bring (as many as one SCM_RIGHTS message passes); the
// ancillary buffer of one read holds as many. A frame that brings more is malformed, and every
// descriptor it brought is closed.
inline constexpr std::size_t kMaxFrameDescriptors = protocol::kMaxPassedHandles;

// One connection: requests read and not yet answered (and the descriptors they brought) at which
// its reading pauses, going on at half of each; bytes (request payloads, the replies promised and
// the replies not yet written) at which it pauses (a single request or reply may be larger: it is
// taken whole), and below which it goes on.
inline constexpr std::size_t kMaxTakenRequests = 32;
inline constexpr std::size_t kMaxTakenDescriptors = kMaxFrameDescriptors;
inline constexpr std::size_t kWriteHighWater = std::size_t{64} << 20;
inline constexpr std::size_t kWriteLowWater = std::size_t{16} << 20;

// How long a frame may take to come whole, from its first bytes: kFrameTime times the wait scale
// (never less than kMinFrameTime, as a peer's writer may be held up that long on a loaded
// machine), and one second more per kFrameBytesPerSecond bytes it announces. No time runs while
// the service itself holds its reading back.
inline constexpr std::chrono::seconds kFrameTime{10};
inline constexpr std::chrono::seconds kMinFrameTime{2};
inline constexpr uint64_t kFrameBytesPerSecond = uint64_t{8} << 20;

// A frame's first bytes up to this many never wait for the frames' budget: small requests are
// read whatever large frames hold (each connection has one unfinished frame at a time).
inline constexpr uint64_t kAlwaysGrantedFrameBytes = uint64_t{64} << 10;
// A frame's payload buffer grows by at most this much at a time (as its bytes arrive).
inline constexpr uint64_t kFramePiece = uint64_t{1} << 20;

// What one user and the whole service may hold.
struct Budgets {
  // Per user: connections open at once; requests taken and not yet answered; their payloads
  // with the replies promised and not yet written; descriptors brought by requests not yet
  // answered; descriptors of registered memory; unfinished frames' payload bytes and
  // descriptors.
  std::size_t user_connections = 128;
  std::size_t user_requests = 256;
  uint64_t user_bytes = uint64_t{256} << 20;
  std::size_t user_request_descriptors = 1024;
  std::size_t user_registered_descriptors = 1024;
  uint64_t user_frame_bytes = uint64_t{512} << 20;
  std::size_t user_frame_descriptors = 1024;
  // The whole service: unfinished frames' payload bytes and descriptors.
  uint64_t frame_bytes = uint64_t{1} << 30;
  std::size_t frame_descriptors = 4096;
};

// The service's budgets for a process whose soft descriptor limit is `descriptor_limit`, with at
// most `connections_per_user` connections per user and `frame_bytes` in unfinished frames: each
// user may hold half the frames' bytes; unfinished frames a quarter of the descriptors (at least
// kMaxFrameDescriptors), a user a quarter of that; a user's requests and its registrations an
// eighth of the limit each (the requests at least kMaxFrameDescriptors).
[[nodiscard]] Budgets service_budgets(std::size_t descriptor_limit,
                                      std::size_t connections_per_user, uint64_t frame_bytes);

// The key one connection's user is counted under: "uid N" on a socket file (SO_PEERCRED), "tcp A"
// for a TCP peer of address A, "local" for a peer that cannot be told.
[[nodiscard]] std::string user_key(int fd, bool tcp);

// What one connection or user holds (a snapshot).
struct Held {
  uint64_t requests = 0;
  uint64_t bytes = 0;        // request payloads, promised and unwritten replies
  uint64_t descriptors = 0;  // brought by requests not yet answered
  uint64_t frame_bytes = 0;
  uint64_t frame_descriptors = 0;
  uint64_t registered = 0;
  uint64_t connections = 0;
};

class Holdings;

// The counts of one connection; made by Holdings::open, given back when the last holder drops it.
class ConnectionHoldings {
 public:
  ~ConnectionHoldings();
  ConnectionHoldings(const ConnectionHoldings&) = delete;
  ConnectionHoldings& operator=(const ConnectionHoldings&) = delete;

  // A request read and handed on, until its answer: its payload bytes, the descriptors it
  // brought and the reply bytes it will bring (a block read's). Requests of one id share its sum.
  void take(uint64_t id, uint64_t bytes, uint64_t descriptors, uint64_t reply_bytes);
  // The answer to `id` is handed in (or none comes): one request of that id no longer counts.
  // True when one was taken.
  bool answer(uint64_t id);
  // The unfinished frame may hold `bytes` payload bytes: true (and counted) when the user's share
  // and the service's budget have room, or `bytes` is at most kAlwaysGrantedFrameBytes. When not
  // and `waiter` is given, the waiter is run (once, from the notifier's receiver) when frames'
  // room is freed.
  [[nodiscard]] bool grow_frame(uint64_t bytes, std::function<void()> waiter = nullptr);
  // The unfinished frame holds one descriptor more: true (and counted) when the user's share and
  // the service's pool have room.
  [[nodiscard]] bool add_frame_descriptor();
  // The unfinished frames hold `bytes` and `descriptors` (less, or none, once delivered).
  void set_frame(uint64_t bytes, std::size_t descriptors);
  // The connection's replies not yet written (handed to the loop or in the socket's queue).
  void set_unwritten(uint64_t bytes);
  // The connection is closed: it no longer counts among its user's connections, nor do its
  // frames and unwritten replies. Its requests count until answered or until it is dropped.
  void close();
  // One registered descriptor: the hold, which counts it until it is dropped, or null when the
  // user holds as many as it may.
  [[nodiscard]] std::shared_ptr<void> hold_registered();

  // Whether reading should pause: the connection or its user holds as much as it may, with
  // `unwritten` bytes of the connection's replies not yet written (now counted for its user).
  // When the user's bounds pause it and `waiter` is given, the waiter is run (once, from the
  // notifier's receiver) when room is freed.
  [[nodiscard]] bool over(uint64_t unwritten, std::function<void()> waiter = nullptr);
  // Whether paused reading may go on: the connection and its user hold less than half their
  // bounds (under a quarter of the byte bounds). As over, when the user's bounds keep it paused.
  [[nodiscard]] bool under(uint64_t unwritten, std::function<void()> waiter = nullptr);

  // What the connection holds (its bytes without its unwritten replies), and its user (with them).
  [[nodiscard]] Held connection() const;
  [[nodiscard]] Held user() const;
  // The most this connection held at once (requests; request and reply bytes).
  [[nodiscard]] Held most() const;
  [[nodiscard]] const std::string& user_key() const { return user_key_; }
  [[nodiscard]] const Budgets& budgets() const;

 private:
  friend class Holdings;
  ConnectionHoldings(std::shared_ptr<Holdings> holdings, std::string user_key);

  const std::shared_ptr<Holdings> holdings_;
  const std::string user_key_;
  bool closed_ = false;  // guarded by the holdings' mutex
};

class IHoldings {
 public:
  virtual ~IHoldings() = default;
  // A new connection of `user`: its counts, or null when the user has as many connections open
  // as it may.
  [[nodiscard]] virtual std::shared_ptr<ConnectionHoldings> open(const std::string& user) = 0;
  // Runs `notify` (any thread, no lock held) whenever room is freed that paused readers wait for.
  virtual void set_room_notifier(std::function<void()> notify) = 0;
  // Runs the waiters whose room has come (the notifier's receiver, on the loop thread).
  virtual void run_waiters() = 0;
  [[nodiscard]] virtual const Budgets& budgets() const = 0;
  // What every connection together holds now, and the most one connection has held since the
  // start or the last reset_peaks (requests, bytes).
  [[nodiscard]] virtual Held total() const = 0;
  [[nodiscard]] virtual Held peaks() const = 0;
  // What the user of that key holds now (all zero when it holds nothing).
  [[nodiscard]] virtual Held user(const std::string& key) const = 0;
  virtual void reset_peaks() = 0;
};

class Holdings : public IHoldings, public std::enable_shared_from_this<Holdings> {
 public:
  explicit Holdings(const Budgets& budgets);
  std::shared_ptr<ConnectionHoldings> open(const std::string& user) override EXCLUDES(mu_);
  void set_room_notifier(std::function<void()> notify) override EXCLUDES(mu_);
  void run_waiters() override EXCLUDES(mu_);
  const Budgets& budgets() const override { return budgets_; }
  Held total() const override EXCLUDES(mu_);
  Held peaks() const override EXCLUDES(mu_);
  Held user(const std::string& key) const override EXCLUDES(mu_);
  void reset_peaks() override EXCLUDES(mu_);

 private:
  friend class ConnectionHoldings;
  struct Connection {
    Held held;
    Held most;
    // What each request id holds until its answer.
    struct Request {
      uint64_t requests = 0;
      uint64_t bytes = 0;
      uint64_t descriptors = 0;
    };
    std::unordered_map<uint64_t, Request> requests;
    uint64_t unwritten = 0;
    Held* user = nullptr;  // its entry in users_, there while the connection is
  };
  // The connection's replies not yet written are `bytes` now; true when that is less.
  bool set_unwritten(Connection& connection, uint64_t bytes) REQUIRES(mu_);
  // Runs the notifier when room was freed since it last ran and a waiter's room has come.
  void notify_if_freed() EXCLUDES(mu_);
  struct Waiter {
    const Held* user = nullptr;
    bool frame = false;  // waits for frames' room, else for its user's to fall under its levels
    std::function<void()> run;
  };
  bool has_room(const Waiter& waiter) const REQUIRES(mu_);
  bool user_under(const Held& user) const REQUIRES(mu_);
  void drop_user_if_idle(const std::string& key) REQUIRES(mu_);

  const Budgets budgets_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Held> users_ GUARDED_BY(mu_);
  std::unordered_map<const ConnectionHoldings*, Connection> connections_ GUARDED_BY(mu_);
  // How many entries of connections_ point at each user's record in users_.
  std::unordered_map<std::string, std::size_t> user_entries_ GUARDED_BY(mu_);
  Held total_ GUARDED_BY(mu_);
  Held peaks_ GUARDED_BY(mu_);
  std::unordered_map<const void*, Waiter> waiters_ GUARDED_BY(mu_);
  bool room_freed_ GUARDED_BY(mu_) = false;
  std::function<void()> notify_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::transporter
