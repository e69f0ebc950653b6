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
  b.user_frame_bytes = b.frame_bytes / (2 * kUsersToFillTheService);
  b.shared_frame_bytes = b.frame_bytes - (kUsersToFillTheService + 1) * b.user_frame_bytes;
  b.frame_descriptors = std::max(kMaxFrameDescriptors, descriptor_limit / 4);
  b.user_frame_descriptors = std::max<std::size_t>(1, b.frame_descriptors / 4);
  b.frame_size = std::min(max_payload_size, b.user_frame_bytes + b.shared_frame_bytes);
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
    (void)holdings_->set_unwritten(c, 0, 0);
    holdings_->end_frame(this, c);
    Held gone = c.held;
    gone.connections = 1;
    gone.registered = 0;  // held by the registrations' own holds
    subtract(c.user->held, gone);
    subtract(holdings_->total_, gone);
    if (c.other_host) {
      --holdings_->other_host_connections_;
    }
    c.user->held_back.erase(this);
    holdings_->wake_held_back(*c.user, woken);
    holdings_->connections_.erase(it);
    holdings_->drop_user_if_idle(user_key_);
    holdings_->let_in_waiting(woken);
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
  add(c.user->held, delta);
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
    subtract(c.user->held, share);
    subtract(holdings_->total_, share);
    if (!closed_) {
      // The request's bytes leave as its reply's come: no other connection of the user reads
      // into room the reply still takes.
      (void)holdings_->set_unwritten(c, c.unwritten + reply_bytes, c.blocked);
    }
    holdings_->wake_held_back(*c.user, woken);
    if (reading() == Reading::kHeldBack) {
      woken.push_back(c.listener);  // it may read on: settle looks, with its replies written since
    }
  }
  run(woken);
  return true;
}

void ConnectionHoldings::settle(uint64_t unwritten, uint64_t blocked,
                                FrameClock::Clock::time_point now) {
  Listeners woken;
  {
    MutexLock lock(holdings_->mu_);
    if (closed_) {
      return;  // it is being closed: nothing left to decide
    }
    Holdings::Connection& c = holdings_->connections_.at(this);
    const bool freed = holdings_->set_unwritten(c, unwritten, std::min(blocked, unwritten));
    const bool changed = holdings_->redecide(this, now);
    if (freed) {
      holdings_->wake_held_back(*c.user, woken);
    }
    if (changed) {
      woken.push_back(c.listener);
    }
  }
  run(woken);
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
    if (!grown) {
      // It waits in the line, from its first ask on, until let in (let_in_waiting).
      holdings_->start_waiting(this, c, std::max(bytes, holdings_->frame_size(whole)));
      if (holdings_->redecide(this, now)) {
        woken.push_back(c.listener);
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
  if (c.user->held.frame_descriptors >= b.user_frame_descriptors ||
      holdings_->total_.frame_descriptors >= b.frame_descriptors) {
    return false;
  }
  ++c.held.frame_descriptors;
  ++c.user->held.frame_descriptors;
  ++holdings_->total_.frame_descriptors;
  return true;
}

void ConnectionHoldings::set_frame(uint64_t bytes, std::size_t descriptors) {
  Listeners woken;
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    const bool left_room = bytes == 0 && c.frame_order != 0;
    if (bytes == 0) {
      holdings_->end_frame(this, c);
    }
    Held more;
    more.frame_bytes = bytes;
    more.frame_descriptors = descriptors;
    Held less;
    less.frame_bytes = c.held.frame_bytes;
    less.frame_descriptors = c.held.frame_descriptors;
    for (Held* h : {&c.held, &c.user->held, &holdings_->total_}) {
      subtract(*h, less);
      add(*h, more);
    }
    if (left_room) {
      holdings_->let_in_waiting(woken);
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
    (void)holdings_->set_unwritten(c, 0, 0);
    holdings_->end_frame(this, c);
    Held gone;
    gone.frame_bytes = c.held.frame_bytes;
    gone.frame_descriptors = c.held.frame_descriptors;
    subtract(c.held, gone);
    subtract(c.user->held, gone);
    subtract(holdings_->total_, gone);
    c.user->held_back.erase(this);
    holdings_->wake_held_back(*c.user, woken);
    holdings_->let_in_waiting(woken);
  }
  run(woken);
}

std::shared_ptr<void> ConnectionHoldings::hold_registered() {
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    if (c.user->held.registered >= holdings_->budgets_.user_registered_descriptors) {
      return nullptr;
    }
    ++c.user->held.registered;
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
        --it->second.held.registered;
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
  return holdings_->connections_.at(this).user->held;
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
  User& u = users_[user];
  if (u.held.connections >= budgets_.user_connections) {
    drop_user_if_idle(user);
    return refuse(Refused::kUser);
  }
  ++u.held.connections;
  ++total_.connections;
  Connection& c = connections_[made.get()];
  c.user = &u;
  c.part = privileged ? &privileged_part_ : &u.part;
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
  if (it != users_.end() && it->second.held.connections == 0 && it->second.held.registered == 0) {
    users_.erase(it);
  }
}

bool Holdings::set_unwritten(Connection& c, uint64_t bytes, uint64_t blocked) {
  const bool freed = bytes < c.unwritten;
  c.user->held.bytes = c.user->held.bytes - c.unwritten + bytes;
  c.user->unwritten = c.user->unwritten - c.unwritten + bytes;
  c.user->blocked = c.user->blocked - c.blocked + blocked;
  total_.bytes = total_.bytes - c.unwritten + bytes;
  c.unwritten = bytes;
  c.blocked = blocked;
  const uint64_t all = c.held.bytes + bytes;
  c.most.bytes = std::max(c.most.bytes, all);
  peaks_.bytes = std::max(peaks_.bytes, all);
  return freed;
}

Holdings::Decision Holdings::decide(const ConnectionHoldings* self, Connection& c, Reading was) {
  User& u = *c.user;
  // Two marks: a connection reading pauses at its bounds; one held back reads on under half.
  const bool held_back = was == Reading::kHeldBack;
  const bool connection_held =
      held_back ? !connection_under(c, c.unwritten) : connection_over(c, c.unwritten);
  const bool user_held = held_back ? !user_under(u) : user_over(u);
  if (user_held) {
    u.held_back.insert(self);  // woken once its user holds less
  } else {
    u.held_back.erase(self);  // its own answers and writes let it go on
  }
  const bool waiting = c.wait_order != 0;
  Decision d;
  d.reading = connection_held || user_held ? Reading::kHeldBack
              : waiting                    ? Reading::kWaitingForRoom
                                           : Reading::kOn;
  if (waiting) {
    d.time_runs = false;  // the line's wait is the service's
  } else if (d.reading == Reading::kHeldBack) {
    // Only answers its client leaves unread in full sockets make the hold the client's: held
    // back counting nothing else, below the mark at which it would read on. Requests yet to
    // answer and answers the service's threads have yet to write are the service's wait. A frame
    // outside the room holds no one else's room meanwhile.
    const bool connection_blocked = c.blocked >= kWriteLowWater;
    const bool user_blocked = u.blocked >= budgets_.user_bytes / 4;
    d.time_runs = c.frame_order != 0 &&
                  ((connection_held && connection_blocked) || (user_held && user_blocked));
  }
  return d;
}

bool Holdings::redecide(ConnectionHoldings* self, FrameClock::Clock::time_point now) {
  const Reading was = self->reading_.load(std::memory_order_relaxed);
  const Decision next = decide(self, connections_.at(self), was);
  if (next.time_runs) {
    self->clock_.release(now);
  } else {
    self->clock_.hold(now);
  }
  if (next.reading == was) {
    return false;
  }
  self->reading_.store(next.reading, std::memory_order_release);
  return true;
}

void Holdings::wake_held_back(User& u, Listeners& woken) {
  // Only once the user's room has come: a user kept at its bounds is not woken by each answer.
  if (u.held_back.empty() || !user_under(u)) {
    return;
  }
  for (const ConnectionHoldings* key : u.held_back) {
    woken.push_back(connections_.at(key).listener);
  }
  u.held_back.clear();
}

// ----- the frames' room ------------------------------------------------------------------------

uint64_t Holdings::frame_size(uint64_t whole) const { return std::min(whole, budgets_.frame_size); }

uint64_t Holdings::beyond_part(uint64_t held) const {
  return held > budgets_.user_frame_bytes ? held - budgets_.user_frame_bytes : 0;
}

uint64_t Holdings::takes_shared(const Connection& c, uint64_t size) const {
  return beyond_part(c.part->held + size) - beyond_part(c.part->held);
}

uint64_t Holdings::room_open(const Connection& c) const {
  const uint64_t free = budgets_.frame_bytes - std::min(budgets_.frame_bytes, total_.frame_room);
  if (privileged(c) || privileged_part_.held >= budgets_.user_frame_bytes) {
    return free;
  }
  // What the privileged peers' part has left is set aside for them.
  return free - std::min(free, budgets_.user_frame_bytes - privileged_part_.held);
}

bool Holdings::fits_shared_room(const Connection& h, uint64_t part_held) const {
  return beyond_part(part_held + h.wait_size) - beyond_part(part_held) <=
         budgets_.shared_frame_bytes;
}

Holdings::Lead Holdings::lead() const {
  Lead lead;
  for (const Part* part : line_) {
    const ConnectionHoldings* first = part->waiting.begin()->second;
    if (lead.head == nullptr) {
      lead.head = first;
    }
    const Connection& h = connections_.at(first);
    if (fits_shared_room(h, h.part->held)) {
      lead.leader = first;
      break;
    }
  }
  return lead;
}

bool Holdings::may_enter(const ConnectionHoldings* key, const Connection& c, uint64_t size,
                         const Lead& lead) const {
  if (size > room_open(c)) {
    return false;
  }
  const uint64_t shared_room = budgets_.shared_frame_bytes;
  if (lead.head != nullptr && lead.head != key) {
    // What the line's head needs of its own part is kept for it: its part's other frames never
    // take so much that the whole shared room would not have it, so once those in the room end
    // it leads.
    const Connection& h = connections_.at(lead.head);
    if (h.part == c.part && !fits_shared_room(h, c.part->held + size)) {
      return false;
    }
  }
  const uint64_t shared = takes_shared(c, size);
  if (shared != 0) {
    // Past its part: only the leader's frame, or any while none leads.
    return (lead.leader == nullptr || lead.leader == key) && shared_held_ + shared <= shared_room;
  }
  if (lead.leader == nullptr || lead.leader == key) {
    return true;
  }
  // Within its part: never into room the leader's frame needs once the shared room has it. A
  // privileged peer's frame within its part takes nothing another peer's frame needs.
  const Connection& l = connections_.at(lead.leader);
  const bool leader_waits_for_room_alone =
      shared_held_ + takes_shared(l, l.wait_size) <= shared_room;
  return !leader_waits_for_room_alone || (privileged(c) && !privileged(l));
}

void Holdings::start_waiting(const ConnectionHoldings* key, Connection& c, uint64_t size) {
  if (c.wait_order != 0) {
    return;
  }
  c.wait_order = ++waits_;
  c.wait_size = size;
  c.part->waiting.emplace(c.wait_order, key);
  c.part->waiting_by_size.emplace(size, c.wait_order, key);
  if (!c.part->in_line) {
    c.part->in_line = line_.insert(line_.end(), c.part);
  }
}

void Holdings::stop_waiting(const ConnectionHoldings* key, Connection& c) {
  if (c.wait_order == 0) {
    return;
  }
  c.part->waiting.erase({c.wait_order, key});
  c.part->waiting_by_size.erase({c.wait_size, c.wait_order, key});
  c.wait_order = 0;
  c.wait_size = 0;
  if (c.part->waiting.empty()) {
    line_.erase(*c.part->in_line);
    c.part->in_line.reset();
  }
}

void Holdings::enter(const ConnectionHoldings* key, Connection& c, uint64_t size,
                     const Lead& lead) {
  stop_waiting(key, c);
  if (lead.leader == key && c.part->in_line) {
    line_.splice(line_.end(), line_, *c.part->in_line);  // its turn is taken: to the back
  }
  const uint64_t beyond = beyond_part(c.part->held);
  c.part->held += size;
  shared_held_ += beyond_part(c.part->held) - beyond;
  c.frame_order = ++frames_let_in_;
  Held more;
  more.frame_room = size;
  more.frames = 1;
  for (Held* h : {&c.held, &c.user->held, &total_}) {
    add(*h, more);
  }
}

void Holdings::end_frame(const ConnectionHoldings* key, Connection& c) {
  stop_waiting(key, c);
  if (c.frame_order == 0) {
    return;
  }
  const uint64_t beyond = beyond_part(c.part->held);
  c.part->held -= c.held.frame_room;
  shared_held_ -= beyond - beyond_part(c.part->held);
  Held gone;
  gone.frame_room = c.held.frame_room;
  gone.frames = c.held.frames;
  for (Held* h : {&c.held, &c.user->held, &total_}) {
    subtract(*h, gone);
  }
  c.frame_order = 0;
}

bool Holdings::let_in(const ConnectionHoldings* key, const Lead& lead, Listeners& woken) {
  Connection& c = connections_.at(key);
  if (!may_enter(key, c, c.wait_size, lead)) {
    return false;
  }
  enter(key, c, c.wait_size, lead);
  woken.push_back(c.listener);  // it looks, and reads on
  return true;
}

void Holdings::let_in_waiting(Listeners& woken) {
  // The leader's frame, then the least waiting frame of each part in the line, which alone may
  // fit within what its part has left; each let in changes what the others may take, so the look
  // starts again after each. Every frame in the room comes or ends by its clock without waiting
  // for more, so the room frees. Each entry takes a frame out of the line, and a connection has
  // one frame: no more looks than connections.
  for (std::size_t looks = 0; looks <= connections_.size(); ++looks) {
    const Lead now = lead();
    if (now.head == nullptr) {
      return;
    }
    if (now.leader != nullptr && let_in(now.leader, now, woken)) {
      continue;
    }
    bool entered = false;
    for (auto it = line_.begin(); !entered && it != line_.end(); ++it) {
      entered = let_in(std::get<2>(*(*it)->waiting_by_size.begin()), now, woken);
    }
    if (!entered) {
      return;
    }
  }
}

bool Holdings::grow(const ConnectionHoldings* self, Connection& c, uint64_t bytes, uint64_t whole,
                    Listeners& woken) {
  if (bytes <= c.held.frame_bytes) {
    return true;
  }
  if (bytes > kAlwaysGrantedFrameBytes && c.frame_order == 0) {
    const uint64_t size = std::max(bytes, frame_size(whole));
    const Lead now = lead();
    if (!may_enter(self, c, size, now)) {
      return false;
    }
    const bool waited = c.wait_order != 0;
    enter(self, c, size, now);
    if (waited) {
      let_in_waiting(woken);  // the line may have moved on: the next in it may fit now
    }
  } else if (bytes > kAlwaysGrantedFrameBytes && bytes > c.held.frame_room) {
    return false;  // never past the size it was let in with
  }
  Held more;
  more.frame_bytes = bytes - c.held.frame_bytes;
  for (Held* h : {&c.held, &c.user->held, &total_}) {
    add(*h, more);
  }
  return true;
}

bool Holdings::user_over(const User& u) const {
  return u.held.requests >= budgets_.user_requests || u.held.bytes >= budgets_.user_bytes ||
         u.held.descriptors >= budgets_.user_request_descriptors;
}

bool Holdings::user_under(const User& u) const {
  return u.held.requests <= budgets_.user_requests / 2 && u.held.bytes < budgets_.user_bytes / 4 &&
         u.held.descriptors < budgets_.user_request_descriptors / 2;
}

bool Holdings::connection_over(const Connection& c, uint64_t unwritten) {
  return c.held.requests >= kMaxTakenRequests || c.held.descriptors >= kMaxTakenDescriptors ||
         c.held.bytes + unwritten >= kWriteHighWater;
}

bool Holdings::connection_under(const Connection& c, uint64_t unwritten) {
  return c.held.requests <= kMaxTakenRequests / 2 && c.held.descriptors < kMaxTakenDescriptors / 2 &&
         c.held.bytes + unwritten < kWriteLowWater;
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
  return it == users_.end() ? Held{} : it->second.held;
}

void Holdings::reset_peaks() {
  MutexLock lock(mu_);
  peaks_ = {};
}

}  // namespace vlt::zeu::proxy::transporter
