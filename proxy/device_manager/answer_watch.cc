#include "proxy/device_manager/answer_watch.h"

#include <algorithm>

namespace vlt::zeu::proxy::device_manager {

uint64_t AnswerWatch::kind_of(const sysapi::hif_req_t& request) {
  return (uint64_t{request.code()} << 32) | request.u32(16);
}

AnswerWatch::Kind* AnswerWatch::find_kind(uint64_t kind) {
  const auto it =
      std::find_if(kinds_.begin(), kinds_.end(), [kind](const Kind& k) { return k.kind == kind; });
  return it == kinds_.end() ? nullptr : &*it;
}

void AnswerWatch::pushed(uint32_t cmd_id, uint64_t kind, Clock::time_point at) {
  MutexLock lock(mu_);
  if (followed_.size() >= kFollowed) {
    followed_.erase(followed_.begin());
  }
  followed_.push_back(Request{cmd_id, kind, at});
}

void AnswerWatch::answered(uint32_t cmd_id, Clock::time_point at, bool early) {
  MutexLock lock(mu_);
  const auto it = std::find_if(followed_.begin(), followed_.end(),
                               [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
  if (it == followed_.end()) {
    return;
  }
  const Request request = *it;
  followed_.erase(it);
  Kind* kind = find_kind(request.kind);
  if (kind == nullptr) {
    if (kinds_.size() >= kKinds) {
      kinds_.erase(std::min_element(kinds_.begin(), kinds_.end(),
                                    [](const Kind& a, const Kind& b) { return a.used < b.used; }));
    }
    kinds_.push_back(Kind{request.kind, {}, 0, 0});
    kind = &kinds_.back();
  }
  const Clock::duration took = std::max(at - request.pushed, Clock::duration::zero());
  if (!early && last_miss_ > request.pushed) {
    const Clock::duration at_least = last_miss_ - request.pushed;
    const std::size_t kept = std::min(kind->count, kRemembered);
    for (std::size_t i = 0; i < kept; ++i) {
      kind->recent[i] = kind->recent[i] < at_least ? took : kind->recent[i];
    }
  }
  kind->recent[kind->count % kRemembered] = early ? took / 2 : took;
  ++kind->count;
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

AnswerWatch::Clock::time_point AnswerWatch::next_look(Clock::time_point now,
                                                      std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  last_miss_ = now;
  const Clock::time_point soon = now + pause;
  if (followed_.empty()) {
    return soon;
  }
  Clock::time_point earliest = Clock::time_point::max();
  for (const Request& request : followed_) {
    Kind* kind = find_kind(request.kind);
    if (kind == nullptr) {
      return soon;  // never answered yet: looked for at every pause
    }
    earliest = std::min(earliest, earliest_answer(*kind, request.pushed, pause));
  }
  return std::max(soon, earliest);
}

AnswerWatch::Clock::time_point AnswerWatch::earliest_answer(Kind& kind, Clock::time_point pushed,
                                                            std::chrono::nanoseconds pause) {
  kind.used = ++uses_;
  const std::size_t kept = std::min(kind.count, kRemembered);
  const auto shortest = *std::min_element(kind.recent.begin(), kind.recent.begin() + kept);
  return pushed + shortest - kLeadPauses * pause;
}

AnswerWatch::Clock::time_point AnswerWatch::first_look(uint64_t kind, Clock::time_point at,
                                                       std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  Kind* known = find_kind(kind);
  return known == nullptr ? at : std::max(at, earliest_answer(*known, at, pause));
}

}  // namespace vlt::zeu::proxy::device_manager
