// Helpers the host-sleep tests share: a wait on a condition, and a simulated chip's count of the
// host-interface requests of one code it has taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = ServiceStack::kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline uint64_t requests(platform::oxa2sim::Chip& chip, uint32_t code) {
  const auto stats = chip.stats();
  const auto it = stats.requests_by_code.find(code);
  return it == stats.requests_by_code.end() ? 0 : it->second;
}

}  // namespace vlt::zeu::integration
