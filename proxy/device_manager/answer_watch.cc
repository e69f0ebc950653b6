/*
 * Plans when to look for the answers of requests written to the chip. `pushed` records each
 * request with a first look: at its push for an unknown kind, else a pause before the least time
 * that kind's answers were found missing. `missed` records the look time in `last_miss_` and
 * returns the next look. `answered` uses `last_miss_` to learn a new time for the kind, or to
 * forget the kind when no miss came after the push. All state sits behind `mu_`.
 */
#include "proxy/device_manager/answer_watch.h"

#include <algorithm>

namespace vlt::zeu::proxy::device_manager {

uint64_t AnswerWatch::kind_of(const sysapi::hif_req_t& request) {
  // Code 0x102 with slot word 7 gives (0x102 << 32) | 7; `slot_of` reads the low word back.
  return (uint64_t{request.code()} << 32) | request.u32(16);
}

AnswerWatch::Kind* AnswerWatch::find_kind(uint64_t kind) {
  const auto it =
      std::find_if(kinds_.begin(), kinds_.end(), [kind](const Kind& k) { return k.kind == kind; });
  return it == kinds_.end() ? nullptr : &*it;
}

AnswerWatch::Clock::time_point AnswerWatch::pushed(uint32_t cmd_id, uint64_t kind,
                                                   Clock::time_point at,
                                                   std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  // Past kFollowed requests the oldest is dropped, so answers that never came cannot grow the
  // list.
  if (followed_.size() >= kFollowed) {
    followed_.erase(followed_.begin());
  }
  Clock::time_point first = at;
  if (Kind* known = find_kind(kind)) {
    known->used = ++uses_;
    // Each kind in `kinds_` holds a sample, since `answered` adds one right after creating it.
    // Example: least 1990 us, pause 100 us, push at 10000 us gives a first look at 11890 us.
    const Clock::duration absent_for =
        *std::min_element(known->absent_for.begin(), known->absent_for.end());
    first += std::max<Clock::duration>(absent_for - pause, Clock::duration::zero());
  }
  followed_.push_back(Request{cmd_id, kind, at, first});
  return first;
}

AnswerWatch::Clock::time_point AnswerWatch::missed(Clock::time_point looked,
                                                   std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  // `last_miss_` is one value shared by all requests, not one per request.
  last_miss_ = looked;
  if (followed_.empty()) {
    return looked + pause;  // requests not followed (beyond kFollowed): looked for every pause
  }
  // A request due is looked for at every pause; else the earliest first look is the next.
  Clock::time_point upcoming = Clock::time_point::max();
  for (const Request& request : followed_) {
    // One request whose first look has come keeps looks at every pause for all of them.
    if (request.first_look <= looked) {
      return looked + pause;
    }
    upcoming = std::min(upcoming, request.first_look);
  }
  return upcoming;
}

void AnswerWatch::answered(uint32_t cmd_id, Clock::time_point at) {
  MutexLock lock(mu_);
  const auto it = std::find_if(followed_.begin(), followed_.end(),
                               [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
  if (it == followed_.end()) {
    return;
  }
  const Request request = *it;
  followed_.erase(it);
  last_took_ = std::max(at - request.pushed, Clock::duration::zero());
  // A miss recorded for any request after this push counts, because `last_miss_` is shared.
  const bool missed_since_push = last_miss_ > request.pushed;
  const auto found = std::find_if(kinds_.begin(), kinds_.end(),
                                  [&](const Kind& k) { return k.kind == request.kind; });
  if (!missed_since_push) {
    // Found by the first look after its push: it may have come any time before. Its kind's next
    // requests, also those already written, are looked for at every pause from their push.
    if (found != kinds_.end()) {
      kinds_.erase(found);
    }
    for (Request& other : followed_) {
      if (other.kind == request.kind) {
        // std::min keeps a first look that is already earlier than the push time.
        other.first_look = std::min(other.first_look, other.pushed);
      }
    }
    return;
  }
  const Clock::duration absent_for = last_miss_ - request.pushed;
  Kind* kind = found != kinds_.end() ? &*found : nullptr;
  if (kind == nullptr) {
    // At kKinds kinds, the one with the lowest use counter gives way.
    if (kinds_.size() >= kKinds) {
      kinds_.erase(std::min_element(kinds_.begin(), kinds_.end(),
                                    [](const Kind& a, const Kind& b) { return a.used < b.used; }));
    }
    kinds_.push_back(Kind{request.kind, {}, 0});
    kind = &kinds_.back();
  }
  // Only the last kSamples times are kept, the oldest dropped first.
  if (kind->absent_for.size() >= kSamples) {
    kind->absent_for.erase(kind->absent_for.begin());
  }
  kind->absent_for.push_back(absent_for);
  kind->used = ++uses_;
}

void AnswerWatch::forget(uint32_t cmd_id) {
  MutexLock lock(mu_);
  std::erase_if(followed_, [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
}

void AnswerWatch::forget_all() {
  MutexLock lock(mu_);
  followed_.clear();
}

void AnswerWatch::forget_slot(uint32_t slot) {
  MutexLock lock(mu_);
  // Requests of the slot already followed lose their learnt first look and are looked for from
  // their push.
  std::erase_if(kinds_, [slot](const Kind& k) { return slot_of(k.kind) == slot; });
  for (Request& request : followed_) {
    if (slot_of(request.kind) == slot) {
      request.first_look = std::min(request.first_look, request.pushed);
    }
  }
}

std::optional<AnswerWatch::Clock::duration> AnswerWatch::last_took() const {
  MutexLock lock(mu_);
  return last_took_;
}

}  // namespace vlt::zeu::proxy::device_manager
