/*
 * Keeps named fault armings in a map under mu_, with armed_count_ mirroring its size so armed,
 * take and arming can answer without the lock while nothing is armed. take uses up one count and
 * erases an arming whose count reaches 0. An arming with a code matches only an event that has the
 * same code.
 */
#include "platform/oxa2sim/faults.h"

namespace vlt::zeu::platform::oxa2sim {

void Faults::arm(const std::string& name, FaultArming arming) {
  MutexLock lock(mu_);
  // A zero count erases the arming instead of storing one that take would decrement past 0.
  if (arming.count && *arming.count == 0) {
    armed_.erase(name);
  } else {
    // Re-arming a name replaces its earlier arming, count and args included.
    armed_[name] = std::move(arming);
  }
  // Every change to the map refreshes the atomic count that none_armed reads.
  counted();
}

void Faults::disarm(std::string_view name) {
  MutexLock lock(mu_);
  if (auto it = armed_.find(name); it != armed_.end()) {
    armed_.erase(it);
  }
  counted();
}

void Faults::clear() {
  MutexLock lock(mu_);
  armed_.clear();
  counted();
}

bool Faults::matches(const FaultArming& arming, std::optional<uint32_t> code) {
  // An arming without a code matches any event; an arming with a code never matches an event
  // without one.
  return !arming.code || (code && *arming.code == *code);
}

bool Faults::armed(std::string_view name, std::optional<uint32_t> code) const {
  if (none_armed()) {
    return false;
  }
  MutexLock lock(mu_);
  auto it = armed_.find(name);
  return it != armed_.end() && matches(it->second, code);
}

bool Faults::take(std::string_view name, std::optional<uint32_t> code) {
  if (none_armed()) {
    return false;
  }
  MutexLock lock(mu_);
  auto it = armed_.find(name);
  if (it == armed_.end() || !matches(it->second, code)) {
    return false;
  }
  // An unset count is never decremented; times(1) matches once, drops to 0 and is erased.
  if (it->second.count && --*it->second.count == 0) {
    armed_.erase(it);
    counted();
  }
  return true;
}

std::optional<FaultArming> Faults::arming(std::string_view name) const {
  if (none_armed()) {
    return std::nullopt;
  }
  MutexLock lock(mu_);
  auto it = armed_.find(name);
  if (it == armed_.end()) {
    return std::nullopt;
  }
  // Returns a copy, so callers never hold a reference into the map after the lock is released.
  return it->second;
}

}  // namespace vlt::zeu::platform::oxa2sim
