#include "proxy/device_manager/answer_schedule.h"

#include <algorithm>

namespace vlt::zeu::proxy::device_manager {

namespace {
constexpr AnswerSchedule::Clock::duration kZero = AnswerSchedule::Clock::duration::zero();
}  // namespace

uint64_t AnswerSchedule::kind_of(const sysapi::hif_req_t& request) {
  return (uint64_t{request.code()} << 32) | request.u32(16);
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
    request.first_look += std::max<Clock::duration>(absent_for - pause - lead(), kZero);
    if (known->check == Check::kOnce) {
      const Clock::time_point check = at + absent_for / 8;
      if (check > at && check < request.first_look) {
        request.checks.push_back(check);
      }
    } else if (known->check == Check::kForAFall) {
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

void AnswerSchedule::answered(uint32_t cmd_id, Clock::time_point planned,
                              Clock::time_point looked) {
  MutexLock lock(mu_);
  const auto it = std::find_if(followed_.begin(), followed_.end(),
                               [cmd_id](const Request& r) { return r.cmd_id == cmd_id; });
  const bool steady = it != followed_.end() && wakes_steadily(it->pause);  // before this look
  note_lateness(planned, looked);
  if (it == followed_.end()) {
    return;
  }
  const Request request = *it;
  followed_.erase(it);
  last_took_ = std::max(looked - request.pushed, kZero);
  if (request.absent_at) {
    learn(request.kind, *request.absent_at - request.pushed);
  } else if (Kind* kind = find_kind(request.kind)) {
    found_at_once(*kind, request, looked, steady);
  }
  // Else found by the first look of a kind not known: when it came is not known.
}

void AnswerSchedule::learn(uint64_t kind, Clock::duration absent_for) {
  Kind* known = find_kind(kind);
  if (known == nullptr) {
    if (kinds_.size() >= kKinds) {
      kinds_.erase(std::min_element(kinds_.begin(), kinds_.end(),
                                    [](const Kind& a, const Kind& b) { return a.used < b.used; }));
    }
    known = &kinds_.emplace_back(Kind{kind, {}, Check::kNone, 0});
  }
  note_absent(*known, absent_for);
  known->check = Check::kNone;
  known->used = ++uses_;
}

template <typename Forgotten>
void AnswerSchedule::look_from_push(Forgotten forgotten) {
  for (Request& request : followed_) {
    if (forgotten(request.kind)) {
      request.first_look = std::min(request.first_look, request.pushed);
      request.checks.clear();
    }
  }
}

void AnswerSchedule::found_at_once(Kind& kind, const Request& request, Clock::time_point looked,
                                   bool steady) {
  if (looked < request.first_look) {
    // Found by a check: the chip got faster.
    const uint64_t fallen = kind.kind;
    std::erase_if(kinds_, [fallen](const Kind& k) { return k.kind == fallen; });
    look_from_push([fallen](uint64_t k) { return k == fallen; });
  } else if (looked <= request.pushed + learnt(kind)) {
    // Made by the time its kind's answers were known not there: the chip's own time varies a
    // little, or it fell. Learnt only from answers later than the learnt time, the time would
    // climb to the latest answers' and most would be found by a first look.
    note_absent(kind, std::max(looked - request.pushed - request.pause, kZero));
    check_for_a_fall(kind);
  } else if (steady) {
    // Made later by a task that mostly wakes on time: its lateness hid when the answer came, at
    // the old time or long before it.
    check_for_a_fall(kind);
  } else {
    // A task whose wake-ups vary finds many answers so: one check sees a fall at the next request.
    kind.check = Check::kOnce;
  }
}

void AnswerSchedule::check_for_a_fall(Kind& kind) {
  kind.check = Check::kForAFall;
  for (Request& other : followed_) {
    if (other.kind == kind.kind && other.first_look > other.pushed) {
      other.checks = fall_checks(other.pushed, other.first_look, other.pause);
    }
  }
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
  const auto in_slot = [slot](uint64_t kind) { return slot_of(kind) == slot; };
  std::erase_if(kinds_, [&](const Kind& k) { return in_slot(k.kind); });
  look_from_push(in_slot);
}

std::optional<AnswerSchedule::Clock::duration> AnswerSchedule::last_took() const {
  MutexLock lock(mu_);
  return last_took_;
}

AnswerSchedule::Kind* AnswerSchedule::find_kind(uint64_t kind) {
  const auto it =
      std::find_if(kinds_.begin(), kinds_.end(), [kind](const Kind& k) { return k.kind == kind; });
  return it == kinds_.end() ? nullptr : &*it;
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
  if (lateness_.size() >= kWakeUps) {
    lateness_.erase(lateness_.begin());
  }
  lateness_.push_back(std::max(looked - planned, kZero));
}

AnswerSchedule::Clock::duration AnswerSchedule::lead() const {
  return lateness_.empty() ? kZero : *std::min_element(lateness_.begin(), lateness_.end());
}

bool AnswerSchedule::wakes_steadily(std::chrono::nanoseconds pause) const {
  const Clock::duration least = lead();
  const auto near = std::count_if(lateness_.begin(), lateness_.end(),
                                  [&](Clock::duration late) { return late <= least + pause; });
  return lateness_.empty() || 2 * static_cast<std::size_t>(near) > lateness_.size();
}

std::vector<AnswerSchedule::Clock::time_point> AnswerSchedule::fall_checks(
    Clock::time_point pushed, Clock::time_point first_look, std::chrono::nanoseconds pause) {
  std::vector<Clock::time_point> checks;
  const Clock::duration dense = kFallLooks * pause;
  for (Clock::duration after{}; pushed + after < first_look;
       after = after < dense ? after + pause : 2 * after) {
    checks.push_back(pushed + after);
    if (pause <= kZero) {
      break;
    }
  }
  return checks;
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

}  // namespace vlt::zeu::proxy::device_manager
