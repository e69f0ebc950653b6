// The chip's fault plan: named faults that tests arm and the chip's blocks consult. Thread-safe
// (its own lock, taken inside the chip lock and never around it).
//
// Names in use: "dma.error" (the next transfers end in error), "dma.stuck" (done never shows),
// "bar.unreachable" (every BAR read answers all ones), "config.short_read" (a configuration read
// at the offset given as code transfers one byte less), "mem.corrupt" (args address, length: the
// range is flipped after a host write overlapping it). Later blocks add their own names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/mutex.h"

namespace vlt::zeu::platform::oxa2sim {

struct FaultArming {
  // Uses left; unset means unlimited.
  std::optional<uint64_t> count;
  // Only events with this code (a request code, a queue, ...) trigger the fault; unset = any.
  std::optional<uint32_t> code;
  // Fault-specific values (a status word, a delay, ...).
  std::vector<uint64_t> args;

  // A fault for the next `n` events.
  static FaultArming times(uint64_t n) {
    FaultArming arming;
    arming.count = n;
    return arming;
  }
};

class Faults {
 public:
  void arm(const std::string& name, FaultArming arming = {});
  void disarm(std::string_view name);
  void clear();

  // True when `name` is armed for `code` (or for any code). Does not use it up.
  [[nodiscard]] bool armed(std::string_view name, std::optional<uint32_t> code = {}) const;
  // Like armed(), and uses up one count; the fault disarms itself when its count reaches 0.
  [[nodiscard]] bool take(std::string_view name, std::optional<uint32_t> code = {});
  [[nodiscard]] std::optional<FaultArming> arming(std::string_view name) const;

 private:
  static bool matches(const FaultArming& arming, std::optional<uint32_t> code);
  // Keeps the count of armed faults in step with the plan.
  void counted() REQUIRES(mu_) { armed_count_.store(armed_.size(), std::memory_order_release); }
  // Nothing armed (the usual case): every register access asks, so the answer takes no lock.
  [[nodiscard]] bool none_armed() const {
    return armed_count_.load(std::memory_order_acquire) == 0;
  }

  mutable Mutex mu_;
  std::map<std::string, FaultArming, std::less<>> armed_ GUARDED_BY(mu_);
  std::atomic<std::size_t> armed_count_{0};
};

}  // namespace vlt::zeu::platform::oxa2sim
