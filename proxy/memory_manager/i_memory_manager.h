// The per-device page allocator over device DDR, as the device and the tensor managers see it.
// Implementations are thread-safe: any thread may call any operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "conf_mgmnt/device_manager_config.h"
#include "proxy/memory_manager/stats.h"

namespace vlt::zeu::proxy::memory_manager {

// Status of a failed init: the configuration leaves no room or its bounds are not page-aligned,
// or the host cannot provide the first block record.
inline constexpr int kMemoryManagerInitFailure = 551;

class IMemoryManager {
 public:
  virtual ~IMemoryManager() = default;

  [[nodiscard]] virtual std::string get_instance_name() const = 0;
  // Does nothing; 0.
  virtual int start() = 0;
  // Must run once before any allocation (a later init starts over). 0 or 551.
  [[nodiscard]] virtual int init(const conf_mgmnt::proxy::MemoryManager& config) = 0;
  // Does nothing; 0.
  virtual int run() = 0;
  // Drops every block record of both lists; counters and statistics stay. 0.
  virtual int clear() = 0;
  // Books ceil(size / page size) pages, outside the LLM reserved region when it can, else
  // anywhere. The start address of the booked range, or nothing (also for size 0).
  [[nodiscard]] virtual std::optional<uint64_t> allocate(uint64_t size) = 0;
  // Books ceil(size / page size) pages starting exactly at `address` (page-aligned). Address 0
  // means "anywhere outside the LLM region". The address, or nothing (also for size 0).
  [[nodiscard]] virtual std::optional<uint64_t> allocate_at(uint64_t address, uint64_t size) = 0;
  // Releases the whole booked block that starts at `address`; false when no block starts there.
  virtual bool free(uint64_t address) = 0;
  // The one statistics object of this manager (never empty): holders see later updates.
  [[nodiscard]] virtual std::shared_ptr<Stats> get_stats() = 0;
};

}  // namespace vlt::zeu::proxy::memory_manager
