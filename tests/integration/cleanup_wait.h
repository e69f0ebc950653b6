// Waiting for disconnected clients' clean-up tasks in tests that run the service in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/concurrent/monitor.h"

namespace vlt::zeu::integration {

// A disconnected client's clean-up thread ("task_cc_disconnect_cleanup" + its id) is kept by the
// Monitor until one of its checks finds it finished and releases it, which joins its thread (under
// a running client manager it may go on to clean up other clients first). The Monitor checks once
// a second; a test ends sooner, so it runs the checks itself. True once no clean-up thread named
// after clients first_client_id..max_client_id (1.. when not given) is kept; false when `timeout`
// passed first.
inline bool release_cleanup_tasks(uint64_t first_client_id, uint64_t max_client_id,
                                  std::chrono::milliseconds timeout) {
  auto monitor = concurrent::Monitor::instance();
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    monitor->check();
    bool kept = false;
    for (uint64_t id = first_client_id; id <= max_client_id && !kept; ++id) {
      kept = monitor->is_kept("task_cc_disconnect_cleanup" + std::to_string(id));
    }
    if (!kept) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::yield();
  }
}

inline bool release_cleanup_tasks(uint64_t max_client_id, std::chrono::milliseconds timeout) {
  return release_cleanup_tasks(1, max_client_id, timeout);
}

}  // namespace vlt::zeu::integration
