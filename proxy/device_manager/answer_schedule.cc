#include "proxy/device_manager/answer_schedule.h"

#include <algorithm>

namespace vlt::zeu::proxy::device_manager {

uint64_t AnswerSchedule::kind_of(const sysapi::hif_req_t& request) {
  return (uint64_t{request.code()} << 32) | request.u32(16);
}

AnswerSchedule::Kind* AnswerSchedule::find_kind(uint64_t kind) {
  const auto it =
      std::find_if(kinds_.begin(), kinds_.end(), [kind](const Kind& k) { return k.kind == kind; });
  return it == kinds_.end() ? nullptr : &*it;
}

void AnswerSchedule::note_absent(Kind& kind, Clock::duration absent_for) {
  if (kind.absent_for.size() >= kSamples) {
    kind.absent_for.erase(kind.absent_for.begin());
  }
  kind.absent_for.push_back(absent_for);
}

AnswerSchedule::Clock::duration AnswerSchedule::learnt(const Kind& kind) {
  return *std::min_element(kind.absent_for.begin(), kind.absent_for.end());
}

void AnswerSchedule::note_lateness(Clock::time_point planned, Clock::time_point looked) {
  // Only a known kind's first look: a look at every pause, or one asked for at a push, says
  // nothing of how late the long sleeps end.
  const bool first_look = std::any_of(followed_.begin(), followed_.end(), [&](const Request& r) {
    return r.first_look == planned && r.first_look != r.pushed;
  });
  if (!first_look) {
    return;
  }
  if (lateness_.size() >= kSamples) {
    lateness_.erase(lateness_.begin());
  }
  lateness_.push_back(std::max(looked - planned, Clock::duration::zero()));
}

std::vector<AnswerSchedule::Clock::time_point> AnswerSchedule::fall_checks(
    Clock::time_point pushed, Clock::time_point first_look, std::chrono::nanoseconds pause) {
  std::vector<Clock::time_point> checks;
  const Clock::duration dense = kFallLooks * pause;
  for (Clock::duration after{}; pushed + after < first_look;
       after = after < dense ? after + pause : 2 * after) {
    checks.push_back(pushed + after);
    if (pause <= Clock::duration::zero()) {
      break;
    }
  }
  return checks;
}

AnswerSchedule::Clock::time_point AnswerSchedule::pushed(uint32_t cmd_id, uint64_t kind,
                                                   Clock::time_point at,
                                                   std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  if (followed_.size() >= kFollowed) {
    followed_.erase(followed_.begin());
  }
  Request request{cmd_id, kind, at, at, {}, std::nullopt, pause};
  if (Kind* known = find_kind(kind)) {
    known->used = ++uses_;
    const Clock::duration absent_for = learnt(*known);
    const Clock::duration lead =
        lateness_.empty() ? Clock::duration::zero()
                          : *std::min_element(lateness_.begin(), lateness_.end());
    request.first_look += std::max<Clock::duration>(absent_for - pause - lead, Clock::duration::zero());
    if (known->doubt == Doubt::kFoundLate) {
      const Clock::time_point check = at + absent_for / 8;
      if (check > at && check < request.first_look) {
        request.checks.push_back(check);
      }
    } else if (known->doubt == Doubt::kFoundEarly) {
      request.checks = fall_checks(at, request.first_look, pause);
    }
  }
  const Clock::time_point first = request.checks.empty() ? request.first_look : request.checks[0];
  followed_.push_back(std::move(request));
  return first;
}

AnswerSchedule::Clock::time_point AnswerSchedule::missed(Clock::time_point planned,
                                                   Clock::time_point looked,
                                                   std::chrono::nanoseconds pause) {
  MutexLock lock(mu_);
  note_lateness(planned, looked);
  if (followed_.empty()) {
    return looked + pause;  // requests not followed (beyond kFollowed): looked for every pause
  }
  // A request due is looked for at every pause; else its next check or its first look.
  Clock::time_point next = Clock::time_point::max();
  for (Request& request : followed_) {
    std::erase_if(request.checks, [looked](Clock::time_point check) { return check <= looked; });
    if (request.first_look <= looked) {
      request.absent_at = looked;
      next = std::min(next, looked + pause);
    } else {
      next = std::min(next, request.checks.empty() ? request.first_look : request.checks[0]);
    }
  }
  return next;
}

void AnswerSchedule::answered(uint32_t cmd_id, Clock::time_point planned, Clock::time_point looked) {
  MutexLock lock(mu_);
  note_lateness(planned, looked);
  const auto it = std::find_if(followed_.begin(), followed_.end(),
                               [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
  if (it == followed_.end()) {
    return;
  }
  const Request request = *it;
  followed_.erase(it);
  last_took_ = std::max(looked - request.pushed, Clock::duration::zero());
  const auto found = std::find_if(kinds_.begin(), kinds_.end(),
                                  [&](const Kind& k) { return k.kind == request.kind; });
  if (!request.absent_at) {
    if (found == kinds_.end()) {
      return;  // found at its first look: when it came is not known
    }
    if (looked >= request.first_look) {
      // Found by its first look, with no miss before: when it came is not known. Made after the
      // time its kind's answers were known not there, it may have come at the old time or long
      // before it.
      if (looked > request.pushed + learnt(*found)) {
        found->doubt = Doubt::kFoundLate;
        return;
      }
      // Made by that time: the chip's own time varies a little, or it fell.
      found->doubt = Doubt::kFoundEarly;
      // Learnt only from answers later than the learnt time, the time would climb to the latest
      // answers' and most would be found by a first look.
      note_absent(*found,
                  std::max(looked - request.pushed - request.pause, Clock::duration::zero()));
      for (Request& other : followed_) {
        if (other.kind == request.kind && other.first_look > other.pushed) {
          other.checks = fall_checks(other.pushed, other.first_look, other.pause);
        }
      }
      return;
    }
    // Found by a check before its kind's first look: the chip got faster. Its kind's next
    // requests, also those already written, are looked for at every pause from their push.
    kinds_.erase(found);
    for (Request& other : followed_) {
      if (other.kind == request.kind) {
        other.first_look = std::min(other.first_look, other.pushed);
        other.checks.clear();
      }
    }
    return;
  }
  const Clock::duration absent_for = *request.absent_at - request.pushed;
  Kind* kind = found != kinds_.end() ? &*found : nullptr;
  if (kind == nullptr) {
    if (kinds_.size() >= kKinds) {
      kinds_.erase(std::min_element(kinds_.begin(), kinds_.end(),
                                    [](const Kind& a, const Kind& b) { return a.used < b.used; }));
    }
    kinds_.push_back(Kind{request.kind, {}, Doubt::kNone, 0});
    kind = &kinds_.back();
  }
  note_absent(*kind, absent_for);
  kind->doubt = Doubt::kNone;
  kind->used = ++uses_;
}

void AnswerSchedule::forget(uint32_t cmd_id) {
  MutexLock lock(mu_);
  std::erase_if(followed_, [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
}

void AnswerSchedule::forget_all() {
  MutexLock lock(mu_);
  followed_.clear();
}

void AnswerSchedule::forget_slot(uint32_t slot) {
  MutexLock lock(mu_);
  std::erase_if(kinds_, [slot](const Kind& k) { return slot_of(k.kind) == slot; });
  for (Request& request : followed_) {
    if (slot_of(request.kind) == slot) {
      request.first_look = std::min(request.first_look, request.pushed);
      request.checks.clear();
    }
  }
}

std::optional<AnswerSchedule::Clock::duration> AnswerSchedule::last_took() const {
  MutexLock lock(mu_);
  return last_took_;
}

}  // namespace vlt::zeu::proxy::device_manager
