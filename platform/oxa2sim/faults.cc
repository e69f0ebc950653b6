#include "platform/oxa2sim/faults.h"

namespace vlt::zeu::platform::oxa2sim {

void Faults::arm(const std::string& name, FaultArming arming) {
  MutexLock lock(mu_);
  if (arming.count && *arming.count == 0) {
    armed_.erase(name);
    return;
  }
  armed_[name] = std::move(arming);
}

void Faults::disarm(const std::string& name) {
  MutexLock lock(mu_);
  armed_.erase(name);
}

void Faults::clear() {
  MutexLock lock(mu_);
  armed_.clear();
}

bool Faults::matches(const FaultArming& arming, std::optional<uint32_t> code) {
  return !arming.code || (code && *arming.code == *code);
}

bool Faults::armed(const std::string& name, std::optional<uint32_t> code) const {
  MutexLock lock(mu_);
  auto it = armed_.find(name);
  return it != armed_.end() && matches(it->second, code);
}

bool Faults::take(const std::string& name, std::optional<uint32_t> code) {
  MutexLock lock(mu_);
  auto it = armed_.find(name);
  if (it == armed_.end() || !matches(it->second, code)) {
    return false;
  }
  if (it->second.count && --*it->second.count == 0) {
    armed_.erase(it);
  }
  return true;
}

std::optional<FaultArming> Faults::arming(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = armed_.find(name);
  if (it == armed_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace vlt::zeu::platform::oxa2sim
