#include "proxy/transporter/holdings.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::proxy::transporter {
namespace {

// Every count of `from` added to (or taken from) `to`.
void add(Held& to, const Held& from) {
  to.requests += from.requests;
  to.bytes += from.bytes;
  to.descriptors += from.descriptors;
  to.frame_bytes += from.frame_bytes;
  to.frame_reserved += from.frame_reserved;
  to.frame_room += from.frame_room;
  to.frames += from.frames;
  to.frame_descriptors += from.frame_descriptors;
  to.registered += from.registered;
  to.connections += from.connections;
}
void subtract(Held& to, const Held& from) {
  to.requests -= from.requests;
  to.bytes -= from.bytes;
  to.descriptors -= from.descriptors;
  to.frame_bytes -= from.frame_bytes;
  to.frame_reserved -= from.frame_reserved;
  to.frame_room -= from.frame_room;
  to.frames -= from.frames;
  to.frame_descriptors -= from.frame_descriptors;
  to.registered -= from.registered;
  to.connections -= from.connections;
}

// The listeners a change woke, run once the holdings' lock is let go, in order.
using Listeners = std::vector<std::function<void()>>;
void run(const Listeners& listeners) {
  for (const auto& listener : listeners) {
    if (listener) {
      listener();  // it looks again, and waits again when there is still no room
    }
  }
}

}  // namespace

Budgets service_budgets(std::size_t descriptor_limit, std::size_t connections_per_user,
                        uint64_t frame_bytes, uint64_t max_payload_size) {
  Budgets b;
  b.user_connections = std::max<std::size_t>(1, connections_per_user);
  b.user_requests = 256;
  b.user_bytes = uint64_t{256} << 20;
  b.user_request_descriptors = std::max(kMaxFrameDescriptors, descriptor_limit / 8);
  b.user_registered_descriptors = std::max<std::size_t>(1, descriptor_limit / 8);
  b.frame_bytes = std::max(frame_bytes, 2 * kFramePiece);
  b.user_frame_bytes = b.frame_bytes / 2;
  b.frame_descriptors = std::max(kMaxFrameDescriptors, descriptor_limit / 4);
  b.user_frame_descriptors = std::max<std::size_t>(1, b.frame_descriptors / 4);
  b.frame_size = std::min(max_payload_size, b.user_frame_bytes);
  return b;
}

std::size_t host_connection_bound(const HostLimits& limits) {
  uint64_t bound = UINT64_MAX;
  const auto lower = [&bound](const std::optional<uint64_t>& limit, uint64_t cost) {
    if (limit) {
      bound = std::min(bound, *limit / 4 / cost);
    }
  };
  lower(limits.pid_max, kThreadsPerConnection);
  lower(limits.threads_max, kThreadsPerConnection);
  lower(limits.descriptors, kDescriptorsPerConnection);
  // The cgroup's limit is the service's alone: all of it but the service's own threads.
  if (limits.pids_max) {
    bound = std::min(bound, (*limits.pids_max - std::min(*limits.pids_max, kServiceThreads)) /
                                kThreadsPerConnection);
  }
  if (bound == UINT64_MAX) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(std::clamp<uint64_t>(bound, 1, SIZE_MAX));
}

ConnectionBounds connection_bounds(std::size_t host_bound, uint64_t configured,
                                   uint64_t configured_other_hosts,
                                   uint64_t configured_per_user) {
  ConnectionBounds b;
  b.connections = host_bound;
  if (configured != 0) {
    b.connections_clamped = configured > host_bound;
    b.connections = static_cast<std::size_t>(std::min<uint64_t>(configured, host_bound));
  }
  b.other_host_connections = std::max<std::size_t>(1, b.connections / 2);
  if (configured_other_hosts != 0) {
    b.other_hosts_clamped = configured_other_hosts > b.connections;
    b.other_host_connections =
        static_cast<std::size_t>(std::min<uint64_t>(configured_other_hosts, b.connections));
  }
  // No fewer users than kUsersToFillTheService, each at its own bound, fill the whole.
  const std::size_t share = std::max<std::size_t>(1, b.connections / kUsersToFillTheService);
  b.user_clamped = configured_per_user > share;
  b.user_connections =
      static_cast<std::size_t>(std::clamp<uint64_t>(configured_per_user, 1, share));
  // At most half a share: what the others may hold (the whole less the reserve) is more than
  // seven shares, so it still takes eight users to fill it.
  b.reserved_connections =
      std::min(kReservedConnections, b.connections / (2 * kUsersToFillTheService));
  return b;
}

uint64_t promised_reply_bytes(const protocol::proxy_req& header) {
  if (header.req_type != protocol::PROXY_REQ_SONDAR_BLKREAD) {
    return 0;
  }
  const uint64_t size = header.u.blk.size;  // copied: packed fields
  return size > protocol::kMaxBlockReadSize ? 0 : size;
}

// ----- the frame's clock -----------------------------------------------------------------------

namespace {

// The frame clock's times, each the wait scale's and never less than kMinFrameTime: the window
// behind the floor, and the longest a frame may bring no byte (and the most it may be ahead of
// the floor).
FrameClock::Clock::duration scaled_frame_time(std::chrono::seconds time) {
  return std::max<FrameClock::Clock::duration>(
      std::chrono::duration_cast<FrameClock::Clock::duration>(concurrent::scaled_wait(time)),
      kMinFrameTime);
}
FrameClock::Clock::duration frame_window() { return scaled_frame_time(kFrameTime); }
FrameClock::Clock::duration frame_idle() {
  return std::max(scaled_frame_time(kFrameIdleTime), frame_window());
}

// The reading time `bytes` buy at the floor's rate times the scale.
FrameClock::Clock::duration bought_by(uint64_t bytes) {
  return std::chrono::duration_cast<FrameClock::Clock::duration>(concurrent::scaled_wait(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
          static_cast<double>(bytes) / static_cast<double>(kFrameFloorBytesPerSecond)))));
}

}  // namespace

void FrameClock::came(uint64_t bytes, Clock::time_point now) {
  if (!started_) {
    started_ = now;
    held_back_ = {};
    if (held_since_) {
      held_since_ = now;  // a hold counts from the frame's start
    }
    bytes_ = bytes;
    last_byte_ = {};
    due_ = std::min(frame_window() + bought_by(bytes), frame_idle());
    return;
  }
  if (bytes > bytes_) {
    const Clock::duration at = reading_time(now);
    // What the new bytes buy, never past kFrameIdleTime ahead: bytes sent early buy no time for
    // a trickle below the floor later.
    due_ = std::min(due_ + bought_by(bytes - bytes_), at + frame_idle());
    bytes_ = bytes;
    last_byte_ = at;
  }
}

void FrameClock::reset() {
  started_.reset();
  held_back_ = {};
  bytes_ = 0;
  last_byte_ = {};
  due_ = {};
}

void FrameClock::hold(Clock::time_point now) {
  if (!held_since_) {
    held_since_ = now;
  }
}

void FrameClock::release(Clock::time_point now) {
  if (held_since_ && started_) {
    held_back_ += now - *held_since_;
  }
  held_since_.reset();
}

FrameClock::Clock::duration FrameClock::reading_time(Clock::time_point now) const {
  const Clock::duration holding = held_since_ ? now - *held_since_ : Clock::duration{};
  return now - started_.value_or(now) - held_back_ - holding;
}

FrameClock::Clock::time_point FrameClock::deadline() const {
  return started_.value_or(Clock::time_point{}) + held_back_ +
         std::min(last_byte_ + frame_idle(), due_);
}

// ----- one connection --------------------------------------------------------------------------

ConnectionHoldings::ConnectionHoldings(std::shared_ptr<Holdings> holdings, std::string user_key)
    : holdings_(std::move(holdings)), user_key_(std::move(user_key)) {}

ConnectionHoldings::~ConnectionHoldings() {
  Listeners woken;
  {
    MutexLock lock(holdings_->mu_);
    const auto it = holdings_->connections_.find(this);
    if (it == holdings_->connections_.end()) {
      return;  // refused at open: never counted
    }
    Holdings::Connection& c = it->second;
    (void)holdings_->set_unwritten(c, 0);
    holdings_->end_frame(c);
    Held gone = c.held;
    gone.connections = 1;
    gone.registered = 0;  // held by the registrations' own holds
    subtract(*c.user, gone);
    subtract(holdings_->total_, gone);
    if (c.other_host) {
      --holdings_->other_host_connections_;
    }
    holdings_->waiters_.erase(this);
    holdings_->connections_.erase(it);
    holdings_->drop_user_if_idle(user_key_);
    holdings_->take_woken(woken, true);
    holdings_->break_wait_for_room(woken);  // as when a frame ends
  }
  run(woken);
}

void ConnectionHoldings::set_listener(std::function<void()> listener) {
  MutexLock lock(holdings_->mu_);
  holdings_->connections_.at(this).listener = std::move(listener);
}

void ConnectionHoldings::take(const protocol::proxy_req& header, uint64_t bytes,
                              uint64_t descriptors) {
  const uint64_t id = header.req_id;  // copied: packed field
  Held delta;
  delta.requests = 1;
  delta.bytes = bytes + promised_reply_bytes(header);
  delta.descriptors = descriptors;
  MutexLock lock(holdings_->mu_);
  Holdings::Connection& c = holdings_->connections_.at(this);
  auto& request = c.requests[id];
  request.requests += delta.requests;
  request.bytes += delta.bytes;
  request.descriptors += delta.descriptors;
  add(c.held, delta);
  add(*c.user, delta);
  add(holdings_->total_, delta);
  c.most.requests = std::max(c.most.requests, c.held.requests);
  holdings_->peaks_.requests = std::max(holdings_->peaks_.requests, c.held.requests);
}

bool ConnectionHoldings::answer(uint64_t id, uint64_t reply_bytes) {
  Listeners woken;
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    const auto it = c.requests.find(id);
    if (it == c.requests.end()) {
      return false;
    }
    auto& request = it->second;
    // One request's share: all that is left for the last of that id.
    Held share;
    share.requests = 1;
    share.bytes = request.bytes / request.requests;
    share.descriptors = request.descriptors / request.requests;
    request.requests -= share.requests;
    request.bytes -= share.bytes;
    request.descriptors -= share.descriptors;
    if (request.requests == 0) {
      c.requests.erase(it);
    }
    subtract(c.held, share);
    subtract(*c.user, share);
    subtract(holdings_->total_, share);
    if (!closed_) {
      // The request's bytes leave as its reply's come: no other connection of the user reads
      // into room the reply still takes.
      (void)holdings_->set_unwritten(c, c.unwritten + reply_bytes);
    }
    holdings_->take_woken(woken);
    if (reading() == Reading::kHeldBack) {
      woken.push_back(c.listener);  // it may read on: settle looks, with its replies written since
    }
  }
  run(woken);
  return true;
}

void ConnectionHoldings::settle(uint64_t unwritten, FrameClock::Clock::time_point now) {
  Listeners woken;
  {
    MutexLock lock(holdings_->mu_);
    if (closed_ || reading() == Reading::kGivenUp) {
      return;  // it is being closed: nothing left to decide
    }
    Holdings::Connection& c = holdings_->connections_.at(this);
    const bool freed = holdings_->set_unwritten(c, unwritten);
    const Reading next = reading() == Reading::kHeldBack ? holdings_->decide_held_back(this, c)
                                                         : holdings_->decide_reading(this, c);
    const bool changed = decide(next, now);
    if (freed) {
      holdings_->take_woken(woken);
    }
    if (changed) {
      woken.push_back(c.listener);
    }
  }
  run(woken);
}

bool ConnectionHoldings::decide(Reading reading, FrameClock::Clock::time_point now) {
  const Reading was = reading_.load(std::memory_order_relaxed);
  if (reading == was) {
    return false;
  }
  // No time of the frame runs while the service holds the reading back, for the connection's
  // or its user's bounds or for the frames' room: the wait is the service's, not the client's.
  // Frames that hold room and stall end by their own time; those that all wait, by the breaker.
  const auto holds = [](Reading r) {
    return r == Reading::kHeldBack || r == Reading::kWaitingForRoom;
  };
  if (holds(reading)) {
    clock_.hold(now);
  } else if (holds(was)) {
    clock_.release(now);
  }
  reading_.store(reading, std::memory_order_release);
  return true;
}

bool ConnectionHoldings::grow_frame(uint64_t bytes, uint64_t whole) {
  Listeners woken;
  bool grown = false;
  {
    MutexLock lock(holdings_->mu_);
    grown = holdings_->grow(this, holdings_->connections_.at(this), bytes, whole, woken);
  }
  run(woken);
  return grown;
}

bool ConnectionHoldings::grow_frame_or_wait(uint64_t bytes, uint64_t whole,
                                            FrameClock::Clock::time_point now) {
  Listeners woken;
  bool grown = false;
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    grown = holdings_->grow(this, c, bytes, whole, woken);
    if (!grown && reading() != Reading::kGivenUp) {
      c.frame_wanted = bytes;
      c.frame_whole = whole;
      // Woken for its turn, it found the room taken after all: the next in turn looks.
      const bool had_turn = c.wait_order != 0 && holdings_->waiters_.count(this) == 0;
      if (c.wait_order == 0) {
        c.wait_order = ++holdings_->waits_;  // its turn, kept until it grows
      }
      if (reading() != Reading::kHeldBack) {
        holdings_->waiters_[this] = Holdings::Room::kFrames;
        if (decide(Reading::kWaitingForRoom, now)) {
          woken.push_back(c.listener);
        }
        if (had_turn) {
          holdings_->take_woken(woken, true);
        }
        holdings_->break_wait_for_room(woken);
      }
    }
  }
  run(woken);
  return grown;
}

bool ConnectionHoldings::add_frame_descriptor() {
  MutexLock lock(holdings_->mu_);
  Holdings::Connection& c = holdings_->connections_.at(this);
  const Budgets& b = holdings_->budgets_;
  if (c.user->frame_descriptors >= b.user_frame_descriptors ||
      holdings_->total_.frame_descriptors >= b.frame_descriptors) {
    return false;
  }
  ++c.held.frame_descriptors;
  ++c.user->frame_descriptors;
  ++holdings_->total_.frame_descriptors;
  return true;
}

void ConnectionHoldings::set_frame(uint64_t bytes, std::size_t descriptors) {
  Listeners woken;
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    const Held was = c.held;
    const bool left_room = bytes == 0 && c.frame_order != 0;
    if (bytes == 0) {
      holdings_->end_frame(c);
    }
    Held more;
    more.frame_bytes = bytes;
    more.frame_descriptors = descriptors;
    Held less;
    less.frame_bytes = c.held.frame_bytes;
    less.frame_descriptors = c.held.frame_descriptors;
    for (Held* h : {&c.held, c.user, &holdings_->total_}) {
      subtract(*h, less);
      add(*h, more);
    }
    if (c.held.frame_room < was.frame_room || bytes < was.frame_bytes ||
        descriptors < was.frame_descriptors) {
      holdings_->take_woken(woken, true);
    }
    if (left_room) {
      // The room it frees may be less than any waiting frame asks, and those left may all wait.
      holdings_->break_wait_for_room(woken);
    }
  }
  run(woken);
}

void ConnectionHoldings::close() {
  Listeners woken;
  {
    MutexLock lock(holdings_->mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    Holdings::Connection& c = holdings_->connections_.at(this);
    (void)holdings_->set_unwritten(c, 0);
    holdings_->end_frame(c);
    Held gone;
    gone.frame_bytes = c.held.frame_bytes;
    gone.frame_descriptors = c.held.frame_descriptors;
    subtract(c.held, gone);
    subtract(*c.user, gone);
    subtract(holdings_->total_, gone);
    holdings_->waiters_.erase(this);
    holdings_->take_woken(woken, true);
    holdings_->break_wait_for_room(woken);  // as when a frame ends
  }
  run(woken);
}

std::shared_ptr<void> ConnectionHoldings::hold_registered() {
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    if (c.user->registered >= holdings_->budgets_.user_registered_descriptors) {
      return nullptr;
    }
    ++c.user->registered;
    ++holdings_->total_.registered;
  }
  // The user's entry stays while it holds registrations (drop_user_if_idle).
  struct Hold {
    std::shared_ptr<Holdings> holdings;
    std::string key;
    ~Hold() {
      MutexLock lock(holdings->mu_);
      const auto it = holdings->users_.find(key);
      if (it != holdings->users_.end()) {
        --it->second.registered;
        --holdings->total_.registered;
        holdings->drop_user_if_idle(key);
      }
    }
  };
  // Braces: clang 14 makes no aggregate from parentheses, as make_shared would need.
  return std::shared_ptr<Hold>(new Hold{holdings_, user_key_});
}

const Budgets& ConnectionHoldings::budgets() const { return holdings_->budgets(); }

Held ConnectionHoldings::connection() const {
  MutexLock lock(holdings_->mu_);
  return holdings_->connections_.at(this).held;
}

Held ConnectionHoldings::user() const {
  MutexLock lock(holdings_->mu_);
  return *holdings_->connections_.at(this).user;
}

Held ConnectionHoldings::most() const {
  MutexLock lock(holdings_->mu_);
  return holdings_->connections_.at(this).most;
}

// ----- every connection ------------------------------------------------------------------------

Holdings::Holdings(const Budgets& budgets) : budgets_(budgets) {}

std::shared_ptr<ConnectionHoldings> Holdings::open(const std::string& user, bool other_host,
                                                   bool privileged, Refused* refused) {
  std::shared_ptr<ConnectionHoldings> made(new ConnectionHoldings(shared_from_this(), user));
  MutexLock lock(mu_);
  const auto refuse = [&](Refused why) {
    if (refused != nullptr) {
      *refused = why;
    }
    return nullptr;  // its destructor is not run for a connection never counted
  };
  if (total_.connections >= budgets_.connections) {
    return refuse(Refused::kService);
  }
  if (!privileged && reserve_left()) {
    return refuse(Refused::kReserve);
  }
  if (other_host && other_host_connections_ >= budgets_.other_host_connections) {
    return refuse(Refused::kOtherHosts);
  }
  Held& u = users_[user];
  if (u.connections >= budgets_.user_connections) {
    drop_user_if_idle(user);
    return refuse(Refused::kUser);
  }
  ++u.connections;
  ++total_.connections;
  Connection& c = connections_[made.get()];
  c.user = &u;
  if (other_host) {
    c.other_host = true;
    ++other_host_connections_;
  }
  if (refused != nullptr) {
    *refused = Refused::kNot;
  }
  return made;
}

bool Holdings::at_service_bound() const {
  MutexLock lock(mu_);
  return total_.connections >= budgets_.connections;
}

bool Holdings::reserve_only() const {
  MutexLock lock(mu_);
  return reserve_left();
}

bool Holdings::reserve_left() const {
  return total_.connections + budgets_.reserved_connections >= budgets_.connections;
}

std::size_t Holdings::other_host_connections() const {
  MutexLock lock(mu_);
  return other_host_connections_;
}

void Holdings::drop_user_if_idle(const std::string& key) {
  const auto it = users_.find(key);
  // A connection's entry points at its user's record until the connection is dropped, which is
  // when it stops counting among the user's connections.
  if (it != users_.end() && it->second.connections == 0 && it->second.registered == 0) {
    users_.erase(it);
  }
}

bool Holdings::set_unwritten(Connection& c, uint64_t bytes) {
  const bool freed = bytes < c.unwritten;
  c.user->bytes = c.user->bytes - c.unwritten + bytes;
  total_.bytes = total_.bytes - c.unwritten + bytes;
  c.unwritten = bytes;
  const uint64_t all = c.held.bytes + bytes;
  c.most.bytes = std::max(c.most.bytes, all);
  peaks_.bytes = std::max(peaks_.bytes, all);
  return freed;
}

Reading Holdings::decide_reading(const ConnectionHoldings* self, const Connection& c) {
  if (c.held.requests >= kMaxTakenRequests || c.held.descriptors >= kMaxTakenDescriptors ||
      c.held.bytes + c.unwritten >= kWriteHighWater) {
    waiters_.erase(self);  // its own answers and writes let it go on
    return Reading::kHeldBack;
  }
  if (user_over(*c.user)) {
    waiters_[self] = Room::kUser;
    return Reading::kHeldBack;
  }
  if (self->reading() != Reading::kWaitingForRoom) {
    return Reading::kOn;
  }
  if (has_room(c, Room::kFrames)) {
    waiters_.erase(self);
    return Reading::kOn;
  }
  waiters_[self] = Room::kFrames;
  return Reading::kWaitingForRoom;
}

Reading Holdings::decide_held_back(const ConnectionHoldings* self, const Connection& c) {
  if (c.held.requests > kMaxTakenRequests / 2 || c.held.descriptors >= kMaxTakenDescriptors / 2 ||
      c.held.bytes + c.unwritten >= kWriteLowWater) {
    return Reading::kHeldBack;  // its own answers and writes let it go on
  }
  if (user_under(*c.user)) {
    waiters_.erase(self);
    return Reading::kOn;
  }
  waiters_[self] = Room::kUser;
  return Reading::kHeldBack;
}

uint64_t Holdings::reservation(uint64_t bytes, uint64_t whole) const {
  return std::max(bytes, std::min(whole, budgets_.frame_size));
}

bool Holdings::share_fits(const Connection& c, uint64_t bytes, uint64_t whole) const {
  return c.user->frame_reserved - c.held.frame_reserved + reservation(bytes, whole) <=
         budgets_.user_frame_bytes;
}

bool Holdings::frame_fits(const Connection& c, uint64_t bytes, uint64_t whole) const {
  return frame_fits_now(c, bytes, whole) &&
         (bytes <= kAlwaysGrantedFrameBytes ||
          (!turn_of_another(c) && (c.frame_order != 0 || !waits_before(c))));
}

bool Holdings::waits_before(const Connection& c) const {
  // Frames in the room go on as room lets them, so that it frees for the one waiting.
  for (const auto& [key, room] : waiters_) {
    const Connection& o = connections_.at(key);
    if (room == Room::kFrames && &o != &c && share_fits(o, o.frame_wanted, o.frame_whole) &&
        turn(o) < turn(c)) {
      return true;
    }
  }
  return false;
}

bool Holdings::frame_fits_now(const Connection& c, uint64_t bytes, uint64_t whole) const {
  if (bytes <= kAlwaysGrantedFrameBytes) {
    return true;
  }
  // Its whole size in its user's own share, and its buffer (first bytes and all) in the room.
  return share_fits(c, bytes, whole) &&
         total_.frame_room - c.held.frame_room + bytes <= budgets_.frame_bytes &&
         room_stays_safe(c, bytes, whole);
}

Holdings::Turn Holdings::turn(const Connection& c) const {
  return {c.user->frames, c.wait_order == 0 ? UINT64_MAX : c.wait_order};
}

bool Holdings::takes_its_turn(const ConnectionHoldings* key, const Connection& c) const {
  // Woken to take its turn, and not grown yet (nor held back since).
  const Reading r = key->reading();
  return c.wait_order != 0 && waiters_.count(key) == 0 &&
         (r == Reading::kOn || r == Reading::kWaitingForRoom);
}

bool Holdings::turn_taken() const {
  for (const auto& [key, o] : connections_) {
    if (takes_its_turn(key, o)) {
      return true;
    }
  }
  return false;
}

bool Holdings::turn_of_another(const Connection& c) const {
  for (const auto& [key, o] : connections_) {
    if (&o != &c && takes_its_turn(key, o) && turn(o) < turn(c)) {
      return true;
    }
  }
  return false;
}

bool Holdings::room_stays_safe(const Connection& c, uint64_t bytes, uint64_t whole) const {
  // What each frame in the room still needs, and what it holds (frees when whole); a frame
  // beside others of its user's in the room (then) takes none of the room kept for users with
  // at most one frame there.
  struct Frame {
    uint64_t needs = 0;
    uint64_t holds = 0;
    bool operator<(const Frame& o) const { return needs < o.needs; }
  };
  const uint64_t entering = c.frame_order == 0 ? 1 : 0;
  const auto beside_others = [&](const Connection& o) {
    return o.user->frames + (o.user == c.user ? entering : 0) > 1;
  };
  std::vector<Frame> alone;
  std::vector<Frame> beside;
  alone.reserve(frames_in_room_ + 1);
  uint64_t beside_held = 0;
  for (const auto& [key, o] : connections_) {
    if (&o != &c && o.frame_order != 0) {
      const Frame f{o.frame_size - std::min(o.frame_size, o.held.frame_room), o.held.frame_room};
      (beside_others(o) ? beside : alone).push_back(f);
      beside_held += beside_others(o) ? f.holds : 0;
    }
  }
  const uint64_t size = reservation(bytes, whole);
  const Frame self{size - bytes, bytes};
  (beside_others(c) ? beside : alone).push_back(self);
  beside_held += beside_others(c) ? self.holds : 0;
  const uint64_t beside_room = budgets_.frame_bytes - kept_frame_room();
  if (beside_held > beside_room) {
    return false;
  }
  std::sort(alone.begin(), alone.end());
  std::sort(beside.begin(), beside.end());
  // Any frame that fits ends and frees what it holds (ending never takes room from another), so
  // taking each that fits, in either list, tells whether all can end.
  uint64_t free = budgets_.frame_bytes - (total_.frame_room - c.held.frame_room + bytes);
  uint64_t beside_free = beside_room - beside_held;
  auto a = alone.begin();
  auto b = beside.begin();
  for (bool moved = true; moved;) {
    moved = false;
    for (; a != alone.end() && a->needs <= free; ++a, moved = true) {
      free += a->holds;
    }
    for (; b != beside.end() && b->needs <= std::min(free, beside_free); ++b, moved = true) {
      free += b->holds;
      beside_free += b->holds;
    }
  }
  return a == alone.end() && b == beside.end();
}

uint64_t Holdings::kept_frame_room() const { return budgets_.frame_bytes / kUsersToFillTheService; }

bool Holdings::grow(const ConnectionHoldings* self, Connection& c, uint64_t bytes, uint64_t whole,
                    Listeners& woken) {
  if (bytes <= c.held.frame_bytes) {
    return true;
  }
  if (self->reading() == Reading::kGivenUp || !frame_fits(c, bytes, whole)) {
    return false;
  }
  Held more;
  more.frame_bytes = bytes - c.held.frame_bytes;
  if (bytes > kAlwaysGrantedFrameBytes) {
    if (c.frame_order == 0) {
      c.frame_order = ++frames_past_first_bytes_;
      ++frames_in_room_;
      more.frames = 1;
    }
    c.frame_size = reservation(bytes, whole);
    more.frame_reserved = reservation(bytes, whole) - c.held.frame_reserved;
    more.frame_room = bytes - c.held.frame_room;
  }
  for (Held* h : {&c.held, c.user, &total_}) {
    add(*h, more);
  }
  c.frame_wanted = 0;
  if (std::exchange(c.wait_order, 0) != 0) {
    take_woken(woken, true);  // it had its turn: the next may go
  }
  return true;
}

void Holdings::end_frame(Connection& c) {
  Held gone;
  gone.frame_reserved = c.held.frame_reserved;
  gone.frame_room = c.held.frame_room;
  gone.frames = c.held.frames;
  for (Held* h : {&c.held, c.user, &total_}) {
    subtract(*h, gone);
  }
  if (c.frame_order != 0) {
    --frames_in_room_;
  }
  c.frame_order = 0;
  c.frame_size = 0;
  c.frame_wanted = 0;
  c.wait_order = 0;
}

void Holdings::break_wait_for_room(std::vector<std::function<void()>>& woken) {
  // While one frame in the room still reads (or waits for its user's answers), it ends and frees
  // its part; when all wait for more room, none can end but by its time, and every other frame
  // that needs room waits as long.
  std::size_t waiting = 0;
  uint64_t most = 0;  // the most one user holds of the room
  for (const auto& [connection, room] : waiters_) {
    const Connection& c = connections_.at(connection);
    if (room != Room::kFrames || c.frame_order == 0) {
      continue;
    }
    ++waiting;
    most = std::max(most, c.user->frame_room);
  }
  if (waiting == 0 || waiting != frames_in_room_) {
    return;  // a frame that can grow goes on
  }
  if (!turn_taken()) {
    take_woken(woken, true);
  }
  if (turn_taken()) {
    return;  // one woken to take its turn goes on
  }
  // Every frame in the room waits here, so each user holding room has one among them. Given up:
  // a frame of the user holding the most (a piece less counts as as much), the last to begin.
  // Who sends the most loses it, not who came last: two users that fill the room and keep asking
  // cannot have every later frame closed.
  const ConnectionHoldings* chosen = nullptr;
  uint64_t chosen_order = 0;
  for (const auto& [connection, room] : waiters_) {
    const Connection& c = connections_.at(connection);
    if (room != Room::kFrames || c.frame_order == 0 || c.user->frame_room + kFramePiece < most) {
      continue;
    }
    if (c.frame_order > chosen_order) {
      chosen = connection;
      chosen_order = c.frame_order;
    }
  }
  // Its connection is closed on its loop thread (the listener's look), which frees its room. (The
  // holdings know their connections by const keys; the connections themselves are not const.)
  waiters_.erase(chosen);
  const_cast<ConnectionHoldings*>(chosen)->reading_.store(Reading::kGivenUp,
                                                          std::memory_order_release);
  woken.push_back(connections_.at(chosen).listener);
}

bool Holdings::user_over(const Held& u) const {
  return u.requests >= budgets_.user_requests || u.bytes >= budgets_.user_bytes ||
         u.descriptors >= budgets_.user_request_descriptors;
}

bool Holdings::user_under(const Held& u) const {
  return u.requests <= budgets_.user_requests / 2 && u.bytes < budgets_.user_bytes / 4 &&
         u.descriptors < budgets_.user_request_descriptors / 2;
}

bool Holdings::has_room(const Connection& c, Room room) const {
  return room == Room::kFrames ? frame_fits(c, c.frame_wanted, c.frame_whole)
                                : user_under(*c.user);
}

void Holdings::take_woken(std::vector<std::function<void()>>& woken, bool frames) {
  // Frames waiting for room take it in turn: the first in turn that fits, once the one before it
  // has grown.
  const ConnectionHoldings* next = nullptr;
  for (const auto& [key, room] : waiters_) {
    const Connection& c = connections_.at(key);
    if (frames && room == Room::kFrames &&
        (next == nullptr || turn(c) < turn(connections_.at(next))) &&
        frame_fits(c, c.frame_wanted, c.frame_whole)) {
      next = key;
    }
  }
  if (next != nullptr) {
    woken.push_back(connections_.at(next).listener);
    waiters_.erase(next);
  }
  // Only those whose room has come: a user kept at its bounds is not woken by each answer.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    const Connection& c = connections_.at(it->first);
    if (it->second == Room::kUser && has_room(c, it->second)) {
      woken.push_back(c.listener);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

Held Holdings::total() const {
  MutexLock lock(mu_);
  return total_;
}

Held Holdings::peaks() const {
  MutexLock lock(mu_);
  return peaks_;
}

Held Holdings::user(const std::string& key) const {
  MutexLock lock(mu_);
  const auto it = users_.find(key);
  return it == users_.end() ? Held{} : it->second;
}

void Holdings::reset_peaks() {
  MutexLock lock(mu_);
  peaks_ = {};
}

}  // namespace vlt::zeu::proxy::transporter
