// The process-wide set of simulated chips. Chips 0..N-1 are created at the first chips() call
// (the driver host's first enumeration), N from the environment variable OXA2SIM_CHIPS (0 to 16,
// default 1; other values give 1 and a warning on standard error), each with the options of
// OXA2SIM_CONFIG and OXA2SIM_LATENCY_US (options.h). With OXA2SIM_TRACE every chip records its
// accesses in that file (trace.h); with OXA2SIM_CONTROL the chips take commands on that socket
// (control.h) until the next reset(). Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/control.h"

namespace vlt::zeu::platform::oxa2sim {

inline constexpr char kChipCountVariable[] = "OXA2SIM_CHIPS";
inline constexpr int kMaxChips = 16;

// Chip count from the variable's text (null = unset). Sets *valid to false (and answers 1) when
// the text is not a whole number from 0 to 16.
[[nodiscard]] int parse_chip_count(const char* text, bool* valid);

class Registry {
 public:
  static Registry& instance();

  // The chips, created on the first call.
  std::vector<std::shared_ptr<Chip>> chips();
  // Chip `index`, or null when there is no such chip.
  std::shared_ptr<Chip> chip(int index);

  // Forgets the chips (tests). The next chips() creates `count` chips, or reads the environment
  // again when no count is given. Whoever still holds a chip keeps it alive.
  void reset(std::optional<int> count = std::nullopt);

 private:
  void create_locked() REQUIRES(mu_);

  Mutex mu_;
  bool created_ GUARDED_BY(mu_) = false;
  std::optional<int> forced_count_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Chip>> chips_ GUARDED_BY(mu_);
  std::unique_ptr<ControlServer> control_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::platform::oxa2sim
