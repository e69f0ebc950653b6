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

std::optional<AnswerWatch::Clock::duration> AnswerWatch::last_took() const {
  MutexLock lock(mu_);
  return last_took_;
}

void AnswerWatch::answered(uint32_t cmd_id, Clock::time_point at, Clock::time_point planned,
                           std::chrono::nanoseconds pause, bool early) {
  MutexLock lock(mu_);
  const auto it = std::find_if(followed_.begin(), followed_.end(),
                               [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
  if (it == followed_.end()) {
    return;
  }
  const Request request = *it;
  followed_.erase(it);
  const Clock::duration took = std::max(at - request.pushed, Clock::duration::zero());
  last_took_ = took;
  Kind* kind = find_kind(request.kind);
  if (kind == nullptr) {
    if (kinds_.size() >= kKinds) {
      kinds_.erase(std::min_element(kinds_.begin(), kinds_.end(),
                                    [](const Kind& a, const Kind& b) { return a.used < b.used; }));
    }
    // The look that found it, as planned: the first answer of a kind is looked for every pause.
    kinds_.push_back(Kind{request.kind,
                          std::clamp(planned - request.pushed, Clock::duration::zero(), took), 0,
                          0, 0});
    kinds_.back().used = ++uses_;
    return;
  }
  kind->used = ++uses_;
  Clock::duration& expected = kind->expected;
  const Clock::duration earlier = pause / kStepsPerPause;
  const Clock::duration later = kLaterSteps * earlier;
  if (early && request.at_expected) {
    // The expected look itself found it: a little earlier, as after any answer it found.
    kind->early_in_row = 0;
    kind->late_in_row = 0;
    expected = std::max(expected - earlier, Clock::duration::zero());
    return;
  }
  if (early) {
    const Clock::duration step = pause * (int64_t{1} << std::min(kind->early_in_row, 40));
    expected = took - std::min<Clock::duration>(took / 2, step);
    kind->early_in_row = std::min(kind->early_in_row + 1, 40);
    return;
  }
  kind->early_in_row = 0;
  const int late_in_row = kind->late_in_row;
  kind->late_in_row = 0;
  if (took < expected) {
    // Seen before the expected look was even due: the chip answers that soon now.
    expected = took;
  } else if (last_miss_ <= request.pushed) {
    // Found by the first look after the push, made late (a longer sleep ending on time finds an
    // early answer, above): it says nothing of when the answer came.
  } else if (planned - request.pushed <= expected + pause / 2) {
    expected = std::max(expected - earlier, Clock::duration::zero());
  } else {
    // The expected look missed it: the answer comes after the last look that missed. One answer
    // much later than the others (the machine held a thread up) moves the looks by at most a
    // pause; a chip that got slower is followed twice as far with each such answer in a row.
    const Clock::duration most = pause * (int64_t{1} << std::min(late_in_row, 40));
    expected =
        std::min(std::max(expected, last_miss_planned_ - request.pushed), expected + most) + later;
    kind->late_in_row = std::min(late_in_row + 1, 40);
  }
}

void AnswerWatch::forget(uint32_t cmd_id) {
  MutexLock lock(mu_);
  std::erase_if(followed_, [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
}

void AnswerWatch::forget_all() {
  MutexLock lock(mu_);
  followed_.clear();
}

AnswerWatch::Clock::time_point AnswerWatch::next_look(Clock::time_point looked,
                                                      Clock::time_point planned,
                                                      std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  last_miss_ = looked;
  last_miss_planned_ = planned;
  const Clock::time_point soon = looked + pause;
  if (followed_.empty() || pause <= pause.zero()) {
    return soon;
  }
  Clock::time_point next = Clock::time_point::max();
  for (const Request& request : followed_) {
    Kind* kind = find_kind(request.kind);
    if (kind == nullptr) {
      return soon;  // never answered yet: looked for at every pause
    }
    const Clock::time_point first = lead_look(*kind, request.pushed, pause);
    // Its schedule: the first look, then one every pause; the next one after this look.
    const Clock::time_point due =
        looked < first ? first : first + ((looked - first) / pause + 1) * pause;
    next = std::min(next, due);
  }
  return next;
}

AnswerWatch::Clock::time_point AnswerWatch::lead_look(Kind& kind, Clock::time_point pushed,
                                                      std::chrono::nanoseconds pause) {
  kind.used = ++uses_;
  return pushed + kind.expected - kLeadPauses * pause;
}

AnswerWatch::Clock::time_point AnswerWatch::first_look(uint64_t kind, Clock::time_point at,
                                                       std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  Kind* known = find_kind(kind);
  if (known == nullptr) {
    return at;
  }
  const Clock::time_point lead = lead_look(*known, at, pause);
  // The request this look is for: the latest followed one of the kind pushed then.
  const auto request =
      std::find_if(followed_.rbegin(), followed_.rend(), [kind, at](const Request& r) {
        return r.kind == kind && r.pushed == at;
      });
  if (request == followed_.rend() || known->early_in_row > 0 || known->since_lead == 0 ||
      lead < at) {
    if (request != followed_.rend()) {
      known->since_lead = 1;
    }
    return std::max(at, lead);
  }
  known->since_lead = (known->since_lead + 1) % kLeadEvery;
  request->at_expected = true;
  return lead + kLeadPauses * pause;
}

}  // namespace vlt::zeu::proxy::device_manager
