#include "proxy/transporter/holdings.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "proxy/transporter/peer_identity.h"

namespace vlt::zeu::proxy::transporter {
namespace {

// Every count of `from` added to (or taken from) `to`.
void add(Held& to, const Held& from) {
  to.requests += from.requests;
  to.bytes += from.bytes;
  to.descriptors += from.descriptors;
  to.frame_bytes += from.frame_bytes;
  to.frame_descriptors += from.frame_descriptors;
  to.registered += from.registered;
  to.connections += from.connections;
}
void subtract(Held& to, const Held& from) {
  to.requests -= from.requests;
  to.bytes -= from.bytes;
  to.descriptors -= from.descriptors;
  to.frame_bytes -= from.frame_bytes;
  to.frame_descriptors -= from.frame_descriptors;
  to.registered -= from.registered;
  to.connections -= from.connections;
}

}  // namespace

Budgets service_budgets(std::size_t descriptor_limit, std::size_t connections_per_user,
                        uint64_t frame_bytes) {
  Budgets b;
  b.user_connections = std::max<std::size_t>(1, connections_per_user);
  b.frame_bytes = std::max(frame_bytes, 2 * kFramePiece);
  b.user_frame_bytes = b.frame_bytes / 2;
  b.frame_descriptors = std::max(kMaxFrameDescriptors, descriptor_limit / 4);
  b.user_frame_descriptors = std::max<std::size_t>(1, b.frame_descriptors / 4);
  b.user_request_descriptors = std::max(kMaxFrameDescriptors, descriptor_limit / 8);
  b.user_registered_descriptors = std::max<std::size_t>(1, descriptor_limit / 8);
  return b;
}

std::string user_key(int fd, bool tcp) {
  if (!tcp) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer) {
      return "uid " + std::to_string(peer.uid);
    }
    return "local";
  }
  const auto far = peer_end(fd);
  if (!far) {
    return "local";
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, far->address.data(), text, sizeof text) == nullptr) {
    return "local";
  }
  return std::string("tcp ") + text;
}

// ----- one connection --------------------------------------------------------------------------

ConnectionHoldings::ConnectionHoldings(std::shared_ptr<Holdings> holdings, std::string user_key)
    : holdings_(std::move(holdings)), user_key_(std::move(user_key)) {}

ConnectionHoldings::~ConnectionHoldings() {
  {
    MutexLock lock(holdings_->mu_);
    const auto it = holdings_->connections_.find(this);
    if (it == holdings_->connections_.end()) {
      return;  // refused at open: never counted
    }
    Holdings::Connection& c = it->second;
    (void)holdings_->set_unwritten(c, 0);
    Held gone = c.held;
    gone.connections = closed_ ? 0 : 1;
    gone.registered = 0;  // held by the registrations' own holds
    subtract(*c.user, gone);
    subtract(holdings_->total_, gone);
    holdings_->waiters_.erase(this);
    holdings_->connections_.erase(it);
    if (const auto entries = holdings_->user_entries_.find(user_key_);
        entries != holdings_->user_entries_.end() && --entries->second == 0) {
      holdings_->user_entries_.erase(entries);
    }
    holdings_->drop_user_if_idle(user_key_);
    holdings_->room_freed_ = true;
  }
  holdings_->notify_if_freed();
}

void ConnectionHoldings::take(uint64_t id, uint64_t bytes, uint64_t descriptors,
                              uint64_t reply_bytes) {
  MutexLock lock(holdings_->mu_);
  Holdings::Connection& c = holdings_->connections_.at(this);
  auto& request = c.requests[id];
  request.requests += 1;
  request.bytes += bytes + reply_bytes;
  request.descriptors += descriptors;
  Held delta;
  delta.requests = 1;
  delta.bytes = bytes + reply_bytes;
  delta.descriptors = descriptors;
  add(c.held, delta);
  add(*c.user, delta);
  add(holdings_->total_, delta);
  c.most.requests = std::max(c.most.requests, c.held.requests);
  holdings_->peaks_.requests = std::max(holdings_->peaks_.requests, c.held.requests);
}

bool ConnectionHoldings::answer(uint64_t id) {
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
    holdings_->room_freed_ = true;
  }
  holdings_->notify_if_freed();
  return true;
}

bool ConnectionHoldings::grow_frame(uint64_t bytes, std::function<void()> waiter) {
  MutexLock lock(holdings_->mu_);
  Holdings::Connection& c = holdings_->connections_.at(this);
  if (bytes <= c.held.frame_bytes) {
    return true;
  }
  const uint64_t more = bytes - c.held.frame_bytes;
  const Budgets& b = holdings_->budgets_;
  if (bytes > kAlwaysGrantedFrameBytes &&
      (c.user->frame_bytes + more > b.user_frame_bytes ||
       holdings_->total_.frame_bytes + more > b.frame_bytes)) {
    if (waiter) {
      holdings_->waiters_[this] = Holdings::Waiter{c.user, true, std::move(waiter)};
    }
    return false;
  }
  c.held.frame_bytes += more;
  c.user->frame_bytes += more;
  holdings_->total_.frame_bytes += more;
  return true;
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
  bool freed = false;
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    freed = bytes < c.held.frame_bytes || descriptors < c.held.frame_descriptors;
    Held was;
    was.frame_bytes = c.held.frame_bytes;
    was.frame_descriptors = c.held.frame_descriptors;
    Held now;
    now.frame_bytes = bytes;
    now.frame_descriptors = descriptors;
    for (Held* h : {&c.held, c.user, &holdings_->total_}) {
      subtract(*h, was);
      add(*h, now);
    }
    holdings_->room_freed_ = holdings_->room_freed_ || freed;
  }
  if (freed) {
    holdings_->notify_if_freed();
  }
}

void ConnectionHoldings::set_unwritten(uint64_t bytes) {
  bool freed = false;
  {
    MutexLock lock(holdings_->mu_);
    freed = holdings_->set_unwritten(holdings_->connections_.at(this), bytes);
  }
  if (freed) {
    holdings_->notify_if_freed();
  }
}

void ConnectionHoldings::close() {
  {
    MutexLock lock(holdings_->mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    Holdings::Connection& c = holdings_->connections_.at(this);
    (void)holdings_->set_unwritten(c, 0);
    Held gone;
    gone.connections = 1;
    gone.frame_bytes = c.held.frame_bytes;
    gone.frame_descriptors = c.held.frame_descriptors;
    subtract(c.held, gone);
    c.held.connections = 0;
    subtract(*c.user, gone);
    subtract(holdings_->total_, gone);
    holdings_->waiters_.erase(this);
    holdings_->room_freed_ = true;
  }
  holdings_->notify_if_freed();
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

bool Holdings::set_unwritten(Connection& c, uint64_t bytes) {
  const bool freed = bytes < c.unwritten;
  c.user->bytes = c.user->bytes - c.unwritten + bytes;
  total_.bytes = total_.bytes - c.unwritten + bytes;
  c.unwritten = bytes;
  const uint64_t all = c.held.bytes + bytes;
  c.most.bytes = std::max(c.most.bytes, all);
  peaks_.bytes = std::max(peaks_.bytes, all);
  room_freed_ = room_freed_ || freed;
  return freed;
}

bool ConnectionHoldings::over(uint64_t unwritten, std::function<void()> waiter) {
  bool freed = false;
  bool paused = false;
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    freed = holdings_->set_unwritten(c, unwritten);
    const Budgets& b = holdings_->budgets_;
    const Held& u = *c.user;
    if (c.held.requests >= kMaxTakenRequests || c.held.descriptors >= kMaxTakenDescriptors ||
        (c.held.bytes + unwritten >= kWriteHighWater && c.held.bytes + unwritten != 0)) {
      paused = true;  // its own answers and writes let it go on
    } else if (u.requests >= b.user_requests || u.bytes >= b.user_bytes ||
               u.descriptors >= b.user_request_descriptors) {
      paused = true;
      if (waiter) {
        holdings_->waiters_[this] = Holdings::Waiter{c.user, false, std::move(waiter)};
      }
    }
  }
  if (freed) {
    holdings_->notify_if_freed();
  }
  return paused;
}

bool ConnectionHoldings::under(uint64_t unwritten, std::function<void()> waiter) {
  bool freed = false;
  bool under = false;
  {
    MutexLock lock(holdings_->mu_);
    Holdings::Connection& c = holdings_->connections_.at(this);
    freed = holdings_->set_unwritten(c, unwritten);
    const Held& u = *c.user;
    if (c.held.requests <= kMaxTakenRequests / 2 &&
        c.held.descriptors < kMaxTakenDescriptors / 2 &&
        c.held.bytes + unwritten < kWriteLowWater) {
      under = holdings_->user_under(u);
      if (!under && waiter) {
        holdings_->waiters_[this] = Holdings::Waiter{c.user, false, std::move(waiter)};
      }
    }
  }
  if (freed) {
    holdings_->notify_if_freed();
  }
  return under;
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

std::shared_ptr<ConnectionHoldings> Holdings::open(const std::string& user) {
  std::shared_ptr<ConnectionHoldings> made(new ConnectionHoldings(shared_from_this(), user));
  MutexLock lock(mu_);
  Held& u = users_[user];
  if (u.connections >= budgets_.user_connections) {
    drop_user_if_idle(user);
    return nullptr;  // its destructor is not run for a connection never counted
  }
  ++u.connections;
  ++total_.connections;
  Connection& c = connections_[made.get()];
  c.user = &u;
  ++user_entries_[user];
  return made;
}

void Holdings::drop_user_if_idle(const std::string& key) {
  const auto it = users_.find(key);
  // A closed connection no longer counts among its user's connections, but its entry still points
  // at the user's record until it is dropped.
  if (it != users_.end() && it->second.connections == 0 && it->second.registered == 0 &&
      !user_entries_.contains(key)) {
    users_.erase(it);
  }
}

void Holdings::set_room_notifier(std::function<void()> notify) {
  MutexLock lock(mu_);
  notify_ = std::move(notify);
}

bool Holdings::user_under(const Held& u) const {
  return u.requests <= budgets_.user_requests / 2 && u.bytes < budgets_.user_bytes / 4 &&
         u.descriptors < budgets_.user_request_descriptors / 2;
}

bool Holdings::has_room(const Waiter& waiter) const {
  if (waiter.frame) {
    return total_.frame_bytes + kFramePiece <= budgets_.frame_bytes &&
           waiter.user->frame_bytes + kFramePiece <= budgets_.user_frame_bytes;
  }
  return user_under(*waiter.user);
}

void Holdings::notify_if_freed() {
  std::function<void()> notify;
  {
    MutexLock lock(mu_);
    if (!room_freed_ || !notify_) {
      return;
    }
    room_freed_ = false;
    // Only when a waiter's room has come: a user kept at its bounds is not woken by each
    // answer it gets.
    if (std::none_of(waiters_.begin(), waiters_.end(),
                     [this](const auto& entry) { return has_room(entry.second); })) {
      return;
    }
    notify = notify_;
  }
  notify();
}

void Holdings::run_waiters() {
  std::vector<std::function<void()>> ready;
  {
    MutexLock lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (has_room(it->second)) {
        ready.push_back(std::move(it->second.run));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& waiter : ready) {
    waiter();  // looks again, and waits again when there is still no room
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
