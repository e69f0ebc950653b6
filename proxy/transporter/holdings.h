// Holdings: what the service holds for its clients, counted per connection, per user and for the
// whole service, and the bounds of each. Each connection's counts (ConnectionHoldings) decide
// whether the connection reads on: the receiver asks before it reads, takes a request or lets an
// unfinished frame grow, and is told when to look again; the transporter asks before it accepts a
// connection.
//
// One user is the key its connections are counted under, the peer's user as identify_peer
// (peer_identity.h) tells it: one uid is one user over the socket file and TCP alike.
//
// Any thread may call any member unless its comment says otherwise; one mutex guards every count,
// so a pause decided against the counts cannot miss the release that ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "client_lib/protocol/wire_protocol.h"
#include "proxy/transporter/host_limits.h"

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

// How long a frame may take to come whole: as long as it keeps coming. A frame is read whole
// however large while it brings at least kFrameFloorBytesPerSecond while the service reads it;
// it is closed once it falls kFrameTime behind that floor, counted from its first bytes, where
// bytes that came early put it at most kFrameIdleTime ahead of the moment they came (so a frame
// that falls below the floor is closed within about that, whatever it sent before), or once it
// has brought no byte for kFrameIdleTime (a link's honest slowness is no stall: a fixed rate for
// the whole frame would close a 64 MiB frame sent at 3 MB/s). No time runs while the service
// itself keeps the frame waiting (the connection's decision says when). Each time is the wait
// scale's (the floor's rate too), never less than kMinFrameTime, as a peer's writer may be held
// up that long on a loaded machine.
inline constexpr std::chrono::seconds kFrameTime{10};
inline constexpr std::chrono::seconds kFrameIdleTime{30};
inline constexpr std::chrono::seconds kMinFrameTime{2};
inline constexpr uint64_t kFrameFloorBytesPerSecond = uint64_t{64} << 10;

// The frames' room: the payload of unfinished frames past their first bytes, in one rule. A
// frame's first bytes up to kAlwaysGrantedFrameBytes are always read and count in no room. A
// larger frame is let into the room before it takes more, and then holds room for its whole
// size until it ends: it never waits for room once it holds some, so the room cannot fill with
// frames that all wait for more. Its buffer still grows only as its bytes come.
// The room is shared in parts: each user's frames may hold its part (user_frame_bytes), and the
// privileged peers' part is set aside (other peers' frames hold at most the room less it), so
// that the parts of kUsersToFillTheService users and the privileged peers' are free whatever
// the shared room (shared_frame_bytes) holds. A frame within what its user has left of its part
// enters as soon as the room open to it has it. Past its part, or past the room, it waits in one
// line of users, first come first served: no frame enters the shared room past the leader of the
// line, and while the leader's frame has the shared room but not the room, no other frame takes
// the room it needs. The leader is the line's head, unless what the head's own user holds alone
// keeps it out of the shared room: then the next in the line leads as if the head were not
// there, while the head keeps what it needs of its own user's part (a frame larger than the
// shared room needs that much of it), so that its user's frames in the room end and it leads.
// The leader's entry sends its user to the back of the line (out of it when nothing else of it
// waits). Waiting comes before a frame holds any room and costs it no time; once let in it comes
// at its sender's pace and ends by its own clock if it stops coming.
inline constexpr uint64_t kAlwaysGrantedFrameBytes = uint64_t{64} << 10;
// A frame's payload buffer grows by at most this much at a time, as its bytes arrive: what it
// counts and the memory it takes follow the bytes that came.
inline constexpr uint64_t kFramePiece = uint64_t{1} << 20;

// What one user and the whole service may hold; service_budgets sets every field.
struct Budgets {
  // Per user: connections open at once; requests taken and not yet answered; their payloads
  // with the replies promised and not yet written; descriptors brought by requests not yet
  // answered; descriptors of registered memory; its part of the frames' room (which its
  // frames take as soon as the room open to them has it), and its unfinished frames' descriptors.
  std::size_t user_connections = 0;
  std::size_t user_requests = 0;
  uint64_t user_bytes = 0;
  std::size_t user_request_descriptors = 0;
  std::size_t user_registered_descriptors = 0;
  uint64_t user_frame_bytes = 0;
  std::size_t user_frame_descriptors = 0;
  // The whole service: the frames' room (the whole sizes of the unfinished frames let in) and
  // their descriptors; of the room, what lies beyond eight users' parts and the privileged
  // peers' part, which frames larger than what their users have left of their parts take in
  // the line's order.
  uint64_t frame_bytes = 0;
  std::size_t frame_descriptors = 0;
  uint64_t shared_frame_bytes = 0;
  // The most payload and trailing record bytes one frame may announce; a frame announcing more
  // closes its connection.
  uint64_t frame_size = 0;
  // The whole service's connections, and those of peers on other hosts together (counted as
  // user_connections counts: open ones and closed ones not yet cleaned up); set by
  // connection_bounds, unbounded until then. The last reserved_connections of the whole are kept
  // for privileged peers (is_privileged): every other peer is refused at the whole less those.
  std::size_t connections = SIZE_MAX;
  std::size_t other_host_connections = SIZE_MAX;
  std::size_t reserved_connections = 0;
};

// What a connection costs the host: the client's tasks (four threads, measured, and one for the
// thread a clean-up or a flow may add) and its descriptors (the socket and one for what its
// client opens).
inline constexpr uint64_t kThreadsPerConnection = 5;
inline constexpr uint64_t kDescriptorsPerConnection = 2;
// The service's own threads besides its connections': its device tasks (six a chip, up to 16
// chips), its loop, monitor, recovery, clean-up and flow tasks (25 with two chips, 107 with 16,
// measured on simulated chips, each with a firmware thread of the simulation's own).
inline constexpr uint64_t kServiceThreads = 128;
// Users it takes at least to fill the whole service, each at its own bound: one user, or a few,
// never lock the others out.
inline constexpr std::size_t kUsersToFillTheService = 8;
// Connections of the whole kept for the privileged peers (root and the service's own user), so
// that an administrator reaches a service other users fill (to look at it: statistics, debug
// accesses): three, never more than half a user's share of the whole, so that eight users at
// their bounds are still needed to fill what the others may hold (a service of fewer than 16
// connections keeps none).
inline constexpr std::size_t kReservedConnections = 3;

// The most connections the host allows the service: the smallest of a quarter of each host-wide
// thread limit (pid_max, threads-max: the host's other processes keep the rest) divided by
// kThreadsPerConnection, the cgroup's pids.max (the service's own budget) less kServiceThreads
// divided by kThreadsPerConnection, and a quarter of the descriptor limit divided by
// kDescriptorsPerConnection (at least 1; SIZE_MAX when no limit is known).
[[nodiscard]] std::size_t host_connection_bound(const HostLimits& limits);

// The whole service's bound, other hosts' share of it and one user's, from the configured values
// (0: the default, for the first two): the whole is the host's bound, or the configured value
// clamped to it; the share half the whole (at least 1), or the configured value clamped to the
// whole; a user's the configured value clamped to a kUsersToFillTheService-th of the whole (at
// least 1); the reserve kReservedConnections, at most a 16th of the whole. `clamped` is set when
// a configured value was lowered.
struct ConnectionBounds {
  std::size_t connections = 0;
  std::size_t other_host_connections = 0;
  std::size_t user_connections = 0;
  std::size_t reserved_connections = 0;
  bool connections_clamped = false;
  bool other_hosts_clamped = false;
  bool user_clamped = false;
};
[[nodiscard]] ConnectionBounds connection_bounds(std::size_t host_bound, uint64_t configured,
                                                 uint64_t configured_other_hosts,
                                                 uint64_t configured_per_user);

// The service's budgets for a process whose soft descriptor limit is `descriptor_limit`, with at
// most `connections_per_user` connections per user (at least 1), `frame_bytes` in unfinished
// frames (at least two pieces) and frames of at most `max_payload_size` bytes. Each user may
// take 256 requests and 256 MiB of requests and replies; its part of the frames' room is a
// (2 * kUsersToFillTheService)-th of it, and the shared room what is left once the parts of
// kUsersToFillTheService users and the privileged peers' are taken out (seven parts); unfinished
// frames a quarter of the descriptors (at least kMaxFrameDescriptors), a user a quarter of that;
// a user's requests and its registrations an eighth of the limit each (the requests at least
// kMaxFrameDescriptors). One frame may announce the smaller of `max_payload_size` and a part
// with the shared room (half the room): it is let in once its user holds nothing, the shared
// room is free and other users hold at most kUsersToFillTheService - 1 parts (always while at
// most kUsersToFillTheService users hold room).
[[nodiscard]] Budgets service_budgets(std::size_t descriptor_limit,
                                      std::size_t connections_per_user, uint64_t frame_bytes,
                                      uint64_t max_payload_size);

// What one connection or user holds (a snapshot).
struct Held {
  uint64_t requests = 0;
  uint64_t bytes = 0;        // request payloads, promised and unwritten replies
  uint64_t descriptors = 0;  // brought by requests not yet answered
  uint64_t frame_bytes = 0;  // in unfinished frames' payload buffers
  uint64_t frame_room = 0;   // the whole sizes of the unfinished frames let into the room
  uint64_t frames = 0;       // unfinished frames let into the room
  uint64_t frame_descriptors = 0;
  uint64_t registered = 0;
  uint64_t connections = 0;
};

// The reply bytes a request will bring where they may be many: a block read's (one larger than
// protocol::kMaxBlockReadSize is refused without data, and brings none).
[[nodiscard]] uint64_t promised_reply_bytes(const protocol::proxy_req& header);

// Whether a connection reads on: it does; the service holds its reading back until it holds less
// (its own bounds or its user's); or its unfinished frame waits to be let into the frames' room.
enum class Reading { kOn, kHeldBack, kWaitingForRoom };

// The time one unfinished frame has to come whole (kFrameTime, kFrameIdleTime): counted in
// reading time, from its first bytes, and only while the frame is its client's to send (which
// ConnectionHoldings decides, in one place): while the service reads it, or while a frame in the
// room is held back only because its connection or its user would be over their bounds counting
// nothing but the answers their sockets take no more of. A value type.
class FrameClock {
 public:
  using Clock = std::chrono::steady_clock;
  // The frame has brought `bytes` in all (its header's included) by `now`; its first bytes start
  // its clock (nothing more when it brought no more).
  void came(uint64_t bytes, Clock::time_point now);
  // The frame has ended: the next starts afresh (a hold goes on).
  void reset();
  // The service holds the reading back from `now` on, until release: no time runs meanwhile.
  void hold(Clock::time_point now);
  void release(Clock::time_point now);
  [[nodiscard]] bool started() const { return started_.has_value(); }
  [[nodiscard]] bool held() const { return held_since_.has_value(); }
  // A started frame: when it is closed unless more of it comes, the holds that have ended counted
  // in.
  [[nodiscard]] Clock::time_point deadline() const;

 private:
  // The reading time from the frame's start to `now`.
  [[nodiscard]] Clock::duration reading_time(Clock::time_point now) const;

  std::optional<Clock::time_point> started_;
  Clock::duration held_back_{};
  std::optional<Clock::time_point> held_since_;
  uint64_t bytes_ = 0;
  Clock::duration last_byte_{};  // reading time at which bytes_ came
  Clock::duration due_{};        // reading time by which it falls kFrameTime behind the floor
};

class Holdings;

// The counts of one connection, and the decision whether it reads on; made by Holdings::open,
// given back when the last holder drops it.
class ConnectionHoldings {
 public:
  ~ConnectionHoldings();
  ConnectionHoldings(const ConnectionHoldings&) = delete;
  ConnectionHoldings& operator=(const ConnectionHoldings&) = delete;

  // Runs `listener` (any thread, no lock held) whenever the connection should look at its
  // reading again: its decision changed, the room it waits for has come, or an answer came while
  // it was held back. It may run after close.
  void set_listener(std::function<void()> listener);
  // The decision (any thread; it changes on the loop thread only, in settle and
  // grow_frame_or_wait).
  [[nodiscard]] Reading reading() const { return reading_.load(std::memory_order_acquire); }

  // A request read and handed on, until its answer: its payload bytes, the descriptors it
  // brought and the reply bytes it promises (promised_reply_bytes). Requests of one id share
  // their sum.
  void take(const protocol::proxy_req& header, uint64_t bytes, uint64_t descriptors);
  // The answer to `id` is handed in (or none comes): one request of that id no longer counts,
  // and in the same step `reply_bytes` of its reply, left to be written, count among the
  // unwritten replies until the loop thread measures them again (settle). True (and counted)
  // when one was taken.
  bool answer(uint64_t id, uint64_t reply_bytes = 0);
  // Loop thread: the connection's replies not yet written are `unwritten` bytes (counted for its
  // user from now on), `blocked` of them (with their records) in writes its socket took no more
  // of (the client's to read; the rest wait for the service's own threads). Decides whether it
  // reads on: a connection reading pauses when it or its user holds as much as it may; one held
  // back reads on once both hold less than half their bounds (under a quarter of the byte
  // bounds); one waiting for room reads on once room has come. Whether the frame's time runs is
  // decided with it (FrameClock).
  void settle(uint64_t unwritten, uint64_t blocked,
              FrameClock::Clock::time_point now = FrameClock::Clock::now());

  // The unfinished frame of `whole` bytes after its header (at most the budgets' frame_size) may
  // hold `bytes` payload bytes: true (and counted) when `bytes` is at most
  // kAlwaysGrantedFrameBytes or the frame is in the frames' room; past them, a frame not yet in
  // the room is let in when the room's rule allows (see kAlwaysGrantedFrameBytes), and then holds
  // room for its whole size until it ends (set_frame with no bytes) or its connection closes.
  [[nodiscard]] bool grow_frame(uint64_t bytes, uint64_t whole);
  // Loop thread. As grow_frame; when the frame may not enter the room, it waits in the line
  // (kWaitingForRoom) until it is let in, which wakes the connection (its listener).
  [[nodiscard]] bool grow_frame_or_wait(
      uint64_t bytes, uint64_t whole, FrameClock::Clock::time_point now = FrameClock::Clock::now());
  // The unfinished frame holds one descriptor more: true (and counted) when the user's share and
  // the service's pool have room.
  [[nodiscard]] bool add_frame_descriptor();
  // The unfinished frame's buffer holds `bytes` and it has `descriptors` (less, or none, once
  // delivered); what it counts in the room stays until `bytes` is zero.
  void set_frame(uint64_t bytes, std::size_t descriptors);
  // Loop thread: the unfinished frame has brought `bytes` in all by `now` (FrameClock::came);
  // the frame has ended, the next starts afresh. Its clock is held while the reading is held back.
  void frame_came(uint64_t bytes, FrameClock::Clock::time_point now) { clock_.came(bytes, now); }
  void reset_frame_clock() { clock_.reset(); }
  [[nodiscard]] const FrameClock& frame_clock() const { return clock_; }

  // The connection is closed: its frames and unwritten replies no longer count. It still counts
  // among its user's connections, and its requests until answered, until it is dropped: what a
  // closed connection leaves behind (its client's clean-up, its tasks) holds the counts until it
  // is gone, so that one user's connections coming and going cannot pile up work.
  void close();
  // One registered descriptor: the hold, which counts it until it is dropped, or null when the
  // user holds as many as it may.
  [[nodiscard]] std::shared_ptr<void> hold_registered();

  // What the connection holds (its bytes without its unwritten replies), and its user (with them).
  [[nodiscard]] Held connection() const;
  [[nodiscard]] Held user() const;
  // The most this connection held at once (requests; request and reply bytes).
  [[nodiscard]] Held most() const;
  [[nodiscard]] const Budgets& budgets() const;

 private:
  friend class Holdings;
  ConnectionHoldings(std::shared_ptr<Holdings> holdings, std::string user_key);
  const std::shared_ptr<Holdings> holdings_;
  const std::string user_key_;
  bool closed_ = false;  // guarded by the holdings' mutex
  std::atomic<Reading> reading_{Reading::kOn};
  FrameClock clock_;  // loop thread
};

// Why Holdings::open refused a connection: the whole service, other hosts together, or its user
// has as many connections as it may; or the service has as many as any but a privileged peer may
// (the rest is kept for those).
enum class Refused { kNot, kService, kOtherHosts, kUser, kReserve };

class Holdings : public std::enable_shared_from_this<Holdings> {
 public:
  explicit Holdings(const Budgets& budgets);
  // A new connection of `user` (a peer on another host when `other_host`; a privileged one, who
  // may take the reserved connections, when `privileged`): its counts, or null (and why in
  // `refused`) when the whole service, other hosts together or the user has as many connections
  // as it may, or only the reserve is left and the peer is not privileged.
  [[nodiscard]] std::shared_ptr<ConnectionHoldings> open(const std::string& user,
                                                         bool other_host = false,
                                                         bool privileged = false,
                                                         Refused* refused = nullptr) EXCLUDES(mu_);
  // Whether the whole service has as many connections as it may: a new one is refused before
  // anything (the peer's look-up included) is spent on it.
  [[nodiscard]] bool at_service_bound() const EXCLUDES(mu_);
  // Whether only the reserved connections are left: a new one is taken for a privileged peer
  // only, which its uid alone tells (peer_uid: no more than the kernel's word for it is spent).
  [[nodiscard]] bool reserve_only() const EXCLUDES(mu_);
  // The connections of peers on other hosts counted now.
  [[nodiscard]] std::size_t other_host_connections() const EXCLUDES(mu_);
  [[nodiscard]] const Budgets& budgets() const { return budgets_; }
  // What every connection together holds now, and the most one connection has held since the
  // start or the last reset_peaks (requests, bytes).
  [[nodiscard]] Held total() const EXCLUDES(mu_);
  [[nodiscard]] Held peaks() const EXCLUDES(mu_);
  // What the user of that key holds now (all zero when it holds nothing).
  [[nodiscard]] Held user(const std::string& key) const EXCLUDES(mu_);
  void reset_peaks() EXCLUDES(mu_);

 private:
  friend class ConnectionHoldings;
  // The frames of one part of the room (a user's, or the privileged peers' together): what they
  // hold, and those waiting to enter, by the order they began to wait and by size (the least
  // first: the one that may fit within what the part has left). A part is in the line while a
  // frame of it waits.
  struct Part;
  using Line = std::list<Part*>;
  struct Part {
    uint64_t held = 0;
    std::set<std::pair<uint64_t, const ConnectionHoldings*>> waiting;
    std::set<std::tuple<uint64_t, uint64_t, const ConnectionHoldings*>> waiting_by_size;
    std::optional<Line::iterator> in_line;
  };
  // One user: what it holds, its answers left unwritten (of held.bytes) and of those the ones its
  // sockets take no more of, its part, and its connections held back until it holds less.
  struct User {
    Held held;
    uint64_t unwritten = 0;
    uint64_t blocked = 0;
    Part part;
    std::unordered_set<const ConnectionHoldings*> held_back;
  };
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
    uint64_t blocked = 0;  // of unwritten: in writes its socket took no more of
    User* user = nullptr;  // its entry in users_, there while the connection is
    Part* part = nullptr;  // its user's part, or the privileged peers'
    // Its unfinished frame: the room it waits for; in it since when (0: not in it), and since
    // when it waits (0: it does not).
    uint64_t wait_size = 0;
    uint64_t frame_order = 0;
    uint64_t wait_order = 0;
    std::function<void()> listener;
    bool other_host = false;  // counts in other_host_connections_
  };
  // The connection's replies not yet written are `bytes` now, `blocked` of them in writes its
  // socket took no more of; true when the bytes are fewer.
  bool set_unwritten(Connection& connection, uint64_t bytes, uint64_t blocked) REQUIRES(mu_);
  // Whether the connection reads on, from its whole state (`was` its last decision, for the
  // bounds' two marks), and whether its frame's time runs meanwhile: never while it waits to
  // enter the room; while it reads; and, held back, for a frame in the room only while its
  // connection or its user would be held back counting nothing but the answers their sockets
  // take no more of (requests yet to answer and answers the service has yet to write are the
  // service's wait). Keeps the user's set of connections to wake.
  struct Decision {
    Reading reading = Reading::kOn;
    bool time_runs = true;
  };
  Decision decide(const ConnectionHoldings* self, Connection& c, Reading was) REQUIRES(mu_);
  // Decides for `self` (decide) and holds or releases its frame's clock accordingly; true when its
  // decision changed.
  bool redecide(ConnectionHoldings* self, FrameClock::Clock::time_point now) REQUIRES(mu_);
  // The user's connections held back for its bounds, once it holds less again: their listeners
  // join `woken`, to be run once the lock is let go.
  void wake_held_back(User& user, std::vector<std::function<void()>>& woken) REQUIRES(mu_);

  // The frames' room (see kAlwaysGrantedFrameBytes). The room a frame of `whole` bytes holds.
  [[nodiscard]] uint64_t frame_size(uint64_t whole) const;
  // What a part holding `held` takes of the shared room.
  [[nodiscard]] uint64_t beyond_part(uint64_t held) const;
  // What the connection's frame of `size` would take of the shared room.
  [[nodiscard]] uint64_t takes_shared(const Connection& connection, uint64_t size) const
      REQUIRES(mu_);
  // The room open to the connection's frames: what the room has free, less, for a peer other
  // than a privileged one, what the privileged peers' part has left (it is set aside).
  [[nodiscard]] uint64_t room_open(const Connection& connection) const REQUIRES(mu_);
  [[nodiscard]] bool privileged(const Connection& connection) const REQUIRES(mu_) {
    return connection.part == &privileged_part_;
  }
  // Counts `bytes` of the connection's unfinished frame of `whole`, letting it into the room when
  // the rule allows (true), or not (false; nothing counted).
  bool grow(const ConnectionHoldings* self, Connection& connection, uint64_t bytes, uint64_t whole,
            std::vector<std::function<void()>>& woken) REQUIRES(mu_);
  // Who goes first. The line's head is its first part's longest waiting frame. A head that even
  // the whole shared room would not have, for what its own part holds (only a frame larger than
  // the shared room can be so), is passed: the leader is the first head in the line's order that
  // is not (null when every one is, or none waits). Past its part only the leader's frame enters,
  // and the line's head keeps what it needs of its own part (below), so its wait ends.
  struct Lead {
    const ConnectionHoldings* head = nullptr;
    const ConnectionHoldings* leader = nullptr;
  };
  [[nodiscard]] Lead lead() const REQUIRES(mu_);
  // Whether the whole shared room would have the waiting frame of `h` while its part holds
  // `part_held`.
  [[nodiscard]] bool fits_shared_room(const Connection& h, uint64_t part_held) const
      REQUIRES(mu_);
  // Whether the frame of `key` (of `size`) may enter the room now: never into what the line's
  // head needs of its own part (its part's other frames leave it so much that the whole shared
  // room would have it); within what its part has left when
  // the room open to it has it and it takes no room the leader's frame needs while that one has
  // the shared room but not the room; past its part when it is the leader's frame (or there is
  // none) and both the shared room and the room open to it have it.
  bool may_enter(const ConnectionHoldings* key, const Connection& connection, uint64_t size,
                 const Lead& lead) const REQUIRES(mu_);
  // Lets the connection's frame of `size` into the room, and out of its part's waiting; when it
  // was the leader's frame (`lead` as before it entered), its user goes to the back of the line
  // (or out of it).
  void enter(const ConnectionHoldings* key, Connection& connection, uint64_t size,
             const Lead& lead) REQUIRES(mu_);
  // The connection's frame waits to enter (its user joins the back of the line, unless in it).
  void start_waiting(const ConnectionHoldings* key, Connection& connection, uint64_t size)
      REQUIRES(mu_);
  // The connection's frame no longer waits to enter (its user leaves the line when none of its
  // frames waits).
  void stop_waiting(const ConnectionHoldings* key, Connection& connection) REQUIRES(mu_);
  // Lets the waiting frame of `key` in when it may enter (`lead` as in may_enter): true, and its
  // listener joins `woken`.
  bool let_in(const ConnectionHoldings* key, const Lead& lead,
              std::vector<std::function<void()>>& woken) REQUIRES(mu_);
  // Room was freed, or the line moved: the frames that may enter now are let in, the leader's
  // first, and their listeners join `woken`.
  void let_in_waiting(std::vector<std::function<void()>>& woken) REQUIRES(mu_);
  // The connection's frame has ended, or its connection closed: it leaves the room, or its wait.
  void end_frame(const ConnectionHoldings* key, Connection& connection) REQUIRES(mu_);

  // Whether a user or connection is at its bounds (reads no more), or under half of them (reads
  // on again), counting its unwritten answers (`unwritten` of the connection's).
  bool user_over(const User& user) const REQUIRES(mu_);
  bool user_under(const User& user) const REQUIRES(mu_);
  static bool connection_over(const Connection& connection, uint64_t unwritten);
  static bool connection_under(const Connection& connection, uint64_t unwritten);
  void drop_user_if_idle(const std::string& key) REQUIRES(mu_);
  // Whether the connections counted leave only the reserve (or none).
  bool reserve_left() const REQUIRES(mu_);

  const Budgets budgets_;
  mutable Mutex mu_;
  // A user's record stays while its connections (closed ones included, until dropped) or its
  // registrations count in it.
  std::unordered_map<std::string, User> users_ GUARDED_BY(mu_);
  std::unordered_map<const ConnectionHoldings*, Connection> connections_ GUARDED_BY(mu_);
  // The privileged peers' part, which they share (one place in the line).
  Part privileged_part_ GUARDED_BY(mu_);
  // The users (parts) with frames waiting to enter, in the order they joined; the head first.
  Line line_ GUARDED_BY(mu_);
  // What the parts take of the shared room, together.
  uint64_t shared_held_ GUARDED_BY(mu_) = 0;
  uint64_t frames_let_in_ GUARDED_BY(mu_) = 0;  // ever (their order)
  uint64_t waits_ GUARDED_BY(mu_) = 0;          // frames that began to wait, ever (their order)
  Held total_ GUARDED_BY(mu_);
  std::size_t other_host_connections_ GUARDED_BY(mu_) = 0;
  Held peaks_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::transporter
